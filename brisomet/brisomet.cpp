// brisomet converts a WAV file (integer PCM of 8 to 64 bits, 32- or 64-bit
// float, A-law, mu-law, IMA or Microsoft ADPCM, GSM 6.10) into a raw file of
// little-endian float32 samples, each divided by the largest sample
// magnitude in the file, so that they lie within -1...1.
#include "input.h"
#include "loops.h"
#include "output.h"
#include "run.h"
#include "soundfile.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

// One block of input, of up to blockunits samples, in an array of its own
// type for each encoding, so that the bytes read are taken as the values
// they hold; a run touches only the one it reads into. One- and three-byte
// samples are bytes, with room for the vector loops' reads past the last.
// Samples in wider containers are read into the block of 8-byte units and
// unpacked from there.
static unsigned char byteblock[3 * blockunits + 16];
static std::int16_t int16block[blockunits];
static std::int32_t int32block[blockunits];
static float float32block[blockunits];
static double float64block[blockunits / 2];
static std::uint64_t int64block[blockunits / 2];
static float outblock[blockunits];

// The quiet NaN that every NaN sample becomes, so that no payload or sign
// passes through undefined.
constexpr std::uint32_t quietnan = 0x7fc00000;

static int usage()
{
	std::fputs("usage: brisomet filein.wav(snd) fileout.flt\n", stderr);
	return statususage;
}

// The block that samples of this encoding are taken from, as values.
static void *blockof(encoding kind)
{
	switch (kind) {
	case pcm16:
		return int16block;
	case pcm32:
		return int32block;
	case pcmwide:
		return int64block;
	case float32:
		return float32block;
	case float64:
		return float64block;
	default:
		return byteblock;
	}
}

// 24-bit samples in 4-byte containers are read as 32-bit units, each
// widened to its sample where it is used.
static bool widened24(const soundformat &f)
{
	return f.kind == pcm24 && f.container == 4;
}

// What GSM 6.10 carries from one frame to the next, from the start of a pass.
static gsmstate gsm;

// The next blocks of a block encoding, as many as the byte block holds
// whose samples fit int16block, decoded there; returns how many samples.
static std::size_t decodeblocks(inputpass &pass, const soundformat &f)
{
	std::size_t blocks = blockunits / f.width, room = sizeof byteblock / f.container;
	blocks = blocks < room ? blocks : room;
	std::size_t got = readpass(pass, byteblock, blocks * f.container);
	std::size_t samples = 0;
	for (std::size_t at = 0; at < got; at += f.container) {
		std::size_t n = got - at < f.container ? got - at : f.container;
		samples += decodeblock(f, byteblock + at, n, gsm, int16block + samples);
	}
	return samples;
}

// Reads the next block of samples of `f` into the encoding's block, as
// values in host order; returns how many. Where that block holds the bytes
// as read, the kernels may fold them in part (`fold`), and foldread the
// rest.
static std::size_t readblock(inputpass &pass, const soundformat &f, readfold &fold)
{
	fold = {};
	if (blockencoding(f.kind))
		return decodeblocks(pass, f);
	if (widened24(f))
		return readpass(pass, int32block, blockunits); // widened where they are used
	auto *units = reinterpret_cast<unsigned char *>(int64block);
	if (f.kind == pcmwide) {
		std::size_t got = readpass(pass, units, std::size(int64block));
		widencontainers(units, f.container, f.width, got);
		return got;
	}
	if (f.container == f.width)
		return readpass(pass, blockof(f.kind), f.width == 8 ? blockunits / 2 : blockunits, &fold);
	std::size_t most = sizeof int64block / f.container;
	std::size_t got = readpass(pass, units, most < blockunits ? most : blockunits);
	unpackcontainers(units, f.container, f.width, got);
	std::memcpy(blockof(f.kind), units, got * f.width);
	return got;
}

