// The kernels of the plain encodings, in their versions.
#include "plainloops.h"
#include "digestloops.h"
#include "samplevalues.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

// The vector loops of largestmagnitude: each leaves the largest in `peak`.
// A magnitude above the limit (NaN included: it compares false) is masked
// to 0; MAXPS is a > b ? a : b, and the lanes are merged at the end.
#if defined(AVX2LOOPS)
[[gnu::target("avx2")]] static inline __m256 largeststep(__m256 x, __m256 peak, __m256 bound)
{
	// Clearing the sign bit gives the magnitude without a branch: -0.0 becomes 0.0 and a NaN stays
	// a NaN, which the comparison below then rejects.
	__m256 m = _mm256_and_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
	// The comparison gives a lane of all ones or all zeros, so the AND keeps a magnitude or turns
	// it into 0. With a bound of 10 and a peak of 2, the lanes 3, -12 and NaN become 3, 0 and 0,
	// and leave 3, 2 and 2.
	return _mm256_max_ps(_mm256_and_ps(m, _mm256_cmp_ps(m, bound, _CMP_LE_OQ)), peak);
}

// Returns how many samples it took, so that largestmagnitude can finish the rest one at a time.
// The earlier peak comes in through the reference and the new one leaves the same way.
[[gnu::target("avx2")]] static std::size_t largestavx2(const float *v, std::size_t n, float &peak, float limit,
                                                       readdigest &fold)
{
	const __m256 bound = _mm256_set1_ps(limit);
	// Both accumulators start from the earlier peak, so the result cannot fall below it. With two
	// of them, neighbouring vectors do not wait for each other's maximum.
	__m256 p0 = _mm256_set1_ps(peak), p1 = p0;
	// The vector arrives already loaded for the digest, so the samples are not read a second time
	// here. The parity of k picks the accumulator; which one a vector goes to does not matter,
	// since both are merged below.
	std::size_t i = digestedgroups(v, fold, [&](std::size_t, std::size_t k, __m256i x) __attribute__((target("avx2"))) {
		    __m256 &p = k % 2 == 0 ? p0 : p1;
		    p = largeststep(_mm256_castsi256_ps(x), p, bound);
	    });
	// Goes on from the count that digestedgroups returned. The test adds to i instead of
	// subtracting from n, because n is unsigned and n - 16 would wrap round for a short block.
	for (; i + 16 <= n; i += 16) {
		p0 = largeststep(_mm256_loadu_ps(v + i), p0, bound);
		p1 = largeststep(_mm256_loadu_ps(v + i + 8), p1, bound);
	}
	float lanes[16];
	_mm256_storeu_ps(lanes, p0);
	_mm256_storeu_ps(lanes + 8, p1);
	// Each lane holds either the starting peak or a magnitude that passed the limit, so this plain
	// comparison meets no NaN from the samples.
	for (float p : lanes)
		peak = p > peak ? p : peak;
	return i;
}
#endif

#if defined(SSE2LOOPS)
// Takes the digest argument without a name and folds nothing. The parameter is there so that
// VECTORVERSION can pass one argument list to either version.
static std::size_t largestsse2(const float *v, std::size_t n, float &peak, float limit, readdigest &)
{
	std::size_t i = 0;
	const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
	const __m128 bound = _mm_set1_ps(limit);
	__m128 p0 = _mm_set1_ps(peak), p1 = p0;
	// Eight samples a turn, four to each accumulator. Up to seven are left over for the caller's
	// scalar loop.
	for (; i + 8 <= n; i += 8) {
		__m128 m0 = _mm_and_ps(_mm_loadu_ps(v + i), magnitude);
		__m128 m1 = _mm_and_ps(_mm_loadu_ps(v + i + 4), magnitude);
		p0 = _mm_max_ps(_mm_and_ps(m0, _mm_cmple_ps(m0, bound)), p0);
		p1 = _mm_max_ps(_mm_and_ps(m1, _mm_cmple_ps(m1, bound)), p1);
	}
	float lanes[8];
	_mm_storeu_ps(lanes, p0);
	_mm_storeu_ps(lanes + 4, p1);
	for (float p : lanes)
		peak = p > peak ? p : peak;
	return i;
}
#endif

// The vector version takes the whole vectors and raises `peak` through its reference; the loop
// then continues from that index and that peak. With n of 0, or with no sample inside the limit,
// the peak comes back as it was given.
float largestmagnitude(const float *v, std::size_t n, float peak, float limit, [[maybe_unused]] readdigest &fold)
{
	std::size_t i = VECTORVERSION(largestavx2, largestsse2, novector, v, n, peak, limit, fold);
	for (; i < n; i++) {
		float m = std::fabs(v[i]);
		// The limit is tested first and fails for a NaN, so the old peak stays. This is the same
		// rule that the vector loops apply by masking, so the result does not depend on where the
		// vectors stop.
		peak = m <= limit && m > peak ? m : peak;
	}
	return peak;
}

// The vector loops of largestmagnitude64, as those of largestmagnitude: the
// limit is DBL_MAX, which excludes infinities too.
#if defined(AVX2LOOPS)
[[gnu::target("avx2")]] static inline __m256d largest64step(__m256d x, __m256d peak)
{
	// The mask clears bit 63, the sign of a double, and leaves the exponent and fraction alone.
	__m256d m = _mm256_and_pd(x, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff)));
	// An infinity compares greater than DBL_MAX and a NaN compares false, so both become 0 and
	// cannot replace a peak that is zero or more.
	return _mm256_max_pd(_mm256_and_pd(m, _mm256_cmp_pd(m, _mm256_set1_pd(DBL_MAX), _CMP_LE_OQ)), peak);
}

