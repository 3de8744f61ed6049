// Both programs on a few MiB of varied data, against a plain per-sample
// computation written here from the definitions, so that a fast block loop
// cannot drift from them: NaNs, infinities, denormals, signed zeros, values
// on either side of every truncation and saturation edge, and a partial
// final unit after a length that is no multiple of a vector.
#include "harness.h"

#include <cmath>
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

// The float input's samples as the units of 4 bytes that are read, a short
// final unit completed with the previous whole unit's bytes.
std::vector<float> units(const bytes &in)
{
	std::vector<float> v;
	unsigned char unit[4] = {0, 0, 0, 0};
	for (std::size_t i = 0; i < in.size(); i += 4) {
		std::size_t n = std::min<std::size_t>(4, in.size() - i);
		std::memcpy(unit, in.data() + i, n);
		std::uint32_t b = std::uint32_t(unit[0]) | std::uint32_t(unit[1]) << 8 |
		                  std::uint32_t(unit[2]) << 16 | std::uint32_t(unit[3]) << 24;
		v.push_back(frombits(b));
	}
	return v;
}

bytes expectedwav(const bytes &in, const std::vector<double> &gains)
{
	std::vector<float> v = units(in);
	float peak = 0.00001f;
	for (float x : v)
		if (std::fabs(x) > peak)
			peak = std::fabs(x);
	float factor = float(32000.0 / double(peak));
	for (double g : gains)
		factor = g == 0 ? 1.0f : float(g * double(factor));
	std::vector<std::int16_t> samples;
	for (float x : v) {
		double p = double(x) * double(factor);
		std::int16_t s;
		if (std::isnan(p))
			s = 0;
		else if (p >= 32767)
			s = 32767;
		else if (p <= -32768)
			s = -32768;
		else
			s = std::int16_t(std::trunc(p));
		samples.push_back(s);
	}
	return wavhead(22050, std::uint32_t(samples.size())) + samplebytes(samples);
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
	std::string dir = scratchdir();
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		writefile(dir + "/in.flt", r.input);
		std::vector<std::string> args = {"in.flt", "out.wav"};
		args.insert(args.end(), r.gainargs.begin(), r.gainargs.end());
		EXPECT_EQ(runprogram(QUARLEND, args, dir).status, 1);
		bytes expected = expectedwav(r.input, r.gains);
		bytes actual = readfile(dir + "/out.wav").value_or("");
		EXPECT_TRUE(actual == expected) << firstdifference(expected, actual);
	}
	removetree(dir);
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
	struct row {
		const char *what;
		bytes data;
	} rows[] = {
	    {"full range with -32768", samplebytes(samples) + "\x7f"},
	    {"full range without -32768", samplebytes(std::vector<std::int16_t>(samples.begin(), samples.end() - 1))},
	    {"quiet", samplebytes(quiet) + "\x80"},
	};
	rows[1].data.replace(0, 2, samplebytes({32767}));
	std::string dir = scratchdir();
	for (const row &c : rows) {
		SCOPED_TRACE(c.what);
		bytes input = wavhead(22050, 0) + c.data;
		writefile(dir + "/in.wav", input);
		EXPECT_EQ(runprogram(BRISOMET, {"in.wav", "out.flt"}, dir).status, 1);
		// Units of 2 bytes from offset 44; a lone final byte takes the high
		// byte of the previous unit.
		std::vector<std::int32_t> v;
		unsigned char unit[2] = {0, 0};
		for (std::size_t i = 0; i < c.data.size(); i += 2) {
			std::size_t n = std::min<std::size_t>(2, c.data.size() - i);
			std::memcpy(unit, c.data.data() + i, n);
			v.push_back(std::int16_t(std::uint16_t(unit[0] | unit[1] << 8)));
		}
		std::int32_t peak = 1;
		for (std::int32_t s : v)
			peak = std::max(peak, std::abs(s));
		std::vector<float> expected;
		for (std::int32_t s : v)
			expected.push_back(float(double(s) / double(peak)));
		bytes want = floatbytes(expected);
		bytes actual = readfile(dir + "/out.flt").value_or("");
		EXPECT_TRUE(actual == want) << firstdifference(want, actual);
	}
	removetree(dir);
}

} // namespace
