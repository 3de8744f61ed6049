// quarlend's kernel, in its versions.
#include "tosamples.h"
#include "digestloops.h"

// Truncates toward zero into 16 bits; products beyond the range saturate and
// a NaN becomes 0, so that no conversion is ever out of range.
static inline std::int16_t tosample(double product)
{
	product = product == product ? product : 0.0;
	product = product > -32768.0 ? product : -32768.0;
	product = product < 32767.0 ? product : 32767.0;
	return std::int16_t(std::int32_t(product));
}

// The vector loops of tosamples, over whole vectors: each returns how
// many samples it converted.
#if defined(AVX2LOOPS)
// tosample for the four floats at `p`, as the SSE2 loop does it for two.
[[gnu::target("avx2")]] static inline __m128i foursamples(const float *p, __m256d factor)
{
	const __m256d low = _mm256_set1_pd(-32768.0), high = _mm256_set1_pd(32767.0);
	__m256d x = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(p)), factor);
	x = _mm256_and_pd(x, _mm256_cmp_pd(x, x, _CMP_ORD_Q));
	return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(x, low), high));
}

[[gnu::target("avx2")]] static std::size_t tosamplesavx2(const float *in, std::int16_t *out, std::size_t n,
                                                       float factor, readdigest &fold)
{
	const __m256d f = _mm256_set1_pd(double(factor));
	// Each half of the folded vector is loaded again, from the first level
	// cache: cheaper than taking the vector apart.
	std::size_t i = digestedgroups(in, fold, [&](std::size_t j, std::size_t, __m256i) __attribute__((target("avx2"))) {
		    __m128i s = _mm_packs_epi32(foursamples(in + j, f), foursamples(in + j + 4, f));
		    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + j), s);
	    });
	for (; i + 16 <= n; i += 16) {
		__m128i s0 = _mm_packs_epi32(foursamples(in + i, f), foursamples(in + i + 4, f));
		__m128i s1 = _mm_packs_epi32(foursamples(in + i + 8, f), foursamples(in + i + 12, f));
		_mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), s0);
		_mm_storeu_si128(reinterpret_cast<__m128i *>(out + i + 8), s1);
	}
	return i;
}
#endif

#if defined(SSE2LOOPS)
static std::size_t tosamplessse2(const float *in, std::int16_t *out, std::size_t n, float factor, readdigest &)
{
	std::size_t i = 0;
	// tosample for the two lower floats of `x`: a NaN product is masked to 0,
	// MAXPD and MINPD clamp and CVTTPD2DQ truncates, to two 32-bit integers.
	const __m128d f = _mm_set1_pd(double(factor));
	const __m128d low = _mm_set1_pd(-32768.0), high = _mm_set1_pd(32767.0);
	auto twosamples = [&](__m128 x) {
		__m128d p = _mm_mul_pd(_mm_cvtps_pd(x), f);
		p = _mm_and_pd(p, _mm_cmpord_pd(p, p));
		return _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(p, low), high));
	};
	for (; i + 8 <= n; i += 8) {
		__m128 x0 = _mm_loadu_ps(in + i), x1 = _mm_loadu_ps(in + i + 4);
		__m128i s0 = _mm_unpacklo_epi64(twosamples(x0), twosamples(_mm_movehl_ps(x0, x0)));
		__m128i s1 = _mm_unpacklo_epi64(twosamples(x1), twosamples(_mm_movehl_ps(x1, x1)));
		// In range already, the values pack to 16 bits unchanged.
		_mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packs_epi32(s0, s1));
	}
	return i;
}
#endif

// A product of two floats is exact in double precision.
void tosamples(const float *in, std::int16_t *out, std::size_t n, float factor, [[maybe_unused]] readdigest &fold)
{
	std::size_t i = VECTORVERSION(tosamplesavx2, tosamplessse2, novector, in, out, n, factor, fold);
	for (; i < n; i++)
		out[i] = tosample(double(in[i]) * double(factor));
}