// The counterpart of largestavx2 with four doubles to a vector: accumulators that start from the
// earlier peak, a count returned for the scalar loop, and the peak updated through the reference.
[[gnu::target("avx2")]] static std::size_t largest64avx2(const double *v, std::size_t n, double &peak,
                                                         readdigest &fold)
{
	__m256d p0 = _mm256_set1_pd(peak), p1 = p0;
	std::size_t i = digestedgroups(v, fold, [&](std::size_t, std::size_t k, __m256i x) __attribute__((target("avx2"))) {
		    __m256d &p = k % 2 == 0 ? p0 : p1;
		    p = largest64step(_mm256_castsi256_pd(x), p);
	    });
	// Two vectors of four doubles a turn, so up to seven samples remain for largestmagnitude64 to
	// take singly.
	for (; i + 8 <= n; i += 8) {
		p0 = largest64step(_mm256_loadu_pd(v + i), p0);
		p1 = largest64step(_mm256_loadu_pd(v + i + 4), p1);
	}
	double lanes[8];
	_mm256_storeu_pd(lanes, p0);
	_mm256_storeu_pd(lanes + 4, p1);
	for (double p : lanes)
		peak = p > peak ? p : peak;
	return i;
}
#endif

#if defined(SSE2LOOPS)
// Works as largestsse2 does, with two doubles to a vector and so four samples a turn; the digest
// is left alone here too.
static std::size_t largest64sse2(const double *v, std::size_t n, double &peak, readdigest &)
{
	std::size_t i = 0;
	const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
	const __m128d bound = _mm_set1_pd(DBL_MAX);
	__m128d p0 = _mm_set1_pd(peak), p1 = p0;
	for (; i + 4 <= n; i += 4) {
		__m128d m0 = _mm_and_pd(_mm_loadu_pd(v + i), magnitude);
		__m128d m1 = _mm_and_pd(_mm_loadu_pd(v + i + 2), magnitude);
		p0 = _mm_max_pd(_mm_and_pd(m0, _mm_cmple_pd(m0, bound)), p0);
		p1 = _mm_max_pd(_mm_and_pd(m1, _mm_cmple_pd(m1, bound)), p1);
	}
	double lanes[4];
	_mm_storeu_pd(lanes, p0);
	_mm_storeu_pd(lanes + 2, p1);
	for (double p : lanes)
		peak = p > peak ? p : peak;
	return i;
}
#endif

// Finishes what the vector version leaves, under the same rule. A block made up of NaNs and
// infinities returns the peak it was given, so the result stays finite if that peak was.
double largestmagnitude64(const double *v, std::size_t n, double peak, [[maybe_unused]] readdigest &fold)
{
	std::size_t i = VECTORVERSION(largest64avx2, largest64sse2, novector, v, n, peak, fold);
	for (; i < n; i++) {
		double m = std::fabs(v[i]);
		peak = m <= DBL_MAX && m > peak ? m : peak;
	}
	return peak;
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
                                                      readdigest &fold)
{
	// Unlike the float loops, these start from 0 and not from the earlier peak, which enters at
	// the merge below, where the comparison is done in 32 bits.
	__m256i h0 = _mm256_setzero_si256(), h1 = h0;
	std::size_t i = digestedgroups(v, fold, [&](std::size_t, std::size_t k, __m256i x) __attribute__((target("avx2"))) {
		    __m256i &h = k % 2 == 0 ? h0 : h1;
		    h = peak16step(x, h);
	    });
	for (; i + 32 <= n; i += 32) {
		h0 = peak16step(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(v + i)), h0);
		h1 = peak16step(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(v + i + 16)), h1);
	}
	// The lanes are stored as unsigned values, so the pattern 0x8000 reads back as 32768. As
	// signed values it would be -32768 and would lose every comparison with the peak.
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
	// The samples are widened with their sign to 32 bits, as the conversion to float takes 32-bit
	// lanes. Every 16-bit value is exact in a float, so the division is the one step that rounds.
	__m256i low = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v)));
	__m256i high = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v + 8)));
	_mm256_storeu_ps(out, _mm256_div_ps(_mm256_cvtepi32_ps(low), divisor));
	_mm256_storeu_ps(out + 8, _mm256_div_ps(_mm256_cvtepi32_ps(high), divisor));
}

[[gnu::target("avx2")]] static std::size_t convert16avx2(const std::int16_t *v, float *out, std::size_t n,
                                                         float peak, readdigest &fold)
{
	const __m256 divisor = _mm256_set1_ps(peak);
	// Each half loaded again, as quarlend's conversion does.
	std::size_t i = digestedgroups(v, fold, [&](std::size_t j, std::size_t, __m256i) __attribute__((target("avx2"))) {
		    convert16step(v + j, divisor, out + j);
	    });
	// Sixteen samples fill two vectors of floats, which convert16step writes at the same index as
	// the input.
	for (; i + 16 <= n; i += 16)
		convert16step(v + i, divisor, out + i);
	return i;
}
#endif

#if defined(SSE2LOOPS)
// SSE2 has a signed 16-bit maximum but neither a 16-bit absolute value nor an unsigned 16-bit
// maximum. So both extremes of each lane are tracked, and the magnitude is worked out after the
// loop.
static std::size_t peak16sse2(const std::int16_t *v, std::size_t n, std::int32_t &peak, readdigest &)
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
		// The negation is done in 32 bits, where 32768 fits. A lane that saw 100 and -32768 ends
		// with a high of 100 and a low of -32768, giving h = 100 and l = 32768. A lane with no
		// negative sample keeps a low of 0, which raises nothing.
		std::int32_t h = highs[k], l = -std::int32_t(lows[k]);
		peak = h > peak ? h : peak;
		peak = l > peak ? l : peak;
	}
	return i;
}

static std::size_t convert16sse2(const std::int16_t *v, float *out, std::size_t n, float peak, readdigest &)
{
	std::size_t i = 0;
	const __m128 divisor = _mm_set1_ps(peak);
	for (; i + 8 <= n; i += 8) {
		// Each sample to the top of a 32-bit lane, then back with its sign.
		__m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + i));
		// Interleaving x with itself puts each sample in both halves of a lane; the arithmetic
		// shift drops the lower copy and fills with the sign. For -2 the lane is 0xfffefffe, then
		// 0xfffffffe, which is -2 in 32 bits.
		__m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
		__m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
		_mm_storeu_ps(out + i, _mm_div_ps(_mm_cvtepi32_ps(low), divisor));
		_mm_storeu_ps(out + i + 4, _mm_div_ps(_mm_cvtepi32_ps(high), divisor));
	}
	return i;
}
#endif

