// The sample_checksum of NIST SPHERE files: the sum, modulo 65536, of their
// samples as stored.
#ifndef SPHERECHECKSUM_H
#define SPHERECHECKSUM_H

#include <cstddef>
#include <cstdint>

// `sum` with the `n` bytes at `bytes` taken in: as bytes (mu-law, A-law) when
// `width` is 1, or as 16-bit values in the byte order that `bigendian` says,
// of which `n` holds whole ones. Only its low 16 bits are the checksum.
std::uint32_t spheresum(const unsigned char *bytes, std::size_t n, std::size_t width, bool bigendian,
                        std::uint32_t sum);

#endif
