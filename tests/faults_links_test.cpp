// Outputs that are not a plain file in a folder only the user writes in:
// symbolic links to a target elsewhere, hard-linked files, a file in a
// folder the user may not write in, another user renaming a file onto the
// temporary name, an old output removed or given another mode mid-run, a
// look at the temporary name that fails, a fresh hard link seen through
// bindfs, the block encodings on fusefat, and a folder made read-only
// mid-run. Each time the name holds the old bytes, nothing or the whole
// output, nothing else is left, and the messages say what happened.
#include "faults.h"
#include "reference.h"

#include <sys/mount.h>

namespace {

const std::string failedwrite = "Write Output File Error!!\nFile Problems\n";

// The reason line of a failed write of the output named `out`.
std::string reasonline(const converter &c, const std::string &out, const std::string &why)
{
	return c.name + ": " + out + ": " + why + "\n";
}

// The text of the symbolic link `path`, or "" when it is none.
std::string linktext(const std::string &path)
{
	char text[PATH_MAX];
	ssize_t n = readlink(path.c_str(), text, sizeof text);
	return n > 0 ? std::string(text, std::size_t(n)) : "";
}

// A link farm: the output's name farm/NAME is a symbolic link, or the first
// of a chain of them, that ends at NAME in the folder `data`, which holds
// the old output or, for a dangling link, nothing yet. In a link's text,
// "@" stands for the data folder's whole path.
struct farmrow {
	const char *what;
	std::vector<std::pair<std::string, std::string>> links; // (path from the scratch folder, text)
	bool dangling;
};

std::vector<farmrow> farmrows(const std::string &out)
{
	return {
	    {"a relative link", {{"farm/" + out, "../data/" + out}}, false},
	    {"an absolute link", {{"farm/" + out, "@/" + out}}, false},
	    {"a chain of links", {{"farm/" + out, "next"}, {"farm/next", "@/last"}, {"data/last", out}}, false},
	    {"a dangling link", {{"farm/" + out, "../data/" + out}}, true},
	};
}

// Makes the farm of `row` in `s` with the data folder `data`, and gives
// the target's path.
std::string makefarm(const scratch &s, const std::string &data, const farmrow &row, const converter &c)
{
	EXPECT_EQ(mkdir(s.path("farm").c_str(), 0755), 0);
	// Relative links reach a data folder elsewhere through a link to it.
	if (data == s.path("data"))
		EXPECT_EQ(mkdir(data.c_str(), 0755), 0);
	else
		EXPECT_EQ(symlink(data.c_str(), s.path("data").c_str()), 0);
	for (const auto &[path, text] : row.links) {
		std::string t = text;
		if (t[0] == '@')
			t = data + t.substr(1);
		std::string at = path.rfind("data/", 0) == 0 ? data + "/" + path.substr(5) : s.path(path);
		EXPECT_EQ(symlink(t.c_str(), at.c_str()), 0) << at;
	}
	std::string target = data + "/" + c.outname;
	if (!row.dangling)
		keepfile(target);
	return target;
}

// That the farm's links are all still links with their texts.
void expectlinks(const scratch &s, const std::string &data, const farmrow &row)
{
	for (const auto &[path, text] : row.links) {
		std::string t = text;
		if (t[0] == '@')
			t = data + t.substr(1);
		std::string at = path.rfind("data/", 0) == 0 ? data + "/" + path.substr(5) : s.path(path);
		EXPECT_EQ(linktext(at), t) << at << " is no longer the link it was";
	}
}

// What the data folder must hold: the target, and the chain's last link.
std::vector<std::string> datanames(const farmrow &row, const converter &c, bool target)
{
	std::vector<std::string> names;
	if (target)
		names.push_back(c.outname);
	for (const auto &link : row.links)
		if (link.first.rfind("data/", 0) == 0)
			names.push_back(link.first.substr(5));
	return names;
}

std::vector<std::string> farmnames(const farmrow &row)
{
	std::vector<std::string> names;
	for (const auto &link : row.links)
		if (link.first.rfind("farm/", 0) == 0)
			names.push_back(link.first.substr(5));
	return names;
}

TEST_P(faults, asymboliclinkstandsforitstarget)
{
	// In the scratch folder's file system, and (as root) with the data on a
	// tmpfs of its own, across file systems.
	mounted other;
	bool across = geteuid() == 0 && tmpfs(other, "size=64m");
	for (bool elsewhere : {false, true}) {
		if (elsewhere && !across)
			continue;
		for (const farmrow &row : farmrows(c.outname)) {
			SCOPED_TRACE(std::string(row.what) + (elsewhere ? ", on another file system" : ""));
			scratch s;
			std::string data = elsewhere ? other.s.dir : s.path("data");
			std::string target = makefarm(s, data, row, c);
			bytes in = writeinput(s);
			runresult r = runprogram(c.program, {c.inname, "farm/" + c.outname}, s.dir);
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err, "");
			EXPECT_TRUE(readfile(target) == c.expected(in)) << "the target does not hold the output";
			EXPECT_EQ(permissions(target), row.dangling ? newfilemode() : mode_t(0640));
			expectlinks(s, data, row);
			expectlisting(s.path("farm"), farmnames(row));
			expectlisting(data, datanames(row, c, true));

			// Killed or interrupted at several moments of the conversion:
			// the target holds the old bytes (nothing, for a dangling link),
			// or the whole output of a run that ended first.
			const std::size_t samples = 4 << 20;
			writefile(s.path(c.inname), c.steady(samples, false));
			const bytes whole = c.steadyoutput(samples, false);
			struct moment {
				off_t past;
				int sig;
			} moments[] = {{0, SIGKILL}, {1 << 16, SIGKILL}, {1 << 20, SIGINT}, {3 << 20, SIGKILL}, {5 << 20, SIGTERM}};
			for (const moment &m : moments) {
				SCOPED_TRACE("signal " + std::to_string(m.sig) + " past " + std::to_string(m.past) + " bytes");
				if (!row.dangling)
					keepfile(target);
				else
					std::remove(target.c_str());
				pid_t pid = startprogram(c.program, {c.inname, "farm/" + c.outname}, s.dir);
				bool midrun = waitfor(pid, outputpast(data, s.path(c.inname), m.past));
				if (midrun)
					kill(pid, m.sig);
				runresult k = finishprogram(pid, s.dir);
				std::optional<bytes> now = readfile(target);
				if (midrun && k.signal == m.sig) {
					if (row.dangling)
						EXPECT_FALSE(now) << "a killed run left a file under the dangling link's target";
					else
						expectkept(target);
				} else {
					EXPECT_EQ(k.status, 1);
					EXPECT_TRUE(now == whole) << "a run that ended left neither the old file nor its output";
				}
				expectlinks(s, data, row);
				expectlisting(data, datanames(row, c, !row.dangling || (now && *now == whole)));
			}
			for (const std::string &name : listing(data))
				if (elsewhere)
					std::remove((data + "/" + name).c_str());
		}
	}
}

