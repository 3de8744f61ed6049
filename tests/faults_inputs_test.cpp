// Inputs that change while they are read, inputs that cannot be rewound
// (pipes, FIFOs), and the standard streams: outputs on standard output,
// closed standard descriptors, failures whose messages cannot be seen.
#include "faults.h"

namespace {

const std::string changed = "Input File Changed!!\nFile Problems\n";

TEST_P(faults, inputchangeswhileread)
{
	struct row {
		const char *what;
		std::function<void(const std::string &)> change;
	} rows[] = {
	    {"truncated", [](const std::string &path) { ASSERT_EQ(truncate(path.c_str(), 1 << 20), 0); }},
	    {"grown",
	     [](const std::string &path) {
		     int fd = open(path.c_str(), O_WRONLY | O_APPEND);
		     ASSERT_GE(fd, 0);
		     ASSERT_EQ(write(fd, "\x40\x40\x40\x40", 4), 4);
		     close(fd);
	     }},
	    {"rewritten in place, same size",
	     [](const std::string &path) {
		     int fd = open(path.c_str(), O_WRONLY);
		     ASSERT_GE(fd, 0);
		     ASSERT_EQ(pwrite(fd, "\x40\x40\x40\x40", 4, 4096), 4);
		     close(fd);
	     }},
	    {"rewritten in place, same size, its modification time put back",
	     [](const std::string &path) {
		     struct stat st;
		     ASSERT_EQ(stat(path.c_str(), &st), 0);
		     int fd = open(path.c_str(), O_WRONLY);
		     ASSERT_GE(fd, 0);
		     ASSERT_EQ(pwrite(fd, "\x40\x40\x40\x40", 4, 4096), 4);
		     const struct timespec times[2] = {st.st_atim, st.st_mtim};
		     ASSERT_EQ(futimens(fd, times), 0);
		     close(fd);
		     ASSERT_EQ(stat(path.c_str(), &st), 0);
		     ASSERT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
	     }},
	};
	for (const row &w : rows) {
		SCOPED_TRACE(std::string("input ") + w.what);
		scratch s;
		std::string input = s.path(c.inname);
		sparsefile(c, input, 64 << 20);
		keepfile(s.path(c.outname));
		pid_t pid = startprogram(c.program, {c.inname, c.outname}, s.dir);
		// Stopped with its output open and part of its input read:
		// quarlend in its second pass, brisomet in its first.
		bool caught = waitfor(pid, [&](const std::vector<openfile> &files) {
			bool output = false, inputread = false;
			for (const openfile &f : files) {
				output = output || (f.target.rfind(s.dir + "/", 0) == 0 && f.target != input);
				inputread = inputread || (f.target == input && f.pos > 44);
			}
			return output && inputread;
		});
		kill(pid, SIGSTOP);
		w.change(input);
		kill(pid, SIGCONT);
		runresult r = finishprogram(pid, s.dir);
		ASSERT_TRUE(caught) << "the program ended before it could be stopped";
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, changed);
		expectkept(s.path(c.outname));
		expectlisting(s.dir, {c.inname, c.outname});
	}
}

// Runs the converter on `input`, open as `fd` with a page of it mapped
// shared and dirty already, stops it once its output is past 1 MiB, when
// its first pass is over, has `change` write through the mapping, and lets
// it go on: it must fail as a changed input, the output kept as it was. The
// write must not have changed the input's times.
template <class Change>
static void mappedchangeseen(const converter &c, scratch &s, const std::string &input, int fd, Change change)
{
	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	pid_t pid = startprogram(c.program, {c.inname, c.outname}, s.dir);
	bool caught = waitfor(pid, outputpast(s.dir, input, 1 << 20));
	kill(pid, SIGSTOP);
	change();
	struct stat now;
	int found = fstat(fd, &now);
	kill(pid, SIGCONT);
	runresult r = finishprogram(pid, s.dir);
	ASSERT_EQ(found, 0);
	ASSERT_TRUE(caught) << "the program ended before it could be stopped";
	ASSERT_TRUE(now.st_mtim.tv_sec == st.st_mtim.tv_sec && now.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
	            now.st_ctim.tv_sec == st.st_ctim.tv_sec && now.st_ctim.tv_nsec == st.st_ctim.tv_nsec)
	    << "the mapped write changed the input's times: not the fault meant";
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, changed);
	expectkept(s.path(c.outname));
	expectlisting(s.dir, {c.inname, c.outname});
}