// Returns a value up to 32768, one more than a 16-bit sample can hold, which is why the peak is 32
// bits wide.
std::int32_t peak16(const std::int16_t *v, std::size_t n, std::int32_t peak, [[maybe_unused]] readdigest &fold)
{
	std::size_t i = VECTORVERSION(peak16avx2, peak16sse2, novector, v, n, peak, fold);
	for (; i < n; i++) {
		std::int32_t a = v[i] < 0 ? -std::int32_t(v[i]) : v[i];
		peak = a > peak ? a : peak;
	}
	return peak;
}

// If `peak` is at least the largest magnitude of the samples, the quotients lie from -1 to 1. It
// must not be zero: a zero sample would then give 0 / 0, a NaN, and nothing here replaces one.
void convert16(const std::int16_t *v, float *out, std::size_t n, float peak, [[maybe_unused]] readdigest &fold)
{
	std::size_t i = VECTORVERSION(convert16avx2, convert16sse2, novector, v, out, n, peak, fold);
	for (; i < n; i++)
		out[i] = float(v[i]) / peak;
}

#if defined(SSE2LOOPS)
// Four 24-bit samples from the 12 bytes at `p` (16 are read): each is moved
// to the low bytes of a lane, then to the top and back with its sign.
static inline __m128i unpack24(const unsigned char *p)
{
	__m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
	// Shifts by 3, 6 and 9 bytes bring the second, third and fourth samples to the bottom of their
	// registers. The interleaving gathers the first two in `low` and the last two in `high`, so
	// the samples stay in order.
	__m128i low = _mm_unpacklo_epi32(x, _mm_srli_si128(x, 3));
	__m128i high = _mm_unpacklo_epi32(_mm_srli_si128(x, 6), _mm_srli_si128(x, 9));
	// Each lane still carries the first byte of the next sample at its top. The left shift pushes
	// it out, and the arithmetic right shift brings the sign down: bytes fe ff ff 01 load as
	// 0x01fffffe, become 0xfffffe00, then 0xfffffffe, which is -2.
	return _mm_srai_epi32(_mm_slli_epi32(_mm_unpacklo_epi64(low, high), 8), 8);
}

// a > b ? a : b and a < b ? a : b for each lane, which SSE2 lacks.
static inline __m128i greater(__m128i a, __m128i b)
{
	// The comparison gives all ones where a is greater, so the AND keeps a there and the AND-NOT
	// keeps b elsewhere. Equal lanes take b, which is the same value.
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
	// An index of -1 writes a zero byte, here the lowest of each lane. The shuffle works inside
	// each 128-bit half, so both rows use the indices 0 to 11, and the second half must be loaded
	// from p + 12 for them to fit.
	const __m256i top = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
	                                     -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
	__m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
	__m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 12));
	__m256i x = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
	// The shift brings the sample down from the top of its lane and copies its sign. Bytes 00 00
	// 80 make the lane 0x80000000, which becomes 0xff800000, or -2^23.
	return _mm256_srai_epi32(_mm256_shuffle_epi8(x, top), 8);
}

// The vector loops of peak24 and convert24, over whole vectors: each
// returns how many samples it took. The AVX2 ones fold the read's whole
// groups, then take the samples that end in each.
[[gnu::target("avx2")]] static std::size_t peak24avx2(const unsigned char *b, std::size_t n, std::uint32_t &peak,
                                                      readdigest &fold)
{
	std::size_t i = 0;
	// |-2^23| fits a signed lane.
	__m256i high = _mm256_setzero_si256();
	// Takes the eight samples at the current i, which it captures by reference; the loops that
	// call it do the advancing. The factor 3 turns a sample index into a byte offset.
	auto step = [&]() __attribute__((target("avx2"))) {
		high = _mm256_max_epi32(_mm256_abs_epi32(unpack24avx2(b + 3 * i)), high);
	};
	digestedspans(b, fold, [&](std::size_t end) __attribute__((target("avx2"))) {
		// `end` is compared in bytes, and a step is taken once all 24 of its bytes lie before it.
		// A span of 64 bytes ends in the middle of a sample: with an end of 64, i stops at 16,
		// since 3 * 24 = 72 is too far, and with an end of 128 it goes on to 40.
		for (; 3 * (i + 8) <= end; i += 8)
			step();
	});
	// The last step can read four bytes beyond the n samples, since unpack24avx2 reads 28 bytes
	// for 24, so the buffer must be readable that far.
	for (; i + 8 <= n; i += 8)
		step();
	std::int32_t highs[8];
	_mm256_storeu_si256(reinterpret_cast<__m256i *>(highs), high);
	// The lanes are absolute values of at most 2^23, so the cast to unsigned does not change them.
	for (std::int32_t h : highs)
		peak = std::uint32_t(h) > peak ? std::uint32_t(h) : peak;
	return i;
}

// Advances as peak24avx2 does, eight samples at a time behind the digest, and needs the same four
// readable bytes after the last sample.
[[gnu::target("avx2")]] static std::size_t convert24avx2(const unsigned char *b, float *out, std::size_t n,
                                                         float peak, readdigest &fold)
{
	std::size_t i = 0;
	const __m256 divisor = _mm256_set1_ps(peak);
	auto step = [&]() __attribute__((target("avx2"))) {
		// The input offset is 3 * i bytes and the output offset i floats. A 24-bit integer is
		// exact in single precision, so only the division rounds.
		_mm256_storeu_ps(out + i, _mm256_div_ps(_mm256_cvtepi32_ps(unpack24avx2(b + 3 * i)), divisor));
	};
	digestedspans(b, fold, [&](std::size_t end) __attribute__((target("avx2"))) {
		for (; 3 * (i + 8) <= end; i += 8)
			step();
	});
	for (; i + 8 <= n; i += 8)
		step();
	return i;
}
#endif

