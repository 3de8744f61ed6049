// The output's way to its name: locating its folder once, creating it as
// an unnamed or a hidden named file, writing it, and putting it in place or
// abandoning it, with the signal handling that removes a named temporary.
#include "output.h"
#include "byteorder.h"
#include "run.h"
#include "tempfiles.h"
#include "wholeio.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Whether `st` is the input. An overlay's merged folder and its lower one,
// or a bindfs view and the folder it mirrors, show one file under another
// device and inode; the size, modification time and change time come
// through unchanged, and since no user can set a change time, two files
// that agree on all three, to the nanosecond, are one seen twice. Only
// across devices: on one file system another inode is another file, and
// two files written in one clock tick (touch a b) agree on all three.
static bool sameasinput(const outputfile &out, const struct stat &st)
{
	if (!out.hasinput)
		return false;
	if (st.st_dev == out.input.st_dev)
		return st.st_ino == out.input.st_ino;
	const struct stat &in = out.input;
	return S_ISREG(st.st_mode) && S_ISREG(in.st_mode) && st.st_size == in.st_size &&
	       st.st_mtim.tv_sec == in.st_mtim.tv_sec && st.st_mtim.tv_nsec == in.st_mtim.tv_nsec &&
	       st.st_ctim.tv_sec == in.st_ctim.tv_sec && st.st_ctim.tv_nsec == in.st_ctim.tv_nsec;
}

static void samefile(outputfile &out)
{
	out.sameasinput = true;
	say("Input And Output Are The Same File!!\n");
	outputreason("it is the input file");
}