TEST_P(faults, asymboliclinkstargetonafulldisk)
{
	// The target's folder is a tmpfs with no room for the output: the run
	// fails as the output is written, and the target keeps its old bytes.
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to mount a tmpfs: not tried";
	for (const farmrow &row : farmrows(c.outname)) {
		SCOPED_TRACE(row.what);
		mounted small;
		ASSERT_TRUE(tmpfs(small, "size=1m"));
		scratch s;
		std::string target = makefarm(s, small.s.dir, row, c);
		writefile(s.path(c.inname), c.steady(1 << 20, true));
		runresult r = runprogram(c.program, {c.inname, "farm/" + c.outname}, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, failedwrite);
		EXPECT_EQ(r.err, reasonline(c, "farm/" + c.outname, std::strerror(ENOSPC)));
		if (row.dangling)
			EXPECT_FALSE(readfile(target)) << "a failed run left a file under the dangling link's target";
		else
			expectkept(target);
		expectlinks(s, small.s.dir, row);
		expectlisting(small.s.dir, datanames(row, c, !row.dangling));
		for (const std::string &name : listing(small.s.dir))
			std::remove(small.s.path(name).c_str());
	}
}

// The size of input that makes about `bytes` of the converter's output.
std::size_t samplesfor(const converter &c, std::size_t bytes)
{
	return bytes / (c.name == "quarlend" ? 2 : 4);
}