// The vector loops of peak16 and convert16, over whole vectors: each
// returns how many samples it took. The AVX2 ones fold the read's whole
// groups as they load them.
#if defined(AVX2LOOPS)
// The largest magnitudes of the 16 samples `x` and of those in `high`:
// VPABSW gives 0x8000 for -32768, which VPMAXUW takes as 32768.
[[gnu::target("avx2")]] static inline __m256i peak16step(__m256i x, __m256i high)
{
	return _mm256_max_epu16(_mm256_abs_epi16(x), high);
}

[[gnu::target("avx2")]] static std::size_t peak16avx2(const std::int16_t *v, std::size_t n, std::int32_t &peak,
                                                      readfold &fold)
{
	__m256i h0 = _mm256_setzero_si256(), h1 = h0;
	std::size_t i = foldedgroups(v, fold, [&](std::size_t, std::size_t k, __m256i x) __attribute__((target("avx2"))) {
		    __m256i &h = k % 2 == 0 ? h0 : h1;
		    h = peak16step(x, h);
	    });
	for (; i + 32 <= n; i += 32) {
		h0 = peak16step(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(v + i)), h0);
		h1 = peak16step(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(v + i + 16)), h1);
	}
	std::uint16_t highs[32];
	_mm256_storeu_si256(reinterpret_cast<__m256i *>(highs), h0);
	_mm256_storeu_si256(reinterpret_cast<__m256i *>(highs + 16), h1);
	for (std::uint16_t h : highs)
		peak = h > peak ? h : peak;
	return i;
}

// The 16 samples at `v` divided by `divisor`, to `out`.
[[gnu::target("avx2")]] static inline void convert16step(const std::int16_t *v, __m256 divisor, float *out)
{
	__m256i low = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v)));
	__m256i high = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v + 8)));
	_mm256_storeu_ps(out, _mm256_div_ps(_mm256_cvtepi32_ps(low), divisor));
	_mm256_storeu_ps(out + 8, _mm256_div_ps(_mm256_cvtepi32_ps(high), divisor));
}

[[gnu::target("avx2")]] static std::size_t convert16avx2(const std::int16_t *v, float *out, std::size_t n,
                                                         float peak, readfold &fold)
{
	const __m256 divisor = _mm256_set1_ps(peak);
	// Each half loaded again, as quarlend's conversion does.
	std::size_t i = foldedgroups(v, fold, [&](std::size_t j, std::size_t, __m256i) __attribute__((target("avx2"))) {
		    convert16step(v + j, divisor, out + j);
	    });
	for (; i + 16 <= n; i += 16)
		convert16step(v + i, divisor, out + i);
	return i;
}
#endif

#if defined(SSE2LOOPS)
static std::size_t peak16sse2(const std::int16_t *v, std::size_t n, std::int32_t &peak, readfold &)
{
	std::size_t i = 0;
	// The largest and the smallest sample of each lane.
	__m128i high = _mm_setzero_si128(), low = high;
	for (; i + 8 <= n; i += 8) {
		__m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + i));
		high = _mm_max_epi16(x, high);
		low = _mm_min_epi16(x, low);
	}
	std::int16_t highs[8], lows[8];
	_mm_storeu_si128(reinterpret_cast<__m128i *>(highs), high);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(lows), low);
	for (int k = 0; k < 8; k++) {
		std::int32_t h = highs[k], l = -std::int32_t(lows[k]);
		peak = h > peak ? h : peak;
		peak = l > peak ? l : peak;
	}
	return i;
}

static std::size_t convert16sse2(const std::int16_t *v, float *out, std::size_t n, float peak, readfold &)
{
	std::size_t i = 0;
	const __m128 divisor = _mm_set1_ps(peak);
	for (; i + 8 <= n; i += 8) {
		// Each sample to the top of a 32-bit lane, then back with its sign.
		__m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + i));
		__m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
		__m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
		_mm_storeu_ps(out + i, _mm_div_ps(_mm_cvtepi32_ps(low), divisor));
		_mm_storeu_ps(out + i + 4, _mm_div_ps(_mm_cvtepi32_ps(high), divisor));
	}
	return i;
}
#endif

