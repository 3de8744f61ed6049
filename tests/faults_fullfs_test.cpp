// Full file systems and writes that fail: part-way, on a device past the
// stdio buffer, a tmpfs that fills up, no inode left, a full XFS and a full
// fuse2fs. Afterwards the output name holds the old file and the folder no
// other file.
#include "faults.h"

#include <sys/statvfs.h>

namespace {

const std::string problems = "File Problems\n";
const std::string writeerror = "Write Output File Error!!\n" + problems;

TEST_P(faults, writefailspartway)
{
	for (bool existing : {false, true})
		checkwritefails(c, existing, "");
}

TEST_P(faults, writefailsonadevicepastthebuffer)
{
	// A device is written in place; 1100 samples are more than one stdio
	// buffer, so the failure shows in a write, not only at the flush.
	writeinput(s, 1100);
	ASSERT_EQ(symlink("/dev/full", s.path(c.outname).c_str()), 0);
	runresult r = runprogram(c.program, {c.inname, c.outname}, s.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, writeerror);
}

TEST_P(faults, filesystemfillsup)
{
	mounted small;
	if (!tmpfs(small, "size=1m"))
		GTEST_SKIP() << "cannot mount a tmpfs here (needs root): the full file system is not tried";
	// 2 MiB and 4 MiB of output for 1 MiB of room.
	writeinput(s, 1 << 20);
	keepfile(small.s.path(c.outname));
	runresult r = runprogram(c.program, {s.path(c.inname), small.s.path(c.outname)}, s.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, writeerror);
	expectkept(small.s.path(c.outname));
	expectlisting(small.s.dir, {c.outname});
	std::remove(small.s.path(c.outname).c_str());
}

// Fills the file system at `dir` with a file of zeros, then empty files,
// until nothing more fits.
void fillup(const std::string &dir)
{
	int fd = open((dir + "/fill").c_str(), O_WRONLY | O_CREAT, 0644);
	std::vector<char> zeros(1 << 20);
	// Smaller writes take what a larger one left.
	for (std::size_t size : {std::size_t(1) << 20, std::size_t(4096), std::size_t(1)})
		while (fd >= 0 && write(fd, zeros.data(), size) > 0) {
		}
	if (fd >= 0)
		close(fd);
	for (int i = 0; i < 100000; i++) {
		int f = open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
		if (f < 0)
			break;
		close(f);
	}
}

// On a file system with no room or no inode left, the output cannot be
// created at all: the open fails and the old output stays as it was. Fills
// the file system at `dir` after putting an old output there.
void checkfull(const converter &c, const std::string &dir)
{
	keepfile(dir + "/" + c.outname);
	fillup(dir);
	scratch s;
	writefile(s.path(c.inname), c.input(10000));
	std::vector<std::string> before = listing(dir);
	runresult r = runprogram(c.program, {s.path(c.inname), dir + "/" + c.outname}, s.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, c.failedopen);
	expectkept(dir + "/" + c.outname);
	EXPECT_EQ(listing(dir), before);
}

TEST_P(faults, noinodeleft)
{
	mounted fs;
	if (!tmpfs(fs, "size=4m,nr_inodes=32"))
		GTEST_SKIP() << "cannot mount a tmpfs here (needs root): not tried";
	checkfull(c, fs.s.dir);
}

TEST_P(faults, fullxfs)
{
	if (geteuid() != 0 || std::system("command -v mkfs.xfs >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "needs root and mkfs.xfs (Debian: xfsprogs) to make a full XFS file system: not tried";
	scratch image;
	mounted fs;
	std::string img = image.path("xfs.img");
	std::string make = "truncate -s 300M '" + img + "' && mkfs.xfs -q '" + img + "' && mount -o loop '" + img +
	                   "' '" + fs.s.dir + "'";
	fs.done = std::system(make.c_str()) == 0;
	if (!fs.done)
		GTEST_SKIP() << "cannot mount an XFS image here (no loop device?): not tried";
	checkfull(c, fs.s.dir);
}

TEST_P(faults, fullfuse2fs)
{
	// fuse2fs makes no unnamed files either, and on a full file system it
	// may refuse to remove the named temporary file until a close it
	// finishes in the background has freed room. Runs one after another
	// on the full file system, each with a write that fails.
	fuseimage ext4("fuse2fs", "fuse2fs", "mkfs.ext4 -q -F", "e2fsprogs", "4M", "-o fakeroot");
	if (!ext4.why.empty())
		GTEST_SKIP() << ext4.why << ": not tried";
	const fusemount &fs = *ext4.fs;
	// 4 MiB of output or more for under 3 MiB of room.
	writeinput(s, 2 << 20);
	keepfile(fs.s.path(c.outname));
	for (int run = 0; run < 4; run++) {
		SCOPED_TRACE("run " + std::to_string(run));
		runresult r = runprogram(c.program, {s.path(c.inname), fs.s.path(c.outname)}, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_TRUE(r.out == writeerror || r.out == c.failedopen) << r.out;
		expectkept(fs.s.path(c.outname));
		expectsettled(fs.s.dir, {"lost+found", c.outname});
	}
	std::remove(fs.s.path(c.outname).c_str());
}

// Fills the file system at `dir` with the file `fill` until at most `left`
// blocks are free for the user, and says how many are: the file's own
// extent blocks take some of the room too, so it grows until the count
// shows it.
unsigned long filltoleave(const std::string &dir, unsigned long left)
{
	int fd = open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	struct statvfs fs;
	bool known = fd >= 0 && fsync(fd) == 0 && statvfs(dir.c_str(), &fs) == 0;
	while (known && fs.f_bavail > left) {
		std::vector<char> zeros((fs.f_bavail - left) * fs.f_frsize);
		if (write(fd, zeros.data(), zeros.size()) <= 0)
			break;
		known = fsync(fd) == 0 && statvfs(dir.c_str(), &fs) == 0;
	}
	if (fd >= 0)
		close(fd);
	return known ? fs.f_bavail : 0;
}

TEST_P(faults, nearlyfullfuse2fsleavesnotemporary)
{
	// With a few blocks free, fuse2fs refuses to remove the name of a file
	// that is open (the name it would keep for it needs room), which it
	// removes once the file is closed. At each level of free room, a run
	// whose output does not fit, and one from a pipe whose copy is made
	// beside the output, leave no file behind: the pipe's run converts, or
	// fails for want of room or as an input that cannot be read twice.
	fuseimage ext4("fuse2fs", "fuse2fs", "mkfs.ext4 -q -F", "e2fsprogs", "4M", "-o fakeroot");
	if (!ext4.why.empty())
		GTEST_SKIP() << ext4.why << ": not tried";
	const fusemount &fs = *ext4.fs;
	scratch in;
	bytes big = c.input(20000), small = c.input(1000);
	ASSERT_TRUE(writefile(in.path(c.inname), big));
	std::string pipein = c.anyinputname ? "-" : "pipe.wav";
	if (!c.anyinputname)
		ASSERT_EQ(symlink("/dev/stdin", in.path(pipein).c_str()), 0);
	const std::string notseekable = "Input File Not Seekable!!\n" + problems;
	for (unsigned long left = 0; left <= 8; left++) {
		unsigned long free = filltoleave(fs.s.dir, left);
		SCOPED_TRACE(std::to_string(free) + " blocks free");
		runresult r = runprogram(c.program, {c.inname, fs.s.path(c.outname)}, in.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_TRUE(r.out == writeerror || r.out == c.failedopen) << r.out;
		expectsettled(fs.s.dir, {"lost+found", "fill"});
		r = runprogram(c.program, {pipein, fs.s.path(c.outname)}, in.dir, small);
		EXPECT_EQ(r.status, 1);
		EXPECT_TRUE(r.out == "" || r.out == writeerror || r.out == c.failedopen || r.out == notseekable) << r.out;
		if (r.out == "")
			EXPECT_TRUE(readfile(fs.s.path(c.outname)) == c.expected(small)) << "not the input's conversion";
		if (r.out == "")
			expectsettled(fs.s.dir, {"lost+found", "fill", c.outname});
		else
			expectsettled(fs.s.dir, {"lost+found", "fill"});
		// Each level starts from an empty folder, whatever one before left.
		for (const std::string &name : listing(fs.s.dir))
			if (name != "lost+found")
				std::remove(fs.s.path(name).c_str());
	}
}

TEST_P(faults, asignalonanearlyfullfuse2fsleavesnotemporary)
{
	// The same refusal met by the handler of a signal that ends the run:
	// stopped once its temporary file exists, the run is sent SIGTERM,
	// which it takes as soon as it lets signals through, and it ends by it
	// with no file left, at each level of free room.
	fuseimage ext4("fuse2fs", "fuse2fs", "mkfs.ext4 -q -F", "e2fsprogs", "4M", "-o fakeroot");
	if (!ext4.why.empty())
		GTEST_SKIP() << ext4.why << ": not tried";
	const fusemount &fs = *ext4.fs;
	scratch in, logs;
	ASSERT_TRUE(writefile(in.path(c.inname), c.input(20000)));
	const std::string pause = logs.path("pause");
	ASSERT_EQ(mkfifo(pause.c_str(), 0600), 0);
	runoptions options = faultoptions("pauseintemp", logs.path("log"));
	options.environment.push_back("FAULTSHIMPAUSE=" + pause);
	int paused = 0;
	for (unsigned long left = 0; left <= 8; left++) {
		unsigned long free = filltoleave(fs.s.dir, left);
		SCOPED_TRACE(std::to_string(free) + " blocks free");
		pid_t pid = startprogram(c.program, {c.inname, fs.s.path(c.outname)}, in.dir, options);
		int hold = pausedat(pid, pause);
		if (hold >= 0) {
			paused++;
			kill(pid, SIGTERM);
			close(hold);
		}
		runresult r = finishprogram(pid, in.dir);
		if (hold >= 0)
			EXPECT_EQ(r.signal, SIGTERM);
		expectsettled(fs.s.dir, {"lost+found", "fill"});
		for (const std::string &name : listing(fs.s.dir))
			if (name != "lost+found")
				std::remove(fs.s.path(name).c_str());
	}
	if (paused == 0)
		GTEST_SKIP() << "the preloaded library did not pause the program in this build: not tried";
}

TEST(fullfs, blockencodingneedsnomoreroomthanitsoutput)
{
	// IMA ADPCM in 8-byte blocks of random nibbles, 9 samples a block: 3.6 MB
	// of output, for which a tmpfs of 5 MiB has room, and 1.8 MB of decoded
	// samples besides, for which it has room only where the output's own
	// pages hold them, or while they are freed as the output grows.
	mounted small;
	if (!tmpfs(small, "size=5m"))
		GTEST_SKIP() << "cannot mount a tmpfs here (needs root): the full file system is not tried";
	const bytes input = imaadpcmfile(100000, 11);
	scratch roomy;
	ASSERT_TRUE(writefile(roomy.path("in.wav"), input));
	ASSERT_EQ(runprogram(BRISOMET, {"in.wav", "out.flt"}, roomy.dir).out, "");
	const bytes want = readfile(roomy.path("out.flt")).value_or("");
	ASSERT_EQ(want.size(), 4u * 900000);
	runresult r = runprogram(BRISOMET, {roomy.path("in.wav"), small.s.path("out.flt")}, roomy.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(readfile(small.s.path("out.flt")).value_or("") == want) << "not the output made where room is plenty";
	expectlisting(small.s.dir, {"out.flt"});
	std::remove(small.s.path("out.flt").c_str());
}

TEST(fullfs, blockencodingconvertsunderafilesizelimitofitsoutput)
{
	// A last block of its header and one byte gives one sample, though the
	// input's size allows a whole block's nine: samples kept in the output
	// after room for that many floats reach 16 bytes past its end, where the
	// limit, the output's size, refuses them. The run must then keep them no
	// longer, and decode again.
	const bytes input = imaadpcmfile(100000, 13, bytes("\x10\x00\x05\x00\x7f", 5));
	scratch s;
	ASSERT_TRUE(writefile(s.path("in.wav"), input));
	ASSERT_EQ(runprogram(BRISOMET, {"in.wav", "want.flt"}, s.dir).out, "");
	const bytes want = readfile(s.path("want.flt")).value_or("");
	ASSERT_EQ(want.size(), 4u * 900001);
	runresult r = finishprogram(
	    startprogram(BRISOMET, {"in.wav", "out.flt"}, s.dir, {.filelimit = long(want.size())}), s.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(readfile(s.path("out.flt")).value_or("") == want) << "not the output made with no limit";
	expectlisting(s.dir, {"in.wav", "out.flt", "want.flt"});
}

INSTANTIATE_TEST_SUITE_P(both, faults, testing::ValuesIn(converters), convertername);

} // namespace
