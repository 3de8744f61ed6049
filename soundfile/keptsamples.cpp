// The decoded samples kept between the passes.
#include "keptsamples.h"
#include "run.h"
#include "tempfiles.h"
#include "wholeio.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

void startkeeping(keptsamples &k, const outputfile &out, std::int64_t most)
{
	int fd = most >= 0 ? privateoutput(out) : -1;
	// Field by field, so that the digests' batches of 64 KiB each are not
	// cleared for every run.
	k.beside = &out;
	k.inoutput = fd >= 0;
	k.placed = fd >= 0;
	k.scratch = false;
	k.fd = fd;
	k.at = fd >= 0 ? 2 * most : 0;
	k.most = fd >= 0 ? most : std::numeric_limits<std::int64_t>::max();
	k.samples = 0;
	k.error = 0;
	k.changed = false;
	startstream(k.written);
	startstream(k.readback);
}

void dropsamples(keptsamples &k)
{
	if (k.fd >= 0 && k.inoutput)
		(void)ftruncate(k.fd, 0);
	else if (k.fd >= 0)
		close(k.fd);
	k.fd = -1;
}

void keepsamples(keptsamples &k, const std::int16_t *samples, std::size_t n)
{
	if (!k.placed) {
		k.placed = true;
		k.scratch = !infolder(*k.beside);
		k.fd = filebeside(*k.beside);
	}
	if (k.fd >= 0 && (std::int64_t(n) > k.most - k.samples ||
	                  !writewholeat(k.fd, samples, 2 * n, k.at + 2 * off_t(k.samples))))
		dropsamples(k);
	if (k.fd >= 0)
		digeststream(k.written, samples, 2 * n);
	k.samples += std::int64_t(n);
}

bool keepingsamples(const keptsamples &k)
{
	return k.fd >= 0;
}

std::size_t readkept(keptsamples &k, inputpass &pass, std::int16_t *block, std::size_t room)
{
	std::int64_t left = k.samples - pass.units;
	std::size_t want = left < std::int64_t(room) ? std::size_t(left) : room;
	off_t at = k.at + 2 * off_t(pass.units);
	std::size_t got = readwholeat(k.fd, block, 2 * want, at, k.error) / 2;
	digeststream(k.readback, block, 2 * got);
	if (!k.inoutput)
		(void)fallocate(k.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, 2 * off_t(got));
	pass.units += std::int64_t(got);
	pass.ended = got < want || pass.units == k.samples;
	return got;
}

bool readallkept(keptsamples &k, const inputpass &pass)
{
	if (k.error != 0 || pass.units != k.samples)
		return false;
	k.changed = streamend(k.written) != streamend(k.readback);
	return !k.changed;
}

void unkept(const keptsamples &k)
{
	say("Write Output File Error!!\n");
	char why[200];
	const char *place = k.inoutput ? "its decoded samples, kept in it," : "the decoded samples kept beside it";
	if (k.scratch)
		place = "the decoded samples of a run kept here";
	const char *error = k.error != 0 ? std::strerror(k.error)
	                    : k.changed  ? "what it read back is not what was written"
	                                 : "it came back short";
	std::snprintf(why, sizeof why, "%s could not be read back whole: %s", place, error);
	if (k.scratch)
		reason(scratchfolder(), why);
	else
		outputreason(why);
}

void stopkeeping(keptsamples &k)
{
	if (!k.inoutput && k.fd >= 0)
		close(k.fd);
}
