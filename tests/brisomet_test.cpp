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
	// Declares stereo, 8 bits, a compressed format and a short data chunk.
	const bytes oddheader = "RIFF" + le32(7) + "WAVE" "fmt " + le32(18) + le16(85) + le16(2) + le32(44100) +
	                        le32(1) + le16(4) + le16(8) + "data" + le32(2);
	const convcase cases[] = {
	    {"divided by the peak", wav({100, -200, 50}), inout, "", 1, floatbytes({0.5f, -1.0f, 0.25f})},
	    {"quotients round to single precision", wav({3, 7}), inout, "", 1, floatbytes({0x1.b6db6ep-2f, 1.0f})},
	    {"-32768 has magnitude 32768", wav({-32768, 32767}), inout, "", 1,
	     floatbytes({-1.0f, 0.999969482421875f})},
	    {"the peak is never below 1: silence", wav({0, 0}), inout, "", 1, floatbytes({0.0f, 0.0f})},
	    {"the peak is never below 1: unit samples", wav({1, -1}), inout, "", 1, floatbytes({1.0f, -1.0f})},
	    {"header and no data", wav({}), inout, "", 1, ""},
	    {"shorter than a header", "0123456789", inout, "", 1, ""},
	    {"the header is not consulted", oddheader + samplebytes({4, -8, 2}), inout, "", 1,
	     floatbytes({0.5f, -1.0f, 0.25f})},
	    {"an odd final byte keeps the previous high byte", wav({0x1234}) + "\x05", inout, "", 1,
	     floatbytes({1.0f, 0x1.fad608p-1f})},
	    {"an odd byte alone has a zero high byte", wav({}) + "\x05", inout, "", 1, floatbytes({1.0f})},
	};
	for (const convcase &c : cases)
		check(c);
}

TEST(brisomet, usageandrefusals)
{
	const bytes in = wav({100});
	const convcase cases[] = {
	    {"no arguments", in, {}, "", 0, std::nullopt, usage},
	    {"one argument", in, {"in.wav"}, "", 0, std::nullopt, usage},
	    {"three arguments", in, {"in.wav", "out.flt", "-g"}, "", 0, std::nullopt, usage},
	    {"input name refused", std::nullopt, {"in.snd", "out.flt"},
	     "You must specify a valid .wav file name\n" + problems, 1, std::nullopt, "", "printf data > in.snd"},
	    {"input missing", std::nullopt, inout, "Open Input File Error!!\n" + problems, 1, std::nullopt},
	    {"a refused input leaves an existing output alone", std::nullopt, inout,
	     "Open Input File Error!!\n" + problems, 1, "keep", "", "printf keep > out.flt"},
	    {"output cannot be opened", in, {"in.wav", "none/out.flt"}, problems, 1, std::nullopt, "", "",
	     "none/out.flt"},
	};
	for (const convcase &c : cases)
		check(c);
}

TEST(brisomet, fileproblems)
{
	const bytes in = wav({100, -200});
	const std::string same = "Input And Output Are The Same File!!\n" + problems;
	const convcase cases[] = {
	    {"output is the input through a symbolic link", in, inout, same, 1, in, "", "ln -s in.wav out.flt"},
	    {"output is the input through a hard link", in, inout, same, 1, in, "", "ln in.wav out.flt"},
	    {"output is the input by name", in, {"in.wav", "in.wav"}, same, 1, std::nullopt, "", "", "-"},
	    {"input is a directory", std::nullopt, {"dir.wav", "out.flt"}, "Read Input File Error!!\n" + problems, 1,
	     "keep", "", "mkdir dir.wav && printf keep > out.flt"},
	    {"input is a pipe", std::nullopt, {"pipe.wav", "out.flt"}, "Input File Not Seekable!!\n" + problems, 1,
	     "keep", "", "ln -s /dev/stdin pipe.wav && printf keep > out.flt", "", in},
	    {"input is a FIFO", std::nullopt, {"fifo.wav", "out.flt"}, "Input File Not Seekable!!\n" + problems, 1,
	     "keep", "", "mkfifo fifo.wav && printf keep > out.flt && (timeout 10 sh -c 'printf 0123456789 > fifo.wav' &)"},
	    {"output on a full disk", in, inout, "Write Output File Error!!\n" + problems, 1, std::nullopt, "",
	     "ln -s /dev/full out.flt", "-"},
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
	    {"input without read permission", in, inout, "Open Input File Error!!\n" + problems, 1, "keep", "",
	     "chmod 000 in.wav && printf keep > out.flt"},
	    {"output folder not writable", in, {"in.wav", "ro/out.flt"}, problems, 1, std::nullopt, "",
	     "mkdir ro && chmod 555 ro", "ro/out.flt"},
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
	std::string dir = scratchdir();
	writefile(dir + "/in.flt", floatbytes({0.5f, -0.25f, 0.125f, -0.5f}));
	EXPECT_EQ(runprogram(QUARLEND, {"in.flt", "mid.wav", "-s", "16000"}, dir).status, 1);
	bytes mid = readfile(dir + "/mid.wav").value_or("");
	EXPECT_EQ(mid, wavhead(16000, 4) + samplebytes({32000, -16000, 8000, -32000}));
	EXPECT_EQ(runprogram(BRISOMET, {"mid.wav", "out.flt"}, dir).status, 1);
	EXPECT_EQ(readfile(dir + "/out.flt").value_or(""), floatbytes({1.0f, -0.5f, 0.25f, -1.0f}));
	removetree(dir);
}

TEST(roundtrip, withinone16bitstepovermanyblocks)
{
	// Values within -1...1 reaching both ends, over several blocks of either program.
	std::vector<float> in(200001);
	for (std::size_t i = 0; i < in.size(); i++)
		in[i] = float(std::sin(double(i) * 0.001) * std::cos(double(i) * 0.0000314));
	in[1000] = 1.0f;
	in[150000] = -1.0f;
	std::string dir = scratchdir();
	writefile(dir + "/in.flt", floatbytes(in));
	EXPECT_EQ(runprogram(QUARLEND, {"in.flt", "mid.wav"}, dir).status, 1);
	EXPECT_EQ(runprogram(BRISOMET, {"mid.wav", "out.flt"}, dir).status, 1);
	std::vector<float> out = readfloats(readfile(dir + "/out.flt").value_or(""));
	ASSERT_EQ(out.size(), in.size());
	for (std::size_t i = 0; i < in.size(); i++)
		// One step of truncation, plus the rounding of each float.
		ASSERT_LE(std::fabs(out[i] - in[i]), 1.0 / 32000 + 1e-7) << "sample " << i;
	removetree(dir);
}

} // namespace
