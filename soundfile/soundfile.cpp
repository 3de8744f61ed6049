#include "soundfile.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <sys/stat.h>

static_assert(sizeof(wavheader) == 44, "wavheader must be the 44 bytes of the file");
static_assert(offsetof(wavheader, riffid) == 0);
static_assert(offsetof(wavheader, riffsize) == 4);
static_assert(offsetof(wavheader, waveid) == 8);
static_assert(offsetof(wavheader, fmtid) == 12);
static_assert(offsetof(wavheader, fmtsize) == 16);
static_assert(offsetof(wavheader, formattag) == 20);
static_assert(offsetof(wavheader, channels) == 22);
static_assert(offsetof(wavheader, samplerate) == 24);
static_assert(offsetof(wavheader, byterate) == 28);
static_assert(offsetof(wavheader, blockalign) == 32);
static_assert(offsetof(wavheader, bitspersample) == 34);
static_assert(offsetof(wavheader, dataid) == 36);
static_assert(offsetof(wavheader, datasize) == 40);

// Every fixed field, and size placeholders for 88200 data bytes (one second
// at 44100 bytes per second); the rate fields are set by fillheader.
static const wavheader wavtemplate = {
	{'R', 'I', 'F', 'F'},
	{0xac, 0x58, 0x01, 0x00}, // 88236 = 88200 + 36
	{'W', 'A', 'V', 'E'},
	{'f', 'm', 't', ' '},
	{16, 0, 0, 0},
	{1, 0},
	{1, 0},
	{0, 0, 0, 0},
	{0, 0, 0, 0},
	{2, 0},
	{16, 0},
	{'d', 'a', 't', 'a'},
	{0x88, 0x58, 0x01, 0x00}, // 88200
};

static void putle32(unsigned char *p, std::uint32_t v)
{
	p[0] = (unsigned char)(v & 0xff);
	p[1] = (unsigned char)(v >> 8 & 0xff);
	p[2] = (unsigned char)(v >> 16 & 0xff);
	p[3] = (unsigned char)(v >> 24 & 0xff);
}

bool wavname(const char *name)
{
	std::size_t n = std::strlen(name);
	return n > 0 && name[n - 1] == 'v';
}

// The name rule as both open functions apply it, before touching any file.
static bool acceptwavname(const char *name)
{
	if (wavname(name))
		return true;
	std::fputs("You must specify a valid .wav file name\n", stdout);
	return false;
}

void fillheader(wavheader &header, std::int32_t rate)
{
	wavheader h = wavtemplate;
	setrate(h, rate);
	header = h;
}

void setrate(wavheader &header, std::int32_t rate)
{
	putle32(header.samplerate, std::uint32_t(rate));
	putle32(header.byterate, std::uint32_t(rate) * 2); // 2 bytes per mono sample
}

std::FILE *opensoundin(const char *name, wavheader &header)
{
	if (!acceptwavname(name))
		return nullptr;
	std::FILE *in = std::fopen(name, "rb");
	if (in == nullptr) {
		std::fputs("Open Input File Error!!\n", stdout);
		return nullptr;
	}
	// A short or failed read is left for the caller to find: the header is
	// never examined, and the data passes see the stream's state.
	(void)std::fread(&header, 1, sizeof header, in);
	return in;
}

std::FILE *opensoundout(const char *name, const wavheader &header)
{
	if (!acceptwavname(name))
		return nullptr;
	std::FILE *out = std::fopen(name, "wb");
	if (out == nullptr) {
		std::fputs("Open Output File Error!!\n", stdout);
		return nullptr;
	}
	// A failed write leaves the stream's error flag set for closesoundout.
	(void)std::fwrite(&header, 1, sizeof header, out);
	return out;
}

// Closes an output whose writes so far went through when `written` is set,
// reporting any write that failed, now or earlier.
static bool finishoutput(std::FILE *out, bool written)
{
	written = std::fflush(out) == 0 && !std::ferror(out) && written;
	bool closed = std::fclose(out) == 0;
	if (!written || !closed) {
		std::fputs("Write Output File Error!!\n", stdout);
		return false;
	}
	return true;
}

static bool patchsize(std::FILE *out, off_t offset, std::uint32_t size)
{
	unsigned char bytes[4];
	putle32(bytes, size);
	return fseeko(out, offset, SEEK_SET) == 0 && std::fwrite(bytes, 1, 4, out) == 4;
}

bool closesoundout(std::FILE *out, std::int32_t samples)
{
	std::uint32_t datasize = std::uint32_t(samples) * 2;
	// riffsize counts the 36 header bytes after its own field, then the data.
	bool patched = patchsize(out, 40, datasize) && patchsize(out, 4, datasize + 36);
	return finishoutput(out, patched);
}

void closesoundin(std::FILE *in)
{
	std::fclose(in);
}

int fileproblems(std::FILE *in)
{
	if (in != nullptr)
		std::fclose(in);
	std::fputs("File Problems\n", stdout);
	return statusproblems;
}

bool seekinput(std::FILE *in, off_t offset)
{
	if (fseeko(in, offset, SEEK_SET) != 0) {
		std::fputs("Input File Not Seekable!!\n", stdout);
		return false;
	}
	return true;
}

bool distinctoutput(std::FILE *in, const char *outname)
{
	struct stat instat, outstat;
	// An output that does not exist yet, or cannot be examined, cannot be
	// the input; opening it will tell what is wrong with it.
	if (fstat(fileno(in), &instat) != 0 || stat(outname, &outstat) != 0)
		return true;
	if (instat.st_dev == outstat.st_dev && instat.st_ino == outstat.st_ino) {
		std::fputs("Input And Output Are The Same File!!\n", stdout);
		return false;
	}
	return true;
}

bool inputread(std::FILE *in)
{
	if (std::ferror(in)) {
		std::fputs("Read Input File Error!!\n", stdout);
		return false;
	}
	return true;
}

bool closeoutput(std::FILE *out)
{
	return finishoutput(out, true);
}

// Converts each `width`-byte unit of `buf` between little-endian and host
// order, in place: the two directions are the same byte reversal, and on a
// little-endian host there is nothing to do.
static void leorder(unsigned char *buf, std::size_t width, std::size_t units)
{
	if constexpr (std::endian::native != std::endian::little) {
		for (std::size_t i = 0; i < units; i++)
			std::reverse(buf + i * width, buf + (i + 1) * width);
	}
}

std::size_t readunits(std::FILE *in, void *buf, std::size_t width, std::size_t units,
                      unsigned char *last)
{
	auto bytes = static_cast<unsigned char *>(buf);
	std::size_t got = std::fread(bytes, 1, width * units, in);
	std::size_t whole = got / width;
	std::size_t part = got % width;
	if (whole > 0)
		std::memcpy(last, bytes + (whole - 1) * width, width);
	if (part != 0) {
		std::memcpy(bytes + got, last + part, width - part);
		whole++;
	}
	leorder(bytes, width, whole);
	return whole;
}

void writeunits(std::FILE *out, void *buf, std::size_t width, std::size_t units)
{
	auto bytes = static_cast<unsigned char *>(buf);
	leorder(bytes, width, units);
	(void)std::fwrite(bytes, width, units, out);
}
