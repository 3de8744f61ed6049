// Running the programs for the end-to-end tests, and the fault tests'
// helpers.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// The files in `dir` that catch a program's standard output and error.
static std::string capturepath(const std::string &dir, pid_t pid, const char *stream)
{
	return dir + "/." + stream + "-" + std::to_string(pid);
}

pid_t startprogram(const std::string &program, const std::vector<std::string> &args,
                   const std::string &dir, const runoptions &options)
{
	int pipefd[2] = {-1, -1};
	if (options.stdindata) {
		const bytes &data = *options.stdindata;
		if (pipe(pipefd) != 0 || data.size() > 65536)
			std::abort(); // the whole input must fit in the pipe before the child runs
		if (write(pipefd[1], data.data(), data.size()) != ssize_t(data.size()))
			std::abort();
		close(pipefd[1]);
	}
	pid_t pid = fork();
	if (pid == 0) {
		int in = options.stdinfd >= 0 ? options.stdinfd
		         : options.stdindata  ? pipefd[0]
		                              : open("/dev/null", O_RDONLY);
		int out = open(capturepath(dir, getpid(), "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int err = open(capturepath(dir, getpid(), "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0)
			_exit(127);
		if (options.stdoutfd >= 0) {
			close(out);
			out = options.stdoutfd;
		} else if (!options.stdoutto.empty() && options.stdoutto != "closed") {
			close(out);
			out = open(options.stdoutto.c_str(), O_WRONLY);
			if (out < 0)
				_exit(127);
		}
		dup2(in, 0);
		dup2(out, 1);
		dup2(err, 2);
		if (options.stdoutto == "closed")
			close(1);
		if (options.stdinclosed)
			close(0);
		for (const std::string &setting : options.environment)
			putenv(const_cast<char *>(setting.c_str()));
		// The program sees its standard streams and nothing else of the test's.
		close_range(3, ~0u, 0);
		if (options.filelimit >= 0) {
			// Ignored, SIGXFSZ stays ignored in the program, whose writes
			// past the limit then fail with EFBIG; at its default, it is
			// the program's own to ignore.
			std::signal(SIGXFSZ, options.filelimitsignal ? SIG_DFL : SIG_IGN);
			struct rlimit limit = {rlim_t(options.filelimit), rlim_t(options.filelimit)};
			if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
				_exit(127);
		}
		std::vector<char *> argv;
		argv.push_back(const_cast<char *>(program.c_str()));
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(program.c_str(), argv.data());
		_exit(127);
	}
	if (options.stdindata)
		close(pipefd[0]);
	return pid;
}

runresult finishprogram(pid_t pid, const std::string &dir)
{
	int wstatus = 0;
	for (int waited = 0; waitpid(pid, &wstatus, WNOHANG) == 0; waited++) {
		if (waited == 120000) {
			ADD_FAILURE() << "the program still ran after two minutes and was killed";
			kill(pid, SIGKILL);
			waitpid(pid, &wstatus, 0);
			break;
		}
		usleep(1000);
	}
	runresult r;
	r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
	r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
	std::string outpath = capturepath(dir, pid, "stdout"), errpath = capturepath(dir, pid, "stderr");
	r.out = readfile(outpath).value_or("");
	r.err = readfile(errpath).value_or("");
	std::remove(outpath.c_str());
	std::remove(errpath.c_str());
	return r;
}

runresult runprogram(const std::string &program, const std::vector<std::string> &args,
                     const std::string &dir, const std::optional<bytes> &stdindata)
{
	return finishprogram(startprogram(program, args, dir, {.stdindata = stdindata}), dir);
}

stdoutcapture::stdoutcapture()
{
	int p[2];
	std::fflush(stdout);
	saved = dup(1);
	if (saved < 0 || pipe(p) != 0 || dup2(p[1], 1) < 0) {
		std::perror("stdoutcapture");
		std::abort();
	}
	close(p[1]);
	readend = p[0];
	reader = std::thread([this] {
		char buf[4096];
		for (ssize_t n; (n = read(readend, buf, sizeof buf)) != 0;)
			if (n > 0)
				got.append(buf, std::size_t(n));
			else if (errno != EINTR)
				break;
	});
}

std::string stdoutcapture::take()
{
	if (saved >= 0) {
		// The pipe's last write end closes here, which ends the reader.
		std::fflush(stdout);
		dup2(saved, 1);
		close(saved);
		saved = -1;
		reader.join();
		close(readend);
	}
	return got;
}

stdoutcapture::~stdoutcapture()
{
	take();
}

std::string firstdifference(const bytes &expected, const bytes &actual)
{
	std::size_t i = 0;
	while (i < expected.size() && i < actual.size() && expected[i] == actual[i])
		i++;
	if (i == expected.size() && i == actual.size())
		return "identical";
	std::ostringstream s;
	s << "sizes " << expected.size() << " and " << actual.size() << ", first difference at byte " << i;
	return s.str();
}

void expectreasonline(const std::string &err, const std::string &program, const std::vector<std::string> &files)
{
	std::string name = program.substr(program.rfind('/') + 1) + ": ";
	bool oneline = !err.empty() && err.find('\n') == err.size() - 1;
	bool named = false;
	for (const std::string &f : files)
		named = named || (err.rfind(name + f + ": ", 0) == 0 && err.size() > name.size() + f.size() + 3);
	EXPECT_TRUE(oneline && named) << "not one reason line naming a file of " << name << ": \"" << err << "\"";
}

void checkcase(const std::string &program, const std::string &inname, const std::string &outname,
               const convcase &c)
{
	SCOPED_TRACE(c.what);
	scratch s;
	if (c.input)
		writefile(s.path(inname), *c.input);
	if (!c.setup.empty())
		ASSERT_EQ(std::system(("cd '" + s.dir + "' && " + c.setup).c_str()), 0) << c.setup;
	runresult r = runprogram(program, c.args, s.dir, c.stdindata);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.out, c.out);
	std::string name = program.substr(program.rfind('/') + 1);
	const std::string problems = "File Problems\n";
	bool failed = c.out.size() >= problems.size() && c.out.compare(c.out.size() - problems.size(), problems.size(), problems) == 0;
	if (c.reason)
		EXPECT_EQ(r.err, name + ": " + *c.reason + "\n");
	else if (failed && c.err.empty())
		expectreasonline(r.err, program, c.args);
	else
		EXPECT_EQ(r.err, c.err);
	std::string checked = c.outname.empty() ? outname : c.outname;
	if (checked != "-") {
		std::optional<bytes> result = readfile(s.path(checked));
		if (!c.result)
			EXPECT_FALSE(result.has_value()) << checked << " exists";
		else if (!result)
			ADD_FAILURE() << checked << " is missing";
		else
			EXPECT_EQ(*result, *c.result) << checked << ": " << firstdifference(*c.result, *result);
	}
	// An input the case made unreadable cannot be compared.
	std::string input = s.path(inname);
	if (c.input && access(input.c_str(), R_OK) == 0)
		EXPECT_EQ(readfile(input).value_or("missing"), *c.input) << "input changed";
}

