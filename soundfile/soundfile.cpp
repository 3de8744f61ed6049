#include "soundfile.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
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

static std::uint32_t getle32(const unsigned char *p)
{
	return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
	       std::uint32_t(p[3]) << 24;
}

static unsigned getle16(const unsigned char *p)
{
	return unsigned(p[0]) | unsigned(p[1]) << 8;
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
	std::FILE *in = openinput(name);
	if (in == nullptr) {
		std::fputs("Open Input File Error!!\n", stdout);
		return nullptr;
	}
	if (!seekinput(in, 0)) {
		std::fclose(in);
		return nullptr;
	}
	// A short or failed read is left for the caller to find: the header is
	// not examined here, and the data passes see the stream's state.
	(void)std::fread(&header, 1, sizeof header, in);
	return in;
}

// Reads `n` bytes at `offset`; false when the file does not hold them all.
static bool readat(std::FILE *in, std::int64_t offset, unsigned char *buf, std::size_t n)
{
	return fseeko(in, off_t(offset), SEEK_SET) == 0 && std::fread(buf, 1, n, in) == n;
}

// Whether a fmt chunk's body of `size` bytes at `body` declares a format
// other than 16-bit integer PCM: format tag 1, or the extensible tag with
// the PCM subformat, both at 16 bits per sample. A body the file does not
// hold whole declares nothing.
static bool unsupportedformat(std::FILE *in, std::int64_t body, std::uint32_t size)
{
	// WAVE_FORMAT_EXTENSIBLE's subformat GUID for integer PCM, as stored.
	static const unsigned char pcmguid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
	                                          0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
	unsigned char fmt[40];
	std::size_t n = size < sizeof fmt ? size : sizeof fmt;
	if (!readat(in, body, fmt, n))
		return false;
	if (n < 16)
		return true;
	unsigned tag = getle16(fmt), bits = getle16(fmt + 14);
	if (bits != 16)
		return true;
	if (tag == 1)
		return false;
	return !(tag == 0xfffe && n == 40 && std::memcmp(fmt + 24, pcmguid, 16) == 0);
}

bool findsamples(std::FILE *in, const wavheader &header, samplerange &range)
{
	range = {std::int64_t(sizeof header), toend};
	if (std::memcmp(header.waveid, "WAVE", 4) != 0)
		return true;
	// Big-endian and 64-bit variants lay their sizes out otherwise.
	for (const char *id : {"RIFX", "RF64", "BW64"})
		if (std::memcmp(header.riffid, id, 4) == 0) {
			std::fputs("Unsupported WAV Format!!\n", stdout);
			return false;
		}
	if (std::memcmp(header.riffid, "RIFF", 4) != 0)
		return true;

	// Sizes are checked against a regular file's length; other inputs are
	// taken to hold whatever they can deliver.
	std::int64_t filesize = toend;
	struct stat st;
	if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode))
		filesize = st.st_size;
	bool fmtseen = false;
	// Every step moves on by at least 8 bytes and the walk ends where the
	// file does, whatever the sizes claim.
	for (std::int64_t pos = 12;;) {
		unsigned char chunk[8];
		if (!readat(in, pos, chunk, sizeof chunk))
			return true;
		std::uint32_t size = getle32(chunk + 4);
		std::int64_t body = pos + 8;
		if (std::memcmp(chunk, "data", 4) == 0) {
			range.start = body;
			// Streaming writers leave 0 or 0xffffffff until they finish;
			// a size past the end is a truncated file.
			if (size != 0 && size != 0xffffffff && body + size <= filesize)
				range.end = body + size;
			return true;
		}
		if (std::memcmp(chunk, "fmt ", 4) == 0 && !fmtseen) {
			fmtseen = true;
			if (body + size <= filesize && unsupportedformat(in, body, size)) {
				std::fputs("Unsupported WAV Format!!\n", stdout);
				return false;
			}
		}
		pos = body + size + (size & 1); // an odd-sized body is followed by a pad byte
	}
}

outputfile opensoundout(const char *name, const wavheader &header)
{
	if (!acceptwavname(name))
		return {nullptr, name, false};
	outputfile out = createoutput(name);
	if (out.stream == nullptr) {
		std::fputs("Open Output File Error!!\n", stdout);
		return out;
	}
	// A failed write leaves the stream's error flag set for closesoundout.
	(void)std::fwrite(&header, 1, sizeof header, out.stream);
	return out;
}

static bool patchsize(std::FILE *out, off_t offset, std::uint32_t size)
{
	unsigned char bytes[4];
	putle32(bytes, size);
	return fseeko(out, offset, SEEK_SET) == 0 && std::fwrite(bytes, 1, 4, out) == 4;
}

bool closesoundout(outputfile &out, std::int32_t samples)
{
	std::uint32_t datasize = std::uint32_t(samples) * 2;
	// riffsize counts the 36 header bytes after its own field, then the data.
	bool patched = patchsize(out.stream, 40, datasize) && patchsize(out.stream, 4, datasize + 36);
	return finishoutput(out, patched);
}

void closesoundin(std::FILE *in)
{
	std::fclose(in);
}
