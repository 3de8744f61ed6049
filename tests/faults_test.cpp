// Real faults while both programs run: writes that fail part-way, a file
// system that fills up, a kill in the second pass, two runs on one output,
// an input that changes while it is read. Afterwards the output name holds
// the old file or the whole new one, with its permission bits, and the
// folder holds no other file. Outputs that are written in place (links,
// devices) are checked too.
#include "harness.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string problems = "File Problems\n";
const std::string writeerror = "Write Output File Error!!\n" + problems;
const std::string changed = "Input File Changed!!\n" + problems;

// One converter, its file names, inputs of a given number of samples and
// the output for an input; and an input of one value repeated, with its
// output, positive or negative.
struct converter {
	std::string program, inname, outname;
	bytes (*input)(std::size_t samples);
	std::optional<bytes> (*expected)(const bytes &input);
	bytes (*steady)(std::size_t samples, bool positive);
	bytes (*steadyoutput)(std::size_t samples, bool positive);
};

bytes repeated(const bytes &unit, std::size_t times)
{
	bytes b;
	b.reserve(unit.size() * times);
	for (std::size_t i = 0; i < times; i++)
		b += unit;
	return b;
}

bytes floatinput(std::size_t samples)
{
	std::vector<float> v(samples);
	for (std::size_t i = 0; i < samples; i++)
		v[i] = float(std::sin(double(i) * 0.01));
	return floatbytes(v);
}

bytes wavinput(std::size_t samples)
{
	std::vector<std::int16_t> v(samples);
	for (std::size_t i = 0; i < samples; i++)
		v[i] = std::int16_t(std::lround(20000 * std::sin(double(i) * 0.01)));
	return wavhead(22050, std::uint32_t(samples)) + samplebytes(v);
}

std::optional<bytes> quarlendexpected(const bytes &in)
{
	return referencewav(in, {});
}

bytes quarlendsteady(std::size_t samples, bool positive)
{
	return repeated(floatbytes({positive ? 0.5f : -0.5f}), samples);
}

bytes quarlendsteadyoutput(std::size_t samples, bool positive)
{
	return wavhead(22050, std::uint32_t(samples)) + repeated(samplebytes({std::int16_t(positive ? 32000 : -32000)}), samples);
}

bytes brisometsteady(std::size_t samples, bool positive)
{
	return wavhead(22050, std::uint32_t(samples)) + repeated(samplebytes({std::int16_t(positive ? 1000 : -1000)}), samples);
}

bytes brisometsteadyoutput(std::size_t samples, bool positive)
{
	return repeated(floatbytes({positive ? 1.0f : -1.0f}), samples);
}

const converter converters[] = {
    {QUARLEND, "in.flt", "out.wav", floatinput, quarlendexpected, quarlendsteady, quarlendsteadyoutput},
    {BRISOMET, "in.wav", "out.flt", wavinput, referencefloats, brisometsteady, brisometsteadyoutput},
};

