// The hidden names, the unnamed files in a folder and the holding of
// signals that the output and the files kept beside it share.
#include "tempfiles.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

bool splitname(const char *name, char *folder, char *base)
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

bool tempname(char *temp, std::size_t size)
{
	std::uint64_t bits;
	if (getrandom(&bits, sizeof bits, 0) != ssize_t(sizeof bits))
		return false;
	std::snprintf(temp, size, ".%016jx.tmp", std::uintmax_t(bits));
	return true;
}

bool crashsignal(int sig)
{
	return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
}

void holdsignals(sigset_t &before)
{
	sigset_t all;
	sigfillset(&all);
	for (int sig = 1; sig < NSIG; sig++)
		if (crashsignal(sig))
			sigdelset(&all, sig);
	sigprocmask(SIG_BLOCK, &all, &before);
}

void releasesignals(const sigset_t &before)
{
	int saved = errno;
	sigprocmask(SIG_SETMASK, &before, nullptr);
	errno = saved;
}

bool nounnamedfiles(int error)
{
	return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

int hiddenfile(int folder, char *temp, std::size_t size, int flags, mode_t mode)
{
	int fd = -1;
	for (int i = 0; i < nametries && tempname(temp, size); i++) {
		fd = openat(folder, temp, flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
		if (fd >= 0 || errno != EEXIST)
			break;
	}
	return fd;
}

bool removetemp(int folder, const char *name, dev_t device, ino_t inode)
{
	const struct timespec pause = {.tv_sec = 0, .tv_nsec = long(removepause) * 1000};
	int error = 0;
	for (int i = 0; i <= removetries; i++) {
		// A look that fails is tried again too: it cannot tell that the
		// name no longer leads to the file.
		struct stat st;
		if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
			if (errno == ENOENT)
				return true;
		} else if (st.st_dev != device || st.st_ino != inode) {
			return true;
		} else if (unlinkat(folder, name, 0) == 0 || errno == ENOENT) {
			return true;
		}
		error = errno;
		nanosleep(&pause, nullptr);
	}
	errno = error;
	return false;
}

int unnamedfile(int folder, bool &unremovable)
{
	unremovable = false;
	int fd = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (fd >= 0 || !nounnamedfiles(errno))
		return fd;
	// Signals wait while the named file exists, so that none can leave it.
	char temp[32];
	sigset_t before;
	holdsignals(before);
	fd = hiddenfile(folder, temp, sizeof temp, O_RDWR, 0600);
	int error = errno;
	struct stat st = {};
	bool known = fd >= 0 && fstat(fd, &st) == 0;
	// A file whose name stays would be left behind whole once the run has
	// filled it: it is not used. FUSE file systems keep an open file's name,
	// which a removal after the close can take.
	if (fd >= 0 && (!known || unlinkat(folder, temp, 0) != 0)) {
		error = errno;
		close(fd);
		fd = -1;
		if (known)
			(void)removetemp(folder, temp, st.st_dev, st.st_ino);
		else
			(void)unlinkat(folder, temp, 0);
		unremovable = true;
	}
	releasesignals(before);
	errno = error;
	return fd;
}

const char *scratchfolder()
{
	const char *dir = std::getenv("TMPDIR");
	return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

int scratchfile(bool &unremovable)
{
	unremovable = false;
	int folder = open(scratchfolder(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (folder < 0)
		return -1;
	int fd = unnamedfile(folder, unremovable);
	int error = errno;
	close(folder);
	errno = error;
	return fd;
}
