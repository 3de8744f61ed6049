// The standard streams as a shell hands them over (appended to, shared by a
// group of commands, partly read, closed), FIFOs at either end, another
// user's ways into an output while it is written, and the room that a
// pipe's copy needs.
#include "faults.h"

#include <cerrno>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>

namespace {

// The user that plays the other user of a machine.
constexpr uid_t otheruser = 65534;

// A shell command line, run in `dir` by sh with `environment` added.
runresult shell(const std::string &dir, const std::string &script, const std::vector<std::string> &environment = {})
{
	return finishprogram(startprogram("/bin/sh", {"-c", script}, dir, {.environment = environment}), dir);
}

std::string shellword(const std::string &s)
{
	return "'" + s + "'";
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
	for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
		text.replace(at, from.size(), to);
	return text;
}

// The name through which a converter writes its standard output: "-" where
// it takes any name, otherwise a link to /dev/stdout with a WAV name, made
// in `s`.
std::string standardname(const converter &c, const scratch &s)
{
	if (c.anyoutputname)
		return "-";
	EXPECT_EQ(symlink("/dev/stdout", s.path("stdout.wav").c_str()), 0);
	return "stdout.wav";
}

TEST_P(faults, standardoutputasitstands)
{
	// Standard output is written where it stands, at its offset and without
	// truncation, as cat writes it: a >> redirection appends, and a group
	// of commands sharing one redirection gets each one's bytes in turn.
	struct row {
		const char *what;
		std::string script; // with A and B for the two runs, OUT and FD1 for names of standard output
		std::string before; // what "all" holds first
	} rows[] = {
	    {"appended twice with >>", "A OUT >> all; echo $? > st; B OUT >> all; echo $? >> st", "a log line\n"},
	    {"a group's redirection", "{ A OUT; echo $? > st; B OUT; echo $? >> st; } > all", ""},
	    {"a link to /dev/fd/1, appended", "A FD1 >> all; echo $? > st; B FD1 >> all; echo $? >> st", "a log line\n"},
	};
	for (const row &w : rows) {
		SCOPED_TRACE(w.what);
		scratch s;
		bytes a = c.input(3000), b = c.input(5000);
		std::string ext = c.inname.substr(c.inname.find('.'));
		writefile(s.path("a" + ext), a);
		writefile(s.path("b" + ext), b);
		writefile(s.path("all"), w.before);
		// quarlend names a WAV file: /dev/fd/1 through a link with such a name.
		ASSERT_EQ(symlink("/dev/fd/1", s.path("fd1.wav").c_str()), 0);
		std::string script = replaced(replaced(w.script, "OUT", standardname(c, s)), "FD1", "fd1.wav");
		script = replaced(replaced(script, "A ", shellword(c.program) + " a" + ext + " "), "B ",
		                  shellword(c.program) + " b" + ext + " ");
		runresult r = shell(s.dir, script);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(readfile(s.path("st")).value_or(""), "1\n1\n") << "each run's status";
		bytes expected = w.before + *c.expected(a) + *c.expected(b);
		bytes got = readfile(s.path("all")).value_or("missing");
		EXPECT_TRUE(got == expected) << firstdifference(expected, got);
	}
}

TEST(standardinput, readfromwhereitstands)
{
	// A regular file as standard input, of which dd has read a header: the
	// conversion starts after it, in both passes.
	scratch s;
	const converter &c = converters[0];
	bytes header(64, '\x7f'), samples = c.input(5000);
	writefile(s.path("in.flt"), header + samples);
	runresult r = shell(s.dir, "{ dd bs=64 count=1 of=/dev/null 2>/dev/null; exec " + shellword(QUARLEND) +
	                               " - out.wav; } < in.flt");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	bytes got = readfile(s.path("out.wav")).value_or("missing");
	bytes expected = *c.expected(samples);
	EXPECT_TRUE(got == expected) << firstdifference(expected, got);
}

TEST_P(faults, aclosedstreamisnoinputandnooutput)
{
	// A stream that the shell closed is a failed open, whether it is named
	// "-" or reached through a link; the old output keeps its bytes.
	struct row {
		const char *what;
		std::string args;     // after the program
		std::string closes;   // the redirection that closes a stream
		std::string messages; // "out" or "err": where the messages must be
		std::string printed;  // the messages
	};
	std::vector<row> rows = {
	    {"standard input through a link", "stdin" + c.inname.substr(c.inname.find('.')) + " " + c.outname, "<&-",
	     "out", c.failedinput},
	    {"standard output through a link", c.inname + " stdout.wav", ">&-", "err", c.failedopen},
	};
	if (c.anyinputname)
		rows.push_back({"standard input as -", "- " + c.outname, "<&-", "out", c.failedinput});
	if (c.anyoutputname)
		rows.push_back({"standard output as -", c.inname + " -", ">&-", "err", c.failedopen});
	for (const row &w : rows) {
		SCOPED_TRACE(w.what);
		scratch s;
		bytes in = c.input(1000);
		writefile(s.path(c.inname), in);
		keepfile(s.path(c.outname));
		ASSERT_EQ(symlink("/dev/stdin", s.path("stdin" + c.inname.substr(c.inname.find('.'))).c_str()), 0);
		ASSERT_EQ(symlink("/dev/stdout", s.path("stdout.wav").c_str()), 0);
		runresult r = shell(s.dir, "exec " + shellword(c.program) + " " + w.args + " " + w.closes);
		EXPECT_EQ(r.status, 1);
		// The reason line comes first on standard error.
		if (w.messages == "out") {
			EXPECT_EQ(r.out, w.printed);
			expectreasonline(r.err, c.program, {"-", "stdin" + c.inname.substr(c.inname.find('.'))});
		} else {
			std::string reasons, messages;
			for (std::size_t at = 0, end; at < r.err.size(); at = end) {
				end = r.err.find('\n', at);
				end = end == std::string::npos ? r.err.size() : end + 1;
				std::string line = r.err.substr(at, end - at);
				(line.rfind(c.name + ": ", 0) == 0 ? reasons : messages) += line;
			}
			EXPECT_EQ(messages, w.printed);
			expectreasonline(reasons, c.program, {"-", "stdout.wav"});
		}
		expectkept(s.path(c.outname));
		EXPECT_TRUE(readfile(s.path(c.inname)) == in) << "the input changed";
	}
}

// A process of the other user's that watches a folder with inotify and
// opens each file made or moved there as soon as it appears, then, once
// told to stop, reads what it opened to the end.
struct watcher {
	pid_t pid = -1;
	int stop = -1;   // closed to tell it to stop
	int result = -1; // where it reports "opened N, read M"
	std::string why; // why it could not start, or ""
};

watcher startwatcher(const std::string &dir)
{
	watcher w;
	int ready[2], stop[2], result[2];
	if (pipe(ready) != 0 || pipe(stop) != 0 || pipe(result) != 0) {
		w.why = "no pipes";
		return w;
	}
	w.pid = fork();
	if (w.pid == 0) {
		close(ready[0]);
		close(stop[1]);
		close(result[0]);
		int in = -1;
		if (setgroups(0, nullptr) != 0 || setgid(otheruser) != 0 || setuid(otheruser) != 0 ||
		    (in = inotify_init1(IN_CLOEXEC)) < 0 || inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
			_exit(1);
		(void)!write(ready[1], "r", 1);
		std::vector<int> opened;
		alignas(inotify_event) char events[8192];
		for (;;) {
			pollfd fds[2] = {{in, POLLIN, 0}, {stop[0], POLLIN, 0}};
			if (poll(fds, 2, -1) < 0 && errno != EINTR)
				break;
			if ((fds[0].revents & POLLIN) != 0) {
				ssize_t n = read(in, events, sizeof events);
				for (ssize_t at = 0; at < n;) {
					auto *e = reinterpret_cast<inotify_event *>(events + at);
					if (e->len > 0) {
						int fd = open((dir + "/" + e->name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
						if (fd >= 0)
							opened.push_back(fd);
					}
					at += ssize_t(sizeof(inotify_event) + e->len);
				}
				continue;
			}
			if (fds[1].revents != 0)
				break;
		}
		long total = 0;
		char block[65536];
		for (int fd : opened)
			for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;)
				total += n;
		std::string report = "opened " + std::to_string(opened.size()) + ", read " + std::to_string(total);
		(void)!write(result[1], report.data(), report.size());
		_exit(0);
	}
	close(ready[1]);
	close(stop[0]);
	close(result[1]);
	char byte;
	if (w.pid < 0 || read(ready[0], &byte, 1) != 1)
		w.why = "user " + std::to_string(otheruser) + " cannot watch " + dir;
	close(ready[0]);
	w.stop = stop[1];
	w.result = result[0];
	return w;
}

std::string stopwatcher(watcher &w)
{
	close(w.stop);
	std::string report;
	char buf[256];
	for (ssize_t n; (n = read(w.result, buf, sizeof buf)) > 0;)
		report.append(buf, std::size_t(n));
	close(w.result);
	if (w.pid > 0)
		waitpid(w.pid, nullptr, 0);
	return report;
}

TEST_P(faults, aprivateoutputisnotreadablewhileitiswritten)
{
	// bindfs makes no unnamed files, so the output is written under a
	// hidden name; another user who opens every file made in the folder
	// must not get in, and the private output stays private.
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to act as another user: not tried";
	std::string why = nofuse("bindfs", "bindfs");
	if (!why.empty())
		GTEST_SKIP() << why << ": not tried";
	scratch source;
	ASSERT_EQ(chmod(source.dir.c_str(), 0755), 0);
	fusemount fs("bindfs '" + source.dir + "'");
	if (!fs.done)
		GTEST_SKIP() << "bindfs could not mount here: not tried";
	bytes in = c.input(400000);
	writefile(fs.s.path(c.inname), in);
	std::string out = fs.s.path(c.outname);
	writefile(out, "private");
	ASSERT_EQ(chmod(out.c_str(), 0600), 0);
	watcher w = startwatcher(fs.s.dir);
	if (!w.why.empty()) {
		stopwatcher(w);
		GTEST_SKIP() << w.why << ": not tried";
	}
	// Run from elsewhere, so that only the output is made in the folder.
	scratch elsewhere;
	runresult r = runprogram(c.program, {fs.s.path(c.inname), out}, elsewhere.dir);
	std::string report = stopwatcher(w);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(report, "opened 0, read 0") << "user " << otheruser << " opened what was written";
	EXPECT_TRUE(readfile(out) == c.expected(in)) << "not the conversion";
	EXPECT_EQ(permissions(out), mode_t(0600));
	expectsettled(fs.s.dir, {c.inname, c.outname});
}

// Sets fs.protected_fifos to `value` for the scope, where it can, so that
// the kernel's own rule for FIFOs in sticky folders stays out of the way.
struct fifoprotection {
	std::optional<bytes> before = readfile("/proc/sys/fs/protected_fifos");
	bool set;
	explicit fifoprotection(const char *value) : set(before && writefile("/proc/sys/fs/protected_fifos", value))
	{
	}
	~fifoprotection()
	{
		if (set)
			writefile("/proc/sys/fs/protected_fifos", *before);
	}
};

TEST_P(faults, anotherusersfifoinastickyfolder)
{
	// A FIFO that user 65534 made in a folder like /tmp, with a reader
	// waiting: the output is not written into it.
	if (geteuid() != 0 || !std::ifstream("/usr/bin/setpriv"))
		GTEST_SKIP() << "needs root and setpriv to make another user's FIFO: not tried";
	fifoprotection unprotected("0");
	if (!unprotected.set)
		GTEST_SKIP() << "fs.protected_fifos cannot be set here: not tried";
	scratch s;
	bytes in = c.input(1000);
	writefile(s.path(c.inname), in);
	ASSERT_EQ(mkdir(s.path("sticky").c_str(), 01777), 0);
	ASSERT_EQ(chmod(s.path("sticky").c_str(), 01777), 0);
	ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
	std::string fifo = s.path("sticky/" + c.outname);
	runresult made = runprogram("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
	                                                 "/usr/bin/mkfifo", "-m", "0666", fifo}, s.dir);
	if (made.status != 0)
		GTEST_SKIP() << "user 65534 cannot make a FIFO in " << s.path("sticky") << ": not tried";
	int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
	ASSERT_GE(reader, 0);
	runresult r = runprogram(c.program, {c.inname, "sticky/" + c.outname}, s.dir);
	char buf[4096];
	ssize_t n = read(reader, buf, sizeof buf);
	close(reader);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, c.failedopen);
	expectreasonline(r.err, c.program, {"sticky/" + c.outname});
	EXPECT_LE(n, 0) << "the FIFO received " << n << " bytes";
	struct stat st;
	ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_mode) && st.st_uid == 65534) << "the FIFO was replaced";
	expectlisting(s.path("sticky"), {c.outname});
}

