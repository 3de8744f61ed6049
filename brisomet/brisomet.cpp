// brisomet converts an uncompressed WAV file (integer PCM of 8 to 32 bits,
// 32- or 64-bit float, A-law or mu-law) into a raw file of little-endian
// float32 samples, each divided by the largest sample magnitude in the file,
// so that they lie within -1...1.
#include "soundfile.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#if defined(AVX2LOOPS)
#include <immintrin.h>
#elif defined(SSE2LOOPS)
#include <emmintrin.h>
#endif

// One block of input, of up to blockunits samples, in an array of its own
// type for each encoding, so that the bytes read are taken as the values
// they hold; a run touches only the one it reads into. One- and three-byte
// samples are bytes, with room for the vector loops' reads past the last.
static unsigned char byteblock[3 * blockunits + 16];
static std::int16_t int16block[blockunits];
static std::int32_t int32block[blockunits];
static float float32block[blockunits];
static double float64block[blockunits / 2];
static float outblock[blockunits];

// The quiet NaN that every NaN sample becomes, so that no payload or sign
// passes through undefined.
constexpr std::uint32_t quietnan = 0x7fc00000;

static int usage()
{
	std::fputs("usage: brisomet filein.wav(snd) fileout.flt\n", stderr);
	return statususage;
}

// The block that samples of this encoding are read into, and how many it
// holds.
static void *blockof(unsigned format, std::size_t width)
{
	if (format == formatfloat)
		return width == 4 ? static_cast<void *>(float32block) : float64block;
	if (width == 2)
		return int16block;
	return width == 4 ? static_cast<void *>(int32block) : byteblock;
}

static std::size_t blocksamples(std::size_t width)
{
	return width == 8 ? std::size(float64block) : blockunits;
}

// The G.711 expansions to 16-bit linear values, as sox and ffmpeg give them:
// full scale is 32256 for A-law and 32124 for mu-law.
static std::int32_t alawvalue(unsigned byte)
{
	unsigned a = byte ^ 0x55;
	unsigned segment = (a >> 4) & 7;
	std::int32_t v = std::int32_t((a & 0x0f) << 4) + (segment == 0 ? 8 : 0x108);
	if (segment > 1)
		v <<= segment - 1;
	return (a & 0x80) != 0 ? v : -v;
}

static std::int32_t mulawvalue(unsigned byte)
{
	unsigned u = ~byte & 0xff;
	std::int32_t v = (std::int32_t((u & 0x0f) << 3) + 0x84) << ((u >> 4) & 7);
	return (u & 0x80) != 0 ? 0x84 - v : v - 0x84;
}

// The value of a one-byte sample: unsigned PCM has 128 as zero.
static std::int32_t bytevalue(unsigned format, unsigned byte)
{
	switch (format) {
	case formatalaw:
		return alawvalue(byte);
	case formatmulaw:
		return mulawvalue(byte);
	default:
		return std::int32_t(byte) - 128;
	}
}

// A 24-bit sample from the 3 bytes at `p`, in host order; the fourth byte
// read is outside the sample and shifted out.
static inline std::int32_t sample24(const unsigned char *p)
{
	std::uint32_t u;
	std::memcpy(&u, p, 4);
	if constexpr (std::endian::native == std::endian::little)
		u <<= 8;
	return std::int32_t(u) >> 8;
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
	std::size_t i = 0;
#if defined(AVX2LOOPS)
	i = avx2loops() ? peak24avx2(b, n, peak) : peak24sse2(b, n, peak);
#elif defined(SSE2LOOPS)
	i = peak24sse2(b, n, peak);
#endif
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
	std::size_t i = 0;
#if defined(AVX2LOOPS)
	i = avx2loops() ? convert24avx2(b, out, n, peak) : convert24sse2(b, out, n, peak);
#elif defined(SSE2LOOPS)
	i = convert24sse2(b, out, n, peak);
#endif
	for (; i < n; i++)
		out[i] = float(sample24(b + 3 * i)) / peak;
}

// A quotient as written: a NaN, which only a NaN sample gives, becomes the
// quiet NaN. In integer operations, which vectorise where a comparison of
// floats would not.
static inline float quiet(float q)
{
	std::uint32_t bits = std::bit_cast<std::uint32_t>(q);
	return std::bit_cast<float>((bits & 0x7fffffff) > 0x7f800000 ? quietnan : bits);
}

// The largest magnitudes found so far: integer, float32 and float64, and
// which one-byte samples were seen.
struct peaks {
	std::uint32_t integer;
	float float32;
	double float64;
	bool seen[256];
};

// One block of the first pass. The plain loops here and in convertbody are
// compiled twice, for any host and for AVX2, which GCC vectorises eight
// samples at a time; the hand-written ones choose their own version.
[[gnu::always_inline]] static inline void peakbody(unsigned format, std::size_t width, std::size_t got, peaks &p)
{
	if (format == formatfloat && width == 4) {
		p.float32 = largestmagnitude(float32block, got, p.float32, FLT_MAX);
	} else if (format == formatfloat) {
		const double *v = float64block;
		for (std::size_t i = 0; i < got; i++) {
			double m = std::fabs(v[i]);
			p.float64 = m <= DBL_MAX && m > p.float64 ? m : p.float64;
		}
	} else if (width == 1) {
		for (std::size_t i = 0; i < got; i++)
			p.seen[byteblock[i]] = true;
	} else if (width == 2) {
		// Signed, which SSE2 compares, since 32768 fits.
		const std::int16_t *v = int16block;
		std::int32_t m = 1;
		for (std::size_t i = 0; i < got; i++) {
			std::int32_t a = v[i] < 0 ? -std::int32_t(v[i]) : v[i];
			m = a > m ? a : m;
		}
		p.integer = std::uint32_t(m) > p.integer ? std::uint32_t(m) : p.integer;
	} else if (width == 3) {
		p.integer = peak24(byteblock, got, p.integer);
	} else {
		const std::int32_t *v = int32block;
		std::uint32_t m = p.integer;
		for (std::size_t i = 0; i < got; i++) {
			// In unsigned arithmetic, so that -2^31 gives 2^31.
			std::uint32_t a = v[i] < 0 ? 0u - std::uint32_t(v[i]) : std::uint32_t(v[i]);
			m = a > m ? a : m;
		}
		p.integer = m;
	}
}