bool installed(const std::string &tool)
{
	return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string capture(const std::string &dir, const std::string &command)
{
	std::FILE *p = popen(("cd '" + dir + "' && " + command).c_str(), "r");
	if (p == nullptr)
		return "failed: popen";
	std::string out;
	char buf[4096];
	std::size_t n;
	while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	int status = pclose(p);
	return status == 0 ? out : "failed: " + command;
}

static bytes repeated(const bytes &unit, std::size_t times)
{
	bytes b;
	b.reserve(unit.size() * times);
	for (std::size_t i = 0; i < times; i++)
		b += unit;
	return b;
}

static bytes floatinput(std::size_t samples)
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

static std::optional<bytes> quarlendexpected(const bytes &in)
{
	return referencewav(in, {});
}

// brisomet's output for the plain 16-bit WAV files that these tests make:
// the samples after the 44-byte header, each divided by the peak.
static std::optional<bytes> brisometexpected(const bytes &in)
{
	// wavinput's files, or what is no WAV file at all.
	if (in.size() < 12 || in.compare(0, 4, "RIFF") != 0 || in.compare(8, 4, "WAVE") != 0)
		return std::nullopt;
	std::vector<double> v;
	for (std::size_t i = 44; i + 2 <= in.size(); i += 2)
		v.push_back(std::int16_t(std::uint16_t(std::uint8_t(in[i]) | std::uint8_t(in[i + 1]) << 8)));
	return dividedbypeak(v, false);
}

static bytes quarlendsteady(std::size_t samples, bool positive)
{
	return repeated(floatbytes({positive ? 0.5f : -0.5f}), samples);
}

static bytes quarlendsteadyoutput(std::size_t samples, bool positive)
{
	return wavhead(22050, std::uint32_t(samples)) + repeated(samplebytes({std::int16_t(positive ? 32000 : -32000)}), samples);
}

static bytes brisometsteady(std::size_t samples, bool positive)
{
	return wavhead(22050, std::uint32_t(samples)) + repeated(samplebytes({std::int16_t(positive ? 1000 : -1000)}), samples);
}

static bytes brisometsteadyoutput(std::size_t samples, bool positive)
{
	return repeated(floatbytes({positive ? 1.0f : -1.0f}), samples);
}

const converter converters[2] = {
    {.name = "quarlend", .program = QUARLEND, .inname = "in.flt", .outname = "out.wav", .width = 4,
     .failedinput = "File Problems\n", .failedopen = "Open Output File Error!!\nFile Problems\n",
     .anyinputname = true, .anyoutputname = false, .input = floatinput, .expected = quarlendexpected,
     .steady = quarlendsteady, .steadyoutput = quarlendsteadyoutput},
    {.name = "brisomet", .program = BRISOMET, .inname = "in.wav", .outname = "out.flt", .width = 2,
     .failedinput = "Open Input File Error!!\nFile Problems\n", .failedopen = "File Problems\n",
     .anyinputname = false, .anyoutputname = true, .input = wavinput, .expected = brisometexpected,
     .steady = brisometsteady, .steadyoutput = brisometsteadyoutput},
};

std::string convertername(const testing::TestParamInfo<converter> &info)
{
	return info.param.name;
}

void PrintTo(const converter &c, std::ostream *os)
{
	*os << c.name;
}

void sparsefile(const converter &c, const std::string &path, std::size_t samples)
{
	bytes header = c.input(0);
	writefile(path, header);
	ASSERT_EQ(truncate(path.c_str(), off_t(header.size()) + c.width * off_t(samples)), 0);
}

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

void expectlisting(const std::string &dir, std::vector<std::string> names)
{
	std::sort(names.begin(), names.end());
	EXPECT_EQ(listing(dir), names) << "in " << dir;
}

void expectsettled(const std::string &dir, std::vector<std::string> names)
{
	std::sort(names.begin(), names.end());
	for (int i = 0; i < 300 && listing(dir) != names; i++)
		usleep(10000);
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

bool ended(pid_t pid)
{
	siginfo_t info{};
	return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

bool waitfor(pid_t pid, const std::function<bool(const std::vector<openfile> &)> &ready)
{
	for (int i = 0; i < 600000; i++) {
		if (ended(pid))
			return false;
		if (ready(openfiles(pid)))
			return true;
		usleep(100);
	}
	return false;
}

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

runoptions faultoptions(const std::string &faults, const std::string &log)
{
	return {.environment = {"LD_PRELOAD=" FAULTSHIM, "FAULTSHIM=" + faults, "FAULTSHIMLOG=" + log,
	                        "ASAN_OPTIONS=verify_asan_link_order=0"}};
}

int pausedat(pid_t pid, const std::string &pause)
{
	int hold = -1;
	while (hold < 0 && !ended(pid)) {
		hold = open(pause.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		if (hold < 0)
			usleep(100);
	}
	return hold;
}

faultedrun runwithfaults(const converter &c, const scratch &s, const std::string &faults, long filelimit)
{
	scratch logs;
	runoptions options = faults.empty() ? runoptions{} : faultoptions(faults, logs.path("log"));
	options.filelimit = filelimit;
	runresult r = finishprogram(startprogram(c.program, {c.inname, c.outname}, s.dir, options), s.dir);
	return {r, readfile(logs.path("log")).value_or("")};
}

bool made(const faultedrun &run, const std::string &fault)
{
	return run.log.find(fault + "\n") != std::string::npos;
}

mounted::~mounted()
{
	if (done)
		umount2(s.dir.c_str(), MNT_DETACH);
}

bool tmpfs(mounted &fs, const char *options)
{
	fs.done = mount("tmpfs", fs.s.dir.c_str(), "tmpfs", 0, options) == 0;
	return fs.done;
}

fusemount::fusemount(const std::string &command)
    : done(std::system((command + " '" + s.dir + "' >/dev/null 2>&1").c_str()) == 0)
{
}

fusemount::~fusemount()
{
	if (done)
		(void)!std::system(("fusermount -u -z '" + s.dir + "' 2>/dev/null").c_str());
}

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

void checkwritefails(const converter &c, bool existing, const std::string &faults)
{
	SCOPED_TRACE(existing ? "an existing output" : "a new output name");
	scratch s;
	writefile(s.path(c.inname), c.input(100000));
	if (existing)
		keepfile(s.path(c.outname));
	runresult r = runwithfaults(c, s, faults, 65536).r;
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Write Output File Error!!\nFile Problems\n");
	if (existing)
		expectkept(s.path(c.outname));
	expectlisting(s.dir, existing ? std::vector<std::string>{c.inname, c.outname}
	                              : std::vector<std::string>{c.inname});
}

// ---- Standard streams, FIFOs and other users ----

bool waitforfifoopen(pid_t pid)
{
	std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
	for (int i = 0; i < 600000; i++) {
		if (ended(pid))
			return false;
		std::string where = readfile(wchan).value_or("");
		if (where == "wait_for_partner" || where == "fifo_open")
			return true;
		usleep(100);
	}
	return false;
}
