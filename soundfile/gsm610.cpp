// GSM 6.10: each frame's parameters, the long-term prediction and the
// short-term synthesis filter, in the 16-bit fixed-point arithmetic of its
// description.
#include "gsm610.h"
#include "samplevalues.h"
#include "vectorloops.h"

#include <cstdio>
#include <cstring>

bool gsmformat(blockformat &f, char *why, std::size_t size)
{
	if (f.channels != 1 || f.bytes != 65) {
		std::snprintf(why, size, "GSM 6.10 in blocks of %zu bytes for %u channels is not read", f.bytes,
		              f.channels);
		return false;
	}
	f.samples = 320;
	return true;
}

// GSM 6.10 decodes in the 16-bit fixed-point arithmetic of its description:
// sums saturate, and products of fractions round. `rounded` is the product
// for factors that are not both -32768, whose rounded product always fits:
// the filters' coefficients, never -32768, take this one.
static constexpr std::int16_t gsmadd(std::int32_t a, std::int32_t b)
{
	return std::int16_t(clamp16(a + b));
}

static constexpr std::int16_t gsmsub(std::int32_t a, std::int32_t b)
{
	return std::int16_t(clamp16(a - b));
}

static constexpr std::int32_t rounded(std::int32_t a, std::int32_t b)
{
	return (a * b + 16384) >> 15;
}

// The log-area ratios of each of a frame's four stretches of samples: the
// last frame's `was` moving to this one's `now` over the first 40 samples.
static const int gsmstretches[5] = {0, 13, 27, 40, 160};

static std::int16_t gsmstretchlar(int stretch, std::int32_t was, std::int32_t now)
{
	return stretch == 0   ? gsmadd(gsmadd(was >> 2, now >> 2), was >> 1)
	       : stretch == 1 ? gsmadd(was >> 1, now >> 1)
	       : stretch == 2 ? gsmadd(gsmadd(was >> 2, now >> 2), now >> 1)
	                      : std::int16_t(now);
}

// The reflection coefficient for a log-area ratio.
static std::int16_t gsmreflection(std::int16_t lar)
{
	std::int32_t m = lar == -32768 ? 32767 : lar < 0 ? -lar : lar;
	m = m < 11059 ? m << 1 : m < 20070 ? m + 11059 : gsmadd(m >> 2, 26112);
	return std::int16_t(lar < 0 ? -m : m);
}

// The coefficients are never -32768, so their rounded products always fit.
static void gsmsynthesisplain(const std::int16_t *residual, const std::int16_t *was, const std::int16_t *now,
                              std::int16_t *v, std::int16_t &msr, std::int16_t *out)
{
	// In locals, which the stores to `out` cannot alias.
	std::int16_t w[9];
	std::memcpy(w, v, sizeof w);
	std::int16_t m = msr;
	for (int stretch = 0; stretch < 4; stretch++) {
		std::int16_t r[8];
		for (int i = 0; i < 8; i++)
			r[i] = gsmreflection(gsmstretchlar(stretch, was[i], now[i]));
		for (int k = gsmstretches[stretch]; k < gsmstretches[stretch + 1]; k++) {
			std::int16_t sri = residual[k];
			for (int i = 7; i >= 0; i--) {
				sri = gsmsub(sri, rounded(r[i], w[i]));
				w[i + 1] = gsmadd(w[i], rounded(r[i], sri));
			}
			w[0] = sri;
			m = gsmadd(sri, rounded(m, 28180));
			out[k] = std::int16_t(gsmadd(m, m) & ~7);
		}
	}
	std::memcpy(v, w, sizeof w);
	msr = m;
}

