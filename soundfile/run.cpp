// The run's standard streams, where its messages go, its reason lines and
// its summary line.
#include "run.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *programname = "";
static const char *inputname = "";
static const char *outputname = "";
static std::FILE *messages = stdout;
// Whether the descriptor that the messages go to was closed when the run
// began: messages written to /dev/null in its place were not seen.
static bool messagesclosed = false;

void startrun(const char *program, const char *input, const char *output, bool dashisoutput)
{
	programname = program;
	inputname = input;
	outputname = output;
	bool closed[3] = {false, false, false};
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		// The lowest free descriptor is this one.
		int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
		if (null != fd && null >= 0)
			close(null);
		closed[fd] = true;
	}
	struct stat out, standard;
	bool isstandard = dashisoutput && std::strcmp(output, "-") == 0;
	isstandard = isstandard || (!closed[1] && stat(output, &out) == 0 && fstat(1, &standard) == 0 &&
	                            out.st_dev == standard.st_dev && out.st_ino == standard.st_ino);
	messages = isstandard ? stderr : stdout;
	messagesclosed = closed[isstandard ? 2 : 1];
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
