// The values of each encoding's samples: one-byte PCM and the G.711
// expansions, 24-bit samples, samples in containers wider than themselves,
// the block decoders of IMA ADPCM, Microsoft ADPCM and GSM 6.10, with the
// fixed-point arithmetic of GSM 6.10.
#ifndef CODECS_H
#define CODECS_H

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

// Moves the `width` low-order bytes of each of `n` units of `container`
// bytes at `p`, in host order, to `width` bytes apart from `p` on, in place.
void unpackcontainers(unsigned char *p, std::size_t container, std::size_t width, std::size_t n);

// Widens in place each of `n` units of `container` bytes at `p`, in host
// order, to an 8-byte unit that holds the value of its `width` low-order
// bytes, unsigned (see widevalue).
void widencontainers(unsigned char *p, std::size_t container, std::size_t width, std::size_t n);

// How the blocks of a block encoding are laid out: the bytes of a block, the
// samples a whole block gives, of every channel, and the channels, whose
// samples come interleaved; Microsoft ADPCM predicts with the file's own
// coefficient pairs.
struct blockformat {
	std::size_t bytes;
	std::size_t samples;
	unsigned channels;
	unsigned pairs;
	std::int16_t coefficients[256][2];
};

// Each decoder decodes one block from the `n` bytes at `block` (n at most
// the block's size: a file's last block may be short) into interleaved
// 16-bit samples at `out`, which has room for a whole block's; and returns
// how many samples it gave, of every channel.
std::size_t decodeima(const blockformat &f, const unsigned char *block, std::size_t n, std::int16_t *out);
std::size_t decodems(const blockformat &f, const unsigned char *block, std::size_t n, std::int16_t *out);
// The same for eight (IMA ADPCM) or four (Microsoft ADPCM) whole blocks one
// after another at `blocks`, whose samples follow one another at `out`:
// faster, since they are decoded in step.
std::size_t decodeimaeight(const blockformat &f, const unsigned char *blocks, std::int16_t *out);
std::size_t decodemsfour(const blockformat &f, const unsigned char *blocks, std::int16_t *out);

// The state that GSM 6.10 carries from frame to frame; a value-initialised
// one is that of the start of the samples. Its blocks are Microsoft's 65
// bytes of two frames, mono.
struct gsmstate {
	std::int16_t dp[120];    // the reconstructed residual of the last 120 samples
	std::int16_t larpp[8];   // the previous frame's decoded reflection parameters
	std::int16_t v[9];       // the short-term synthesis filter's memory
	std::int16_t nrp = 40;   // the last good long-term lag
	std::int16_t msr;        // the de-emphasis filter's memory
};
std::size_t decodegsm(const unsigned char *block, std::size_t n, gsmstate &gsm, std::int16_t *out);

constexpr std::int32_t clamp16(std::int32_t v)
{
	return v < -32768 ? -32768 : v > 32767 ? 32767 : v;
}

// GSM 6.10 decodes in the 16-bit fixed-point arithmetic of its description:
// sums saturate, and products of fractions round. `rounded` is the product
// for factors that are not both -32768, whose rounded product always fits:
// the filters' coefficients, never -32768, take this one.
constexpr std::int16_t gsmadd(std::int32_t a, std::int32_t b)
{
	return std::int16_t(clamp16(a + b));
}

constexpr std::int16_t gsmsub(std::int32_t a, std::int32_t b)
{
	return std::int16_t(clamp16(a - b));
}

constexpr std::int32_t rounded(std::int32_t a, std::int32_t b)
{
	return (a * b + 16384) >> 15;
}

#endif
