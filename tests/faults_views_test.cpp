// One file seen through a second view, under another device and inode: an
// overlay's merged folder and its lower folder, a bindfs view and the
// folder it mirrors. The input is never replaced by its own output that
// way; files that only look alike are still written.
#include "faults.h"

#include <sys/mount.h>

namespace {

const std::string problems = "File Problems\n";
const std::string same = "Input And Output Are The Same File!!\n" + problems;

// A mount on the folder `dir`, which the test made, taken off when the
// scope ends, pass or fail.
struct mountedon {
	std::string dir;
	bool done = false;
	~mountedon()
	{
		if (done)
			umount2(dir.c_str(), MNT_DETACH);
	}
};

bool samedevice(const std::string &a, const std::string &b)
{
	struct stat x, y;
	return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev;
}

// One run of a row: `input` converted to `output`, run in `dir`.
struct viewrow {
	std::string what;
	std::string input, output;
	bool refused; // as the same file; otherwise converted
};

// Runs each row. A refused row leaves `keep` (the one file both names
// lead to) holding `in`; a converted one writes the input's conversion.
void checkrows(const converter &c, const std::vector<viewrow> &rows, const std::string &keep, const bytes &in)
{
	for (const viewrow &w : rows) {
		SCOPED_TRACE(w.what);
		scratch elsewhere;
		runresult r = runprogram(c.program, {w.input, w.output}, elsewhere.dir);
		EXPECT_EQ(r.status, 1);
		if (w.refused) {
			EXPECT_EQ(r.out, same);
			EXPECT_EQ(r.err, c.name + ": " + w.output + ": it is the input file\n");
		} else {
			EXPECT_EQ(r.out, "");
			EXPECT_TRUE(readfile(w.output) == c.expected(in)) << "not the input's conversion";
		}
		ASSERT_TRUE(readfile(keep) == in) << "the input did not keep its bytes: the rows after this one are not run";
	}
}

TEST_P(faults, anoverlaysmergedandlowerfolders)
{
	// The merged folder shows the lower folder's file under the overlay's
	// device, with the size and times of the file in the lower folder.
	mounted layers;
	if (!tmpfs(layers, "size=16m"))
		GTEST_SKIP() << "cannot mount a tmpfs here (needs root): not tried";
	for (const char *d : {"lower", "upper", "work", "merged"})
		ASSERT_EQ(mkdir(layers.s.path(d).c_str(), 0755), 0);
	bytes in = c.input(1000);
	const std::string lower = layers.s.path("lower/song.wav"), merged = layers.s.path("merged/song.wav");
	ASSERT_TRUE(writefile(lower, in));
	mountedon overlay{layers.s.path("merged")};
	std::string options = "lowerdir=" + layers.s.path("lower") + ",upperdir=" + layers.s.path("upper") +
	                      ",workdir=" + layers.s.path("work");
	overlay.done = mount("overlay", overlay.dir.c_str(), "overlay", 0, options.c_str()) == 0;
	if (!overlay.done)
		GTEST_SKIP() << "cannot mount an overlay here: not tried";
	ASSERT_FALSE(samedevice(merged, lower));
	// A copy elsewhere of the same size and modification time is another
	// file: its change time is its own.
	std::string copy = s.path("song.wav");
	ASSERT_EQ(std::system(("cp --preserve=timestamps '" + lower + "' '" + copy + "'").c_str()), 0);
	ASSERT_FALSE(samedevice(copy, lower));
	checkrows(c,
	          {
	              {.what = "merged to lower", .input = merged, .output = lower, .refused = true},
	              {.what = "lower to merged", .input = lower, .output = merged, .refused = true},
	              {.what = "to a copy with its times on another device", .input = lower, .output = copy,
	               .refused = false},
	          },
	          lower, in);
	expectlisting(layers.s.path("upper"), {});
}

TEST_P(faults, abindfsviewofafolder)
{
	// bindfs shows the folder's files under its own device and inodes, with
	// their sizes and times.
	std::string why = nofuse("bindfs", "bindfs");
	if (!why.empty())
		GTEST_SKIP() << why << ": not tried";
	scratch real;
	bytes in = c.input(1000);
	const std::string song = real.path("song.wav"), twin = real.path("twin.wav");
	ASSERT_TRUE(writefile(song, in));
	ASSERT_TRUE(writefile(twin, in));
	fusemount view("bindfs '" + real.dir + "'");
	if (!view.done)
		GTEST_SKIP() << "bindfs could not mount here: not tried";
	ASSERT_FALSE(samedevice(view.s.path("song.wav"), song));
	// Twins on one file system with the same size and times, which one
	// touch gives both within one clock tick, are two files all the same.
	struct stat a = {}, b = {};
	for (int i = 0; i < 100; i++) {
		ASSERT_EQ(std::system(("touch -d @1700000000.5 '" + song + "' '" + twin + "'").c_str()), 0);
		ASSERT_EQ(stat(song.c_str(), &a), 0);
		ASSERT_EQ(stat(twin.c_str(), &b), 0);
		if (a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec)
			break;
	}
	checkrows(c,
	          {
	              {.what = "view to folder", .input = view.s.path("song.wav"), .output = song, .refused = true},
	              {.what = "folder to view", .input = song, .output = view.s.path("song.wav"), .refused = true},
	              {.what = "twins made by one touch", .input = song, .output = twin, .refused = false},
	          },
	          song, in);
	expectsettled(real.dir, {"song.wav", "twin.wav"});
}

INSTANTIATE_TEST_SUITE_P(both, faults, testing::ValuesIn(converters), convertername);

} // namespace
