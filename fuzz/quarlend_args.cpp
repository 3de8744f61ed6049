// quarlend's option scan and lenient number reading: any arguments after
// the two file names, split at NUL bytes, on a fixed input of three floats.
// Each run must end as the documented rules, read by the fixtures'
// referenceoptions, say: with the usage text and no output, or with exactly
// the WAV file of those gains and that rate.
#include "fuzzing.h"

#include <cstdint>

int quarlendmain(int argc, char **argv);

static const std::string input = fuzzfolder().path("in.flt"), output = fuzzfolder().path("out.wav");
static const bytes floats = floatbytes({0.5f, -0.25f, 0.125f});

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	require(writefile(input, floats));
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::vector<std::string> options;
	std::string text(reinterpret_cast<const char *>(data), size);
	for (std::size_t start = 0; size > 0 && start <= text.size() && options.size() < 37;) {
		std::size_t end = text.find('\0', start);
		if (end == std::string::npos)
			end = text.size();
		options.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	std::vector<std::string> args = {"quarlend", input, output};
	args.insert(args.end(), options.begin(), options.end());
	std::vector<double> gains;
	std::int32_t rate;
	bool converts = referenceoptions(options, gains, rate);
	int status = runmain(quarlendmain, args, output);
	if (!converts)
		require(status == 0 && !readfile(output).has_value());
	else
		require(status == 1 && readfile(output) == referencewav(floats, gains, rate));
	return 0;
}
