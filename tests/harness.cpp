#include "harness.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/resource.h>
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
			// past the limit then fail with EFBIG.
			std::signal(SIGXFSZ, SIG_IGN);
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
