// brisomet on any input bytes: headers of any content or length, every data
// length, odd final bytes. The output must be exactly what the per-sample
// definition gives. A Shorten stream in a SPHERE file has no such
// definition for any bytes (it is valid or not as a whole decode of it
// shows): brisomet must then refuse it or write floats within -1...1 whose
// peak is 1 (or all zero), and those of 16-bit PCM, when ffmpeg is
// installed and decodes the stream, its samples divided by their peak
// (but for a stream with a QLPC block of order 0, see qlpcoforderzero, or
// one that its decode takes to the clip, see checkshorten). ffmpeg reads no
// mu-law stream: its floats must be G.711 values divided by one of theirs.
#include "fuzzing.h"
#include "reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

int brisometmain(int argc, char **argv);

static const std::string input = fuzzfolder().path("in.wav"), output = fuzzfolder().path("out.flt"),
                         decoded = fuzzfolder().path("ffmpeg.raw");

static bool haveffmpeg()
{
	static const bool have = std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
	return have;
}

// ffmpeg's decode of the stream in `input` as 16-bit samples, when it
// decodes it without error.
static std::optional<std::vector<double>> ffmpegsamples()
{
	std::string command = "ffmpeg -v quiet -f nistsphere -i '" + input + "' -f s16le -y '" + decoded +
	                      "' </dev/null >/dev/null 2>&1";
	if (std::system(command.c_str()) != 0)
		return std::nullopt;
	std::optional<bytes> raw = readfile(decoded);
	if (!raw)
		return std::nullopt;
	std::vector<double> v;
	for (std::size_t i = 0; i + 1 < raw->size(); i += 2)
		v.push_back(double(std::int16_t(std::uint16_t(static_cast<unsigned char>((*raw)[i]) |
		                                              static_cast<unsigned char>((*raw)[i + 1]) << 8))));
	return v;
}

// The Rice codes of a Shorten stream, read from bit `at` of `bytes`; false
// once they run past the end.
struct ricebits {
	const bytes &b;
	std::size_t at;
	bool bit(unsigned &v)
	{
		if (at / 8 >= b.size())
			return false;
		v = (static_cast<unsigned char>(b[at / 8]) >> (7 - at % 8)) & 1;
		at++;
		return true;
	}
	bool uvar(unsigned n, std::uint64_t &v)
	{
		std::uint64_t high = 0;
		unsigned stop = 0;
		while (bit(stop) && stop == 0)
			if (++high > 1u << 20)
				return false;
		if (stop == 0)
			return false;
		v = high;
		for (unsigned i = 0, u = 0; i < n; i++) {
			if (!bit(u))
				return false;
			v = v << 1 | u;
		}
		return true;
	}
	bool ulong(std::uint64_t &v)
	{
		std::uint64_t n;
		return uvar(2, n) && n <= 32 && uvar(unsigned(n), v);
	}
};

// Whether the Shorten stream of the SPHERE file `in` holds a QLPC block of
// order 0, before anything in it fails to read. ffmpeg's samples of such a
// block differ from those of the same block coded as QLPC of order 1 with a
// coefficient of 0, which it decodes as brisomet does: its decode is no
// answer for them.
static bool qlpcoforderzero(const bytes &in)
{
	std::size_t header = std::size_t(std::strtoul(in.c_str() + 8, nullptr, 10));
	if (header + 5 > in.size() || in.compare(header, 4, "ajkg") != 0)
		return false;
	ricebits r{in, 8 * (header + 5)};
	std::uint64_t field[6], v;
	for (std::uint64_t &f : field)
		if (!r.ulong(f))
			return false;
	std::uint64_t blocksize = field[2];
	for (std::uint64_t k = 0; k < field[5]; k++)
		if (!r.uvar(7, v))
			return false;
	for (std::uint64_t code; r.uvar(2, code) && code != 4;) {
		if (code == 5 && !r.ulong(blocksize))
			return false;
		if (code == 6 && !r.uvar(2, v))
			return false;
		if (code == 9) {
			std::uint64_t length;
			if (!r.uvar(5, length))
				return false;
			for (std::uint64_t k = 0; k < length; k++)
				if (!r.uvar(8, v))
					return false;
		}
		if (code > 9)
			return false;
		if (code > 3 && code != 7)
			continue;
		std::uint64_t energy, order = 1;
		if (!r.uvar(3, energy) || (code == 7 && !r.uvar(2, order)))
			return false;
		if (order == 0)
			return true;
		for (std::uint64_t j = 0; code == 7 && j < order; j++)
			if (!r.uvar(6, v))
				return false;
		for (std::uint64_t i = 0; i < blocksize && blocksize <= 8192; i++)
			if (!r.uvar(unsigned(energy) + 1, v))
				return false;
	}
	return false;
}

// Whether `floats` are G.711 mu-law values divided by one of their
// magnitudes, as a mu-law stream's samples must be, whatever the stream.
static bool g711quotients(const std::vector<float> &floats)
{
	for (unsigned peak = 0; peak < 256; peak++) {
		double divisor = std::fabs(g711value(std::uint8_t(peak), false));
		if (divisor == 0)
			continue;
		std::vector<float> quotients;
		// Each quotient rounded once, from double or from single precision,
		// which hold both parts exactly.
		for (unsigned b = 0; b < 256; b++) {
			double v = g711value(std::uint8_t(b), false);
			quotients.push_back(float(v / divisor));
			quotients.push_back(float(v) / float(divisor));
		}
		std::sort(quotients.begin(), quotients.end());
		bool all = true;
		for (float f : floats)
			all = all && std::binary_search(quotients.begin(), quotients.end(), f);
		if (all)
			return true;
	}
	return false;
}

static void checkshorten(bool pcm)
{
	std::optional<bytes> out = readfile(output);
	if (!out)
		return;
	require(out->size() % 4 == 0);
	std::vector<float> floats(out->size() / 4);
	float largest = 0;
	for (std::size_t i = 0; i < floats.size(); i++) {
		std::uint32_t u = 0;
		for (int k = 3; k >= 0; k--)
			u = u << 8 | static_cast<unsigned char>((*out)[4 * i + std::size_t(k)]);
		std::memcpy(&floats[i], &u, 4);
		require(std::fabs(floats[i]) <= 1);
		largest = std::fmax(largest, std::fabs(floats[i]));
	}
	require(largest == 1 || largest == 0);
	if (!pcm && largest == 1)
		require(g711quotients(floats));
	if (floats.empty() || !pcm || !haveffmpeg())
		return;
	// ffmpeg decodes the whole stream, whatever sample_count says: brisomet's
	// samples are the first of them.
	std::optional<std::vector<double>> samples = ffmpegsamples();
	if (!samples || samples->size() < floats.size() || qlpcoforderzero(*readfile(input)))
		return;
	samples->resize(floats.size());
	// Both clip what leaves 16 bits, but ffmpeg predicts in 32-bit
	// arithmetic, which wraps where brisomet's does not: where its samples
	// reach the clip, its decode is no answer.
	bool clipped = false;
	for (double v : *samples)
		clipped = clipped || v == 32767 || v == -32768;
	require(clipped || dividedbypeak(*samples, false) == *out);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	bytes content(reinterpret_cast<const char *>(data), size);
	require(writefile(input, content));
	require(runmain(brisometmain, {"brisomet", input, output}, output) == 1);
	if (int kind = shortencoded(content); kind != 0) {
		checkshorten(kind == 1);
		return 0;
	}
	require(readfile(output) == referencefloats(content));
	return 0;
}