#if defined(SSE2LOOPS)
// Tracks both extremes of each lane, as peak16sse2 does, since SSE2 has no 32-bit absolute value
// or maximum; greater and lesser stand in for the comparisons.
static std::size_t peak24sse2(const unsigned char *b, std::size_t n, std::uint32_t &peak, readdigest &)
{
	std::size_t i = 0;
	// The largest and the smallest sample of each lane.
	__m128i high = _mm_setzero_si128(), low = high;
	// Each step uses 12 bytes but loads 16, so the last one can reach four bytes past the samples,
	// as in the AVX2 version.
	for (; i + 4 <= n; i += 4) {
		__m128i s = unpack24(b + 3 * i);
		high = greater(s, high);
		low = lesser(s, low);
	}
	std::int32_t highs[4], lows[4];
	_mm_storeu_si128(reinterpret_cast<__m128i *>(highs), high);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(lows), low);
	for (int k = 0; k < 4; k++) {
		// The lowest value, -2^23, negates within 32 bits to 8388608. Both values are zero or
		// more, because the lanes started at 0.
		auto h = std::uint32_t(highs[k]), l = std::uint32_t(-lows[k]);
		peak = h > peak ? h : peak;
		peak = l > peak ? l : peak;
	}
	return i;
}

static std::size_t convert24sse2(const unsigned char *b, float *out, std::size_t n, float peak, readdigest &)
{
	std::size_t i = 0;
	const __m128 divisor = _mm_set1_ps(peak);
	for (; i + 4 <= n; i += 4)
		_mm_storeu_ps(out + i, _mm_div_ps(_mm_cvtepi32_ps(unpack24(b + 3 * i)), divisor));
	return i;
}
#endif

// The remaining samples, fewer than one vector's worth after a vector version, are read one at a
// time through sample24, three bytes apart.
std::uint32_t peak24(const unsigned char *b, std::size_t n, std::uint32_t peak, [[maybe_unused]] readdigest &fold)
{
	std::size_t i = VECTORVERSION(peak24avx2, peak24sse2, novector, b, n, peak, fold);
	for (; i < n; i++) {
		std::int32_t s = sample24(b + 3 * i);
		std::uint32_t m = std::uint32_t(s < 0 ? -s : s);
		peak = m > peak ? m : peak;
	}
	return peak;
}

// Reads 3 * n bytes as samples and writes n floats. As in convert16, `peak` must not be zero.
void convert24(const unsigned char *b, float *out, std::size_t n, float peak, [[maybe_unused]] readdigest &fold)
{
	std::size_t i = VECTORVERSION(convert24avx2, convert24sse2, novector, b, out, n, peak, fold);
	for (; i < n; i++)
		out[i] = float(sample24(b + 3 * i)) / peak;
}

// The quiet NaN that every NaN sample becomes, so that no payload or sign
// passes through undefined.
constexpr std::uint32_t quietnan = 0x7fc00000;

// A quotient as written: a NaN, which only a NaN sample gives, becomes the
// quiet NaN. In integer operations, which vectorise where a comparison of
// floats would not.
static inline float canonicalnan(float q)
{
	// Without its sign bit, a float above the pattern of infinity, 0x7f800000, is a NaN. So
	// 0xffc00001 becomes 0x7fc00001, which is greater, and is replaced; negative infinity,
	// 0xff800000, becomes exactly 0x7f800000 and is kept with its sign.
	std::uint32_t bits = std::bit_cast<std::uint32_t>(q);
	return std::bit_cast<float>((bits & 0x7fffffff) > 0x7f800000 ? quietnan : bits);
}

// The loops that the compiler vectorises, eight samples at a time with
// AVX2: each body is compiled twice, as its plain and its AVX2 version
// (see VECTORVERSION).
// |-2^23| fits a signed 32-bit value.
[[gnu::always_inline]] static inline std::uint32_t peak24of32loop(const std::int32_t *v, std::size_t n,
                                                                  std::uint32_t peak)
{
	// The maximum is kept in a signed value and meets the earlier peak after the loop, so the loop
	// body holds signed 32-bit comparisons alone.
	std::int32_t m = 0;
	for (std::size_t i = 0; i < n; i++) {
		std::int32_t s = sample24of32(v[i]);
		std::int32_t a = s < 0 ? -s : s;
		m = a > m ? a : m;
	}
	return std::uint32_t(m) > peak ? std::uint32_t(m) : peak;
}

// In unsigned arithmetic, so that -2^31 gives 2^31.
[[gnu::always_inline]] static inline std::uint32_t peak32loop(const std::int32_t *v, std::size_t n,
                                                              std::uint32_t peak)
{
	for (std::size_t i = 0; i < n; i++) {
		std::int32_t s = v[i];
		std::uint32_t a = s < 0 ? 0u - std::uint32_t(s) : std::uint32_t(s);
		peak = a > peak ? a : peak;
	}
	return peak;
}

// The width is passed on to widevalue for each word, and the result is treated as signed 64-bit.
// The negation is unsigned: 0u widens to 64 bits, so -2^63 gives 2^63, where a signed negation
// would overflow.
[[gnu::always_inline]] static inline std::uint64_t peakwideloop(const std::uint64_t *v, std::size_t n,
                                                                std::size_t width, std::uint64_t peak)
{
	for (std::size_t i = 0; i < n; i++) {
		std::int64_t s = widevalue(v[i], width);
		std::uint64_t a = s < 0 ? 0u - std::uint64_t(s) : std::uint64_t(s);
		peak = a > peak ? a : peak;
	}
	return peak;
}

// Divides in single precision, which is enough because a 24-bit sample converts to float exactly.
[[gnu::always_inline]] static inline void convert24of32loop(const std::int32_t *v, float *out, std::size_t n,
                                                            float peak)
{
	for (std::size_t i = 0; i < n; i++)
		out[i] = float(sample24of32(v[i])) / peak;
}

// Divides in double precision, where each 32-bit sample is exact, and narrows the quotient
// afterwards. Converting to float first would already lose samples: 16777217 would become
// 16777216.
[[gnu::always_inline]] static inline void convert32loop(const std::int32_t *v, float *out, std::size_t n,
                                                        double peak)
{
	for (std::size_t i = 0; i < n; i++)
		out[i] = float(double(v[i]) / peak);
}