#if defined(AVX2LOOPS)
// The same, each value of the filter in the low lane of its own vector
// register, where saturating sums and the rounded product (PMULHRSW, which
// differs from the description's only for -32768 times -32768) are one
// instruction each: the filter's chain of dependent operations is what its
// time is, and this one is a third as long. The lanes above the low one
// carry values that never reach it. The eight coefficients of a stretch
// come from its eight log-area ratios in the lanes of one vector.
[[gnu::target("avx2")]] static void gsmsynthesisavx2(const std::int16_t *residual, const std::int16_t *was,
                                                   const std::int16_t *now, std::int16_t *v, std::int16_t &msr,
                                                   std::int16_t *out)
{
	const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(was));
	const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(now));
	const __m128i quarters = _mm_adds_epi16(_mm_srai_epi16(last, 2), _mm_srai_epi16(next, 2));
	const __m128i lars[4] = {_mm_adds_epi16(quarters, _mm_srai_epi16(last, 1)),
	                         _mm_adds_epi16(_mm_srai_epi16(last, 1), _mm_srai_epi16(next, 1)),
	                         _mm_adds_epi16(quarters, _mm_srai_epi16(next, 1)), next};
	__m128i w[9];
	for (int i = 0; i < 9; i++)
		w[i] = _mm_cvtsi32_si128(v[i]);
	const __m128i emphasis = _mm_cvtsi32_si128(28180), thirteen = _mm_cvtsi32_si128(0xfff8);
	__m128i m = _mm_cvtsi32_si128(msr);
	for (int stretch = 0; stretch < 4; stretch++) {
		// gsmreflection in each lane: the magnitude of -32768 is 32768
		// unsigned, taken down to 32767, and the sign is the ratio's.
		__m128i lar = lars[stretch];
		__m128i magnitude = _mm_min_epu16(_mm_abs_epi16(lar), _mm_set1_epi16(32767));
		__m128i r = _mm_blendv_epi8(
		    _mm_blendv_epi8(_mm_adds_epi16(_mm_srai_epi16(magnitude, 2), _mm_set1_epi16(26112)),
		                    _mm_add_epi16(magnitude, _mm_set1_epi16(11059)),
		                    _mm_cmpgt_epi16(_mm_set1_epi16(20070), magnitude)),
		    _mm_slli_epi16(magnitude, 1), _mm_cmpgt_epi16(_mm_set1_epi16(11059), magnitude));
		r = _mm_sign_epi16(r, lar);
		const __m128i c[8] = {r,
		                      _mm_srli_si128(r, 2),
		                      _mm_srli_si128(r, 4),
		                      _mm_srli_si128(r, 6),
		                      _mm_srli_si128(r, 8),
		                      _mm_srli_si128(r, 10),
		                      _mm_srli_si128(r, 12),
		                      _mm_srli_si128(r, 14)};
		for (int k = gsmstretches[stretch]; k < gsmstretches[stretch + 1]; k++) {
			__m128i sri = _mm_cvtsi32_si128(residual[k]);
#pragma GCC unroll 8
			for (int i = 7; i >= 0; i--) {
				sri = _mm_subs_epi16(sri, _mm_mulhrs_epi16(c[i], w[i]));
				w[i + 1] = _mm_adds_epi16(w[i], _mm_mulhrs_epi16(c[i], sri));
			}
			w[0] = sri;
			m = _mm_adds_epi16(sri, _mm_mulhrs_epi16(m, emphasis));
			out[k] = std::int16_t(_mm_cvtsi128_si32(_mm_and_si128(_mm_adds_epi16(m, m), thirteen)));
		}
	}
	for (int i = 0; i < 9; i++)
		v[i] = std::int16_t(_mm_cvtsi128_si32(w[i]));
	msr = std::int16_t(_mm_cvtsi128_si32(m));
}
#endif

// GSM 6.10's short-term synthesis filter over a frame's 160 samples of
// `residual`, then de-emphasis, scaling up to 16 bits and truncation to 13,
// into `out`; its log-area ratios move from the last frame's, `was`, to
// this one's, `now`, over the first 40 samples; `v` and `msr` are the
// filters' memories.
static void gsmsynthesis(const std::int16_t *residual, const std::int16_t *was, const std::int16_t *now, std::int16_t *v,
                  std::int16_t &msr, std::int16_t *out)
{
	VECTORVERSION(gsmsynthesisavx2, gsmsynthesisplain, gsmsynthesisplain, residual, was, now, v, msr, out);
}

