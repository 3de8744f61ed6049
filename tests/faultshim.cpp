// A library that the fault tests preload into the programs, to make faults
// happen where no file system or timing can be relied on to make them. What
// it does is named in FAULTSHIM, a comma-separated list:
//
//   notmpfile      openat with O_TMPFILE fails with EOPNOTSUPP, as on a file
//                  system without unnamed files: for the output and for the
//                  files a run keeps beside it (a pipe's copy, decoded
//                  samples)
//   unlinkeio, unlinkenospc, unlinkebusy
//                  the first unlinkat of a hidden temporary name (.*.tmp)
//                  fails with EIO, ENOSPC or EBUSY and removes nothing
//   lostcopy       the second write of 4 KiB or more to the first unnamed
//                  file that the run makes (the copy of a pipe; the first
//                  holds the header that a test needs intact) puts zeros in the
//                  file in place of its bytes, and says it wrote them: as a
//                  file system that takes writes and loses them at a later
//                  flush, whose pages then read back as zeros
//   preadeio       the first pread fails with EIO, as a disk that cannot
//                  give back what it took (brisomet's first pread reads
//                  back its kept decoded samples)
//   unlinkrepeat   the first five unlinkat of a hidden temporary name fail
//                  with EBUSY and remove nothing, as a FUSE file system that
//                  is still finishing a close
//   fdatasyncinval fdatasync fails with EINVAL, as on a file system where
//                  syncing does not apply
//   pauseinlink    the first linkat that gives a file a hidden temporary
//                  name waits, once it has, as pauseintemp does
//   signalinlink   SIGINT is raised just after each linkat
//   signalinrename SIGINT is raised just before each renameat
//
// These are the calls the programs make themselves for their output.
//   fixedrandom    the first getrandom gives zeros, so that the first
//                  temporary name is one a test can make beforehand
//   pauseintemp    the first openat that creates a hidden temporary file
//                  (a new name .*.tmp) waits, once it has, until the FIFO
//                  named by FAULTSHIMPAUSE has had a writer and been
//                  closed: the test acts meanwhile, as another process
//                  would while the file is written
//   pauseinrename  the same in the first renameat of a hidden temporary
//                  name, before it renames: after the program's last look
//                  at the name
//   pauseinaccess  the same in the first faccessat, before it looks: after
//                  the program's first look at an old output
//   fstatateio     the first fstatat of a hidden temporary name fails with
//                  EIO
//   ftruncateeperm every ftruncate fails with EPERM, as on a file system
//                  that cuts no file
//   nofallocate    every fallocate fails with EOPNOTSUPP, as on a file
//                  system that reserves no room
//
// Each time a fault is made, its name is appended as a line to the file
// FAULTSHIMLOG, so that a test can tell that it happened.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

bool asked(const char *fault)
{
	const char *list = std::getenv("FAULTSHIM");
	if (list == nullptr)
		return false;
	std::size_t n = std::strlen(fault);
	for (const char *p = list; (p = std::strstr(p, fault)) != nullptr; p += n)
		if ((p == list || p[-1] == ',') && (p[n] == '\0' || p[n] == ','))
			return true;
	return false;
}

void logfault(const char *fault)
{
	const char *log = std::getenv("FAULTSHIMLOG");
	if (log == nullptr)
		return;
	int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	(void)!write(fd, fault, std::strlen(fault));
	(void)!write(fd, "\n", 1);
	close(fd);
}

template <typename function> function real(const char *name)
{
	return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

// Waits, the first time, until the FIFO named by FAULTSHIMPAUSE has had a
// writer and lost it, logging `fault`; errno is kept.
void waitfortest(const char *fault)
{
	static bool paused = false;
	const char *fifo = std::getenv("FAULTSHIMPAUSE");
	if (paused || fifo == nullptr)
		return;
	paused = true;
	int saved = errno;
	logfault(fault);
	int fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
	char byte;
	ssize_t n = 0;
	do
		n = fd >= 0 ? read(fd, &byte, 1) : 0;
	while (n > 0 || (n < 0 && errno == EINTR));
	if (fd >= 0)
		close(fd);
	errno = saved;
}

bool hiddenname(const char *path)
{
	std::size_t length = std::strlen(path);
	return path[0] == '.' && length > 4 && std::strcmp(path + length - 4, ".tmp") == 0;
}

// fstatat64 is the same function under a second name.
template <typename record> int faultedfstatat(const char *name, int dir, const char *path, record *st, int flags)
{
	static bool failed = false;
	if (!failed && hiddenname(path) && asked("fstatateio")) {
		failed = true;
		logfault("fstatateio");
		errno = EIO;
		return -1;
	}
	return real<int (*)(int, const char *, record *, int)>(name)(dir, path, st, flags);
}

} // namespace

