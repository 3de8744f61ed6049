// The input's side of a run: opening it, the checks that it can be read
// (and read twice), the copy of an input that cannot be rewound, the passes
// over its units, with each read folded into the pass's digest, and the
// stamps of its size and times.
#include "input.h"
#include "byteorder.h"
#include "output.h"
#include "run.h"
#include "tempfiles.h"
#include "wholeio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// Where standard input stood when it was opened: its first byte is the
// input's.
static off_t inputstart = 0;

std::FILE *openinput(const char *name, const char *failure)
{
	bool standard = std::strcmp(name, "-") == 0;
	// A FIFO waits for its writer here, as any reader does.
	int fd = standard ? fcntl(0, F_DUPFD_CLOEXEC, 3) : open(name, O_RDONLY | O_CLOEXEC);
	struct stat st;
	if (fd >= 0 && ((standard && streamclosed(0)) || (fstat(fd, &st) == 0 && closedstream(st)))) {
		close(fd);
		fd = -1;
		errno = EBADF;
	}
	if (standard && fd >= 0) {
		off_t at = lseek(fd, 0, SEEK_CUR);
		inputstart = at > 0 ? at : 0;
	}
	std::FILE *in = fd >= 0 ? fdopen(fd, "rb") : nullptr;
	if (in == nullptr) {
		int error = errno;
		if (failure != nullptr)
			say(failure);
		inputerror(error);
		if (fd >= 0)
			close(fd);
	}
	return in;
}

// The errno value of the first read of the input that failed, for its
// reason line.
static int readerror = 0;

std::size_t readinput(void *buf, std::size_t n, std::FILE *in)
{
	std::size_t got = std::fread(buf, 1, n, in);
	if (got < n && std::ferror(in) && readerror == 0)
		readerror = errno;
	return got;
}

// Says that the input cannot be read twice, and why: `how` (the copy that
// failed, if any) and the system's text for `error`.
static void notseekable(const char *how, int error)
{
	say("Input File Not Seekable!!\n");
	if (how == nullptr) {
		inputerror(error);
		return;
	}
	char why[160];
	std::snprintf(why, sizeof why, "cannot be read twice, and %s: %s", how, std::strerror(error));
	inputreason(why);
}

bool seekinput(std::FILE *in, off_t offset)
{
	if (fseeko(in, inputstart + offset, SEEK_SET) != 0) {
		notseekable(nullptr, errno);
		return false;
	}
	return true;
}

// What a copy of the input holds and is written with: the copy's file,
// how many bytes of the input it has taken, and a block that was read but
// not yet wholly written.
struct inputcopy {
	int fd;
	std::int64_t copied;
	std::size_t held;    // bytes of the block read
	std::size_t written; // of which are in the copy
	bool ended;          // the input has ended
	int error;           // the errno value of a failed write, or 0
};

static unsigned char copyblock[256 * 1024];

// Writes the rest of the block that `copy` holds, counting what it writes.
static bool writeheld(inputcopy &copy)
{
	while (copy.written < copy.held) {
		ssize_t n = write(copy.fd, copyblock + copy.written, copy.held - copy.written);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			copy.error = n < 0 ? errno : EIO;
			return false;
		}
		copy.written += std::size_t(n);
		copy.copied += n;
	}
	return true;
}

// The copy of an input that cannot be rewound, if one was made: how many
// bytes it took, and the digest of them as they were read from the input,
// against which the copy is read back (see copyintact). A file system may
// take writes and lose them later, at a flush that nothing here makes (NFS
// does): the copy would give back zeros. So the bytes are read and written
// here, not spliced past this process.
static bool copymade = false;
static std::int64_t copysize = 0;
static streamdigest copywritten, copyreadback;

// Moves what is left of `in` into the copy, up to the first read past
// `limit` bytes, until a write fails (`copy.error`), folding each block
// read into the copy's digest.
static void copyrest(std::FILE *in, inputcopy &copy, std::int64_t limit)
{
	if (!writeheld(copy))
		return;
	while (!copy.ended && copy.copied <= limit) {
		copy.held = readinput(copyblock, sizeof copyblock, in);
		copy.written = 0;
		copy.ended = copy.held < sizeof copyblock;
		digeststream(copywritten, copyblock, copy.held);
		if (!writeheld(copy))
			return;
	}
}

// Whether a write of the copy failed for want of room; and whether a copy
// that cannot be made beside the output for this reason is made in the
// scratch folder instead: no room, or no right.
static bool noroom(int error)
{
	return error == ENOSPC || error == EDQUOT;
}

static bool noroomorright(int error)
{
	return noroom(error) || error == EACCES || error == EPERM || error == EROFS;
}

