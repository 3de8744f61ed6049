// What the fuzz targets share: a scratch folder for the files of a run, and
// running a converter's main in this process on a list of arguments.
#ifndef FUZZING_H
#define FUZZING_H

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

// A failed expectation is a crash, which libFuzzer reports with its input.
inline void require(bool ok)
{
	if (!ok)
		__builtin_trap();
}

// Names the input and output files of the runs, in a new scratch folder
// that is removed when the fuzzer exits.
inline void scratchfiles(std::string &input, const char *inname, std::string &output, const char *outname)
{
	static std::string dir, in, out;
	const char *base = std::getenv("TMPDIR");
	dir = std::string(base != nullptr ? base : "/tmp") + "/fuzz.XXXXXX";
	require(mkdtemp(dir.data()) != nullptr);
	input = in = dir + "/" + inname;
	output = out = dir + "/" + outname;
	std::atexit([] {
		std::remove(in.c_str());
		std::remove(out.c_str());
		rmdir(dir.c_str());
	});
}

inline void putfile(const std::string &path, const void *data, std::size_t size)
{
	std::FILE *f = std::fopen(path.c_str(), "wb");
	require(f != nullptr);
	require(std::fwrite(data, 1, size, f) == size);
	require(std::fclose(f) == 0);
}

inline std::optional<std::string> getfile(const std::string &path)
{
	std::FILE *f = std::fopen(path.c_str(), "rb");
	if (f == nullptr)
		return std::nullopt;
	std::string content;
	char buf[65536];
	std::size_t n;
	while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
		content.append(buf, n);
	std::fclose(f);
	return content;
}

// Calls `programmain` (a converter's main, renamed) with `args`, after
// removing `output` so that what it leaves is this run's alone.
inline int runmain(int (*programmain)(int, char **), std::vector<std::string> args,
                   const std::string &output)
{
	std::remove(output.c_str());
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	return programmain(int(args.size()), argv.data());
}

#endif