static void gsmpredictionplain(std::int16_t *drp, std::int32_t lag, std::int32_t gain)
{
	for (int k = 0; k < 40; k++)
		drp[k] = std::int16_t(rounded(gain, drp[k - lag]));
}

#if defined(AVX2LOOPS)
// The lag is at least 40, so that no sample of the 40 waits on another:
// eight at a time, by PMULHRSW, whose product is `rounded`'s here (the gain
// is positive).
[[gnu::target("avx2")]] static void gsmpredictionavx2(std::int16_t *drp, std::int32_t lag, std::int32_t gain)
{
	const __m128i g = _mm_set1_epi16(std::int16_t(gain));
	for (int k = 0; k < 40; k += 8) {
		__m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(drp + k - lag));
		_mm_storeu_si128(reinterpret_cast<__m128i *>(drp + k), _mm_mulhrs_epi16(x, g));
	}
}
#endif

// GSM 6.10's long-term prediction of a subframe: its 40 samples at `drp`,
// each the one `lag` (40 to 120) before it times the gain (0 to 32767),
// rounded.
static void gsmprediction(std::int16_t *drp, std::int32_t lag, std::int32_t gain)
{
	VECTORVERSION(gsmpredictionavx2, gsmpredictionplain, gsmpredictionplain, drp, lag, gain);
}

// The rounded product of two fractions, -32768 times -32768 included.
static constexpr std::int16_t gsmmultr(std::int32_t a, std::int32_t b)
{
	if (a == -32768 && b == -32768)
		return 32767;
	return std::int16_t((a * b + 16384) >> 15);
}

// Up to 8 bytes from `p` on, the first least significant.
static std::uint64_t gsmbytes(const unsigned char *p, int count)
{
	std::uint64_t v = 0;
	for (int i = 0; i < count; i++)
		v |= std::uint64_t(p[i]) << (8 * i);
	return v;
}

// A pulse dequantised by a block maximum: the pulse scaled by the maximum's
// mantissa, rounded at the maximum's exponent.
static constexpr std::int16_t gsmpulse(std::int32_t maximum, std::int32_t pulse)
{
	constexpr std::int32_t fac[8] = {18431, 20479, 22527, 24575, 26623, 28671, 30719, 32767};
	std::int32_t exponent = maximum > 15 ? (maximum >> 3) - 1 : 0;
	std::int32_t mantissa = maximum - (exponent << 3);
	if (mantissa == 0) {
		exponent = -4;
		mantissa = 7;
	} else {
		while (mantissa <= 7) {
			mantissa = mantissa << 1 | 1;
			exponent--;
		}
		mantissa -= 8;
	}
	std::int32_t shift = 6 - exponent;
	std::int32_t half = shift > 0 ? 1 << (shift - 1) : 0;
	return std::int16_t(gsmadd(gsmmultr(fac[mantissa], (pulse * 2 - 7) * 4096), half) >> shift);
}

// Each pulse's value, by block maximum and pulse.
struct gsmpulsetable {
	std::int16_t value[64][8];
};

static constexpr gsmpulsetable makegsmpulsetable()
{
	gsmpulsetable t = {};
	for (int maximum = 0; maximum < 64; maximum++)
		for (int pulse = 0; pulse < 8; pulse++)
			t.value[maximum][pulse] = gsmpulse(maximum, pulse);
	return t;
}

static constexpr gsmpulsetable gsmpulses = makegsmpulsetable();

