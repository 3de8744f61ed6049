// brisomet converts a WAV file (integer PCM of 8 to 64 bits, 32- or 64-bit
// float, A-law, mu-law, IMA or Microsoft ADPCM, GSM 6.10, Shorten in NIST
// SPHERE files) into a raw file of little-endian float32 samples, each
// divided by the largest sample magnitude in the file, so that they lie
// within -1...1.
#include "codecs.h"
#include "conversion.h"
#include "input.h"
#include "loops.h"
#include "output.h"
#include "run.h"
#include "soundfile.h"
#include "tempfiles.h"
#include "wavreader.h"

#include <bit>
#include <cerrno>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// One block of input, of up to blockunits samples, in an array of its own
// type for each encoding, so that the bytes read are taken as the values
// they hold; a run touches only the one it reads into. One- and three-byte
// samples are bytes, with room for the vector loops' reads past the last.
// Samples in wider containers are read into the block of 8-byte units and
// unpacked from there.
static unsigned char byteblock[3 * blockunits + 16];
static std::int16_t int16block[blockunits];
static std::int32_t int32block[blockunits];
static float float32block[blockunits];
static double float64block[blockunits / 2];
static std::uint64_t int64block[blockunits / 2];
static float outblock[blockunits];

static int usage()
{
	std::fputs("usage: brisomet filein.wav(snd) fileout.flt\n", stderr);
	return statususage;
}

// The block readers. Each reads the next block of samples into `block`,
// which has room for `room`, as values in host order, and returns how many
// it read; each read is folded into the pass's digest.

// Samples of `f.width` bytes in containers of `f.container`.
static std::size_t readsamples(inputpass &pass, const soundformat &f, void *block, std::size_t room)
{
	if (f.container == f.width)
		return readpass(pass, block, room);
	auto *units = reinterpret_cast<unsigned char *>(int64block);
	std::size_t most = sizeof int64block / f.container;
	std::size_t got = readpass(pass, units, most < room ? most : room);
	unpackcontainers(units, f.container, f.width, got);
	std::memcpy(block, units, got * f.width);
	return got;
}

// The same for a kernel that may fold the read as it loads it (see
// kernelblock), where the block holds the bytes as read: `kernel(got, fold)`
// does its work on the block, which has room for `room` samples.
template <class T, class Kernel>
static std::size_t kernelsamples(inputpass &pass, const soundformat &f, T *block, std::size_t room, Kernel kernel)
{
	if (f.container == f.width)
		return kernelblock(pass, block, room, kernel);
	readfold none = {};
	std::size_t got = readsamples(pass, f, block, room);
	kernel(got, none);
	return got;
}

// Samples of 5 to 8 bytes, each widened to 8 bytes in int64block.
static std::size_t readwide(inputpass &pass, const soundformat &f)
{
	auto *units = reinterpret_cast<unsigned char *>(int64block);
	std::size_t got = readpass(pass, units, std::size(int64block));
	widencontainers(units, f.container, f.width, got);
	return got;
}

// What GSM 6.10 carries from one frame to the next, from the start of a pass.
static gsmstate gsm;

// The decoded samples of a block encoding, which the first pass keeps for
// the second to read back instead of decoding every block again: the input
// is then read once. An output that only this run writes (see
// privateoutput) holds them itself, beyond the floats it will hold: sample
// i's two bytes at 2 * most + 2i, where `most` is the most samples that the
// input's size allows, so that the float of sample i, at 4i, never reaches a
// sample not yet read back, and the output's pages take them first. Other
// outputs have them kept in an unnamed file beside them (see filebeside),
// from which the second pass frees what it has read back. Either way the
// files never hold more than the output's size and a block between them.
// A run that cannot write them all decodes again.
struct decodedfile {
	const char *beside; // the output's name
	bool inoutput;      // kept in the output's own file
	bool tried;         // the place to keep them was found, or none could be
	int fd;             // -1 when there is none, or no longer
	off_t at;           // where the first sample goes
	std::int64_t most;  // the most samples that fit there
	std::int64_t samples;
	int error;          // of a read back that failed
};
static decodedfile kept;

