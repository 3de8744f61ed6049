// The values of samples, which the plain encodings' kernels and the codecs
// share: one-byte PCM and the G.711 expansions, 24-bit samples, wide
// samples, and the 16-bit range.
#ifndef SAMPLEVALUES_H
#define SAMPLEVALUES_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The values of one-byte samples: unsigned PCM, with 128 as zero, as WAV
// files store it; signed PCM; and G.711 bytes as their 16-bit linear values,
// as sox and ffmpeg give them (full scale is 32256 for A-law and 32124 for
// mu-law).
std::int32_t unsigned8value(unsigned byte);
std::int32_t signed8value(unsigned byte);
std::int32_t alawvalue(unsigned byte);
std::int32_t mulawvalue(unsigned byte);

// A 24-bit sample from the 3 bytes at `p`, in host order; the fourth byte
// read is outside the sample and shifted out.
inline std::int32_t sample24(const unsigned char *p)
{
	std::uint32_t u;
	std::memcpy(&u, p, 4);
	if constexpr (std::endian::native == std::endian::little)
		u <<= 8;
	return std::int32_t(u) >> 8;
}

// The 24-bit sample held in the low 24 bits of a 32-bit unit in host order,
// as 24-bit samples in 4-byte containers come.
inline std::int32_t sample24of32(std::int32_t unit)
{
	return std::int32_t(std::uint32_t(unit) << 8) >> 8;
}

// The value of a wide sample (5 to 8 bytes): the `width` low-order bytes of
// `u`, signed.
inline std::int64_t widevalue(std::uint64_t u, std::size_t width)
{
	unsigned shift = unsigned(64 - 8 * width);
	return std::int64_t(u << shift) >> shift;
}

constexpr std::int32_t clamp16(std::int32_t v)
{
	return v < -32768 ? -32768 : v > 32767 ? 32767 : v;
}

#endif
