// Writes a deterministic benchmark input of a given size: raw little-endian
// float32 samples (a tone with noise, within -1...1), or a mono WAV file of
// such samples, 16-bit (written through the sound file module as quarlend
// writes its own), 8-bit (unsigned, as WAV files hold it), 24-bit, float32
// or float64. A WAV file holds the 44-byte header and
// as many whole samples as fit in the size. Or, with `repeat`, a RIFF WAV file
// of a block encoding that another tool wrote, its data chunk repeated, whole
// blocks at a time, up to the size. Or, with `shorten`, a NIST SPHERE file
// of 16 kHz stereo 16-bit samples compressed by the tests' Shorten encoder,
// as speech corpora ship them, of a given number of seconds; with
// `shortenulaw`, the same samples as mu-law bytes, in the file type that
// the corpora hold (8).
#include "shortenencoder.h"
#include "output.h"
#include "soundfile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static void le(unsigned char *p, std::uint32_t v, int n)
{
	for (int i = 0; i < n; i++)
		p[i] = (unsigned char)(v >> (8 * i) & 0xff);
}

static int usage()
{
	std::fputs("usage: makeinput flt|wav|wav8|wav24|wav24in4|wavfloat|wavdouble bytes fileout\n"
	           "       makeinput repeat bytes filein.wav fileout\n"
	           "       makeinput shorten|shortenulaw seconds fileout\n"
	           "       a WAV file needs at least its 44 header bytes\n",
	           stderr);
	return 2;
}

static std::uint32_t field(const std::vector<unsigned char> &b, std::size_t at)
{
	return std::uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | std::uint32_t(b[at + 3]) << 24;
}

// The chunks of `in` up to its data chunk, then the data chunk's blocks (of
// the fmt chunk's block align) over and over, to `size` bytes in all.
static int repeat(unsigned long long size, const char *in, const char *out)
{
	std::vector<unsigned char> b;
	std::FILE *f = std::fopen(in, "rb");
	for (int c; f != nullptr && (c = std::getc(f)) != EOF;)
		b.push_back((unsigned char)c);
	if (f == nullptr || std::fclose(f) != 0 || b.size() < 12) {
		std::perror(in);
		return 1;
	}
	std::size_t pos = 12, align = 0;
	while (pos + 8 <= b.size() && std::memcmp(&b[pos], "data", 4) != 0) {
		if (std::memcmp(&b[pos], "fmt ", 4) == 0 && pos + 22 <= b.size())
			align = b[pos + 20] | b[pos + 21] << 8;
		pos += 8 + field(b, pos + 4) + (field(b, pos + 4) & 1);
	}
	if (pos + 8 > b.size() || align == 0 || size < pos + 8) {
		std::fprintf(stderr, "makeinput: %s: no fmt chunk before a data chunk\n", in);
		return 1;
	}
	std::size_t start = pos + 8, blocks = (std::min<std::size_t>(field(b, pos + 4), b.size() - start)) / align;
	unsigned long long datasize = (size - start) / align * align;
	if (blocks == 0 || datasize > 0xffffffffull - start) {
		std::fprintf(stderr, "makeinput: %s: no whole block, or too large a size\n", in);
		return 1;
	}
	le(&b[4], std::uint32_t(start - 8 + datasize), 4);
	le(&b[pos + 4], std::uint32_t(datasize), 4);
	f = std::fopen(out, "wb");
	bool written = f != nullptr && std::fwrite(b.data(), 1, start, f) == start;
	for (unsigned long long left = datasize; written && left > 0;) {
		std::size_t n = std::size_t(std::min<unsigned long long>(left, blocks * align));
		written = std::fwrite(&b[start], 1, n, f) == n;
		left -= n;
	}
	if (f == nullptr || std::fclose(f) != 0 || !written) {
		std::perror(out);
		return 1;
	}
	return 0;
}