// Moves the `copied` bytes of the copy `from` into the new copy `to`,
// which the copy then goes on writing from their end.
static bool movecopy(int from, int to, std::int64_t copied)
{
	static unsigned char part[64 * 1024];
	int error = 0;
	return copywholeat(from, to, off_t(copied), part, sizeof part, error) &&
	       lseek(to, off_t(copied), SEEK_SET) == off_t(copied);
}

// Moves the copy into a new file in the scratch folder, which then holds
// it in place of the old; false, with the old one kept, when it cannot.
static bool moveaway(inputcopy &copy)
{
	bool unremovable;
	int moved = scratchfile(unremovable);
	if (moved < 0 || !movecopy(copy.fd, moved, copy.copied)) {
		if (moved >= 0)
			close(moved);
		return false;
	}
	close(copy.fd);
	copy.fd = moved;
	return true;
}

// Whether a whole copy beside the output leaves too little room there for
// the output, which commonly takes up to twice its input's room (brisomet's
// floats for 16-bit samples): the output would then fail for want of the
// room that its input's copy takes.
static bool crowdsout(const inputcopy &copy)
{
	struct statvfs fs;
	return fstatvfs(copy.fd, &fs) == 0 &&
	       std::uint64_t(fs.f_bavail) * std::uint64_t(fs.f_frsize) / 2 < std::uint64_t(copy.copied);
}

// Copies what is left of `in` into the unnamed file `fd`, up to the first
// read past `limit` bytes; the copy, rewound, or null after printing why.
// A copy `beside` the output that runs out of room there moves to the
// scratch folder with what it holds and goes on; a whole one that leaves
// the output too little room moves there too, where it can.
static std::FILE *copyinput(std::FILE *in, int fd, bool beside, std::int64_t limit)
{
	inputcopy copy = {.fd = fd, .copied = 0, .held = 0, .written = 0, .ended = false, .error = 0};
	startstream(copywritten);
	// A larger pipe lets the writer and this process wake each other less
	// often; where it cannot be had, the pipe stays as it is.
	(void)fcntl(fileno(in), F_SETPIPE_SZ, 1024 * 1024);
	copyrest(in, copy, limit);
	if (beside && noroom(copy.error) && moveaway(copy)) {
		copy.error = 0;
		copyrest(in, copy, limit);
	} else if (beside && copy.error == 0 && crowdsout(copy)) {
		(void)moveaway(copy);
	}
	std::FILE *stream = fdopen(copy.fd, "w+b");
	if (stream == nullptr) {
		int error = errno;
		close(copy.fd);
		notseekable(nullptr, error);
		return nullptr;
	}
	if (copy.error != 0 || fseeko(stream, 0, SEEK_SET) != 0) {
		notseekable("a copy of it could not be written", copy.error != 0 ? copy.error : errno);
		std::fclose(stream);
		return nullptr;
	}
	if (!readwithouterror(in)) {
		std::fclose(stream);
		return nullptr;
	}
	copymade = true;
	copysize = copy.copied;
	return stream;
}

// An unnamed file for a copy of the input: in the folder of the output
// `out`, or in the scratch folder where none can be made there for want of
// room or right, or when the output is not a file in a folder (see
// infolder). -1, with errno set and `how` saying where or why, when none
// can be made, or when a named one's name would not be removed (see
// unnamedfile); `beside` says where it was made.
static int copyfile(const outputfile &out, bool &beside, const char *&how)
{
	beside = infolder(out);
	const char *unremoved = "the name of a file for a copy of it could not be removed";
	bool unremovable = false;
	how = "no copy of it can be made beside the output";
	if (beside) {
		int fd = besideoutput(out, unremovable);
		if (unremovable)
			how = unremoved;
		if (fd >= 0 || unremovable || !noroomorright(errno))
			return fd;
		beside = false;
	}
	how = "no copy of it can be made in the folder for scratch files";
	int fd = scratchfile(unremovable);
	if (unremovable)
		how = unremoved;
	return fd;
}

std::FILE *rewindableinput(std::FILE *in, const outputfile &out, std::int64_t limit)
{
	if (!finiteinput(in)) {
		std::fclose(in);
		return nullptr;
	}
	if (fseeko(in, inputstart, SEEK_SET) == 0)
		return in;
	bool pipe = errno == ESPIPE;
	bool beside = false;
	const char *how = nullptr;
	int fd = pipe ? copyfile(out, beside, how) : -1;
	if (fd < 0) {
		notseekable(how, errno);
		std::fclose(in);
		return nullptr;
	}
	inputstart = 0;
	std::FILE *copy = copyinput(in, fd, beside, limit);
	std::fclose(in);
	return copy;
}

bool inputcopied()
{
	return copymade;
}

streamdigest *copydigest()
{
	startstream(copyreadback);
	return &copyreadback;
}

