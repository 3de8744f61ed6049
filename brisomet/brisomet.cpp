// brisomet converts a WAV file (integer PCM of 8 to 64 bits, 32- or 64-bit
// float, A-law, mu-law, IMA or Microsoft ADPCM, GSM 6.10, Shorten in NIST
// SPHERE files) into a raw file of little-endian float32 samples, each
// divided by the largest sample magnitude in the file, so that they lie
// within -1...1.
#include "conversion.h"
#include "input.h"
#include "output.h"
#include "run.h"
#include "samplereader.h"
#include "soundfile.h"
#include "wavreader.h"

#include <cstdio>

static int usage()
{
	std::fputs("usage: brisomet filein.wav(snd) fileout.flt\n", stderr);
	return statususage;
}

// First pass: the largest sample magnitude, held exactly (a peak of 0
// becomes 1, and an integer peak is never below 1), as the divisor: the
// nearest double to it.
static double findpeak(inputpass &pass, soundreader &r)
{
	double peak = 0;
	firstpass(pass, toend, [&] { peak = peakblock(pass, r, peak); });
	return peak == 0 ? 1.0 : peak;
}

// The second pass starts over the samples that the first kept, once the
// input, read for the last time, is known not to have changed while it was
// read; or over the input again.
static bool startsecond(inputpass &pass, std::FILE *in, soundreader &r, const inputstamp &stamp,
                        const inputpass &first)
{
	if (!keepingsamples(r.decoded))
		return readwithouterror(in) && startformat(pass, in, r);
	if (!readwithouterror(in) || !inputunchanged(in, stamp, first, first))
		return false;
	pass = {};
	return true;
}

// The second pass has read back every sample that the first kept, and the
// input, read again for its digest alone, is unchanged (a writer through a
// shared mapping changes no time); or it read the input again and found it
// unchanged. A pass that stopped because the output failed a write is not
// the samples' fault: finishing the output reports it.
static bool endsecond(const inputpass &pass, std::FILE *in, soundreader &r, const inputstamp &stamp,
                      inputpass &first, const outputfile &out)
{
	if (!keepingsamples(r.decoded))
		return readwithouterror(in) && inputunchanged(in, stamp, first, pass) && copyintact(in, nullptr);
	if (std::ferror(out.stream))
		return true;
	if (!readallkept(r.decoded, pass)) {
		unkept(r.decoded);
		return false;
	}
	inputpass again;
	return rereadinput(in, r, first, again) && inputunchanged(in, stamp, first, again) && copyintact(in, nullptr);
}

// Second pass: each sample divided by the peak, formed in double precision
// and rounded once to single precision, as little-endian floats, counted in
// `samples`. Stops early when the output stops taking writes, which
// finishing it finds.
static bool convert(inputpass &pass, outputfile &out, soundreader &r, double peak, std::int64_t &samples)
{
	secondpass(pass, out, r.blocks.out, 4, [&] {
		std::size_t n = convertblock(pass, r, peak);
		samples += std::int64_t(n);
		return n;
	});
	return true;
}

// The run's reading of its samples: several MiB of blocks, too many for the
// stack.
static soundreader reader;

int main(int argc, char **argv)
{
	if (argc != 3)
		return usage();
	outputfile out;
	startrun("brisomet", argv[1], argv[2], true, out);
	wavheader header{};
	std::FILE *in = opensoundin(argv[1], header, out);
	if (in == nullptr)
		return failrun(nullptr, &out);
	// The header, the chunk list and the output name are checked before the
	// output is created; what the passes find wrong comes after.
	inputstamp stamp = stampinput(in);
	inputpass pass;
	if (!readwithouterror(in) || !findsamples(in, firstbytesof(header), reader.format) || !readwithouterror(in) ||
	    !startformat(pass, in, reader) || !outputnotinput(out, in) || !createoutput(out, nullptr))
		return failrun(in, &out);

	startkeepingdecoded(reader, out, in, pass);
	double peak = findpeak(pass, reader);
	inputpass first = pass;
	std::int64_t samples = 0;
	bool converted = checksummed(reader, pass) && startsecond(pass, in, reader, stamp, first) &&
	                 convert(pass, out, reader, peak, samples) && endsecond(pass, in, reader, stamp, first, out);
	bool inoutput = reader.decoded.inoutput;
	stopkeeping(reader.decoded);
	// An output that held decoded samples, or some before it gave them up,
	// ends where its floats do.
	bool finished = false;
	int status = endrun(in, out, converted, [&] { return finished = finishoutput(out, !inoutput || cutoutput(out)); });
	// A cut file converts as far as it goes, which is said once it has.
	if (finished)
		reportmissing(reader.format, samples);
	return status;
}
