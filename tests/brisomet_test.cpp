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
	    {"divided by the peak", wav({100, -200, 50}), inout, "", 1, floatbytes({0.5f, -1.0f, 0.25f})},
	    {"quotients round to single precision", wav({3, 7}), inout, "", 1, floatbytes({0x1.b6db6ep-2f, 1.0f})},
	    {"-32768 has magnitude 32768", wav({-32768, 32767}), inout, "", 1,
	     floatbytes({-1.0f, 0.999969482421875f})},
	    {"the peak is never below 1: silence", wav({0, 0}), inout, "", 1, floatbytes({0.0f, 0.0f})},
	    {"the peak is never below 1: unit samples", wav({1, -1}), inout, "", 1, floatbytes({1.0f, -1.0f})},
	    {"header and no data", wav({}), inout, "", 1, ""},
	    {"shorter than a header", "0123456789", inout, "", 1, ""},
	    {"an odd final byte keeps the previous high byte", wavhead(22050, 0) + samplebytes({0x1234}) + "\x05", inout, "", 1,
	     floatbytes({1.0f, 0x1.fad608p-1f})},
	    {"bytes after the data chunk do not count", wav({100, -200}) + "\x7f\x7f", inout, "", 1,
	     floatbytes({0.5f, -1.0f})},
	    {"an odd byte alone has a zero high byte", wav({}) + "\x05", inout, "", 1, floatbytes({1.0f})},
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

const bytes pcmguid = le32(1) + le16(0) + le16(0x10) + bytes("\x80\x00\x00\xaa\x00\x38\x9b\x71", 8);
const bytes floatguid = le32(3) + le16(0) + le16(0x10) + bytes("\x80\x00\x00\xaa\x00\x38\x9b\x71", 8);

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
	    {"LIST before the data", riff(fmt + info + chunk("data", samples)), inout, "", 1, values},
	    {"extensible fmt and fact", riff(chunk("fmt ", extensible(16, pcmguid)) + chunk("fact", le32(3)) +
	                                     chunk("data", samples)),
	     inout, "", 1, values},
	    {"bext before fmt", riff(chunk("bext", bytes(602, '\x7f')) + fmt + chunk("data", samples)), inout, "", 1,
	     values},
	    {"odd-sized chunk and its pad byte", riff(fmt + chunk("junk", "\x7f\x7f\x7f") + chunk("data", samples)),
	     inout, "", 1, values},
	    {"LIST and id3 after the data", riff(fmt + chunk("data", samples) + info + id3), inout, "", 1, values},
	    {"data size 0 reads to the end", riff(fmt) + "data" + le32(0) + samples, inout, "", 1, values},
	    {"data size 0xffffffff reads to the end", riff(fmt) + "data" + le32(0xffffffff) + samples, inout, "", 1,
	     values},
	    {"data size past the end reads to the end", riff(fmt) + "data" + le32(2000) + samples, inout, "", 1,
	     values},
	    {"odd data size: the final byte takes the previous high byte",
	     riff(fmt + chunk("data", samplebytes({100, -200}) + "\x64") + info), inout, "", 1,
	     floatbytes({0.5f, -1.0f, -0.78f})},
	    {"stereo converts interleaved", riff(chunk("fmt ", fmtbody(1, 2, 16)) + chunk("data", samplebytes({100, -200, 50, 25}))),
	     inout, "", 1, floatbytes({0.5f, -1.0f, 0.25f, 0.125f})},
	    {"fmt after the data is not read", riff(chunk("data", samples) + chunk("fmt ", fmtbody(1, 1, 8))), inout,
	     "", 1, values},
	    {"thousands of tiny chunks", riff(fmt + tiny + chunk("data", samples)), inout, "", 1, values},
	    // Bytes 36 to 44 are the header of a chunk that is not data.
	    {"no data chunk: from byte 44", riff(fmt + chunk("abcd", samples)), inout, "", 1, values},
	    {"a chunk size near 4 GiB ends the walk: from byte 44",
	     riff(fmt) + "junk" + le32(0xfffffff0) + samples, inout, "", 1, values},
	    {"not RIFF at all: from byte 44", "FORM" + le32(0) + "AIFF" + bytes(32, '\x55') + samples, inout, "", 1,
	     values},
	    {"RIFF without WAVE: from byte 44", "RIFF" + le32(0) + "AVI " + fmt + "data" + le32(0) + samples, inout, "",
	     1, values},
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
	    {"extensible 24-bit", riff(chunk("fmt ", extensible(24, pcmguid)) + data)},
	    {"extensible float subformat at 16 bits", riff(chunk("fmt ", extensible(16, floatguid)) + data)},
	    {"extensible without its subformat", riff(chunk("fmt ", fmtbody(0xfffe, 1, 16) + le16(0)) + data)},
	    {"fmt shorter than 16 bytes", riff(chunk("fmt ", fmtbody(1, 1, 16).substr(0, 14)) + data)},
	    {"RF64", "RF64" + le32(0xffffffff) + "WAVE" + chunk("ds64", bytes(28, '\0')) +
	                 chunk("fmt ", fmtbody(1, 1, 16)) + data},
	    {"BW64", "BW64" + le32(0xffffffff) + "WAVE" + chunk("fmt ", fmtbody(1, 1, 16)) + data},
	    {"RIFX", "RIFX" + bytes(4, '\0') + "WAVE" + chunk("fmt ", fmtbody(1, 1, 16)) + data},
	};
	for (const row &r : rows) {
		check({std::string(r.what) + ", no output", r.input, inout, refused, 1, std::nullopt});
		check({std::string(r.what) + ", an existing output kept", r.input, inout, refused, 1, "keep", "",
		       "printf keep > out.flt"});
	}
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
