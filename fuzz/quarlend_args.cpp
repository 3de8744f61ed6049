// quarlend's option scan and lenient number reading: any arguments after
// the two file names, split at NUL bytes, on a fixed input of three floats.
// Each run ends either with the usage text and no output, or with a
// complete WAV file of three samples whose rate fields agree.
#include "fixtures.h"
#include "fuzzing.h"

#include <cstdint>

int quarlendmain(int argc, char **argv);

static std::string input, output;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	scratchfiles(input, "in.flt", output, "out.wav");
	bytes floats = floatbytes({0.5f, -0.25f, 0.125f});
	putfile(input, floats.data(), floats.size());
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::vector<std::string> args = {"quarlend", input, output};
	std::string text(reinterpret_cast<const char *>(data), size);
	for (std::size_t start = 0; start <= text.size() && args.size() < 40;) {
		std::size_t end = text.find('\0', start);
		if (end == std::string::npos)
			end = text.size();
		args.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	if (size == 0)
		args.resize(3);
	int status = runmain(quarlendmain, args, output);
	std::optional<bytes> wav = getfile(output);
	if (status == 0) {
		require(!wav.has_value());
		return 0;
	}
	require(status == 1 && wav.has_value() && wav->size() == 44 + 6);
	bytes head = wav->substr(0, 44);
	const auto *h = reinterpret_cast<const unsigned char *>(head.data());
	std::uint32_t rate = std::uint32_t(h[24]) | std::uint32_t(h[25]) << 8 | std::uint32_t(h[26]) << 16 |
	                     std::uint32_t(h[27]) << 24;
	require(head == wavhead(std::int32_t(rate), 3));
	return 0;
}
