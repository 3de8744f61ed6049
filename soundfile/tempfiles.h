// What the output and the files kept beside it share to make a file there:
// the folder and last part of a name, hidden names that no other process
// can foresee, and the holding of signals while such a name is made or
// removed.
#ifndef TEMPFILES_H
#define TEMPFILES_H

#include <csignal>
#include <cstddef>
#include <sys/types.h>
#include <unistd.h>

// How many names are tried before giving up on a folder where others keep
// taking them.
constexpr int nametries = 64;

// The folder that holds `name`, into `folder` of PATH_MAX bytes, and the name
// within it into `base` of NAME_MAX + 1; false when the name has no last
// part (it is empty or ends in a slash) or a part does not fit.
bool splitname(const char *name, char *folder, char *base);

// A hidden name of 21 characters, into `temp` of `size` bytes, that no other
// process can foresee, whatever the file system hands out; false when no
// random bits could be had.
bool tempname(char *temp, std::size_t size);

// Creates a file, open with `flags`, under a new hidden name in `folder`,
// the name in `temp` (of `size` bytes); -1 with errno set when none can be
// made.
int hiddenfile(int folder, char *temp, std::size_t size, int flags, mode_t mode);

// How long a temporary name that a file system will not remove yet is tried
// again: FUSE file systems finish closes in the background, and a nearly
// full fuse2fs refuses with ENOSPC to remove the name of a file that is
// still open to it (libfuse would keep the file under another name, which
// needs room).
constexpr int removetries = 100;
constexpr useconds_t removepause = 10000;

// Removes `name` in `folder` while it still leads to the file `device` and
// `inode`, trying again while the file system refuses or the name cannot be
// looked up; true once the name no longer leads to that file, false with
// errno set when it still may. Async-signal-safe, for the handlers that
// remove a temporary file before a signal ends the run.
bool removetemp(int folder, const char *name, dev_t device, ino_t inode);

// An unnamed file in the folder open as `folder`, open for reading and
// writing, for what a run keeps on disk; where the file system makes no
// unnamed files, a hidden named one, removed as soon as it is open. -1, with
// errno set, when none can be made there; also when the hidden name would
// not go while the file was open, which sets `unremovable`: the file is
// closed and its name removed after the close where that can be done, and
// errno says why the first removal failed.
int unnamedfile(int folder, bool &unremovable);

// The same in the folder for scratch files (scratchfolder): TMPDIR, or /tmp
// when it is unset or empty.
int scratchfile(bool &unremovable);
const char *scratchfolder();

// What a failed O_TMPFILE open answers on a file system that makes no
// unnamed files.
bool nounnamedfiles(int error);

// The signals of a crash, which must end the process at once.
bool crashsignal(int sig);

// Blocks every signal but those of a crash, saving the mask in `before`;
// releasesignals puts it back, keeping errno.
void holdsignals(sigset_t &before);
void releasesignals(const sigset_t &before);

#endif