// The most samples that the block encoding `f` gives from what `in` holds
// of its range, when the input's size tells: a file's, for the ADPCMs and
// GSM 6.10, whose blocks each give a fixed number; -1 otherwise.
static std::int64_t mostdecoded(const soundformat &f, std::FILE *in)
{
	struct stat st;
	if ((f.kind != imaadpcm && f.kind != msadpcm && f.kind != gsm610) || fstat(fileno(in), &st) != 0 ||
	    !S_ISREG(st.st_mode))
		return -1;
	std::int64_t end = f.range.end < st.st_size ? f.range.end : st.st_size;
	std::int64_t bytes = end > f.range.start ? end - f.range.start : 0, size = std::int64_t(f.block.bytes);
	std::int64_t blocks = bytes / size + (bytes % size != 0), each = std::int64_t(f.block.samples);
	// The output's offsets reach 4 times as far.
	if (each > 0 && blocks > std::numeric_limits<std::int64_t>::max() / 4 / each)
		return -1;
	return blocks * each;
}

static void startkeeping(const char *name, const outputfile &out, const soundformat &f, std::FILE *in)
{
	std::int64_t most = mostdecoded(f, in);
	int fd = most >= 0 ? privateoutput(out) : -1;
	kept = {.beside = name,
	        .inoutput = fd >= 0,
	        .tried = fd >= 0,
	        .fd = fd,
	        .at = fd >= 0 ? 2 * most : 0,
	        .most = fd >= 0 ? most : std::numeric_limits<std::int64_t>::max(),
	        .samples = 0,
	        .error = 0};
}

// Gives up keeping them, before the second pass: an output that held some
// is emptied of them.
static void dropdecoded()
{
	if (kept.fd >= 0 && kept.inoutput)
		(void)ftruncate(kept.fd, 0);
	else if (kept.fd >= 0)
		close(kept.fd);
	kept.fd = -1;
}

// pwrite and pread for the whole of `n` bytes, or what the file holds.
static bool writeat(int fd, const void *bytes, std::size_t n, off_t at)
{
	for (std::size_t done = 0; done < n;) {
		ssize_t w = pwrite(fd, static_cast<const unsigned char *>(bytes) + done, n - done, at + off_t(done));
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		done += std::size_t(w);
	}
	return true;
}

static std::size_t readat(int fd, void *bytes, std::size_t n, off_t at, int &error)
{
	std::size_t done = 0;
	while (done < n) {
		ssize_t r = pread(fd, static_cast<unsigned char *>(bytes) + done, n - done, at + off_t(done));
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			error = errno;
		if (r <= 0)
			break;
		done += std::size_t(r);
	}
	return done;
}

// Keeps the `got` samples decoded into int16block; the first block makes
// the file where the output cannot hold them.
static void keepdecoded(std::size_t got)
{
	if (!kept.tried) {
		kept.tried = true;
		kept.fd = filebeside(kept.beside);
	}
	if (kept.fd >= 0 && (std::int64_t(got) > kept.most - kept.samples ||
	                     !writeat(kept.fd, int16block, 2 * got, kept.at + 2 * off_t(kept.samples))))
		dropdecoded();
	kept.samples += std::int64_t(got);
}

// The next samples kept, as many as int16block holds, read back into it;
// those kept apart are freed once read, where the file system frees parts
// of a file (elsewhere that file stays whole until the run ends). A read
// that fails or comes back short ends the pass.
static std::size_t readkept(inputpass &pass)
{
	std::int64_t left = kept.samples - pass.units;
	std::size_t want = left < std::int64_t(blockunits) ? std::size_t(left) : blockunits;
	off_t at = kept.at + 2 * off_t(pass.units);
	std::size_t got = readat(kept.fd, int16block, 2 * want, at, kept.error) / 2;
	if (!kept.inoutput)
		(void)fallocate(kept.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, 2 * off_t(got));
	pass.units += std::int64_t(got);
	pass.ended = got < want || pass.units == kept.samples;
	return got;
}

