// brisomet end to end: the chunk walk, every encoding against values worked
// out by hand, the block encodings over many reads against sox's decode of
// their blocks, NIST SPHERE and Wave64, the refused formats, usage, and
// round trips through quarlend; and the fuzz target's reference against
// the same values.
#include "harness.h"
#include "input.h"
#include "reference.h"

#include <bit>
#include <cmath>
#include <limits>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

namespace {

const std::string usage = "usage: brisomet filein.wav(snd) fileout.flt\n";
const std::string problems = "File Problems\n";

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
	    {.what = "divided by the peak", .input = wav({100, -200, 50}), .status = 1,
	     .result = floatbytes({0.5f, -1.0f, 0.25f})},
	    {.what = "quotients round to single precision", .input = wav({3, 7}), .status = 1,
	     .result = floatbytes({0x1.b6db6ep-2f, 1.0f})},
	    {.what = "-32768 has magnitude 32768", .input = wav({-32768, 32767}), .status = 1,
	     .result = floatbytes({-1.0f, 0.999969482421875f})},
	    {.what = "the peak is never below 1: silence", .input = wav({0, 0}), .status = 1,
	     .result = floatbytes({0.0f, 0.0f})},
	    {.what = "the peak is never below 1: unit samples", .input = wav({1, -1}), .status = 1,
	     .result = floatbytes({1.0f, -1.0f})},
	    {.what = "header and no data", .input = wav({}), .status = 1, .result = ""},
	    {.what = "shorter than a header: not a WAV file", .input = "0123456789",
	     .out = "Unsupported WAV Format!!\n" + problems, .status = 1, .result = std::nullopt,
	     .reason = "in.wav: not a WAV file"},
	    {.what = "an odd final byte is no sample",
	     .input = wavhead(22050, 0) + samplebytes({0x1234, 0x0805}) + "\x7f",
	     .status = 1, .result = floatbytes({1.0f, float(2053.0 / 4660.0)})},
	    {.what = "bytes after the data chunk do not count", .input = wav({100, -200}) + "\x7f\x7f",
	     .status = 1, .result = floatbytes({0.5f, -1.0f})},
	    {.what = "an odd byte alone is no sample", .input = wav({}) + "\x05", .status = 1, .result = ""},
	};
	for (const convcase &c : cases) {
		check(c);
		EXPECT_TRUE(referencefloats(*c.input) == c.result) << c.what;
	}
}

// The fmt chunk of a block encoding, at 8000 Hz and 4000 bytes a second.
wavchunk blockfmt(wavformat f, bool big = false)
{
	f.rate = 8000;
	f.byterate = 4000;
	return fmtchunk(f, big);
}

