// brisomet on any input bytes: headers of any content or length, every data
// length, odd final bytes. The output must be exactly what the per-sample
// definition gives.
#include "fixtures.h"
#include "fuzzing.h"

#include <cstdint>

int brisometmain(int argc, char **argv);

static std::string input, output;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	scratchfiles(input, "in.wav", output, "out.flt");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	putfile(input, data, size);
	require(runmain(brisometmain, {"brisomet", input, output}, output) == 1);
	bytes content(reinterpret_cast<const char *>(data), size);
	require(getfile(output) == referencefloats(content));
	return 0;
}