TEST_P(faults, ahardlinkedoutputiscopiedoveronlywhole)
{
	// The output has a second name: it is made whole in a file of its own
	// and then copied over the old file, so that a run that fails or is
	// ended before that leaves both names with the old bytes.
	struct row {
		const char *what;
		long filelimit;
		int sig;      // sent once the output is past 1 MiB; 0: none
		bool whole;
	} rows[] = {
	    {"converted", -1, 0, true},
	    {"a write that fails part-way", 1 << 20, 0, false},
	    {"SIGINT", -1, SIGINT, false},
	    {"SIGKILL", -1, SIGKILL, false},
	};
	for (const row &w : rows) {
		SCOPED_TRACE(w.what);
		scratch s;
		const std::size_t samples = 4 << 20;
		writefile(s.path(c.inname), c.steady(samples, true));
		keepfile(s.path(c.outname));
		ASSERT_EQ(link(s.path(c.outname).c_str(), s.path("other").c_str()), 0);
		struct stat before;
		ASSERT_EQ(stat(s.path(c.outname).c_str(), &before), 0);
		runoptions options;
		options.filelimit = w.filelimit;
		pid_t pid = startprogram(c.program, {c.inname, c.outname}, s.dir, options);
		bool midrun = w.sig == 0 || waitfor(pid, outputpast(s.dir, s.path(c.inname), 1 << 20));
		if (w.sig != 0 && midrun)
			kill(pid, w.sig);
		runresult r = finishprogram(pid, s.dir);
		bool converted = w.whole || !midrun || (w.sig != 0 && r.signal != w.sig);
		if (converted) {
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
			EXPECT_TRUE(readfile(s.path(c.outname)) == c.steadyoutput(samples, true));
			EXPECT_TRUE(readfile(s.path("other")) == c.steadyoutput(samples, true))
			    << "the second name does not see the new bytes";
			EXPECT_EQ(permissions(s.path(c.outname)), mode_t(0640));
		} else {
			if (w.sig == 0) {
				EXPECT_EQ(r.status, 1);
				EXPECT_EQ(r.out, failedwrite);
				EXPECT_EQ(r.err, reasonline(c, c.outname, std::strerror(EFBIG)));
			}
			expectkept(s.path(c.outname));
			expectkept(s.path("other"));
		}
		struct stat after;
		ASSERT_EQ(stat(s.path(c.outname).c_str(), &after), 0);
		EXPECT_TRUE(after.st_ino == before.st_ino && after.st_nlink == 2) << "the file was replaced";
		expectlisting(s.dir, {c.inname, c.outname, "other"});
	}
}

TEST_P(faults, ahardlinkedoutputonafulldisk)
{
	// Room for the whole output, made beside the old file, but not for a
	// second copy of it over the old file: the room is reserved before any
	// old byte changes, and its lack fails the run with the old bytes kept.
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to mount a tmpfs: not tried";
	mounted small;
	ASSERT_TRUE(tmpfs(small, "size=1m"));
	bytes in = c.input(samplesfor(c, 600000));
	writefile(s.path(c.inname), in);
	keepfile(small.s.path(c.outname));
	ASSERT_EQ(link(small.s.path(c.outname).c_str(), small.s.path("other").c_str()), 0);
	runresult r = runprogram(c.program, {c.inname, small.s.path(c.outname)}, s.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, failedwrite);
	EXPECT_EQ(r.err, reasonline(c, small.s.path(c.outname), std::strerror(ENOSPC)));
	expectkept(small.s.path(c.outname));
	expectkept(small.s.path("other"));
	expectlisting(small.s.dir, {c.outname, "other"});
	// Where no room can be reserved, the copy fails part-way, and says so.
	scratch logs;
	runoptions options = faultoptions("nofallocate", logs.path("log"));
	r = finishprogram(startprogram(c.program, {c.inname, small.s.path(c.outname)}, s.dir, options), s.dir);
	if (made({r, readfile(logs.path("log")).value_or("")}, "nofallocate")) {
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, failedwrite);
		EXPECT_EQ(r.err, reasonline(c, small.s.path(c.outname),
		                            std::string(std::strerror(ENOSPC)) +
		                                ", in the copy over the old file, which is left partly written"));
		expectlisting(small.s.dir, {c.outname, "other"});
	}
	// With the second name gone, the same output fits.
	std::remove(small.s.path("other").c_str());
	r = runprogram(c.program, {c.inname, small.s.path(c.outname)}, s.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(readfile(small.s.path(c.outname)) == c.expected(in));
	std::remove(small.s.path(c.outname).c_str());
}

