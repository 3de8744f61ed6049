// The loops that run over whole blocks, in the version each run picks: AVX2
// where the CPU has it, SSE2 on other x86-64 hosts, plain C++ elsewhere;
// with the float peak kernel and the byte reversal of units that both
// converters use.
#ifndef LOOPS_H
#define LOOPS_H

#include <bit>
#include <cstddef>
#include <cstdint>

// A build can force one version (FLOATWAV_LOOPS in CMake): FLOATWAV_PLAIN,
// FLOATWAV_SSE2 or FLOATWAV_AVX2, the last for hosts known to have it.
#if defined(__SSE2__) && !defined(FLOATWAV_PLAIN)
#define SSE2LOOPS
#include <emmintrin.h>
#if defined(__x86_64__) && !defined(FLOATWAV_SSE2)
#define AVX2LOOPS
#include <immintrin.h>
#endif
#endif
#if defined(FLOATWAV_AVX2) && !defined(AVX2LOOPS)
#error "FLOATWAV_AVX2 needs an x86-64 build with SSE2"
#endif

// Whether this run takes the AVX2 loops: the CPU is asked once, as the
// program starts.
extern const bool avx2run;

// A kernel comes as its vector loops, nameavx2 and namesse2, which take
// whole vectors and return how many elements they took, and a scalar loop
// that does the rest, the whole of it where there are no vector loops:
//
//     std::size_t i = VECTORLOOP(name, arguments);
//     for (; i < n; i++) ...
#if defined(AVX2LOOPS)
#define VECTORLOOP(name, ...) (avx2run ? name##avx2(__VA_ARGS__) : name##sse2(__VA_ARGS__))
#elif defined(SSE2LOOPS)
#define VECTORLOOP(name, ...) name##sse2(__VA_ARGS__)
#else
#define VECTORLOOP(name, ...) std::size_t(0)
#endif

// Plain loops that the compiler vectorises are compiled twice instead, as
// `name` for any host and as nameavx2 with [[gnu::target("avx2")]];
// AVX2VERSION(name, arguments) calls the one this run takes.
#if defined(AVX2LOOPS)
#define AVX2VERSION(name, ...) (avx2run ? name##avx2(__VA_ARGS__) : name(__VA_ARGS__))
#else
#define AVX2VERSION(name, ...) name(__VA_ARGS__)
#endif

// The fold of one read of a pass into the pass's digest, while it is made.
// Each of 16 lanes sums the 8-byte words at its places (word j goes to lane
// j % 16, a final short word padded with zeros), and at the end of every
// group of 1 KiB, and at the end of the read, adds its sum to its weighted
// sum, which so weighs each group by its place. Only changes are to be told
// apart, not files made to collide: a swap of two words 128 bytes apart or
// a multiple of that within one group goes unseen.
//
// A kernel that loads every byte of a read anyway may fold its whole groups
// in the same loop (foldedgroups); a separate loop would have to load them
// all again, which costs more than the kernel's own work on some of them.
// What it leaves, the pass folds (foldread).
constexpr std::size_t foldgroup = 1024;
struct readfold {
	std::uint64_t sum[16], weighted[16];
	std::size_t bytes;  // of the read, as read, from the start of its block
	std::size_t folded; // of those, folded so far: whole groups from the start
	bool pending;       // the pass has yet to fold the rest and mix it in
};

#if defined(AVX2LOOPS)
// The AVX2 loop of a kernel over the whole groups of the read `fold`, whose
// block holds the elements at `block`: folds each 32 bytes as it loads
// them, and has `vector(i, k, x)` do the kernel's work on the 32 bytes `x`
// that begin with element i, the k-th of four in their row. Returns how
// many elements it took. The lanes stay in registers, vector k holding
// lanes 4k to 4k + 3, the words at bytes 32k to 32k + 31 of every 128.
template <class T, class Vector>
[[gnu::target("avx2"), gnu::always_inline]] inline std::size_t foldedgroups(const T *block, readfold &fold,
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
	std::size_t groups = (fold.bytes - fold.folded) / foldgroup;
	for (std::size_t g = 0, first = fold.folded / size; g < groups; g++, first += foldgroup / size) {
#pragma GCC unroll 8
		for (std::size_t row = 0; row < 8; row++)
#pragma GCC unroll 4
			for (std::size_t k = 0; k < 4; k++) {
				std::size_t i = first + (128 * row + 32 * k) / size;
				__m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i * size));
				sum[k] = _mm256_add_epi64(sum[k], x);
				vector(i, k, x);
			}
#pragma GCC unroll 4
		for (int k = 0; k < 4; k++)
			weighted[k] = _mm256_add_epi64(weighted[k], sum[k]);
	}
	for (int k = 0; k < 4; k++) {
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(fold.sum + 4 * k), sum[k]);
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(fold.weighted + 4 * k), weighted[k]);
	}
	fold.folded += groups * foldgroup;
	return groups * foldgroup / size;
}
#endif

// The largest magnitude among the `n` floats at `v` that is greater than
// `peak` and at most `limit`, or `peak` when there is none: a NaN never
// counts, an infinity only when `limit` is infinite. With `fold`, the floats
// are the block of that read, whose whole groups it may fold.
float largestmagnitude(const float *v, std::size_t n, float peak, float limit);
float largestmagnitude(const float *v, std::size_t n, float peak, float limit, readfold &fold);

// Whether units of `width` bytes, stored big-endian with `bigendian` and
// little-endian without, are in another byte order than the host's.
inline bool otherorder(std::size_t width, bool bigendian)
{
	return width > 1 && bigendian != (std::endian::native == std::endian::big);
}

// Converts each `width`-byte unit of `buf` between the byte order it is
// stored in and the host's, in place: the two directions are the same byte
// reversal.
void hostorder(unsigned char *buf, std::size_t width, std::size_t units, bool bigendian);

#endif