TEST_P(faults, anotherusersfileputoverthetemporary)
{
	// In a folder that the other user may write (group-writable, not
	// sticky), with no unnamed files, she renames a file of hers over the
	// hidden temporary file while it is written: the run fails and leaves
	// her file where she put it, and the output name as it was.
	if (geteuid() != 0 || !std::ifstream("/usr/bin/setpriv"))
		GTEST_SKIP() << "needs root and setpriv to act as another user: not tried";
	scratch s, logs;
	bytes in = c.input(20000);
	writefile(s.path(c.inname), in);
	std::string shared = s.path("shared");
	ASSERT_EQ(mkdir(shared.c_str(), 0775), 0);
	ASSERT_EQ(chown(shared.c_str(), 0, 65534), 0);
	ASSERT_EQ(chmod(shared.c_str(), 0775), 0);
	ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
	keepfile(shared + "/" + c.outname);
	std::string pause = logs.path("pause");
	ASSERT_EQ(mkfifo(pause.c_str(), 0600), 0);
	runoptions options = faultoptions("notmpfile,pauseintemp", logs.path("log"));
	options.environment.push_back("FAULTSHIMPAUSE=" + pause);
	pid_t pid = startprogram(c.program, {c.inname, "shared/" + c.outname}, s.dir, options);
	int hold = pausedat(pid, pause);
	std::string temp;
	for (const std::string &name : listing(shared))
		if (name != c.outname)
			temp = name;
	runresult moved = {-1, "", ""};
	if (hold >= 0 && !temp.empty())
		moved = runprogram("/usr/bin/setpriv",
		                   {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
		                    "printf hers > hers && mv -f hers " + shellword(temp)},
		                   shared);
	if (hold >= 0)
		close(hold);
	runresult r = finishprogram(pid, s.dir);
	if (hold < 0)
		GTEST_SKIP() << "the preloaded library did not pause the program in this build: not tried";
	ASSERT_FALSE(temp.empty()) << "no temporary file beside the output";
	ASSERT_EQ(moved.status, 0) << "user 65534 could not rename over " << temp << ": " << moved.err;
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Write Output File Error!!\nFile Problems\n");
	expectkept(shared + "/" + c.outname);
	EXPECT_TRUE(readfile(shared + "/" + temp) == "hers") << "her file was not left where she put it";
	expectlisting(shared, {c.outname, temp});
}