// The names in `dir`, sorted.
std::vector<std::string> listing(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
				names.push_back(e->d_name);
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

// That `dir` holds exactly `names`, in any order: no stray file is left.
void expectlisting(const std::string &dir, std::vector<std::string> names)
{
	std::sort(names.begin(), names.end());
	EXPECT_EQ(listing(dir), names) << "in " << dir;
}

mode_t permissions(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

mode_t newfilemode()
{
	mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask;
}

// Makes `path` hold "keep" with mode 0640, as a good earlier output.
void keepfile(const std::string &path)
{
	writefile(path, "keep");
	ASSERT_EQ(chmod(path.c_str(), 0640), 0);
}

void expectkept(const std::string &path)
{
	std::optional<bytes> now = readfile(path);
	EXPECT_TRUE(now == "keep") << path << " did not keep its bytes: "
	                           << (now ? std::to_string(now->size()) + " bytes" : "missing");
	EXPECT_EQ(permissions(path), mode_t(0640)) << path;
}

// A large input that costs no disk: the converter's header, then `samples`
// samples of silence as a hole.
void sparsefile(const converter &c, const std::string &path, std::size_t samples)
{
	bytes header = c.input(0);
	writefile(path, header);
	off_t width = c.program == QUARLEND ? 4 : 2;
	ASSERT_EQ(truncate(path.c_str(), off_t(header.size()) + width * off_t(samples)), 0);
}

// What a running program has open, from /proc.
struct openfile {
	std::string target; // where the descriptor's link points
	off_t size;         // the file's size
	off_t pos;          // the descriptor's offset
};

std::vector<openfile> openfiles(pid_t pid)
{
	std::vector<openfile> files;
	std::string fds = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(fds.c_str());
	if (d == nullptr)
		return files;
	while (dirent *e = readdir(d)) {
		int fd = std::atoi(e->d_name);
		if (fd <= 2)
			continue; // standard streams, and . and ..
		std::string link = fds + "/" + e->d_name;
		char target[4096];
		ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
		struct stat st;
		if (n < 0 || stat(link.c_str(), &st) != 0)
			continue;
		openfile f = {std::string(target, std::size_t(n)), st.st_size, -1};
		// The descriptor may close while it is looked at: read with no stream
		// that throws on a failed read.
		char info[256] = "";
		int fdinfo = open(("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name).c_str(), O_RDONLY);
		if (fdinfo >= 0 && read(fdinfo, info, sizeof info - 1) > 4 && std::strncmp(info, "pos:", 4) == 0)
			f.pos = off_t(std::atoll(info + 4));
		if (fdinfo >= 0)
			close(fdinfo);
		files.push_back(f);
	}
	closedir(d);
	return files;
}

// Waits until the running program has open files for which `ready` holds;
// false when it ended first, or after a minute.
bool waitfor(pid_t pid, const std::function<bool(const std::vector<openfile> &)> &ready)
{
	for (int i = 0; i < 600000; i++) {
		siginfo_t info{};
		if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
			return false;
		if (ready(openfiles(pid)))
			return true;
		usleep(100);
	}
	return false;
}

// The output, open in `dir` under no name of the input's, with more than
// `bytes` written to it.
std::function<bool(const std::vector<openfile> &)> outputpast(const std::string &dir, const std::string &input,
                                                              off_t bytes)
{
	return [=](const std::vector<openfile> &files) {
		for (const openfile &f : files)
			if (f.target.rfind(dir + "/", 0) == 0 && f.target != input && f.size > bytes)
				return true;
		return false;
	};
}

// Runs a converter with the fault library preloaded for `faults` (none for
// ""); false, with the run's result, when the library did not make the fault
// `expected` (a static build, or a runtime that takes the call first).
bool runwithfaults(const converter &c, const std::vector<std::string> &args, const scratch &s,
                   const std::string &faults, const std::string &expected, runresult &r, long filelimit = -1)
{
	scratch logs;
	std::string log = logs.path("log");
	runoptions options = {.filelimit = filelimit};
	if (!faults.empty())
		options.environment = {"LD_PRELOAD=" FAULTSHIM, "FAULTSHIM=" + faults, "FAULTSHIMLOG=" + log,
		                       "ASAN_OPTIONS=verify_asan_link_order=0"};
	r = finishprogram(startprogram(c.program, args, s.dir, options), s.dir);
	return faults.empty() || readfile(log).value_or("").find(expected + "\n") != bytes::npos;
}

// A run whose write fails part-way, with `faults` from the fault library:
// outputs of 200 to 400 KB against a limit of 64 KiB, so that the write
// fails long after the stdio buffer has been filled. The old output, if any,
// stays, and no other file is left.
void checkwritefails(const converter &c, bool existing, const std::string &faults)
{
	SCOPED_TRACE(existing ? "an existing output" : "a new output name");
	scratch s;
	writefile(s.path(c.inname), c.input(100000));
	if (existing)
		keepfile(s.path(c.outname));
	runresult r;
	runwithfaults(c, {c.inname, c.outname}, s, faults, faults, r, 65536);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, writeerror);
	if (existing)
		expectkept(s.path(c.outname));
	expectlisting(s.dir, existing ? std::vector<std::string>{c.inname, c.outname}
	                              : std::vector<std::string>{c.inname});
}

TEST(faults, writefailspartway)
{
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		for (bool existing : {false, true})
			checkwritefails(c, existing, "");
	}
}

TEST(faults, writefailsonadevicepastthebuffer)
{
	// A device is written in place; 1100 samples are more than one stdio
	// buffer, so the failure shows in a write, not only at the flush.
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		scratch s;
		writefile(s.path(c.inname), c.input(1100));
		ASSERT_EQ(symlink("/dev/full", s.path(c.outname).c_str()), 0);
		runresult r = runprogram(c.program, {c.inname, c.outname}, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, writeerror);
	}
}

// A 1 MiB tmpfs mounted in a scratch folder, unmounted when the scope ends.
struct smalltmpfs {
	scratch s;
	bool mounted = mount("tmpfs", s.dir.c_str(), "tmpfs", 0, "size=1m") == 0;
	~smalltmpfs()
	{
		if (mounted)
			umount2(s.dir.c_str(), MNT_DETACH);
	}
};

TEST(faults, filesystemfillsup)
{
	smalltmpfs small;
	if (!small.mounted)
		GTEST_SKIP() << "cannot mount a tmpfs here (needs root): the full file system is not tried";
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		scratch s;
		// 2 MiB and 4 MiB of output for 1 MiB of room.
		writefile(s.path(c.inname), c.input(1 << 20));
		keepfile(small.s.path(c.outname));
		runresult r = runprogram(c.program, {s.path(c.inname), small.s.path(c.outname)}, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, writeerror);
		expectkept(small.s.path(c.outname));
		expectlisting(small.s.dir, {c.outname});
		std::remove(small.s.path(c.outname).c_str());
	}
}

TEST(faults, killedinthesecondpass)
{
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		scratch s;
		std::string input = s.path(c.inname);
		sparsefile(c, input, 64 << 20);
		keepfile(s.path(c.outname));
		pid_t pid = startprogram(c.program, {c.inname, c.outname}, s.dir);
		// Samples are written only in the second pass.
		bool caught = waitfor(pid, outputpast(s.dir, input, 1 << 20));
		kill(pid, SIGKILL);
		runresult r = finishprogram(pid, s.dir);
		ASSERT_TRUE(caught) << "the program ended before it could be killed";
		EXPECT_EQ(r.status, -1);
		expectkept(s.path(c.outname));
		expectlisting(s.dir, {c.inname, c.outname});
	}
}

