// Helpers for the end-to-end tests: running a built program to capture its
// status, standard output and standard error, and checking what it left.
#ifndef HARNESS_H
#define HARNESS_H

#include <optional>
#include <sys/types.h>
#include <string>
#include <vector>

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

// The first offset at which two byte strings differ, for failure messages.
std::string firstdifference(const bytes &expected, const bytes &actual);

// One end-to-end run of a converter in a fresh folder, and what it must leave.
struct convcase {
	std::string what;
	std::optional<bytes> input;   // written to the input file first; nullopt: there is none
	std::vector<std::string> args;
	std::string out = "";         // exact standard output
	int status;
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

#endif