TEST_P(faults, inputchangedthroughasharedmapping)
{
	// A write through a shared mapping to a page that is dirty already
	// changes neither the modification nor the change time. On a tmpfs
	// where one can be mounted, since nothing there writes pages back (and
	// makes the next write change the times). The samples end 300 past a
	// whole number of reads: the last byte lies in the final part of a read
	// short of 1 KiB, which the pass folds, the byte 2 KiB before the end in
	// a whole 1 KiB of the read before, which the kernels fold.
	mounted fs;
	tmpfs(fs, "size=512m");
	for (off_t fromend : {1, 2048}) {
		SCOPED_TRACE(fromend);
		scratch s(fs.s.dir);
		std::string input = s.path(c.inname);
		sparsefile(c, input, (64 << 20) + 300);
		keepfile(s.path(c.outname));
		int fd = open(input.c_str(), O_RDWR);
		ASSERT_GE(fd, 0);
		struct stat st;
		ASSERT_EQ(fstat(fd, &st), 0);
		// Near the end, where neither pass is when the run stops.
		off_t page = (st.st_size - fromend) / 4096 * 4096;
		void *map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, page);
		ASSERT_NE(map, MAP_FAILED);
		auto *byte = static_cast<unsigned char *>(map) + (st.st_size - fromend - page);
		*byte = 0x11;
		mappedchangeseen(c, s, input, fd, [&] { *byte = 0x7f; });
		munmap(map, 4096);
		close(fd);
	}
}

TEST_P(faults, cancellingchangesthroughasharedmapping)
{
	// Between the passes, through a shared mapping to a page that is dirty
	// already (so that no time changes, on a tmpfs as above), one 8-byte
	// word is raised by d and another 128 bytes on, in the same lane of the
	// same 1 KiB group, lowered by d: the sum of the lane's words is as it
	// was. The reads are of whole KiB of samples, so the groups begin every
	// 1 KiB from the samples' start. In the last, short, group, which the
	// pass folds, and in a whole one 2 KiB before it, which the kernels
	// fold. The words, before and after, hold floats near 0.25 or 16-bit
	// samples.
	mounted fs;
	tmpfs(fs, "size=512m");
	const std::size_t samples = (64 << 20) + 300;
	const off_t start = off_t(c.input(0).size());
	const off_t last = start + off_t(c.width * samples / 1024 * 1024);
	const std::uint64_t before = 0x3e8000003e800000u, d = 0x0000000100000001u;
	for (off_t group : {last, last - 2048}) {
		SCOPED_TRACE(group == last ? "the last group" : "a whole group");
		scratch s(fs.s.dir);
		std::string input = s.path(c.inname);
		sparsefile(c, input, samples);
		keepfile(s.path(c.outname));
		int fd = open(input.c_str(), O_RDWR);
		ASSERT_GE(fd, 0);
		off_t raised = group + 8, lowered = raised + 128;
		off_t page = raised / 4096 * 4096;
		ASSERT_EQ(page, (lowered + 7) / 4096 * 4096) << "the two words in two pages";
		void *map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, page);
		ASSERT_NE(map, MAP_FAILED);
		auto *bytes = static_cast<unsigned char *>(map);
		// As the host reads the words.
		auto put = [&](off_t at, std::uint64_t word) { std::memcpy(bytes + (at - page), &word, 8); };
		put(raised, before);
		put(lowered, before);
		mappedchangeseen(c, s, input, fd, [&] {
			put(raised, before + d);
			put(lowered, before - d);
		});
		munmap(map, 4096);
		close(fd);
	}
}