TEST(faults, tworunsononeoutput)
{
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		scratch s;
		const std::size_t samples[2] = {8 << 20, 12 << 20};
		const std::string inputs[2] = {"a" + c.inname, "b" + c.inname};
		pid_t pids[2];
		// Both runs stopped in their second passes, so that they write at once.
		for (int i = 0; i < 2; i++) {
			writefile(s.path(inputs[i]), c.steady(samples[i], i == 0));
			pids[i] = startprogram(c.program, {inputs[i], c.outname}, s.dir);
			EXPECT_TRUE(waitfor(pids[i], outputpast(s.dir, s.path(inputs[i]), 1 << 20)));
			kill(pids[i], SIGSTOP);
		}
		kill(pids[0], SIGCONT);
		kill(pids[1], SIGCONT);
		for (pid_t pid : pids) {
			runresult r = finishprogram(pid, s.dir);
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
		}
		bytes result = readfile(s.path(c.outname)).value_or("missing");
		EXPECT_TRUE(result == c.steadyoutput(samples[0], true) || result == c.steadyoutput(samples[1], false))
		    << "the output is neither run's: " << result.size() << " bytes";
		EXPECT_EQ(permissions(s.path(c.outname)), newfilemode());
		expectlisting(s.dir, {inputs[0], inputs[1], c.outname});
	}
}

