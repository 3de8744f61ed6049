// Whole positional reads and writes.
#include "wholeio.h"

#include <cerrno>
#include <unistd.h>

// Moves whole byte ranges at given file offsets by looping over pread and pwrite, retrying after a
// signal and advancing by what each call moved. The copy joins both loops one buffer at a time and
// leaves the descriptors' own file positions alone.
bool writewholeat(int fd, const void *bytes, std::size_t n, off_t at)
{
	for (std::size_t done = 0; done < n;) {
		ssize_t w = pwrite(fd, static_cast<const unsigned char *>(bytes) + done, n - done, at + off_t(done));
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		done += std::size_t(w);
	}
	return true;
}

std::size_t readwholeat(int fd, void *bytes, std::size_t n, off_t at, int &error)
{
	std::size_t done = 0;
	while (done < n) {
		ssize_t r = pread(fd, static_cast<unsigned char *>(bytes) + done, n - done, at + off_t(done));
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			error = errno;
		if (r <= 0)
			break;
		done += std::size_t(r);
	}
	return done;
}

bool copywholeat(int from, int to, off_t n, unsigned char *buffer, std::size_t size, int &error)
{
	for (off_t at = 0; at < n;) {
		std::size_t want = n - at < off_t(size) ? std::size_t(n - at) : size;
		std::size_t got = readwholeat(from, buffer, want, at, error);
		if (got < want) {
			// readwholeat sets error only on a failure, so 0 here means that from ended early.
			error = error != 0 ? error : EIO;
			return false;
		}
		if (!writewholeat(to, buffer, got, at)) {
			error = errno;
			return false;
		}
		at += off_t(got);
	}
	return true;
}
