// What the module knows of each encoding's samples: the format record that
// the readers of a file's header fill, the G.711 expansions, 24-bit samples
// and samples in containers wider than themselves.
#ifndef CODECS_H
#define CODECS_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "input.h"

// The encodings that the readers know: integer PCM of one byte (unsigned, with
// 128 as zero, as WAV files store it, or signed), of 2, 3 or 4 bytes, and of
// 5 to 8 (wide); IEEE float of 4 or 8 bytes; A-law and mu-law bytes; and
// three encodings of blocks that decode to 16-bit samples: IMA ADPCM,
// Microsoft ADPCM and GSM 6.10 in Microsoft's 65-byte blocks.
enum encoding { pcmu8, pcms8, pcm16, pcm24, pcm32, pcmwide, float32, float64, alaw, mulaw, imaadpcm, msadpcm, gsm610 };

// How the samples of an input are stored: their encoding; the bytes of the
// file that each sample takes (its container) and, of those, how many hold
// its value, the low-order ones (the rest are padding); the channels, which
// are interleaved and not told apart; the byte order; and where the samples
// lie. Samples of the block encodings come a block at a time: `container`
// is then the bytes of a block and `width` the samples it gives, of every
// channel; Microsoft ADPCM predicts with the file's own coefficient pairs.
struct soundformat {
	encoding kind;
	std::size_t container;
	std::size_t width;
	unsigned channels;
	bool bigendian;
	samplerange range;
	unsigned pairs;
	std::int16_t coefficients[256][2];
};

// Whether samples of `kind` come in blocks that decode to 16-bit samples.
inline bool blockencoding(encoding kind)
{
	return kind == imaadpcm || kind == msadpcm || kind == gsm610;
}

// The state that GSM 6.10 carries from frame to frame; a value-initialised
// one is that of the start of the samples.
struct gsmstate {
	std::int16_t dp[120];    // the reconstructed residual of the last 120 samples
	std::int16_t larpp[8];   // the previous frame's decoded reflection parameters
	std::int16_t v[9];       // the short-term synthesis filter's memory
	std::int16_t nrp = 40;   // the last good long-term lag
	std::int16_t msr;        // the de-emphasis filter's memory
};

// Decodes one block of `f` from the `n` bytes at `block` (n at most the
// block's size: a file's last block may be short) into interleaved 16-bit
// samples at `out`, which has room for a whole block's; returns how many
// samples it gave, of every channel.
std::size_t decodeblock(const soundformat &f, const unsigned char *block, std::size_t n, gsmstate &gsm,
                        std::int16_t *out);

// The 16-bit linear values of G.711 bytes, as sox and ffmpeg give them: full
// scale is 32256 for A-law and 32124 for mu-law.
std::int32_t alawvalue(unsigned byte);
std::int32_t mulawvalue(unsigned byte);

// The value of a one-byte sample of encoding pcmu8, pcms8, alaw or mulaw.
std::int32_t bytevalue(encoding kind, unsigned byte);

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

// Moves the `width` low-order bytes of each of `n` units of `container`
// bytes at `p`, in host order, to `width` bytes apart from `p` on, in place.
void unpackcontainers(unsigned char *p, std::size_t container, std::size_t width, std::size_t n);

// Widens in place each of `n` units of `container` bytes at `p`, in host
// order, to an 8-byte unit that holds the value of its `width` low-order
// bytes, unsigned (see widevalue).
void widencontainers(unsigned char *p, std::size_t container, std::size_t width, std::size_t n);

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

#endif
