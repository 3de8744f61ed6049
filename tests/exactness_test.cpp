// Both programs on a few MiB of varied data, against a plain per-sample
// computation from the definitions (quarlend's in fixtures.cpp, brisomet's
// here, with sox's G.711 decode), so that a fast block loop cannot drift
// from them: NaNs, infinities, denormals, signed zeros, values
// on either side of every truncation and saturation edge, and a partial
// final unit after a length that is no multiple of a vector.
#include "harness.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

namespace {

struct rng {
	std::uint64_t state = 0x9e3779b97f4a7c15ull;
	std::uint32_t next()
	{
		state ^= state << 13;
		state ^= state >> 7;
		state ^= state << 17;
		return std::uint32_t(state >> 16);
	}
	double unit() { return double(next()) / 4294967296.0; } // [0, 1)
};

float frombits(std::uint32_t b)
{
	float f;
	std::memcpy(&f, &b, 4);
	return f;
}

// Varied floats of magnitude up to `scale` (which is among them), with the
// special values mixed in.
std::vector<float> varied(std::size_t n, float scale, bool withinfinity)
{
	rng r;
	std::uint32_t scalebits;
	std::memcpy(&scalebits, &scale, 4);
	std::vector<float> v(n);
	for (std::size_t i = 0; i < n; i++) {
		std::uint32_t kind = r.next() % 16;
		std::uint32_t sign = r.next() & 0x80000000u;
		float x;
		if (kind == 0) // NaN with any payload and sign
			x = frombits(sign | 0x7f800000u | (r.next() % 0x7fffff + 1));
		else if (kind == 1) // denormal or zero
			x = frombits(sign | (r.next() & 0x7fffff));
		else if (kind == 2) // near an integer step of the 16-bit result
			x = std::nextafter(float(std::floor(r.unit() * 32768) / 32000 * scale),
			                   (r.next() & 1) ? 2 * scale : -2 * scale);
		else if (kind == 3) // any bit pattern up to the scale's
			x = frombits(sign | (r.next() % (scalebits + 1)));
		else
			x = float((r.unit() * 2 - 1) * scale);
		v[i] = x;
	}
	v[n / 3] = scale;
	v[n / 2] = -scale;
	if (withinfinity)
		v[n - 5] = -std::numeric_limits<float>::infinity();
	return v;
}

TEST(exactness, quarlendmatchesthepersampledefinition)
{
	struct row {
		const char *what;
		bytes input;
		std::vector<std::string> gainargs;
		std::vector<double> gains;
	} rows[] = {
	    {"normalised", floatbytes(varied(1000003, 1.0f, false)) + "\x11\x22\x33", {}, {}},
	    {"normalised, large values", floatbytes(varied(1000001, 3e38f, false)) + "\x44", {}, {}},
	    {"no normalisation, saturating", floatbytes(varied(1000005, 40000.0f, true)) + "\x01\x02",
	     {"-g", "0"}, {0}},
	    {"huge gain", floatbytes(varied(1000007, 1.0f, false)), {"-g", "1e10"}, {1e10}},
	    {"infinite peak", floatbytes(varied(100003, 1.0f, true)), {}, {}},
	};
	scratch s;
	const std::string &dir = s.dir;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		writefile(dir + "/in.flt", r.input);
		std::vector<std::string> args = {"in.flt", "out.wav"};
		args.insert(args.end(), r.gainargs.begin(), r.gainargs.end());
		EXPECT_EQ(runprogram(QUARLEND, args, dir).status, 1);
		bytes expected = referencewav(r.input, r.gains);
		bytes actual = readfile(dir + "/out.wav").value_or("");
		EXPECT_TRUE(actual == expected) << firstdifference(expected, actual);
	}
}

