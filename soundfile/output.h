// The output's way to its name, for both converters. Where it can be, the
// output is written as an unnamed file in its folder and appears under its
// name whole, once finishoutput has put it there; a failed or interrupted
// run leaves the name as it was and no other file (only a SIGKILL or a crash
// at the moment of replacement can leave one hidden whole copy). On a file
// system that makes no unnamed files, a hidden temporary file takes its
// place, and the signals that would end the run remove it first. Such an
// output is on the disk before its name is: its writeback starts every few
// MiB as it is written, and it is synced before it is linked or renamed, so
// that after a power cut too the name holds the old file, nothing, or the
// whole new one (the folder is not synced: a name lost is nothing). A name
// that is a symbolic link (one the sticky-folder rule lets the run follow)
// stands for its final target, which is replaced in its own folder the same
// way, the links kept. A regular file that cannot be replaced (several
// links, another user's file in a sticky folder unless the user is root, a
// folder the user may not write in) is made whole in a private file first
// and copied over the old one only once the conversion succeeded, its room
// reserved before any old byte changes. A device, a FIFO, a link to one, or
// an empty name is written in place; a FIFO waits for its reader, as any
// writer does. The program's standard output is written as it stands, at
// its offset, never truncated. A closed standard stream, another user's
// symbolic link or FIFO in a sticky folder, is never opened.
#ifndef OUTPUT_H
#define OUTPUT_H

#include <climits>
#include <cstddef>
#include <cstdio>
#include <sys/stat.h>

struct outputfile {
	std::FILE *stream;
	const char *name;
	int folder;              // the output's folder, open until the output is finished or abandoned; or -1
	char base[NAME_MAX + 1]; // the name within the folder, "" when the name has no last part
	char temp[32];           // a named temporary file in the folder, or ""
	bool located;            // the route to the name could be followed and checked
	bool found;              // the name led to `file` when it was located
	struct stat file;
	bool hasinput;           // `input` holds the file that the output must not be
	struct stat input;
	bool sameasinput;        // refused as the input, which was said
	bool standard;           // the program's standard output: "-", or a name of the file open as descriptor 1
	bool inplace;            // created where it stands, not to be put under its name
	int copyto;              // the old file, open for writing, that the whole output is copied over; or -1
	bool shared;             // others may rename files in the folder, onto the temporary name too
	off_t startedto;         // where the part whose writeback has not been started begins
	int error;               // the errno value of the first failure, or 0
	const char *why;         // or what went wrong, where no errno value says it
};

// An output name of "-", or one that leads to the file open as descriptor
// 1, is the program's standard output, written in place.
// Looks up the output's folder, once for the whole run and before anything
// else uses it (the copy of an input, the files kept beside the output),
// and what its name leads to. Prints nothing: a route that cannot be
// followed is left for createoutput to fail.
void locateoutput(outputfile &out, const char *name);

// Whether the output is a file in a folder, beside which a run keeps files
// of its own: its name has a last part, and leads to no file, to a regular
// file that is not the program's standard output, or cannot be examined.
// Otherwise it is a stream (standard output, a pipe or FIFO, a device) or
// has no last part, and such files go to the scratch folder.
bool infolder(const outputfile &out);

// An unnamed file in the output's folder (see unnamedfile), for an output
// that is a file in a folder; -1, with errno set, when none can be made
// there, or the folder could not be opened.
int besideoutput(const outputfile &out, bool &unremovable);

// The same in the output's folder when it is a file in a folder, and in
// the scratch folder otherwise: for the decoded samples of a block
// encoding.
int filebeside(const outputfile &out);

// Fails, printing "Input And Output Are The Same File!!", when the output's
// name now leads to the file open as `input` (null when there is none),
// through the same name or any link; the output is then abandoned.
bool outputnotinput(outputfile &out, std::FILE *input);

// Creates the output that locateoutput found: false, with the stream null,
// when it cannot be created, and then the name is as it was. Prints the
// message `failure` (if any) and the reason line, or, when the name has
// come to be the input since it was located, the message
// "Input And Output Are The Same File!!" and its reason.
bool createoutput(outputfile &out, const char *failure);

// Writes `n` bytes to the output; a failed write shows in the stream's error
// flag and is remembered for the reason line.
void writeoutput(outputfile &out, const void *bytes, std::size_t n);

// Writes `units` units of `width` bytes from `buf`, little-endian, leaving
// `buf` in that order.
void writeunits(outputfile &out, void *buf, std::size_t width, std::size_t units);

// Flushes the output and, when every write reached it and the caller found
// nothing wrong with it (`written`), puts it under its name and closes it:
// with the mode, and the owner where it may be given, of the old file as it
// is just then. Otherwise prints "Write Output File Error!!", closes it and
// fails; an output that was not written in place is then gone. A sync that
// fails (other than for a file system where it does not apply), a check of
// the temporary name that fails, and a name found holding another file once
// it is given, are such failures; so is a copy over the old file that could
// not be made whole, which says that the old file is left partly written. A
// temporary file that could not be removed is named in a reason line.
bool finishoutput(outputfile &out, bool written);

// Closes an output that is not to be put in place, or one that was located
// and never created: one that was not written in place is gone, one written
// in place keeps what was written. A temporary file that could not be
// removed is named in a reason line.
void abandonoutput(outputfile &out);

// The descriptor of a created output that is put in place by link or
// rename, or copied over the old file, open for reading too: a file that
// only this run writes, in which a converter may keep data of its own beyond
// what it has written, using pread and pwrite, which leave the stream's
// offset alone. -1 for an output written in place.
int privateoutput(const outputfile &out);

// Flushes the output and cuts it where its writes have reached, dropping
// what was kept beyond them; false, remembering why, when it cannot. A file
// that already ends there is not cut: fusefat refuses a cut to the size a
// file has.
bool cutoutput(outputfile &out);

#endif