TEST_P(faults, afailedlookatthetemporaryname)
{
	// The one look at the temporary name just before the rename fails: the
	// run fails, and its own file is removed, not taken for another's.
	struct row {
		const char *what, *faults;
		bool existing;
	} rows[] = {
	    {"an unnamed file linked under a temporary name", "fstatateio", true},
	    {"a named temporary file over an old output", "fstatateio,notmpfile", true},
	    {"a named temporary file to a free name", "fstatateio,notmpfile", false},
	};
	for (const row &w : rows) {
		SCOPED_TRACE(w.what);
		scratch s;
		writeinput(s);
		if (w.existing)
			keepfile(s.path(c.outname));
		faultedrun run = runwithfaults(c, s, w.faults);
		if (!made(run, "fstatateio"))
			GTEST_SKIP() << "the preloaded library could not fail fstatat in this build: not tried";
		EXPECT_EQ(run.r.status, 1);
		EXPECT_EQ(run.r.out, failedwrite);
		EXPECT_EQ(run.r.err, reasonline(c, c.outname, std::strerror(EIO)));
		if (w.existing)
			expectkept(s.path(c.outname));
		expectlisting(s.dir, w.existing ? std::vector<std::string>{c.inname, c.outname}
		                                : std::vector<std::string>{c.inname});
	}
}

// A run paused by the fault library at `fault` (one of the pause faults),
// with `faults` besides: started, and the FIFO it waits on open for
// writing in `hold` (-1 when it ended first).
struct pausedrun {
	scratch logs;
	pid_t pid;
	int hold;
	pausedrun(const converter &c, const std::vector<std::string> &args, const std::string &dir,
	          const std::string &faults, long filelimit = -1)
	{
		std::string pause = logs.path("pause");
		EXPECT_EQ(mkfifo(pause.c_str(), 0600), 0);
		runoptions options = faultoptions(faults, logs.path("log"));
		options.environment.push_back("FAULTSHIMPAUSE=" + pause);
		options.filelimit = filelimit;
		pid = startprogram(c.program, args, dir, options);
		hold = pausedat(pid, pause);
	}
	runresult finish(const std::string &dir)
	{
		if (hold >= 0)
			close(hold);
		hold = -1;
		return finishprogram(pid, dir);
	}
	~pausedrun()
	{
		if (hold >= 0)
			close(hold);
	}
};

// The hidden temporary names in `dir`.
std::vector<std::string> hiddennames(const std::string &dir)
{
	std::vector<std::string> names;
	for (const std::string &name : listing(dir))
		if (name[0] == '.' && name.size() > 4 && name.substr(name.size() - 4) == ".tmp")
			names.push_back(name);
	return names;
}