TEST(faults, inputchangeswhileread)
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
	for (const converter &c : converters) {
		for (const row &w : rows) {
			SCOPED_TRACE(c.program + ", input " + w.what);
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
}

// The name under which a converter reads its standard input: "-" for
// quarlend; for brisomet, whose input name must end in v, a link to
// /dev/stdin made in `dir`.
std::string stdinname(const converter &c, const std::string &dir)
{
	if (c.program == QUARLEND)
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

TEST(faults, inputsthatcannotberewound)
{
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		{
			SCOPED_TRACE("a FIFO whose writer comes late, with several blocks");
			scratch s;
			std::string fifo = "fifo" + c.inname;
			ASSERT_EQ(mkfifo(s.path(fifo).c_str(), 0644), 0);
			keepfile(s.path(c.outname));
			bytes in = c.input(300000);
			pid_t pid = startprogram(c.program, {fifo, c.outname}, s.dir);
			usleep(200000);
			siginfo_t info{};
			EXPECT_TRUE(waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
			    << "the program did not wait for the FIFO's writer";
			int fd = open(s.path(fifo).c_str(), O_WRONLY);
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
			SCOPED_TRACE(samples == 0 ? "an empty pipe" : "a pipe of several blocks");
			scratch s;
			bytes in = samples == 0 ? "" : c.input(samples);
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
}

TEST(faults, outputsonstandardoutput)
{
	// A pipe for standard output, reached through a link to /dev/stdout
	// and, for brisomet, as "-". The bytes that come through are the
	// output's and nothing else; messages of a failure go to standard error.
	struct row {
		const char *what;
		bool quarlend; // whose row it is
		std::vector<std::string> args;
		const char *link; // a link to /dev/stdout to make, or ""
		bool converts;
		std::string errbegins; // what standard error begins with
	} rows[] = {
	    {"a link to /dev/stdout", true, {"in.flt", "out.wav"}, "out.wav", true, ""},
	    {"a link to /dev/stdout", false, {"in.wav", "out.flt"}, "out.flt", true, ""},
	    {"-", false, {"in.wav", "-"}, "", true, ""},
	    {"a missing input, a link to /dev/stdout", true, {"nosuch.flt", "out.wav"}, "out.wav", false,
	     "quarlend: nosuch.flt: No such file or directory\nFile Problems\n"},
	    {"a missing input, -", false, {"nosuch.wav", "-"}, "", false, "Open Input File Error!!\n"},
	    {"a refused format, -", false, {"odd.wav", "-"}, "", false, "Unsupported WAV Format!!\n"},
	};
	for (const row &w : rows) {
		const converter &c = converters[w.quarlend ? 0 : 1];
		SCOPED_TRACE(c.program + ", " + w.what);
		scratch s;
		bytes in = c.input(1000);
		writefile(s.path(c.inname), in);
		writefile(s.path("odd.wav"), "RIFF" + le32(28) + "WAVE" + "fmt " + le32(16) + le16(0x55) + le16(1) +
		                                 le32(8000) + le32(8000) + le16(1) + le16(0));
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

TEST(faults, closedstandarddescriptors)
{
	// Closed descriptors are filled before anything is opened: /dev/stdin
	// is then an empty input, /dev/stdout a sink, and no file lands on them.
	scratch s;
	runresult r = finishprogram(startprogram(QUARLEND, {"/dev/stdin", "out.wav"}, s.dir, {.stdinclosed = true}),
	                            s.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(readfile(s.path("out.wav")) == quarlendexpected("")) << "not the conversion of no input";
	expectlisting(s.dir, {"out.wav"});
	bytes in = wavinput(1000);
	writefile(s.path("in.wav"), in);
	r = finishprogram(startprogram(BRISOMET, {"in.wav", "/dev/stdout"}, s.dir, {.stdoutto = "closed"}), s.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(readfile(s.path("in.wav")) == in) << "the input changed";
	expectlisting(s.dir, {"in.wav", "out.wav"});
}

TEST(faults, areplacedoutputkeepsitspermissions)
{
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		scratch s;
		bytes in = c.input(1000);
		writefile(s.path(c.inname), in);
		EXPECT_EQ(runprogram(c.program, {c.inname, "new" + c.outname}, s.dir).status, 1);
		EXPECT_EQ(permissions(s.path("new" + c.outname)), newfilemode());
		keepfile(s.path(c.outname));
		bool root = geteuid() == 0;
		if (root)
			ASSERT_EQ(chown(s.path(c.outname).c_str(), 65534, 65534), 0);
		runresult r = runprogram(c.program, {c.inname, c.outname}, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(readfile(s.path(c.outname)) == c.expected(in)) << "not replaced";
		EXPECT_EQ(permissions(s.path(c.outname)), mode_t(0640));
		struct stat st;
		ASSERT_EQ(stat(s.path(c.outname).c_str(), &st), 0);
		if (root)
			EXPECT_TRUE(st.st_uid == 65534 && st.st_gid == 65534) << "owner and group not kept";
	}
}

TEST(faults, anoutputnameofthelongestlength)
{
	// The temporary name beside the output must not be longer than it.
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		scratch s;
		bytes in = c.input(1000);
		writefile(s.path(c.inname), in);
		std::string name = std::string(255 - c.outname.size(), 'x') + c.outname;
		for (int run = 0; run < 2; run++) { // a new name, then the same replaced
			runresult r = runprogram(c.program, {c.inname, name}, s.dir);
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
			EXPECT_TRUE(readfile(s.path(name)) == c.expected(in));
		}
		expectlisting(s.dir, {c.inname, name});
	}
}

TEST(faults, linksanddevicesarewritteninplace)
{
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		scratch s;
		bytes in = c.input(1000);
		std::optional<bytes> want = c.expected(in);
		writefile(s.path(c.inname), in);

		writefile(s.path("target"), "old");
		ASSERT_EQ(symlink("target", s.path("link" + c.outname).c_str()), 0);
		EXPECT_EQ(runprogram(c.program, {c.inname, "link" + c.outname}, s.dir).status, 1);
		struct stat st;
		ASSERT_EQ(lstat(s.path("link" + c.outname).c_str(), &st), 0);
		EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the symbolic link was replaced";
		EXPECT_TRUE(readfile(s.path("target")) == want) << "the link's target was not written";

		writefile(s.path(c.outname), "old");
		ASSERT_EQ(link(s.path(c.outname).c_str(), s.path("other").c_str()), 0);
		EXPECT_EQ(runprogram(c.program, {c.inname, c.outname}, s.dir).status, 1);
		EXPECT_TRUE(readfile(s.path(c.outname)) == want);
		EXPECT_TRUE(readfile(s.path("other")) == want) << "the second link does not see the new bytes";
	}
	scratch s;
	bytes in = wavinput(1000);
	writefile(s.path("in.wav"), in);
	runresult r = runprogram(BRISOMET, {"in.wav", "/dev/stdout"}, s.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(r.out == referencefloats(in)) << "brisomet did not write to its standard output";
}

TEST(faults, anotherusersfileinastickyfolder)
{
	if (geteuid() != 0 || !std::ifstream("/usr/bin/setpriv"))
		GTEST_SKIP() << "needs root and setpriv to make a file of another user's: not tried";
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		scratch s;
		bytes in = c.input(1000);
		writefile(s.path(c.inname), in);
		// Like /tmp: anyone may write in the folder, only owners rename. The
		// output belongs to user 65534, may be written by anyone, and the
		// program runs as user 65533.
		ASSERT_EQ(mkdir(s.path("sticky").c_str(), 01777), 0);
		ASSERT_EQ(chmod(s.path("sticky").c_str(), 01777), 0);
		ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
		ASSERT_EQ(chmod(s.path(c.inname).c_str(), 0644), 0);
		const std::vector<std::string> asuser = {"--reuid=65533", "--regid=65533", "--clear-groups"};
		std::vector<std::string> reach = asuser;
		reach.insert(reach.end(), {"/usr/bin/test", "-x", c.program, "-a", "-r", s.path(c.inname)});
		if (runprogram("/usr/bin/setpriv", reach, s.dir).status != 0)
			GTEST_SKIP() << "user 65533 cannot reach " << c.program << ": not tried";
		std::string out = s.path("sticky/" + c.outname);
		writefile(out, "old");
		ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
		ASSERT_EQ(chmod(out.c_str(), 0666), 0);
		std::vector<std::string> run = asuser;
		run.insert(run.end(), {c.program, c.inname, "sticky/" + c.outname});
		runresult r = runprogram("/usr/bin/setpriv", run, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(readfile(out) == c.expected(in)) << "not written";
		struct stat st;
		ASSERT_EQ(stat(out.c_str(), &st), 0);
		EXPECT_EQ(st.st_uid, uid_t(65534)) << "the file was replaced, not written in place";
		expectlisting(s.path("sticky"), {c.outname});
	}
}

TEST(faults, permissions)
{
	if (geteuid() == 0)
		GTEST_SKIP() << "permissions do not bind root";
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		scratch s;
		bytes in = c.input(1000);
		writefile(s.path(c.inname), in);
		// No unnamed file can be made in a folder the user may not write,
		// but the file itself may be written in place.
		ASSERT_EQ(mkdir(s.path("ro").c_str(), 0755), 0);
		writefile(s.path("ro/" + c.outname), "old");
		ASSERT_EQ(chmod(s.path("ro/" + c.outname).c_str(), 0666), 0);
		ASSERT_EQ(chmod(s.path("ro").c_str(), 0555), 0);
		runresult r = runprogram(c.program, {c.inname, "ro/" + c.outname}, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(readfile(s.path("ro/" + c.outname)) == c.expected(in));
		// A file the user may not write is not replaced either.
		writefile(s.path(c.outname), "keep");
		ASSERT_EQ(chmod(s.path(c.outname).c_str(), 0444), 0);
		r = runprogram(c.program, {c.inname, c.outname}, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(readfile(s.path(c.outname)).value_or("missing"), "keep");
	}
}

// What a converter prints when its output cannot be created.
std::string failedopen(const converter &c)
{
	return c.program == QUARLEND ? "Open Output File Error!!\n" + problems : problems;
}

// A scratch folder for a file system mounted on it, unmounted when the scope
// ends if it was.
struct mounted {
	scratch s;
	bool done = false;
	~mounted()
	{
		if (done)
			umount2(s.dir.c_str(), MNT_DETACH);
	}
};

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
// the file system at `dir` after putting an old output of each converter
// there.
void checkfull(const std::string &dir)
{
	keepfile(dir + "/out.wav");
	keepfile(dir + "/out.flt");
	fillup(dir);
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		scratch s;
		writefile(s.path(c.inname), c.input(10000));
		std::vector<std::string> before = listing(dir);
		runresult r = runprogram(c.program, {s.path(c.inname), dir + "/" + c.outname}, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, failedopen(c));
		expectkept(dir + "/" + c.outname);
		EXPECT_EQ(listing(dir), before);
	}
}

TEST(faults, noinodeleft)
{
	mounted fs;
	fs.done = mount("tmpfs", fs.s.dir.c_str(), "tmpfs", 0, "size=4m,nr_inodes=32") == 0;
	if (!fs.done)
		GTEST_SKIP() << "cannot mount a tmpfs here (needs root): not tried";
	checkfull(fs.s.dir);
}

TEST(faults, fullxfs)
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
	checkfull(fs.s.dir);
}

TEST(faults, nounnamedfiles)
{
	// The file system accepts no O_TMPFILE: a hidden named file takes its
	// place, and is gone whether the run succeeds or fails.
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		for (bool existing : {false, true}) {
			SCOPED_TRACE(existing ? "an existing output" : "a new output name");
			scratch s;
			bytes in = c.input(1000);
			writefile(s.path(c.inname), in);
			if (existing)
				keepfile(s.path(c.outname));
			runresult r;
			if (!runwithfaults(c, {c.inname, c.outname}, s, "notmpfile", "notmpfile", r))
				GTEST_SKIP() << "the preloaded library could not refuse O_TMPFILE in this build: not tried";
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
			EXPECT_TRUE(readfile(s.path(c.outname)) == c.expected(in));
			EXPECT_EQ(permissions(s.path(c.outname)), existing ? mode_t(0640) : newfilemode());
			expectlisting(s.dir, {c.inname, c.outname});

			// A write that fails part-way removes the named file.
			checkwritefails(c, existing, "notmpfile");
		}
	}
}

TEST(faults, asignalwhiletheoutputisnamed)
{
	// SIGINT arrives inside the link or the rename that give the output its
	// name. It waits until the name is given: the run then ends by it, with
	// the whole new output in place and no temporary name left.
	struct row {
		const char *what, *faults;
		bool existing;
	} rows[] = {
	    {"in the link to a free name", "signalinlink", false},
	    {"in the link to a temporary name", "signalinlink", true},
	    {"in the rename over the old output", "signalinrename", true},
	    {"in the rename of a named temporary file", "signalinrename,notmpfile", true},
	    {"in the rename of a named temporary file to a free name", "signalinrename,notmpfile", false},
	};
	for (const converter &c : converters) {
		for (const row &w : rows) {
			SCOPED_TRACE(c.program + ", SIGINT " + w.what);
			scratch s;
			bytes in = c.input(1000);
			writefile(s.path(c.inname), in);
			if (w.existing)
				keepfile(s.path(c.outname));
			runresult r;
			std::string fault = std::string(w.faults).substr(0, std::string(w.faults).find(','));
			if (!runwithfaults(c, {c.inname, c.outname}, s, w.faults, fault, r))
				GTEST_SKIP() << "the preloaded library could not act in this build: not tried";
			EXPECT_EQ(r.signal, SIGINT);
			EXPECT_TRUE(readfile(s.path(c.outname)) == c.expected(in)) << "the new output is not in place";
			expectlisting(s.dir, {c.inname, c.outname});
		}
	}
}

TEST(faults, atemporarynamealreadytaken)
{
	// Another user made the first temporary name beforehand: it is left
	// alone, and another name is taken.
	const std::string taken = ".0000000000000000.tmp";
	for (const converter &c : converters) {
		for (const char *faults : {"fixedrandom", "fixedrandom,notmpfile"}) {
			SCOPED_TRACE(c.program + ", " + faults);
			scratch s;
			bytes in = c.input(1000);
			writefile(s.path(c.inname), in);
			keepfile(s.path(c.outname));
			writefile(s.path(taken), "theirs");
			runresult r;
			if (!runwithfaults(c, {c.inname, c.outname}, s, faults, "fixedrandom", r))
				GTEST_SKIP() << "the preloaded library could not fix getrandom in this build: not tried";
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
			EXPECT_TRUE(readfile(s.path(c.outname)) == c.expected(in));
			EXPECT_EQ(readfile(s.path(taken)), "theirs");
			expectlisting(s.dir, {c.inname, c.outname, taken});
		}
	}
}

TEST(faults, anoutputpathnearpathmax)
{
	// 4,090 bytes of path, in folders of 200 characters.
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		scratch s;
		bytes in = c.input(1000);
		writefile(s.path(c.inname), in);
		std::string folder = ".";
		while (folder.size() + 201 + 1 + 20 < 4090)
			folder += "/" + std::string(200, 'd');
		ASSERT_EQ(std::system(("cd '" + s.dir + "' && mkdir -p " + folder).c_str()), 0);
		std::string name = folder + "/" + std::string(4090 - folder.size() - 1 - c.outname.size(), 'n') + c.outname;
		ASSERT_EQ(name.size(), 4090u);
		for (int run = 0; run < 2; run++) { // a new name, then the same replaced
			runresult r = runprogram(c.program, {c.inname, name}, s.dir);
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
		}
		int dir = open(s.dir.c_str(), O_RDONLY | O_DIRECTORY);
		ASSERT_EQ(fchdir(dir) == 0 && chdir(folder.c_str()) == 0, true);
		std::string base = name.substr(folder.size() + 1);
		EXPECT_TRUE(readfile(base) == c.expected(in));
		expectlisting(".", {base});
		ASSERT_EQ(chdir("/"), 0);
		close(dir);
	}
}

TEST(faults, anoutputfifo)
{
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		scratch s;
		bytes in = c.input(1000);
		writefile(s.path(c.inname), in);
		ASSERT_EQ(mkfifo(s.path(c.outname).c_str(), 0644), 0);
		// Nobody reads: the open fails at once. A run still going after ten
		// seconds waits for a reader.
		pid_t pid = startprogram(c.program, {c.inname, c.outname}, s.dir);
		bool ended = false;
		for (int i = 0; i < 10000 && !ended; i++) {
			siginfo_t info{};
			ended = waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
			if (!ended)
				usleep(1000);
		}
		if (!ended)
			kill(pid, SIGKILL);
		runresult r = finishprogram(pid, s.dir);
		EXPECT_TRUE(ended) << "the program waited for a reader";
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, failedopen(c));
		expectlisting(s.dir, {c.inname, c.outname});

		// With a reader, it is written in place; the output fits in the
		// pipe. quarlend's header holds the final sizes from the start.
		int reader = open(s.path(c.outname).c_str(), O_RDONLY | O_NONBLOCK);
		ASSERT_GE(reader, 0);
		r = runprogram(c.program, {c.inname, c.outname}, s.dir);
		bytes got(1 << 16, '\0');
		ssize_t n = read(reader, got.data(), got.size());
		close(reader);
		got.resize(std::size_t(n > 0 ? n : 0));
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(got == c.expected(in));
	}
}

TEST(faults, unreportedfailures)
{
	// A failure whose messages cannot be seen ends with 2; a success with
	// standard output closed is still 1, and no file lands on descriptor 1.
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		for (const char *to : {"closed", "/dev/full"}) {
			SCOPED_TRACE(std::string("standard output ") + to);
			scratch s;
			runresult r = finishprogram(startprogram(c.program, {c.inname, c.outname}, s.dir, {.stdoutto = to}),
			                            s.dir);
			EXPECT_EQ(r.status, 2) << "a missing input";
			expectlisting(s.dir, {});
			bytes in = c.input(1000);
			writefile(s.path(c.inname), in);
			r = finishprogram(startprogram(c.program, {c.inname, c.outname}, s.dir, {.stdoutto = to}), s.dir);
			EXPECT_EQ(r.status, 1) << "a conversion";
			EXPECT_TRUE(readfile(s.path(c.outname)) == c.expected(in));
			expectlisting(s.dir, {c.inname, c.outname});
			// A file problem once the output exists: a write that fails.
			keepfile(s.path(c.outname));
			writefile(s.path(c.inname), c.input(100000));
			r = finishprogram(
			    startprogram(c.program, {c.inname, c.outname}, s.dir, {.filelimit = 65536, .stdoutto = to}), s.dir);
			EXPECT_EQ(r.status, 2) << "a write that fails";
			expectkept(s.path(c.outname));
			expectlisting(s.dir, {c.inname, c.outname});
		}
	}
}

// A FUSE file system that `command` mounts on a scratch folder (the
// command's last argument), unmounted when the scope ends.
struct fusemount {
	scratch s;
	bool done;
	explicit fusemount(const std::string &command)
	    : done(std::system((command + " '" + s.dir + "' >/dev/null 2>&1").c_str()) == 0)
	{
	}
	~fusemount()
	{
		if (done)
			(void)!std::system(("fusermount -u -z '" + s.dir + "' 2>/dev/null").c_str());
	}
};

// A file system image of `size`, made by the command `mkfs` (from Debian's
// `mkfspackage`), mounted by the FUSE `tool` (from `package`) with
// `options`; `why` says why it could not be, or is "".
struct fuseimage {
	scratch image;
	std::string why;
	std::unique_ptr<fusemount> fs;
	fuseimage(const std::string &tool, const std::string &package, const std::string &mkfs,
	          const std::string &mkfspackage, const char *size, const std::string &options);
};

// Why FUSE file systems made by `tool` cannot be tried here, or "".
std::string nofuse(const std::string &tool, const std::string &package)
{
	if (access("/dev/fuse", R_OK | W_OK) != 0)
		return "/dev/fuse is missing or closed to this user";
	if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0)
		return "needs " + tool + " (Debian: " + package + ")";
	return "";
}