TEST(inputs, blockinputchangedwhileitskeptsamplesareconvertedisrefused)
{
	// Stopped while it writes its output from the decoded samples that it
	// kept, brisomet has read the input to its end once; it reads it again
	// for its digest, and the input truncated meanwhile is refused.
	scratch s;
	const bytes input = imaadpcmfile(1 << 20, 5);
	ASSERT_TRUE(writefile(s.path("in.wav"), input));
	ASSERT_TRUE(writefile(s.path("same.wav"), input));
	ASSERT_EQ(runprogram(BRISOMET, {"same.wav", "want.flt"}, s.dir).out, "");
	const bytes want = readfile(s.path("want.flt")).value_or("");
	ASSERT_EQ(want.size(), 4u * 9 * (1 << 20));
	pid_t pid = startprogram(BRISOMET, {"in.wav", "out.flt"}, s.dir);
	// The output's offset moves only once the input has been read and
	// checked, as the floats are written: the decoded samples kept before
	// that are written at offsets of their own.
	bool caught = waitfor(pid, [&](const std::vector<openfile> &files) {
		for (const openfile &f : files)
			if (f.target.rfind(s.dir + "/", 0) == 0 && f.target != s.path("in.wav") && f.pos > (1 << 20))
				return true;
		return false;
	});
	kill(pid, SIGSTOP);
	ASSERT_EQ(truncate(s.path("in.wav").c_str(), 1 << 20), 0);
	kill(pid, SIGCONT);
	runresult r = finishprogram(pid, s.dir);
	ASSERT_TRUE(caught) << "the program ended before it could be stopped";
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Input File Changed!!\nFile Problems\n");
	EXPECT_EQ(r.err, "brisomet: in.wav: its size changed while it was read\n");
	expectlisting(s.dir, {"in.wav", "same.wav", "want.flt"});
}

// The name under which a converter reads its standard input: "-", or,
// where the input needs a .wav name, a link to /dev/stdin made in `dir`.
std::string stdinname(const converter &c, const std::string &dir)
{
	if (c.anyinputname)
		return "-";
	EXPECT_EQ(symlink("/dev/stdin", (dir + "/pipe.wav").c_str()), 0);
	return "pipe.wav";
}

// Writes all of `data` to `fd`, however little the reader takes at a time.
void writeall(int fd, const bytes &data)
{
	for (std::size_t done = 0; done < data.size();) {
		ssize_t n = write(fd, data.data() + done, data.size() - done);
		ASSERT_GT(n, 0);
		done += std::size_t(n);
	}
}

// What is waiting in the pipe whose read end is `fd`, up to 64 KiB.
bytes drain(int fd)
{
	bytes got(1 << 16, '\0');
	int flags = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	ssize_t n = read(fd, got.data(), got.size());
	got.resize(std::size_t(n > 0 ? n : 0));
	return got;
}