// The largest magnitude of `n` 16-bit samples at `v`, or `peak` when none
// is greater. `v` is the block of the read `fold`.
static std::int32_t peak16(const std::int16_t *v, std::size_t n, std::int32_t peak, [[maybe_unused]] readfold &fold)
{
	std::size_t i = VECTORLOOP(peak16, v, n, peak, fold);
	for (; i < n; i++) {
		std::int32_t a = v[i] < 0 ? -std::int32_t(v[i]) : v[i];
		peak = a > peak ? a : peak;
	}
	return peak;
}

// `n` 16-bit samples at `v` divided by `peak`, each exact in single
// precision. `v` is the block of the read `fold`.
static void convert16(const std::int16_t *v, float *out, std::size_t n, float peak, [[maybe_unused]] readfold &fold)
{
	std::size_t i = VECTORLOOP(convert16, v, out, n, peak, fold);
	for (; i < n; i++)
		out[i] = float(v[i]) / peak;
}

#if defined(SSE2LOOPS)
// Four 24-bit samples from the 12 bytes at `p` (16 are read): each is moved
// to the low bytes of a lane, then to the top and back with its sign.
static inline __m128i unpack24(const unsigned char *p)
{
	__m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
	__m128i low = _mm_unpacklo_epi32(x, _mm_srli_si128(x, 3));
	__m128i high = _mm_unpacklo_epi32(_mm_srli_si128(x, 6), _mm_srli_si128(x, 9));
	return _mm_srai_epi32(_mm_slli_epi32(_mm_unpacklo_epi64(low, high), 8), 8);
}

// a > b ? a : b and a < b ? a : b for each lane, which SSE2 lacks.
static inline __m128i greater(__m128i a, __m128i b)
{
	__m128i gt = _mm_cmpgt_epi32(a, b);
	return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
}

static inline __m128i lesser(__m128i a, __m128i b)
{
	__m128i lt = _mm_cmplt_epi32(a, b);
	return _mm_or_si128(_mm_and_si128(lt, a), _mm_andnot_si128(lt, b));
}
#endif

#if defined(AVX2LOOPS)
// Eight 24-bit samples from the 24 bytes at `p` (28 are read), four from
// each half: VPSHUFB puts each sample's bytes at the top of its lane.
[[gnu::target("avx2")]] static inline __m256i unpack24avx2(const unsigned char *p)
{
	const __m256i top = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
	                                     -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
	__m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
	__m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 12));
	__m256i x = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
	return _mm256_srai_epi32(_mm256_shuffle_epi8(x, top), 8);
}

// The vector loops of peak24 and convert24, over whole vectors: each
// returns how many samples it took.
[[gnu::target("avx2")]] static std::size_t peak24avx2(const unsigned char *b, std::size_t n, std::uint32_t &peak)
{
	std::size_t i = 0;
	// |-2^23| fits a signed lane.
	__m256i high = _mm256_setzero_si256();
	for (; i + 8 <= n; i += 8)
		high = _mm256_max_epi32(_mm256_abs_epi32(unpack24avx2(b + 3 * i)), high);
	std::int32_t highs[8];
	_mm256_storeu_si256(reinterpret_cast<__m256i *>(highs), high);
	for (std::int32_t h : highs)
		peak = std::uint32_t(h) > peak ? std::uint32_t(h) : peak;
	return i;
}

[[gnu::target("avx2")]] static std::size_t convert24avx2(const unsigned char *b, float *out, std::size_t n,
                                                         float peak)
{
	std::size_t i = 0;
	const __m256 divisor = _mm256_set1_ps(peak);
	for (; i + 8 <= n; i += 8)
		_mm256_storeu_ps(out + i, _mm256_div_ps(_mm256_cvtepi32_ps(unpack24avx2(b + 3 * i)), divisor));
	return i;
}
#endif