TEST_P(faults, anotheruserrenamesontothetemporaryname)
{
	// In a folder that others may write in, and that is not sticky, user
	// 65533 renames a file of hers onto the output's temporary name after
	// the run's last look at it, just before its rename: her file would
	// pass for the output. The run finds it under the name and fails.
	if (geteuid() != 0 || !std::ifstream("/usr/bin/setpriv"))
		GTEST_SKIP() << "needs root and setpriv to act as another user: not tried";
	for (const char *faults : {"pauseinrename", "pauseinrename,notmpfile"}) {
		SCOPED_TRACE(faults);
		scratch s;
		ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(s.path("shared").c_str(), 0777), 0);
		ASSERT_EQ(chmod(s.path("shared").c_str(), 0777), 0);
		writeinput(s);
		keepfile(s.path("shared/" + c.outname));
		writefile(s.path("shared/hers"), "hers");
		ASSERT_EQ(chown(s.path("shared/hers").c_str(), 65533, 65533), 0);
		runresult reach = runprogram("/usr/bin/setpriv", {"--reuid=65533", "--regid=65533", "--clear-groups",
		                                                  "/usr/bin/test", "-w", "shared"}, s.dir);
		if (reach.status != 0)
			GTEST_SKIP() << "user 65533 cannot reach " << s.path("shared") << ": not tried";
		pausedrun run(c, {c.inname, "shared/" + c.outname}, s.dir, faults);
		if (run.hold < 0) {
			run.finish(s.dir);
			GTEST_SKIP() << "the preloaded library did not pause the program in this build: not tried";
		}
		std::vector<std::string> temp = hiddennames(s.path("shared"));
		ASSERT_EQ(temp.size(), 1u) << "no temporary name to rename onto";
		runresult moved = runprogram("/usr/bin/setpriv", {"--reuid=65533", "--regid=65533", "--clear-groups",
		                                                  "/bin/mv", "-f", "shared/hers", "shared/" + temp[0]},
		                             s.dir);
		ASSERT_EQ(moved.status, 0) << moved.err;
		runresult r = run.finish(s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, failedwrite);
		EXPECT_EQ(r.err, reasonline(c, "shared/" + c.outname,
		                            "its name holds another file, moved there by another process as the output "
		                            "was put in place"));
		EXPECT_EQ(readfile(s.path("shared/" + c.outname)), "hers");
		expectlisting(s.path("shared"), {c.outname});
	}
}

TEST_P(faults, anoldoutputthatvanishes)
{
	// The old output is removed between the run's looks at it: its name is
	// then a free one, given the output whole at the end, so that a run
	// killed meanwhile leaves nothing under it.
	const std::size_t samples = 4 << 20;
	writefile(s.path(c.inname), c.steady(samples, true));
	for (bool kills : {true, false}) {
		SCOPED_TRACE(kills ? "killed mid-run" : "to the end");
		keepfile(s.path(c.outname));
		pausedrun run(c, {c.inname, c.outname}, s.dir, "pauseinaccess");
		if (run.hold < 0) {
			run.finish(s.dir);
			GTEST_SKIP() << "the preloaded library did not pause the program in this build: not tried";
		}
		ASSERT_EQ(unlink(s.path(c.outname).c_str()), 0);
		close(run.hold);
		run.hold = -1;
		bool midrun = kills && waitfor(run.pid, outputpast(s.dir, s.path(c.inname), 1 << 20));
		if (midrun)
			kill(run.pid, SIGKILL);
		runresult r = run.finish(s.dir);
		if (midrun && r.signal == SIGKILL) {
			expectlisting(s.dir, {c.inname});
		} else {
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
			EXPECT_TRUE(readfile(s.path(c.outname)) == c.steadyoutput(samples, true));
			EXPECT_EQ(permissions(s.path(c.outname)), newfilemode());
			expectlisting(s.dir, {c.inname, c.outname});
		}
		std::remove(s.path(c.outname).c_str());
	}
}