TEST(exactness, brisometmatchesthepersampledefinition)
{
	rng r;
	std::vector<std::int16_t> samples(1500001);
	for (std::int16_t &s : samples)
		s = std::int16_t(r.next() & 0xffff);
	std::vector<std::int16_t> quiet(1000001);
	for (std::int16_t &s : quiet)
		s = std::int16_t(int(r.next() % 2001) - 1000);
	// Without -32768 the peak is 32767, which is not a power of two: most
	// quotients are inexact and must round as the definition says.
	std::vector<std::int16_t> below(samples.begin(), samples.end() - 1);
	std::replace(below.begin(), below.end(), std::int16_t(-32768), std::int16_t(-32767));
	below[0] = 32767;
	struct row {
		const char *what;
		std::vector<std::int16_t> samples;
		const char *odd; // a last odd byte, or ""
	} rows[] = {
	    {"full range with -32768", samples, "\x7f"},
	    {"full range without -32768", below, ""},
	    {"quiet", quiet, "\x80"},
	};
	scratch s;
	const std::string &dir = s.dir;
	for (const row &c : rows) {
		SCOPED_TRACE(c.what);
		bytes input = wavhead(22050, 0) + samplebytes(c.samples) + c.odd;
		writefile(dir + "/in.wav", input);
		EXPECT_EQ(runprogram(BRISOMET, {"in.wav", "out.flt"}, dir).status, 1);
		// brisomet(1): an odd last byte is no sample.
		std::vector<double> values(c.samples.begin(), c.samples.end());
		bytes want = dividedbypeak(values, false);
		bytes actual = readfile(dir + "/out.flt").value_or("");
		EXPECT_TRUE(actual == want) << firstdifference(want, actual);
	}
}

// The floats brisomet must write for the samples `data` of format `tag` with
// `bits` (RIFX with `big`), read one sample at a time by brisomet(1)'s
// rules: a partial final sample is dropped. A-law and mu-law as
// sox decodes them, from a file in `s` whose sizes are the true ones.
bytes persample(std::uint32_t tag, std::uint32_t bits, const bytes &data, bool big, const scratch &s)
{
	if (tag == 6 || tag == 7) {
		writefile(s.path("sox.wav"), wavbytes({.chunks = {fmtchunk({.tag = tag, .rate = 8000, .bits = 8}),
		                                                  {.id = "data", .body = data}}}));
		bytes decoded = capture(s.dir, "sox sox.wav -t s32 -L -");
		std::vector<double> v;
		for (std::size_t i = 0; i + 4 <= decoded.size(); i += 4)
			v.push_back(std::int32_t(std::uint32_t(std::uint8_t(decoded[i])) | std::uint32_t(std::uint8_t(decoded[i + 1])) << 8 |
			                         std::uint32_t(std::uint8_t(decoded[i + 2])) << 16 |
			                         std::uint32_t(std::uint8_t(decoded[i + 3])) << 24));
		return dividedbypeak(v, false);
	}
	std::size_t width = bits / 8;
	const bytes &whole = data;
	std::vector<double> v;
	for (std::size_t i = 0; i + width <= whole.size(); i += width) {
		std::uint64_t u = 0;
		for (std::size_t k = 0; k < width; k++)
			u |= std::uint64_t(std::uint8_t(whole[i + k])) << (8 * (big ? width - 1 - k : k));
		if (tag == 3 && width == 4)
			v.push_back(double(std::bit_cast<float>(std::uint32_t(u))));
		else if (tag == 3)
			v.push_back(std::bit_cast<double>(u));
		else if (width == 1)
			v.push_back(double(u) - 128);
		else
			v.push_back(double(std::int64_t(u << (64 - 8 * width)) >> (64 - 8 * width)));
	}
	return dividedbypeak(v, tag == 3);
}