TEST_P(faults, anoutputfifowaitsforitsreader)
{
	// The writer comes first and waits in its open; the reader comes once
	// it waits, and reads the whole output.
	scratch s;
	bytes in = c.input(100000);
	writefile(s.path(c.inname), in);
	ASSERT_EQ(mkfifo(s.path(c.outname).c_str(), 0644), 0);
	pid_t pid = startprogram(c.program, {c.inname, c.outname}, s.dir);
	bool waiting = waitforfifoopen(pid);
	bytes got;
	if (waiting) {
		int reader = open(s.path(c.outname).c_str(), O_RDONLY);
		char buf[65536];
		for (ssize_t n; reader >= 0 && (n = read(reader, buf, sizeof buf)) > 0;)
			got.append(buf, std::size_t(n));
		if (reader >= 0)
			close(reader);
	}
	runresult r = finishprogram(pid, s.dir);
	EXPECT_TRUE(waiting) << "the program did not wait for a reader: " << r.out;
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(got == c.expected(in)) << got.size() << " bytes";
	expectlisting(s.dir, {c.inname, c.outname});
}

// A scratch folder mounted on a scratch mount point as a read-only bind
// mount, unmounted when the scope ends.
struct readonlyfolder {
	scratch source;
	mounted fs;
	bool ready = false;
	readonlyfolder()
	{
		fs.done = mount(source.dir.c_str(), fs.s.dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
		ready = fs.done &&
		        mount(nullptr, fs.s.dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
	}
};

TEST_P(faults, apipescopywherethereisroom)
{
	// A pipe's copy is made beside the output, and in TMPDIR (or /tmp)
	// where there is no room or no right for it there, or when the output
	// is standard output.
	std::string inlink = "stdin" + c.inname.substr(c.inname.find('.'));
	std::string innames = c.anyinputname ? "-" : inlink;
	scratch from, tmp;
	ASSERT_EQ(symlink("/dev/stdin", from.path(inlink).c_str()), 0);
	// quarlend's input takes twice its output's room, brisomet's half:
	// each output fits in 1 MiB, but not with its input's copy beside it;
	// quarlend's larger input leaves no room for a whole copy at all.
	std::vector<std::size_t> sizes = {200000};
	if (c.anyinputname)
		sizes.push_back(300000);
	for (std::size_t samples : sizes) {
		SCOPED_TRACE("a 1 MiB file system, " + std::to_string(samples) + " samples");
		mounted small;
		if (geteuid() != 0 || !tmpfs(small, "size=1m"))
			GTEST_SKIP() << "needs root to mount a tmpfs: not tried";
		bytes in = c.input(samples);
		writefile(from.path("in"), in);
		runresult r = shell(from.dir,
		                    "cat in | exec " + shellword(c.program) + " " + innames + " " + small.s.path(c.outname),
		                    {"TMPDIR=" + tmp.dir});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(readfile(small.s.path(c.outname)) == c.expected(in)) << "not the conversion";
		expectlisting(small.s.dir, {c.outname});
		expectlisting(tmp.dir, {});
	}
	bytes in = c.input(200000);
	writefile(from.path("in"), in);
	if (geteuid() == 0 && std::ifstream("/usr/bin/setpriv")) {
		SCOPED_TRACE("a folder that the user may not write in, an output she may");
		// User 65534 writes her own output in place in root's folder.
		scratch open;
		ASSERT_EQ(chmod(open.dir.c_str(), 0755), 0);
		ASSERT_EQ(chmod(tmp.dir.c_str(), 01777), 0);
		std::string out = open.path(c.outname);
		writefile(out, "hers");
		ASSERT_EQ(chown(out.c_str(), otheruser, otheruser), 0);
		ASSERT_EQ(chmod(from.dir.c_str(), 0755), 0);
		ASSERT_EQ(chmod(from.path("in").c_str(), 0644), 0);
		std::string as = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
		if (shell(from.dir, as + "test -x " + shellword(c.program)).status != 0)
			GTEST_SKIP() << "user 65534 cannot reach " << c.program << ": not tried";
		// The pipe is hers too, so that /dev/stdin opens for her.
		std::string pipeline = "cat in | " + shellword(c.program) + " " + innames + " " + shellword(out);
		runresult r = shell(from.dir, as + "sh -c " + shellword(pipeline), {"TMPDIR=" + tmp.dir});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(readfile(out) == c.expected(in)) << "not the conversion";
		expectlisting(open.dir, {c.outname});
		expectlisting(tmp.dir, {});
	}
	for (const char *scratchdir : {"TMPDIR", "/tmp"}) {
		SCOPED_TRACE(std::string("a read-only folder, copy in ") + scratchdir);
		readonlyfolder ro;
		ASSERT_EQ(symlink("/dev/stdin", ro.source.path(inlink).c_str()), 0);
		ASSERT_EQ(symlink("/dev/stdout", ro.source.path("stdout.wav").c_str()), 0);
		if (!ro.ready)
			GTEST_SKIP() << "needs root to make a read-only bind mount: not tried";
		std::string out = c.anyoutputname ? "-" : "stdout.wav";
		std::string settmp = std::string(scratchdir) == "TMPDIR" ? "TMPDIR=" + tmp.dir : "TMPDIR=";
		// The run's own standard streams are caught in a folder it can write.
		runresult r = shell(from.dir, "cd " + shellword(ro.fs.s.dir) + " && cat " + shellword(from.path("in")) + " | " +
		                                  settmp + " " + shellword(c.program) + " " + innames + " " + out +
		                                  " | cat > " + shellword(from.path("got")));
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		bytes got = readfile(from.path("got")).value_or("missing");
		bytes expected = *c.expected(in);
		EXPECT_TRUE(got == expected) << firstdifference(expected, got);
		expectlisting(tmp.dir, {});
	}
}

INSTANTIATE_TEST_SUITE_P(both, faults, testing::ValuesIn(converters), convertername);

} // namespace
