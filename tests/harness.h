// Helpers for the end-to-end tests: running a built program to capture its
// status, standard output and standard error, and checking what it left;
// catching the test's own standard output; and for the fault tests, both
// converters as a test parameter, what a running program has open, mounted
// file systems and the preloaded fault library.
#ifndef HARNESS_H
#define HARNESS_H

#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

struct runresult {
	int status; // exit status, or -1 when the program did not exit normally
	std::string out;
	std::string err;
	int signal = 0; // the signal that ended the program, if one did
};

// Runs `program` with `args` in folder `dir`. With `stdindata`, standard input
// is a pipe that carries those bytes; otherwise it is /dev/null.
runresult runprogram(const std::string &program, const std::vector<std::string> &args,
                     const std::string &dir, const std::optional<bytes> &stdindata = std::nullopt);

// How a program is started by startprogram.
struct runoptions {
	std::optional<bytes> stdindata = std::nullopt; // as for runprogram
	long filelimit = -1; // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored; -1: none
	bool filelimitsignal = false; // SIGXFSZ left at its default under filelimit, as a shell leaves it
	std::string stdoutto = ""; // a file for standard output, "closed" for none; "": captured
	std::vector<std::string> environment = {}; // NAME=value settings added for the program
	int stdinfd = -1;  // a descriptor of the test's as standard input, such as a pipe's end
	int stdoutfd = -1; // and as standard output
	bool stdinclosed = false;
};

// runprogram in two steps, for a test that acts on the program while it
// runs. finishprogram kills a program that has not ended after two minutes,
// which then fails with status -1, so that a hang cannot stall the suite.
pid_t startprogram(const std::string &program, const std::vector<std::string> &args,
                   const std::string &dir, const runoptions &options = {});
runresult finishprogram(pid_t pid, const std::string &dir);

// Whether `tool` is on the PATH; and the standard output of a shell command
// run in `dir`, or "failed: ..." when it ends with a status other than 0.
bool installed(const std::string &tool);
std::string capture(const std::string &dir, const std::string &command);

// Standard output caught in a pipe, from construction until `take`, which
// flushes stdout, puts descriptor 1 back and gives what was written; a
// thread drains the pipe meanwhile, so that no write waits on it.
struct stdoutcapture {
	stdoutcapture();
	~stdoutcapture();
	stdoutcapture(const stdoutcapture &) = delete;
	stdoutcapture &operator=(const stdoutcapture &) = delete;
	std::string take();

private:
	int saved = -1, readend = -1;
	std::string got;
	std::thread reader;
};

// The first offset at which two byte strings differ, for failure messages.
std::string firstdifference(const bytes &expected, const bytes &actual);

// One end-to-end run of a converter in a fresh folder, and what it must leave.
struct convcase {
	std::string what;
	std::optional<bytes> input;   // written to the input file first; nullopt: there is none
	// brisomet's usual two names unless given: quarlend's rows give theirs,
	// with their options.
	std::vector<std::string> args = {"in.wav", "out.flt"};
	std::string out = "";         // exact standard output
	int status = 1;
	std::optional<bytes> result;  // the output file afterwards; nullopt: it must not exist
	std::string err = "";         // exact standard error
	std::string setup = "";       // shell commands run in the folder before the program
	std::string outname = "";     // the output file to check, when not the default one
	std::optional<bytes> stdindata = std::nullopt;
	// The reason line of a failure on standard error, after "program: ".
	// Without it, a case whose output ends with "File Problems" must write
	// one such line naming one of its arguments, and any other exactly `err`.
	std::optional<std::string> reason = std::nullopt;
};

// That `err` is one reason line of `program`: "name: file: why", where file
// is one of `files`.
void expectreasonline(const std::string &err, const std::string &program, const std::vector<std::string> &files);

// Runs `program` for `c` with its input file named `inname`, checks status,
// both streams and the output file (`outname` unless the case names another,
// "-" for none), and that the input file still holds its bytes.
void checkcase(const std::string &program, const std::string &inname, const std::string &outname,
               const convcase &c);

// One converter as the fault tests see it: its file names and what tells
// it from the other, inputs of a given number of samples and the output
// for an input, and an input of one value repeated, with its output,
// positive or negative.
struct converter {
	std::string name, program, inname, outname;
	off_t width;                // bytes of a sample in its input
	std::string failedinput;    // what it prints when its input cannot be opened
	std::string failedopen;     // what it prints when its output cannot be created
	bool anyinputname;          // the input needs no .wav name, and "-" is standard input
	bool anyoutputname;         // the output needs no .wav name
	bytes (*input)(std::size_t samples);
	std::optional<bytes> (*expected)(const bytes &input);
	bytes (*steady)(std::size_t samples, bool positive);
	bytes (*steadyoutput)(std::size_t samples, bool positive);
};
extern const converter converters[2];

