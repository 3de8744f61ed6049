// What the fuzz targets share beyond the test fixtures: a failed expectation
// as a crash, and running a converter's main in this process.
#ifndef FUZZING_H
#define FUZZING_H

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"

// A failed expectation is a crash, which libFuzzer reports with its input.
inline void require(bool ok)
{
	if (!ok)
		__builtin_trap();
}

// The scratch folder of the fuzzer's runs, removed when it exits.
inline const scratch &fuzzfolder()
{
	static const scratch folder;
	return folder;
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
