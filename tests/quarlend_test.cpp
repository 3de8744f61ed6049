// quarlend end to end: conversions, gains and rates worked out by hand, the
// usage text and refusals, and the file problems that are its own.
#include "harness.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <unistd.h>

namespace {

const std::string usage = "usage: quarlend filein.flt fileout.wav(snd) [-s srate] [-g gain]\n"
                          "       default srate = 22050\n"
                          "       gain is normalization factor\n"
                          "       default = 1.0 = auto-normalization\n";
const std::string problems = "File Problems\n";
const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

bytes wav(std::int32_t rate, const std::vector<std::int16_t> &samples)
{
	return wavhead(rate, std::uint32_t(samples.size())) + samplebytes(samples);
}

std::vector<std::string> withoptions(std::vector<std::string> options)
{
	options.insert(options.begin(), {"in.flt", "out.wav"});
	return options;
}

void check(const convcase &c)
{
	checkcase(QUARLEND, "in.flt", "out.wav", c);
}

TEST(quarlend, conversions)
{
	const convcase cases[] = {
	    {.what = "largest magnitude maps to 32000", .input = floatbytes({0.5f, -0.25f}),
	     .args = withoptions({}), .status = 1, .result = wav(22050, {32000, -16000})},
	    {.what = "products truncate toward zero", .input = floatbytes({1.0f, -3.0f}), .args = withoptions({}),
	     .status = 1, .result = wav(22050, {10666, -32000})},
	    {.what = "silence stays silent", .input = floatbytes({0, 0, -0.0f}), .args = withoptions({}),
	     .status = 1, .result = wav(22050, {0, 0, 0})},
	    {.what = "empty input gives the header alone", .input = "", .args = withoptions({}), .status = 1,
	     .result = wav(22050, {})},
	    {.what = "an infinity becomes the peak", .input = floatbytes({inf, 1.0f}), .args = withoptions({}),
	     .status = 1, .result = wav(22050, {0, 0})},
	    {.what = "a NaN never becomes the peak and converts to 0", .input = floatbytes({nan, 0.5f}),
	     .args = withoptions({}), .status = 1, .result = wav(22050, {0, 32000})},
	    // The peak never starts below 1e-5: 2^-14 is above it and becomes
	    // 32000, 2^-17 is below it and is scaled as 1e-5 would be
	    // (factor 3.2e9).
	    {.what = "a quiet peak above the floor maps to 32000", .input = floatbytes({0x1p-14f, -0x1p-15f}),
	     .args = withoptions({}), .status = 1, .result = wav(22050, {32000, -16000})},
	    {.what = "a peak below the floor is scaled as the floor", .input = floatbytes({0x1p-17f, -0x1p-18f}),
	     .args = withoptions({}), .status = 1, .result = wav(22050, {24414, -12207})},
	    // Were its three bytes completed from the float before, the short
	    // unit would be 0.5000002 and the peak.
	    {.what = "a short final unit is dropped", .input = floatbytes({0.5f}) + "\x01\x02\x03",
	     .args = withoptions({}), .status = 1, .result = wav(22050, {32000})},
	    {.what = "a short unit alone is no sample", .input = bytes("\x00\x40", 2), .args = withoptions({}),
	     .status = 1, .result = wav(22050, {})},
	};
	for (const convcase &c : cases)
		check(c);
}

TEST(quarlend, gain)
{
	const bytes small = floatbytes({0.5f, -0.25f});
	const bytes large = floatbytes({1234.9f, -0.7f});
	const convcase cases[] = {
	    {.what = "gain 0.5", .input = small, .args = withoptions({"-g", "0.5"}), .status = 1,
	     .result = wav(22050, {16000, -8000})},
	    {.what = "gain -1 inverts", .input = small, .args = withoptions({"-g", "-1"}), .status = 1,
	     .result = wav(22050, {-32000, 16000})},
	    {.what = "gain 0 converts values as they stand", .input = large, .args = withoptions({"-g", "0"}),
	     .status = 1, .result = wav(22050, {1234, 0})},
	    {.what = "zero gain after another resets", .input = large, .args = withoptions({"-g", "2", "-g", "0"}),
	     .status = 1, .result = wav(22050, {1234, 0})},
	    {.what = "gain after a zero gain multiplies 1", .input = large,
	     .args = withoptions({"-g", "0", "-g", "2"}), .status = 1, .result = wav(22050, {2469, -1})},
	    {.what = "a gain without a number reads as 0", .input = large, .args = withoptions({"-g", "loud"}),
	     .status = 1, .result = wav(22050, {1234, 0})},
	    {.what = "products beyond 16 bits saturate, NaN gives 0",
	     .input = floatbytes({40000, -40000, nan, 32767.9f, -32768.9f, inf, -inf}),
	     .args = withoptions({"-g", "0"}), .status = 1,
	     .result = wav(22050, {32767, -32768, 0, 32767, -32768, 32767, -32768})},
	    {.what = "a huge gain saturates", .input = small, .args = withoptions({"-g", "1e300"}), .status = 1,
	     .result = wav(22050, {32767, -32768})},
	};
	for (const convcase &c : cases)
		check(c);
}

TEST(quarlend, rate)
{
	// Only an argument's second character names the option.
	const struct {
		const char *what;
		std::vector<std::string> options;
		std::int32_t rate;
		std::int16_t sample = 32000;
	} rows[] = {
	    {"-s 8000", {"-s", "8000"}, 8000},
	    {"-sr acts like -s", {"-sr", "8000"}, 8000},
	    {"/s acts like -s", {"/s", "8000"}, 8000},
	    {"xs acts like -s", {"xs", "8000"}, 8000},
	    {"-rate matches no option", {"-rate", "8000"}, 22050},
	    {"rate 0", {"-s", "0"}, 0},
	    {"a negative rate is kept", {"-s", "-5"}, -5},
	    {"lenient reading", {"-s", "  16000Hz"}, 16000},
	    {"a rate beyond 32 bits wraps", {"-s", "99999999999"}, 1215752191},
	    {"the last rate wins", {"-s", "8000", "-s", "11025"}, 11025},
	    // "-g" is the rate's value (0) and then an option with the value 2.
	    {"a value is examined as an option too", {"-s", "-g", "2"}, 0, 32767},
	    {"an argument shorter than two characters is no option", {"s", "g"}, 22050},
	};
	for (const auto &r : rows)
		check({.what = r.what, .input = floatbytes({0.5f}), .args = withoptions(r.options),
		       .result = wav(r.rate, {r.sample})});
}

TEST(quarlend, usageandrefusals)
{
	const bytes in = floatbytes({0.5f});
	const convcase cases[] = {
	    {.what = "no arguments", .input = in, .args = {}, .status = 0, .result = std::nullopt, .err = usage},
	    {.what = "one argument", .input = in, .args = {"in.flt"}, .status = 0, .result = std::nullopt,
	     .err = usage},
	    {.what = "an option with no value", .input = in, .args = withoptions({"-g"}), .status = 0,
	     .result = std::nullopt, .err = usage},
	    {.what = "a rate then an option with no value", .input = in, .args = withoptions({"-s", "8000", "-g"}),
	     .status = 0, .result = std::nullopt, .err = usage},
	    {.what = "a value that is a dangling option", .input = in, .args = withoptions({"-s", "-g"}),
	     .status = 0, .result = std::nullopt, .err = usage},
	    {.what = "input cannot be opened", .input = std::nullopt, .args = withoptions({}), .out = problems,
	     .status = 1, .result = std::nullopt},
	    {.what = "input missing leaves an existing output alone", .input = std::nullopt,
	     .args = withoptions({}), .out = problems, .status = 1, .result = "keep",
	     .setup = "printf keep > out.wav"},
	    {.what = "output name refused", .input = in, .args = {"in.flt", "out.snd"},
	     .out = "You must specify a valid .wav file name\n" + problems, .status = 1, .result = std::nullopt,
	     .outname = "out.snd"},
	    {.what = "output folder missing", .input = in, .args = {"in.flt", "none/out.wav"},
	     .out = "Open Output File Error!!\n" + problems, .status = 1, .result = std::nullopt,
	     .outname = "none/out.wav"},
	};
	for (const convcase &c : cases)
		check(c);
}

// An option letter without a value is told before the input is opened:
// whatever the input, the usage text, status 0, no output, nothing read. A
// FIFO that nobody writes would otherwise be refused as not seekable, and a
// missing input would be a file problem.
TEST(quarlend, danglingoptionbeforetheinputisopened)
{
	struct input {
		const char *what;
		std::string name, setup;
	} inputs[] = {
		{"missing", "none.flt", ""},
		{"a directory", "dir.flt", "mkdir dir.flt"},
		{"a FIFO nobody writes", "fifo.flt", "mkfifo fifo.flt"},
		{"8 GiB, sparse", "big.flt", "truncate -s 8G big.flt"},
	};
	const std::vector<std::string> dangling[] = {{"-g"}, {"-s"}, {"-s", "8000", "-g"}, {"-g", "2", "xs"}};
	for (const input &i : inputs)
		for (const std::vector<std::string> &options : dangling) {
			std::vector<std::string> args = {i.name, "out.wav"};
			args.insert(args.end(), options.begin(), options.end());
			check({.what = std::string(i.what) + ", then " + args.back(), .input = std::nullopt, .args = args,
			       .status = 0, .result = "keep", .err = usage, .setup = i.setup + (i.setup.empty() ? "" : " && ") +
			                                                    "printf keep > out.wav"});
		}
}

TEST(quarlend, fileproblems)
{
	const bytes in = floatbytes({0.5f, -0.25f});
	const convcase cases[] = {
	    // The rows that brisomet shares are in programs_test.cpp.
	    {.what = "input is /dev/stdin, a pipe", .input = std::nullopt, .args = {"/dev/stdin", "out.wav"}, .status = 1,
	     .result = wav(22050, {32000, -16000}), .setup = "printf keep > out.wav", .stdindata = in},
	    {.what = "input is a pipe, named -", .input = std::nullopt, .args = {"-", "out.wav"}, .status = 1,
	     .result = wav(22050, {32000, -16000}), .stdindata = in},
	    {.what = "input is a file named -", .input = std::nullopt, .args = {"./-", "out.wav"}, .status = 1,
	     .result = wav(22050, {32000, -16000}), .setup = "printf '\\000\\000\\000\\077\\000\\000\\200\\276' > -"},
	    {.what = "the copy of a pipe cannot be made beside the output", .input = std::nullopt,
	     .args = {"-", "none/out.wav"}, .out = "Input File Not Seekable!!\n" + problems, .status = 1,
	     .result = std::nullopt, .outname = "none/out.wav", .stdindata = in,
	     .reason = "-: cannot be read twice, and no copy of it can be made beside the output: No such file or "
	               "directory"},
	    // A device by its own name.
	    {.what = "input is /dev/urandom", .input = std::nullopt, .args = {"/dev/urandom", "out.wav"},
	     .out = "Read Input File Error!!\n" + problems, .status = 1, .result = "keep",
	     .setup = "printf keep > out.wav"},
	    {.what = "input is /dev/null, an empty input", .input = std::nullopt, .args = {"/dev/null", "out.wav"},
	     .status = 1, .result = wavhead(22050, 0), .setup = "printf keep > out.wav"},
	};
	for (const convcase &c : cases)
		check(c);
}

TEST(quarlend, refusesawavfileasitsinput)
{
	// Any RIFF-family WAVE file, whatever follows its first 12 bytes; other
	// bytes are floats, however much they look like a WAV file.
	const wavchunk fmt = fmtchunk({.rate = 8000});
	for (const char *id : {"RIFF", "RIFX", "RF64", "BW64"}) {
		// The same little-endian bytes after each id.
		const bytes input = wavbytes({.size = 0, .chunks = {fmt}}).replace(0, 4, id);
		check({.what = std::string(id) + " ... WAVE", .input = input,
		       .args = withoptions({}), .out = "Input Is A WAV File!!\n" + problems, .status = 1, .result = "keep",
		       .setup = "printf keep > out.wav",
		       .reason = "in.flt: a WAV file; brisomet converts WAV files to floats"});
	}
	const struct {
		const char *what;
		bytes input;
	} floats[] = {
	    {"RIFF ... AVI", wavbytes({.form = "AVI ", .size = 0, .chunks = {fmt}})},
	    {"riff ... WAVE in lower case", wavbytes({.id = "riff", .size = 0, .chunks = {fmt}})},
	    {"RIFF ... WAV, 11 bytes", wavbytes({.form = "WAV", .size = 0})},
	};
	for (const auto &f : floats) {
		check({.what = f.what, .input = f.input, .args = withoptions({}), .status = 1,
		       .result = referencewav(f.input, {})});
	}
}

TEST(quarlend, permissions)
{
	if (geteuid() == 0)
		GTEST_SKIP() << "permissions do not bind root";
	const bytes in = floatbytes({0.5f});
	// The rows that brisomet shares are in programs_test.cpp.
	const convcase cases[] = {
	    {.what = "input without read permission, a dangling option", .input = in, .args = withoptions({"-s"}),
	     .status = 0, .result = "keep", .err = usage, .setup = "chmod 000 in.flt && printf keep > out.wav"},
	};
	for (const convcase &c : cases)
		check(c);
}

} // namespace
