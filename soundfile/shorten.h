// The Shorten decoder, for the Shorten streams that NIST SPHERE files
// embed, and the reading of a stream in a pass.
#ifndef SHORTEN_H
#define SHORTEN_H

#include <cstddef>
#include <cstdint>

#include "blocks.h"
#include "input.h"

// Shorten, as NIST SPHERE files embed it: a bit stream, most significant
// bit first, of Rice-coded integers, read through `fill(context, bytes, n)`,
// which puts up to n more of the stream's bytes at `bytes` and returns how
// many (0 at its end). The limits are what a stream may ask of the
// decoder's constant memory; speech corpora use blocks of 256 and orders up
// to 32.
constexpr unsigned shortenchannels = 8;
constexpr std::size_t shortenmaxblock = 8192;
constexpr unsigned shortenmaxorder = 32;
constexpr unsigned shortenmaxmean = 32;
constexpr std::size_t shortenmostsamples = shortenchannels * shortenmaxblock;

// What the SPHERE header says about a stream: whether it holds mu-law
// bytes or 16-bit PCM, its channels, and the samples to give, of every
// channel (sample_count times the channels, or -1 for all that the stream
// holds); and the checksum that a whole decode of it came to (see
// shortenstate), by which a later decode tells that it decoded the same.
struct shortenformat {
	bool mulaw;
	unsigned channels;
	std::int64_t samples;
	std::uint32_t checksum;
};

// The tables of mu-law file types 0 and 8, made at compile time: the
// largest bit shift of each mu-law byte (see shorten.cpp), and for each bit
// shift, the byte that each value from -128 to 127 stands for (the value
// plus 128 indexes the row). Row 13 serves every shift above 12.
constexpr unsigned shortenulawrows = 14;
struct shortenulawtables {
	unsigned char maxshift[256];
	unsigned char outward[shortenulawrows][256];
};
extern const shortenulawtables shortenulaw;

// The decoder's state: the bits not yet taken, the stream's parameters, and
// per channel the history that the predictors reach back into and the means
// of the last blocks. `damage` says what is wrong with the stream, and
// `damageat` at which of its bytes begins the function code (or the
// header) whose part of it is damaged, once a decode has found it so.
struct shortenstate {
	std::size_t (*fill)(void *context, unsigned char *bytes, std::size_t n);
	void *context;
	unsigned char bytes[32768 + 8]; // the stream's next bytes, and 8 to read past them
	std::size_t held;       // bytes in `bytes`
	std::size_t bitpos;     // the next bit to read in them, from the most significant
	std::int64_t dropped;   // bytes of the stream before bytes[0]
	unsigned version, filetype, channels, maxorder, means, wrap;
	std::size_t blocksize;
	unsigned bitshift;
	unsigned channel;       // the channel whose block comes next
	std::int64_t left;      // samples still to give; -1: all
	std::uint32_t checksum; // the samples given, as stored (16-bit values or mu-law bytes), summed
	bool ended;
	const char *damage;
	std::int64_t damageat;
	std::int64_t codeat;    // where the function code being decoded begins
	std::int32_t history[shortenchannels][shortenmaxorder];
	std::int32_t meanof[shortenchannels][shortenmaxmean];
	std::int32_t work[shortenmaxorder + shortenmaxblock];
	std::int64_t residuals[shortenmaxblock];
	std::int16_t linear[256]; // each mu-law byte's 16-bit value
};

// Starts decoding a stream of format `f`, reading its header; false, with
// `damage` set, when the stream is not one that is read.
bool shortenstart(shortenstate &s, const shortenformat &f,
                  std::size_t (*fill)(void *context, unsigned char *bytes, std::size_t n), void *context);

// Decodes the stream's next block of every channel into interleaved 16-bit
// samples at `out`, room for shortenmostsamples (mu-law bytes as their
// G.711 values, 16-bit PCM beyond 16 bits clipped), and returns how many; 0
// when the samples have ended, at the stream's QUIT or once the samples to
// give are given, or when the stream is damaged (`damage` is then set).
// `checksum` takes in the samples given, modulo 65536.
std::size_t shortenblock(shortenstate &s, std::int16_t *out);

// The bytes of the stream that a decode has taken up to the last bit it
// used.
std::int64_t shortenused(const shortenstate &s);

// The next blocks of the stream of format `f` that `pass` reads, as many as
// b.int16 holds, decoded into it by `s`; returns how many samples. Its
// first call in a pass, before anything is read, starts the decoder.
std::size_t readshorten(inputpass &pass, const shortenformat &f, shortenstate &s, sampleblocks &b);

#endif