#if defined(SSE2LOOPS)
static std::size_t peak24sse2(const unsigned char *b, std::size_t n, std::uint32_t &peak)
{
	std::size_t i = 0;
	// The largest and the smallest sample of each lane.
	__m128i high = _mm_setzero_si128(), low = high;
	for (; i + 4 <= n; i += 4) {
		__m128i s = unpack24(b + 3 * i);
		high = greater(s, high);
		low = lesser(s, low);
	}
	std::int32_t highs[4], lows[4];
	_mm_storeu_si128(reinterpret_cast<__m128i *>(highs), high);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(lows), low);
	for (int k = 0; k < 4; k++) {
		auto h = std::uint32_t(highs[k]), l = std::uint32_t(-lows[k]);
		peak = h > peak ? h : peak;
		peak = l > peak ? l : peak;
	}
	return i;
}

static std::size_t convert24sse2(const unsigned char *b, float *out, std::size_t n, float peak)
{
	std::size_t i = 0;
	const __m128 divisor = _mm_set1_ps(peak);
	for (; i + 4 <= n; i += 4)
		_mm_storeu_ps(out + i, _mm_div_ps(_mm_cvtepi32_ps(unpack24(b + 3 * i)), divisor));
	return i;
}
#endif

// The largest magnitude of `n` 24-bit samples at `b`, or `peak` when none
// is greater. The vector loops read up to 4 bytes past the samples.
static std::uint32_t peak24(const unsigned char *b, std::size_t n, std::uint32_t peak)
{
	std::size_t i = VECTORLOOP(peak24, b, n, peak);
	for (; i < n; i++) {
		std::int32_t s = sample24(b + 3 * i);
		std::uint32_t m = std::uint32_t(s < 0 ? -s : s);
		peak = m > peak ? m : peak;
	}
	return peak;
}

// `n` 24-bit samples at `b` divided by `peak`; every sample and the peak are
// exact in single precision.
static void convert24(const unsigned char *b, float *out, std::size_t n, float peak)
{
	std::size_t i = VECTORLOOP(convert24, b, out, n, peak);
	for (; i < n; i++)
		out[i] = float(sample24(b + 3 * i)) / peak;
}

// A quotient as written: a NaN, which only a NaN sample gives, becomes the
// quiet NaN. In integer operations, which vectorise where a comparison of
// floats would not.
static inline float canonicalnan(float q)
{
	std::uint32_t bits = std::bit_cast<std::uint32_t>(q);
	return std::bit_cast<float>((bits & 0x7fffffff) > 0x7f800000 ? quietnan : bits);
}

// The largest magnitudes found so far: integer (wide samples' too, exactly),
// float32 and float64, and which one-byte samples were seen.
struct peaks {
	std::uint64_t integer;
	float float32;
	double float64;
	bool seen[256];
};

// One block of the first pass. The plain loops here and in convertbody are
// compiled twice, for any host and for AVX2, which GCC vectorises eight
// samples at a time (AVX2VERSION picks one); the hand-written ones have
// their own vector loops.
[[gnu::always_inline]] static inline void peakbody(const soundformat &f, std::size_t got, peaks &p, readfold &fold)
{
	switch (f.kind) {
	case float32:
		p.float32 = largestmagnitude(float32block, got, p.float32, FLT_MAX, fold);
		break;
	case float64:
		for (std::size_t i = 0; i < got; i++) {
			double m = std::fabs(float64block[i]);
			p.float64 = m <= DBL_MAX && m > p.float64 ? m : p.float64;
		}
		break;
	case pcm16:
	case imaadpcm:
	case msadpcm:
	case gsm610:
		p.integer = std::uint64_t(peak16(int16block, got, std::int32_t(p.integer), fold));
		break;
	case pcm24:
		if (!widened24(f)) {
			p.integer = peak24(byteblock, got, std::uint32_t(p.integer));
		} else { // in 4-byte containers: widened here, |-2^23| fits
			std::int32_t m = 1;
			for (std::size_t i = 0; i < got; i++) {
				std::int32_t v = sample24of32(int32block[i]);
				std::int32_t a = v < 0 ? -v : v;
				m = a > m ? a : m;
			}
			p.integer = std::uint64_t(m) > p.integer ? std::uint64_t(m) : p.integer;
		}
		break;
	case pcm32: {
		std::uint32_t m = std::uint32_t(p.integer);
		for (std::size_t i = 0; i < got; i++) {
			// In unsigned arithmetic, so that -2^31 gives 2^31.
			std::int32_t v = int32block[i];
			std::uint32_t a = v < 0 ? 0u - std::uint32_t(v) : std::uint32_t(v);
			m = a > m ? a : m;
		}
		p.integer = m;
		break;
	}
	case pcmwide: {
		std::uint64_t m = p.integer;
		for (std::size_t i = 0; i < got; i++) {
			std::int64_t v = widevalue(int64block[i], f.width);
			std::uint64_t a = v < 0 ? 0u - std::uint64_t(v) : std::uint64_t(v);
			m = a > m ? a : m;
		}
		p.integer = m;
		break;
	}
	default: // one byte
		for (std::size_t i = 0; i < got; i++)
			p.seen[byteblock[i]] = true;
	}
}

