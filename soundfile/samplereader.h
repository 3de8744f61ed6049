// brisomet's reading of a WAV input's samples, a block at a time, whatever
// their encoding: the reader's record, with the blocks it reads into and
// each codec's state, and the two switches on the encoding that pick the
// peak and the conversion of each block.
#ifndef SAMPLEREADER_H
#define SAMPLEREADER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "blocks.h"
#include "gsm610.h"
#include "input.h"
#include "keptsamples.h"
#include "output.h"
#include "shorten.h"
#include "wavreader.h"

// Everything a run's reading of its samples holds: their format, as
// findsamples found it, the blocks, the state each codec carries from one
// block to the next, and the decoded samples kept between the passes.
struct soundreader {
	soundformat format;
	sampleblocks blocks;
	gsmstate gsm;
	shortenstate shorten;
	keptsamples decoded;
	std::uint32_t sum; // of the first pass's samples, as stored, where they are checked
	// A codec's input as the first pass read it, for a second pass over
	// the samples kept that reads the input again for this alone.
	streamdigest input;
};

// Starts a pass over the samples of `r`, a container at a time, from the
// codecs' first state. A final partial sample is dropped, as every other
// reader drops it.
bool startformat(inputpass &pass, std::FILE *in, soundreader &r);

// Starts keeping the decoded samples of a codec for the second pass (see
// keptsamples.h), where the output `out` may hold them, and the digest of
// the bytes that `pass`, the first, reads (r.input).
void startkeepingdecoded(soundreader &r, const outputfile &out, std::FILE *in, inputpass &pass);

// Reads the input of `r` again, for its digest alone, in a pass that is
// given to inputunchanged in place of the second: false, having printed
// why, when it cannot be read. `first`, the first pass, is given the
// digest of what it read.
bool rereadinput(std::FILE *in, soundreader &r, inputpass &first, inputpass &again);

// Reads the next block of `pass` and returns the largest sample magnitude
// found so far, from `peak`, the one before it; a codec's samples are kept
// as they are decoded, and samples to be checked are summed.
double peakblock(inputpass &pass, soundreader &r, double peak);

// Fails with "Unsupported WAV Format!!", the reason giving both sums, when
// the first pass, `pass`, read every sample of a file whose samples must sum
// to its sample_checksum and they sum otherwise.
bool checksummed(const soundreader &r, const inputpass &pass);

// Reads the next block of `pass`, or of the samples kept, and writes its
// samples divided by `peak` to r.blocks.out, returning how many.
std::size_t convertblock(inputpass &pass, soundreader &r, double peak);

#endif