fuseimage::fuseimage(const std::string &tool, const std::string &package, const std::string &mkfs,
                     const std::string &mkfspackage, const char *size, const std::string &options)
    : why(nofuse(tool, package))
{
	std::string program = mkfs.substr(0, mkfs.find(' '));
	if (why.empty() && std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) != 0)
		why = "needs " + program + " (Debian: " + mkfspackage + ")";
	std::string img = image.path("fs.img");
	if (why.empty() &&
	    std::system(("truncate -s " + std::string(size) + " '" + img + "' && " + mkfs + " '" + img + "' >/dev/null").c_str()) != 0)
		why = program + " failed";
	if (why.empty()) {
		fs = std::make_unique<fusemount>(tool + " " + options + " '" + img + "'");
		if (!fs->done)
			why = tool + " could not mount here";
	}
}

// That `dir` comes to hold exactly `names` within a few seconds: FUSE file
// systems finish a close after the program has ended.
void expectsettled(const std::string &dir, std::vector<std::string> names)
{
	std::sort(names.begin(), names.end());
	for (int i = 0; i < 300 && listing(dir) != names; i++)
		usleep(10000);
	EXPECT_EQ(listing(dir), names) << "in " << dir;
}

TEST(faults, anoutputpathlongerthanpathmaxnamingtheinput)
{
	// The whole path is too long to look up; its folder and last name are
	// not. Taking the first failure for a free name would rename the output
	// over the input.
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		scratch s;
		bytes in = c.input(1000);
		writefile(s.path("take.wav"), in);
		std::string name = "take.wav";
		while (name.size() < PATH_MAX)
			name = "./" + name;
		runresult r = runprogram(c.program, {"take.wav", name}, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "Input And Output Are The Same File!!\n" + problems);
		EXPECT_TRUE(readfile(s.path("take.wav")) == in) << "the input did not keep its bytes";
		expectlisting(s.dir, {"take.wav"});
	}
}