TEST_P(faults, inputsthatcannotberewound)
{
	{
		SCOPED_TRACE("a FIFO whose writer comes late, with several blocks");
		scratch s;
		std::string fifo = "fifo" + c.inname;
		ASSERT_EQ(mkfifo(s.path(fifo).c_str(), 0644), 0);
		keepfile(s.path(c.outname));
		bytes in = c.input(300000);
		pid_t pid = startprogram(c.program, {fifo, c.outname}, s.dir);
		bool waiting = waitforfifoopen(pid);
		EXPECT_TRUE(waiting) << "the program did not wait for the FIFO's writer";
		// Without a reader in its open, a writer's open would wait for ever.
		int fd = open(s.path(fifo).c_str(), O_WRONLY | (waiting ? 0 : O_NONBLOCK));
		ASSERT_GE(fd, 0);
		writeall(fd, in);
		close(fd);
		runresult r = finishprogram(pid, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(readfile(s.path(c.outname)) == c.expected(in)) << "not the input's conversion";
		expectlisting(s.dir, {fifo, c.outname});
	}
	for (std::size_t samples : {std::size_t(0), std::size_t(500000)}) {
		SCOPED_TRACE(samples == 0 ? "a pipe of no samples" : "a pipe of several blocks");
		scratch s;
		bytes in = c.input(samples);
		std::string name = stdinname(c, s.dir);
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		pid_t pid = startprogram(c.program, {name, c.outname}, s.dir, {.stdinfd = p[0]});
		close(p[0]);
		writeall(p[1], in);
		close(p[1]);
		runresult r = finishprogram(pid, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(readfile(s.path(c.outname)) == c.expected(in)) << "not the input's conversion";
		std::vector<std::string> names = {c.outname};
		if (name != "-")
			names.push_back(name);
		expectlisting(s.dir, names);
	}
	{
		SCOPED_TRACE("a pipe killed while it is copied");
		scratch s;
		keepfile(s.path(c.outname));
		std::string name = stdinname(c, s.dir);
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		pid_t pid = startprogram(c.program, {name, c.outname}, s.dir, {.stdinfd = p[0]});
		close(p[0]);
		// More than one block of the copy, and the pipe kept open.
		writeall(p[1], c.input(200000));
		bool caught = waitfor(pid, [&](const std::vector<openfile> &files) {
			for (const openfile &f : files)
				if (f.target.rfind(s.dir + "/", 0) == 0 && f.size >= 256 * 1024)
					return true;
			return false;
		});
		kill(pid, SIGKILL);
		close(p[1]);
		runresult r = finishprogram(pid, s.dir);
		EXPECT_TRUE(caught) << "no copy of the input was seen";
		EXPECT_EQ(r.signal, SIGKILL);
		expectkept(s.path(c.outname));
		std::vector<std::string> names = {c.outname};
		if (name != "-")
			names.push_back(name);
		expectlisting(s.dir, names);
	}
}

TEST_P(faults, apipescopywhosenamewouldnotgo)
{
	// The copy is a named file beside the output (the file system makes no
	// unnamed ones), whose removal fails while it is open, as on a nearly
	// full fuse2fs. Such a copy is not used: the run fails before any
	// output is made, and its name goes once the file is closed.
	struct row {
		const char *fault;
		const char *text;
	} rows[] = {
	    {"unlinkeio", "Input/output error"},
	    {"unlinkenospc", "No space left on device"},
	    {"unlinkebusy", "Device or resource busy"},
	};
	for (const row &w : rows) {
		SCOPED_TRACE(w.fault);
		scratch s, logs;
		std::string name = stdinname(c, s.dir);
		runoptions options = faultoptions(std::string("notmpfile,") + w.fault, logs.path("log"));
		options.stdindata = c.input(5000);
		runresult r = finishprogram(startprogram(c.program, {name, c.outname}, s.dir, options), s.dir);
		std::string log = readfile(logs.path("log")).value_or("");
		if (log.find(std::string(w.fault) + "\n") == std::string::npos)
			GTEST_SKIP() << "the fault library could not reach the program (a static build): not tried";
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "Input File Not Seekable!!\nFile Problems\n");
		EXPECT_EQ(r.err, c.name + ": " + name + ": cannot be read twice, and the name of a file for a copy of it "
		                                        "could not be removed: " + w.text + "\n");
		std::vector<std::string> names;
		if (name != "-")
			names.push_back(name);
		expectlisting(s.dir, names);
	}
}

TEST_P(faults, outputsonstandardoutput)
{
	// A pipe for standard output, reached through a link to /dev/stdout
	// and, for brisomet, as "-". The bytes that come through are the
	// output's and nothing else; messages of a failure go to standard error.
	struct row {
		const char *what;
		std::string program; // whose row it is
		std::vector<std::string> args;
		const char *link; // a link to /dev/stdout to make, or ""
		bool converts;
		std::string errbegins; // what standard error begins with
	} rows[] = {
	    {"a link to /dev/stdout", "quarlend", {"in.flt", "out.wav"}, "out.wav", true, ""},
	    {"a link to /dev/stdout", "brisomet", {"in.wav", "out.flt"}, "out.flt", true, ""},
	    {"-", "brisomet", {"in.wav", "-"}, "", true, ""},
	    {"a missing input, a link to /dev/stdout", "quarlend", {"nosuch.flt", "out.wav"}, "out.wav", false,
	     "quarlend: nosuch.flt: No such file or directory\nFile Problems\n"},
	    {"a missing input, -", "brisomet", {"nosuch.wav", "-"}, "", false, "Open Input File Error!!\n"},
	    {"a refused format, -", "brisomet", {"odd.wav", "-"}, "", false, "Unsupported WAV Format!!\n"},
	};
	for (const row &w : rows) {
		if (w.program != c.name)
			continue;
		SCOPED_TRACE(w.what);
		scratch s;
		bytes in = writeinput(s);
		writefile(s.path("odd.wav"),
		          wavbytes({.chunks = {fmtchunk({.tag = 0x55, .rate = 8000, .align = 1, .bits = 0})}}));
		if (*w.link != '\0')
			ASSERT_EQ(symlink("/dev/stdout", s.path(w.link).c_str()), 0);
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		pid_t pid = startprogram(c.program, w.args, s.dir, {.stdoutfd = p[1]});
		close(p[1]);
		runresult r = finishprogram(pid, s.dir);
		bytes got = drain(p[0]);
		close(p[0]);
		EXPECT_EQ(r.status, 1);
		if (w.converts) {
			EXPECT_TRUE(got == c.expected(in)) << "not the output's bytes: " << got.size() << " bytes";
			EXPECT_EQ(r.err, "");
		} else {
			EXPECT_EQ(got, "") << "a message became data";
			EXPECT_EQ(r.err.rfind(w.errbegins, 0), 0u) << r.err;
		}
	}
}

TEST_P(faults, closedstandarddescriptors)
{
	// Closed descriptors are filled before anything is opened, so that no
	// file lands on them, and a name that leads to one is a failed open:
	// /dev/stdin is no input, /dev/stdout no output (its messages go to
	// standard error). Each where the converter takes the name.
	if (c.anyinputname) {
		scratch s;
		keepfile(s.path(c.outname));
		runresult r = finishprogram(startprogram(c.program, {"/dev/stdin", c.outname}, s.dir, {.stdinclosed = true}),
		                            s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, c.failedinput);
		expectkept(s.path(c.outname));
		expectlisting(s.dir, {c.outname});
	}
	if (c.anyoutputname) {
		scratch s;
		bytes in = writeinput(s);
		runresult r = finishprogram(startprogram(c.program, {c.inname, "/dev/stdout"}, s.dir, {.stdoutto = "closed"}),
		                            s.dir);
		EXPECT_EQ(r.status, 1);
		std::string reason = c.name + ": /dev/stdout: ";
		EXPECT_TRUE(r.err.rfind(reason, 0) == 0 && r.err.size() > reason.size() + c.failedopen.size() &&
		            r.err.compare(r.err.size() - c.failedopen.size(), c.failedopen.size(), c.failedopen) == 0)
		    << r.err;
		EXPECT_TRUE(readfile(s.path(c.inname)) == in) << "the input changed";
		expectlisting(s.dir, {c.inname});
	}
}

TEST_P(faults, unreportedfailures)
{
	// A failure whose messages cannot be seen ends with 2; a success with
	// standard output closed is still 1, and no file lands on descriptor 1.
	for (const char *to : {"closed", "/dev/full"}) {
		SCOPED_TRACE(std::string("standard output ") + to);
		scratch s;
		runresult r = finishprogram(startprogram(c.program, {c.inname, c.outname}, s.dir, {.stdoutto = to}),
		                            s.dir);
		EXPECT_EQ(r.status, 2) << "a missing input";
		expectlisting(s.dir, {});
		bytes in = writeinput(s);
		r = finishprogram(startprogram(c.program, {c.inname, c.outname}, s.dir, {.stdoutto = to}), s.dir);
		EXPECT_EQ(r.status, 1) << "a conversion";
		EXPECT_TRUE(readfile(s.path(c.outname)) == c.expected(in));
		expectlisting(s.dir, {c.inname, c.outname});
		// A file problem once the output exists: a write that fails.
		keepfile(s.path(c.outname));
		writeinput(s, 100000);
		r = finishprogram(
		    startprogram(c.program, {c.inname, c.outname}, s.dir, {.filelimit = 65536, .stdoutto = to}), s.dir);
		EXPECT_EQ(r.status, 2) << "a write that fails";
		expectkept(s.path(c.outname));
		expectlisting(s.dir, {c.inname, c.outname});
	}
}

INSTANTIATE_TEST_SUITE_P(both, faults, testing::ValuesIn(converters), convertername);

} // namespace
