#include "streams.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <sys/stat.h>

int fileproblems(std::FILE *in)
{
	if (in != nullptr)
		std::fclose(in);
	std::fputs("File Problems\n", stdout);
	return statusproblems;
}

bool seekinput(std::FILE *in, off_t offset)
{
	if (fseeko(in, offset, SEEK_SET) != 0) {
		std::fputs("Input File Not Seekable!!\n", stdout);
		return false;
	}
	return true;
}

bool distinctoutput(std::FILE *in, const char *outname)
{
	struct stat instat, outstat;
	// An output that does not exist yet, or cannot be examined, cannot be
	// the input; opening it will tell what is wrong with it.
	if (fstat(fileno(in), &instat) != 0 || stat(outname, &outstat) != 0)
		return true;
	if (instat.st_dev == outstat.st_dev && instat.st_ino == outstat.st_ino) {
		std::fputs("Input And Output Are The Same File!!\n", stdout);
		return false;
	}
	return true;
}

bool inputread(std::FILE *in)
{
	if (std::ferror(in)) {
		std::fputs("Read Input File Error!!\n", stdout);
		return false;
	}
	return true;
}

bool closeoutput(std::FILE *out, bool written)
{
	written = std::fflush(out) == 0 && !std::ferror(out) && written;
	bool closed = std::fclose(out) == 0;
	if (!written || !closed) {
		std::fputs("Write Output File Error!!\n", stdout);
		return false;
	}
	return true;
}

// Converts each `width`-byte unit of `buf` between little-endian and host
// order, in place: the two directions are the same byte reversal, and on a
// little-endian host there is nothing to do.
static void leorder(unsigned char *buf, std::size_t width, std::size_t units)
{
	if constexpr (std::endian::native != std::endian::little) {
		for (std::size_t i = 0; i < units; i++)
			std::reverse(buf + i * width, buf + (i + 1) * width);
	}
}

bool startpass(inputpass &pass, std::FILE *in, std::size_t width, const samplerange &range)
{
	pass = {in, width, range.end == toend ? toend : range.end - range.start, 0, false, {0, 0, 0, 0}};
	return seekinput(in, off_t(range.start));
}

std::size_t readpass(inputpass &pass, void *buf, std::size_t units)
{
	if (pass.ended)
		return 0;
	auto bytes = static_cast<unsigned char *>(buf);
	std::size_t width = pass.width;
	std::size_t want = units * width;
	if (std::int64_t(want) > pass.left)
		want = std::size_t(pass.left);
	std::size_t got = std::fread(bytes, 1, want, pass.in);
	pass.left -= std::int64_t(got);
	pass.ended = got < units * width;
	std::size_t whole = got / width;
	std::size_t part = got % width;
	if (whole > 0)
		std::memcpy(pass.last, bytes + (whole - 1) * width, width);
	if (part != 0) {
		std::memcpy(bytes + got, pass.last + part, width - part);
		whole++;
	}
	leorder(bytes, width, whole);
	pass.units += std::int64_t(whole);
	return whole;
}

void writeunits(std::FILE *out, void *buf, std::size_t width, std::size_t units)
{
	auto bytes = static_cast<unsigned char *>(buf);
	leorder(bytes, width, units);
	(void)std::fwrite(bytes, width, units, out);
}
