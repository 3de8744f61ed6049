// A small Shorten encoder for the tests, written from the published
// description of the stream: it codes given samples with the function
// codes, block sizes, means, bit shift and predictor orders a test asks
// for, so that the decoder meets each of them, and wraps the stream in a
// NIST SPHERE header as the speech corpora do.
#ifndef SHORTENENCODER_H
#define SHORTENENCODER_H

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.h"

// The function codes of the stream.
enum shortencode { fndiff0, fndiff1, fndiff2, fndiff3, fnquit, fnblocksize, fnbitshift, fnqlpc, fnzero, fnverbatim };

// The file types: 16-bit PCM, and mu-law bytes carried as numbers of the
// row of their block's bit shift (0), so with the negative zero apart (8),
// or as linear values (7).
enum shortentype { ulawrow = 0, pcmhl = 3, pcmlh = 5, ulawlinear = 7, ulawapart = 8 };

struct shortenparams {
	unsigned version = 2;
	unsigned filetype = pcmlh;
	unsigned channels = 1;
	unsigned blocksize = 256;
	unsigned means = 4;
	unsigned maxorder = 0;        // the header's largest LPC order
	// PCM: the low bits, all zero in the samples (or not, in lossy
	// coding), left out; version 1 codes a silent block with 32 instead.
	// Mu-law: each block takes the smallest largest shift of its bytes.
	unsigned bitshift = 0;
	// PCM: a bit shift for each block in turn, in place of `bitshift`, sent
	// as BITSHIFT where it changes.
	std::vector<unsigned> bitshifts;
	// The predictors that the blocks take in turn, channel by channel; an
	// all-zero block takes ZERO whatever this says.
	std::vector<shortencode> codes = {fndiff2};
	unsigned order = 0;           // QLPC's order, at most maxorder
	bool verbatim = false;        // a VERBATIM chunk first
	int end = fnquit;             // the code that ends the stream (any value); -1: none
	int headertype = -1;          // the file type the header names, if not filetype
};

// The Shorten stream for `samples` (interleaved: 16-bit values, or for the
// mu-law file types the bytes, 0 to 255) with `p`.
bytes shortenstream(const std::vector<std::int32_t> &samples, const shortenparams &p);

// The G.711 mu-law byte of a linear value, and a byte's largest bit shift:
// the largest s up to 12 for which some 16-bit multiple of 2^(s + 3)
// encodes to it, or 0.
unsigned ulawencode(std::int64_t x);
unsigned ulawmaxshift(unsigned byte);

// A byte's number in row `s` (0 to 12) of types 0 and 8: the encoder's
// side of the tables, from -128 to 127.
int ulawnumber(unsigned s, unsigned byte);

// A NIST SPHERE file of `stream`, its header saying `coding` (such as
// "pcm,embedded-shorten-v2.00"), `channels`, `bytes` per sample and, if
// not negative, `samples` per channel and the `checksum`.
bytes shortensphere(const bytes &stream, const std::string &coding, unsigned channels, unsigned width,
                    long samples, long checksum = -1);

#endif
