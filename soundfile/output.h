// The output's way to its name, for both converters. Where it can be, the
// output is written as an unnamed file in its folder and appears under its
// name whole, once finishoutput has put it there; a failed or interrupted
// run leaves the name as it was and no other file (only a SIGKILL or a crash
// at the moment of replacement can leave one hidden whole copy). On a file
// system that makes no unnamed files, a hidden temporary file takes its
// place. A name that is a symbolic link, a file with several links or not a
// regular file, a file the user may not write, another user's file in a
// sticky folder, an empty name, or a name in a folder the user may not write
// in, is written in place.
#ifndef OUTPUT_H
#define OUTPUT_H

#include <climits>
#include <cstdio>

struct outputfile {
	std::FILE *stream;
	const char *name;
	int folder;              // the output's folder, open; -1 when written in place
	char base[NAME_MAX + 1]; // the name within the folder
	char temp[32];           // a named temporary file in the folder, or ""
};

// Creates the output for `name`: the stream is null, and nothing printed,
// when it cannot be created, and then the name is as it was.
outputfile createoutput(const char *name);

// Flushes the output and, when every write reached it and the caller found
// nothing wrong with it (`written`), puts it under its name and closes it.
// Otherwise prints "Write Output File Error!!", closes it and fails; an
// output that was not written in place is then gone.
bool finishoutput(outputfile &out, bool written);

// Closes an output that is not to be put in place: one that was not written
// in place is gone, one written in place keeps what was written.
void abandonoutput(outputfile &out);

#endif