extern "C" {

int unlinkat(int dir, const char *path, int flags)
{
	static int repeated = 0;
	if (repeated < 5 && hiddenname(path) && asked("unlinkrepeat")) {
		repeated++;
		logfault("unlinkrepeat");
		errno = EBUSY;
		return -1;
	}
	static bool failed = false;
	const struct {
		const char *fault;
		int error;
	} faults[] = {{"unlinkeio", EIO}, {"unlinkenospc", ENOSPC}, {"unlinkebusy", EBUSY}};
	for (const auto &f : faults)
		if (!failed && hiddenname(path) && asked(f.fault)) {
			failed = true;
			logfault(f.fault);
			errno = f.error;
			return -1;
		}
	return real<int (*)(int, const char *, int)>("unlinkat")(dir, path, flags);
}

// The first unnamed file opened, for lostcopy.
static int firstunnamed = -1;

int openat(int dir, const char *path, int flags, ...)
{
	bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
	if (tmpfile && asked("notmpfile")) {
		logfault("notmpfile");
		errno = EOPNOTSUPP;
		return -1;
	}
	va_list args;
	va_start(args, flags);
	mode_t mode = (flags & O_CREAT) != 0 || tmpfile ? mode_t(va_arg(args, int)) : 0;
	va_end(args);
	int fd = real<int (*)(int, const char *, int, ...)>("openat")(dir, path, flags, mode);
	if (fd >= 0 && tmpfile && firstunnamed < 0)
		firstunnamed = fd;
	if (fd >= 0 && hiddenname(path) && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && asked("pauseintemp"))
		waitfortest("pauseintemp");
	return fd;
}

int linkat(int olddir, const char *oldpath, int newdir, const char *newpath, int flags)
{
	int result = real<int (*)(int, const char *, int, const char *, int)>("linkat")(olddir, oldpath, newdir,
	                                                                                 newpath, flags);
	if (result == 0 && hiddenname(newpath) && asked("pauseinlink"))
		waitfortest("pauseinlink");
	if (asked("signalinlink")) {
		logfault("signalinlink");
		raise(SIGINT);
	}
	return result;
}

int renameat(int fromdir, const char *from, int todir, const char *to)
{
	if (asked("signalinrename")) {
		logfault("signalinrename");
		raise(SIGINT);
	}
	if (hiddenname(from) && asked("pauseinrename"))
		waitfortest("pauseinrename");
	return real<int (*)(int, const char *, int, const char *)>("renameat")(fromdir, from, todir, to);
}

int faccessat(int dir, const char *path, int mode, int flags)
{
	if (asked("pauseinaccess"))
		waitfortest("pauseinaccess");
	return real<int (*)(int, const char *, int, int)>("faccessat")(dir, path, mode, flags);
}

int ftruncate(int fd, off_t length)
{
	if (asked("ftruncateeperm")) {
		logfault("ftruncateeperm");
		errno = EPERM;
		return -1;
	}
	return real<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length)
{
	if (asked("nofallocate")) {
		logfault("nofallocate");
		errno = EOPNOTSUPP;
		return -1;
	}
	return real<int (*)(int, int, off_t, off_t)>("fallocate")(fd, mode, offset, length);
}

int fstatat(int dir, const char *path, struct stat *st, int flags)
{
	return faultedfstatat("fstatat", dir, path, st, flags);
}

int fstatat64(int dir, const char *path, struct stat64 *st, int flags)
{
	return faultedfstatat("fstatat64", dir, path, st, flags);
}

ssize_t write(int fd, const void *buf, std::size_t count)
{
	static int large = 0;
	auto realwrite = real<ssize_t (*)(int, const void *, std::size_t)>("write");
	if (fd != firstunnamed || count < 4096 || ++large != 2 || !asked("lostcopy"))
		return realwrite(fd, buf, count);
	logfault("lostcopy");
	static const char zeros[64 * 1024] = {};
	std::size_t done = 0;
	while (done < count) {
		std::size_t n = count - done < sizeof zeros ? count - done : sizeof zeros;
		ssize_t w = realwrite(fd, zeros, n);
		if (w <= 0)
			return done > 0 ? ssize_t(done) : w;
		done += std::size_t(w);
	}
	return ssize_t(done);
}

ssize_t pread(int fd, void *buf, std::size_t count, off_t offset)
{
	static bool failed = false;
	if (!failed && asked("preadeio")) {
		failed = true;
		logfault("preadeio");
		errno = EIO;
		return -1;
	}
	return real<ssize_t (*)(int, void *, std::size_t, off_t)>("pread")(fd, buf, count, offset);
}

ssize_t pread64(int fd, void *buf, std::size_t count, off_t offset)
{
	return pread(fd, buf, count, offset);
}

int fdatasync(int fd)
{
	if (asked("fdatasyncinval")) {
		logfault("fdatasyncinval");
		errno = EINVAL;
		return -1;
	}
	return real<int (*)(int)>("fdatasync")(fd);
}

ssize_t getrandom(void *buf, std::size_t length, unsigned flags)
{
	static bool given = false;
	if (!given && asked("fixedrandom")) {
		given = true;
		logfault("fixedrandom");
		std::memset(buf, 0, length);
		return ssize_t(length);
	}
	return real<ssize_t (*)(void *, std::size_t, unsigned)>("getrandom")(buf, length, flags);
}

} // extern "C"
