// The WAV files of both converters: the 44-byte header of a 16-bit mono PCM
// WAV file as quarlend writes it, the name rule, and opening and finalising
// WAV files. What another tool's WAV file holds, the reader finds (see
// wavreader.h).
#ifndef SOUNDFILE_H
#define SOUNDFILE_H

#include <cstdint>
#include <cstdio>


struct outputfile;

// The header exactly as it stands on disk: every multi-byte field is kept as
// its little-endian bytes, so the record moves to and from a file in one block
// on any host and has no padding to leave undefined.
struct wavheader {
	char riffid[4];                 // "RIFF"
	unsigned char riffsize[4];      // datasize + 36
	char waveid[4];                 // "WAVE"
	char fmtid[4];                  // "fmt "
	unsigned char fmtsize[4];       // 16
	unsigned char formattag[2];     // 1, integer PCM
	unsigned char channels[2];      // 1
	unsigned char samplerate[4];
	unsigned char byterate[4];      // samplerate * 2
	unsigned char blockalign[2];    // 2
	unsigned char bitspersample[2]; // 16
	char dataid[4];                 // "data"
	unsigned char datasize[4];      // 2 bytes per sample
};

// The header's bytes as the file holds them.
inline const unsigned char *firstbytesof(const wavheader &header)
{
	return reinterpret_cast<const unsigned char *>(&header);
}

// The most samples a WAV file can describe: riffsize = 2 * samples + 36 must
// fit in 32 bits.
constexpr std::int64_t maxwavsamples = (std::int64_t(UINT32_MAX) - 36) / 2;

inline bool fitswav(std::int64_t samples)
{
	return samples <= maxwavsamples;
}

// The name rule for WAV files: the last character is a lower-case v.
bool wavname(const char *name);

// Prepares the caller's header for 16-bit mono samples at `rate`; the size
// fields hold placeholders until closesoundout patches them. Any rate is
// stored as its 32-bit pattern, and byterate wraps like 32-bit arithmetic.
void fillheader(wavheader &header, std::int32_t rate);
void setrate(wavheader &header, std::int32_t rate);

// Puts the final sizes for `samples` 16-bit samples into the header, for a
// writer that knows the count before it writes the header.
void setsamples(wavheader &header, std::int32_t samples);

// Opens a WAV file for reading and reads its first 44 bytes into `header`
// without examining them; a shorter file still opens, leaving the stream at
// its end. An input that cannot be rewound is read twice from a copy beside
// the output `out`, as locateoutput found it (see rewindableinput). Prints
// the module's message and returns null on a refused name, a failed open or
// an input that can be neither rewound nor copied. The caller owns and
// closes the stream.
std::FILE *opensoundin(const char *name, wavheader &header, const outputfile &out);

// Creates the WAV output that locateoutput found (see outputfile) and writes
// the caller's header; samples follow at offset 44. Prints the module's
// message and fails, with a null stream, on a refused name or a failed open,
// in which case nothing was created.
bool opensoundout(outputfile &out, const wavheader &header);

// Writes the final sizes for `samples` 16-bit samples into the header, by
// going back to it, where `header`, as opensoundout wrote it, does not hold
// them already; then finishes the output: it is under its name, whole, when
// this returns true. Returns false, having printed why, when anything
// written to the file did not reach it.
bool closesoundout(outputfile &out, const wavheader &header, std::int32_t samples);

void closesoundin(std::FILE *in);

#endif
