#include "streams.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool avx2loops()
{
#if defined(FLOATWAV_AVX2)
	return true;
#elif defined(AVX2LOOPS)
	// Asked once; a plain variable, since a guarded static would bring in
	// the C++ runtime library.
	static int supported = -1;
	if (supported < 0)
		supported = __builtin_cpu_supports("avx2") ? 1 : 0;
	return supported == 1;
#else
	return false;
#endif
}

// Whether standard output was closed when the run began.
static bool stdoutclosed = false;

void openstandardstreams()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		// The lowest free descriptor is this one.
		int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
		if (null != fd && null >= 0)
			close(null);
		stdoutclosed = stdoutclosed || fd == 1;
	}
}

int fileproblems(std::FILE *in)
{
	if (in != nullptr)
		std::fclose(in);
	std::fputs("File Problems\n", stdout);
	bool reported = std::fflush(stdout) == 0 && !std::ferror(stdout) && !stdoutclosed;
	return reported ? statusproblems : statusunreported;
}

std::FILE *openinput(const char *name)
{
	// Opening a FIFO for reading waits for a writer unless it is non-blocking;
	// reads on what is opened block as usual again.
	int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	int flags = fcntl(fd, F_GETFL);
	std::FILE *in = flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1 ? nullptr : fdopen(fd, "rb");
	if (in == nullptr)
		close(fd);
	return in;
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

// Reverses the bytes of each `width`-byte unit of `buf` in place.
static void swapunits(unsigned char *buf, std::size_t width, std::size_t units)
{
	switch (width) {
	case 2:
		for (std::size_t i = 0; i < units; i++) {
			std::uint16_t u;
			std::memcpy(&u, buf + 2 * i, 2);
			u = __builtin_bswap16(u);
			std::memcpy(buf + 2 * i, &u, 2);
		}
		break;
	case 4:
		for (std::size_t i = 0; i < units; i++) {
			std::uint32_t u;
			std::memcpy(&u, buf + 4 * i, 4);
			u = __builtin_bswap32(u);
			std::memcpy(buf + 4 * i, &u, 4);
		}
		break;
	default:
		for (std::size_t i = 0; i < units; i++)
			std::reverse(buf + i * width, buf + (i + 1) * width);
	}
}

// Converts each unit of `buf` between the byte order it is stored in and the
// host's, in place: the two directions are the same byte reversal.
static void hostorder(unsigned char *buf, std::size_t width, std::size_t units, bool bigendian)
{
	bool hostbig = std::endian::native == std::endian::big;
	if (width > 1 && bigendian != hostbig)
		swapunits(buf, width, units);
}

static void leorder(unsigned char *buf, std::size_t width, std::size_t units)
{
	hostorder(buf, width, units, false);
}

bool startpass(inputpass &pass, std::FILE *in, std::size_t width, const samplerange &range, bool bigendian)
{
	pass = {in, width, bigendian, range.end == toend ? toend : range.end - range.start, 0, false, {}};
	return seekinput(in, off_t(range.start));
}

std::size_t readpass(inputpass &pass, void *buf, std::size_t units)
{
	if (pass.ended)
		return 0;
	auto bytes = static_cast<unsigned char *>(buf);
	std::size_t width = pass.width;
	std::size_t want = units * width;
	if (std::int64_t(want) > pass.left)
		want = std::size_t(pass.left);
	std::size_t got = std::fread(bytes, 1, want, pass.in);
	pass.left -= std::int64_t(got);
	pass.ended = got < units * width;
	std::size_t whole = got / width;
	std::size_t part = got % width;
	if (whole > 0)
		std::memcpy(pass.last, bytes + (whole - 1) * width, width);
	if (part != 0) {
		std::memcpy(bytes + got, pass.last + part, width - part);
		whole++;
	}
	hostorder(bytes, width, whole, pass.bigendian);
	pass.units += std::int64_t(whole);
	return whole;
}

void writeunits(std::FILE *out, void *buf, std::size_t width, std::size_t units)
{
	auto bytes = static_cast<unsigned char *>(buf);
	leorder(bytes, width, units);
	(void)std::fwrite(bytes, width, units, out);
}

inputstamp stampinput(std::FILE *in)
{
	struct stat st;
	if (fstat(fileno(in), &st) != 0)
		return {-1, 0, 0, 0, 0};
	return {st.st_size, std::int64_t(st.st_mtim.tv_sec), std::int64_t(st.st_mtim.tv_nsec),
	        std::int64_t(st.st_ctim.tv_sec), std::int64_t(st.st_ctim.tv_nsec)};
}

bool inputunchanged(std::FILE *in, const inputstamp &before, const inputpass &pass,
                    std::int64_t firstunits)
{
	inputstamp now = stampinput(in);
	bool same = now.size == before.size && now.mtimesec == before.mtimesec && now.mtimensec == before.mtimensec &&
	            now.ctimesec == before.ctimesec && now.ctimensec == before.ctimensec;
	if (!same || before.size < 0 || (pass.ended && pass.units != firstunits)) {
		std::fputs("Input File Changed!!\n", stdout);
		return false;
	}
	return true;
}