// The other encodings, over many blocks and with partial final samples,
// against the same per-sample reading.
TEST(exactness, brisometmatchesthepersampledefinitionineveryencoding)
{
	rng r;
	auto randombytes = [&](std::size_t n) {
		bytes b(n, '\0');
		for (char &c : b)
			c = char(r.next() & 0xff);
		return b;
	};
	// Bytes drawn from a few values only, so that the peak is not full scale.
	auto fewbytes = [&](std::size_t n, std::size_t values) {
		bytes drawn = randombytes(values), b(n, '\0');
		for (char &c : b)
			c = drawn[r.next() % values];
		return b;
	};
	auto quiet24 = [&](std::size_t n) {
		bytes b;
		for (std::size_t i = 0; i < n; i++)
			b += le32(std::uint32_t(int(r.next() % 2001) - 1000)).substr(0, 3);
		return b;
	};
	bytes doubles;
	for (float f : varied(700001, 1e30f, true)) {
		double d = double(f) * 1e200 * (r.next() % 3 == 0 ? 1e-250 : 1);
		std::uint64_t u;
		std::memcpy(&u, &d, 8);
		doubles += le32(std::uint32_t(u)) + le32(std::uint32_t(u >> 32));
	}
	// A fmt chunk of `tag` and `bits`, in a RIFF or RIFX file whose data size
	// is a placeholder, so that the samples run to the end.
	auto input = [](std::uint32_t tag, std::uint32_t bits, const bytes &data, bool big = false) {
		return wavbytes({.id = big ? "RIFX" : "RIFF",
		                 .size = 0,
		                 .chunks = {fmtchunk({.tag = tag, .rate = 8000, .bits = bits}, big),
		                            {.id = "data", .size = 0}}}) +
		       data;
	};
	struct row {
		const char *what;
		std::uint32_t tag, bits;
		bytes data;
		bool big = false;
	} rows[] = {
	    {"8-bit", 1, 8, randombytes(1000003)},
	    {"24-bit full range, partial tail", 1, 24, randombytes(3 * 1000003 + 2)},
	    {"24-bit quiet", 1, 24, quiet24(600001)},
	    {"32-bit full range, partial tail", 1, 32, randombytes(4 * 800003 + 3)},
	    {"float32 with specials, partial tail", 3, 32, floatbytes(varied(900001, 7.5f, true)) + "\x12\x34"},
	    {"float64 with specials, partial tail", 3, 64, doubles + "\x01\x02\x03\x04\x05"},
	    {"8-bit, a few values", 1, 8, fewbytes(1000003, 3)},
	    {"8-bit, a few other values", 1, 8, fewbytes(1000003, 5)},
	    {"A-law", 6, 8, randombytes(700001)},
	    {"A-law, a few values", 6, 8, fewbytes(700001, 3)},
	    {"A-law, a few other values", 6, 8, fewbytes(700001, 5)},
	    {"mu-law", 7, 8, randombytes(700001)},
	    {"mu-law, a few values", 7, 8, fewbytes(700001, 3)},
	    {"mu-law, a few other values", 7, 8, fewbytes(700001, 5)},
	    {"RIFX 16-bit, odd tail", 1, 16, randombytes(2 * 700001 + 1), true},
	    {"RIFX 24-bit, partial tail", 1, 24, randombytes(3 * 700001 + 1), true},
	    {"RIFX float32", 3, 32, floatbytes(varied(700001, 2.0f, true)), true},
	    {"RIFX float64", 3, 64, doubles, true},
	};
	scratch s;
	for (const row &c : rows) {
		SCOPED_TRACE(c.what);
		if ((c.tag == 6 || c.tag == 7) && !installed("sox")) {
			std::printf("%s: sox is not installed, not tried\n", c.what);
			continue;
		}
		writefile(s.path("in.wav"), input(c.tag, c.bits, c.data, c.big));
		EXPECT_EQ(runprogram(BRISOMET, {"in.wav", "out.flt"}, s.dir).status, 1);
		bytes want = persample(c.tag, c.bits, c.data, c.big, s);
		bytes actual = readfile(s.path("out.flt")).value_or("");
		EXPECT_TRUE(actual == want) << firstdifference(want, actual);
	}
}

} // namespace
