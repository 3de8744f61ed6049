#include "harness.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

const std::string usage = "usage: brisomet filein.wav(snd) fileout.flt\n";
const std::string problems = "File Problems\n";
const std::vector<std::string> inout = {"in.wav", "out.flt"};

bytes wav(const std::vector<std::int16_t> &samples)
{
	return wavhead(22050, std::uint32_t(samples.size())) + samplebytes(samples);
}

void check(const convcase &c)
{
	checkcase(BRISOMET, "in.wav", "out.flt", c);
}

TEST(brisomet, conversions)
{
	const convcase cases[] = {
	    {.what = "divided by the peak", .input = wav({100, -200, 50}), .args = inout, .status = 1,
	     .result = floatbytes({0.5f, -1.0f, 0.25f})},
	    {.what = "quotients round to single precision", .input = wav({3, 7}), .args = inout, .status = 1,
	     .result = floatbytes({0x1.b6db6ep-2f, 1.0f})},
	    {.what = "-32768 has magnitude 32768", .input = wav({-32768, 32767}), .args = inout, .status = 1,
	     .result = floatbytes({-1.0f, 0.999969482421875f})},
	    {.what = "the peak is never below 1: silence", .input = wav({0, 0}), .args = inout, .status = 1,
	     .result = floatbytes({0.0f, 0.0f})},
	    {.what = "the peak is never below 1: unit samples", .input = wav({1, -1}), .args = inout, .status = 1,
	     .result = floatbytes({1.0f, -1.0f})},
	    {.what = "header and no data", .input = wav({}), .args = inout, .status = 1, .result = ""},
	    {.what = "shorter than a header", .input = "0123456789", .args = inout, .status = 1, .result = ""},
	    {.what = "an odd final byte keeps the previous high byte",
	     .input = wavhead(22050, 0) + samplebytes({0x1234}) + "\x05", .args = inout, .status = 1,
	     .result = floatbytes({1.0f, 0x1.fad608p-1f})},
	    {.what = "bytes after the data chunk do not count", .input = wav({100, -200}) + "\x7f\x7f",
	     .args = inout, .status = 1, .result = floatbytes({0.5f, -1.0f})},
	    {.what = "an odd byte alone has a zero high byte", .input = wav({}) + "\x05", .args = inout,
	     .status = 1, .result = floatbytes({1.0f})},
	};
	for (const convcase &c : cases)
		check(c);
}

// WAV files laid out as other tools write them, built from chunk lists.
bytes chunk(const char *id, const bytes &body)
{
	return id + le32(std::uint32_t(body.size())) + body + (body.size() % 2 ? bytes(1, '\0') : "");
}

bytes riff(const bytes &chunks)
{
	return "RIFF" + le32(std::uint32_t(4 + chunks.size())) + "WAVE" + chunks;
}

bytes fmtbody(std::uint32_t tag, std::uint32_t channels, std::uint32_t bits, std::uint32_t rate = 44100)
{
	return le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) + le16(channels * bits / 8) +
	       le16(bits);
}

// WAVE_FORMAT_EXTENSIBLE: the plain fields, then cbSize 22, valid bits,
// channel mask and the subformat.
bytes extensible(std::uint32_t bits, const bytes &guid)
{
	return fmtbody(0xfffe, 1, bits) + le16(22) + le16(bits) + le32(4) + guid;
}