// Decodes into 160 samples the frame from bit `at` of a 65-byte block of
// Microsoft's packing: its parameters in order, each least significant bit
// first, the 36 bits of the coded log-area ratios, then the 56 of each of
// its four subframes: the lag, the gain, the grid position, the block
// maximum and the 13 pulses.
template <std::size_t at> static void decodegsmframe(const unsigned char *b, gsmstate &s, std::int16_t *out)
{
	static const std::int32_t gains[4] = {3277, 11469, 21299, 32767};
	static const std::int32_t mic[8] = {-32, -32, -16, -16, -8, -8, -4, -4};
	static const std::int32_t bias[8] = {0, 0, 2048, -2560, 94, -1792, -341, -1144};
	static const std::int32_t inverse[8] = {13107, 13107, 13107, 13107, 19223, 17476, 31454, 29708};

	// The long-term synthesis of each subframe: the residual one lag
	// before, scaled by the gain (never -32768), plus the subframe's
	// excitation, its pulses dequantised by the block maximum on every third
	// sample from the grid position. A lag outside 40...120 repeats the last
	// good one. The last frame's 120 samples of residual come first, so that
	// one lag before is always in `history`.
	std::int16_t history[120 + 160];
	std::memcpy(history, s.dp, sizeof s.dp);
	std::int16_t *residual = history + 120;
	for (int j = 0; j < 4; j++) {
		constexpr std::size_t first = at + 36;
		const std::size_t bit = first + 56 * std::size_t(j);
		std::uint64_t x = gsmbytes(b + bit / 8, first % 8 == 0 ? 7 : 8) >> (first % 8);
		std::int32_t lag = std::int32_t(x & 127);
		lag = lag >= 40 && lag <= 120 ? lag : s.nrp;
		s.nrp = std::int16_t(lag);
		std::int16_t *drp = residual + 40 * j;
		std::int32_t gain = gains[x >> 7 & 3];
		gsmprediction(drp, lag, gain);
		std::int16_t *grid = drp + (x >> 9 & 3);
		const std::int16_t *pulses = gsmpulses.value[x >> 11 & 63];
		for (int i = 0; i < 13; i++)
			grid[3 * i] = gsmadd(grid[3 * i], pulses[x >> (17 + 3 * i) & 7]);
	}
	std::memcpy(s.dp, history + 160, sizeof s.dp);

	// The short-term synthesis filter's log-area ratios.
	static const int larbits[8] = {6, 6, 5, 5, 4, 4, 3, 3};
	std::uint64_t x = gsmbytes(b + at / 8, 6) >> (at % 8);
	std::int16_t larpp[8];
	for (int i = 0; i < 8; i++) {
		std::int32_t larc = std::int32_t(x & ((1u << larbits[i]) - 1));
		x >>= larbits[i];
		std::int32_t t = gsmsub(gsmadd(larc, mic[i]) * 1024, bias[i] * 2);
		t = gsmmultr(inverse[i], t);
		larpp[i] = gsmadd(t, t);
	}
	gsmsynthesis(residual, s.larpp, larpp, s.v, s.msr, out);
	std::memcpy(s.larpp, larpp, sizeof larpp);
}

// GSM 6.10 in Microsoft's 65-byte blocks of two frames; a short block gives
// nothing.
std::size_t gsmsamples(std::size_t n)
{
	return n < 65 ? 0 : 320;
}

std::size_t decodegsm(const unsigned char *b, std::size_t n, gsmstate &s, std::int16_t *out)
{
	if (gsmsamples(n) == 0)
		return 0;
	decodegsmframe<0>(b, s, out);
	decodegsmframe<260>(b, s, out + 160);
	return 320;
}

std::size_t readgsm(inputpass &pass, const blockformat &f, gsmstate &gsm, sampleblocks &b)
{
	// Each frame goes on from the state the one before left: one at a time.
	auto decode = [&](const unsigned char *p, std::size_t n, std::int16_t *out) {
		return decodegsm(p, n, gsm, out);
	};
	return readblocks<4>(
	    pass, f, b,
	    [&](const unsigned char *p, std::int16_t *out) {
		    std::size_t samples = 0;
		    for (int j = 0; j < 4; j++)
			    samples += decode(p + f.bytes * std::size_t(j), f.bytes, out + samples);
		    return samples;
	    },
	    decode);
}
