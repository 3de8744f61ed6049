// The reader of the WAV files that other tools write: the walk of a RIFF,
// RIFX, RF64 or BW64 chunk list, of a Wave64 file or of a NIST SPHERE
// header, and the fmt chunk, to the format record of the file's samples.
#ifndef WAVREADER_H
#define WAVREADER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "blocks.h"
#include "encodings.h"
#include "input.h"
#include "shorten.h"

// How the samples of an input are stored: their encoding; the bytes of the
// file that each sample takes (its container) and, of those, how many hold
// its value, the low-order ones (the rest are padding); the channels, which
// are interleaved and not told apart; the byte order; whether the input's
// size bounds the samples (see codingrow); the sample_checksum that the
// samples must sum to, as stored, modulo 65536, where a NIST SPHERE file's
// uncompressed samples are to be checked against it (nochecksum elsewhere);
// and where the samples lie.
// Samples of the block encodings come a block at a time, as `block` lays
// them out, and are read as bytes, little-endian in RIFX files too, as
// other readers take them: their container and width are 1, as for a
// Shorten stream, which `shorten` describes and whose range holds the
// stream up to the last byte that its samples take.
struct soundformat {
	encoding kind;
	std::size_t container;
	std::size_t width;
	unsigned channels;
	bool bigendian;
	bool fixedblocks;
	std::int64_t checksum;
	samplerange range;
	blockformat block;
	shortenformat shorten;
	std::int64_t missing; // bytes that the header promises past the end of the file
	const char *promise;  // what promised them: "the data chunk", ...
};

constexpr std::int64_t nochecksum = INT64_MIN;

// The bytes at the start of an input that findsamples is given: those of
// the 44-byte header that a WAV file of 16-bit samples has.
constexpr std::size_t firstbytes = 44;

// Finds the samples of a WAV input whose first bytes are at `first`. A
// RIFF, RIFX (big-endian), RF64 or BW64 (sizes in a ds64 chunk) WAVE file or
// a Wave64 file has its chunk list walked, in order through a buffer, to the
// first data chunk, whose body holds the samples in the format of the first
// fmt chunk before it (16-bit PCM when there is none); the body runs to the
// end of the file when its size is a placeholder or reaches past the end. A
// NIST SPHERE file's samples follow its header; a Shorten stream there is
// decoded once, whole, here, so that a damaged one is refused before any
// output is made. A size past the end of a regular file that is no writer's
// placeholder for a length not known (0, 0xffffffff, from 0x7fff0000 up; in
// RF64, the size in ds64) is a cut file: `missing` says by how much. Prints "Unsupported WAV Format!!" and fails on any other
// file, on a format it cannot read, or on a WAVE file without a data chunk.
bool findsamples(std::FILE *in, const unsigned char *first, soundformat &format);

// Writes one line to standard error for a cut file (see findsamples): how
// many bytes it lacks and the `samples` converted from what it holds.
void reportmissing(const soundformat &format, std::int64_t samples);

#endif