TEST_P(faults, amodechangedmidrun)
{
	// The old output's mode changes while the run converts: the new file
	// takes the mode the old one has just before the rename.
	for (const char *faults : {"pauseinaccess", "pauseinaccess,notmpfile"}) {
		SCOPED_TRACE(faults);
		scratch s;
		bytes in = writeinput(s);
		keepfile(s.path(c.outname));
		pausedrun run(c, {c.inname, c.outname}, s.dir, faults);
		if (run.hold < 0) {
			run.finish(s.dir);
			GTEST_SKIP() << "the preloaded library did not pause the program in this build: not tried";
		}
		ASSERT_EQ(chmod(s.path(c.outname).c_str(), 0604), 0);
		runresult r = run.finish(s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(readfile(s.path(c.outname)) == c.expected(in));
		EXPECT_EQ(permissions(s.path(c.outname)), mode_t(0604));
		expectlisting(s.dir, {c.inname, c.outname});
	}
}

TEST_P(faults, afreshhardlinkthroughbindfs)
{
	// A hard link made in the folder that bindfs mirrors, just after the
	// old output was looked at through the view: the view's cached link
	// count still says one, but the run counts afresh and writes the old
	// file over, so that both names see the new bytes.
	std::string why = nofuse("bindfs", "bindfs");
	if (!why.empty())
		GTEST_SKIP() << why << ": not tried";
	scratch real;
	fusemount view("bindfs '" + real.dir + "'");
	if (!view.done)
		GTEST_SKIP() << "bindfs could not mount here: not tried";
	bytes in = writeinput(s);
	for (int run = 0; run < 3; run++) {
		SCOPED_TRACE("run " + std::to_string(run));
		keepfile(real.path(c.outname));
		struct stat seen;
		ASSERT_EQ(stat(view.s.path(c.outname).c_str(), &seen), 0);
		ASSERT_EQ(link(real.path(c.outname).c_str(), real.path("other").c_str()), 0);
		runresult r = runprogram(c.program, {c.inname, view.s.path(c.outname)}, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(readfile(real.path(c.outname)) == c.expected(in));
		EXPECT_TRUE(readfile(real.path("other")) == c.expected(in)) << "the fresh link keeps the old bytes";
		expectsettled(real.dir, {c.outname, "other"});
		std::remove(real.path("other").c_str());
	}
	std::remove(real.path(c.outname).c_str());
}

INSTANTIATE_TEST_SUITE_P(both, faults, testing::ValuesIn(converters), convertername);

// The folder test's own fixture: the same converters.
class readonly : public faults {};

TEST_P(readonly, permissions)
{
	// A folder that the user may write in when the run starts, and may not
	// once it has made its temporary file there, on a file system without
	// unnamed files: a run that then fails cannot remove that file, and its
	// message names it.
	if (geteuid() == 0)
		GTEST_SKIP() << "permissions do not bind root";
	ASSERT_EQ(mkdir(s.path("out").c_str(), 0755), 0);
	writefile(s.path(c.inname), c.input(100000));
	pausedrun run(c, {c.inname, "out/" + c.outname}, s.dir, "notmpfile,pauseintemp", 65536);
	if (run.hold < 0) {
		run.finish(s.dir);
		GTEST_SKIP() << "the preloaded library did not pause the program in this build: not tried";
	}
	std::vector<std::string> temp = hiddennames(s.path("out"));
	ASSERT_EQ(temp.size(), 1u);
	ASSERT_EQ(chmod(s.path("out").c_str(), 0555), 0);
	runresult r = run.finish(s.dir);
	ASSERT_EQ(chmod(s.path("out").c_str(), 0755), 0);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, failedwrite);
	char real[PATH_MAX];
	ASSERT_NE(realpath(s.path("out").c_str(), real), nullptr);
	EXPECT_EQ(r.err, reasonline(c, "out/" + c.outname, std::strerror(EFBIG)) +
	                     reasonline(c, "out/" + c.outname,
	                                "its temporary file " + std::string(real) + "/" + temp[0] +
	                                    " could not be removed: " + std::strerror(EACCES)));
	expectlisting(s.path("out"), temp);
	std::remove(s.path("out/" + temp[0]).c_str());
}

INSTANTIATE_TEST_SUITE_P(both, readonly, testing::ValuesIn(converters), convertername);

TEST(fusefat, theblockencodingsconvert)
{
	// fusefat refuses to cut a file to the size it has, which the final cut
	// of the decoded samples kept in the output is when they end where its
	// floats do; and to make a file longer by a cut.
	fuseimage vfat("fusefat", "fusefat", "mkfs.vfat", "dosfstools", "8M", "-o rw+");
	if (!vfat.why.empty())
		GTEST_SKIP() << vfat.why << ": not tried";
	if (!installed("sox"))
		GTEST_SKIP() << "sox is not installed: the blocks have no decode to compare with";
	const fusemount &fs = *vfat.fs;
	std::mt19937 random(43);
	auto noise = [&](std::size_t n) {
		bytes b(n, '\0');
		for (char &ch : b)
			ch = char(random());
		return b;
	};
	const bytes pairs = le16(256) + le16(0) + le16(512) + le16(0xff00) + le16(0) + le16(0);
	auto blockfmt = [](wavformat f) {
		f.rate = 8000;
		f.byterate = 4000;
		return fmtchunk(f);
	};
	struct row {
		const char *what;
		wavchunk fmt;
		bytes blocks;
	} rows[] = {
	    {"IMA ADPCM", blockfmt({.tag = 0x11, .align = 8, .bits = 4, .extension = le16(2) + le16(9)}),
	     noise(8 * 20000)},
	    {"IMA ADPCM, a short last block", blockfmt({.tag = 0x11, .align = 8, .bits = 4, .extension = le16(2) + le16(9)}),
	     noise(8 * 20000 + 6)},
	    {"MS ADPCM", blockfmt({.tag = 2, .align = 7, .bits = 4, .extension = le16(4 + 12) + le16(2) + le16(3) + pairs}),
	     noise(7 * 30000)},
	    {"GSM 6.10", blockfmt({.tag = 0x31, .align = 65, .bits = 0, .extension = le16(2) + le16(320)}),
	     noise(65 * 300)},
	};
	scratch s;
	for (const row &w : rows) {
		SCOPED_TRACE(w.what);
		bytes input = wavbytes({.chunks = {w.fmt, {.id = "data", .body = w.blocks}}});
		std::optional<bytes> want = referencefloats(input);
		ASSERT_TRUE(want);
		writefile(s.path("in.wav"), input);
		for (bool existing : {false, true}) {
			SCOPED_TRACE(existing ? "over an old output" : "a new name");
			if (existing)
				writefile(fs.s.path("out.flt"), "old");
			runresult r = runprogram(BRISOMET, {"in.wav", fs.s.path("out.flt")}, s.dir);
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err, "");
			EXPECT_TRUE(readfile(fs.s.path("out.flt")) == want);
			expectsettled(fs.s.dir, {"out.flt"});
			if (!existing)
				std::remove(fs.s.path("out.flt").c_str());
		}
		std::remove(fs.s.path("out.flt").c_str());
	}
}

