// quarlend on any input bytes: every length, every partial final unit, any
// float values, under one of a few option lists chosen by the first byte.
// The output must be exactly what the per-sample definition gives, or none
// for a WAV file.
#include "fuzzing.h"

#include <cstdint>

int quarlendmain(int argc, char **argv);

static const std::string input = fuzzfolder().path("in.flt"), output = fuzzfolder().path("out.wav");

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	struct choice {
		std::vector<std::string> options;
		std::vector<double> gains;
		std::int32_t rate;
	};
	static const choice choices[] = {
	    {{}, {}, 22050},
	    {{"-g", "0"}, {0}, 22050},
	    {{"-g", "-2.5", "-s", "8000"}, {-2.5}, 8000},
	    {{"-g", "1e-30"}, {1e-30}, 22050},
	};
	if (size == 0)
		return 0;
	const choice &c = choices[data[0] % 4];
	bytes content(reinterpret_cast<const char *>(data) + 1, size - 1);
	require(writefile(input, content));
	std::vector<std::string> args = {"quarlend", input, output};
	args.insert(args.end(), c.options.begin(), c.options.end());
	require(runmain(quarlendmain, args, output) == 1);
	// quarlend(1): a WAV file as the input is refused, and no output made.
	bool wav = content.size() >= 12 && content.compare(8, 4, "WAVE") == 0;
	bool riff = false;
	for (const char *id : {"RIFF", "RIFX", "RF64", "BW64"})
		riff = riff || content.compare(0, 4, id) == 0;
	if (riff && wav)
		require(!readfile(output).has_value());
	else
		require(readfile(output) == referencewav(content, c.gains, c.rate));
	return 0;
}