// The next blocks of a block encoding, as many as the byte block holds
// whose samples fit int16block (a multiple of `group` where that is more
// than none), decoded into int16block `group` whole blocks at a time by
// `several(bytes, out)` and the rest one at a time by `decode(bytes, n,
// out)`; returns how many samples.
template <std::size_t group, class Several, class Decode>
static std::size_t readdecoded(inputpass &pass, const blockformat &f, Several several, Decode decode)
{
	std::size_t blocks = blockunits / f.samples, room = sizeof byteblock / f.bytes;
	blocks = blocks < room ? blocks : room;
	blocks -= blocks >= group ? blocks % group : 0;
	std::size_t got = readpass(pass, byteblock, blocks * f.bytes);
	std::size_t samples = 0, at = 0;
	for (; got - at >= group * f.bytes; at += group * f.bytes)
		samples += several(byteblock + at, int16block + samples);
	for (; at < got; at += f.bytes) {
		std::size_t n = got - at < f.bytes ? got - at : f.bytes;
		samples += decode(byteblock + at, n, int16block + samples);
	}
	return samples;
}

static std::size_t readima(inputpass &pass, const soundformat &f)
{
	return readdecoded<8>(
	    pass, f.block, [&](const unsigned char *b, std::int16_t *out) { return decodeimaeight(f.block, b, out); },
	    [&](const unsigned char *b, std::size_t n, std::int16_t *out) { return decodeima(f.block, b, n, out); });
}

static std::size_t readms(inputpass &pass, const soundformat &f)
{
	return readdecoded<4>(
	    pass, f.block, [&](const unsigned char *b, std::int16_t *out) { return decodemsfour(f.block, b, out); },
	    [&](const unsigned char *b, std::size_t n, std::int16_t *out) { return decodems(f.block, b, n, out); });
}

static std::size_t readgsm(inputpass &pass, const soundformat &f)
{
	// Each frame goes on from the state the one before left: one at a time.
	auto decode = [](const unsigned char *b, std::size_t n, std::int16_t *out) { return decodegsm(b, n, gsm, out); };
	return readdecoded<4>(
	    pass, f.block,
	    [&](const unsigned char *b, std::int16_t *out) {
		    std::size_t samples = 0;
		    for (int j = 0; j < 4; j++)
			    samples += decode(b + f.block.bytes * std::size_t(j), f.block.bytes, out + samples);
		    return samples;
	    },
	    decode);
}

// What the Shorten decoder carries from one block to the next, from the
// start of a pass.
static shortenstate shortendecoder;

// Puts the next bytes of the pass that `context` is, up to `n` and no
// further than its range, at `bytes`.
static std::size_t fillfrompass(void *context, unsigned char *bytes, std::size_t n)
{
	auto &pass = *static_cast<inputpass *>(context);
	std::int64_t left = pass.left;
	return readpass(pass, bytes, left < std::int64_t(n) ? std::size_t(left) : n);
}

// The next blocks of a Shorten stream, as many as int16block holds, into
// int16block; returns how many samples. Its first call in a pass, before
// anything is read, starts the decoder. The range ends with the stream's
// last byte, so that a pass reads no further than the decoder; once the
// samples end, a read past it ends the pass. A stream found damaged here,
// having been decoded whole before the output was made, changed since:
// its samples end there, and the input's check at the end of the run says
// what happened; so do they when they sum otherwise, as those of a changed
// stream that still decodes would.
static std::size_t readshorten(inputpass &pass, const soundformat &f)
{
	if (pass.units == 0 && !pass.ended && !shortenstart(shortendecoder, f.shorten, fillfrompass, &pass))
		shortendecoder.ended = true;
	std::size_t samples = 0;
	while (!shortendecoder.ended && blockunits - samples >= shortenmostsamples)
		samples += shortenblock(shortendecoder, int16block + samples);
	pass.undecodable = pass.undecodable || shortendecoder.damage != nullptr ||
	                   (shortendecoder.ended && shortendecoder.checksum != f.shorten.checksum);
	if (shortendecoder.ended && !pass.ended) {
		unsigned char past;
		readpass(pass, &past, 1);
	}
	return samples;
}

// The peak of each encoding, one block at a time: each reads the next block
// of `pass` and returns the largest sample magnitude found so far, from
// `peak`, the one before it. Integer magnitudes are exact in a double up to
// 2^53 and rounded, in order, beyond.

