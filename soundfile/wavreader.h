// The reader of the WAV files that other tools write: the walk of a RIFF,
// RIFX, RF64 or BW64 chunk list, of a Wave64 file or of a NIST SPHERE
// header, and the fmt chunk, to the format record of the file's samples.
#ifndef WAVREADER_H
#define WAVREADER_H

#include <cstdio>

#include "codecs.h"
#include "shorten.h"
#include "input.h"
#include "soundfile.h"

// The encodings that the reader knows: integer PCM of one byte (unsigned,
// with 128 as zero, as WAV files store it, or signed), of 2, 3 or 4 bytes,
// of 3 bytes in the low bytes of 4-byte containers, and of 5 to 8 (wide);
// IEEE float of 4 or 8 bytes; A-law and mu-law bytes; and three encodings
// of blocks that decode to 16-bit samples: IMA ADPCM, Microsoft ADPCM and
// GSM 6.10 in Microsoft's 65-byte blocks; and Shorten streams in NIST
// SPHERE files, of 16-bit PCM or mu-law bytes, decoded to 16-bit samples.
// A new encoding is a value here,
// a case where readformat (or the SPHERE walk) takes it from the header, its
// functions in brisomet (its peak, its conversion, and its block reader
// where it has one), and one case in each of brisomet's two switches, which
// fail to compile without it.
enum encoding {
	pcmu8,
	pcms8,
	pcm16,
	pcm24,
	pcm24in32,
	pcm32,
	pcmwide,
	float32,
	float64,
	alaw,
	mulaw,
	imaadpcm,
	msadpcm,
	gsm610,
	shorten
};

// How the samples of an input are stored: their encoding; the bytes of the
// file that each sample takes (its container) and, of those, how many hold
// its value, the low-order ones (the rest are padding); the channels, which
// are interleaved and not told apart; the byte order; and where the samples
// lie. Samples of the block encodings come a block at a time, as `block`
// lays them out, and are read as bytes, little-endian in RIFX files too, as
// other readers take them: their container and width are 1, as for a
// Shorten stream, which `shorten` describes and whose range holds the
// stream up to the last byte that its samples take.
struct soundformat {
	encoding kind;
	std::size_t container;
	std::size_t width;
	unsigned channels;
	bool bigendian;
	samplerange range;
	blockformat block;
	shortenformat shorten;
};

// Whether the first 12 bytes at `p` begin a RIFF, RIFX, RF64 or BW64 WAVE
// file.
bool wavfile(const unsigned char *p);

// The kind of file that the first `held` bytes of a file at `p` (its first
// 16 or more, where it has them) begin: wavkind names the kinds that
// findsamples reads ("a WAV file", "a Wave64 file", "a NIST SPHERE file"),
// otherkind the other audio and container files that it knows by their
// first bytes ("FLAC audio", ...); null for any other file.
const char *wavkind(const unsigned char *p, std::size_t held);
const char *otherkind(const unsigned char *p, std::size_t held);

// Finds the samples of a WAV input whose first bytes are in `header`. A RIFF,
// RIFX (big-endian), RF64 or BW64 (sizes in a ds64 chunk) WAVE file or a
// Wave64 file has its chunk list walked, in order through a buffer, to the
// first data chunk, whose body holds the samples in the format of the first
// fmt chunk before it (16-bit PCM when there is none); the body runs to the
// end of the file when its size is a placeholder or reaches past the end. A
// NIST SPHERE file's samples follow its header; a Shorten stream there is
// decoded once, whole, here, so that a damaged one is refused before any
// output is made. Prints "Unsupported WAV
// Format!!" and fails on any other file, on a format it cannot read, or on
// a WAVE file without a data chunk.
bool findsamples(std::FILE *in, const wavheader &header, soundformat &format);

#endif
