// The input of either converter: opening it, the checks that it can be read
// (and read twice), the passes over the units that hold its samples, and
// the stamps and digests that tell whether it changed between them.
#ifndef INPUT_H
#define INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <sys/types.h>

#include "digest.h"

struct outputfile;
struct inputpass;

// Raw float files hold IEEE 754 binary32 values, which both converters
// handle as the host's float.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

// Samples per block that the converters read, convert and write at a time,
// so that memory does not grow with the input. Measured best here among
// 16 Ki to 512 Ki: blocks of 0.5 to 1 MiB of input or output.
constexpr std::size_t blockunits = 256 * 1024;

// Opens an input for reading, "-" being standard input; a FIFO waits for
// its writer. Null, having printed the message `failure` (if any) and the
// reason line, when it cannot be opened.
std::FILE *openinput(const char *name, const char *failure);

// fread, remembering why the first failed read failed for its reason line.
std::size_t readinput(void *buf, std::size_t n, std::FILE *in);

// The input `in`, rewound, or, where it cannot be rewound (a pipe, a FIFO,
// a terminal), an unnamed copy of the rest of it beside the output `out`,
// as locateoutput found it, or in the scratch folder (see infolder), in
// which to read it twice; the copy stops after the first read past `limit`
// bytes. Null, having closed `in` and printed why, when neither can be had
// ("Input File Not Seekable!!") or the input never ends (finiteinput).
std::FILE *rewindableinput(std::FILE *in, const outputfile &out, std::int64_t limit);

// Whether the input is a copy that rewindableinput made; and a digest
// for the first pass over such a copy (inputpass's `whole`), which
// copyintact can take for a reading of it.
bool inputcopied();
streamdigest *copydigest();

// Fails with "Read Input File Error!!" when the input is a copy that does
// not read back as it was written, whatever the passes over it found: by
// `whole`, a pass given copydigest() that read it from its start to its
// end, or else by reading it again.
bool copyintact(std::FILE *in, const inputpass *whole);

// The checks below print their own message and return false on failure.

// Seeks the input to `offset`; fails on a stream that cannot be rewound.
bool seekinput(std::FILE *in, off_t offset);

// Fails with "Read Input File Error!!" on a character device other than a
// terminal or the null device: /dev/zero and its like never end.
bool finiteinput(std::FILE *in);

// Fails when a read on the input has gone wrong.
bool readwithouterror(std::FILE *in);

// The bytes of an input that hold its samples: from `start` up to `end`, or
// to wherever the input ends when `end` is `toend`.
constexpr std::int64_t toend = std::numeric_limits<std::int64_t>::max();
struct samplerange {
	std::int64_t start;
	std::int64_t end;
};

// One sequential pass over the units of `width` bytes (1 to 8) in a range of
// an input, stored little-endian or, with `bigendian`, big-endian, read a
// block at a time. A final unit that ends early, at the end of the input or
// of the range, is not a sample: it is dropped and not counted. Every byte
// read, its bytes too, is folded into a digest (see readdigest), so that a
// second pass can tell that it read what the first did.
struct inputpass {
	std::FILE *in;
	std::size_t width;
	bool bigendian;
	std::int64_t left;      // bytes of the range not read yet
	std::int64_t units;     // units delivered so far
	bool ended;             // a read came back short: nothing more to read
	bool undecodable;       // its bytes no longer decode as they did when checked
	std::uint64_t digest;   // of the bytes read so far, as read
	streamdigest *whole;    // or null: the bytes read, whatever the reads (see streamdigest)
};

// Seeks to the start of `range` and prepares `pass` for it (with no
// `whole` digest); prints
// "Input File Not Seekable!!" and fails when the input cannot seek.
bool startpass(inputpass &pass, std::FILE *in, std::size_t width, const samplerange &range,
               bool bigendian = false);

// Reads up to `units` units into `buf`, each in host byte order (for a 3-byte
// unit too: least significant byte first on a little-endian host), and
// returns how many it read; fewer than `units` ends the pass. It folds the
// bytes it read itself, or, given `fold`, leaves what a kernel can fold of
// them there: digestread must then follow the kernel, before the next read.
std::size_t readpass(inputpass &pass, void *buf, std::size_t units, readdigest *fold = nullptr);

// Folds what the kernel left of the read whose block is `block`, which
// still holds what readpass put there, and adds the read to the digest.
void digestread(inputpass &pass, const void *block, readdigest &fold);

// The input's size, modification time and change time, taken before its
// first pass. No user can set the change time back, so a rewrite whose
// modification time was put back still shows.
struct inputstamp {
	off_t size;
	std::int64_t mtimesec, mtimensec, ctimesec, ctimensec;
};
inputstamp stampinput(std::FILE *in);

// Fails with "Input File Changed!!" when the input's stamp differs from
// `before`, when `second`, a pass that ran to its end, read other bytes
// than `first` did (a writer through a shared mapping changes neither the
// modification nor the change time), or when either pass found samples
// that no longer decode as they did when the input was opened.
bool inputunchanged(std::FILE *in, const inputstamp &before, const inputpass &first, const inputpass &second);

// Reads the next block of up to `units` units of `pass` into `block` for a
// kernel that may fold the read's whole groups as it loads them:
// `kernel(got, fold)` does its work on the `got` units read, and the pass
// folds what it left. Returns `got`.
template <class T, class Kernel>
std::size_t kernelblock(inputpass &pass, T *block, std::size_t units, Kernel kernel)
{
	readdigest fold;
	std::size_t got = readpass(pass, block, units, &fold);
	kernel(got, fold);
	digestread(pass, block, fold);
	return got;
}

#endif