// One block of the second pass, into outblock; `peak` is the divisor, and
// `fpeak` the same in single precision where it is exact there.
[[gnu::always_inline]] static inline void convertbody(unsigned format, std::size_t width, std::size_t got,
                                                      double peak, float fpeak, const float *bytefloats)
{
	if (format == formatfloat && width == 4) {
		const float *v = float32block;
		for (std::size_t i = 0; i < got; i++)
			outblock[i] = quiet(v[i] / fpeak);
	} else if (format == formatfloat) {
		const double *v = float64block;
		for (std::size_t i = 0; i < got; i++)
			outblock[i] = quiet(float(v[i] / peak));
	} else if (width == 1) {
		for (std::size_t i = 0; i < got; i++)
			outblock[i] = bytefloats[byteblock[i]];
	} else if (width == 2) {
		const std::int16_t *v = int16block;
		for (std::size_t i = 0; i < got; i++)
			outblock[i] = float(v[i]) / fpeak;
	} else if (width == 3) {
		convert24(byteblock, outblock, got, fpeak);
	} else {
		const std::int32_t *v = int32block;
		for (std::size_t i = 0; i < got; i++)
			outblock[i] = float(double(v[i]) / peak);
	}
}

// Kept out of main, where GCC takes the code after the first pass for cold
// and leaves loops scalar.
[[gnu::noinline]] static void peakblock(unsigned format, std::size_t width, std::size_t got, peaks &p)
{
	peakbody(format, width, got, p);
}

[[gnu::noinline]] static void convertblock(unsigned format, std::size_t width, std::size_t got, double peak,
                                           float fpeak, const float *bytefloats)
{
	convertbody(format, width, got, peak, fpeak, bytefloats);
}

#if defined(AVX2LOOPS)
[[gnu::target("avx2")]] static void peakblockavx2(unsigned format, std::size_t width, std::size_t got, peaks &p)
{
	peakbody(format, width, got, p);
}

[[gnu::target("avx2")]] static void convertblockavx2(unsigned format, std::size_t width, std::size_t got,
                                                     double peak, float fpeak, const float *bytefloats)
{
	convertbody(format, width, got, peak, fpeak, bytefloats);
}
#endif

// First pass: the largest sample magnitude, held exactly (an integer peak is
// never below 1, and a float peak of 0 becomes 1).
static double findpeak(inputpass &pass, unsigned format)
{
	std::size_t width = pass.width, units = blocksamples(width);
	void *block = blockof(format, width);
	peaks p = {1, 0, 0, {}};
	[[maybe_unused]] bool avx2 = avx2loops();
	do {
		std::size_t got = readpass(pass, block, units);
#if defined(AVX2LOOPS)
		if (avx2) {
			peakblockavx2(format, width, got, p);
			continue;
		}
#endif
		peakblock(format, width, got, p);
	} while (!pass.ended);
	if (format == formatfloat)
		return width == 4 ? (p.float32 == 0 ? 1.0 : double(p.float32)) : (p.float64 == 0 ? 1.0 : p.float64);
	if (width == 1)
		for (unsigned b = 0; b < 256; b++) {
			std::int32_t v = bytevalue(format, b);
			std::uint32_t m = std::uint32_t(v < 0 ? -v : v);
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
static void convert(inputpass &pass, outputfile &out, unsigned format, double peak)
{
	std::size_t width = pass.width, units = blocksamples(width);
	void *block = blockof(format, width);
	// Exact in single precision but for float64 samples, which use `peak`.
	const float fpeak = width == 8 ? 1.0f : float(peak);
	float bytefloats[256];
	for (unsigned b = 0; b < 256 && width == 1; b++)
		bytefloats[b] = float(bytevalue(format, b)) / fpeak;
	[[maybe_unused]] bool avx2 = avx2loops();
	do {
		std::size_t got = readpass(pass, block, units);
#if defined(AVX2LOOPS)
		if (avx2)
			convertblockavx2(format, width, got, peak, fpeak, bytefloats);
		else
#endif
			convertblock(format, width, got, peak, fpeak, bytefloats);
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
		return fileproblems(nullptr);
	// The header, the chunk list and the output name are checked before the
	// output is created; what the passes find wrong comes after.
	inputstamp stamp = stampinput(in);
	samplelayout layout;
	inputpass pass;
	outputfile out;
	if (!inputread(in) || !findsamples(in, header, layout) || !inputread(in) ||
	    !startpass(pass, in, layout.width, layout.range, layout.bigendian) || !locateoutput(out, argv[2], in))
		return fileproblems(in);
	if (!createoutput(out, nullptr))
		return fileproblems(in);

	double peak = findpeak(pass, layout.format);
	inputpass first = pass;
	bool converted = inputread(in) && startpass(pass, in, layout.width, layout.range, layout.bigendian);
	if (converted) {
		convert(pass, out, layout.format, peak);
		converted = inputread(in) && inputunchanged(in, stamp, first, pass);
	}
	closesoundin(in);
	if (!converted) {
		abandonoutput(out);
		return fileproblems(nullptr);
	}
	if (!finishoutput(out, true))
		return fileproblems(nullptr);
	return statusdone;
}