static double peakpcm16(inputpass &pass, const soundformat &f, double peak)
{
	auto p = std::int32_t(peak);
	kernelsamples(pass, f, int16block, blockunits,
	              [&](std::size_t got, readfold &fold) { p = peak16(int16block, got, p, fold); });
	return p;
}

static double peakpcm24(inputpass &pass, const soundformat &f, double peak)
{
	auto p = std::uint32_t(peak);
	kernelsamples(pass, f, byteblock, blockunits,
	              [&](std::size_t got, readfold &fold) { p = peak24(byteblock, got, p, fold); });
	return p;
}

static double peakpcm24in32(inputpass &pass, double peak)
{
	std::size_t got = readpass(pass, int32block, blockunits);
	return peak24of32(int32block, got, std::uint32_t(peak));
}

static double peakpcm32(inputpass &pass, const soundformat &f, double peak)
{
	std::size_t got = readsamples(pass, f, int32block, blockunits);
	return peak32(int32block, got, std::uint32_t(peak));
}

static double peakpcmwide(inputpass &pass, const soundformat &f, double peak)
{
	std::size_t got = readwide(pass, f);
	std::uint64_t m = peakwide(int64block, got, f.width, 0);
	return double(m) > peak ? double(m) : peak;
}

static double peakfloat32(inputpass &pass, const soundformat &f, double peak)
{
	auto p = float(peak);
	kernelsamples(pass, f, float32block, blockunits, [&](std::size_t got, readfold &fold) {
		p = largestmagnitude(float32block, got, p, FLT_MAX, fold);
	});
	return p;
}

static double peakfloat64(inputpass &pass, const soundformat &f, double peak)
{
	kernelsamples(pass, f, float64block, std::size(float64block), [&](std::size_t got, readfold &fold) {
		peak = largestmagnitude64(float64block, got, peak, fold);
	});
	return peak;
}

// One-byte samples of the encoding whose values `value` gives, by their keys
// (byte ^ flip) & mask (see bytekeys): the byte itself for unsigned PCM, its
// signed order for signed PCM; for A-law and mu-law, whose magnitude grows
// with the seven bits below the sign, those bits, inverted as stored.
template <class Value>
static double peakbytes(inputpass &pass, const soundformat &f, double peak, Value value, unsigned flip,
                        unsigned mask)
{
	unsigned high = 0, low = 255;
	std::size_t read = kernelsamples(pass, f, byteblock, blockunits, [&](std::size_t got, readfold &fold) {
		bytekeys(byteblock, got, flip, mask, high, low, fold);
	});
	for (unsigned key : {high, low}) {
		std::int32_t v = value(key ^ flip);
		double m = v < 0 ? -v : v;
		peak = read > 0 && m > peak ? m : peak;
	}
	return peak;
}

static double peakdecoded(std::size_t got, double peak)
{
	readfold none = {};
	keepdecoded(got);
	return peak16(int16block, got, std::int32_t(peak), none);
}

static double peakblock(inputpass &pass, const soundformat &f, double peak)
{
	switch (f.kind) {
	case pcmu8:
		return peakbytes(pass, f, peak, unsigned8value, 0x00, 0xff);
	case pcms8:
		return peakbytes(pass, f, peak, signed8value, 0x80, 0xff);
	case pcm16:
		return peakpcm16(pass, f, peak);
	case pcm24:
		return peakpcm24(pass, f, peak);
	case pcm24in32:
		return peakpcm24in32(pass, peak);
	case pcm32:
		return peakpcm32(pass, f, peak);
	case pcmwide:
		return peakpcmwide(pass, f, peak);
	case float32:
		return peakfloat32(pass, f, peak);
	case float64:
		return peakfloat64(pass, f, peak);
	case alaw:
		return peakbytes(pass, f, peak, alawvalue, 0x55, 0x7f);
	case mulaw:
		return peakbytes(pass, f, peak, mulawvalue, 0xff, 0x7f);
	case imaadpcm:
		return peakdecoded(readima(pass, f), peak);
	case msadpcm:
		return peakdecoded(readms(pass, f), peak);
	case gsm610:
		return peakdecoded(readgsm(pass, f), peak);
	case shorten:
		return peakdecoded(readshorten(pass, f), peak);
	}
	return peak;
}