// As convert32loop, for samples of up to 64 bits. Those beyond 2^53 may be rounded on the way to
// double, before the division.
[[gnu::always_inline]] static inline void convertwideloop(const std::uint64_t *v, float *out, std::size_t n,
                                                          std::size_t width, double peak)
{
	for (std::size_t i = 0; i < n; i++)
		out[i] = float(double(widevalue(v[i], width)) / peak);
}

// The plain wrappers compile the shared bodies for the baseline processor. A change to a body
// reaches both versions, so their results stay alike.
static std::uint32_t peak24of32plain(const std::int32_t *v, std::size_t n, std::uint32_t peak)
{
	return peak24of32loop(v, n, peak);
}
static std::uint32_t peak32plain(const std::int32_t *v, std::size_t n, std::uint32_t peak)
{
	return peak32loop(v, n, peak);
}
static std::uint64_t peakwideplain(const std::uint64_t *v, std::size_t n, std::size_t width, std::uint64_t peak)
{
	return peakwideloop(v, n, width, peak);
}
static void convert24of32plain(const std::int32_t *v, float *out, std::size_t n, float peak)
{
	convert24of32loop(v, out, n, peak);
}
static void convert32plain(const std::int32_t *v, float *out, std::size_t n, double peak)
{
	convert32loop(v, out, n, peak);
}
static void convertwideplain(const std::uint64_t *v, float *out, std::size_t n, std::size_t width, double peak)
{
	convertwideloop(v, out, n, width, peak);
}

#if defined(AVX2LOOPS)
// The target attribute applies to what is compiled inside this function, so the body has to be
// inlined here to be vectorised for AVX2. That is what always_inline on the loops secures.
[[gnu::target("avx2")]] static std::uint32_t peak24of32avx2(const std::int32_t *v, std::size_t n, std::uint32_t peak)
{
	return peak24of32loop(v, n, peak);
}
[[gnu::target("avx2")]] static std::uint32_t peak32avx2(const std::int32_t *v, std::size_t n, std::uint32_t peak)
{
	return peak32loop(v, n, peak);
}
[[gnu::target("avx2")]] static std::uint64_t peakwideavx2(const std::uint64_t *v, std::size_t n, std::size_t width,
                                                          std::uint64_t peak)
{
	return peakwideloop(v, n, width, peak);
}
[[gnu::target("avx2")]] static void convert24of32avx2(const std::int32_t *v, float *out, std::size_t n, float peak)
{
	convert24of32loop(v, out, n, peak);
}
[[gnu::target("avx2")]] static void convert32avx2(const std::int32_t *v, float *out, std::size_t n, double peak)
{
	convert32loop(v, out, n, peak);
}
[[gnu::target("avx2")]] static void convertwideavx2(const std::uint64_t *v, float *out, std::size_t n,
                                                    std::size_t width, double peak)
{
	convertwideloop(v, out, n, width, peak);
}
#endif

// The plain version is named twice, as there is no separate SSE2 one. These versions take all n
// samples and return the peak itself, not a count, so no scalar loop follows.
std::uint32_t peak24of32(const std::int32_t *v, std::size_t n, std::uint32_t peak)
{
	return VECTORVERSION(peak24of32avx2, peak24of32plain, peak24of32plain, v, n, peak);
}

std::uint32_t peak32(const std::int32_t *v, std::size_t n, std::uint32_t peak)
{
	return VECTORVERSION(peak32avx2, peak32plain, peak32plain, v, n, peak);
}

std::uint64_t peakwide(const std::uint64_t *v, std::size_t n, std::size_t width, std::uint64_t peak)
{
	return VECTORVERSION(peakwideavx2, peakwideplain, peakwideplain, v, n, width, peak);
}

void convert24of32(const std::int32_t *v, float *out, std::size_t n, float peak)
{
	// Used as a statement: the version chosen writes all n floats itself, so there is no count to
	// continue from.
	VECTORVERSION(convert24of32avx2, convert24of32plain, convert24of32plain, v, out, n, peak);
}

void convert32(const std::int32_t *v, float *out, std::size_t n, double peak)
{
	VECTORVERSION(convert32avx2, convert32plain, convert32plain, v, out, n, peak);
}

void convertwide(const std::uint64_t *v, float *out, std::size_t n, std::size_t width, double peak)
{
	VECTORVERSION(convertwideavx2, convertwideplain, convertwideplain, v, out, n, width, peak);
}

// The vector loops of convertfloats and convertdoubles, over whole vectors:
// each returns how many samples it took. A NaN quotient becomes the quiet
// NaN by a mask of the lanes that are unordered with themselves.
#if defined(AVX2LOOPS)
[[gnu::target("avx2")]] static inline __m256 canonicalnan8(__m256 q)
{
	// A value compared with itself is unordered just when it is a NaN, so infinities and ordinary
	// quotients pass unchanged. The blend takes the quiet NaN in the marked lanes.
	return _mm256_blendv_ps(q, _mm256_castsi256_ps(_mm256_set1_epi32(int(quietnan))), _mm256_cmp_ps(q, q, _CMP_UNORD_Q));
}

// The four-lane form serves convertdoublesavx2, whose four double quotients narrow to four floats.
[[gnu::target("avx2")]] static inline __m128 canonicalnan4(__m128 q)
{
	return _mm_blendv_ps(q, _mm_castsi128_ps(_mm_set1_epi32(int(quietnan))), _mm_cmpunord_ps(q, q));
}

[[gnu::target("avx2")]] static std::size_t convertfloatsavx2(const float *v, float *out, std::size_t n, float peak,
                                                              readdigest &fold)
{
	const __m256 divisor = _mm256_set1_ps(peak);
	// Shared by both loops below: the digest's loop passes a vector it has already loaded, the
	// other loads its own. The index j counts samples and so gives the place in `out`.
	auto step = [&](std::size_t j, __m256 x)
	                __attribute__((target("avx2"))) { _mm256_storeu_ps(out + j, canonicalnan8(_mm256_div_ps(x, divisor))); };
	std::size_t i = digestedgroups(v, fold, [&](std::size_t j, std::size_t, __m256i x) __attribute__((target("avx2"))) {
		    step(j, _mm256_castsi256_ps(x));
	    });
	for (; i + 8 <= n; i += 8)
		step(i, _mm256_loadu_ps(v + i));
	return i;
}

