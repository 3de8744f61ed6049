// Inputs past 4 GiB as sparse files that cost no disk: one sample past what a
// WAV file can describe, which quarlend must refuse, and an RF64 file whose
// data size lives only in its ds64 chunk, which brisomet must read whole.
#include "harness.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Holes in /dev/shm read as the shared zero page, fast and without filling
// memory; elsewhere they are read into the page cache. The folder goes, with
// the input and any output, whatever the outcome.
std::string sparsebase()
{
	return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmpdir();
}

TEST(large, onesamplepastthewavlimitisrefused)
{
	scratch s(sparsebase());
	// 2147483630 samples, one more than a WAV file holds, as a hole.
	const off_t size = off_t(4) * 2147483630;
	ASSERT_TRUE(writefile(s.path("large.flt"), ""));
	ASSERT_EQ(truncate(s.path("large.flt").c_str(), size), 0);
	runresult r = runprogram(QUARLEND, {"large.flt", "large.wav"}, s.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Input File Too Long!!\nFile Problems\n");
	EXPECT_EQ(r.err, "quarlend: large.flt: more samples than a WAV file can hold (2147483629)\n");
	EXPECT_FALSE(readfile(s.path("large.wav")).has_value());
}

TEST(large, rf64datasizeoverfourgibibytesfromds64)
{
	scratch s(sparsebase());
	// 2^29 + 2 float64 samples, zeros but for the last two, then a LIST
	// chunk that must not be read. The 32-bit sizes are 0xffffffff.
	const std::uint64_t datasize = (1ull << 32) + 16;
	const bytes list = chunkbytes({.id = "LIST", .body = "INFOabcd"});
	// The container, ds64, fmt and the data chunk's header.
	const std::uint64_t datastart = 12 + 36 + 24 + 8, end = datastart + datasize + list.size();
	const bytes head = wavbytes({.id = "RF64",
	                             .size = 0xffffffff,
	                             .chunks = {ds64chunk(end - 8, datasize, datasize / 8),
	                                        fmtchunk({.tag = 3, .rate = 8000, .bits = 64}),
	                                        {.id = "data", .size = 0xffffffff}}});
	ASSERT_EQ(head.size(), datastart);
	double last[2] = {0.5, -0.25};
	bytes tail(reinterpret_cast<const char *>(last), 16);
	tail += list;
	const std::string in = s.path("big.wav");
	int fd = open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
	ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), off_t(datastart + datasize - 16)), ssize_t(tail.size()));
	close(fd);

	// 2 GiB of floats go through a FIFO that this test reads; opened for
	// reading and writing, it lets brisomet open it at once.
	const std::string out = s.path("out.flt");
	ASSERT_EQ(mkfifo(out.c_str(), 0644), 0);
	int reader = open(out.c_str(), O_RDWR | O_NONBLOCK);
	ASSERT_GE(reader, 0);
	pid_t pid = startprogram(BRISOMET, {"big.wav", "out.flt"}, s.dir);
	std::uint64_t total = 0, firstnonzero = ~0ull;
	unsigned char lastbytes[8] = {};
	std::vector<unsigned char> buf(1 << 16), zeros(buf.size());
	for (bool gone = false;;) {
		ssize_t n = read(reader, buf.data(), buf.size());
		if (n > 0) {
			auto got = std::size_t(n);
			if (firstnonzero == ~0ull && std::memcmp(buf.data(), zeros.data(), got) != 0)
				firstnonzero = total + std::uint64_t(std::find_if(buf.begin(), buf.end(), [](unsigned char c) { return c != 0; }) - buf.begin());
			if (got >= 8) {
				std::memcpy(lastbytes, buf.data() + got - 8, 8);
			} else {
				std::memmove(lastbytes, lastbytes + got, 8 - got);
				std::memcpy(lastbytes + 8 - got, buf.data(), got);
			}
			total += std::uint64_t(n);
			continue;
		}
		if (gone)
			break; // drained after the program ended
		gone = ended(pid);
		struct pollfd p = {reader, POLLIN, 0};
		poll(&p, 1, 10);
	}
	close(reader);
	runresult r = finishprogram(pid, s.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(total, 4 * (datasize / 8)) << "floats written";
	EXPECT_GE(firstnonzero, total - 8) << "only the last two floats are not 0";
	EXPECT_EQ(bytes(reinterpret_cast<const char *>(lastbytes), 8), floatbytes({1.0f, -0.5f}));
}

} // namespace