// The converter's name, for the tests that run once for each:
// INSTANTIATE_TEST_SUITE_P(both, suite, testing::ValuesIn(converters),
// convertername).
std::string convertername(const testing::TestParamInfo<converter> &info);
void PrintTo(const converter &c, std::ostream *os);

// A smooth 16-bit WAV input of `samples` samples.
bytes wavinput(std::size_t samples);

// A large input that costs no disk: the converter's header, then `samples`
// samples of silence as a hole.
void sparsefile(const converter &c, const std::string &path, std::size_t samples);

// The names in `dir`, sorted; and that `dir` holds exactly `names`, in any
// order, at once or, with expectsettled, within a few seconds, since FUSE
// file systems finish a close after the program has ended.
std::vector<std::string> listing(const std::string &dir);
void expectlisting(const std::string &dir, std::vector<std::string> names);
void expectsettled(const std::string &dir, std::vector<std::string> names);

// The permission bits of `path` (0 when it is missing), and those of a new
// file under the current umask.
mode_t permissions(const std::string &path);
mode_t newfilemode();

// Makes `path` hold "keep" with mode 0640, as a good earlier output; and
// that it still does.
void keepfile(const std::string &path);
void expectkept(const std::string &path);

// What a running program has open, from /proc: each descriptor above 2.
struct openfile {
	std::string target; // where the descriptor's link points
	off_t size;         // the file's size
	off_t pos;          // the descriptor's offset
};
std::vector<openfile> openfiles(pid_t pid);

// Whether the started program has ended; it is left to finishprogram.
bool ended(pid_t pid);

// Waits until the running program has open files for which `ready` holds;
// false when it ended first, or after a minute.
bool waitfor(pid_t pid, const std::function<bool(const std::vector<openfile> &)> &ready);

// The output, open in `dir` under no name of the input's, with more than
// `bytes` written to it.
std::function<bool(const std::vector<openfile> &)> outputpast(const std::string &dir, const std::string &input,
                                                              off_t bytes);

// Options that preload the fault library for `faults`, a comma-separated
// list, each fault that it makes written to the file `log` as a line.
runoptions faultoptions(const std::string &faults, const std::string &log);

// Waits until the program `pid`, run with the fault pauseintemp and
// FAULTSHIMPAUSE naming the FIFO `pause`, has paused once its temporary file
// exists (it holds the FIFO open for reading), and returns a descriptor open
// on the FIFO for writing: the program goes on once that is closed. -1 when
// the program ended first.
int pausedat(pid_t pid, const std::string &pause);

// A converter's run from `c.inname` to `c.outname` in `s` with the fault
// library preloaded for `faults` (none for ""), and the faults that it
// made: a static build, or a runtime that takes the call first, makes none.
struct faultedrun {
	runresult r;
	std::string log; // a line for each fault made
};
faultedrun runwithfaults(const converter &c, const scratch &s, const std::string &faults, long filelimit = -1);
bool made(const faultedrun &run, const std::string &fault);

// A run whose write fails part-way, with `faults` from the fault library:
// outputs of 200 to 400 KB against a limit of 64 KiB, so that the write
// fails long after the stdio buffer has been filled. The old output, if any
// (`existing`), stays, and no other file is left.
void checkwritefails(const converter &c, bool existing, const std::string &faults);

// A scratch folder for a file system mounted on it, unmounted when the scope
// ends if it was; tmpfs mounts a tmpfs there with `options` (needs root).
struct mounted {
	scratch s;
	bool done = false;
	~mounted();
};
bool tmpfs(mounted &fs, const char *options);

// A FUSE file system that `command` mounts on a scratch folder (the
// command's last argument), unmounted when the scope ends.
struct fusemount {
	scratch s;
	bool done;
	explicit fusemount(const std::string &command);
	~fusemount();
};

// Why FUSE file systems made by `tool` (from Debian's `package`) cannot be
// tried here, or "".
std::string nofuse(const std::string &tool, const std::string &package);

// A file system image of `size`, made by the command `mkfs` (from Debian's
// `mkfspackage`), mounted by the FUSE `tool` (from `package`) with
// `options`; `why` says why it could not be, or is "".
struct fuseimage {
	scratch image;
	std::string why;
	std::unique_ptr<fusemount> fs;
	fuseimage(const std::string &tool, const std::string &package, const std::string &mkfs,
	          const std::string &mkfspackage, const char *size, const std::string &options);
};

// ---- Standard streams, FIFOs and other users ----

// Waits until the running program is blocked opening a FIFO whose other end
// nobody has opened yet, as the kernel shows it (/proc/PID/wchan); false
// when it ended first, or after a minute.
bool waitforfifoopen(pid_t pid);

#endif
