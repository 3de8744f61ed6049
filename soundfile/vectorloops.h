// The one front door to the vector versions of the kernels: the build's
// settings, the intrinsics, and the choice among a kernel's versions, made
// once per run.
#ifndef VECTORLOOPS_H
#define VECTORLOOPS_H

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

// VECTORVERSION(avx2, sse2, plain, arguments) calls the version of a kernel
// that this run takes: `avx2` where the CPU has AVX2, `sse2` on other x86-64
// hosts, `plain` elsewhere; the names of the versions a build lacks are
// never looked up. A hand-written vector loop takes whole vectors and
// returns how many elements it took, and a scalar loop does the rest: its
// plain version is novector, which takes none,
//
//     std::size_t i = VECTORVERSION(peak16avx2, peak16sse2, novector, arguments);
//     for (; i < n; i++) ...
//
// A plain loop that the compiler vectorises is compiled twice instead, for
// any host and with [[gnu::target("avx2")]], and is its own SSE2 and plain
// version; a kernel with an AVX2 version alone has the plain one as its
// SSE2 version.
#if defined(AVX2LOOPS)
#define VECTORVERSION(avx2, sse2, plain, ...) (avx2run ? avx2(__VA_ARGS__) : sse2(__VA_ARGS__))
#elif defined(SSE2LOOPS)
#define VECTORVERSION(avx2, sse2, plain, ...) sse2(__VA_ARGS__)
#else
#define VECTORVERSION(avx2, sse2, plain, ...) plain(__VA_ARGS__)
#endif

template <class... Arguments>
constexpr std::size_t novector(const Arguments &...)
{
	return 0;
}

#endif
