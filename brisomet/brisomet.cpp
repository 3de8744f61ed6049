// brisomet converts a 16-bit mono PCM WAV file into a raw file of
// little-endian float32 samples, each divided by the largest sample
// magnitude in the file (at least 1), so that they lie within -1...1.
#include "soundfile.h"

#include <cstdint>
#include <cstdio>

static std::int16_t inblock[blockunits];
static float outblock[blockunits];

static int usage()
{
	std::fputs("usage: brisomet filein.wav(snd) fileout.flt\n", stderr);
	return statususage;
}

// First pass: the largest magnitude, as a 32-bit integer so that -32768
// gives 32768, and never below 1. Kept out of main, like convert below.
[[gnu::noinline]] static float findpeak(inputpass &pass)
{
	std::int32_t peak = 1;
	do {
		std::size_t got = readpass(pass, inblock, blockunits);
		for (std::size_t i = 0; i < got; i++) {
			std::int32_t m = inblock[i] < 0 ? -std::int32_t(inblock[i]) : inblock[i];
			peak = m > peak ? m : peak;
		}
	} while (!pass.ended);
	return float(peak);
}

// Second pass: each sample divided by the peak, as little-endian floats.
// Stops early when the output stops taking writes.
// Kept out of main, where GCC takes the code after the first pass for cold
// and leaves this loop unvectorised.
[[gnu::noinline]] static void convert(inputpass &pass, std::FILE *out, float peak)
{
	do {
		std::size_t got = readpass(pass, inblock, blockunits);
		// Sample and peak are exact in single precision, and a correctly
		// rounded single-precision quotient is the exact quotient rounded
		// once, as the double-precision one rounded to single would be
		// (53 bits are more than 2 * 24 + 2): the same value, faster.
		for (std::size_t i = 0; i < got; i++)
			outblock[i] = float(inblock[i]) / peak;
		writeunits(out, outblock, 4, got);
	} while (!pass.ended && !std::ferror(out));
}

int main(int argc, char **argv)
{
	if (argc != 3)
		return usage();
	wavheader header{};
	std::FILE *in = opensoundin(argv[1], header);
	if (in == nullptr)
		return fileproblems(nullptr);
	// The header, the chunk list and the output name are checked before the
	// output is created; what the passes find wrong comes after.
	inputstamp stamp = stampinput(in);
	samplerange samples;
	inputpass pass;
	if (!inputread(in) || !findsamples(in, header, samples) || !inputread(in) ||
	    !startpass(pass, in, 2, samples) || !distinctoutput(in, argv[2]))
		return fileproblems(in);
	outputfile out = createoutput(argv[2]);
	if (out.stream == nullptr)
		return fileproblems(in);

	float peak = findpeak(pass);
	std::int64_t count = pass.units;
	bool converted = inputread(in) && startpass(pass, in, 2, samples);
	if (converted) {
		convert(pass, out.stream, peak);
		converted = inputread(in) && inputunchanged(in, stamp, pass, count);
	}
	closesoundin(in);
	if (!converted) {
		abandonoutput(out);
		return fileproblems(nullptr);
	}
	if (!finishoutput(out, true))
		return fileproblems(nullptr);
	return statusdone;
}
