// The fold of the digest's groups, for the kernels that fold a read as they
// load it: the keys of a group's places, the fold of a pair of words, and
// the AVX2 loops that fold whole groups.
#ifndef DIGESTLOOPS_H
#define DIGESTLOOPS_H

#include <cstddef>
#include <cstdint>

#include "digest.h"
#include "vectorloops.h"

// The keys of the 128 places of a group, from a splitmix64 sequence: any
// fixed keys would do, as long as they differ from place to place and none
// of their 16-bit pieces is 0, so that in words of zeros (silence, in most
// encodings) no piece's partner is 0.
struct digestkeys {
	alignas(32) std::uint64_t key[digestgroup / 8];
};
constexpr digestkeys makedigestkeys()
{
	digestkeys k{};
	std::uint64_t x = 0;
	for (std::uint64_t &key : k.key) {
		x += 0x9e3779b97f4a7c15u;
		std::uint64_t z = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
		key = z ^ (z >> 31);
	}
	return k;
}
inline constexpr digestkeys digestkey = makedigestkeys();
constexpr bool nozeropiece(const digestkeys &k)
{
	for (std::uint64_t key : k.key)
		for (int piece = 0; piece < 64; piece += 16)
			if (((key >> piece) & 0xffffu) == 0)
				return false;
	return true;
}
static_assert(nozeropiece(digestkey));

// What the words `a` and `b` of one lane, in rows 2q and 2q + 1, with the
// keys of their places, add to their lane. The 16-bit products fit in 32
// bits; their sums wrap as PMADDWD's do (only the sum of two products of
// -32768 by -32768 does).
inline std::uint64_t digestpair(std::uint64_t a, std::uint64_t b, std::uint64_t akey, std::uint64_t bkey)
{
	std::uint64_t m = a ^ akey, n = b ^ bkey, products = 0;
	for (int half = 0; half < 64; half += 32) {
		std::uint32_t sum = 0;
		for (int piece = half; piece < half + 32; piece += 16)
			sum += std::uint32_t(std::int32_t(std::int16_t(std::uint16_t(m >> piece))) *
			                     std::int32_t(std::int16_t(std::uint16_t(n >> piece))));
		products |= std::uint64_t(sum) << half;
	}
	return a + b + products;
}

#if defined(AVX2LOOPS)
// digestpair for the four pairs of words of `x` and `y`, whose keys are at
// `key` and 16 words on.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i digestpairs(__m256i x, __m256i y, const std::uint64_t *key)
{
	__m256i m = _mm256_xor_si256(x, _mm256_load_si256(reinterpret_cast<const __m256i *>(key)));
	__m256i n = _mm256_xor_si256(y, _mm256_load_si256(reinterpret_cast<const __m256i *>(key + 16)));
	return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_madd_epi16(m, n));
}

// The AVX2 loop of a kernel over the whole groups of the read `fold`, whose
// block holds the elements at `block`: folds each 32 bytes as it loads
// them, and has `vector(i, k, x)` do the kernel's work on the 32 bytes `x`
// that begin with element i, the k-th of four in their row. Returns how
// many elements it took. The lanes stay in registers, vector k holding
// lanes 4k to 4k + 3, the words at bytes 32k to 32k + 31 of every 128. The
// rows stay a loop: unrolled, they let the compiler regroup a group's adds
// into a tree whose partial sums do not fit in the registers.
template <class T, class Vector>
[[gnu::target("avx2"), gnu::always_inline]] inline std::size_t digestedgroups(const T *block, readdigest &fold,
                                                                           Vector vector)
{
	static_assert(32 % sizeof(T) == 0);
	constexpr std::size_t size = sizeof(T);
	auto p = reinterpret_cast<const unsigned char *>(block);
	__m256i sum[4], weighted[4];
	for (int k = 0; k < 4; k++) {
		sum[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(fold.sum + 4 * k));
		weighted[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(fold.weighted + 4 * k));
	}
	std::size_t groups = (fold.bytes - fold.folded) / digestgroup;
	for (std::size_t g = 0, first = fold.folded / size; g < groups; g++, first += digestgroup / size) {
#pragma GCC unroll 1
		for (std::size_t row = 0; row < 8; row += 2)
#pragma GCC unroll 4
			for (std::size_t k = 0; k < 4; k++) {
				std::size_t i = first + (128 * row + 32 * k) / size, j = i + 128 / size;
				__m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i * size));
				__m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + j * size));
				sum[k] = _mm256_add_epi64(sum[k], digestpairs(x, y, digestkey.key + 16 * row + 4 * k));
				vector(i, k, x);
				vector(j, k, y);
			}
#pragma GCC unroll 4
		for (int k = 0; k < 4; k++)
			weighted[k] = _mm256_add_epi64(weighted[k], sum[k]);
	}
	for (int k = 0; k < 4; k++) {
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(fold.sum + 4 * k), sum[k]);
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(fold.weighted + 4 * k), weighted[k]);
	}
	fold.folded += groups * digestgroup;
	return groups * digestgroup / size;
}

// The same for a kernel whose elements do not divide 32 bytes (3-byte
// samples): after each group, `group(end)` does the kernel's work on the
// elements that end by byte `end` of the block, which the fold has just
// brought into the first level cache. Returns how many bytes it folded.
template <class Group>
[[gnu::target("avx2"), gnu::always_inline]] inline std::size_t digestedspans(const unsigned char *block,
                                                                          readdigest &fold, Group group)
{
	__m256i sum[4], weighted[4];
	for (int k = 0; k < 4; k++) {
		sum[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(fold.sum + 4 * k));
		weighted[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(fold.weighted + 4 * k));
	}
	std::size_t groups = (fold.bytes - fold.folded) / digestgroup;
	for (std::size_t g = 0, first = fold.folded; g < groups; g++, first += digestgroup) {
#pragma GCC unroll 1
		for (std::size_t row = 0; row < 8; row += 2)
#pragma GCC unroll 4
			for (std::size_t k = 0; k < 4; k++) {
				const unsigned char *at = block + first + 128 * row + 32 * k;
				auto x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
				auto y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 128));
				sum[k] = _mm256_add_epi64(sum[k], digestpairs(x, y, digestkey.key + 16 * row + 4 * k));
			}
#pragma GCC unroll 4
		for (int k = 0; k < 4; k++)
			weighted[k] = _mm256_add_epi64(weighted[k], sum[k]);
		group(first + digestgroup);
	}
	for (int k = 0; k < 4; k++) {
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(fold.sum + 4 * k), sum[k]);
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(fold.weighted + 4 * k), weighted[k]);
	}
	fold.folded += groups * digestgroup;
	return groups * digestgroup;
}
#endif

#endif