// The conversion of each encoding, one block at a time: each reads the next
// block of `pass` and writes its samples divided by `peak` to outblock,
// returning how many. The samples and peaks of up to 24 bits and of float32
// are exact in single precision, and divide there (see loops.h).

static std::size_t convertpcm16(inputpass &pass, const soundformat &f, double peak)
{
	return kernelsamples(pass, f, int16block, blockunits, [&](std::size_t got, readfold &fold) {
		convert16(int16block, outblock, got, float(peak), fold);
	});
}

static std::size_t convertpcm24(inputpass &pass, const soundformat &f, double peak)
{
	return kernelsamples(pass, f, byteblock, blockunits, [&](std::size_t got, readfold &fold) {
		convert24(byteblock, outblock, got, float(peak), fold);
	});
}

static std::size_t convertpcm24in32(inputpass &pass, double peak)
{
	std::size_t got = readpass(pass, int32block, blockunits);
	convert24of32(int32block, outblock, got, float(peak));
	return got;
}

static std::size_t convertpcm32(inputpass &pass, const soundformat &f, double peak)
{
	std::size_t got = readsamples(pass, f, int32block, blockunits);
	convert32(int32block, outblock, got, peak);
	return got;
}

static std::size_t convertpcmwide(inputpass &pass, const soundformat &f, double peak)
{
	std::size_t got = readwide(pass, f);
	convertwide(int64block, outblock, got, f.width, peak);
	return got;
}

static std::size_t convertfloat32(inputpass &pass, const soundformat &f, double peak)
{
	return kernelsamples(pass, f, float32block, blockunits, [&](std::size_t got, readfold &fold) {
		convertfloat32(float32block, outblock, got, float(peak), fold);
	});
}

static std::size_t convertfloat64(inputpass &pass, const soundformat &f, double peak)
{
	return kernelsamples(pass, f, float64block, std::size(float64block), [&](std::size_t got, readfold &fold) {
		convertfloat64(float64block, outblock, got, peak, fold);
	});
}

// One-byte PCM, each byte ^ flip read as a signed byte (see convert8).
static std::size_t convertpcm8(inputpass &pass, const soundformat &f, double peak, unsigned flip)
{
	return kernelsamples(pass, f, byteblock, blockunits, [&](std::size_t got, readfold &fold) {
		convert8(byteblock, outblock, got, flip, float(peak), fold);
	});
}

// G.711 bytes, whose values `value` gives, by the kernel `convert`, with
// the table of every byte's quotient for what it looks up.
template <class Value, class Convert>
static std::size_t convertg711(inputpass &pass, const soundformat &f, double peak, Value value, Convert convert)
{
	float floats[256];
	for (unsigned b = 0; b < 256; b++)
		floats[b] = float(value(b)) / float(peak);
	return kernelsamples(pass, f, byteblock, blockunits, [&](std::size_t got, readfold &fold) {
		convert(byteblock, outblock, got, float(peak), floats, fold);
	});
}

// The samples that the first pass kept, read back, or, where it kept none,
// those that `decode()` reads into int16block.
template <class Decode>
static std::size_t convertdecoded(inputpass &pass, double peak, Decode decode)
{
	readfold none = {};
	std::size_t got = kept.fd >= 0 ? readkept(pass) : decode();
	convert16(int16block, outblock, got, float(peak), none);
	return got;
}