// `seconds` of a tone that comes and goes with a little noise, in both
// channels, Shorten-compressed as the corpora's encoder does by default:
// blocks of 256, the running mean of 4, fixed predictors; with `ulaw`, as
// mu-law bytes.
static int shorten(unsigned long long seconds, bool ulaw, const char *out)
{
	std::vector<std::int32_t> samples;
	std::uint64_t state = 88172645463325252ull;
	for (unsigned long long n = 0; n < seconds * 16000; n++)
		for (int c = 0; c < 2; c++) {
			state ^= state << 13;
			state ^= state >> 7;
			state ^= state << 17;
			double noise = double(state >> 11) / double(1ull << 53) - 0.5;
			double envelope = std::fabs(std::sin(double(n) * 0.0016));
			double v = envelope * (0.6 * std::sin(double(n) * (0.07 + 0.01 * c)) + 0.2 * std::sin(double(n) * 0.31)) +
			           0.01 * noise;
			samples.push_back(std::int32_t(std::lrint(v * 32767)));
		}
	if (ulaw)
		for (std::int32_t &v : samples)
			v = std::int32_t(ulawencode(v));
	shortenparams p = {.filetype = ulaw ? unsigned(ulawapart) : unsigned(pcmlh),
	                   .channels = 2,
	                   .codes = {fndiff1, fndiff2, fndiff3}};
	bytes file = shortensphere(shortenstream(samples, p),
	                           ulaw ? "ulaw,embedded-shorten-v2.00" : "pcm,embedded-shorten-v2.00", 2, ulaw ? 1 : 2,
	                           long(seconds * 16000));
	std::FILE *f = std::fopen(out, "wb");
	if (f == nullptr || std::fwrite(file.data(), 1, file.size(), f) != file.size() || std::fclose(f) != 0) {
		std::perror(out);
		return 1;
	}
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 4 && (std::strcmp(argv[1], "shorten") == 0 || std::strcmp(argv[1], "shortenulaw") == 0))
		return shorten(std::strtoull(argv[2], nullptr, 10), argv[1][7] != '\0', argv[3]);
	if (argc == 5 && std::strcmp(argv[1], "repeat") == 0)
		return repeat(std::strtoull(argv[2], nullptr, 10), argv[3], argv[4]);
	if (argc != 4)
		return usage();
	const char *kind = argv[1];
	int width; // bytes per sample
	bool wav = true, floats = false, padded = false;
	if (std::strcmp(kind, "flt") == 0) {
		width = 4, wav = false, floats = true;
	} else if (std::strcmp(kind, "wav") == 0) {
		width = 2;
	} else if (std::strcmp(kind, "wav8") == 0) {
		width = 1;
	} else if (std::strcmp(kind, "wav24") == 0) {
		width = 3;
	} else if (std::strcmp(kind, "wav24in4") == 0) {
		width = 4, padded = true; // ALSA's S24_LE: 24 bits in 4-byte containers
	} else if (std::strcmp(kind, "wavfloat") == 0) {
		width = 4, floats = true;
	} else if (std::strcmp(kind, "wavdouble") == 0) {
		width = 8, floats = true;
	} else {
		return usage();
	}
	char *end;
	unsigned long long size = std::strtoull(argv[2], &end, 10);
	if (*end != '\0' || end == argv[2] || (wav && size < sizeof(wavheader)))
		return usage();
	unsigned long long datasize = wav ? size - sizeof(wavheader) : size;
	if (wav)
		datasize -= datasize % unsigned(width);

	outputfile out;
	bool opened;
	wavheader header;
	if (wav) {
		fillheader(header, 22050);
		if (width != 2) {
			// The 16-bit header with this width's fields and final sizes.
			le(header.formattag, floats ? 3 : 1, 2);
			le(header.byterate, 22050u * unsigned(width), 4);
			le(header.blockalign, unsigned(width), 2);
			le(header.bitspersample, padded ? 24u : 8u * unsigned(width), 2);
			le(header.datasize, std::uint32_t(datasize), 4);
			le(header.riffsize, std::uint32_t(datasize + 36), 4);
		}
		locateoutput(out, argv[3]);
		opened = opensoundout(out, header);
	} else {
		locateoutput(out, argv[3]);
		opened = createoutput(out, nullptr);
	}
	if (!opened) {
		std::perror(argv[3]);
		return 1;
	}
	std::uint64_t state = 88172645463325252ull;
	std::vector<unsigned char> block(3 << 18); // whole samples of every width
	unsigned long long n = 0;
	while (datasize > 0) {
		std::size_t len = datasize < block.size() ? std::size_t(datasize) : block.size();
		for (std::size_t i = 0; i + std::size_t(width) <= len; i += std::size_t(width), n++) {
			state ^= state << 13;
			state ^= state >> 7;
			state ^= state << 17;
			double noise = double(state >> 11) / double(1ull << 53) - 0.5;
			double v = 0.7 * std::sin(double(n) * 0.0628) + 0.3 * noise * 2;
			if (floats && width == 8) {
				std::uint64_t bits;
				std::memcpy(&bits, &v, 8);
				le(block.data() + i, std::uint32_t(bits), 4);
				le(block.data() + i + 4, std::uint32_t(bits >> 32), 4);
			} else if (floats) {
				float f = float(v);
				std::uint32_t bits;
				std::memcpy(&bits, &f, 4);
				le(block.data() + i, bits, 4);
			} else {
				double scale = width == 1 ? 127 : width == 2 ? 32767 : 8388607;
				std::int32_t sample = std::int32_t(std::lrint(v * scale)) + (width == 1 ? 128 : 0);
				le(block.data() + i, std::uint32_t(sample), width);
			}
		}
		std::fwrite(block.data(), 1, len, out.stream);
		datasize -= len;
	}
	bool finished = wav && width == 2 ? closesoundout(out, header, std::int32_t(n)) : finishoutput(out, true);
	return finished ? 0 : 1;
}
