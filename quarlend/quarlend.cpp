// quarlend converts a raw file of little-endian float32 samples into a 16-bit
// mono PCM WAV file, scaled so that the largest magnitude becomes 32000
// unless a gain option says otherwise.
#include "conversion.h"
#include "input.h"
#include "plainloops.h"
#include "tosamples.h"
#include "output.h"
#include "run.h"
#include "soundfile.h"
#include "filekinds.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

// The peak never starts below this, so silence cannot divide by zero.
constexpr float startpeak = 0.00001f;
static_assert(std::bit_cast<std::uint32_t>(startpeak) == 0x3727c5ac);

static float inblock[blockunits];
static std::int16_t outblock[blockunits];

static int usage()
{
	std::fputs("usage: quarlend filein.flt fileout.wav(snd) [-s srate] [-g gain]\n"
	           "       default srate = 22050\n"
	           "       gain is normalization factor\n"
	           "       default = 1.0 = auto-normalization\n",
	           stderr);
	return statususage;
}

// First pass: the largest magnitude, and the number of samples in
// `pass.units`. Reading stops early once the count is past what a WAV file
// can hold.
static float findpeak(inputpass &pass)
{
	float peak = startpeak;
	firstpass(pass, maxwavsamples, [&] {
		kernelblock(pass, inblock, blockunits, [&](std::size_t got, readdigest &fold) {
			peak = largestmagnitude(inblock, got, peak, std::numeric_limits<float>::infinity(), fold);
		});
	});
	return peak;
}

// Fails with "Input File Too Long!!" when the first pass found more samples
// than a WAV file can hold.
static bool fitsoutput(const inputpass &pass)
{
	if (!fitswav(pass.units)) {
		say("Input File Too Long!!\n");
		char why[80];
		std::snprintf(why, sizeof why, "more samples than a WAV file can hold (%jd)", std::intmax_t(maxwavsamples));
		inputreason(why);
		return false;
	}
	return true;
}

// Fails with "Input Is A WAV File!!" when the input, at its start, begins
// as a WAV file does, and with "Input Is Not Raw Floats!!" when it begins
// as another kind of audio or container file does: read as floats, either
// would become noise.
static bool floatinput(std::FILE *in)
{
	unsigned char first[16];
	std::size_t held = readinput(first, sizeof first, in);
	char why[96];
	if (const char *kind = wavkindname(wavkindof(first, held))) {
		say("Input Is A WAV File!!\n");
		std::snprintf(why, sizeof why, "%s; brisomet converts WAV files to floats", kind);
		inputreason(why);
		return false;
	}
	if (const char *kind = otherkind(first, held)) {
		say("Input Is Not Raw Floats!!\n");
		std::snprintf(why, sizeof why, "%s, not raw floats", kind);
		inputreason(why);
		return false;
	}
	return true;
}

// The option an argument names: its second character, when that is g or s.
static char optionletter(const char *arg)
{
	char letter = arg[0] != '\0' ? arg[1] : '\0';
	return letter == 'g' || letter == 's' ? letter : '\0';
}

// Whether an option letter has no value after it. Every argument after the
// file names is examined, values included, so that is the last one naming
// an option.
static bool danglingoption(int argc, char **argv)
{
	return argc > 3 && optionletter(argv[argc - 1]) != '\0';
}

// Options follow the two file names. Only an argument's second character is
// looked at, and the scan moves on by one argument at a time, so an option's
// value is itself examined as an option in its turn. Values are read
// leniently: text that holds no number reads as 0. The last argument names
// no option (see danglingoption).
static void applyoptions(int argc, char **argv, wavheader &header, float &factor)
{
	for (int i = 3; i + 1 < argc; i++) {
		char letter = optionletter(argv[i]);
		if (letter == 'g') {
			double gain = std::strtod(argv[i + 1], nullptr);
			factor = gain == 0 ? 1.0f : float(gain * double(factor));
		} else if (letter == 's') {
			// Wraps to 32 bits like the integer it is stored as.
			setrate(header, std::int32_t(std::strtol(argv[i + 1], nullptr, 10)));
		}
	}
}

// Second pass: the converted samples, 16-bit little-endian. Stops early when
// the output stops taking writes, which finishing it finds.
static bool convert(inputpass &pass, outputfile &out, float factor)
{
	secondpass(pass, out, outblock, 2, [&] {
		return kernelblock(pass, inblock, blockunits, [&](std::size_t got, readdigest &fold) {
			tosamples(inblock, outblock, got, factor, fold);
		});
	});
	return true;
}

int main(int argc, char **argv)
{
	// A command line that cannot be carried out is told before any file is
	// touched, whatever the input.
	if (argc < 3 || danglingoption(argc, argv))
		return usage();
	outputfile out;
	startrun("quarlend", argv[1], argv[2], false, out);
	wavheader header;
	fillheader(header, 22050);
	std::FILE *in = openinput(argv[1], nullptr);
	if (in == nullptr)
		return failrun(nullptr, &out);
	in = rewindableinput(in, out, 4 * maxwavsamples);
	if (in == nullptr)
		return failrun(nullptr, &out);

	const samplerange whole = {.start = 0, .end = toend};
	inputpass pass;
	if (!floatinput(in) || !startpass(pass, in, 4, whole) || !outputnotinput(out, in))
		return failrun(in, &out);
	// The first pass reads a copy of the input whole, from its start.
	if (inputcopied())
		pass.whole = copydigest();
	inputstamp stamp = stampinput(in);
	float peak = findpeak(pass);
	inputpass first = pass;
	if (!readwithouterror(in) || !fitsoutput(first) || !copyintact(in, &first) || !startpass(pass, in, 4, whole))
		return failrun(in, &out);
	std::int32_t count = std::int32_t(first.units);

	float factor = float(32000.0 / double(peak));
	applyoptions(argc, argv, header, factor);
	setsamples(header, count);
	if (!opensoundout(out, header))
		return failrun(in, nullptr);

	bool converted = convert(pass, out, factor) && readwithouterror(in) && inputunchanged(in, stamp, first, pass);
	return endrun(in, out, converted, [&] { return closesoundout(out, header, count); });
}
