// The dispatch of each block to its encoding's functions.
#include "samplereader.h"
#include "gsm610.h"
#include "imaadpcm.h"
#include "msadpcm.h"
#include "plain.h"
#include "run.h"
#include "spherechecksum.h"

#include <bit>
#include <cstdio>
#include <limits>
#include <sys/stat.h>

bool startformat(inputpass &pass, std::FILE *in, soundreader &r)
{
	r.gsm = {};
	r.sum = 0;
	const soundformat &f = r.format;
	return startpass(pass, in, f.container, f.range, f.bigendian);
}

// The samples that a block of the codec of `f`, one whose blocks each give
// a fixed number, gives from `n` bytes, at most the block's size.
static std::int64_t blocksamples(const soundformat &f, std::size_t n)
{
	switch (f.kind) {
	case imaadpcm:
		return std::int64_t(imasamples(f.block, n));
	case msadpcm:
		return std::int64_t(mssamples(f.block, n));
	case gsm610:
		return std::int64_t(gsmsamples(n));
	case shorten:
	case pcmu8:
	case pcms8:
	case pcm16:
	case pcm24:
	case pcm24in32:
	case pcm32:
	case pcmwide:
	case float32:
	case float64:
	case alaw:
	case mulaw:
		break;
	}
	return std::int64_t(f.block.samples);
}

// The most samples that the codec of `f` gives from what `in` holds of its
// range, when the input's size tells: a file's, for the codecs whose blocks
// each give a fixed number, a short last block counted as what it gives, so
// that samples kept after room for that many floats end where the floats
// will; -1 otherwise.
static std::int64_t mostdecoded(const soundformat &f, std::FILE *in)
{
	struct stat st;
	if (!f.fixedblocks || fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode))
		return -1;
	std::int64_t end = f.range.end < st.st_size ? f.range.end : st.st_size;
	std::int64_t bytes = end > f.range.start ? end - f.range.start : 0, size = std::int64_t(f.block.bytes);
	std::int64_t blocks = bytes / size + (bytes % size != 0), each = std::int64_t(f.block.samples);
	// The output's offsets reach 4 times as far.
	if (each > 0 && blocks > std::numeric_limits<std::int64_t>::max() / 4 / each)
		return -1;
	if (bytes % size == 0)
		return blocks * each;
	return (blocks - 1) * each + blocksamples(f, std::size_t(bytes % size));
}

void startkeepingdecoded(soundreader &r, const outputfile &out, std::FILE *in, inputpass &pass)
{
	startkeeping(r.decoded, out, mostdecoded(r.format, in));
	if (decodedencoding(r.format.kind)) {
		startstream(r.input);
		pass.whole = &r.input;
	}
}

bool rereadinput(std::FILE *in, soundreader &r, inputpass &first, inputpass &again)
{
	first.digest = streamend(r.input);
	first.whole = nullptr;
	if (!startformat(again, in, r))
		return false;
	startstream(r.input);
	again.whole = &r.input;
	// In pieces no larger than the first pass's reads of most codecs, so
	// that the run touches no more of its blocks than that pass did.
	while (!again.ended)
		readpass(again, r.blocks.bytes, 64 * 1024);
	again.digest = streamend(r.input);
	again.whole = nullptr;
	return readwithouterror(in);
}

// A codec's `n` samples decoded into r.blocks.int16, kept and taken into
// the peak.
static double peakdecodedblock(soundreader &r, std::size_t n, double peak)
{
	keepsamples(r.decoded, r.blocks.int16, n);
	return peakdecoded(r.blocks, n, peak);
}

