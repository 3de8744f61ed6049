// The kernels of the plain encodings, over whole blocks of samples: integer
// PCM of every width, IEEE floats, A-law and mu-law, in their vector
// versions.
#ifndef PLAINLOOPS_H
#define PLAINLOOPS_H

#include <cstddef>
#include <cstdint>

#include "digest.h"

// The kernels of the passes, over `n` samples at a time. A peak kernel
// returns the largest magnitude among its samples, or `peak` when none is
// greater; a conversion kernel divides each sample by `peak` into `out`,
// correctly rounded to single precision. A kernel given a `fold` is handed
// the block of that read, whose whole groups it may fold as it loads them.

// Floats: a NaN never counts, an infinity only when `limit` is infinite
// (float32) or never (float64).
float largestmagnitude(const float *v, std::size_t n, float peak, float limit, readdigest &fold);
double largestmagnitude64(const double *v, std::size_t n, double peak, readdigest &fold);

// 16-bit samples; and 24-bit ones, packed in 3 bytes (the vector loops read
// up to 4 bytes past the last) or in the low bytes of 32-bit units.
std::int32_t peak16(const std::int16_t *v, std::size_t n, std::int32_t peak, readdigest &fold);
std::uint32_t peak24(const unsigned char *b, std::size_t n, std::uint32_t peak, readdigest &fold);
std::uint32_t peak24of32(const std::int32_t *v, std::size_t n, std::uint32_t peak);
std::uint32_t peak32(const std::int32_t *v, std::size_t n, std::uint32_t peak);
// Samples of `width` bytes (5 to 8) widened to 8-byte units.
std::uint64_t peakwide(const std::uint64_t *v, std::size_t n, std::size_t width, std::uint64_t peak);

// One-byte samples, by a key that orders them so that the largest magnitude
// is at one end of the keys' range: each byte's key is (byte ^ flip) & mask,
// and `high` and `low` become the largest and smallest key among the `n`
// and those they held.
void bytekeys(const unsigned char *b, std::size_t n, unsigned flip, unsigned mask, unsigned &high, unsigned &low,
              readdigest &fold);

// Samples and peaks of up to 24 bits and float32 peaks are exact in single
// precision, whose correctly rounded quotient is the exact quotient rounded
// once, as the double-precision one rounded to single would be (53 bits are
// more than 2 * 24 + 2): those divide in single precision, the rest in
// double. A NaN sample gives the quiet NaN.
void convert16(const std::int16_t *v, float *out, std::size_t n, float peak, readdigest &fold);
void convert24(const unsigned char *b, float *out, std::size_t n, float peak, readdigest &fold);
void convert24of32(const std::int32_t *v, float *out, std::size_t n, float peak);
void convert32(const std::int32_t *v, float *out, std::size_t n, double peak);
void convertwide(const std::uint64_t *v, float *out, std::size_t n, std::size_t width, double peak);
void convertfloats(const float *v, float *out, std::size_t n, float peak, readdigest &fold);
void convertdoubles(const double *v, float *out, std::size_t n, double peak, readdigest &fold);
// One-byte samples: PCM, each byte ^ flip read as a signed byte (0x80 for
// unsigned PCM, 0 for signed), and the G.711 laws, expanded to their linear
// values where the vector loops can, and otherwise looked up in `floats`,
// which holds the quotient for each of the 256 bytes.
void convert8(const unsigned char *b, float *out, std::size_t n, unsigned flip, float peak, readdigest &fold);
void convertalawbytes(const unsigned char *b, float *out, std::size_t n, float peak, const float floats[256],
                 readdigest &fold);
void convertmulawbytes(const unsigned char *b, float *out, std::size_t n, float peak, const float floats[256],
                  readdigest &fold);


#endif
