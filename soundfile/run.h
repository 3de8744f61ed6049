// What every part of either converter reports through: the exit statuses,
// the standard streams, where the messages go, the reason lines that say
// why a run failed, and the summary line of a failed run.
#ifndef RUN_H
#define RUN_H

#include <cstdio>
#include <sys/stat.h>

// Exit statuses of both converters. A run that went through ends with 1,
// whether it converted or gave up on a file problem; 0 follows only the
// usage text. A failed run whose messages could not be written ends with 2,
// so that it cannot pass for a success.
enum { statususage = 0, statusdone = 1, statusproblems = 1, statusunreported = 2 };

// Starts the run of `program` from the file named `input` to the one named
// `output`: ignores SIGXFSZ, so that a write past the file size limit fails
// as any other (EFBIG) and is reported; fills a closed standard descriptor (0, 1 or 2), before anything
// else is opened, with an empty file of its own that reads as /dev/null
// does, so that no input or output lands on it and a name that leads to it
// can be told (see closedstream). The messages go to standard output until
// sendmessages says otherwise.
void startstreams(const char *program, const char *input, const char *output);

// Sends the messages to standard error, or back to standard output.
void sendmessages(bool tostandarderror);

// Whether `st` is the file open as descriptor 1, or the one put in its
// place if it was closed.
bool descriptorone(const struct stat &st);

// Whether the standard descriptor `fd` was closed when the run began.
bool streamclosed(int fd);

// Whether `st` is the file that stands in for a closed standard descriptor:
// the stream the user closed, reached through "-" or a name such as
// /dev/stdin, which is neither an input nor an output.
bool closedstream(const struct stat &st);

// Whether `st` is the file open as descriptor 1, which was not closed.
bool standardoutput(const struct stat &st);

// Prints one of the fixed message lines.
void say(const char *line);

// The reason line of a failure, on standard error: "program: file: why",
// naming the run's input or its output; with an errno value, the system's
// text for it.
void reason(const char *file, const char *why);
void inputreason(const char *why);
void outputreason(const char *why);
void inputerror(int error);
void outputerror(int error);

// Prints the summary line of a failed run and returns its status:
// statusproblems, or statusunreported when the messages could not be
// written.
int fileproblems();

#endif
