// The streams of both converters: the input checks, sequential passes of
// little-endian units over an input, unit writes, and the exit statuses and
// summary line of a run.
#ifndef STREAMS_H
#define STREAMS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <sys/types.h>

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

// Flushes and closes an output, failing when any write did not reach the
// file, or when the caller found that one did not (`written` false).
bool closeoutput(std::FILE *out, bool written);

// The bytes of an input that hold its samples: from `start` up to `end`, or
// to wherever the input ends when `end` is `toend`.
constexpr std::int64_t toend = std::numeric_limits<std::int64_t>::max();
struct samplerange {
	std::int64_t start;
	std::int64_t end;
};

// One sequential pass over the units of `width` bytes (2 or 4) in a range of
// an input, read a block at a time. A final unit that ends early, at the end
// of the input or of the range, is completed from the previous whole unit
// (zeros when there was none) and counts as a unit.
struct inputpass {
	std::FILE *in;
	std::size_t width;
	std::int64_t left;      // bytes of the range not read yet
	std::int64_t units;     // units delivered so far
	bool ended;             // a read came back short: nothing more to read
	unsigned char last[4];  // the previous whole unit, as read
};

// Seeks to the start of `range` and prepares `pass` for it; prints
// "Input File Not Seekable!!" and fails when the input cannot seek.
bool startpass(inputpass &pass, std::FILE *in, std::size_t width, const samplerange &range);

// Reads up to `units` units into `buf`, in host order, and returns how many
// it read; fewer than `units` ends the pass.
std::size_t readpass(inputpass &pass, void *buf, std::size_t units);

// Writes `units` units of `width` bytes from `buf`, little-endian, leaving
// `buf` in that order. A failed write shows in the stream's error flag.
void writeunits(std::FILE *out, void *buf, std::size_t width, std::size_t units);

#endif