TEST(cuts, arefusedfinalcutfailsthewholerun)
{
	// A file system that cuts no file, where the decoded samples kept in
	// the output past its floats cannot be cut off: the run fails as a
	// failed write does, and the old output stays.
	scratch s, logs;
	bytes input = imaadpcmfile(20000, 43, bytes(6, '\x5a'));
	writefile(s.path("in.wav"), input);
	for (bool existing : {false, true}) {
		SCOPED_TRACE(existing ? "over an old output" : "a new name");
		if (existing)
			keepfile(s.path("out.flt"));
		runoptions options = faultoptions("ftruncateeperm", logs.path("log"));
		runresult r = finishprogram(startprogram(BRISOMET, {"in.wav", "out.flt"}, s.dir, options), s.dir);
		if (readfile(logs.path("log")).value_or("").find("ftruncateeperm\n") == std::string::npos)
			GTEST_SKIP() << "the preloaded library could not refuse ftruncate in this build: not tried";
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, failedwrite);
		EXPECT_EQ(r.err, "brisomet: out.flt: " + std::string(std::strerror(EPERM)) + "\n");
		if (existing)
			expectkept(s.path("out.flt"));
		expectlisting(s.dir, existing ? std::vector<std::string>{"in.wav", "out.flt"}
		                              : std::vector<std::string>{"in.wav"});
	}
}

} // namespace
