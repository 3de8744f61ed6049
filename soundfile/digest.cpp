// The fold of a read into a pass's digest, in its versions.
#include "digestloops.h"

#include <cstring>

// The vector loops of the fold, over the whole groups of the read whose
// block is `block` from `f.folded` on: each moves `f.folded` on and returns
// how many bytes it took. Their loops over the vectors of a row are
// unrolled so that the lanes stay in registers; the rows stay a loop (see
// digestedgroups).
#if defined(AVX2LOOPS)
[[gnu::target("avx2")]] static std::size_t digestavx2(const unsigned char *block, readdigest &f)
{
	return digestedgroups(block, f, [](std::size_t, std::size_t, __m256i) __attribute__((target("avx2"))) {});
}
#endif

#if defined(SSE2LOOPS)
static std::size_t digestsse2(const unsigned char *block, readdigest &f)
{
	const unsigned char *p = block + f.folded;
	// Vector k holds lanes 2k and 2k + 1.
	__m128i s[8], w[8];
	for (int k = 0; k < 8; k++) {
		s[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(f.sum + 2 * k));
		w[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(f.weighted + 2 * k));
	}
	std::size_t groups = (f.bytes - f.folded) / digestgroup;
	for (std::size_t g = 0; g < groups; g++, p += digestgroup) {
#pragma GCC unroll 1
		for (int row = 0; row < 8; row += 2)
#pragma GCC unroll 8
			for (int k = 0; k < 8; k++) {
				const unsigned char *at = p + 128 * row + 16 * k;
				const std::uint64_t *key = digestkey.key + 16 * row + 2 * k;
				__m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
				__m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 128));
				__m128i m = _mm_xor_si128(x, _mm_load_si128(reinterpret_cast<const __m128i *>(key)));
				__m128i n = _mm_xor_si128(y, _mm_load_si128(reinterpret_cast<const __m128i *>(key + 16)));
				s[k] = _mm_add_epi64(s[k], _mm_add_epi64(_mm_add_epi64(x, y), _mm_madd_epi16(m, n)));
			}
#pragma GCC unroll 8
		for (int k = 0; k < 8; k++)
			w[k] = _mm_add_epi64(w[k], s[k]);
	}
	for (int k = 0; k < 8; k++) {
		_mm_storeu_si128(reinterpret_cast<__m128i *>(f.sum + 2 * k), s[k]);
		_mm_storeu_si128(reinterpret_cast<__m128i *>(f.weighted + 2 * k), w[k]);
	}
	f.folded += groups * digestgroup;
	return groups * digestgroup;
}
#endif

// Folds the group of 1 KiB at `group` into `f`'s lanes.
static void digestplaingroup(readdigest &f, const unsigned char *group)
{
	for (std::size_t row = 0; row < 8; row += 2)
		for (std::size_t l = 0; l < 16; l++) {
			std::uint64_t a, b;
			std::memcpy(&a, group + 128 * row + 8 * l, 8);
			std::memcpy(&b, group + 128 * row + 128 + 8 * l, 8);
			f.sum[l] += digestpair(a, b, digestkey.key[16 * row + l], digestkey.key[16 * row + 16 + l]);
		}
	for (int l = 0; l < 16; l++)
		f.weighted[l] += f.sum[l];
}

// Folds `n` bytes at `bytes` as one read into `digest`.
static std::uint64_t foldbatch(std::uint64_t digest, const unsigned char *bytes, std::size_t n)
{
	readdigest f = {.sum = {}, .weighted = {}, .bytes = n, .folded = 0, .pending = true};
	return mixread(digest, f, bytes);
}

void startstream(streamdigest &d)
{
	d.digest = 0;
	d.held = 0;
}

void digeststream(streamdigest &d, const void *bytes, std::size_t n)
{
	auto p = static_cast<const unsigned char *>(bytes);
	if (d.held > 0) {
		std::size_t take = n < streambatch - d.held ? n : streambatch - d.held;
		std::memcpy(d.carry + d.held, p, take);
		d.held += take;
		p += take;
		n -= take;
		if (d.held < streambatch)
			return;
		d.digest = foldbatch(d.digest, d.carry, streambatch);
		d.held = 0;
	}
	for (; n >= streambatch; p += streambatch, n -= streambatch)
		d.digest = foldbatch(d.digest, p, streambatch);
	std::memcpy(d.carry, p, n);
	d.held = n;
}

std::uint64_t streamend(streamdigest &d)
{
	if (d.held > 0)
		d.digest = foldbatch(d.digest, d.carry, d.held);
	d.held = 0;
	return d.digest;
}

// The read is mixed into the digest by multiply and xor.
std::uint64_t mixread(std::uint64_t digest, readdigest &f, const unsigned char *bytes)
{
	(void)VECTORVERSION(digestavx2, digestsse2, novector, bytes, f);
	// Whole groups, in a loop that the compiler can vectorise, then the
	// last one, shorter, padded.
	std::size_t i = f.folded;
	for (; i + digestgroup <= f.bytes; i += digestgroup)
		digestplaingroup(f, bytes + i);
	if (i < f.bytes) {
		unsigned char last[digestgroup] = {};
		std::memcpy(last, bytes + i, f.bytes - i);
		digestplaingroup(f, last);
	}
	for (int l = 0; l < 16; l++) {
		digest = (digest ^ f.sum[l]) * 0x9e3779b97f4a7c15u;
		digest = (digest ^ f.weighted[l] ^ (digest >> 29)) * 0xbf58476d1ce4e5b9u;
	}
	return digest ^ f.bytes;
}