static std::size_t convertblock(inputpass &pass, const soundformat &f, double peak)
{
	switch (f.kind) {
	case pcmu8:
		return convertpcm8(pass, f, peak, 0x80);
	case pcms8:
		return convertpcm8(pass, f, peak, 0x00);
	case pcm16:
		return convertpcm16(pass, f, peak);
	case pcm24:
		return convertpcm24(pass, f, peak);
	case pcm24in32:
		return convertpcm24in32(pass, peak);
	case pcm32:
		return convertpcm32(pass, f, peak);
	case pcmwide:
		return convertpcmwide(pass, f, peak);
	case float32:
		return convertfloat32(pass, f, peak);
	case float64:
		return convertfloat64(pass, f, peak);
	case alaw:
		return convertg711(pass, f, peak, alawvalue, convertalaw);
	case mulaw:
		return convertg711(pass, f, peak, mulawvalue, convertmulaw);
	case imaadpcm:
		return convertdecoded(pass, peak, [&] { return readima(pass, f); });
	case msadpcm:
		return convertdecoded(pass, peak, [&] { return readms(pass, f); });
	case gsm610:
		return convertdecoded(pass, peak, [&] { return readgsm(pass, f); });
	case shorten:
		return convertdecoded(pass, peak, [&] { return readshorten(pass, f); });
	}
	return 0;
}

// Starts a pass over the samples of `f`, a container at a time. A final
// partial sample is dropped, as every other reader drops it.
static bool startformat(inputpass &pass, std::FILE *in, const soundformat &f)
{
	gsm = {};
	return startpass(pass, in, f.container, f.range, f.bigendian);
}

// First pass: the largest sample magnitude, held exactly (a peak of 0
// becomes 1, and an integer peak is never below 1), as the divisor: the
// nearest double to it.
static double findpeak(inputpass &pass, const soundformat &f)
{
	double peak = 0;
	firstpass(pass, toend, [&] { peak = peakblock(pass, f, peak); });
	return peak == 0 ? 1.0 : peak;
}

// The second pass starts over the samples that the first kept, once the
// input, read for the last time, is known not to have changed while it was
// read; or over the input again.
static bool startsecond(inputpass &pass, std::FILE *in, const soundformat &f, const inputstamp &stamp,
                        const inputpass &first)
{
	if (kept.fd < 0)
		return readwithouterror(in) && startformat(pass, in, f);
	if (!readwithouterror(in) || !inputunchanged(in, stamp, first, first))
		return false;
	pass = {};
	return true;
}

// The second pass has read back every sample that the first kept, or read
// the input again and found it unchanged.
static bool endsecond(const inputpass &pass, std::FILE *in, const inputstamp &stamp, const inputpass &first)
{
	if (kept.fd < 0)
		return readwithouterror(in) && inputunchanged(in, stamp, first, pass);
	if (kept.error == 0 && pass.units == kept.samples)
		return true;
	say("Read Input File Error!!\n");
	if (kept.error != 0)
		inputerror(kept.error);
	else
		inputreason("its decoded samples could not be read back whole");
	return false;
}

// Second pass: each sample divided by the peak, formed in double precision
// and rounded once to single precision, as little-endian floats. Stops early
// when the output stops taking writes, which finishing it finds.
static bool convert(inputpass &pass, outputfile &out, const soundformat &f, double peak)
{
	secondpass(pass, out, outblock, 4, [&] { return convertblock(pass, f, peak); });
	return true;
}

int main(int argc, char **argv)
{
	if (argc != 3)
		return usage();
	startrun("brisomet", argv[1], argv[2], true);
	wavheader header{};
	std::FILE *in = opensoundin(argv[1], header, argv[2]);
	if (in == nullptr)
		return fileproblems();
	// The header, the chunk list and the output name are checked before the
	// output is created; what the passes find wrong comes after.
	inputstamp stamp = stampinput(in);
	soundformat format;
	inputpass pass;
	outputfile out;
	if (!readwithouterror(in) || !findsamples(in, header, format) || !readwithouterror(in) ||
	    !startformat(pass, in, format) || !locateoutput(out, argv[2], in) || !createoutput(out, nullptr))
		return failrun(in, nullptr);

	startkeeping(argv[2], out, format, in);
	double peak = findpeak(pass, format);
	inputpass first = pass;
	bool converted = startsecond(pass, in, format, stamp, first) && convert(pass, out, format, peak) &&
	                 endsecond(pass, in, stamp, first);
	if (!kept.inoutput && kept.fd >= 0)
		close(kept.fd);
	// An output that held decoded samples, or some before it gave them up,
	// ends where its floats do.
	return endrun(in, out, converted, [&] { return finishoutput(out, !kept.inoutput || cutoutput(out)); });
}
