// An input one sample past what a WAV file can describe, as a sparse file of
// over 8 GiB that costs no disk: quarlend must refuse it and create nothing.
#include "harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(large, onesamplepastthewavlimitisrefused)
{
	// Holes in /dev/shm read as the shared zero page, fast and without
	// filling memory; elsewhere they are read into the page cache.
	std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : scratchdir();
	std::string name = "large-" + std::to_string(getpid()) + ".flt";
	std::string path = dir + "/" + name;
	// 2147483629 whole samples (the most a WAV file holds) and one partial.
	const off_t size = off_t(4) * 2147483629 + 1;
	std::FILE *f = std::fopen(path.c_str(), "wb");
	ASSERT_NE(f, nullptr);
	std::fclose(f);
	ASSERT_EQ(truncate(path.c_str(), size), 0);
	std::string out = "large-" + std::to_string(getpid()) + ".wav";
	runresult r = runprogram(QUARLEND, {name, out}, dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Input File Too Long!!\nFile Problems\n");
	EXPECT_EQ(r.err, "");
	EXPECT_FALSE(readfile(dir + "/" + out).has_value());
	std::remove(path.c_str());
	if (dir != "/dev/shm")
		removetree(dir);
}

} // namespace
