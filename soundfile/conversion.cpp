// The start and the end of a failed run, for both converters.
#include "conversion.h"

#include <cstring>
#include <sys/stat.h>

void startrun(const char *program, const char *input, const char *output, bool dashisoutput, outputfile &out)
{
	startstreams(program, input, output);
	locateoutput(out, output);
	bool isstandard = out.found && descriptorone(out.file);
	if (std::strcmp(output, "-") == 0) {
		// Where "-" names no output (quarlend's name rule refuses it), the
		// messages go to standard output unless a file of that name is it.
		struct stat dash;
		isstandard = dashisoutput || (stat(output, &dash) == 0 && descriptorone(dash));
	}
	sendmessages(isstandard);
}

int failrun(std::FILE *in, outputfile *out)
{
	if (in != nullptr)
		std::fclose(in);
	if (out != nullptr)
		abandonoutput(*out);
	return fileproblems();
}
