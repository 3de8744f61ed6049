// GSM 6.10 in Microsoft's 65-byte blocks of two frames, mono: the check of
// its fmt chunk, its frame decoder, with its filters in their vector
// versions, and the reading of its blocks in a pass.
#ifndef GSM610_H
#define GSM610_H

#include <cstddef>
#include <cstdint>

#include "blocks.h"
#include "input.h"

// Completes `f`, whose bytes and channels the fmt chunk gave, for GSM 6.10;
// false, with why in `why` (of `size` bytes), for a layout that is not
// read.
bool gsmformat(blockformat &f, char *why, std::size_t size);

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

// The samples that a block of `n` bytes gives.
std::size_t gsmsamples(std::size_t n);

// Decodes one block from the `n` bytes at `block` (n at most its size: a
// file's last block may be short), going on from `gsm`, into 16-bit samples
// at `out`, which has room for a whole block's; and returns how many
// samples it gave.
std::size_t decodegsm(const unsigned char *block, std::size_t n, gsmstate &gsm, std::int16_t *out);


// The next blocks of `pass`, decoded into b.int16 going on from `gsm`;
// returns how many samples (see readblocks).
std::size_t readgsm(inputpass &pass, const blockformat &f, gsmstate &gsm, sampleblocks &b);

#endif
