// What the fault tests share: their fixture and the headers they use.
#ifndef FAULTS_H
#define FAULTS_H

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

#include <random>

// A mono IMA ADPCM WAV file of `blocks` 8-byte blocks of random nibbles, 9
// samples each, which brisomet decodes once and keeps in its output; then
// `tail`, a short last block, in the data chunk with no pad byte after it.
inline bytes imaadpcmfile(std::size_t blocks, unsigned seed, const bytes &tail = "")
{
	std::mt19937 random(seed);
	bytes data(8 * blocks, '\0');
	for (char &b : data)
		b = char(random());
	data += tail;
	return wavbytes({.chunks = {fmtchunk({.tag = 0x11,
	                                      .rate = 8000,
	                                      .byterate = 4000,
	                                      .align = 8,
	                                      .bits = 4,
	                                      .extension = le16(2) + le16(9)}),
	                            {.id = "data", .body = data, .pad = false}}});
}

// The fault tests' fixture, run once for each converter:
// INSTANTIATE_TEST_SUITE_P(both, faults, testing::ValuesIn(converters),
// convertername). `c` is the converter, `s` a fresh folder of the test's;
// a test that needs a fresh folder for each of its rows makes its own.
class faults : public testing::TestWithParam<converter> {
protected:
	const converter &c = GetParam();
	scratch s;

	// Writes the converter's input of `samples` samples into `into` under
	// its input name, and gives it back.
	bytes writeinput(const scratch &into, std::size_t samples = 1000) const
	{
		bytes in = c.input(samples);
		EXPECT_TRUE(writefile(into.path(c.inname), in)) << into.path(c.inname);
		return in;
	}
};

#endif
