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
	    {"largest magnitude maps to 32000", floatbytes({0.5f, -0.25f}), withoptions({}), "", 1,
	     wav(22050, {32000, -16000})},
	    {"products truncate toward zero", floatbytes({1.0f, -3.0f}), withoptions({}), "", 1,
	     wav(22050, {10666, -32000})},
	    {"silence stays silent", floatbytes({0, 0, -0.0f}), withoptions({}), "", 1, wav(22050, {0, 0, 0})},
	    {"empty input gives the header alone", "", withoptions({}), "", 1, wav(22050, {})},
	    {"an infinity becomes the peak", floatbytes({inf, 1.0f}), withoptions({}), "", 1, wav(22050, {0, 0})},
	    {"a NaN never becomes the peak and converts to 0", floatbytes({nan, 0.5f}), withoptions({}), "", 1,
	     wav(22050, {0, 32000})},
	    {"a short final unit takes the rest of the previous unit", floatbytes({0.5f}) + "\x01\x02\x03",
	     withoptions({}), "", 1, wav(22050, {31265, 31999})},
	    {"a short unit alone is completed with zeros", bytes("\x00\x40", 2), withoptions({}), "", 1,
	     wav(22050, {0})},
	};
	for (const convcase &c : cases)
		check(c);
}

TEST(quarlend, gain)
{
	const bytes small = floatbytes({0.5f, -0.25f});
	const bytes large = floatbytes({1234.9f, -0.7f});
	const convcase cases[] = {
	    {"gain 0.5", small, withoptions({"-g", "0.5"}), "", 1, wav(22050, {16000, -8000})},
	    {"gain -1 inverts", small, withoptions({"-g", "-1"}), "", 1, wav(22050, {-32000, 16000})},
	    {"gain 0 converts values as they stand", large, withoptions({"-g", "0"}), "", 1,
	     wav(22050, {1234, 0})},
	    {"zero gain after another resets", large, withoptions({"-g", "2", "-g", "0"}), "", 1,
	     wav(22050, {1234, 0})},
	    {"gain after a zero gain multiplies 1", large, withoptions({"-g", "0", "-g", "2"}), "", 1,
	     wav(22050, {2469, -1})},
	    {"a gain without a number reads as 0", large, withoptions({"-g", "loud"}), "", 1,
	     wav(22050, {1234, 0})},
	    {"products beyond 16 bits saturate, NaN gives 0",
	     floatbytes({40000, -40000, nan, 32767.9f, -32768.9f, inf, -inf}), withoptions({"-g", "0"}), "", 1,
	     wav(22050, {32767, -32768, 0, 32767, -32768, 32767, -32768})},
	    {"a huge gain saturates", small, withoptions({"-g", "1e300"}), "", 1, wav(22050, {32767, -32768})},
	};
	for (const convcase &c : cases)
		check(c);
}

TEST(quarlend, rate)
{
	const bytes in = floatbytes({0.5f});
	const convcase cases[] = {
	    {"-s 8000", in, withoptions({"-s", "8000"}), "", 1, wav(8000, {32000})},
	    {"-sr acts like -s", in, withoptions({"-sr", "8000"}), "", 1, wav(8000, {32000})},
	    {"/s acts like -s", in, withoptions({"/s", "8000"}), "", 1, wav(8000, {32000})},
	    {"xs acts like -s", in, withoptions({"xs", "8000"}), "", 1, wav(8000, {32000})},
	    {"-rate matches no option", in, withoptions({"-rate", "8000"}), "", 1, wav(22050, {32000})},
	    {"rate 0", in, withoptions({"-s", "0"}), "", 1, wav(0, {32000})},
	    {"a negative rate is kept", in, withoptions({"-s", "-5"}), "", 1, wav(-5, {32000})},
	    {"lenient reading", in, withoptions({"-s", "  16000Hz"}), "", 1, wav(16000, {32000})},
	    {"a rate beyond 32 bits wraps", in, withoptions({"-s", "99999999999"}), "", 1,
	     wav(1215752191, {32000})},
	    {"the last rate wins", in, withoptions({"-s", "8000", "-s", "11025"}), "", 1, wav(11025, {32000})},
	    // "-g" is the rate's value (0) and then an option with the value 2.
	    {"a value is examined as an option too", in, withoptions({"-s", "-g", "2"}), "", 1,
	     wav(0, {32767})},
	    {"an argument shorter than two characters is no option", in, withoptions({"s", "g"}), "", 1,
	     wav(22050, {32000})},
	};
	for (const convcase &c : cases)
		check(c);
}