TEST(brisomet, findsthesamplesinthechunklist)
{
	const bytes samples = samplebytes({100, -200, 50});
	const bytes values = floatbytes({0.5f, -1.0f, 0.25f});
	const wavchunk fmt16 = fmtchunk({.bits = 16});
	const wavchunk data = {.id = "data", .body = samples};
	const wavchunk info = {.id = "LIST",
	                       .body = "INFO" + chunkbytes({.id = "ISFT", .body = bytes("Lavf59.27.100\0", 14)})};
	const wavchunk id3 = {.id = "id3 ", .body = "ID3\x03" + bytes(30, '\x01')};
	std::vector<wavchunk> tiny = {fmt16};
	tiny.insert(tiny.end(), 5000, {.id = "tiny"});
	tiny.push_back(data);
	const convcase cases[] = {
	    {.what = "LIST before the data", .input = wavbytes({.chunks = {fmt16, info, data}}), .status = 1,
	     .result = values},
	    {.what = "extensible fmt and fact",
	     .input = wavbytes({.chunks = {fmtchunk({.tag = 0xfffe, .bits = 16,
	                                             .extension = extensible(16, 4, subformatguid(1))}),
	                                   {.id = "fact", .body = le32(3)}, data}}),
	     .status = 1, .result = values},
	    {.what = "bext before fmt",
	     .input = wavbytes({.chunks = {{.id = "bext", .body = bytes(602, '\x7f')}, fmt16, data}}), .status = 1,
	     .result = values},
	    {.what = "odd-sized chunk and its pad byte",
	     .input = wavbytes({.chunks = {fmt16, {.id = "junk", .body = "\x7f\x7f\x7f"}, data}}), .status = 1,
	     .result = values},
	    {.what = "LIST and id3 after the data", .input = wavbytes({.chunks = {fmt16, data, info, id3}}),
	     .status = 1, .result = values},
	    {.what = "data size 0 and a RIFF size short of the file: a placeholder, read to the end",
	     .input = wavbytes({.chunks = {fmt16}}) + chunkbytes({.id = "data", .size = 0}) + samples, .status = 1,
	     .result = values},
	    {.what = "data size 0 and a RIFF size that agrees: an empty chunk, a LIST after it",
	     .input = wavbytes({.chunks = {fmt16, {.id = "data"}, info}}), .status = 1, .result = ""},
	    {.what = "data size 0xffffffff reads to the end",
	     .input = wavbytes({.chunks = {fmt16}}) + chunkbytes({.id = "data", .size = 0xffffffff}) + samples,
	     .status = 1, .result = values},
	    {.what = "data size past the end reads to the end",
	     .input = wavbytes({.chunks = {fmt16}}) + chunkbytes({.id = "data", .size = 2000}) + samples,
	     .status = 1, .result = values,
	     .err = "brisomet: in.wav: the data chunk ends 1,994 bytes past the end of the file; "
	            "converted the 3 samples it holds\n"},
	    {.what = "odd data size: the final byte is no sample",
	     .input = wavbytes({.chunks = {fmt16, {.id = "data", .body = samplebytes({100, -200}) + "\x64"}, info}}),
	     .status = 1, .result = floatbytes({0.5f, -1.0f})},
	    {.what = "stereo converts interleaved, with one peak",
	     .input = wavbytes({.chunks = {fmtchunk({.channels = 2}),
	                                   {.id = "data", .body = samplebytes({100, -200, 50, 25})}}}),
	     .status = 1, .result = floatbytes({0.5f, -1.0f, 0.25f, 0.125f})},
	    {.what = "data before any fmt is 16-bit PCM; a later fmt is not read",
	     .input = wavbytes({.chunks = {data, fmtchunk({.bits = 8})}}), .status = 1, .result = values},
	    {.what = "only the first fmt counts",
	     .input = wavbytes({.chunks = {fmt16, fmtchunk({.bits = 8}), data}}), .status = 1, .result = values},
	    {.what = "thousands of tiny chunks", .input = wavbytes({.chunks = tiny}), .status = 1, .result = values},
	    {.what = "not RIFF at all: refused", .input = "NOPE" + le32(0) + "AIFF" + bytes(32, '\x55') + samples,
	     .out = "Unsupported WAV Format!!\n" + problems, .status = 1, .result = std::nullopt,
	     .reason = "in.wav: not a WAV file"},
	    {.what = "RIFX: big-endian sizes, fields and samples",
	     .input = wavbytes({.id = "RIFX",
	                        .chunks = {fmtchunk({.bits = 16}, true), {.id = "LIST", .body = "INFOab"},
	                                   {.id = "data",
	                                    .body = field(100, 2, true) + field(0xff38, 2, true) +
	                                            field(50, 2, true)}}}),
	     .status = 1, .result = values},
	    {.what = "RF64: the data size is ds64's, not the 32-bit field's",
	     .input = rf64bytes({.id = "RF64", .chunks = {fmt16, data, info}}), .status = 1, .result = values},
	    {.what = "BW64 likewise", .input = rf64bytes({.id = "BW64", .chunks = {fmt16, data, info}}), .status = 1,
	     .result = values},
	    {.what = "RF64: ds64 data size 0 and RIFF size that agrees: empty",
	     .input = rf64bytes({.id = "RF64", .chunks = {fmt16, {.id = "data"}, info}}, 0), .status = 1, .result = ""},
	    {.what = "RF64: ds64 data size past the end reads to the end",
	     .input = rf64bytes({.id = "RF64", .chunks = {fmt16, data}}, 1ull << 40), .status = 1, .result = values,
	     .err = "brisomet: in.wav: the data chunk ends 1,099,511,627,770 bytes past the end of the file; "
	            "converted the 3 samples it holds\n"},
	    {.what = "RF64: a ds64 data size that no offset can add to reads to the end",
	     .input = rf64bytes({.id = "RF64", .chunks = {fmt16, data}}, 0xfffffffffffffff0ull), .status = 1,
	     .result = values},
	};
	for (const convcase &c : cases) {
		check(c);
		EXPECT_TRUE(referencefloats(*c.input) == c.result) << c.what;
	}
}

// One encoding's samples as stored and the floats they must give, worked
// out by hand.
struct encodingrow {
	const char *what;
	wavchunk fmt;
	bytes data;
	bytes floats;
	bool big = false;
};

