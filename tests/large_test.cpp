// An input one sample past what a WAV file can describe, as a sparse file of
// over 8 GiB that costs no disk: quarlend must refuse it and create nothing.
#include "harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(large, onesamplepastthewavlimitisrefused)
{
	// Holes in /dev/shm read as the shared zero page, fast and without
	// filling memory; elsewhere they are read into the page cache. The
	// folder goes, with the input and any output, whatever the outcome.
	scratch s(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmpdir());
	// 2147483629 whole samples (the most a WAV file holds) and one partial.
	const off_t size = off_t(4) * 2147483629 + 1;
	ASSERT_TRUE(writefile(s.path("large.flt"), ""));
	ASSERT_EQ(truncate(s.path("large.flt").c_str(), size), 0);
	runresult r = runprogram(QUARLEND, {"large.flt", "large.wav"}, s.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Input File Too Long!!\nFile Problems\n");
	EXPECT_EQ(r.err, "");
	EXPECT_FALSE(readfile(s.path("large.wav")).has_value());
}

} // namespace
