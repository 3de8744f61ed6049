// The decoded samples of a block encoding or a Shorten stream, which the
// first pass keeps for the second to read back instead of decoding every
// block again: the input is then read once.
//
// An output that only this run writes (see privateoutput) holds them
// itself, beyond the floats it will hold: sample i's two bytes at 2 * most +
// 2i, where `most` is the most samples that the input's size allows, so
// that the float of sample i, at 4i, never reaches a sample not yet read
// back, and the output's pages take them first. Other outputs have them
// kept in an unnamed file beside them (see filebeside), from which the
// second pass frees what it has read back. Either way the files never hold
// more than the output's size and a block between them. A run that cannot
// write them all decodes again. What is read back is checked against the
// digest of what was written: a file system that takes writes and loses
// them later (at a flush, say) gives back other bytes, often zeros.
#ifndef KEPTSAMPLES_H
#define KEPTSAMPLES_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "digest.h"
#include "input.h"
#include "output.h"

struct keptsamples {
	const outputfile *beside; // the output
	bool inoutput;      // kept in the output's own file
	bool placed;        // the place to keep them was found, or none could be
	bool scratch;       // kept in the folder for scratch files, not beside the output
	int fd;             // -1 when there is none, or no longer
	off_t at;           // where the first sample goes
	std::int64_t most;  // the most samples that fit there
	std::int64_t samples;
	int error;          // of a read back that failed
	bool changed;       // read back whole, but not as written
	streamdigest written, readback; // of the samples' bytes
};

// Starts keeping the samples of a run whose output is `out`:
// in the output itself where it only holds this run's writes and the input
// allows at most `most` samples (-1: its size does not tell), otherwise
// beside it, in a file that the first samples kept make.
void startkeeping(keptsamples &k, const outputfile &out, std::int64_t most);

// Keeps the next `n` samples at `samples`; gives up keeping them when they
// cannot all be written.
void keepsamples(keptsamples &k, const std::int16_t *samples, std::size_t n);

// Whether the samples of the first pass are all kept.
bool keepingsamples(const keptsamples &k);

// Gives up keeping them, before the second pass: an output that held some
// is emptied of them.
void dropsamples(keptsamples &k);

// The next samples kept, up to `room`, read back into `block` for `pass`,
// which counts them; those kept apart are freed once read, where the file
// system frees parts of a file (elsewhere that file stays whole until the
// run ends). A read that fails or comes back short ends the pass.
std::size_t readkept(keptsamples &k, inputpass &pass, std::int16_t *block, std::size_t room);

// Whether the second pass read back every sample kept, as they were
// written; `error` says why not, when a read failed, and `changed` when
// they came back other than written.
bool readallkept(keptsamples &k, const inputpass &pass);

// Prints "Write Output File Error!!" and the reason line of samples kept
// that were not read back whole, naming where they were kept: the output,
// or the folder of the file that held them.
void unkept(const keptsamples &k);

// Closes the file beside the output that held them, if any.
void stopkeeping(keptsamples &k);

#endif