TEST(quarlend, usageandrefusals)
{
	const bytes in = floatbytes({0.5f});
	const convcase cases[] = {
	    {"no arguments", in, {}, "", 0, std::nullopt, usage},
	    {"one argument", in, {"in.flt"}, "", 0, std::nullopt, usage},
	    {"an option with no value", in, withoptions({"-g"}), "", 0, std::nullopt, usage},
	    {"a rate then an option with no value", in, withoptions({"-s", "8000", "-g"}), "", 0,
	     std::nullopt, usage},
	    {"a value that is a dangling option", in, withoptions({"-s", "-g"}), "", 0, std::nullopt, usage},
	    {"input cannot be opened", std::nullopt, withoptions({}), problems, 1, std::nullopt},
	    {"input missing leaves an existing output alone", std::nullopt, withoptions({}), problems, 1,
	     "keep", "", "printf keep > out.wav"},
	    {"output name refused", in, {"in.flt", "out.snd"},
	     "You must specify a valid .wav file name\n" + problems, 1, std::nullopt, "", "", "out.snd"},
	    {"output folder missing", in, {"in.flt", "none/out.wav"}, "Open Output File Error!!\n" + problems, 1,
	     std::nullopt, "", "", "none/out.wav"},
	};
	for (const convcase &c : cases)
		check(c);
}

TEST(quarlend, fileproblems)
{
	const bytes in = floatbytes({0.5f, -0.25f});
	const std::string same = "Input And Output Are The Same File!!\n" + problems;
	const convcase cases[] = {
	    {"output is the input through a symbolic link", in, withoptions({}), same, 1, in, "",
	     "ln -s in.flt out.wav"},
	    {"output is the input through a hard link", in, withoptions({}), same, 1, in, "", "ln in.flt out.wav"},
	    {"output is the input by name", in, {"in.flt", "in.flt"}, same, 1, std::nullopt, "", "", "-"},
	    {"input is a directory", std::nullopt, {"dir.flt", "out.wav"}, "Read Input File Error!!\n" + problems, 1,
	     "keep", "", "mkdir dir.flt && printf keep > out.wav"},
	    {"input is a pipe", std::nullopt, {"/dev/stdin", "out.wav"}, "Input File Not Seekable!!\n" + problems, 1,
	     "keep", "", "printf keep > out.wav", "", in},
	    {"input is a FIFO", std::nullopt, {"fifo.flt", "out.wav"}, "Input File Not Seekable!!\n" + problems, 1,
	     "keep", "", "mkfifo fifo.flt && printf keep > out.wav && (timeout 10 sh -c 'printf abcd > fifo.flt' &)"},
	    {"output on a full disk", in, withoptions({}), "Write Output File Error!!\n" + problems, 1, std::nullopt,
	     "", "ln -s /dev/full out.wav", "-"},
	};
	for (const convcase &c : cases)
		check(c);
}

TEST(quarlend, permissions)
{
	if (geteuid() == 0)
		GTEST_SKIP() << "permissions do not bind root";
	const bytes in = floatbytes({0.5f});
	const convcase cases[] = {
	    {"input without read permission", in, withoptions({}), problems, 1, "keep", "",
	     "chmod 000 in.flt && printf keep > out.wav"},
	    {"output folder not writable", in, {"in.flt", "ro/out.wav"}, "Open Output File Error!!\n" + problems, 1,
	     std::nullopt, "", "mkdir ro && chmod 555 ro", "ro/out.wav"},
	};
	for (const convcase &c : cases)
		check(c);
}

} // namespace
