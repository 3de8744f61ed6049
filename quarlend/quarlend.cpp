// quarlend converts a raw file of little-endian float32 samples into a 16-bit
// mono PCM WAV file, scaled so that the largest magnitude becomes 32000
// unless a gain option says otherwise.
#include "input.h"
#include "loops.h"
#include "output.h"
#include "run.h"
#include "soundfile.h"

#include <bit>
#include <cmath>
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
	readfold fold;
	do {
		std::size_t got = readpass(pass, inblock, blockunits, &fold);
		peak = largestmagnitude(inblock, got, peak, std::numeric_limits<float>::infinity(), fold);
		foldread(pass, inblock, fold);
	} while (!pass.ended && fitswav(pass.units));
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
// as a WAV file does: read as floats, it would become noise.
static bool floatinput(std::FILE *in)
{
	unsigned char first[12];
	if (readinput(first, sizeof first, in) == sizeof first && wavfile(first)) {
		say("Input Is A WAV File!!\n");
		inputreason("a WAV file; brisomet converts WAV files to floats");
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

// Truncates toward zero into 16 bits; products beyond the range saturate and
// a NaN becomes 0, so that no conversion is ever out of range.
static inline std::int16_t tosample(double product)
{
	product = product == product ? product : 0.0;
	product = product > -32768.0 ? product : -32768.0;
	product = product < 32767.0 ? product : 32767.0;
	return std::int16_t(std::int32_t(product));
}

// The vector loops of convertblock, over whole vectors: each returns how
// many samples it converted.
#if defined(AVX2LOOPS)
// tosample for the four floats at `p`, as the SSE2 loop does it for two.
[[gnu::target("avx2")]] static inline __m128i foursamples(const float *p, __m256d factor)
{
	const __m256d low = _mm256_set1_pd(-32768.0), high = _mm256_set1_pd(32767.0);
	__m256d x = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(p)), factor);
	x = _mm256_and_pd(x, _mm256_cmp_pd(x, x, _CMP_ORD_Q));
	return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(x, low), high));
}

[[gnu::target("avx2")]] static std::size_t convertavx2(const float *in, std::int16_t *out, std::size_t n,
                                                       float factor, readfold &fold)
{
	const __m256d f = _mm256_set1_pd(double(factor));
	// Each half of the folded vector is loaded again, from the first level
	// cache: cheaper than taking the vector apart.
	std::size_t i = foldedgroups(in, fold, [&](std::size_t j, std::size_t, __m256i) __attribute__((target("avx2"))) {
		    __m128i s = _mm_packs_epi32(foursamples(in + j, f), foursamples(in + j + 4, f));
		    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + j), s);
	    });
	for (; i + 16 <= n; i += 16) {
		__m128i s0 = _mm_packs_epi32(foursamples(in + i, f), foursamples(in + i + 4, f));
		__m128i s1 = _mm_packs_epi32(foursamples(in + i + 8, f), foursamples(in + i + 12, f));
		_mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), s0);
		_mm_storeu_si128(reinterpret_cast<__m128i *>(out + i + 8), s1);
	}
	return i;
}
#endif

#if defined(SSE2LOOPS)
static std::size_t convertsse2(const float *in, std::int16_t *out, std::size_t n, float factor, readfold &)
{
	std::size_t i = 0;
	// tosample for the two lower floats of `x`: a NaN product is masked to 0,
	// MAXPD and MINPD clamp and CVTTPD2DQ truncates, to two 32-bit integers.
	const __m128d f = _mm_set1_pd(double(factor));
	const __m128d low = _mm_set1_pd(-32768.0), high = _mm_set1_pd(32767.0);
	auto twosamples = [&](__m128 x) {
		__m128d p = _mm_mul_pd(_mm_cvtps_pd(x), f);
		p = _mm_and_pd(p, _mm_cmpord_pd(p, p));
		return _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(p, low), high));
	};
	for (; i + 8 <= n; i += 8) {
		__m128 x0 = _mm_loadu_ps(in + i), x1 = _mm_loadu_ps(in + i + 4);
		__m128i s0 = _mm_unpacklo_epi64(twosamples(x0), twosamples(_mm_movehl_ps(x0, x0)));
		__m128i s1 = _mm_unpacklo_epi64(twosamples(x1), twosamples(_mm_movehl_ps(x1, x1)));
		// In range already, the values pack to 16 bits unchanged.
		_mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packs_epi32(s0, s1));
	}
	return i;
}
#endif

// Each sample times the factor, as 16-bit samples. A product of two floats
// is exact in double precision. `in` is the block of the read `fold`.
static void convertblock(const float *in, std::int16_t *out, std::size_t n, float factor,
                         [[maybe_unused]] readfold &fold)
{
	std::size_t i = VECTORLOOP(convert, in, out, n, factor, fold);
	for (; i < n; i++)
		out[i] = tosample(double(in[i]) * double(factor));
}

// Second pass: the converted samples, 16-bit little-endian. Stops early when
// the output stops taking writes.
static void convert(inputpass &pass, outputfile &out, float factor)
{
	readfold fold;
	do {
		std::size_t got = readpass(pass, inblock, blockunits, &fold);
		convertblock(inblock, outblock, got, factor, fold);
		foldread(pass, inblock, fold);
		writeunits(out, outblock, 2, got);
	} while (!pass.ended && !std::ferror(out.stream));
}

int main(int argc, char **argv)
{
	// A command line that cannot be carried out is told before any file is
	// touched, whatever the input.
	if (argc < 3 || danglingoption(argc, argv))
		return usage();
	startrun("quarlend", argv[1], argv[2], false);
	wavheader header;
	fillheader(header, 22050);
	std::FILE *in = openinput(argv[1], nullptr);
	if (in == nullptr)
		return fileproblems();
	in = rewindableinput(in, argv[2], 4 * maxwavsamples);
	if (in == nullptr)
		return fileproblems();

	const samplerange whole = {0, toend};
	inputpass pass;
	outputfile out;
	if (!floatinput(in) || !startpass(pass, in, 4, whole) || !locateoutput(out, argv[2], in)) {
		closesoundin(in);
		return fileproblems();
	}
	inputstamp stamp = stampinput(in);
	float peak = findpeak(pass);
	inputpass first = pass;
	if (!readwithouterror(in) || !fitsoutput(first) || !startpass(pass, in, 4, whole)) {
		abandonoutput(out);
		closesoundin(in);
		return fileproblems();
	}
	std::int32_t count = std::int32_t(first.units);

	float factor = float(32000.0 / double(peak));
	applyoptions(argc, argv, header, factor);
	setsamples(header, count);
	if (!opensoundout(out, header)) {
		closesoundin(in);
		return fileproblems();
	}

	convert(pass, out, factor);
	bool converted = readwithouterror(in) && inputunchanged(in, stamp, first, pass);
	closesoundin(in);
	if (!converted) {
		abandonoutput(out);
		return fileproblems();
	}
	if (!closesoundout(out, header, count))
		return fileproblems();
	return statusdone;
}
