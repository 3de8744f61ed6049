#include "streams.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool avx2loops()
{
#if defined(FLOATWAV_AVX2)
	return true;
#elif defined(AVX2LOOPS)
	static const bool supported = __builtin_cpu_supports("avx2");
	return supported;
#else
	return false;
#endif
}

int fileproblems(std::FILE *in)
{
	if (in != nullptr)
		std::fclose(in);
	std::fputs("File Problems\n", stdout);
	return statusproblems;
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
		return {-1, 0, 0};
	return {st.st_size, std::int64_t(st.st_mtim.tv_sec), std::int64_t(st.st_mtim.tv_nsec)};
}

bool inputunchanged(std::FILE *in, const inputstamp &before, const inputpass &pass,
                    std::int64_t firstunits)
{
	inputstamp now = stampinput(in);
	if (now.size != before.size || now.mtimesec != before.mtimesec || now.mtimensec != before.mtimensec ||
	    before.size < 0 || (pass.ended && pass.units != firstunits)) {
		std::fputs("Input File Changed!!\n", stdout);
		return false;
	}
	return true;
}

// The folder that holds `name`, into `folder` of PATH_MAX bytes; false when
// it does not fit.
static bool folderof(const char *name, char *folder)
{
	const char *slash = std::strrchr(name, '/');
	if (slash == nullptr)
		std::strcpy(folder, ".");
	else if (slash == name)
		std::strcpy(folder, "/");
	else if (slash - name < PATH_MAX)
		std::snprintf(folder, PATH_MAX, "%.*s", int(slash - name), name);
	else
		return false;
	return true;
}

// An unnamed file in the folder of `name`, or -1 where none can be made.
// One that is to replace `old` takes its permission bits, and its owner and
// group where the process may give them.
static int unnamedfile(const char *name, const struct stat *old)
{
	char folder[PATH_MAX];
	if (!folderof(name, folder))
		return -1;
	// In a sticky folder such as /tmp only the file's owner may rename over
	// it: another user's file is written in place.
	struct stat folderstat;
	if (old != nullptr && old->st_uid != geteuid() && geteuid() != 0 &&
	    (stat(folder, &folderstat) != 0 || (folderstat.st_mode & S_ISVTX) != 0))
		return -1;
	int fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
	if (fd < 0 || old == nullptr)
		return fd;
	// Owner first: a change of owner clears the set-user-ID and set-group-ID bits.
	(void)fchown(fd, old->st_uid, old->st_gid);
	if (fchmod(fd, old->st_mode & 07777) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

outputfile createoutput(const char *name)
{
	outputfile out = {nullptr, name, false};
	struct stat st;
	bool exists = lstat(name, &st) == 0;
	// Replacing a file must need what writing it in place would: a file the
	// user may not write, like an empty name, is left for fopen to refuse.
	bool replaceable = name[0] != '\0' &&
	                   (!exists || (S_ISREG(st.st_mode) && st.st_nlink == 1 && access(name, W_OK) == 0));
	if (replaceable) {
		int fd = unnamedfile(name, exists ? &st : nullptr);
		if (fd >= 0) {
			out.stream = fdopen(fd, "wb");
			if (out.stream != nullptr) {
				out.unnamed = true;
				return out;
			}
			close(fd);
		}
	}
	out.stream = std::fopen(name, "wb");
	return out;
}

// Gives the unnamed output its name: linked under a name of its own in the
// same folder, closed, then renamed over `name` in one step, so that the name
// holds either the old file or the whole new one. The temporary name is short
// whatever the output's, and carries the file's inode number, which no other
// file on the file system has.
static bool putinplace(outputfile &out)
{
	int fd = fileno(out.stream);
	struct stat st;
	char folder[PATH_MAX], temp[PATH_MAX + 32], self[32];
	if (fstat(fd, &st) != 0 || !folderof(out.name, folder)) {
		std::fclose(out.stream);
		return false;
	}
	std::snprintf(temp, sizeof temp, "%s/.%ju.tmp", folder, std::uintmax_t(st.st_ino));
	std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
	bool linked = linkat(AT_FDCWD, self, AT_FDCWD, temp, AT_SYMLINK_FOLLOW) == 0 ||
	              linkat(fd, "", AT_FDCWD, temp, AT_EMPTY_PATH) == 0;
	bool closed = std::fclose(out.stream) == 0;
	if (!linked)
		return false;
	if (!closed || std::rename(temp, out.name) != 0) {
		unlink(temp);
		return false;
	}
	return true;
}

bool finishoutput(outputfile &out, bool written)
{
	written = std::fflush(out.stream) == 0 && !std::ferror(out.stream) && written;
	bool finished;
	if (written && out.unnamed)
		finished = putinplace(out);
	else
		finished = std::fclose(out.stream) == 0 && written;
	out.stream = nullptr;
	if (!finished)
		std::fputs("Write Output File Error!!\n", stdout);
	return finished;
}

void abandonoutput(outputfile &out)
{
	std::fclose(out.stream);
	out.stream = nullptr;
}