TEST(brisomet, convertseveryencoding)
{
	const float nan = std::bit_cast<float>(0x7fc00000u);
	const float inf = std::numeric_limits<float>::infinity();
	const float tiny = std::numeric_limits<float>::denorm_min(); // 2^-149
	auto f32 = [](std::vector<float> v) { return floatbytes(v); };
	auto f64 = [](std::vector<double> v) {
		bytes b;
		for (double x : v)
			b += field(std::bit_cast<std::uint64_t>(x), 8);
		return b;
	};
	auto int24 = [](std::vector<std::int32_t> v, bool big = false) {
		bytes b;
		for (std::int32_t x : v)
			b += field(std::uint32_t(x) & 0xffffff, 3, big);
		return b;
	};
	auto int32 = [](std::vector<std::int64_t> v) {
		bytes b;
		for (std::int64_t x : v)
			b += le32(std::uint32_t(x));
		return b;
	};
	// A fmt chunk whose block align and byte rate are given, for samples in
	// containers.
	auto aligned = [](std::uint32_t bits, std::uint32_t channels, std::uint32_t align, std::uint32_t byterate,
	                  bool big = false) {
		return fmtchunk(
		    {.channels = channels, .rate = 8000, .byterate = byterate, .align = align, .bits = bits}, big);
	};
	auto wide = [](std::vector<std::int64_t> v, std::size_t width) {
		bytes b;
		for (std::int64_t x : v)
			b += field(std::uint64_t(x), width);
		return b;
	};
	const encodingrow rows[] = {
	    // Containers: the low-order bytes hold the sample, the rest is padding.
	    {"24 bits in 4-byte containers (ALSA's S24_LE), stereo", aligned(24, 2, 8, 64000),
	     bytes("\x00\x00\x40\x7f" "\x00\x00\xc0\x00" "\x01\x00\x00\xff" "\xff\xff\xff\x12", 16),
	     f32({1.0f, -1.0f, 0x1p-22f, -0x1p-22f})},
	    {"24 bits, block align 4 but a byte rate of 3: 3-byte samples", aligned(24, 1, 4, 24000),
	     int24({0x200000, -0x400000}), f32({0.5f, -1.0f})},
	    {"16 bits, block align 0: 2-byte samples", aligned(16, 1, 0, 16000), samplebytes({100, -200}),
	     f32({0.5f, -1.0f})},
	    {"16 bits in 3-byte containers", aligned(16, 1, 3, 24000), bytes("\x00\x40\x99" "\x00\x80\x99", 6),
	     f32({0.5f, -1.0f})},
	    {"8 bits in 2-byte containers, unsigned", aligned(8, 1, 2, 16000), bytes("\xc0\x05" "\x00\x05", 4),
	     f32({0.5f, -1.0f})},
	    {"24 bits in 4-byte containers, a final partial container dropped", aligned(24, 1, 4, 32000),
	     bytes("\x00\x00\x20\x00" "\x00\x00\xc0\x00" "\x01\x02", 10), f32({0.5f, -1.0f})},
	    {"RIFX 24 bits in 4-byte containers, the last three bytes", aligned(24, 1, 4, 32000, true),
	     bytes("\x99\x20\x00\x00" "\x99\xc0\x00\x00", 8), f32({0.5f, -1.0f}), true},
	    // Wide PCM: exact peaks, each quotient rounded once from double.
	    {"40-bit PCM in 5 bytes", fmtchunk({.bits = 40}),
	     wide({-(std::int64_t(1) << 39), 3, (std::int64_t(1) << 38)}, 5),
	     f32({-1.0f, float(3.0 / 549755813888.0), 0.5f})},
	    {"48-bit PCM in 8-byte containers", aligned(48, 1, 8, 64000),
	     wide({std::int64_t(0x7fffffffffff), -5}, 8), f32({1.0f, float(-5.0 / 140737488355327.0)})},
	    {"64-bit PCM: -2^63 has magnitude 2^63", fmtchunk({.bits = 64}),
	     wide({INT64_MIN, INT64_MAX, 1}, 8), f32({-1.0f, 1.0f, 0x1p-63f})},
	    {"56-bit PCM, a final partial sample dropped", fmtchunk({.bits = 56}), wide({-7, 14}, 7) + "\x01\x02",
	     f32({-0.5f, 1.0f})},
	    {"8-bit is unsigned around 128", fmtchunk({.bits = 8}), bytes("\x00\x80\xff\x40", 4),
	     f32({-1.0f, 0.0f, 0.9921875f, -0.5f})},
	    {"8-bit silence is 128", fmtchunk({.bits = 8}), bytes("\x80\x80", 2), f32({0.0f, 0.0f})},
	    {"8-bit, peak 1", fmtchunk({.bits = 8}), bytes("\x81\x7f\x80", 3), f32({1.0f, -1.0f, 0.0f})},
	    {"12 bits are held in 16, left-justified", fmtchunk({.bits = 12}), samplebytes({0x7ff0, -0x8000}),
	     f32({0.99951171875f, -1.0f})},
	    {"24-bit extremes", fmtchunk({.bits = 24}), int24({-(1 << 23), (1 << 23) - 1, 1}),
	     f32({-1.0f, 0.99999988079071044921875f, 0x1p-23f})},
	    {"24-bit, -2^23 among enough samples for the vector loops", fmtchunk({.bits = 24}),
	     int24({1, 2, 3, 4, 5, -(1 << 23), 7, -(1 << 22), 0}),
	     f32({0x1p-23f, 0x1p-22f, 0x1.8p-22f, 0x1p-21f, 0x1.4p-21f, -1.0f, 0x1.cp-21f, -0.5f, 0.0f})},
	    {"24-bit, peak not a power of two", fmtchunk({.bits = 24}), int24({3, -7}), f32({float(3.0 / 7.0), -1.0f})},
	    {"20 bits are held in 24", fmtchunk({.bits = 20}), int24({0x7ffff0, 0x100}),
	     f32({1.0f, float(256.0 / 8388592.0)})},
	    {"24-bit stereo, one peak", fmtchunk({.channels = 2, .bits = 24}), int24({1000, -4000, 2000, 0}),
	     f32({0.25f, -1.0f, 0.5f, 0.0f})},
	    {"24-bit, a final partial sample is dropped", fmtchunk({.bits = 24}),
	     int24({0x123456, -0x200000}) + "\x01\x02",
	     f32({float(double(0x123456) / 0x200000), -1.0f})},
	    {"32-bit: -2^31 has magnitude 2^31; quotients round once from double", fmtchunk({.bits = 32}),
	     int32({-2147483648ll, 2147483647, 1}), f32({-1.0f, 1.0f, 0x1p-31f})},
	    {"32-bit, peak 2^31 - 1", fmtchunk({.bits = 32}), int32({2147483647, 3, -2147483647}),
	     f32({1.0f, float(3.0 / 2147483647.0), -1.0f})},
	    {"32-bit, peak 1", fmtchunk({.bits = 32}), int32({0, 1, -1}), f32({0.0f, 1.0f, -1.0f})},
	    {"float32: NaN and infinities do not count toward the peak", fmtchunk({.tag = 3, .bits = 32}),
	     f32({0.5f, -2.0f, std::bit_cast<float>(0xffc12345u), inf, -inf, -0.0f, 3 * tiny}),
	     f32({0.25f, -1.0f, nan, inf, -inf, -0.0f, 2 * tiny})},
	    {"float32: a tie rounds to even, here to 0", fmtchunk({.tag = 3, .bits = 32}), f32({2.0f, tiny}),
	     f32({1.0f, 0.0f})},
	    {"float32 silence is written as it stands", fmtchunk({.tag = 3, .bits = 32}), f32({0.0f, -0.0f}),
	     f32({0.0f, -0.0f})},
	    {"float32 without finite magnitude: peak 1", fmtchunk({.tag = 3, .bits = 32}),
	     f32({inf, std::bit_cast<float>(0x7f800001u), 0.0f}), f32({inf, nan, 0.0f})},
	    {"float32 denormal peak", fmtchunk({.tag = 3, .bits = 32}), f32({tiny, -2 * tiny}), f32({0.5f, -1.0f})},
	    {"float32 beyond 1", fmtchunk({.tag = 3, .bits = 32}), f32({3.0f, -12.0f}), f32({0.25f, -1.0f})},
	    {"float32, a final partial sample is dropped", fmtchunk({.tag = 3, .bits = 32}),
	     f32({-4.0f, 2.0f}) + bytes(2, '\x7f'),
	     f32({-1.0f, 0.5f})},
	    {"float64", fmtchunk({.tag = 3, .bits = 64}),
	     f64({0.5, -4.0, 1e-300, std::nan(""), -std::numeric_limits<double>::infinity(), 1.0 / 3.0}),
	     f32({0.125f, -1.0f, 0.0f, nan, -inf, float(1.0 / 12.0)})},
	    {"float64 beyond the float range", fmtchunk({.tag = 3, .bits = 64}), f64({1e300, -1e299}),
	     f32({1.0f, float(-0.1)})},
	    {"A-law: 0xd5 is +8, 0x55 -8, 0xaa +32256, 0x2a -32256", fmtchunk({.tag = 6, .bits = 8}),
	     bytes("\xd5\x55\xaa\x2a", 4),
	     f32({float(8.0 / 32256), float(-8.0 / 32256), 1.0f, -1.0f})},
	    {"A-law idle pattern: a constant comes out at 1", fmtchunk({.tag = 6, .bits = 8}), bytes("\xd5\xd5", 2),
	     f32({1.0f, 1.0f})},
	    {"mu-law: 0x80 is +32124, 0x00 -32124, 0xff and 0x7f 0, 0xfe +8", fmtchunk({.tag = 7, .bits = 8}),
	     bytes("\x80\x00\xff\x7f\xfe", 5), f32({1.0f, -1.0f, 0.0f, 0.0f, float(8.0 / 32124)})},
	    {"extensible 24-bit PCM",
	     fmtchunk({.tag = 0xfffe, .bits = 24, .extension = extensible(24, 4, subformatguid(1))}),
	     int24({-(1 << 22)}), f32({-1.0f})},
	    {"extensible float32",
	     fmtchunk({.tag = 0xfffe, .bits = 32, .extension = extensible(32, 4, subformatguid(3))}),
	     f32({-0.5f, 0.25f}),
	     f32({-1.0f, 0.5f})},
	    {"extensible A-law", fmtchunk({.tag = 0xfffe, .bits = 8, .extension = extensible(8, 4, subformatguid(6))}),
	     bytes("\xaa", 1), f32({1.0f})},
	    {"extensible mu-law", fmtchunk({.tag = 0xfffe, .bits = 8, .extension = extensible(8, 4, subformatguid(7))}),
	     bytes("\x00", 1), f32({-1.0f})},
	    {"extensible, valid bits not used",
	     fmtchunk({.tag = 0xfffe, .bits = 24, .extension = extensible(20, 4, subformatguid(1))}),
	     int24({0x10, 0x20}), f32({0.5f, 1.0f})},
	    {"RIFX 24-bit", fmtchunk({.bits = 24}, true), int24({0x400000, -0x200000}, true),
	     f32({1.0f, -0.5f}), true},
	    {"RIFX float32", fmtchunk({.tag = 3, .bits = 32}, true),
	     field(std::bit_cast<std::uint32_t>(-8.0f), 4, true) + field(std::bit_cast<std::uint32_t>(2.0f), 4, true),
	     f32({-1.0f, 0.25f}), true},
	    {"RIFX extensible PCM, its GUID's first fields big-endian",
	     fmtchunk({.tag = 0xfffe, .bits = 16,
	               .extension = extensible(
	                   16, 4, bytes("\x00\x00\x00\x01\x00\x00\x00\x10\x80\x00\x00\xaa\x00\x38\x9b\x71", 16), true)},
	              true),
	     field(0x1000, 2, true) + field(0xf000, 2, true), f32({1.0f, -1.0f}), true},
	};
	for (const encodingrow &r : rows) {
		bytes input =
		    wavbytes({.id = r.big ? "RIFX" : "RIFF", .chunks = {r.fmt, {.id = "data", .body = r.data}}});
		check({.what = r.what, .input = input, .status = 1, .result = r.floats});
		// The fuzz target's reference must agree with the values worked out by hand.
		EXPECT_TRUE(referencefloats(input) == r.floats) << r.what;
	}
}

