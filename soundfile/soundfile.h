// The sound file module shared by quarlend and brisomet: the 44-byte header
// of a 16-bit mono PCM WAV file, opening and finalising WAV files, and the
// stream checks and block reads that both converters need.
#ifndef SOUNDFILE_H
#define SOUNDFILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <sys/types.h>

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

// Raw float files hold IEEE 754 binary32 values, which both converters
// handle as the host's float.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

// Exit statuses of both converters. A run that went through ends with 1,
// whether it converted or gave up on a file problem; 0 follows only the
// usage text.
enum { statususage = 0, statusdone = 1, statusproblems = 1 };

// Samples per block that the converters read, convert and write at a time,
// so that memory does not grow with the input. Measured best here among
// 16 Ki to 512 Ki: blocks of 0.5 to 1 MiB of input or output.
constexpr std::size_t blockunits = 256 * 1024;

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

// Opens a WAV file for reading and reads its first 44 bytes into `header`
// without examining them; a shorter file still opens, leaving the stream at
// its end. Prints the module's message and returns null on a refused name or
// a failed open. The caller owns and closes the stream.
std::FILE *opensoundin(const char *name, wavheader &header);

// Creates or truncates a WAV file and writes the caller's header; samples
// follow at offset 44. Prints the module's message and returns null on a
// refused name or a failed open, in which case nothing was created.
std::FILE *opensoundout(const char *name, const wavheader &header);

// Writes the final sizes for `samples` 16-bit samples into the header and
// closes the stream. Returns false, having printed why, when anything written
// to the file did not reach it.
bool closesoundout(std::FILE *out, std::int32_t samples);

void closesoundin(std::FILE *in);

// Closes the input, if any, prints the summary line of a failed run and
// returns its status.
int fileproblems(std::FILE *in);

// The checks below print their own message and return false on failure.

// Seeks the input to `offset`; fails on a stream that cannot be rewound.
bool seekinput(std::FILE *in, off_t offset);

// Fails when the output name refers to the input's own file, through the same
// name or any link, so that opening it for writing would destroy the input.
bool distinctoutput(std::FILE *in, const char *outname);

// Fails when a read on the input has gone wrong.
bool inputread(std::FILE *in);

// Flushes and closes an output, failing when any write did not reach the file.
bool closeoutput(std::FILE *out);

// Reads up to `units` little-endian units of `width` bytes into `buf`, in
// host order, and returns how many it read; fewer than `units` means the
// input has ended. A final unit that ends early is completed from `last`,
// the previous whole unit as read (zeros before the first), and counts as a
// unit. `last` is kept up to date across calls.
std::size_t readunits(std::FILE *in, void *buf, std::size_t width, std::size_t units,
                      unsigned char *last);

// Writes `units` units of `width` bytes from `buf`, little-endian, leaving
// `buf` in that order. A failed write shows in the stream's error flag.
void writeunits(std::FILE *out, void *buf, std::size_t width, std::size_t units);

#endif
