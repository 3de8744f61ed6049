// What the block encodings (IMA ADPCM, Microsoft ADPCM, GSM 6.10) share:
// the layout of their blocks, the fields of their headers, the blocks that
// a pass reads into, and the reading of whole blocks into 16-bit samples.
#ifndef BLOCKS_H
#define BLOCKS_H

#include <cstddef>
#include <cstdint>

#include "input.h"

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

// A little-endian 16-bit field, signed, as block headers hold them.
inline std::int32_t signed16(const unsigned char *p)
{
	return std::int16_t(std::uint16_t(p[0] | p[1] << 8));
}

// The low 32 bits of `v`, as a two's complement value: the arithmetic of
// Microsoft ADPCM wraps there.
inline std::int32_t wrap32(std::int64_t v)
{
	return std::int32_t(std::uint32_t(std::uint64_t(v)));
}

// One block of input, of up to blockunits samples, in an array of its own
// type for each encoding, so that the bytes read are taken as the values
// they hold; a run touches only the one it reads into. One- and three-byte
// samples are bytes, with room for the vector loops' reads past the last;
// so are the blocks of the block encodings. Samples in wider containers are
// read into the block of 8-byte units and unpacked from there. `out` holds
// a block's floats.
struct sampleblocks {
	alignas(64) unsigned char bytes[3 * blockunits + 16];
	alignas(64) std::int16_t int16[blockunits];
	alignas(64) std::int32_t int32[blockunits];
	alignas(64) float float32[blockunits];
	alignas(64) double float64[blockunits / 2];
	alignas(64) std::uint64_t int64[blockunits / 2];
	alignas(64) float out[blockunits];
};

// The next blocks of a block encoding, as many as the byte block holds
// whose samples fit the 16-bit block (a multiple of `group` where that is
// more than none), decoded into the 16-bit block `group` whole blocks at a
// time by `several(bytes, out)` and the rest one at a time by `decode(bytes,
// n, out)`; returns how many samples.
template <std::size_t group, class Several, class Decode>
std::size_t readblocks(inputpass &pass, const blockformat &f, sampleblocks &b, Several several, Decode decode)
{
	std::size_t blocks = blockunits / f.samples, room = sizeof b.bytes / f.bytes;
	blocks = blocks < room ? blocks : room;
	blocks -= blocks >= group ? blocks % group : 0;
	std::size_t got = readpass(pass, b.bytes, blocks * f.bytes);
	std::size_t samples = 0, at = 0;
	for (; got - at >= group * f.bytes; at += group * f.bytes)
		samples += several(b.bytes + at, b.int16 + samples);
	for (; at < got; at += f.bytes) {
		std::size_t n = got - at < f.bytes ? got - at : f.bytes;
		samples += decode(b.bytes + at, n, b.int16 + samples);
	}
	return samples;
}

#endif