static double peakof(inputpass &pass, soundreader &r, double peak)
{
	const soundformat &f = r.format;
	sampleblocks &b = r.blocks;
	switch (f.kind) {
	case pcmu8:
		return peakpcmu8(pass, f, b, peak);
	case pcms8:
		return peakpcms8(pass, f, b, peak);
	case pcm16:
		return peakpcm16(pass, f, b, peak);
	case pcm24:
		return peakpcm24(pass, f, b, peak);
	case pcm24in32:
		return peakpcm24in32(pass, b, peak);
	case pcm32:
		return peakpcm32(pass, f, b, peak);
	case pcmwide:
		return peakpcmwide(pass, f, b, peak);
	case float32:
		return peakfloat32(pass, f, b, peak);
	case float64:
		return peakfloat64(pass, f, b, peak);
	case alaw:
		return peakalaw(pass, f, b, peak);
	case mulaw:
		return peakmulaw(pass, f, b, peak);
	case imaadpcm:
		return peakdecodedblock(r, readima(pass, f.block, b), peak);
	case msadpcm:
		return peakdecodedblock(r, readms(pass, f.block, b), peak);
	case gsm610:
		return peakdecodedblock(r, readgsm(pass, f.block, r.gsm, b), peak);
	case shorten:
		return peakdecodedblock(r, readshorten(pass, f.shorten, r.shorten, b), peak);
	}
	return peak;
}

double peakblock(inputpass &pass, soundreader &r, double peak)
{
	if (r.format.checksum == nochecksum)
		return peakof(pass, r, peak);
	std::int64_t before = pass.units;
	peak = peakof(pass, r, peak);
	// The block holds the samples read in host order: bytes, or 16-bit
	// values.
	auto n = std::size_t(pass.units - before);
	const sampleblocks &b = r.blocks;
	r.sum = r.format.width == 1
	            ? spheresum(b.bytes, n, 1, false, r.sum)
	            : spheresum(reinterpret_cast<const unsigned char *>(b.int16), 2 * n, 2,
	                        std::endian::native == std::endian::big, r.sum);
	return peak;
}

bool checksummed(const soundreader &r, const inputpass &pass)
{
	const soundformat &f = r.format;
	// A pass that read fewer samples than the file held leaves the input's
	// own check to say that it changed.
	if (f.checksum == nochecksum || pass.units < (f.range.end - f.range.start) / std::int64_t(f.width) ||
	    f.checksum == std::int64_t(r.sum & 0xffff))
		return true;
	char why[120];
	std::snprintf(why, sizeof why, "a NIST SPHERE file whose samples sum to %u, not to its sample_checksum %lld",
	              unsigned(r.sum & 0xffff), static_cast<long long>(f.checksum));
	say("Unsupported WAV Format!!\n");
	inputreason(why);
	return false;
}

// The samples that the first pass kept, read back, or, where it kept none,
// those that `decode()` reads into r.blocks.int16, divided by `peak`.
template <class Decode>
static std::size_t convertdecodedblock(inputpass &pass, soundreader &r, double peak, Decode decode)
{
	std::size_t got = keepingsamples(r.decoded) ? readkept(r.decoded, pass, r.blocks.int16, blockunits) : decode();
	convertdecoded(r.blocks, got, peak);
	return got;
}

std::size_t convertblock(inputpass &pass, soundreader &r, double peak)
{
	const soundformat &f = r.format;
	sampleblocks &b = r.blocks;
	switch (f.kind) {
	case pcmu8:
		return convertpcmu8(pass, f, b, peak);
	case pcms8:
		return convertpcms8(pass, f, b, peak);
	case pcm16:
		return convertpcm16(pass, f, b, peak);
	case pcm24:
		return convertpcm24(pass, f, b, peak);
	case pcm24in32:
		return convertpcm24in32(pass, b, peak);
	case pcm32:
		return convertpcm32(pass, f, b, peak);
	case pcmwide:
		return convertpcmwide(pass, f, b, peak);
	case float32:
		return convertfloat32(pass, f, b, peak);
	case float64:
		return convertfloat64(pass, f, b, peak);
	case alaw:
		return convertalaw(pass, f, b, peak);
	case mulaw:
		return convertmulaw(pass, f, b, peak);
	case imaadpcm:
		return convertdecodedblock(pass, r, peak, [&] { return readima(pass, f.block, b); });
	case msadpcm:
		return convertdecodedblock(pass, r, peak, [&] { return readms(pass, f.block, b); });
	case gsm610:
		return convertdecodedblock(pass, r, peak, [&] { return readgsm(pass, f.block, r.gsm, b); });
	case shorten:
		return convertdecodedblock(pass, r, peak, [&] { return readshorten(pass, f.shorten, r.shorten, b); });
	}
	return 0;
}