TEST(brisomet, findsthesamplesinthechunklist)
{
	const bytes samples = samplebytes({100, -200, 50});
	const bytes values = floatbytes({0.5f, -1.0f, 0.25f});
	const bytes fmt = chunk("fmt ", fmtbody(1, 1, 16));
	const bytes info = chunk("LIST", "INFO" + chunk("ISFT", bytes("Lavf59.27.100\0", 14)));
	const bytes id3 = chunk("id3 ", "ID3\x03" + bytes(30, '\x01'));
	bytes tiny;
	for (int i = 0; i < 5000; i++)
		tiny += chunk("tiny", "");
	const convcase cases[] = {
	    {.what = "LIST before the data", .input = riff(fmt + info + chunk("data", samples)), .args = inout,
	     .status = 1, .result = values},
	    {.what = "extensible fmt and fact",
	     .input = riff(chunk("fmt ", extensible(16, subformatguid(1))) + chunk("fact", le32(3)) + chunk("data", samples)),
	     .args = inout, .status = 1, .result = values},
	    {.what = "bext before fmt",
	     .input = riff(chunk("bext", bytes(602, '\x7f')) + fmt + chunk("data", samples)), .args = inout,
	     .status = 1, .result = values},
	    {.what = "odd-sized chunk and its pad byte",
	     .input = riff(fmt + chunk("junk", "\x7f\x7f\x7f") + chunk("data", samples)), .args = inout,
	     .status = 1, .result = values},
	    {.what = "LIST and id3 after the data", .input = riff(fmt + chunk("data", samples) + info + id3),
	     .args = inout, .status = 1, .result = values},
	    {.what = "data size 0 reads to the end", .input = riff(fmt) + "data" + le32(0) + samples, .args = inout,
	     .status = 1, .result = values},
	    {.what = "data size 0xffffffff reads to the end",
	     .input = riff(fmt) + "data" + le32(0xffffffff) + samples, .args = inout, .status = 1, .result = values},
	    {.what = "data size past the end reads to the end", .input = riff(fmt) + "data" + le32(2000) + samples,
	     .args = inout, .status = 1, .result = values},
	    {.what = "odd data size: the final byte takes the previous high byte",
	     .input = riff(fmt + chunk("data", samplebytes({100, -200}) + "\x64") + info), .args = inout,
	     .status = 1, .result = floatbytes({0.5f, -1.0f, -0.78f})},
	    {.what = "stereo converts interleaved",
	     .input = riff(chunk("fmt ", fmtbody(1, 2, 16)) + chunk("data", samplebytes({100, -200, 50, 25}))),
	     .args = inout, .status = 1, .result = floatbytes({0.5f, -1.0f, 0.25f, 0.125f})},
	    {.what = "fmt after the data is not read",
	     .input = riff(chunk("data", samples) + chunk("fmt ", fmtbody(1, 1, 8))), .args = inout, .status = 1,
	     .result = values},
	    {.what = "thousands of tiny chunks", .input = riff(fmt + tiny + chunk("data", samples)), .args = inout,
	     .status = 1, .result = values},
	    // Bytes 36 to 44 are the header of a chunk that is not data.
	    {.what = "no data chunk: from byte 44", .input = riff(fmt + chunk("abcd", samples)), .args = inout,
	     .status = 1, .result = values},
	    {.what = "a chunk size near 4 GiB ends the walk: from byte 44",
	     .input = riff(fmt) + "junk" + le32(0xfffffff0) + samples, .args = inout, .status = 1, .result = values},
	    {.what = "not RIFF at all: from byte 44",
	     .input = "FORM" + le32(0) + "AIFF" + bytes(32, '\x55') + samples, .args = inout, .status = 1,
	     .result = values},
	    {.what = "RIFF without WAVE: from byte 44",
	     .input = "RIFF" + le32(0) + "AVI " + fmt + "data" + le32(0) + samples, .args = inout, .status = 1,
	     .result = values},
	};
	for (const convcase &c : cases)
		check(c);
}