[[gnu::target("avx2")]] static std::size_t convertdoublesavx2(const double *v, float *out, std::size_t n,
                                                              double peak, readdigest &fold)
{
	const __m256d divisor = _mm256_set1_pd(peak);
	auto step = [&](std::size_t j, __m256d x) __attribute__((target("avx2"))) {
		// The NaN test comes after the narrowing, so it sees the value about to be stored, and the
		// lanes go through the same order as in the scalar loop of convertdoubles.
		_mm_storeu_ps(out + j, canonicalnan4(_mm256_cvtpd_ps(_mm256_div_pd(x, divisor))));
	};
	std::size_t i = digestedgroups(v, fold, [&](std::size_t j, std::size_t, __m256i x) __attribute__((target("avx2"))) {
		    step(j, _mm256_castsi256_pd(x));
	    });
	for (; i + 4 <= n; i += 4)
		step(i, _mm256_loadu_pd(v + i));
	return i;
}
#endif

#if defined(SSE2LOOPS)
static inline __m128 canonicalnansse2(__m128 q)
{
	// SSE2 has no blend, so the mask is applied twice: the quotient is kept where it is ordered,
	// and the constant put in where it is not.
	__m128 nan = _mm_cmpunord_ps(q, q);
	return _mm_or_ps(_mm_andnot_ps(nan, q), _mm_and_ps(nan, _mm_castsi128_ps(_mm_set1_epi32(int(quietnan)))));
}

static std::size_t convertfloatssse2(const float *v, float *out, std::size_t n, float peak, readdigest &)
{
	std::size_t i = 0;
	const __m128 divisor = _mm_set1_ps(peak);
	for (; i + 4 <= n; i += 4)
		_mm_storeu_ps(out + i, canonicalnansse2(_mm_div_ps(_mm_loadu_ps(v + i), divisor)));
	return i;
}

static std::size_t convertdoublessse2(const double *v, float *out, std::size_t n, double peak, readdigest &)
{
	std::size_t i = 0;
	const __m128d divisor = _mm_set1_pd(peak);
	// Each division yields two doubles, which narrow to the lower two floats of a register. Two
	// such pairs are joined, first pair lowest, so that one NaN test and one store cover four
	// samples.
	for (; i + 4 <= n; i += 4) {
		__m128 low = _mm_cvtpd_ps(_mm_div_pd(_mm_loadu_pd(v + i), divisor));
		__m128 high = _mm_cvtpd_ps(_mm_div_pd(_mm_loadu_pd(v + i + 2), divisor));
		_mm_storeu_ps(out + i, canonicalnansse2(_mm_movelh_ps(low, high)));
	}
	return i;
}
#endif

// The tail calls canonicalnan, the scalar match of the vector masks, so a NaN sample gives the
// same bits wherever it falls in the block. Infinite samples stay infinite over a finite peak.
void convertfloats(const float *v, float *out, std::size_t n, float peak, [[maybe_unused]] readdigest &fold)
{
	std::size_t i = VECTORVERSION(convertfloatsavx2, convertfloatssse2, novector, v, out, n, peak, fold);
	for (; i < n; i++)
		out[i] = canonicalnan(v[i] / peak);
}

// Divides in double precision and rounds to single once, at the end; both the sample and the peak
// keep their full precision until then.
void convertdoubles(const double *v, float *out, std::size_t n, double peak, [[maybe_unused]] readdigest &fold)
{
	std::size_t i = VECTORVERSION(convertdoublesavx2, convertdoublessse2, novector, v, out, n, peak, fold);
	for (; i < n; i++)
		out[i] = canonicalnan(float(v[i] / peak));
}

// The vector loops of bytekeys and of the one-byte conversions, over whole
// vectors: each returns how many bytes it took. PMAXUB and PMINUB compare
// bytes unsigned.
#if defined(AVX2LOOPS)
[[gnu::target("avx2")]] static std::size_t bytekeysavx2(const unsigned char *b, std::size_t n, unsigned flip,
                                                        unsigned mask, unsigned &high, unsigned &low, readdigest &fold)
{
	// The casts keep the low byte of `flip` and `mask`, repeated across the vector. Both are
	// therefore byte patterns, and higher bits set in them would have an effect in the scalar loop
	// alone.
	const __m256i f = _mm256_set1_epi8(char(flip)), m = _mm256_set1_epi8(char(mask));
	// The extremes found so far seed the lanes, so results build up over successive calls. They
	// must lie from 0 to 255 to survive the cast to a byte.
	__m256i h0 = _mm256_set1_epi8(char(high)), h1 = h0, l0 = _mm256_set1_epi8(char(low)), l1 = l0;
	auto step = [&](__m256i x, __m256i &h, __m256i &l) __attribute__((target("avx2"))) {
		// The key is the flipped byte under the mask. With a flip of 0x0f and a mask of 0x7f, the
		// byte 0x83 becomes 0x8c and then 0x0c.
		__m256i key = _mm256_and_si256(_mm256_xor_si256(x, f), m);
		h = _mm256_max_epu8(key, h);
		l = _mm256_min_epu8(key, l);
	};
	std::size_t i = digestedgroups(b, fold, [&](std::size_t, std::size_t k, __m256i x) __attribute__((target("avx2"))) {
		    if (k % 2 == 0)
			    step(x, h0, l0);
		    else
			    step(x, h1, l1);
	    });
	for (; i + 64 <= n; i += 64) {
		step(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i)), h0, l0);
		step(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i + 32)), h1, l1);
	}
	unsigned char highs[32], lows[32];
	// The two accumulators of each kind are merged as vectors first, which leaves 32 lanes of each
	// to compare singly.
	_mm256_storeu_si256(reinterpret_cast<__m256i *>(highs), _mm256_max_epu8(h0, h1));
	_mm256_storeu_si256(reinterpret_cast<__m256i *>(lows), _mm256_min_epu8(l0, l1));
	for (int k = 0; k < 32; k++) {
		high = highs[k] > high ? highs[k] : high;
		low = lows[k] < low ? lows[k] : low;
	}
	return i;
}