// One block of the second pass, into outblock; `peak` is the divisor, and
// `fpeak` the same in single precision where it is exact there.
[[gnu::always_inline]] static inline void convertbody(const soundformat &f, std::size_t got, double peak,
                                                      float fpeak, const float *bytefloats, readfold &fold)
{
	switch (f.kind) {
	case float32:
		for (std::size_t i = 0; i < got; i++)
			outblock[i] = canonicalnan(float32block[i] / fpeak);
		break;
	case float64:
		for (std::size_t i = 0; i < got; i++)
			outblock[i] = canonicalnan(float(float64block[i] / peak));
		break;
	case pcm16:
	case imaadpcm:
	case msadpcm:
	case gsm610:
		convert16(int16block, outblock, got, fpeak, fold);
		break;
	case pcm24:
		if (!widened24(f)) {
			convert24(byteblock, outblock, got, fpeak);
		} else { // in 4-byte containers, each exact in single precision
			for (std::size_t i = 0; i < got; i++)
				outblock[i] = float(sample24of32(int32block[i])) / fpeak;
		}
		break;
	case pcm32:
		for (std::size_t i = 0; i < got; i++)
			outblock[i] = float(double(int32block[i]) / peak);
		break;
	case pcmwide:
		for (std::size_t i = 0; i < got; i++)
			outblock[i] = float(double(widevalue(int64block[i], f.width)) / peak);
		break;
	default: // one byte
		for (std::size_t i = 0; i < got; i++)
			outblock[i] = bytefloats[byteblock[i]];
	}
}

// Kept out of main, where GCC takes the code after the first pass for cold
// and leaves loops scalar.
[[gnu::noinline]] static void peakblock(const soundformat &f, std::size_t got, peaks &p, readfold &fold)
{
	peakbody(f, got, p, fold);
}

[[gnu::noinline]] static void convertblock(const soundformat &f, std::size_t got, double peak, float fpeak,
                                           const float *bytefloats, readfold &fold)
{
	convertbody(f, got, peak, fpeak, bytefloats, fold);
}

#if defined(AVX2LOOPS)
[[gnu::target("avx2")]] static void peakblockavx2(const soundformat &f, std::size_t got, peaks &p, readfold &fold)
{
	peakbody(f, got, p, fold);
}

[[gnu::target("avx2")]] static void convertblockavx2(const soundformat &f, std::size_t got, double peak,
                                                     float fpeak, const float *bytefloats, readfold &fold)
{
	convertbody(f, got, peak, fpeak, bytefloats, fold);
}
#endif

// Starts a pass over the samples of `f`, a container at a time, or the
// bytes of a block encoding (little-endian in RIFX files too, as other
// readers take them). A final partial sample is dropped, as every other
// reader drops it, but for 16-bit PCM, where the odd byte completes a sample.
static bool startformat(inputpass &pass, std::FILE *in, const soundformat &f)
{
	gsm = {};
	if (blockencoding(f.kind))
		return startpass(pass, in, 1, f.range, false, false);
	return startpass(pass, in, f.container, f.range, f.bigendian, f.kind == pcm16 && f.container == 2);
}