bool copyintact(std::FILE *in, const inputpass *whole)
{
	if (!copymade)
		return true;
	bool read = whole != nullptr && whole->whole == &copyreadback && whole->ended;
	if (!read) {
		int fd = fileno(in), error = 0;
		startstream(copyreadback);
		for (off_t at = 0; at < copysize;) {
			std::size_t want = copysize - at < off_t(sizeof copyblock) ? std::size_t(copysize - at) : sizeof copyblock;
			std::size_t got = readwholeat(fd, copyblock, want, at, error);
			digeststream(copyreadback, copyblock, got);
			at += off_t(got);
			if (got < want)
				break;
		}
		if (error != 0) {
			say("Read Input File Error!!\n");
			inputerror(error);
			return false;
		}
	}
	if (streamend(copyreadback) != streamend(copywritten)) {
		say("Read Input File Error!!\n");
		inputreason("it cannot be read twice, and the copy of it made to read it twice did not read back as it was "
		            "written");
		return false;
	}
	return true;
}

bool finiteinput(std::FILE *in)
{
	struct stat st, null;
	int fd = fileno(in);
	bool endless = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && !isatty(fd) &&
	               !(stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && null.st_rdev == st.st_rdev);
	if (endless) {
		say("Read Input File Error!!\n");
		inputreason("a device whose reading never ends");
		return false;
	}
	return true;
}

bool readwithouterror(std::FILE *in)
{
	if (std::ferror(in)) {
		say("Read Input File Error!!\n");
		inputerror(readerror != 0 ? readerror : EIO);
		return false;
	}
	return true;
}

void digestread(inputpass &pass, const void *block, readdigest &fold)
{
	if (!fold.pending)
		return;
	fold.pending = false;
	pass.digest = mixread(pass.digest, fold, static_cast<const unsigned char *>(block));
}

bool startpass(inputpass &pass, std::FILE *in, std::size_t width, const samplerange &range, bool bigendian)
{
	pass = {.in = in,
	        .width = width,
	        .bigendian = bigendian,
	        .left = range.end == toend ? toend : range.end - range.start,
	        .units = 0,
	        .ended = false,
	        .undecodable = false,
	        .digest = 0,
	        .whole = nullptr};
	return seekinput(in, off_t(range.start));
}

std::size_t readpass(inputpass &pass, void *buf, std::size_t units, readdigest *fold)
{
	if (pass.ended)
		return 0;
	auto bytes = static_cast<unsigned char *>(buf);
	std::size_t width = pass.width;
	std::size_t want = units * width;
	if (std::int64_t(want) > pass.left)
		want = std::size_t(pass.left);
	std::size_t got = readinput(bytes, want, pass.in);
	if (pass.whole != nullptr)
		digeststream(*pass.whole, bytes, got);
	// A kernel can fold only bytes that it sees as they were read.
	readdigest read = {.sum = {}, .weighted = {}, .bytes = got, .folded = 0, .pending = true};
	if (fold != nullptr && !otherorder(width, pass.bigendian)) {
		*fold = read;
	} else {
		digestread(pass, bytes, read);
		if (fold != nullptr)
			*fold = {};
	}
	pass.left -= std::int64_t(got);
	pass.ended = got < units * width;
	std::size_t whole = got / width;
	hostorder(bytes, width, whole, pass.bigendian);
	pass.units += std::int64_t(whole);
	return whole;
}

inputstamp stampinput(std::FILE *in)
{
	struct stat st;
	if (fstat(fileno(in), &st) != 0)
		return {.size = -1, .mtimesec = 0, .mtimensec = 0, .ctimesec = 0, .ctimensec = 0};
	return {.size = st.st_size,
	        .mtimesec = std::int64_t(st.st_mtim.tv_sec),
	        .mtimensec = std::int64_t(st.st_mtim.tv_nsec),
	        .ctimesec = std::int64_t(st.st_ctim.tv_sec),
	        .ctimensec = std::int64_t(st.st_ctim.tv_nsec)};
}

bool inputunchanged(std::FILE *in, const inputstamp &before, const inputpass &first, const inputpass &second)
{
	inputstamp now = stampinput(in);
	bool same = now.size == before.size && now.mtimesec == before.mtimesec && now.mtimensec == before.mtimensec &&
	            now.ctimesec == before.ctimesec && now.ctimensec == before.ctimensec;
	bool sized = now.size == before.size && (!second.ended || second.units == first.units);
	bool reread = !second.ended || second.digest == first.digest;
	bool decodes = !first.undecodable && !second.undecodable;
	if (before.size < 0 || !same || !reread || !decodes) {
		say("Input File Changed!!\n");
		inputreason(!sized     ? "its size changed while it was read"
		            : !same    ? "it was written to while it was read"
		            : !reread  ? "its second reading found other bytes than the first"
		                       : "its samples no longer decode as they did when it was opened");
		return false;
	}
	return true;
}