// A NIST SPHERE file: its header padded to `length` bytes, then `data`.
bytes sphere(const std::string &fields, const bytes &data, std::size_t length = 1024)
{
	bytes head = "NIST_1A\n   " + std::to_string(length) + "\n" + fields + "end_head\n";
	return head + bytes(length > head.size() ? length - head.size() : 0, ' ') + data;
}

// A Wave64 file of the chunks given as GUID-named bodies.
bytes wave64(const std::vector<std::pair<const char *, bytes>> &chunks)
{
	const bytes tail("\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a", 12);
	bytes body;
	for (const auto &c : chunks) {
		body += c.first + tail + field(24 + c.second.size(), 8) + c.second;
		body += bytes((8 - c.second.size() % 8) % 8, '\0');
	}
	return bytes("riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00", 16) + field(40 + body.size(), 8) +
	       "wave" + tail + body;
}

TEST(brisomet, decodesblockencodingsovermanyreads)
{
	// Random blocks, which every decoder takes, enough for several reads:
	// the smallest blocks each encoding allows (whose samples are fewest
	// for their bytes), the GSM state carried from read to read, and a
	// final short block. The samples are sox's decode of the same blocks,
	// as many as the blocks hold by the rules for a short final block.
	if (!installed("sox"))
		GTEST_SKIP() << "sox is not installed: the blocks have no decode to compare with";
	std::mt19937 random(7);
	auto noise = [&](std::size_t n) {
		bytes b(n, '\0');
		for (char &c : b)
			c = char(random());
		return b;
	};
	const bytes pairs = le16(256) + le16(0) + le16(512) + le16(0xff00) + le16(0) + le16(0);
	const bytes ms = le16(4 + 12) + le16(2) + le16(3) + pairs;
	const wavchunk gsmrifx = fmtchunk({.tag = 0x31, .rate = 8000, .byterate = 1625, .align = 65, .bits = 0}, true);
	struct row {
		const char *what;
		std::uint32_t format, channels, align;
		wavchunk fmt;
		bytes blocks;
		std::size_t samples;
		bool big = false;
	} rows[] = {
	    // 2 samples a block, from its header; 5 bytes hold no header.
	    {"MS ADPCM in 7-byte blocks", 2, 1, 7, blockfmt({.tag = 2, .align = 7, .bits = 4, .extension = ms}),
	     noise(7 * 140000 + 5), 2 * 140000},
	    // 2 frames a block; 20 bytes are a block and 6 bytes, no header.
	    {"MS ADPCM stereo in 14-byte blocks", 2, 2, 14,
	     blockfmt({.tag = 2, .channels = 2, .align = 14, .bits = 4, .extension = ms}), noise(14 * 70000 + 20),
	     4 * 70001},
	    // 1 + 8 samples a block; 6 bytes hold a header and no group of 4.
	    {"IMA ADPCM in 8-byte blocks", 0x11, 1, 8,
	     blockfmt({.tag = 0x11, .align = 8, .bits = 4, .extension = le16(2) + le16(9)}), noise(8 * 70000 + 6),
	     9 * 70000 + 1},
	    // 1 + 8 * 63 frames a block; 300 bytes hold the 8-byte header and 36
	    // groups of 4 bytes for each channel.
	    {"IMA ADPCM stereo in 512-byte blocks", 0x11, 2, 512,
	     blockfmt({.tag = 0x11, .channels = 2, .align = 512, .bits = 4, .extension = le16(2) + le16(505)}),
	     noise(512 * 1100 + 300), 2 * (505 * 1100 + 1 + 8 * 36)},
	    // 320 samples a block; 64 bytes give none.
	    {"GSM 6.10", 0x31, 1, 65, blockfmt({.tag = 0x31, .align = 65, .bits = 0, .extension = le16(2) + le16(320)}),
	     noise(65 * 2000 + 64), 320 * 2000},
	    {"GSM 6.10 in RIFX", 0x31, 1, 65, gsmrifx, noise(65 * 900), 320 * 900, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		bytes input =
		    wavbytes({.id = r.big ? "RIFX" : "RIFF", .chunks = {r.fmt, {.id = "data", .body = r.blocks}}});
		std::vector<std::int64_t> decoded =
		    soxblocks(r.format, r.channels, r.align, r.format == 2 ? pairs : "", r.blocks);
		ASSERT_EQ(decoded.size(), r.samples) << "sox decodes another number of samples";
		bytes want = dividedbypeak(std::vector<double>(decoded.begin(), decoded.end()), false);
		ASSERT_GT(want.size(), 4u * 262144) << r.what;
		check({.what = r.what, .input = input, .out = "", .status = 1, .result = want});
		// The fuzz target's reference, which finds the blocks by its chunk
		// walk, must agree.
		EXPECT_TRUE(referencefloats(input) == want) << r.what;
	}
}

TEST(brisomet, readsnistsphereandwave64)
{
	const bytes pcm = samplebytes({100, -200, 50});
	const bytes values = floatbytes({0.5f, -1.0f, 0.25f});
	const std::string mono16 = "sample_n_bytes -i 2\nchannel_count -i 1\nsample_byte_format -s2 01\n";
	const convcase cases[] = {
	    {.what = "SPHERE 16-bit", .input = sphere("sample_count -i 3\n" + mono16 + "sample_coding -s3 pcm\n", pcm),
	     .status = 1, .result = values},
	    {.what = "SPHERE defaults: 16-bit little-endian PCM, to the end", .input = sphere("", pcm), .status = 1,
	     .result = values},
	    {.what = "SPHERE sample_count short of the file: the rest is not read",
	     .input = sphere("sample_count -i 2\n" + mono16, pcm), .status = 1, .result = floatbytes({0.5f, -1.0f})},
	    {.what = "SPHERE counts read as strtol reads them: 2x is 2",
	     .input = sphere("sample_count -i 2x\n" + mono16, pcm), .status = 1, .result = floatbytes({0.5f, -1.0f})},
	    {.what = "SPHERE sample_count past the end: to the end",
	     .input = sphere("sample_count -i 99\n" + mono16, pcm), .status = 1, .result = values,
	     .err = "brisomet: in.wav: what sample_count promises ends 192 bytes past the end of the file; "
	            "converted the 3 samples it holds\n"},
	    {.what = "SPHERE big-endian, a short header", .input = sphere("sample_byte_format -s2 10\n",
	                                                                   bytes("\x00\x64\xff\x38", 4), 64),
	     .status = 1, .result = floatbytes({0.5f, -1.0f})},
	    {.what = "SPHERE signed bytes", .input = sphere("sample_n_bytes -i 1\n", bytes("\x40\x80\xff", 3)),
	     .status = 1, .result = floatbytes({0.5f, -1.0f, -0.0078125f})},
	    {.what = "SPHERE mu-law, stereo", .input = sphere("channel_count -i 2\nsample_coding -s6 mu-law\n",
	                                                       bytes("\x80\x00", 2)),
	     .status = 1, .result = floatbytes({1.0f, -1.0f})},
	    {.what = "Wave64 16-bit", .input = wave64({{"fmt ", fmtbody({})}, {"data", pcm}}), .status = 1,
	     .result = values},
	    {.what = "Wave64, a chunk before fmt, a data size past the end",
	     .input = wave64({{"junk", "abc"}, {"fmt ", fmtbody({})}}) + "data" +
	              bytes("\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a", 12) + field(1000, 8) + pcm,
	     .status = 1, .result = values,
	     .err = "brisomet: in.wav: the data chunk ends 970 bytes past the end of the file; "
	            "converted the 3 samples it holds\n"},
	};
	for (const convcase &c : cases) {
		check(c);
		EXPECT_TRUE(referencefloats(*c.input) == c.result) << c.what;
	}
	const std::string refused = "Unsupported WAV Format!!\n" + problems;
	const bytes refusals[] = {
	    sphere("sample_coding -s26 pcm,embedded-shorten-v2.00\n", pcm),
	    sphere("sample_n_bytes -i 5\n", pcm),
	    sphere("sample_coding -s4 ulaw\nsample_n_bytes -i 2\n", pcm),
	    sphere("sample_byte_format -s4 1032\n", pcm),
	    sphere("sample_count -i -3\n", pcm),
	    sphere("sample_count -i\n", pcm),
	    bytes("NIST_1A\n   1024\nsample_count -i 3\n") + pcm, // no end_head
	    bytes("NIST_1A\nabc\nend_head\n") + pcm,
	    wave64({{"fmt ", fmtbody({})}}),                          // no data chunk
	    wave64({{"fmt ", fmtbody({.tag = 0x55, .bits = 0})}, {"data", pcm}}),        // MPEG
	    wave64({{"data", pcm}}).replace(24, 4, "WAVE"),                 // no wave GUID
	    wave64({{"fmt ", fmtbody({})}, {"data", pcm}}).replace(40 + 16, 8, field(8, 8)), // a chunk under 24 bytes
	};
	for (const bytes &r : refusals) {
		check({.what = "refused: " + r.substr(0, 40), .input = r, .out = refused, .status = 1,
		       .result = std::nullopt});
		EXPECT_FALSE(referencefloats(r).has_value()) << r.substr(0, 40);
	}
}

TEST(brisomet, refusesformatsitcannotread)
{
	const wavchunk data = {.id = "data", .body = samplebytes({100, -200})};
	// A file of the fmt chunk `fmt` and the data.
	auto withdata = [&](const wavchunk &fmt) { return wavbytes({.chunks = {fmt, data}}); };
	const std::string refused = "Unsupported WAV Format!!\n" + problems;
	bytes guidless = subformatguid(1);
	guidless[15] = '\0';
	struct row {
		const char *what;
		bytes input;
	} rows[] = {
	    {"IMA ADPCM, block align 1", withdata(fmtchunk({.tag = 0x11, .bits = 4}))},
	    {"IMA ADPCM of 3 bits", withdata(blockfmt({.tag = 0x11, .align = 256, .bits = 3}))},
	    {"IMA ADPCM in blocks of only a header", withdata(blockfmt({.tag = 0x11, .align = 4, .bits = 4}))},
	    {"IMA ADPCM stereo in blocks of 12 bytes",
	     withdata(blockfmt({.tag = 0x11, .channels = 2, .align = 12, .bits = 4}))},
	    {"MS ADPCM without an extension", withdata(blockfmt({.tag = 2, .align = 256, .bits = 4}))},
	    {"MS ADPCM without coefficient pairs",
	     withdata(blockfmt({.tag = 2, .align = 256, .bits = 4, .extension = le16(4) + le16(500) + le16(0)}))},
	    {"MS ADPCM, an extension shorter than its pairs",
	     withdata(blockfmt({.tag = 2, .align = 256, .bits = 4,
	                        .extension = le16(32) + le16(500) + le16(7) + bytes(27, '\0')}))},
	    {"MS ADPCM stereo in blocks shorter than their headers",
	     withdata(blockfmt({.tag = 2, .channels = 2, .align = 13, .bits = 4,
	                        .extension = le16(8) + le16(2) + le16(1) + le32(256)}))},
	    {"MS ADPCM of 3 bits",
	     withdata(blockfmt({.tag = 2, .align = 256, .bits = 3,
	                        .extension = le16(8) + le16(500) + le16(1) + le32(256)}))},
	    {"GSM 6.10 stereo", withdata(blockfmt({.tag = 0x31, .channels = 2, .align = 65, .bits = 0}))},
	    {"GSM 6.10 in blocks of 33 bytes", withdata(blockfmt({.tag = 0x31, .align = 33, .bits = 0}))},
	    {"PCM in 9 bytes", withdata(fmtchunk({.bits = 72}))},
	    {"fmt of 10 bytes", withdata({.id = "fmt ", .body = fmtbody({}).substr(0, 10)})},
	    {"MS ADPCM, block align 1", withdata(fmtchunk({.tag = 2, .bits = 4}))},
	    {"GSM 6.10, block align 0", withdata(fmtchunk({.tag = 0x31, .bits = 0}))},
	    {"MPEG layer 3", withdata(fmtchunk({.tag = 0x55, .bits = 0}))},
	    {"G.726", withdata(fmtchunk({.tag = 0x64, .bits = 4}))},
	    {"16-bit, but a compressed tag", withdata(fmtchunk({.tag = 85, .bits = 16}))},
	    {"float in 2 bytes", withdata(fmtchunk({.tag = 3, .bits = 16}))},
	    {"float in 3 bytes", withdata(fmtchunk({.tag = 3, .bits = 24}))},
	    {"A-law in 2 bytes", withdata(fmtchunk({.tag = 6, .bits = 16}))},
	    {"mu-law in 2 bytes", withdata(fmtchunk({.tag = 7, .bits = 16}))},
	    {"0 bits per sample", withdata(fmtchunk({.bits = 0}))},
	    {"0 channels", withdata(fmtchunk({.channels = 0, .bits = 16}))},
	    {"fmt shorter than 16 bytes", withdata({.id = "fmt ", .body = fmtbody({}).substr(0, 14)})},
	    {"fmt size reaching past the end, 8-bit on the bytes there",
	     wavbytes({.chunks = {{.id = "fmt ", .body = fmtbody({.bits = 8}) + chunkbytes(data), .size = 1000}}})},
	    {"fmt size reaching past the end, fewer than 16 bytes there",
	     wavbytes({.chunks = {{.id = "fmt ", .body = le16(1), .size = 1000}}})},
	    {"extensible float subformat at 16 bits",
	     withdata(fmtchunk({.tag = 0xfffe, .bits = 16, .extension = extensible(16, 4, subformatguid(3))}))},
	    {"extensible MS ADPCM subformat, block align 1",
	     withdata(fmtchunk({.tag = 0xfffe, .bits = 4, .extension = extensible(4, 4, subformatguid(2))}))},
	    {"extensible, another GUID's tail",
	     withdata(fmtchunk({.tag = 0xfffe, .bits = 16, .extension = extensible(16, 4, guidless)}))},
	    {"extensible without its subformat", withdata(fmtchunk({.tag = 0xfffe, .extension = le16(0)}))},
	    {"RIFF without a data chunk",
	     wavbytes({.chunks = {fmtchunk({}), {.id = "abcd", .body = samplebytes({100, -200, 50})}}})},
	    {"a chunk size near 4 GiB ends the walk without data",
	     wavbytes({.chunks = {fmtchunk({})}}) + chunkbytes({.id = "junk", .size = 0xfffffff0}) +
	         samplebytes({100, -200, 50})},
	    {"RIFX without a data chunk", wavbytes({.id = "RIFX", .chunks = {fmtchunk({}, true)}})},
	    {"RF64 without a data chunk",
	     rf64bytes({.id = "RF64", .chunks = {fmtchunk({}), {.id = "data"}}}).substr(0, 12 + 36 + 24)},
	    {"RF64 without ds64", wavbytes({.id = "RF64", .size = 0xffffffff, .chunks = {fmtchunk({}), data}})},
	    {"RF64 with a short ds64",
	     wavbytes({.id = "RF64",
	               .size = 0xffffffff,
	               .chunks = {{.id = "ds64", .body = bytes(24, '\0')}, fmtchunk({}), data}})},
	    {"BW64 without ds64", wavbytes({.id = "BW64", .size = 0xffffffff, .chunks = {fmtchunk({}), data}})},
	    // Other kinds of file, known by their first bytes.
	    {"RIFF AVI", wavbytes({.form = "AVI ", .size = 100}) + bytes(100, '\0')},
	    {"RIFF WebP", wavbytes({.form = "WEBP", .size = 100}) + bytes(100, '\0')},
	    {"RIFF, 10 bytes", wavbytes({.form = "WA", .size = 2})},
	    {"RF64 without WAVE", wavbytes({.id = "RF64", .form = "RMID", .size = 0xffffffff}) + bytes(60, '\0')},
	    {"FLAC", "fLaC" + bytes(60, '\0')},
	    {"Ogg", "OggS" + bytes(60, '\0')},
	    {"MP3 with an ID3 tag", "ID3\x04" + bytes(60, '\0')},
	    {"AIFF", "FORM" + le32(0) + "AIFF" + bytes(60, '\0')},
	    {"Sun audio", ".snd" + bytes(60, '\0')},
	    {"CAF", "caff" + bytes(60, '\0')},
	    {"WavPack", "wvpk" + bytes(60, '\0')},
	    {"Monkey's Audio", "MAC " + bytes(60, '\0')},
	    {"AMR", "#!AMR\n" + bytes(60, '\0')},
	    {"MIDI", "MThd" + bytes(60, '\0')},
	    {"Matroska", "\x1a\x45\xdf\xa3" + bytes(60, '\0')},
	    {"MP4", le32(0x18000000) + "ftypM4A " + bytes(60, '\0')},
	    {"Wave64", bytes("riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00", 16) + field(200, 8) +
	                   bytes("wave\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a", 16) + bytes(160, '\0')},
	};
	for (const row &r : rows) {
		check({.what = std::string(r.what) + ", no output", .input = r.input, .out = refused,
		       .status = 1, .result = std::nullopt});
		check({.what = std::string(r.what) + ", an existing output kept", .input = r.input, .out = refused,
		       .status = 1, .result = "keep", .setup = "printf keep > out.flt"});
		EXPECT_FALSE(referencefloats(r.input).has_value()) << r.what;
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
	    {.what = "input missing", .input = std::nullopt, .out = "Open Input File Error!!\n" + problems,
	     .status = 1, .result = std::nullopt},
	    {.what = "a refused input leaves an existing output alone", .input = std::nullopt,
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
	// The rows that quarlend shares are in programs_test.cpp.
	const bytes in = wav({100, -200});
	const convcase cases[] = {
	    {.what = "output cannot be opened", .input = in, .args = {"in.wav", "nosuch/out.flt"}, .out = problems,
	     .result = std::nullopt, .outname = "nosuch/out.flt",
	     .reason = "nosuch/out.flt: No such file or directory"},
	    {.what = "an MPEG file",
	     .input = wavbytes({.chunks = {fmtchunk({.tag = 0x55, .bits = 0}),
	                                   {.id = "data", .body = samplebytes({1})}}}),
	     .out = "Unsupported WAV Format!!\n" + problems, .result = std::nullopt,
	     .reason = "in.wav: MPEG audio (format tag 0x55) is not read"},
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
	// Values within -1...1 reaching both ends, over more than three blocks
	// of either program, the last one partial.
	std::vector<float> in(3 * blockunits + 12345);
	for (std::size_t i = 0; i < in.size(); i++)
		in[i] = float(std::sin(double(i) * 0.001) * std::cos(double(i) * 0.0000314));
	in[1000] = 1.0f;
	in[2 * blockunits + 7] = -1.0f;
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
