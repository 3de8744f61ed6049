// Power cuts: an ext4 or XFS file system on a loop device over a disk that
// stops storing writes when told (powercutdisk, a FUSE server), cut after a
// successful run and after another program's fsync on the same file system,
// which forces the journal or log with the output's name in it; and on
// ext4, cut once the journal's own periodic commit has come, with nothing
// else syncing. Mounted again from what the disk stored, the output name
// holds the old file, nothing, or the whole output that the same run makes
// on a file system that kept power. And a disk whose syncs fail: the run
// fails and the old output stays.
#include "faults.h"

#include <sys/mount.h>

namespace {

const std::string writeerror = "Write Output File Error!!\nFile Problems\n";

// Why the power-cut disk cannot be used here, or "".
std::string nopowercut(const std::string &mkfs)
{
	if (geteuid() != 0)
		return "needs root for loop devices and mounts";
	if (std::string(POWERCUTDISK).empty())
		return "powercutdisk was not built (needs libfuse 2: Debian's libfuse-dev)";
	if (access("/dev/fuse", R_OK | W_OK) != 0)
		return "/dev/fuse is missing or closed";
	for (const std::string &tool : {std::string("losetup"), std::string("fusermount"), mkfs})
		if (!installed(tool))
			return "needs " + tool;
	return "";
}

bool run(const std::string &command)
{
	return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string shellword(const std::string &s)
{
	return "'" + s + "'";
}

// A loop device on `file`, or "".
std::string attachloop(const std::string &file)
{
	std::string device = capture("/", "losetup --find --show " + shellword(file) + " 2>/dev/null");
	if (device.rfind("failed", 0) == 0)
		return "";
	while (!device.empty() && device.back() == '\n')
		device.pop_back();
	return device;
}

// A file system image of `type` in a scratch folder, served by powercutdisk
// under served/, its loop device's file system mounted on live/; after the
// cut, the image mounted afresh on survived/. Everything mounted or
// attached is undone when the scope ends, pass or fail, before the folder
// goes.
struct powercutfs {
	scratch s;
	std::string type;
	std::string why; // why it could not be set up, or ""
	bool served = false, livemounted = false, survivedmounted = false;
	std::string livedevice, surviveddevice;

	powercutfs(const std::string &fstype, const std::string &mountoptions) : type(fstype)
	{
		why = nopowercut("mkfs." + type);
		if (!why.empty())
			return;
		std::string image = s.path("image");
		// XFS's smallest file system is 300 MiB; both images are sparse.
		std::string size = type == "xfs" ? "300M" : "64M";
		for (const char *folder : {"served", "live", "survived"})
			mkdir(s.path(folder).c_str(), 0755);
		if (!run("truncate -s " + size + " " + shellword(image) + " && mkfs." + type + " -q " +
		         (type == "xfs" ? "-f " : "-F ") + shellword(image))) {
			why = "mkfs." + type + " failed";
			return;
		}
		// The server mounts before it returns; the loop device's kernel
		// thread is no process of root's, so others are allowed.
		served = run(std::string(POWERCUTDISK) + " " + shellword(image) + " " + shellword(s.path("served")) +
		             " -o allow_other,big_writes,max_write=131072");
		if (!served || access(s.path("served/disk").c_str(), F_OK) != 0) {
			why = "powercutdisk did not serve its disk";
			return;
		}
		livedevice = attachloop(s.path("served/disk"));
		if (livedevice.empty()) {
			why = "no loop device could be attached";
			return;
		}
		livemounted = mount(livedevice.c_str(), s.path("live").c_str(), type.c_str(), 0,
		                    mountoptions.empty() ? nullptr : mountoptions.c_str()) == 0;
		if (!livemounted)
			why = "cannot mount the " + type + " file system of the loop device";
	}

	// How many times the disk has been synced so far; -1 when unknown.
	long syncs() const
	{
		std::optional<bytes> count = readfile(s.path("served/syncs"));
		return count.has_value() && !count->empty() ? std::atol(count->c_str()) : -1;
	}

	std::string live(const std::string &name) const { return s.path("live/" + name); }
	std::string survived(const std::string &name) const { return s.path("survived/" + name); }

	// Tells the disk to behave as `control` says, returning once it does.
	bool tell(const std::string &control) const
	{
		int fd = open(s.path("served/" + control).c_str(), O_WRONLY | O_CLOEXEC);
		bool told = fd >= 0 && ::write(fd, "1", 1) == 1;
		if (fd >= 0)
			close(fd);
		return told;
	}

	// Cuts the power, takes the live file system down and mounts what the
	// disk stored on survived/.
	bool cut()
	{
		if (!tell("cut"))
			return false;
		stoplive();
		surviveddevice = attachloop(s.path("image"));
		survivedmounted = !surviveddevice.empty() &&
		                  mount(surviveddevice.c_str(), s.path("survived").c_str(), type.c_str(), 0, nullptr) == 0;
		return survivedmounted;
	}

	void stoplive()
	{
		unmount(livemounted, "live");
		detach(livedevice);
		if (served && !run("fusermount -u " + shellword(s.path("served"))))
			run("fusermount -u -z " + shellword(s.path("served")));
		served = false;
	}

	void unmount(bool &mounted, const char *folder)
	{
		if (mounted && umount(s.path(folder).c_str()) != 0)
			umount2(s.path(folder).c_str(), MNT_DETACH);
		mounted = false;
	}

	static void detach(std::string &device)
	{
		if (!device.empty())
			run("losetup -d " + device);
		device.clear();
	}

	~powercutfs()
	{
		stoplive();
		unmount(survivedmounted, "survived");
		detach(surviveddevice);
	}
};

// A file's bytes written and synced to its disk.
bool writesynced(const std::string &path, const bytes &content)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	bool done = ::write(fd, content.data(), content.size()) == ssize_t(content.size()) && fsync(fd) == 0;
	return close(fd) == 0 && done;
}

// An old output of 300 KB, distinct from any new one.
bytes oldoutput()
{
	bytes old(300000, '\0');
	for (std::size_t i = 0; i < old.size(); i++)
		old[i] = char(i * 7 + i / 251);
	return old;
}

// That `path`, after a cut, holds the old file (`old`, where there was
// one), nothing, or the whole new output.
void expectsurvived(const std::string &path, const std::optional<bytes> &old, const bytes &whole)
{
	std::optional<bytes> after = readfile(path);
	if (!after.has_value() || *after == whole || (old.has_value() && *after == *old))
		return;
	ADD_FAILURE() << "after the cut the output name holds " << after->size() << " bytes, neither "
	              << (old.has_value() ? "the old file nor " : "") << "the whole output of " << whole.size()
	              << ": " << firstdifference(whole, *after);
}

struct cutcase {
	std::string what;
	std::string type;     // the file system
	bool replaces;        // an old output is there, on the disk, before the run
	std::size_t samples;  // of input: 1 Mi samples are 2 or 4 MiB of output, past 8 MiB the writeback starts early
};

const cutcase cutcases[] = {
    {"ext4, a new name", "ext4", false, 1 << 20},
    {"ext4, an old output replaced", "ext4", true, 1 << 20},
    {"ext4, a new name, past the first writeback", "ext4", false, 5 << 20},
    {"XFS, a new name", "xfs", false, 1 << 20},
    {"XFS, an old output replaced", "xfs", true, 1 << 20},
    {"XFS, an old output replaced, past the first writeback", "xfs", true, 5 << 20},
};

TEST_P(faults, powercutafteranotherfsync)
{
	for (const cutcase &row : cutcases) {
		SCOPED_TRACE(row.what);
		powercutfs fs(row.type, "");
		if (!fs.why.empty())
			GTEST_SKIP() << fs.why << ": power cuts not tried";
		scratch kept;
		writeinput(kept, row.samples);
		ASSERT_EQ(runprogram(c.program, {c.inname, c.outname}, kept.dir).out, "");
		const std::optional<bytes> whole = readfile(kept.path(c.outname));
		ASSERT_TRUE(whole.has_value());
		const bytes old = oldoutput();
		if (row.replaces)
			ASSERT_TRUE(writesynced(fs.live(c.outname), old));

		runresult r = runprogram(c.program, {kept.path(c.inname), fs.live(c.outname)}, kept.dir);
		ASSERT_EQ(r.status, 1);
		ASSERT_EQ(r.out, "");
		ASSERT_EQ(r.err, "");
		ASSERT_TRUE(writesynced(fs.live("unrelated"), "another program's file\n"));
		ASSERT_TRUE(fs.cut()) << "the image could not be mounted after the cut";

		expectsurvived(fs.survived(c.outname), row.replaces ? std::optional<bytes>(old) : std::nullopt, *whole);
	}
}

// The journal's periodic commit, a second after the transaction that holds
// the output's name began, is the first sync of the disk after the run (a
// run takes a fraction of that second): the test waits for it to have
// flushed the disk's cache on both sides of its commit record (two syncs),
// then cuts. XFS forces its log on its own only every 30 s, which is left
// out.
TEST_P(faults, powercutafterthejournalscommit)
{
	for (bool replaces : {false, true}) {
		SCOPED_TRACE(replaces ? "an old output replaced" : "a new name");
		powercutfs fs("ext4", "commit=1");
		if (!fs.why.empty())
			GTEST_SKIP() << fs.why << ": power cuts not tried";
		scratch kept;
		writeinput(kept, 1 << 18);
		ASSERT_EQ(runprogram(c.program, {c.inname, c.outname}, kept.dir).out, "");
		const std::optional<bytes> whole = readfile(kept.path(c.outname));
		ASSERT_TRUE(whole.has_value());
		const bytes old = oldoutput();
		if (replaces)
			ASSERT_TRUE(writesynced(fs.live(c.outname), old));

		runresult r = runprogram(c.program, {kept.path(c.inname), fs.live(c.outname)}, kept.dir);
		ASSERT_EQ(r.status, 1);
		ASSERT_EQ(r.out, "");
		ASSERT_EQ(r.err, "");
		long before = fs.syncs();
		ASSERT_GE(before, 0);
		bool committed = false;
		for (int i = 0; i < 6000 && !committed; i++) {
			committed = fs.syncs() >= before + 2;
			if (!committed)
				usleep(10000);
		}
		ASSERT_TRUE(committed) << "the journal did not commit within a minute";
		ASSERT_TRUE(fs.cut()) << "the image could not be mounted after the cut";
		expectsurvived(fs.survived(c.outname), replaces ? std::optional<bytes>(old) : std::nullopt, *whole);
	}
}

TEST_P(faults, failedsyncleavestheoldoutput)
{
	// The journal commits only when a sync asks it to, so that the failing
	// syncs meet the run's own and no commit of the journal's before it.
	powercutfs fs("ext4", "commit=300");
	if (!fs.why.empty())
		GTEST_SKIP() << fs.why << ": failing syncs not tried";
	writeinput(s, 1 << 18);
	keepfile(fs.live(c.outname));
	ASSERT_TRUE(run("sync -f " + shellword(fs.live(c.outname))));
	ASSERT_TRUE(fs.tell("failsyncs"));
	runresult r = runprogram(c.program, {s.path(c.inname), fs.live(c.outname)}, s.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, writeerror);
	EXPECT_EQ(r.err, c.name + ": " + fs.live(c.outname) + ": " + std::strerror(EIO) + "\n");
	expectkept(fs.live(c.outname));
	expectlisting(fs.s.path("live"), {"lost+found", c.outname});
}

INSTANTIATE_TEST_SUITE_P(both, faults, testing::ValuesIn(converters), convertername);

} // namespace
