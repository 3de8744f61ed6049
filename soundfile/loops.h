// The loops that run over whole blocks, in the version each run picks: AVX2
// where the CPU has it, SSE2 on other x86-64 hosts, plain C++ elsewhere;
// with the float peak kernel and the byte reversal of units that both
// converters use.
#ifndef LOOPS_H
#define LOOPS_H

#include <cstddef>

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

// The largest magnitude among the `n` floats at `v` that is greater than
// `peak` and at most `limit`, or `peak` when there is none: a NaN never
// counts, an infinity only when `limit` is infinite.
float largestmagnitude(const float *v, std::size_t n, float peak, float limit);

// Converts each `width`-byte unit of `buf` between the byte order it is
// stored in (big-endian with `bigendian`) and the host's, in place: the two
// directions are the same byte reversal.
void hostorder(unsigned char *buf, std::size_t width, std::size_t units, bool bigendian);

#endif