// What a file system answers for a call it does not have (fusefat's fchmod,
// say): the file is still written, without it.
static bool unsupportedcall(int error)
{
	return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// The named temporary file that a signal removes before it ends the run,
// while one exists (watchedfolder >= 0), open as watchedfile, and the
// actions it replaced.
static volatile int watchedfolder = -1;
static volatile int watchedfile = -1;
static char watchedname[32];
static struct sigaction replaced[NSIG];
static bool watching[NSIG];

// The file that the output's temporary name was given to. Another user who
// may write in the folder can put a file of hers under that name: the name
// is removed or renamed only while it still leads to this file.
static dev_t tempdevice;
static ino_t tempinode;

// Whether `name` in `folder` is the temporary file itself, not another file
// nor a link to it. Async-signal-safe.
static bool ourtemp(int folder, const char *name)
{
	struct stat st;
	return fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == tempdevice &&
	       st.st_ino == tempinode;
}

// The same for a check that must not take a failed look for another file:
// 1 when the name leads to the temporary file, 0 when it leads to another
// or to none, -1 with errno set when it could not be looked up.
static int checktemp(int folder, const char *name)
{
	struct stat st;
	if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT ? 0 : -1;
	return st.st_dev == tempdevice && st.st_ino == tempinode;
}

static void recordtemp(const struct stat &st)
{
	tempdevice = st.st_dev;
	tempinode = st.st_ino;
}

// Only async-signal-safe calls. SA_RESETHAND has put the default action
// back, so the signal raised again ends the process as it would have, once
// the handler returns and unblocks it. A name that the file system will not
// remove while the file is open (fuse2fs, nearly full) is removed once the
// file is emptied and closed, as discard does; the run is ending anyway.
static void removewatched(int sig)
{
	int saved = errno;
	if (watchedfolder >= 0 && ourtemp(watchedfolder, watchedname) && unlinkat(watchedfolder, watchedname, 0) != 0 &&
	    errno != ENOENT) {
		if (watchedfile >= 0) {
			(void)ftruncate(watchedfile, 0);
			close(watchedfile);
		}
		(void)removetemp(watchedfolder, watchedname, tempdevice, tempinode);
	}
	raise(sig);
	errno = saved;
}

// Whether a signal would end the process and a handler may clean up first:
// not SIGKILL or SIGSTOP, which cannot be caught, not those whose default is
// to stop, continue or do nothing, and not a crash.
static bool endsrun(int sig)
{
	switch (sig) {
	case SIGKILL:
	case SIGSTOP:
	case SIGCHLD:
	case SIGCONT:
	case SIGURG:
	case SIGWINCH:
	case SIGTSTP:
	case SIGTTIN:
	case SIGTTOU:
		return false;
	default:
		return !crashsignal(sig);
	}
}

// Called with signals held, once the named temporary file exists, open as
// `fd`. A signal that the run was started ignoring stays ignored.
static void watchtemp(const outputfile &out, int fd)
{
	std::memcpy(watchedname, out.temp, sizeof watchedname);
	watchedfile = fd;
	watchedfolder = out.folder;
	struct sigaction remove = {};
	remove.sa_handler = removewatched;
	remove.sa_flags = static_cast<int>(SA_RESETHAND);
	sigfillset(&remove.sa_mask);
	for (int sig = 1; sig < NSIG; sig++) {
		watching[sig] = false;
		if (!endsrun(sig) || sigaction(sig, nullptr, &replaced[sig]) != 0 || replaced[sig].sa_handler == SIG_IGN)
			continue;
		watching[sig] = sigaction(sig, &remove, nullptr) == 0;
	}
}

// Called with signals held, once the named temporary file is gone or named.
static void unwatchtemp()
{
	if (watchedfolder < 0)
		return;
	for (int sig = 1; sig < NSIG; sig++)
		if (watching[sig])
			sigaction(sig, &replaced[sig], nullptr);
	watchedfolder = -1;
	watchedfile = -1;
}

static bool takedescriptor(outputfile &out, int fd, bool truncates);

// Opens the output where it is, as `path` in `dir`: created when missing,
// truncated only once it is known not to be the input. A FIFO waits for its
// reader here, as any writer does; a signal that ends the run meanwhile
// leaves nothing behind, since nothing was made.
static bool openinplace(outputfile &out, int dir, const char *path)
{
	int fd = openat(dir, path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
	if (fd < 0) {
		out.error = errno;
		return false;
	}
	return takedescriptor(out, fd, true);
}

// Takes the descriptor `fd`, open on the output where it is, as the output's
// stream; a regular file is emptied first where it `truncates`. False when
// it is the input, stands in for a closed standard stream, or cannot be
// used.
static bool takedescriptor(outputfile &out, int fd, bool truncates)
{
	struct stat st;
	bool usable = fstat(fd, &st) == 0;
	if (usable && sameasinput(out, st)) {
		samefile(out);
		usable = false;
	}
	if (usable && closedstream(st)) {
		usable = false;
		errno = EBADF;
	}
	usable = usable && (!truncates || !S_ISREG(st.st_mode) || ftruncate(fd, 0) == 0);
	out.stream = usable ? fdopen(fd, "wb") : nullptr;
	if (out.stream == nullptr) {
		out.error = errno;
		close(fd);
	}
	return out.stream != nullptr;
}

// A temporary file in the output's folder under a new hidden name, in
// `out.temp`, for a file system that makes no unnamed files. Signals wait
// while it is made, so that a handler never removes a name that another
// process took first.
static int namedtemp(outputfile &out)
{
	sigset_t before;
	holdsignals(before);
	// No other user may open it while it is written, whatever mode it
	// takes in the end.
	int fd = hiddenfile(out.folder, out.temp, sizeof out.temp, O_RDWR, 0600);
	struct stat st;
	if (fd >= 0 && fstat(fd, &st) != 0) {
		int error = errno;
		unlinkat(out.folder, out.temp, 0);
		close(fd);
		fd = -1;
		errno = error;
	}
	if (fd >= 0) {
		recordtemp(st);
		watchtemp(out, fd);
	} else {
		out.temp[0] = '\0';
	}
	releasesignals(before);
	return fd;
}

// The reason line for a temporary file that could not be removed, with its
// whole name, so that the user can remove it; "" when there is none.
static char leftbehind[PATH_MAX + 128];

// Notes that the temporary name in the output's folder could not be removed
// for the reason `error`: the folder's name as the kernel knows it now,
// which holds wherever the output's name led.
static void noteleft(const outputfile &out, int error)
{
	char self[32], folder[PATH_MAX];
	std::snprintf(self, sizeof self, "/proc/self/fd/%d", out.folder);
	ssize_t n = readlink(self, folder, sizeof folder - 1);
	folder[n > 0 ? n : 0] = '\0';
	const char *slash = n <= 0 || folder[n - 1] == '/' ? "" : "/";
	std::snprintf(leftbehind, sizeof leftbehind, "its temporary file %s%s%s could not be removed: %s", folder, slash,
	              out.temp, std::strerror(error));
}

// Prints the reason line for a temporary file left behind, once.
static void sayleft()
{
	if (leftbehind[0] == '\0')
		return;
	outputreason(leftbehind);
	leftbehind[0] = '\0';
}

// Closes what the output holds open and removes its temporary name, if any.
// An output that is not written in place is dropped with its unwritten
// buffer; a named temporary file is emptied and its name removed while it is
// still open, so that whatever name a file system keeps for an open file
// that lost its own (libfuse's .fuse_hidden*) holds nothing and goes with
// the close. A name that a file system would not remove while the file was
// open (fuse2fs, nearly full) is removed again once it is closed.
static void discard(outputfile &out)
{
	sigset_t before;
	holdsignals(before);
	if (out.stream != nullptr && !out.inplace)
		__fpurge(out.stream);
	bool removed = true;
	if (out.temp[0] != '\0') {
		if (out.stream != nullptr)
			(void)ftruncate(fileno(out.stream), 0);
		removed = removetemp(out.folder, out.temp, tempdevice, tempinode);
	}
	if (out.stream != nullptr)
		std::fclose(out.stream);
	out.stream = nullptr;
	if (out.copyto >= 0)
		close(out.copyto);
	out.copyto = -1;
	if (!removed && !removetemp(out.folder, out.temp, tempdevice, tempinode))
		noteleft(out, errno);
	out.temp[0] = '\0';
	unwatchtemp();
	if (out.folder >= 0)
		close(out.folder);
	out.folder = -1;
	releasesignals(before);
}

// What the output's name leads to, by the way locateoutput found to it.
static int examine(const outputfile &out, struct stat &st)
{
	if (out.standard)
		return fstat(1, &st);
	if (out.folder >= 0)
		return fstatat(out.folder, out.base, &st, 0);
	return stat(out.name, &st);
}

// Whether the file `st` in the folder `dir` is one that another user
// planted in a sticky folder that anyone may write in, such as /tmp: it is
// neither the user's nor the folder owner's.
static bool plantedfile(const struct stat &dir, const struct stat &st)
{
	return (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0 && st.st_uid != geteuid() &&
	       st.st_uid != dir.st_uid;
}

// How many symbolic links a name may lead through, as the kernel allows.
constexpr int mostlinks = 40;

// Follows the symbolic link that the output's name is, link by link, to its
// final target, which then stands for the name: out.folder and out.base
// become the target's folder and its name there, so that the target is
// replaced in its own folder as any file is and the links stay. A link that
// the sticky-folder rule does not let the run follow ends the walk there,
// for makeoutput to refuse. The name stays as it is, to be written in place
// through the link, when the kernel's lookup (`out.file`, `out.found`) ends
// at something other than a regular file or a free name (a device, or
// /dev/stdout's link to a descriptor), when a link's text has no last part,
// or when the walk does not end where that lookup did (links changed
// meanwhile, /proc's links to open files).
static void followlinks(outputfile &out)
{
	if (out.found && !S_ISREG(out.file.st_mode))
		return;
	int at = out.folder;
	char name[NAME_MAX + 1];
	std::memcpy(name, out.base, sizeof name);
	bool reached = false;
	for (int link = 0; link <= mostlinks && !reached; link++) {
		struct stat st, dir;
		if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
			reached = errno == ENOENT && !out.found;
			break;
		}
		if (!S_ISLNK(st.st_mode)) {
			reached = out.found && st.st_dev == out.file.st_dev && st.st_ino == out.file.st_ino;
			break;
		}
		if (fstat(at, &dir) != 0)
			break;
		if (plantedfile(dir, st)) {
			reached = true;
			break;
		}
		char text[PATH_MAX], folder[PATH_MAX], base[NAME_MAX + 1];
		ssize_t n = readlinkat(at, name, text, sizeof text);
		if (n <= 0 || n == ssize_t(sizeof text))
			break;
		text[n] = '\0';
		if (!splitname(text, folder, base))
			break;
		int next = openat(at, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (next < 0)
			break;
		if (at != out.folder)
			close(at);
		at = next;
		std::memcpy(name, base, sizeof name);
	}
	if (!reached) {
		if (at != out.folder)
			close(at);
		return;
	}
	if (at != out.folder) {
		close(out.folder);
		out.folder = at;
	}
	std::memcpy(out.base, name, sizeof out.base);
}

void locateoutput(outputfile &out, const char *name)
{
	out = {.stream = nullptr, .name = name, .folder = -1, .base = "", .temp = "", .located = false, .found = false,
	       .file = {}, .hasinput = false, .input = {}, .sameasinput = false, .standard = false, .inplace = false,
	       .copyto = -1, .shared = false, .startedto = 0, .error = 0, .why = nullptr};
	char foldername[PATH_MAX];
	if (std::strcmp(name, "-") == 0) {
		out.standard = true;
	} else if (splitname(name, foldername, out.base)) {
		// Every later step is relative to this folder.
		out.folder = open(foldername, O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (out.folder < 0) {
			out.error = errno;
			return;
		}
	} else {
		out.base[0] = '\0';
	}
	// A name that is no symbolic link is what the kernel's lookup finds
	// there: one look for the common case.
	bool link = false;
	if (out.folder >= 0) {
		out.found = fstatat(out.folder, out.base, &out.file, AT_SYMLINK_NOFOLLOW) == 0;
		link = out.found && S_ISLNK(out.file.st_mode);
	}
	if (out.folder < 0 || link)
		out.found = examine(out, out.file) == 0;
	// A free name cannot be the input; one that cannot be examined for any
	// other reason (a path too long, a loop of links) is not written.
	out.located = out.found || errno == ENOENT;
	if (!out.located)
		out.error = errno;
	else if (link)
		followlinks(out);
	// A stream that the user closed is not written, whatever the name
	// that leads to it; standard output is written as it stands.
	if ((out.standard && streamclosed(1)) || (out.found && closedstream(out.file))) {
		out.located = false;
		out.error = EBADF;
	} else if (out.found && standardoutput(out.file)) {
		out.standard = true;
	}
	if (out.standard && out.folder >= 0) {
		close(out.folder);
		out.folder = -1;
	}
}

bool infolder(const outputfile &out)
{
	return !out.standard && out.base[0] != '\0' && (!out.found || S_ISREG(out.file.st_mode));
}

int besideoutput(const outputfile &out, bool &unremovable)
{
	unremovable = false;
	if (out.folder < 0) {
		errno = out.error;
		return -1;
	}
	return unnamedfile(out.folder, unremovable);
}

int filebeside(const outputfile &out)
{
	bool unremovable;
	return infolder(out) ? besideoutput(out, unremovable) : scratchfile(unremovable);
}

bool outputnotinput(outputfile &out, std::FILE *input)
{
	out.hasinput = input != nullptr && fstat(fileno(input), &out.input) == 0;
	if (input != nullptr && !out.hasinput) {
		out.located = false;
		out.error = errno;
		return true;
	}
	struct stat st;
	if (out.located && examine(out, st) == 0 && sameasinput(out, st)) {
		samefile(out);
		discard(out);
		return false;
	}
	return true;
}

// Fails to create the output for the reason `error`, leaving the name as it
// was.
static bool failed(outputfile &out, int error)
{
	discard(out);
	out.error = error;
	return false;
}

// The process's umask, which gives a new file its mode.
static mode_t currentumask()
{
	mode_t mask = umask(0);
	umask(mask);
	return mask;
}

// What `name` in `folder` is, a last symbolic link not followed, as the file
// system holds it now: FUSE keeps a file's attributes for a while, in which
// a hard link just made through another view (bindfs's folder) does not
// show in the link count. A kernel without statx is asked as usual.
static int freshstat(int folder, const char *name, struct stat &st)
{
	struct statx sx;
	if (statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0)
		return errno == ENOSYS ? fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) : -1;
	st = {};
	st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
	st.st_ino = sx.stx_ino;
	st.st_mode = sx.stx_mode;
	st.st_nlink = sx.stx_nlink;
	st.st_uid = sx.stx_uid;
	st.st_gid = sx.stx_gid;
	st.st_size = off_t(sx.stx_size);
	st.st_mtim = {.tv_sec = sx.stx_mtime.tv_sec, .tv_nsec = sx.stx_mtime.tv_nsec};
	st.st_ctim = {.tv_sec = sx.stx_ctime.tv_sec, .tv_nsec = sx.stx_ctime.tv_nsec};
	return 0;
}

// Whether others may move files of theirs over the names of the user's in
// the folder `dir`, the output's temporary name among them: anyone who may
// write in a folder that is not sticky, and a folder's owner other than the
// user (root, who may do anything, aside). In the user's own folder, or in
// a sticky one such as /tmp, only the user's own processes can.
static bool sharedfolder(const struct stat &dir)
{
	bool writers = (dir.st_mode & S_ISVTX) == 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
	return writers || (dir.st_uid != geteuid() && dir.st_uid != 0);
}

// How makeinfolder and copiedoutput end: the output made, or failed (and
// discarded), or the old file gone since it was looked at, which leaves a
// free name to try again.
enum { notmade, made, vanished };

// The old regular file that is not replaced (see makeinfolder) is written
// only once the whole output is: made meanwhile in a private file, beside
// it where its folder allows and in the scratch folder otherwise, and
// copied over it by finishoutput. The old file is opened for writing now,
// so that one the user may not write fails the run before anything is
// converted, as an open in place would.
static int copiedoutput(outputfile &out)
{
	int target = openat(out.folder, out.base, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
	if (target < 0)
		return errno == ENOENT ? int(vanished) : failed(out, errno);
	struct stat st;
	if (fstat(target, &st) != 0) {
		int error = errno;
		close(target);
		return failed(out, error);
	}
	// Replaced by a FIFO or a device since it was looked at: written in
	// place, as one is.
	if (!S_ISREG(st.st_mode)) {
		out.inplace = true;
		return takedescriptor(out, target, true) ? int(made) : failed(out, out.error);
	}
	if (sameasinput(out, st)) {
		close(target);
		samefile(out);
		return failed(out, 0);
	}
	bool unremovable;
	int fd = besideoutput(out, unremovable);
	if (fd < 0)
		fd = scratchfile(unremovable);
	out.stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
	if (out.stream == nullptr) {
		int error = errno;
		if (fd >= 0)
			close(fd);
		close(target);
		return failed(out, error);
	}
	out.copyto = target;
	return made;
}

// Makes the output of a name in a folder.
static int makeinfolder(outputfile &out)
{
	struct stat old, folder;
	bool exists = freshstat(out.folder, out.base, old) == 0;
	if ((!exists && errno != ENOENT) || fstat(out.folder, &folder) != 0)
		return failed(out, errno);
	bool sticky = (folder.st_mode & S_ISVTX) != 0;
	out.shared = sharedfolder(folder);
	// A link or a FIFO that another user planted in a folder such as /tmp
	// is not followed or opened, whatever the kernel's fs.protected_symlinks
	// and fs.protected_fifos say.
	bool planted = exists && plantedfile(folder, old);
	if (planted && S_ISLNK(old.st_mode)) {
		failed(out, 0);
		out.why = "another user's symbolic link in a sticky folder, not followed";
		return notmade;
	}
	if (planted && S_ISFIFO(old.st_mode)) {
		failed(out, 0);
		out.why = "another user's FIFO in a sticky folder, not opened";
		return notmade;
	}
	if (exists && !S_ISLNK(old.st_mode) && sameasinput(out, old)) {
		samefile(out);
		return failed(out, 0);
	}
	// Replacing a file must need what writing it in place would: a file the
	// user may not write is left for the open to refuse. In a sticky folder
	// only a file's owner (or root) may rename over it. An old file removed
	// since it was looked at leaves a free name.
	bool writable = !exists || faccessat(out.folder, out.base, W_OK, 0) == 0;
	if (!writable && errno == ENOENT)
		exists = false, writable = true;
	bool replaceable = !exists || (S_ISREG(old.st_mode) && old.st_nlink == 1 && writable &&
	                               (old.st_uid == geteuid() || geteuid() == 0 || !sticky));
	int fd = -1;
	if (replaceable) {
		fd = openat(out.folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
		if (fd < 0 && nounnamedfiles(errno))
			fd = namedtemp(out);
	}
	if (fd < 0) {
		// A folder the user may not write in leaves the old file to be
		// copied over; any other failure (no room, no inodes, too many
		// files) is a failed open, which leaves the name as it was.
		if (replaceable && errno != EACCES && errno != EPERM)
			return failed(out, errno);
		if (exists && S_ISREG(old.st_mode))
			return copiedoutput(out);
		// The folder stays open for the files kept beside the output.
		out.inplace = true;
		return openinplace(out, out.folder, out.base) ? int(made) : failed(out, out.error);
	}
	out.stream = fdopen(fd, "wb");
	if (out.stream == nullptr) {
		int error = errno;
		close(fd);
		return failed(out, error);
	}
	return made;
}

static bool makeoutput(outputfile &out)
{
	if (!out.located)
		return failed(out, out.error);
	out.inplace = out.standard || out.folder < 0;
	if (out.standard) {
		int fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
		return fd >= 0 ? takedescriptor(out, fd, false) : failed(out, errno);
	}
	if (out.folder < 0)
		return openinplace(out, AT_FDCWD, out.name);
	int result = makeinfolder(out);
	if (result == vanished)
		result = makeinfolder(out);
	return result == made || (result == vanished && failed(out, ENOENT));
}

bool createoutput(outputfile &out, const char *failure)
{
	if (makeoutput(out))
		return true;
	if (failure != nullptr && !out.sameasinput)
		say(failure);
	if (out.why != nullptr)
		outputreason(out.why);
	else if (!out.sameasinput)
		outputerror(out.error != 0 ? out.error : EIO);
	sayleft();
	return false;
}

// How much of an output that is put in place may reach its descriptor
// before its writeback is started, so that the disk writes it while the
// rest is converted and the sync before the name has little left to do.
// Waiting for the earlier steps' writeback too, to keep the dirty pages
// few, slows the runs whose output the disk writes slower than it is made
// (a 512 MiB output on XFS: 1.7 against 1.3 times as long as with no sync).
constexpr off_t writebackstep = off_t(8) << 20;

// Starts the writeback of what has reached the output's descriptor since
// the last time, once that is a step. Its failure does not matter: the sync
// before the name decides.
static void startwriteback(outputfile &out)
{
	int fd = fileno(out.stream);
	off_t reached = lseek(fd, 0, SEEK_CUR);
	if (reached - out.startedto < writebackstep)
		return;
	(void)sync_file_range(fd, out.startedto, reached - out.startedto, SYNC_FILE_RANGE_WRITE);
	out.startedto = reached;
}

void writeoutput(outputfile &out, const void *bytes, std::size_t n)
{
	if (std::fwrite(bytes, 1, n, out.stream) != n && out.error == 0)
		out.error = errno;
	if (!out.inplace && out.copyto < 0)
		startwriteback(out);
}

void writeunits(outputfile &out, void *buf, std::size_t width, std::size_t units)
{
	auto bytes = static_cast<unsigned char *>(buf);
	hostorder(bytes, width, units, false);
	writeoutput(out, bytes, width * units);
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

// What puts a temporary name in place when it no longer leads to the file
// that was written: another user who may write in the folder has put a
// file of hers there, which stays where it is.
static const char *takenname = "its temporary file was replaced by another file, which was left in place";

// Whether the temporary name in the output's folder still leads to the
// file that was written; if it leads to another, forgets the name. A look
// that fails is a failure that keeps the name, for discard to remove the
// file.
static bool stillwritten(outputfile &out)
{
	int ours = checktemp(out.folder, out.temp);
	if (ours > 0)
		return true;
	if (ours < 0) {
		out.error = errno;
		return false;
	}
	out.temp[0] = '\0';
	out.why = takenname;
	return false;
}

// What a name given to the output holds when another process moved a file
// of its own there as it was given: onto the temporary name between its
// check and the rename, or over the name just after.
static const char *movedin = "its name holds another file, moved there by another process as the output was put in place";

// Whether the output's name, once given, leads to the file written, `mine`;
// asked only in a folder where others may move files, since elsewhere
// nothing but the user's own processes can put a file there.
static bool holdsoutput(outputfile &out, const struct stat &mine)
{
	struct stat st;
	if (fstatat(out.folder, out.base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
		out.error = errno;
		return false;
	}
	if (st.st_dev == mine.st_dev && st.st_ino == mine.st_ino)
		return true;
	out.why = movedin;
	return false;
}

// Gives the output open as `fd` the mode of the old file under its name as
// it is now, and its owner and group where the process may give them; owner
// first, since a change of owner clears the set-user-ID and set-group-ID
// bits. A named temporary file, made for the user alone, takes a new file's
// mode where there is no old file; an unnamed one was made with it.
static bool takeoldmode(const outputfile &out, int fd)
{
	struct stat old;
	bool exists = freshstat(out.folder, out.base, old) == 0 && S_ISREG(old.st_mode);
	if (!exists && out.temp[0] == '\0')
		return true;
	if (exists)
		(void)fchown(fd, old.st_uid, old.st_gid);
	mode_t mode = exists ? old.st_mode & 07777 : 0666 & ~currentumask();
	return fchmod(fd, mode) == 0 || unsupportedcall(errno);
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
	struct stat written;
	if (fstat(fd, &written) != 0)
		return false;
	recordtemp(written);
	for (int i = 0; i < nametries && tempname(out.temp, sizeof out.temp); i++) {
		if (linkfile(fd, out.folder, out.temp))
			return stillwritten(out) && renameat(out.folder, out.temp, out.folder, out.base) == 0;
		if (errno != EEXIST)
			break;
	}
	out.temp[0] = '\0';
	return false;
}

// Syncs the data of the output open as `fd`, so that a power cut after its
// name has reached the file system's journal finds them on the disk too:
// ext4 and XFS record a name before the delayed data it leads to. A file
// system where a sync does not apply answers so and is not failed.
static bool ondisk(int fd)
{
	return fdatasync(fd) == 0 || errno == EINVAL || errno == EROFS || unsupportedcall(errno);
}

// Syncs the finished output and closes it, checking that the close went
// well, then gives it its name; it takes its final mode just before, and a
// named temporary file is renamed only while its name still leads to it. Every
// signal that would end the process waits from just before the name changes
// until it has changed (or the temporary name is gone), so that only SIGKILL
// or a crash can leave a temporary file.
static bool linkintoplace(outputfile &out)
{
	int fd = fileno(out.stream);
	int unnamed = out.temp[0] == '\0' ? dup(fd) : -1; // linked after the close
	struct stat mine;
	bool ready = ondisk(fd) && takeoldmode(out, fd) && (!out.shared || fstat(fd, &mine) == 0);
	int unready = ready ? 0 : errno;
	watchedfile = -1; // its number may be another file's once it is closed
	bool closed = std::fclose(out.stream) == 0;
	out.error = !ready ? unready : closed ? 0 : errno;
	closed = closed && ready;
	out.stream = nullptr;
	sigset_t before;
	holdsignals(before);
	bool named = false;
	if (closed && out.temp[0] != '\0')
		named = stillwritten(out) && renameat(out.folder, out.temp, out.folder, out.base) == 0;
	else if (closed && unnamed >= 0)
		named = nameunnamed(unnamed, out);
	if (closed && !named && out.error == 0)
		out.error = errno;
	if (named)
		out.temp[0] = '\0';
	if (named && out.shared)
		named = holdsoutput(out, mine);
	int error = out.error;
	discard(out);
	out.error = error;
	releasesignals(before);
	if (unnamed >= 0)
		close(unnamed);
	return named;
}

// Why a copy over the old file failed once it had begun to change it.
static char copyfailure[160];

// Copies the whole output, made in its private file, over the old file open
// as out.copyto: its room reserved first where the file system can, so that
// a full disk or a file size limit fails the run before any old byte
// changes, then its bytes, then the old file cut to the new size and
// closed. A failure from the first write on leaves the old file partly
// written, which the reason says.
static bool copyover(outputfile &out)
{
	static unsigned char buffer[1 << 16];
	int from = fileno(out.stream);
	int to = out.copyto;
	struct stat made, old;
	if (fstat(from, &made) != 0 || fstat(to, &old) != 0) {
		out.error = errno;
		return false;
	}
	off_t size = made.st_size;
	if (size > 0 && fallocate(to, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && !unsupportedcall(errno)) {
		out.error = errno;
		return false;
	}
	int error = 0;
	(void)copywholeat(from, to, size, buffer, sizeof buffer, error);
	// fusefat refuses a cut to the size a file has.
	if (error == 0 && old.st_size > size && ftruncate(to, size) != 0)
		error = errno;
	out.copyto = -1;
	if (close(to) != 0 && error == 0)
		error = errno;
	if (error == 0)
		return true;
	std::snprintf(copyfailure, sizeof copyfailure, "%s, in the copy over the old file, which is left partly written",
	              std::strerror(error));
	out.why = copyfailure;
	return false;
}

// The copy, with every signal that would end the process waiting until it
// is done, as one waits for a rename.
static bool copyintoplace(outputfile &out)
{
	sigset_t before;
	holdsignals(before);
	bool copied = copyover(out);
	releasesignals(before);
	return copied;
}

bool finishoutput(outputfile &out, bool written)
{
	bool flushed = std::fflush(out.stream) == 0;
	if (!flushed && out.error == 0)
		out.error = errno;
	written = flushed && !std::ferror(out.stream) && written;
	bool finished;
	if (out.inplace) {
		bool closed = std::fclose(out.stream) == 0;
		if (!closed && out.error == 0)
			out.error = errno;
		finished = closed && written;
		out.stream = nullptr;
		discard(out);
	} else if (out.copyto >= 0) {
		finished = written && copyintoplace(out);
		discard(out);
	} else if (written) {
		finished = linkintoplace(out);
	} else {
		discard(out);
		finished = false;
	}
	if (!finished) {
		say("Write Output File Error!!\n");
		if (out.why != nullptr)
			outputreason(out.why);
		else
			outputerror(out.error != 0 ? out.error : EIO);
	}
	sayleft();
	return finished;
}

void abandonoutput(outputfile &out)
{
	discard(out);
	sayleft();
}

int privateoutput(const outputfile &out)
{
	return out.stream != nullptr && !out.inplace ? fileno(out.stream) : -1;
}

bool cutoutput(outputfile &out)
{
	int fd = fileno(out.stream);
	off_t written = std::fflush(out.stream) == 0 ? lseek(fd, 0, SEEK_CUR) : -1;
	struct stat st;
	if (written >= 0 && fstat(fd, &st) == 0 && st.st_size == written)
		return true;
	if (written >= 0 && ftruncate(fd, written) == 0)
		return true;
	if (out.error == 0)
		out.error = errno;
	return false;
}