TEST(faults, inputchangedthroughasharedmapping)
{
	// A write through a shared mapping to a page that is dirty already
	// changes neither the modification nor the change time. On a tmpfs
	// where one can be mounted, since nothing there writes pages back (and
	// makes the next write change the times). The samples end 300 past a
	// whole number of reads: the last byte lies in the final part of a read
	// short of 1 KiB, which the pass folds, the byte 2 KiB before the end in
	// a whole 1 KiB of the read before, which the kernels fold.
	mounted fs;
	fs.done = mount("tmpfs", fs.s.dir.c_str(), "tmpfs", 0, "size=512m") == 0;
	for (const converter &c : converters) {
		for (off_t fromend : {1, 2048}) {
			SCOPED_TRACE(c.program);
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
			ASSERT_EQ(fstat(fd, &st), 0);
			pid_t pid = startprogram(c.program, {c.inname, c.outname}, s.dir);
			bool caught = waitfor(pid, outputpast(s.dir, input, 1 << 20));
			kill(pid, SIGSTOP);
			*byte = 0x7f;
			struct stat now;
			ASSERT_EQ(fstat(fd, &now), 0);
			kill(pid, SIGCONT);
			runresult r = finishprogram(pid, s.dir);
			munmap(map, 4096);
			close(fd);
			ASSERT_TRUE(caught) << "the program ended before it could be stopped";
			ASSERT_TRUE(now.st_mtim.tv_sec == st.st_mtim.tv_sec && now.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
			            now.st_ctim.tv_sec == st.st_ctim.tv_sec && now.st_ctim.tv_nsec == st.st_ctim.tv_nsec)
			    << "the mapped write changed the input's times: not the fault meant";
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, changed);
			expectkept(s.path(c.outname));
			expectlisting(s.dir, {c.inname, c.outname});
		}
	}
}