// Whether samples of `f` are one byte each, whose values come from a table.
static bool bytesamples(const soundformat &f)
{
	return f.kind == pcmu8 || f.kind == pcms8 || f.kind == alaw || f.kind == mulaw;
}

// First pass: the largest sample magnitude, held exactly (an integer peak is
// never below 1, and a float peak of 0 becomes 1), as the divisor: the
// nearest double to it.
static double findpeak(inputpass &pass, const soundformat &f)
{
	peaks p = {1, 0, 0, {}};
	readfold fold;
	do {
		std::size_t got = readblock(pass, f, fold);
		AVX2VERSION(peakblock, f, got, p, fold);
		foldread(pass, blockof(f.kind), fold);
	} while (!pass.ended);
	if (f.kind == float32)
		return p.float32 == 0 ? 1.0 : double(p.float32);
	if (f.kind == float64)
		return p.float64 == 0 ? 1.0 : p.float64;
	for (unsigned b = 0; b < 256 && bytesamples(f); b++) {
		std::int32_t v = bytevalue(f.kind, b);
		std::uint64_t m = std::uint64_t(v < 0 ? -v : v);
		p.integer = p.seen[b] && m > p.integer ? m : p.integer;
	}
	return double(p.integer);
}

// Second pass: each sample divided by the peak, formed in double precision
// and rounded once to single precision, as little-endian floats. Where the
// sample and the peak are exact in single precision (samples of up to 24
// bits, float32), a correctly rounded single-precision quotient is the exact
// quotient rounded once, as the double-precision one rounded to single would
// be (53 bits are more than 2 * 24 + 2): the same value, faster.
// Stops early when the output stops taking writes.
static void convert(inputpass &pass, outputfile &out, const soundformat &f, double peak)
{
	// Exact in single precision for samples of up to 24 bits and float32;
	// float64 samples use `peak`, which may lie beyond single precision.
	const float fpeak = f.kind == float64 ? 1.0f : float(peak);
	float bytefloats[256];
	for (unsigned b = 0; b < 256 && bytesamples(f); b++)
		bytefloats[b] = float(bytevalue(f.kind, b)) / fpeak;
	readfold fold;
	do {
		std::size_t got = readblock(pass, f, fold);
		AVX2VERSION(convertblock, f, got, peak, fpeak, bytefloats, fold);
		foldread(pass, blockof(f.kind), fold);
		writeunits(out, outblock, 4, got);
	} while (!pass.ended && !std::ferror(out.stream));
}

int main(int argc, char **argv)
{
	if (argc != 3)
		return usage();
	startrun("brisomet", argv[1], argv[2], true);
	wavheader header{};
	std::FILE *in = opensoundin(argv[1], header, argv[2]);
	if (in == nullptr)
		return fileproblems();
	// The header, the chunk list and the output name are checked before the
	// output is created; what the passes find wrong comes after.
	inputstamp stamp = stampinput(in);
	soundformat format;
	inputpass pass;
	outputfile out;
	if (!readwithouterror(in) || !findsamples(in, header, format) || !readwithouterror(in) ||
	    !startformat(pass, in, format) || !locateoutput(out, argv[2], in) || !createoutput(out, nullptr)) {
		closesoundin(in);
		return fileproblems();
	}

	double peak = findpeak(pass, format);
	inputpass first = pass;
	bool converted = readwithouterror(in) && startformat(pass, in, format);
	if (converted) {
		convert(pass, out, format, peak);
		converted = readwithouterror(in) && inputunchanged(in, stamp, first, pass);
	}
	closesoundin(in);
	if (!converted) {
		abandonoutput(out);
		return fileproblems();
	}
	if (!finishoutput(out, true))
		return fileproblems();
	return statusdone;
}
