// IMA ADPCM: the check of its fmt chunk, its block decoder, in its vector
// versions, and the reading of its blocks in a pass.
#ifndef IMAADPCM_H
#define IMAADPCM_H

#include <cstddef>
#include <cstdint>

#include "blocks.h"
#include "input.h"

// Completes `f`, whose bytes and channels the fmt chunk gave, for IMA
// ADPCM of `bits` bits per sample; false, with why in `why` (of `size`
// bytes), for a layout that is not read.
bool imaformat(blockformat &f, unsigned bits, char *why, std::size_t size);

// The samples, of every channel, that a block of `n` bytes gives (n at most
// the block's size).
std::size_t imasamples(const blockformat &f, std::size_t n);

// Decodes one block from the `n` bytes at `block` (n at most the block's
// size: a file's last block may be short) into interleaved 16-bit samples
// at `out`, which has room for a whole block's; and returns how many
// samples it gave, of every channel.
std::size_t decodeima(const blockformat &f, const unsigned char *block, std::size_t n, std::int16_t *out);
// The same for eight whole blocks one after another at `blocks`, whose
// samples follow one another at `out`: faster, since they are decoded in
// step.
std::size_t decodeimaeight(const blockformat &f, const unsigned char *blocks, std::int16_t *out);

// The next blocks of `pass`, decoded into b.int16; returns how many
// samples (see readblocks).
std::size_t readima(inputpass &pass, const blockformat &f, sampleblocks &b);

#endif
