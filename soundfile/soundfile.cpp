// The WAV files of both converters: the header quarlend writes, the name
// rule, and opening and finalising WAV files.
#include "soundfile.h"
#include "input.h"
#include "output.h"
#include "run.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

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
	return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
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
	say("You must specify a valid .wav file name\n");
	reason(name, "a WAV file's name must end in a lower-case v");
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

void setsamples(wavheader &header, std::int32_t samples)
{
	std::uint32_t datasize = std::uint32_t(samples) * 2;
	putle32(header.datasize, datasize);
	// riffsize counts the 36 header bytes after its own field, then the data.
	putle32(header.riffsize, datasize + 36);
}

std::FILE *opensoundin(const char *name, wavheader &header, const outputfile &out)
{
	if (!acceptwavname(name))
		return nullptr;
	std::FILE *in = openinput(name, "Open Input File Error!!\n");
	if (in == nullptr)
		return nullptr;
	in = rewindableinput(in, out, toend);
	if (in == nullptr)
		return nullptr;
	// A short or failed read is left for the caller to find: the header is
	// not examined here, and the data passes see the stream's state.
	(void)readinput(&header, sizeof header, in);
	return in;
}

bool opensoundout(outputfile &out, const wavheader &header)
{
	if (!acceptwavname(out.name)) {
		abandonoutput(out);
		return false;
	}
	if (!createoutput(out, "Open Output File Error!!\n"))
		return false;
	// A failed write leaves the stream's error flag set for closesoundout.
	writeoutput(out, &header, sizeof header);
	return true;
}

static bool patchsize(outputfile &out, off_t offset, std::uint32_t size)
{
	unsigned char bytes[4];
	putle32(bytes, size);
	if (fseeko(out.stream, offset, SEEK_SET) != 0) {
		out.error = out.error != 0 ? out.error : errno;
		return false;
	}
	writeoutput(out, bytes, 4);
	return !std::ferror(out.stream);
}

bool closesoundout(outputfile &out, const wavheader &header, std::int32_t samples)
{
	wavheader final = header;
	setsamples(final, samples);
	// An output that already holds them is not gone back over: a pipe or a
	// FIFO cannot seek, and some FUSE file systems write a seek's bytes
	// elsewhere.
	bool held = std::memcmp(final.datasize, header.datasize, 4) == 0 &&
	            std::memcmp(final.riffsize, header.riffsize, 4) == 0;
	bool patched = held || (patchsize(out, 40, getle32(final.datasize)) && patchsize(out, 4, getle32(final.riffsize)));
	return finishoutput(out, patched);
}

void closesoundin(std::FILE *in)
{
	std::fclose(in);
}