// Ends a run with `sig` while its output is a named temporary file past
// 1 MiB in `dir`; whatever the signal, the old output stays and no other
// file is left. With `faults`, the fault library makes the temporary file
// named (see runwithfaults); false when it could not.
bool checksignalled(const converter &c, const std::string &dir, int sig, const std::string &faults)
{
	SCOPED_TRACE(strsignal(sig));
	scratch s, logs;
	std::string input = s.path(c.inname);
	sparsefile(c, input, 64 << 20);
	keepfile(dir + "/" + c.outname);
	runoptions options;
	if (!faults.empty())
		options.environment = {"LD_PRELOAD=" FAULTSHIM, "FAULTSHIM=" + faults, "FAULTSHIMLOG=" + logs.path("log"),
		                       "ASAN_OPTIONS=verify_asan_link_order=0"};
	pid_t pid = startprogram(c.program, {input, dir + "/" + c.outname}, s.dir, options);
	bool caught = waitfor(pid, outputpast(dir, input, 1 << 20));
	kill(pid, sig);
	runresult r = finishprogram(pid, s.dir);
	if (!faults.empty() && readfile(logs.path("log")).value_or("").find(faults + "\n") == bytes::npos)
		return false;
	EXPECT_TRUE(caught) << "the program ended before the signal";
	EXPECT_EQ(r.signal, sig);
	expectkept(dir + "/" + c.outname);
	expectsettled(dir, {c.outname});
	std::remove((dir + "/" + c.outname).c_str());
	return true;
}

const int endingsignals[] = {SIGINT, SIGTERM, SIGHUP};

