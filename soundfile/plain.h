// The plain encodings, read a block at a time: integer PCM of every width,
// IEEE floats, A-law and mu-law. For each, the peak of the next block of a
// pass and its conversion, over the kernels of plainloops.h.
#ifndef PLAIN_H
#define PLAIN_H

#include <cstddef>

#include "blocks.h"
#include "input.h"
#include "wavreader.h"

// Each peak function reads the next block of `pass` into `b` and returns
// the largest sample magnitude found so far, from `peak`, the one before
// it. Integer magnitudes are exact in a double up to 2^53 and rounded, in
// order, beyond.
double peakpcmu8(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
double peakpcms8(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
double peakpcm16(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
double peakpcm24(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
double peakpcm24in32(inputpass &pass, sampleblocks &b, double peak);
double peakpcm32(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
double peakpcmwide(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
double peakfloat32(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
double peakfloat64(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
double peakalaw(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
double peakmulaw(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);

// Each conversion reads the next block of `pass` into `b` and writes its
// samples divided by `peak` to b.out, returning how many. The samples and
// peaks of up to 24 bits and of float32 are exact in single precision, and
// divide there (see plainloops.h).
std::size_t convertpcmu8(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
std::size_t convertpcms8(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
std::size_t convertpcm16(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
std::size_t convertpcm24(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
std::size_t convertpcm24in32(inputpass &pass, sampleblocks &b, double peak);
std::size_t convertpcm32(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
std::size_t convertpcmwide(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
std::size_t convertfloat32(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
std::size_t convertfloat64(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
std::size_t convertalaw(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);
std::size_t convertmulaw(inputpass &pass, const soundformat &f, sampleblocks &b, double peak);

// The peak and conversion of decoded 16-bit samples, the `n` in b.int16.
double peakdecoded(const sampleblocks &b, std::size_t n, double peak);
void convertdecoded(sampleblocks &b, std::size_t n, double peak);

#endif
