// The run's loop version, asked of the CPU once, the float peak kernel in
// its three versions, and the byte reversal of units.
#include "loops.h"

#include <algorithm>
#include <cmath>

#if defined(FLOATWAV_AVX2)
const bool avx2run = true;
#elif defined(AVX2LOOPS)
// This runs among the program's constructors, perhaps before the one that
// reads the CPU's features: it reads them itself first.
static bool askcpu()
{
	__builtin_cpu_init();
	return __builtin_cpu_supports("avx2");
}
const bool avx2run = askcpu();
#else
const bool avx2run = false;
#endif

// The vector loops of largestmagnitude: each leaves the largest in `peak`.
// A magnitude above the limit (NaN included: it compares false) is masked
// to 0; MAXPS is a > b ? a : b, and the lanes are merged at the end.
#if defined(AVX2LOOPS)
[[gnu::target("avx2")]] static inline __m256 largeststep(__m256 x, __m256 peak, __m256 bound)
{
	__m256 m = _mm256_and_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
	return _mm256_max_ps(_mm256_and_ps(m, _mm256_cmp_ps(m, bound, _CMP_LE_OQ)), peak);
}

[[gnu::target("avx2")]] static std::size_t largestavx2(const float *v, std::size_t n, float &peak, float limit,
                                                       readfold &fold)
{
	const __m256 bound = _mm256_set1_ps(limit);
	__m256 p0 = _mm256_set1_ps(peak), p1 = p0;
	std::size_t i = foldedgroups(v, fold, [&](std::size_t, std::size_t k, __m256i x) __attribute__((target("avx2"))) {
		    __m256 &p = k % 2 == 0 ? p0 : p1;
		    p = largeststep(_mm256_castsi256_ps(x), p, bound);
	    });
	for (; i + 16 <= n; i += 16) {
		p0 = largeststep(_mm256_loadu_ps(v + i), p0, bound);
		p1 = largeststep(_mm256_loadu_ps(v + i + 8), p1, bound);
	}
	float lanes[16];
	_mm256_storeu_ps(lanes, p0);
	_mm256_storeu_ps(lanes + 8, p1);
	for (float p : lanes)
		peak = p > peak ? p : peak;
	return i;
}
#endif

#if defined(SSE2LOOPS)
static std::size_t largestsse2(const float *v, std::size_t n, float &peak, float limit, readfold &)
{
	std::size_t i = 0;
	const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
	const __m128 bound = _mm_set1_ps(limit);
	__m128 p0 = _mm_set1_ps(peak), p1 = p0;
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

float largestmagnitude(const float *v, std::size_t n, float peak, float limit, [[maybe_unused]] readfold &fold)
{
	std::size_t i = VECTORLOOP(largest, v, n, peak, limit, fold);
	for (; i < n; i++) {
		float m = std::fabs(v[i]);
		peak = m <= limit && m > peak ? m : peak;
	}
	return peak;
}

float largestmagnitude(const float *v, std::size_t n, float peak, float limit)
{
	readfold none = {};
	return largestmagnitude(v, n, peak, limit, none);
}

void hostorder(unsigned char *buf, std::size_t width, std::size_t units, bool bigendian)
{
	if (otherorder(width, bigendian))
		for (std::size_t i = 0; i < units; i++)
			std::reverse(buf + i * width, buf + (i + 1) * width);
}
