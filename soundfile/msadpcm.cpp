// Microsoft ADPCM, as WAV files hold it, with the file's own coefficient
// pairs.
#include "msadpcm.h"
#include "samplevalues.h"
#include "vectorloops.h"

#include <cstdio>

// A 16-bit field of the fmt chunk, in the file's byte order.
static unsigned field16(const unsigned char *p, bool bigendian)
{
	return bigendian ? unsigned(p[0]) << 8 | p[1] : unsigned(p[1]) << 8 | p[0];
}

bool msformat(blockformat &f, unsigned bits, const unsigned char *fmt, std::size_t n, std::uint64_t length,
              std::size_t extension, bool bigendian, char *why, std::size_t size)
{
	std::size_t channels = f.channels, blockalign = f.bytes;
	if (bits != 4 || blockalign < 7 * channels) {
		std::snprintf(why, size, "Microsoft ADPCM of %u bits in blocks of %zu bytes for %zu channels is not read",
		              bits, blockalign, channels);
		return false;
	}
	// The extension holds the samples per block, the number of coefficient
	// pairs and the pairs; the pairs are those that the chunk holds,
	// whatever its size field says.
	std::size_t pairs = n >= extension + 4 ? field16(fmt + extension + 2, bigendian) : 0;
	if (pairs == 0 || length < extension + 4 + 4 * pairs) {
		std::snprintf(why, size, "its Microsoft ADPCM fmt chunk does not hold its coefficient pairs");
		return false;
	}
	f.samples = (2 + 2 * (blockalign - 7 * channels) / channels) * channels;
	f.pairs = unsigned(pairs < 256 ? pairs : 256);
	for (unsigned k = 0; k < 2 * f.pairs; k++)
		f.coefficients[k / 2][k % 2] = std::int16_t(std::uint16_t(field16(fmt + extension + 4 + 2 * k, bigendian)));
	return true;
}

// Microsoft ADPCM's predictors of four mono blocks decoded in step, block
// j in place j: the coefficient pair, the delta and the last two samples.
struct mslanes {
	std::int32_t c1[4], c2[4], delta[4], s1[4], s2[4];
};

// The samples of `nibbles` nibbles of each of four mono blocks, whose
// nibbles start at `data` and each `n` bytes after, high nibble first,
// into `out` and each `samples` samples after. Its versions return whether
// they decoded them: novector, where the run has none, does not, and the
// caller's loop does.
#if defined(AVX2LOOPS)
// Each block in a 32-bit lane. PMADDWD takes the last two samples, 16 bits
// each, with the coefficients: its sum wraps at 32 bits as the decoder's
// does, and so do PMULLD's products and PADDD's sums. The eight nibbles of a
// block's next four bytes come from one 32-bit word per block.
[[gnu::target("avx2")]] static bool msnibblesavx2(const mslanes &s, const unsigned char *data, std::size_t n,
                                                std::size_t nibbles, std::int16_t *out, std::size_t samples)
{
	const __m256i adaptlow = _mm256_setr_epi32(230, 230, 230, 230, 307, 409, 512, 614);
	const __m256i adapthigh = _mm256_setr_epi32(768, 614, 512, 409, 307, 230, 230, 230);
	const __m128i fifteen = _mm_set1_epi32(15), eight = _mm_set1_epi32(8), sixteen = _mm_set1_epi32(16);
	const __m128i low = _mm_set1_epi32(-32768), high = _mm_set1_epi32(32767);
	// The pairs of 16-bit values that PMADDWD multiplies, the first of each
	// in the low half.
	std::int32_t c[4], last[4];
	for (int j = 0; j < 4; j++) {
		c[j] = (s.c1[j] & 0xffff) | s.c2[j] * 65536;
		last[j] = (s.s1[j] & 0xffff) | s.s2[j] * 65536;
	}
	const __m128i coefficients = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c));
	__m128i pair = _mm_loadu_si128(reinterpret_cast<const __m128i *>(last));
	__m128i delta = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.delta));
	// A chunk's samples, by nibble then block, before they go to their blocks.
	alignas(16) std::int32_t chunk[256][4];
	for (std::size_t from = 0; from < nibbles; from += 256) {
		std::size_t count = nibbles - from < 256 ? nibbles - from : 256;
		for (std::size_t k = 0; k < count; k += 8) {
			std::size_t bytes = (count - k) / 2 < 4 ? (count - k) / 2 : 4;
			std::uint32_t words[4];
			for (std::size_t j = 0; j < 4; j++) {
				const unsigned char *p = data + j * n + (from + k) / 2;
				std::uint32_t w = 0;
				for (std::size_t b = 0; b < bytes; b++)
					w |= std::uint32_t(p[b]) << (8 * b);
				words[j] = w;
			}
			__m128i word = _mm_loadu_si128(reinterpret_cast<const __m128i *>(words));
			std::size_t steps = count - k < 8 ? count - k : 8;
			for (std::size_t t = 0; t < steps; t++) {
				int shift = int(8 * (t / 2) + (t % 2 == 0 ? 4 : 0));
				__m128i nibble = _mm_and_si128(_mm_srl_epi32(word, _mm_cvtsi32_si128(shift)), fifteen);
				// The nibble's value as 4-bit two's complement.
				__m128i sign = _mm_srai_epi32(_mm_slli_epi32(nibble, 28), 28);
				__m128i predicted = _mm_srai_epi32(_mm_madd_epi16(pair, coefficients), 8);
				__m128i v = _mm_add_epi32(predicted, _mm_mullo_epi32(sign, delta));
				v = _mm_min_epi32(_mm_max_epi32(v, low), high);
				_mm_store_si128(reinterpret_cast<__m128i *>(chunk[k + t]), v);
				pair = _mm_blend_epi16(_mm_slli_epi32(pair, 16), v, 0x55);
				__m256i index = _mm256_castsi128_si256(nibble);
				__m128i adapt = _mm_blendv_epi8(
				    _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(adaptlow, index)),
				    _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(adapthigh, index)),
				    _mm_cmpeq_epi32(_mm_and_si128(nibble, eight), eight));
				delta = _mm_max_epi32(_mm_srai_epi32(_mm_mullo_epi32(adapt, delta), 8), sixteen);
			}
		}
		for (std::size_t j = 0; j < 4; j++)
			for (std::size_t k = 0; k < count; k++)
				out[j * samples + from + k] = std::int16_t(chunk[k][j]);
	}
	return true;
}
#endif

