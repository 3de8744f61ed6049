#include "output.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// The folder that holds `name`, into `folder` of PATH_MAX bytes, and the name
// within it into `base`; false when the name has no last part (it is empty
// or ends in a slash) or a part does not fit.
static bool splitname(const char *name, char *folder, char *base)
{
	const char *slash = std::strrchr(name, '/');
	const char *last = slash == nullptr ? name : slash + 1;
	std::size_t length = std::strlen(last);
	if (length == 0 || length > NAME_MAX)
		return false;
	std::memcpy(base, last, length + 1);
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

// A hidden name of 21 characters that no other process can foresee, whatever
// the file system hands out.
static bool tempname(char *temp, std::size_t size)
{
	std::uint64_t bits;
	if (getrandom(&bits, sizeof bits, 0) != ssize_t(sizeof bits))
		return false;
	std::snprintf(temp, size, ".%016jx.tmp", std::uintmax_t(bits));
	return true;
}

// How many names are tried before giving up on a folder where others keep
// taking them.
constexpr int nametries = 64;

// Opens the output where it is, as a plain open and truncate would. A FIFO
// is opened without waiting for a reader, so that with none the open fails
// at once (ENXIO); with one, it is written as usual.
static outputfile inplace(outputfile out)
{
	struct stat st;
	bool fifo = stat(out.name, &st) == 0 && S_ISFIFO(st.st_mode);
	int fd = open(out.name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (fifo ? O_NONBLOCK : 0), 0666);
	if (fd < 0)
		return out;
	int flags = fcntl(fd, F_GETFL);
	if (fifo && (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1)) {
		close(fd);
		return out;
	}
	out.stream = fdopen(fd, "wb");
	if (out.stream == nullptr)
		close(fd);
	return out;
}

// A temporary file in the output's folder under a new hidden name, in
// `out.temp`, for a file system that makes no unnamed files.
static int namedtemp(outputfile &out)
{
	for (int i = 0; i < nametries && tempname(out.temp, sizeof out.temp); i++) {
		int fd = openat(out.folder, out.temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		if (fd >= 0)
			return fd;
		if (errno != EEXIST)
			break;
	}
	out.temp[0] = '\0';
	return -1;
}

// Closes what the output holds open and removes its temporary name, if any.
static void discard(outputfile &out)
{
	if (out.stream != nullptr)
		std::fclose(out.stream);
	out.stream = nullptr;
	if (out.temp[0] != '\0')
		unlinkat(out.folder, out.temp, 0);
	out.temp[0] = '\0';
	if (out.folder >= 0)
		close(out.folder);
	out.folder = -1;
}

outputfile createoutput(const char *name)
{
	outputfile out = {nullptr, name, -1, "", ""};
	char foldername[PATH_MAX];
	if (!splitname(name, foldername, out.base))
		return inplace(out);
	// The folder is looked up once; every later step is relative to it.
	out.folder = open(foldername, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (out.folder < 0)
		return out;
	struct stat old, folder;
	bool exists = fstatat(out.folder, out.base, &old, AT_SYMLINK_NOFOLLOW) == 0;
	// Replacing a file must need what writing it in place would: a file the
	// user may not write is left for the open to refuse. In a sticky folder
	// such as /tmp only a file's owner may rename over it.
	bool replaceable = !exists || (S_ISREG(old.st_mode) && old.st_nlink == 1 &&
	                               faccessat(out.folder, out.base, W_OK, 0) == 0 &&
	                               (old.st_uid == geteuid() || geteuid() == 0 ||
	                                (fstat(out.folder, &folder) == 0 && (folder.st_mode & S_ISVTX) == 0)));
	int fd = -1;
	if (replaceable) {
		fd = openat(out.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
		// These say that the file system makes no unnamed files.
		if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
			fd = namedtemp(out);
	}
	if (fd < 0) {
		// A folder the user may not write in leaves writing in place; any
		// other failure (no room, no inodes, too many files) is a failed
		// open, which leaves the name as it was.
		bool inplacecase = !replaceable || errno == EACCES || errno == EPERM;
		close(out.folder);
		out.folder = -1;
		return inplacecase ? inplace(out) : out;
	}
	out.stream = fdopen(fd, "wb");
	if (out.stream == nullptr)
		close(fd);
	// A file that replaces another takes its permission bits, and its owner
	// and group where the process may give them; owner first, since a change
	// of owner clears the set-user-ID and set-group-ID bits.
	if (exists && out.stream != nullptr) {
		(void)fchown(fd, old.st_uid, old.st_gid);
		if (fchmod(fd, old.st_mode & 07777) != 0)
			discard(out);
	}
	if (out.stream == nullptr)
		discard(out);
	return out;
}

// Links the unnamed file open as `fd` under `path` in `folder`. Through
// /proc, which needs no privilege; directly where /proc is not mounted.
static bool linkfile(int fd, int folder, const char *path)
{
	char self[32];
	std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
	if (linkat(AT_FDCWD, self, folder, path, AT_SYMLINK_FOLLOW) == 0)
		return true;
	return errno != EEXIST && linkat(fd, "", folder, path, AT_EMPTY_PATH) == 0;
}

// Gives the unnamed file open as `fd` the output's name: straight to a free
// name, or under a temporary name and then renamed over the file there, in
// one step, so that the name holds either the old file or the whole new one.
static bool nameunnamed(int fd, outputfile &out)
{
	if (linkfile(fd, out.folder, out.base))
		return true;
	if (errno != EEXIST)
		return false;
	for (int i = 0; i < nametries && tempname(out.temp, sizeof out.temp); i++) {
		if (linkfile(fd, out.folder, out.temp))
			return renameat(out.folder, out.temp, out.folder, out.base) == 0;
		if (errno != EEXIST)
			break;
	}
	out.temp[0] = '\0';
	return false;
}

// Closes the finished output, checking that the close went well, then gives
// it its name. Every signal that would end the process waits from just
// before the name changes until it has changed (or the temporary name is
// gone), so that only SIGKILL or a crash can leave a temporary file.
static bool putinplace(outputfile &out)
{
	int fd = fileno(out.stream);
	int unnamed = out.temp[0] == '\0' ? dup(fd) : -1; // linked after the close
	bool closed = std::fclose(out.stream) == 0;
	out.stream = nullptr;
	sigset_t all, before;
	// All but the signals of a crash, which must still end the process.
	sigfillset(&all);
	sigdelset(&all, SIGSEGV);
	sigdelset(&all, SIGBUS);
	sigdelset(&all, SIGFPE);
	sigdelset(&all, SIGILL);
	sigprocmask(SIG_BLOCK, &all, &before);
	bool named = false;
	if (closed && out.temp[0] != '\0')
		named = renameat(out.folder, out.temp, out.folder, out.base) == 0;
	else if (closed && unnamed >= 0)
		named = nameunnamed(unnamed, out);
	if (named)
		out.temp[0] = '\0';
	discard(out);
	sigprocmask(SIG_SETMASK, &before, nullptr);
	if (unnamed >= 0)
		close(unnamed);
	return named;
}

bool finishoutput(outputfile &out, bool written)
{
	written = std::fflush(out.stream) == 0 && !std::ferror(out.stream) && written;
	bool finished;
	if (out.folder < 0) {
		finished = std::fclose(out.stream) == 0 && written;
		out.stream = nullptr;
	} else if (written) {
		finished = putinplace(out);
	} else {
		discard(out);
		finished = false;
	}
	if (!finished)
		std::fputs("Write Output File Error!!\n", stdout);
	return finished;
}

void abandonoutput(outputfile &out)
{
	discard(out);
}