// The conversions of one-byte samples, eight at a time from the low eight
// bytes of `x`, each widened to a 32-bit lane and expanded there to its
// linear value, which converts to single precision exactly.
[[gnu::target("avx2"), gnu::always_inline]] static inline __m256i pcm8values(__m128i x, __m256i flip)
{
	// With a flip of 0x80, unsigned bytes centred on 128 become signed: 0x00 gives -128, 0x80
	// gives 0 and 0xff gives 127. With a flip of 0 the bytes are taken as signed already.
	return _mm256_cvtepi8_epi32(_mm_xor_si128(x, _mm256_castsi256_si128(flip)));
}

// As alawvalue: ((mantissa << 4) + 8, or + 0x108 past the first segment)
// shifted by the segment less one, negative without the sign bit.
[[gnu::target("avx2"), gnu::always_inline]] static inline __m256i alawvalues(__m128i x, __m256i)
{
	const __m256i one = _mm256_set1_epi32(1);
	// Traced for the byte 0x2a: a is 0x7f, so the segment is 7 and the mantissa 15. That gives 240
	// + 0x108 = 504, shifted by 6 to 32256, and negative because bit 7 is clear. The byte 0xd5
	// gives a = 0x80, segment 0, and the value 8.
	__m256i a = _mm256_xor_si256(_mm256_cvtepu8_epi32(x), _mm256_set1_epi32(0x55));
	__m256i segment = _mm256_and_si256(_mm256_srli_epi32(a, 4), _mm256_set1_epi32(7));
	__m256i first = _mm256_cmpeq_epi32(segment, _mm256_setzero_si256());
	__m256i v = _mm256_add_epi32(_mm256_slli_epi32(_mm256_and_si256(a, _mm256_set1_epi32(15)), 4),
	                             _mm256_sub_epi32(_mm256_set1_epi32(0x108), _mm256_and_si256(first, _mm256_set1_epi32(0x100))));
	// The first segment would give a count of -1, which this shift takes as a huge unsigned number
	// and answers with 0. Raising the count to 0 leaves those values unshifted, the same as in the
	// second segment.
	v = _mm256_sllv_epi32(v, _mm256_max_epi32(_mm256_sub_epi32(segment, one), _mm256_setzero_si256()));
	__m256i negative = _mm256_cmpeq_epi32(_mm256_and_si256(a, _mm256_set1_epi32(0x80)), _mm256_setzero_si256());
	return _mm256_blendv_epi8(v, _mm256_sub_epi32(_mm256_setzero_si256(), v), negative);
}

// As mulawvalue: ((mantissa << 3) + 0x84) shifted by the segment, less 0x84,
// of the inverted byte; negative with the sign bit.
[[gnu::target("avx2"), gnu::always_inline]] static inline __m256i mulawvalues(__m128i x, __m256i)
{
	const __m256i bias = _mm256_set1_epi32(0x84);
	// Traced for the byte 0x00: inverted it is 0xff, so the segment is 7 and the mantissa 15. That
	// gives 120 + 132 = 252, shifted by 7 to 32256; less the bias it is 32124, negative as bit 7
	// is set. The byte 0xff inverts to 0 and gives 0.
	__m256i u = _mm256_xor_si256(_mm256_cvtepu8_epi32(x), _mm256_set1_epi32(0xff));
	__m256i segment = _mm256_and_si256(_mm256_srli_epi32(u, 4), _mm256_set1_epi32(7));
	__m256i v = _mm256_add_epi32(_mm256_slli_epi32(_mm256_and_si256(u, _mm256_set1_epi32(15)), 3), bias);
	v = _mm256_sllv_epi32(v, segment);
	__m256i negative = _mm256_cmpeq_epi32(_mm256_and_si256(u, _mm256_set1_epi32(0x80)), _mm256_set1_epi32(0x80));
	// Subtracting in the opposite order, bias - v, gives the negative value directly, without a
	// separate negation.
	return _mm256_blendv_epi8(_mm256_sub_epi32(v, bias), _mm256_sub_epi32(bias, v), negative);
}

// The 32 samples `x`, expanded by `values` (inlined where it is a template
// argument, as a function pointer would not be), divided by `divisor` into
// `out`.
template <__m256i (*values)(__m128i, __m256i)>
[[gnu::target("avx2"), gnu::always_inline]] inline void bytes32(__m256i x, __m256i flip, __m256 divisor, float *out)
{
	// `values` expands just the low eight bytes of its argument, so each 128-bit half is used
	// twice, the second time shifted down by eight bytes. The four stores keep the samples in
	// order.
	__m128i low = _mm256_castsi256_si128(x), high = _mm256_extracti128_si256(x, 1);
	_mm256_storeu_ps(out, _mm256_div_ps(_mm256_cvtepi32_ps(values(low, flip)), divisor));
	_mm256_storeu_ps(out + 8, _mm256_div_ps(_mm256_cvtepi32_ps(values(_mm_srli_si128(low, 8), flip)), divisor));
	_mm256_storeu_ps(out + 16, _mm256_div_ps(_mm256_cvtepi32_ps(values(high, flip)), divisor));
	_mm256_storeu_ps(out + 24, _mm256_div_ps(_mm256_cvtepi32_ps(values(_mm_srli_si128(high, 8), flip)), divisor));
}

// The loop shared by the one-byte conversions, which differ in `values` alone. All the expanding
// functions take `flip` so that they fit one template parameter, though the two G.711 ones ignore
// it.
template <__m256i (*values)(__m128i, __m256i)>
[[gnu::target("avx2"), gnu::always_inline]] inline std::size_t bytesavx2(const unsigned char *b, float *out,
                                                                        std::size_t n, unsigned flip, float peak,
                                                                        readdigest &fold)
{
	const __m256 divisor = _mm256_set1_ps(peak);
	const __m256i f = _mm256_set1_epi8(char(flip));
	std::size_t i = digestedgroups(b, fold, [&](std::size_t j, std::size_t, __m256i x) __attribute__((target("avx2"))) {
		    bytes32<values>(x, f, divisor, out + j);
	    });
	for (; i + 32 <= n; i += 32)
		bytes32<values>(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i)), f, divisor, out + i);
	return i;
}