std::size_t mssamples(const blockformat &f, std::size_t n)
{
	std::size_t channels = f.channels;
	return n < 7 * channels ? 0 : (2 * channels + 2 * (n - 7 * channels)) / channels * channels;
}

// Microsoft ADPCM: a predictor byte per channel, then a 16-bit delta, the
// second sample and the first sample per channel, each field for every
// channel in turn; the block gives the first sample, then the second, then
// one sample per nibble, high nibble first, the channels alternating. A
// short block gives the whole frames whose nibbles it holds. `K` blocks of
// `n` bytes each are decoded in step, as for IMA ADPCM.
template <std::size_t K>
static std::size_t msblocks(const blockformat &f, const unsigned char *b, std::size_t n, std::int16_t *out)
{
	static const std::int32_t adapt[16] = {230, 230, 230, 230, 307, 409, 512, 614,
	                                       768, 614, 512, 409, 307, 230, 230, 230};
	std::size_t channels = f.channels;
	if (n < 7 * channels)
		return 0;
	std::size_t samples = mssamples(f, n), nibbles = samples - 2 * channels;
	const unsigned char *data = b + 7 * channels;
	for (std::size_t c = 0; c < channels; c++) {
		std::int32_t c1[K], c2[K], delta[K], s1[K], s2[K];
		for (std::size_t j = 0; j < K; j++) {
			const unsigned char *block = b + j * n;
			std::int16_t *o = out + j * samples;
			unsigned pair = block[c] < f.pairs ? block[c] : 0;
			c1[j] = f.coefficients[pair][0];
			c2[j] = f.coefficients[pair][1];
			delta[j] = signed16(block + channels + 2 * c);
			s1[j] = signed16(block + 3 * channels + 2 * c);
			s2[j] = signed16(block + 5 * channels + 2 * c);
			o[c] = std::int16_t(s2[j]);
			o[channels + c] = std::int16_t(s1[j]);
		}
		if constexpr (K == 4) {
			mslanes m;
			for (std::size_t j = 0; j < K; j++) {
				m.c1[j] = c1[j];
				m.c2[j] = c2[j];
				m.delta[j] = delta[j];
				m.s1[j] = s1[j];
				m.s2[j] = s2[j];
			}
			if (channels == 1 && VECTORVERSION(msnibblesavx2, novector, novector, m, data, n, nibbles, out + 2, samples))
				continue;
		}
		for (std::size_t k = c; k < nibbles; k += channels)
#pragma GCC unroll 4
			for (std::size_t j = 0; j < K; j++) {
				unsigned nibble = (data[j * n + k / 2] >> (k % 2 == 0 ? 4 : 0)) & 15;
				std::int32_t sign = nibble >= 8 ? std::int32_t(nibble) - 16 : std::int32_t(nibble);
				std::int32_t predicted = wrap32(std::int64_t(s1[j]) * c1[j] + std::int64_t(s2[j]) * c2[j]) >> 8;
				std::int32_t v = clamp16(wrap32(std::int64_t(predicted) + wrap32(std::int64_t(sign) * delta[j])));
				s2[j] = s1[j];
				s1[j] = v;
				out[j * samples + 2 * channels + k] = std::int16_t(v);
				delta[j] = wrap32(std::int64_t(adapt[nibble]) * delta[j]) >> 8;
				delta[j] = delta[j] < 16 ? 16 : delta[j];
			}
	}
	return K * samples;
}

std::size_t decodems(const blockformat &f, const unsigned char *b, std::size_t n, std::int16_t *out)
{
	return msblocks<1>(f, b, n, out);
}

std::size_t decodemsfour(const blockformat &f, const unsigned char *b, std::int16_t *out)
{
	return msblocks<4>(f, b, f.bytes, out);
}

std::size_t readms(inputpass &pass, const blockformat &f, sampleblocks &b)
{
	return readblocks<4>(
	    pass, f, b, [&](const unsigned char *p, std::int16_t *out) { return decodemsfour(f, p, out); },
	    [&](const unsigned char *p, std::size_t n, std::int16_t *out) { return decodems(f, p, n, out); });
}
