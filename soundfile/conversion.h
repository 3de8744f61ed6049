// A conversion's run, written once for both converters: its start, which
// locates the output, its two passes over the input, a block at a time, and
// its end, which puts the output under its name whole or leaves the name as
// it was.
#ifndef CONVERSION_H
#define CONVERSION_H

#include <cstdint>
#include <cstdio>

#include "input.h"
#include "output.h"
#include "run.h"

// Starts a run of `program` from the file named `input` to the one named
// `output` (see startstreams); then locates the output into `out`, once for
// the whole run (see locateoutput), and sends the messages to standard
// error when it is the program's own standard output (`output` is "-" and
// `dashisoutput`, or it names the file open as descriptor 1, closed or
// not), so that no message becomes data.
void startrun(const char *program, const char *input, const char *output, bool dashisoutput, outputfile &out);

// The first pass: `block()` reads the next block of `pass` and takes what the
// pass looks for in it, until the input ends or more than `limit` units have
// been read.
template <class Block>
void firstpass(inputpass &pass, std::int64_t limit, Block block)
{
	do
		block();
	while (!pass.ended && pass.units <= limit);
}

// The second pass: `block()` converts the next block of `pass` into
// `outblock` and returns how many units of `width` bytes it made there, which
// go to the output little-endian; until the input ends or the output stops
// taking writes.
template <class Block>
void secondpass(inputpass &pass, outputfile &out, void *outblock, std::size_t width, Block block)
{
	do
		writeunits(out, outblock, width, block());
	while (!pass.ended && !std::ferror(out.stream));
}

// The end of a run that failed: closes the input, abandons the output if it
// is given (one located or created: see abandonoutput), prints the summary
// line and returns the run's status.
int failrun(std::FILE *in, outputfile *out);

// The end of a run that went through both passes: closes the input; when
// the conversion is whole (`converted`), `finish()` puts the output under its
// name, having printed why if it could not, and otherwise the output is
// abandoned. Returns the run's status.
template <class Finish>
int endrun(std::FILE *in, outputfile &out, bool converted, Finish finish)
{
	if (!converted)
		return failrun(in, &out);
	std::fclose(in);
	return finish() ? statusdone : fileproblems();
}

#endif