TEST(brisomet, refusesformatsotherthan16bitpcm)
{
	const bytes data = chunk("data", samplebytes({100, -200}));
	const std::string refused = "Unsupported WAV Format!!\n" + problems;
	struct row {
		const char *what;
		bytes input;
	} rows[] = {
	    {"8-bit", riff(chunk("fmt ", fmtbody(1, 1, 8)) + data)},
	    {"24-bit", riff(chunk("fmt ", fmtbody(1, 1, 24)) + data)},
	    {"32-bit", riff(chunk("fmt ", fmtbody(1, 1, 32)) + data)},
	    {"float", riff(chunk("fmt ", fmtbody(3, 1, 32)) + chunk("fact", le32(1)) + data)},
	    {"A-law", riff(chunk("fmt ", fmtbody(6, 1, 8)) + data)},
	    {"16-bit, but a compressed tag", riff(chunk("fmt ", fmtbody(85, 1, 16)) + data)},
	    {"extensible 24-bit", riff(chunk("fmt ", extensible(24, subformatguid(1))) + data)},
	    {"extensible float subformat at 16 bits", riff(chunk("fmt ", extensible(16, subformatguid(3))) + data)},
	    {"extensible without its subformat", riff(chunk("fmt ", fmtbody(0xfffe, 1, 16) + le16(0)) + data)},
	    {"fmt shorter than 16 bytes", riff(chunk("fmt ", fmtbody(1, 1, 16).substr(0, 14)) + data)},
	    {"RF64", "RF64" + le32(0xffffffff) + "WAVE" + chunk("ds64", bytes(28, '\0')) +
	                 chunk("fmt ", fmtbody(1, 1, 16)) + data},
	    {"BW64", "BW64" + le32(0xffffffff) + "WAVE" + chunk("fmt ", fmtbody(1, 1, 16)) + data},
	    {"RIFX", "RIFX" + bytes(4, '\0') + "WAVE" + chunk("fmt ", fmtbody(1, 1, 16)) + data},
	};
	for (const row &r : rows) {
		check({.what = std::string(r.what) + ", no output", .input = r.input, .args = inout, .out = refused,
		       .status = 1, .result = std::nullopt});
		check({.what = std::string(r.what) + ", an existing output kept", .input = r.input, .args = inout,
		       .out = refused, .status = 1, .result = "keep", .setup = "printf keep > out.flt"});
	}
}

TEST(brisomet, usageandrefusals)
{
	const bytes in = wav({100});
	const convcase cases[] = {
	    {.what = "no arguments", .input = in, .args = {}, .status = 0, .result = std::nullopt, .err = usage},
	    {.what = "one argument", .input = in, .args = {"in.wav"}, .status = 0, .result = std::nullopt,
	     .err = usage},
	    {.what = "three arguments", .input = in, .args = {"in.wav", "out.flt", "-g"}, .status = 0,
	     .result = std::nullopt, .err = usage},
	    {.what = "input name refused", .input = std::nullopt, .args = {"in.snd", "out.flt"},
	     .out = "You must specify a valid .wav file name\n" + problems, .status = 1, .result = std::nullopt,
	     .setup = "printf data > in.snd"},
	    {.what = "input missing", .input = std::nullopt, .args = inout,
	     .out = "Open Input File Error!!\n" + problems, .status = 1, .result = std::nullopt},
	    {.what = "a refused input leaves an existing output alone", .input = std::nullopt, .args = inout,
	     .out = "Open Input File Error!!\n" + problems, .status = 1, .result = "keep",
	     .setup = "printf keep > out.flt"},
	    {.what = "an empty output name cannot be opened", .input = in, .args = {"in.wav", ""},
	     .out = problems, .status = 1, .outname = "-"},
	    {.what = "output cannot be opened", .input = in, .args = {"in.wav", "none/out.flt"}, .out = problems,
	     .status = 1, .result = std::nullopt, .outname = "none/out.flt"},
	};
	for (const convcase &c : cases)
		check(c);
}

TEST(brisomet, fileproblems)
{
	const bytes in = wav({100, -200});
	const std::string same = "Input And Output Are The Same File!!\n" + problems;
	const convcase cases[] = {
	    {.what = "output is the input through a symbolic link", .input = in, .args = inout, .out = same,
	     .status = 1, .result = in, .setup = "ln -s in.wav out.flt"},
	    {.what = "output is the input through a hard link", .input = in, .args = inout, .out = same,
	     .status = 1, .result = in, .setup = "ln in.wav out.flt"},
	    {.what = "output is the input by name", .input = in, .args = {"in.wav", "in.wav"}, .out = same,
	     .status = 1, .result = std::nullopt, .outname = "-"},
	    {.what = "input is a directory", .input = std::nullopt, .args = {"dir.wav", "out.flt"},
	     .out = "Read Input File Error!!\n" + problems, .status = 1, .result = "keep",
	     .setup = "mkdir dir.wav && printf keep > out.flt"},
	    {.what = "input is a pipe", .input = std::nullopt, .args = {"pipe.wav", "out.flt"},
	     .out = "Input File Not Seekable!!\n" + problems, .status = 1, .result = "keep",
	     .setup = "ln -s /dev/stdin pipe.wav && printf keep > out.flt", .stdindata = in},
	    {.what = "input is a FIFO", .input = std::nullopt, .args = {"fifo.wav", "out.flt"},
	     .out = "Input File Not Seekable!!\n" + problems, .status = 1, .result = "keep",
	     .setup = "mkfifo fifo.wav && printf keep > out.flt"},
	    {.what = "output on a full disk", .input = in, .args = inout,
	     .out = "Write Output File Error!!\n" + problems, .status = 1, .result = std::nullopt,
	     .setup = "ln -s /dev/full out.flt", .outname = "-"},
	};
	for (const convcase &c : cases)
		check(c);
}

