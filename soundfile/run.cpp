// The run's standard streams, where its messages go, its reason lines and
// its summary line.
#include "run.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *programname = "";
static const char *inputname = "";
static const char *outputname = "";
static std::FILE *messages = stdout;
// Whether the descriptor that the messages go to was closed when the run
// began: messages written to /dev/null in its place were not seen.
static bool messagesclosed = false;

// The standard descriptors that were closed, and the files put in their
// place (`filled`: one that can be told from any other file); and the file
// open as descriptor 1, or in its place.
static bool closed[3] = {false, false, false};
static bool filled[3] = {false, false, false};
static struct stat filler[3];
static bool hasone = false;
static struct stat one;

static bool sameinode(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void startstreams(const char *program, const char *input, const char *output)
{
	programname = program;
	inputname = input;
	outputname = output;
	// A write past the file size limit (a shell's ulimit -f) would otherwise
	// end the run without a word, an output written in place cut short:
	// ignored, it fails with EFBIG and is reported as any failed write.
	std::signal(SIGXFSZ, SIG_IGN);
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		// The lowest free descriptor is this one. An empty memory file is
		// an inode that no name but a route to the descriptor reaches;
		// /dev/null, where there is none, is one that others share.
		int stand = memfd_create("closed", 0);
		filled[fd] = stand == fd && fstat(fd, &filler[fd]) == 0;
		if (stand < 0)
			stand = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
		if (stand != fd && stand >= 0)
			close(stand);
		closed[fd] = true;
	}
	hasone = fstat(1, &one) == 0;
}

bool descriptorone(const struct stat &st)
{
	return hasone && sameinode(st, one);
}

void sendmessages(bool tostandarderror)
{
	messages = tostandarderror ? stderr : stdout;
	messagesclosed = closed[tostandarderror ? 2 : 1];
}

bool streamclosed(int fd)
{
	return fd >= 0 && fd <= 2 && closed[fd];
}

bool closedstream(const struct stat &st)
{
	for (int fd = 0; fd <= 2; fd++)
		if (filled[fd] && sameinode(st, filler[fd]))
			return true;
	return false;
}

bool standardoutput(const struct stat &st)
{
	return !closed[1] && hasone && sameinode(st, one);
}

void say(const char *line)
{
	std::fputs(line, messages);
}

void reason(const char *file, const char *why)
{
	std::fprintf(stderr, "%s: %s: %s\n", programname, file, why);
}

void inputreason(const char *why)
{
	reason(inputname, why);
}

void outputreason(const char *why)
{
	reason(outputname, why);
}

void inputerror(int error)
{
	inputreason(std::strerror(error));
}

void outputerror(int error)
{
	outputreason(std::strerror(error));
}

int fileproblems()
{
	say("File Problems\n");
	bool reported = std::fflush(messages) == 0 && !std::ferror(messages) && !messagesclosed;
	return reported ? statusproblems : statusunreported;
}