TEST(faults, asignalwhileanamedtemporaryfileiswritten)
{
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		for (int sig : endingsignals) {
			scratch s;
			if (!checksignalled(c, s.dir, sig, "notmpfile"))
				GTEST_SKIP() << "the preloaded library could not refuse O_TMPFILE in this build: not tried";
		}
	}
}

TEST(faults, asignalwhileanamedtemporaryfileiswrittenonbindfs)
{
	// bindfs makes no unnamed files: the output is a named temporary file.
	std::string why = nofuse("bindfs", "bindfs");
	if (!why.empty())
		GTEST_SKIP() << why << ": not tried";
	scratch source;
	fusemount fs("bindfs '" + source.dir + "'");
	if (!fs.done)
		GTEST_SKIP() << "bindfs could not mount here: not tried";
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		for (int sig : endingsignals)
			checksignalled(c, fs.s.dir, sig, "");
	}
}

TEST(faults, fullfuse2fs)
{
	// fuse2fs makes no unnamed files either, and on a full file system it
	// may refuse to remove the named temporary file until a close it
	// finishes in the background has freed room. Runs one after another
	// on the full file system, each with a write that fails.
	fuseimage ext4("fuse2fs", "fuse2fs", "mkfs.ext4 -q -F", "e2fsprogs", "4M", "-o fakeroot");
	if (!ext4.why.empty())
		GTEST_SKIP() << ext4.why << ": not tried";
	const fusemount &fs = *ext4.fs;
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		scratch s;
		// 4 MiB of output or more for under 3 MiB of room.
		writefile(s.path(c.inname), c.input(2 << 20));
		keepfile(fs.s.path(c.outname));
		for (int run = 0; run < 4; run++) {
			SCOPED_TRACE("run " + std::to_string(run));
			runresult r = runprogram(c.program, {s.path(c.inname), fs.s.path(c.outname)}, s.dir);
			EXPECT_EQ(r.status, 1);
			EXPECT_TRUE(r.out == writeerror || r.out == failedopen(c)) << r.out;
			expectkept(fs.s.path(c.outname));
			expectsettled(fs.s.dir, {"lost+found", c.outname});
		}
		std::remove(fs.s.path(c.outname).c_str());
	}
}

TEST(faults, anexistingoutputonfusevfat)
{
	// fusefat has no fchmod (ENOSYS) and no unnamed files: the old output
	// is still replaced, through a named temporary file.
	fuseimage vfat("fusefat", "fusefat", "mkfs.vfat", "dosfstools", "8M", "-o rw+");
	if (!vfat.why.empty())
		GTEST_SKIP() << vfat.why << ": not tried";
	const fusemount &fs = *vfat.fs;
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		scratch s;
		bytes in = c.input(1000);
		writefile(s.path(c.inname), in);
		writefile(fs.s.path(c.outname), "old");
		runresult r = runprogram(c.program, {s.path(c.inname), fs.s.path(c.outname)}, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(readfile(fs.s.path(c.outname)) == c.expected(in)) << "not replaced";
		expectsettled(fs.s.dir, {c.outname});
		std::remove(fs.s.path(c.outname).c_str());
	}
}

// Sets fs.protected_symlinks to `value` for the scope, where it can, so that
// the kernel does not do what the programs must.
struct symlinkprotection {
	std::optional<bytes> before = readfile("/proc/sys/fs/protected_symlinks");
	bool set;
	explicit symlinkprotection(const char *value) : set(before && writefile("/proc/sys/fs/protected_symlinks", value))
	{
	}
	~symlinkprotection()
	{
		if (set)
			writefile("/proc/sys/fs/protected_symlinks", *before);
	}
};

TEST(faults, alinkplantedinastickyfolder)
{
	if (geteuid() != 0 || !std::ifstream("/usr/bin/setpriv"))
		GTEST_SKIP() << "needs root and setpriv to plant another user's link: not tried";
	symlinkprotection unprotected("0");
	for (const converter &c : converters) {
		SCOPED_TRACE(c.program);
		scratch s;
		bytes in = c.input(1000);
		writefile(s.path(c.inname), in);
		// Like /tmp, and root's file that a link of user 65534's points to.
		ASSERT_EQ(mkdir(s.path("sticky").c_str(), 01777), 0);
		ASSERT_EQ(chmod(s.path("sticky").c_str(), 01777), 0);
		ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
		writefile(s.path("rootfile"), "root's");
		std::string link = s.path("sticky/" + c.outname);
		runresult planted = runprogram("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
		                                                    "/bin/ln", "-s", s.path("rootfile"), link}, s.dir);
		if (planted.status != 0)
			GTEST_SKIP() << "user 65534 cannot make a link in " << s.path("sticky") << ": not tried";
		runresult r = runprogram(c.program, {c.inname, "sticky/" + c.outname}, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, failedopen(c));
		EXPECT_EQ(readfile(s.path("rootfile")), "root's") << "the planted link was followed";
		struct stat st;
		ASSERT_EQ(lstat(link.c_str(), &st), 0);
		EXPECT_TRUE(S_ISLNK(st.st_mode) && st.st_uid == 65534) << "the link was replaced";
		// A link of the user's own in the same folder is followed.
		std::string own = s.path("sticky/own" + c.outname);
		ASSERT_EQ(symlink(s.path("rootfile").c_str(), own.c_str()), 0);
		r = runprogram(c.program, {c.inname, "sticky/own" + c.outname}, s.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(readfile(s.path("rootfile")) == c.expected(in)) << "the user's own link was not followed";
	}
}

} // namespace