TEST(brisomet, permissions)
{
	if (geteuid() == 0)
		GTEST_SKIP() << "permissions do not bind root";
	const bytes in = wav({100});
	const convcase cases[] = {
	    {.what = "input without read permission", .input = in, .args = inout,
	     .out = "Open Input File Error!!\n" + problems, .status = 1, .result = "keep",
	     .setup = "chmod 000 in.wav && printf keep > out.flt"},
	    {.what = "output folder not writable", .input = in, .args = {"in.wav", "ro/out.flt"}, .out = problems,
	     .status = 1, .result = std::nullopt, .setup = "mkdir ro && chmod 555 ro", .outname = "ro/out.flt"},
	};
	for (const convcase &c : cases)
		check(c);
}

std::vector<float> readfloats(const bytes &b)
{
	std::vector<float> v(b.size() / 4);
	for (std::size_t i = 0; i < v.size(); i++) {
		std::uint32_t bits = 0;
		for (int k = 3; k >= 0; k--)
			bits = bits << 8 | std::uint8_t(b[4 * i + std::size_t(k)]);
		std::memcpy(&v[i], &bits, 4);
	}
	return v;
}

TEST(roundtrip, floatsthroughbothprograms)
{
	scratch s;
	const std::string &dir = s.dir;
	writefile(dir + "/in.flt", floatbytes({0.5f, -0.25f, 0.125f, -0.5f}));
	EXPECT_EQ(runprogram(QUARLEND, {"in.flt", "mid.wav", "-s", "16000"}, dir).status, 1);
	bytes mid = readfile(dir + "/mid.wav").value_or("");
	EXPECT_EQ(mid, wavhead(16000, 4) + samplebytes({32000, -16000, 8000, -32000}));
	EXPECT_EQ(runprogram(BRISOMET, {"mid.wav", "out.flt"}, dir).status, 1);
	EXPECT_EQ(readfile(dir + "/out.flt").value_or(""), floatbytes({1.0f, -0.5f, 0.25f, -1.0f}));
}

TEST(roundtrip, withinone16bitstepovermanyblocks)
{
	// Values within -1...1 reaching both ends, over several blocks of either program.
	std::vector<float> in(200001);
	for (std::size_t i = 0; i < in.size(); i++)
		in[i] = float(std::sin(double(i) * 0.001) * std::cos(double(i) * 0.0000314));
	in[1000] = 1.0f;
	in[150000] = -1.0f;
	scratch s;
	const std::string &dir = s.dir;
	writefile(dir + "/in.flt", floatbytes(in));
	EXPECT_EQ(runprogram(QUARLEND, {"in.flt", "mid.wav"}, dir).status, 1);
	EXPECT_EQ(runprogram(BRISOMET, {"mid.wav", "out.flt"}, dir).status, 1);
	std::vector<float> out = readfloats(readfile(dir + "/out.flt").value_or(""));
	ASSERT_EQ(out.size(), in.size());
	for (std::size_t i = 0; i < in.size(); i++)
		// One step of truncation, plus the rounding of each float.
		ASSERT_LE(std::fabs(out[i] - in[i]), 1.0 / 32000 + 1e-7) << "sample " << i;
}

} // namespace