[[gnu::target("avx2")]] static std::size_t convert8avx2(const unsigned char *b, float *out, std::size_t n,
                                                        unsigned flip, float peak, readdigest &fold)
{
	return bytesavx2<pcm8values>(b, out, n, flip, peak, fold);
}

// The flip is passed as 0 because alawvalues does its own inversion and does not look at it; the
// same holds for the mu-law version below.
[[gnu::target("avx2")]] static std::size_t convertalawbytesavx2(const unsigned char *b, float *out, std::size_t n,
                                                           float peak, readdigest &fold)
{
	return bytesavx2<alawvalues>(b, out, n, 0, peak, fold);
}

[[gnu::target("avx2")]] static std::size_t convertmulawbytesavx2(const unsigned char *b, float *out, std::size_t n,
                                                            float peak, readdigest &fold)
{
	return bytesavx2<mulawvalues>(b, out, n, 0, peak, fold);
}
#endif

#if defined(SSE2LOOPS)
// Computes the same keys as bytekeysavx2, sixteen bytes a turn with one accumulator for each
// extreme, and leaves up to fifteen bytes for the caller.
static std::size_t bytekeyssse2(const unsigned char *b, std::size_t n, unsigned flip, unsigned mask, unsigned &high,
                                unsigned &low, readdigest &)
{
	std::size_t i = 0;
	const __m128i f = _mm_set1_epi8(char(flip)), m = _mm_set1_epi8(char(mask));
	__m128i h = _mm_set1_epi8(char(high)), l = _mm_set1_epi8(char(low));
	for (; i + 16 <= n; i += 16) {
		__m128i key = _mm_and_si128(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i)), f), m);
		h = _mm_max_epu8(key, h);
		l = _mm_min_epu8(key, l);
	}
	unsigned char highs[16], lows[16];
	_mm_storeu_si128(reinterpret_cast<__m128i *>(highs), h);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(lows), l);
	for (int k = 0; k < 16; k++) {
		high = highs[k] > high ? highs[k] : high;
		low = lows[k] < low ? lows[k] : low;
	}
	return i;
}

// Each sample ^ flip as a signed byte: to the top of a 16-bit lane, then
// of a 32-bit one, and back with its sign.
static std::size_t convert8sse2(const unsigned char *b, float *out, std::size_t n, unsigned flip, float peak,
                                readdigest &)
{
	std::size_t i = 0;
	const __m128 divisor = _mm_set1_ps(peak);
	const __m128i f = _mm_set1_epi8(char(flip));
	for (; i + 16 <= n; i += 16) {
		__m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i)), f);
		// Doubling the bytes and then the words fills each 32-bit lane with four copies of one
		// sample. The shift by 24 keeps the top copy and extends its sign: 0xfe makes 0xfefefefe,
		// then 0xfffffffe, which is -2.
		__m128i low = _mm_unpacklo_epi8(x, x), high = _mm_unpackhi_epi8(x, x);
		const __m128i words[4] = {_mm_unpacklo_epi16(low, low), _mm_unpackhi_epi16(low, low),
		                          _mm_unpacklo_epi16(high, high), _mm_unpackhi_epi16(high, high)};
		for (int q = 0; q < 4; q++)
			_mm_storeu_ps(out + i + 4 * q, _mm_div_ps(_mm_cvtepi32_ps(_mm_srai_epi32(words[q], 24)), divisor));
	}
	return i;
}

// SSE2 has no shifts by a lane's own count: the G.711 laws are looked up
// in the table, a sample at a time, in the scalar loop.
static std::size_t tablesse2(const unsigned char *, float *, std::size_t, float, readdigest &)
{
	// A count of 0 means that nothing has been written, so the caller's loop starts from the first
	// byte.
	return 0;
}
#endif

void bytekeys(const unsigned char *b, std::size_t n, unsigned flip, unsigned mask, unsigned &high, unsigned &low,
              [[maybe_unused]] readdigest &fold)
{
	// `high` and `low` are references all the way down, so the scalar loop carries on from the
	// vector version's extremes. With n of 0 both stay as they were.
	std::size_t i = VECTORVERSION(bytekeysavx2, bytekeyssse2, novector, b, n, flip, mask, high, low, fold);
	for (; i < n; i++) {
		unsigned key = (b[i] ^ flip) & mask;
		high = key > high ? key : high;
		low = key < low ? key : low;
	}
}

void convert8(const unsigned char *b, float *out, std::size_t n, unsigned flip, float peak,
              [[maybe_unused]] readdigest &fold)
{
	std::size_t i = VECTORVERSION(convert8avx2, convert8sse2, novector, b, out, n, flip, peak, fold);
	// The cast to a signed 8-bit value gives the flipped byte its sign, as the widening in the
	// vector versions does.
	for (; i < n; i++)
		out[i] = float(std::int8_t(b[i] ^ flip)) / peak;
}

void convertalawbytes(const unsigned char *b, float *out, std::size_t n, [[maybe_unused]] float peak,
                 const float floats[256], [[maybe_unused]] readdigest &fold)
{
	// The AVX2 version computes each value and divides it by `peak`, while the loop below copies
	// from `floats` without dividing. The table must therefore already hold each byte's value over
	// this same peak, or the end of a block would be scaled differently from the rest.
	std::size_t i = VECTORVERSION(convertalawbytesavx2, tablesse2, novector, b, out, n, peak, fold);
	for (; i < n; i++)
		out[i] = floats[b[i]];
}

void convertmulawbytes(const unsigned char *b, float *out, std::size_t n, [[maybe_unused]] float peak,
                  const float floats[256], [[maybe_unused]] readdigest &fold)
{
	// The table must match `peak` here too, as in convertalawbytes. Without AVX2 it supplies every
	// sample.
	std::size_t i = VECTORVERSION(convertmulawbytesavx2, tablesse2, novector, b, out, n, peak, fold);
	for (; i < n; i++)
		out[i] = floats[b[i]];
}

