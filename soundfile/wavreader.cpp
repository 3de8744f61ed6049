// The reader of other tools' WAV files: the chunk walks of RIFF-family,
// Wave64 and NIST SPHERE files, and the fmt chunk.
#include "wavreader.h"
#include "filekinds.h"
#include "gsm610.h"
#include "imaadpcm.h"
#include "msadpcm.h"
#include "spherechecksum.h"
#include "run.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

// Wave64: chunks named by GUIDs, whose 64-bit sizes count their own 24-byte
// headers, each chunk aligned to 8 bytes. The tail that the wave, fmt and
// data GUIDs share after their four letters.
static const unsigned char wave64tail[12] = {0xf3, 0xac, 0xd3, 0x11, 0x8c, 0xd1, 0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a};

// The file's unsigned value of the `width` bytes at `p`, in the byte order
// of the file.
static std::uint64_t fieldat(const unsigned char *p, std::size_t width, bool bigendian)
{
	std::uint64_t v = 0;
	for (std::size_t k = 0; k < width; k++)
		v = v << 8 | p[bigendian ? k : width - 1 - k];
	return v;
}

// The chunk walk reads the file forward through this buffer: a list of tiny
// chunks costs one read a buffer, not one seek and one read a chunk.
struct walkbuffer {
	std::FILE *in;
	std::int64_t start;  // file offset of bytes[0]
	std::size_t length;  // bytes held
	unsigned char bytes[65536];
};

// Up to `n` bytes (at most the buffer's size) at `offset`, in `*at`: returns
// how many the file holds there.
static std::size_t walkat(walkbuffer &w, std::int64_t offset, std::size_t n, const unsigned char **at)
{
	if (offset < w.start || offset + std::int64_t(n) > w.start + std::int64_t(w.length)) {
		w.start = offset;
		w.length = 0;
		if (fseeko(w.in, off_t(offset), SEEK_SET) == 0)
			w.length = readinput(w.bytes, sizeof w.bytes, w.in);
	}
	*at = w.bytes + (offset - w.start);
	std::size_t held = w.length - std::size_t(offset - w.start);
	return n < held ? n : held;
}

static bool unsupported(const char *why)
{
	say("Unsupported WAV Format!!\n");
	inputreason(why);
	return false;
}

// Where a block encoding's own extension of the fmt chunk begins: after the
// basic format and its size field, or after the 22-byte extension of
// WAVE_FORMAT_EXTENSIBLE.
constexpr std::size_t plainextension = 18, extensibleextension = 40;

// The most of a fmt chunk's body that is read: a Microsoft ADPCM extension,
// after an extensible one, with every coefficient pair that a block can
// name.
constexpr std::size_t fmtbytes = extensibleextension + 4 + 4 * 256;

// The format of a codec's blocks, from the fmt chunk's body (`n` bytes at
// `fmt`, of `length` in the file), whose own extension begins at
// `extension`, its block align and bits per sample; fails, printing why, on
// a layout that is not read. Samples per block follow from the block align
// and the channels alone, as other readers take them.
static bool readblockformat(const unsigned char *fmt, std::size_t n, std::uint64_t length, std::size_t extension,
                            const codingrow &row, unsigned blockalign, unsigned bits, soundformat &format)
{
	static char why[128];
	blockformat &block = format.block;
	block.bytes = blockalign;
	block.channels = format.channels;
	format.container = format.width = 1;
	format.fixedblocks = row.fixedblocks;
	bool read = false;
	switch (row.kind) {
	case imablocks:
		format.kind = imaadpcm;
		read = imaformat(block, bits, why, sizeof why);
		break;
	case msblocks:
		format.kind = msadpcm;
		read = msformat(block, bits, fmt, n, length, extension, format.bigendian, why, sizeof why);
		break;
	case gsmblocks:
		format.kind = gsm610;
		read = gsmformat(block, why, sizeof why);
		break;
	case integerpcm:
	case ieeefloat:
	case alawbytes:
	case mulawbytes:
	case shortenstream:
	case notread:
		std::snprintf(why, sizeof why, "%s blocks are not read", row.name);
		break;
	}
	return read || unsupported(why);
}

// Reads the format of a fmt chunk's body, of which `n` bytes (at most
// fmtbytes) are at `fmt` and `length` are in the file, into `format`; fails,
// printing why, when it cannot be read. The sample width is the bits per
// sample rounded up to whole bytes, as other readers take it. Integer PCM
// whose block align and byte rate agree on a wider container per sample
// (ALSA's 24 bits in 4 bytes) is read from such containers; block align
// alone says nothing.
static bool readformat(const unsigned char *fmt, std::size_t n, std::uint64_t length, soundformat &format)
{
	bool big = format.bigendian;
	if (n < 16)
		return unsupported("its fmt chunk is shorter than 16 bytes");
	auto tag = unsigned(fieldat(fmt, 2, big));
	auto channels = unsigned(fieldat(fmt + 2, 2, big));
	std::uint64_t rate = fieldat(fmt + 4, 4, big), byterate = fieldat(fmt + 8, 4, big);
	auto blockalign = unsigned(fieldat(fmt + 12, 2, big));
	auto bits = unsigned(fieldat(fmt + 14, 2, big));
	std::size_t extension = plainextension;
	if (tag == extensibletag) {
		extension = extensibleextension;
		// WAVE_FORMAT_EXTENSIBLE: the subformat GUID at 24 names the format
		// in its first field. Its first three fields are stored in the
		// file's byte order; sox writes those of a RIFX file as the format
		// tag, big-endian, followed by the bytes of a RIFF file's GUID.
		static const unsigned char guidtail[8] = {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
		static const unsigned char soxmiddle[6] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00};
		const unsigned char *guid = fmt + 24;
		const char *unknown = "its extensible fmt chunk names no subformat that is read";
		if (n < 40 || std::memcmp(guid + 8, guidtail, 8) != 0)
			return unsupported(unknown);
		if (fieldat(guid + 4, 2, big) == 0 && fieldat(guid + 6, 2, big) == 0x10)
			tag = unsigned(fieldat(guid, 4, big));
		else if (big && std::memcmp(guid + 2, soxmiddle, 6) == 0)
			tag = unsigned(fieldat(guid, 2, big));
		else
			return unsupported(unknown);
	}
	if (channels == 0)
		return unsupported("its fmt chunk declares no channels");
	format.channels = channels;
	const codingrow *row = tagrow(tag);
	static char why[96];
	if (row == nullptr) {
		std::snprintf(why, sizeof why, "audio (format tag 0x%x) is not read", tag);
		return unsupported(why);
	}
	std::size_t width = (bits + 7) / 8, container = width;
	bool known = false;
	switch (row->kind) {
	case imablocks:
	case msblocks:
	case gsmblocks:
		return readblockformat(fmt, n, length, extension, *row, blockalign, bits, format);
	case integerpcm: {
		std::size_t padded = blockalign / channels;
		if (padded > width && padded <= 8 && blockalign == channels * padded && byterate == rate * blockalign)
			container = padded;
		known = width >= 1 && width <= 8;
		format.kind = known ? pcmencoding(width, false) : format.kind;
		break;
	}
	case ieeefloat:
		known = width == 4 || width == 8;
		format.kind = width == 4 ? float32 : float64;
		break;
	case alawbytes:
	case mulawbytes:
		known = width == 1;
		format.kind = row->kind == alawbytes ? alaw : mulaw;
		break;
	case shortenstream:
	case notread:
		std::snprintf(why, sizeof why, "%s (format tag 0x%x) is not read", row->name, tag);
		return unsupported(why);
	}
	if (!known) {
		std::snprintf(why, sizeof why, "%u-bit %s is not read", bits, row->name);
		return unsupported(why);
	}
	if (format.kind == pcm24 && container == 4)
		format.kind = pcm24in32;
	format.container = container;
	format.width = width;
	return true;
}

// Reads the format of a walk's first fmt chunk, whose body of `length`
// bytes starts at `body`; a later one (`seen` says whether one was read)
// changes nothing.
static bool firstfmt(walkbuffer &walk, std::int64_t body, std::uint64_t length, std::int64_t filesize, bool &seen,
                     soundformat &format)
{
	if (seen)
		return true;
	seen = true;
	const unsigned char *at;
	std::size_t held = walkat(walk, body, length < fmtbytes ? std::size_t(length) : fmtbytes, &at);
	return readformat(at, held, std::min(length, std::uint64_t(filesize - body)), format);
}

// The 64-bit sizes that stand for a length not known, as 0x7fff0000 up
// do among 32-bit ones.
constexpr std::uint64_t unknown64 = 0x7fff000000000000;

// Records that `promise` gave `size` bytes where the file holds `held`, in a
// regular file of `filesize` bytes (toend: not one, whose size tells
// nothing): a cut file.
static void cutfile(soundformat &format, const char *promise, std::uint64_t size, std::int64_t held,
                    std::int64_t filesize)
{
	if (filesize == toend || held < 0 || size <= std::uint64_t(held))
		return;
	std::uint64_t missing = size - std::uint64_t(held);
	format.missing = missing > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(missing);
	format.promise = promise;
}

// `v` in decimal with its digits in groups of three, as "1,204,224".
static void grouped(std::int64_t v, char *text, std::size_t size)
{
	char digits[24];
	int n = std::snprintf(digits, sizeof digits, "%jd", std::intmax_t(v));
	std::size_t at = 0;
	for (int i = 0; i < n && at + 2 < size; i++) {
		if (i > 0 && (n - i) % 3 == 0)
			text[at++] = ',';
		text[at++] = digits[i];
	}
	text[at] = '\0';
}

void reportmissing(const soundformat &format, std::int64_t samples)
{
	if (format.missing <= 0)
		return;
	char missing[32], held[32], why[160];
	grouped(format.missing, missing, sizeof missing);
	grouped(samples, held, sizeof held);
	std::snprintf(why, sizeof why, "%s ends %s bytes past the end of the file; converted the %s samples it holds",
	              format.promise, missing, held);
	inputreason(why);
}

// The samples of a Wave64 file, found as findsamples finds a RIFF file's.
static bool wave64samples(walkbuffer &walk, std::int64_t filesize, soundformat &format)
{
	const unsigned char *at;
	if (walkat(walk, 24, 16, &at) < 16 || std::memcmp(at, "wave", 4) != 0 || std::memcmp(at + 4, wave64tail, 12) != 0)
		return unsupported("a Wave64 file without its wave GUID");
	bool fmtseen = false;
	for (std::int64_t pos = 40;;) {
		if (walkat(walk, pos, 24, &at) < 24)
			return unsupported("it has no data chunk");
		std::uint64_t size = fieldat(at + 16, 8, false);
		if (size < 24)
			return unsupported("a Wave64 chunk is smaller than its own header");
		bool named = std::memcmp(at + 4, wave64tail, 12) == 0;
		std::int64_t body = pos + 24;
		std::uint64_t length = size - 24;
		if (named && std::memcmp(at, "data", 4) == 0) {
			format.range.start = body;
			// A size past the end is a truncated file.
			if (length <= std::uint64_t(filesize - body))
				format.range.end = body + std::int64_t(length);
			else if (size < unknown64)
				cutfile(format, "the data chunk", length, filesize - body, filesize);
			return true;
		}
		if (named && std::memcmp(at, "fmt ", 4) == 0 && !firstfmt(walk, body, length, filesize, fmtseen, format))
			return false;
		// Past the end of the file the walk ends, whatever the size says.
		if (size > std::uint64_t(filesize - pos))
			return unsupported("it has no data chunk");
		pos += std::int64_t((size + 7) & ~std::uint64_t(7));
	}
}

// A piece of a SPHERE header: views are taken apart only with calls that
// cannot fail, since std::string_view::substr throws (and would bring in the
// C++ runtime library) on a position past the end.
static std::string_view piece(std::string_view v, std::size_t from, std::size_t length = std::string_view::npos)
{
	from = from < v.size() ? from : v.size();
	length = length < v.size() - from ? length : v.size() - from;
	return std::string_view(v.data() + from, length);
}

static bool blank(char c)
{
	return c == ' ' || c == '\t';
}

// `v` without the spaces and tabs (and, with `cr`, carriage returns) at
// either end.
static std::string_view trimmed(std::string_view v, bool cr)
{
	auto stray = [&](char c) { return blank(c) || (cr && c == '\r'); };
	while (!v.empty() && stray(v.front()))
		v.remove_prefix(1);
	while (!v.empty() && stray(v.back()))
		v.remove_suffix(1);
	return v;
}

// The value of the last "name -type value" line of a NIST SPHERE header's
// `fields` for `name`: the three parts are separated by runs of spaces or
// tabs, and the value is the first word after the type, as sox reads it;
// any further words on the line are not looked at. Empty when there is
// none, and `bad` when the line has no value.
static std::string_view spherefield(std::string_view fields, std::string_view name, bool &bad)
{
	std::string_view value;
	bool found = false;
	while (!fields.empty()) {
		std::size_t end = fields.find('\n');
		std::string_view line = trimmed(piece(fields, 0, end), true);
		fields = piece(fields, end == std::string_view::npos ? fields.size() : end + 1);
		if (!line.starts_with(name) || line.size() == name.size() || !blank(line[name.size()]))
			continue;
		std::string_view rest = trimmed(piece(line, name.size()), false);
		if (!rest.starts_with('-'))
			continue;
		std::size_t typeend = 0;
		while (typeend < rest.size() && !blank(rest[typeend]))
			typeend++;
		found = true;
		value = trimmed(piece(rest, typeend), false);
		std::size_t wordend = 0;
		while (wordend < value.size() && !blank(value[wordend]))
			wordend++;
		value = piece(value, 0, wordend);
	}
	bad = bad || (found && value.empty());
	return value;
}

// An integer read as strtol reads it (leading white space, a sign, then
// decimal digits up to the first other character) into `value`, unless
// `text` is empty. Values beyond 64 bits, which no field allows, stand at
// the largest. Sets `bad` when there are no digits: no number is given.
static void spherecount(std::string_view text, std::int64_t &value, bool &bad)
{
	if (text.empty())
		return;
	std::size_t i = 0;
	while (i < text.size() && std::string_view(" \t\n\v\f\r").find(text[i]) != std::string_view::npos)
		i++;
	bool negative = i < text.size() && text[i] == '-';
	i += i < text.size() && (text[i] == '-' || text[i] == '+');
	std::size_t digits = i;
	std::int64_t v = 0;
	for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
		v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (text[i] - '0');
	bad = bad || i == digits;
	value = negative ? -v : v;
}

// Whether a sample_byte_format names the order of samples of `width` bytes
// (2 to 4) as little-endian ("01", "1", or the digits 0 up to width - 1)
// or, with `big`, as big-endian ("10", or the digits width - 1 down to 0).
static bool sphereorder(std::string_view order, std::size_t width, bool big)
{
	char digits[5] = {};
	for (std::size_t k = 0; k < width; k++)
		digits[k] = char('0' + (big ? width - 1 - k : k));
	if (order == digits)
		return true;
	return big ? order == "10" : order == "01" || order == "1";
}

// Puts the next bytes of the input, up to `n`, at `bytes`, for the
// validating decode.
static std::size_t fillfromfile(void *context, unsigned char *bytes, std::size_t n)
{
	return readinput(bytes, n, static_cast<std::FILE *>(context));
}

// Refuses a file whose samples, summed as stored, are not its header's
// sample_checksum.
static bool spherechecked(std::int64_t checksum, std::uint32_t sum)
{
	static char why[120];
	sum &= 0xffff;
	if (checksum == std::int64_t(sum))
		return true;
	std::snprintf(why, sizeof why, "a NIST SPHERE file whose samples sum to %u, not to its sample_checksum %lld",
	              unsigned(sum), static_cast<long long>(checksum));
	return unsupported(why);
}

// The samples of a Shorten stream that follows a SPHERE header of `length`
// bytes, of 16-bit PCM or, with `mulaw`, of mu-law bytes, with `samples`
// (or -1) of each of its `channels`: the stream is decoded here, whole, and
// refused if anything in it is damaged or, when it holds all its samples,
// if they do not sum to `checksum` (or nochecksum); the samples end at
// the QUIT code or once sample_count are decoded, and the range ends with
// the last byte that they take. A failed read is left for the caller's
// check to report.
static bool sphereshorten(std::FILE *in, std::int64_t length, bool mulaw, std::int64_t samples,
                          std::int64_t channels, std::int64_t checksum, soundformat &format)
{
	static shortenstate state;
	static std::int16_t block[shortenmostsamples];
	static char why[160];
	format.kind = shorten;
	format.container = format.width = 1;
	format.channels = unsigned(channels);
	format.bigendian = false;
	format.range.start = length;
	format.shorten = {.mulaw = mulaw,
	                  .channels = unsigned(channels),
	                  .samples = samples >= 0 && samples <= INT32_MAX ? samples * channels : -1,
	                  .checksum = 0};
	if (fseeko(in, off_t(length), SEEK_SET) != 0)
		return unsupported("a NIST SPHERE file whose Shorten stream cannot be reached");
	bool started = shortenstart(state, format.shorten, fillfromfile, in);
	while (started && shortenblock(state, block) > 0)
		;
	if (std::ferror(in))
		return true;
	if (state.damage != nullptr) {
		std::snprintf(why, sizeof why, "a Shorten stream damaged at byte %lld: %s",
		              static_cast<long long>(length + state.damageat), state.damage);
		return unsupported(why);
	}
	// Without sample_count the stream, ended by its QUIT, holds them all.
	bool whole = samples < 0 || state.left == 0;
	if (checksum != nochecksum && whole && !spherechecked(checksum, state.checksum))
		return false;
	format.range.end = length + shortenused(state);
	format.shorten.checksum = state.checksum;
	return true;
}

// The samples of a NIST SPHERE file, as speech corpora such as TIMIT ship
// them under .wav names: "NIST_1A", the header's length in ASCII decimal on
// the next line, then "name -type value" lines up to "end_head". The
// samples follow the header, sample_count to each channel, or as many as
// the file holds.
static bool spheresamples(walkbuffer &walk, std::int64_t filesize, soundformat &format)
{
	const char *bad = "a NIST SPHERE header that does not parse";
	const unsigned char *at;
	std::size_t held = walkat(walk, 0, sizeof walk.bytes, &at);
	std::string_view head(reinterpret_cast<const char *>(at), held);
	std::size_t lineend = head.find('\n', 8);
	std::string_view digits = trimmed(piece(head, 8, lineend - 8), true);
	// Read as strtol reads it: "0001024" is 1024.
	bool nolength = digits.empty();
	std::int64_t given = -1;
	spherecount(digits, given, nolength);
	if (lineend == std::string_view::npos || nolength || given < 0 || given > std::int64_t(held))
		return unsupported(bad);
	auto length = std::size_t(given);
	std::size_t last = piece(head, 0, length).find("\nend_head", lineend);
	if (length > held || last == std::string_view::npos)
		return unsupported(bad);
	std::string_view fields = piece(head, lineend + 1, last - lineend);
	bool unparsed = false;
	std::int64_t samples = -1, channels = 1, bytes = -1;
	std::string_view count = spherefield(fields, "sample_count", unparsed);
	spherecount(count, samples, unparsed);
	spherecount(spherefield(fields, "channel_count", unparsed), channels, unparsed);
	std::string_view sized = spherefield(fields, "sample_n_bytes", unparsed);
	spherecount(sized, bytes, unparsed);
	std::string_view coding = spherefield(fields, "sample_coding", unparsed);
	std::string_view order = spherefield(fields, "sample_byte_format", unparsed);
	// A checksum line without a value gives none; one without digits reads
	// as strtol reads it, 0.
	bool valueless = false, nodigits = false;
	std::int64_t checksum = nochecksum;
	spherecount(spherefield(fields, "sample_checksum", valueless), checksum, nodigits);
	if (unparsed || channels < 1 || channels > 65535)
		return unsupported(bad);
	if (!count.empty() && samples < 0)
		return unsupported("a NIST SPHERE header with a negative sample_count");
	if (coding.empty())
		coding = "pcm";
	// A compressed file names its samples' coding, then how they are
	// compressed: "pcm,embedded-shorten-v2.00".
	std::string_view named = coding;
	std::size_t comma = coding.find(',');
	std::string_view compression = comma == std::string_view::npos ? "" : trimmed(piece(coding, comma + 1), false);
	coding = trimmed(piece(coding, 0, comma), false);
	const codingrow *row = spherecodingrow(coding);
	bool pcm = row != nullptr && row->kind == integerpcm;
	bool ulaw = row != nullptr && row->kind == mulawbytes;
	bool law = row != nullptr && row->kind == alawbytes;
	static char why[160];
	if ((!compression.empty() && (spherecompressionrow(compression) == nullptr || !(pcm || ulaw))) ||
	    (!pcm && !ulaw && !law)) {
		std::snprintf(why, sizeof why, "a NIST SPHERE file of a coding that is not read (%.*s)",
		              int(std::min<std::size_t>(named.size(), 100)), named.data());
		return unsupported(why);
	}
	if (!compression.empty())
		return sphereshorten(walk.in, std::int64_t(length), ulaw, samples, channels, checksum, format);
	if (sized.empty())
		bytes = pcm ? 2 : 1;
	if (pcm ? bytes < 1 || bytes > 4 : bytes != 1)
		return unsupported("a NIST SPHERE sample width that is not read");
	// The order of one-byte samples is not looked at: some writers put "0".
	auto width = std::size_t(bytes);
	bool big = width > 1 && !order.empty() && sphereorder(order, width, true);
	if (width > 1 && !order.empty() && !big && !sphereorder(order, width, false))
		return unsupported("a NIST SPHERE byte order that is not read");
	format.kind = pcm ? pcmencoding(width, true) : law ? alaw : mulaw;
	format.container = format.width = width;
	format.channels = unsigned(channels);
	format.bigendian = big;
	format.range.start = std::int64_t(length);
	// Fewer samples than the header says run to the end of the file.
	if (samples >= 0 && samples <= INT32_MAX &&
	    std::uint64_t(samples) * std::uint64_t(channels * bytes) <= std::uint64_t(filesize) - length)
		format.range.end = std::int64_t(length) + samples * channels * bytes;
	else if (samples >= 0 && samples <= INT32_MAX)
		cutfile(format, "what sample_count promises", std::uint64_t(samples) * std::uint64_t(channels * bytes),
		        filesize - std::int64_t(length), filesize);
	// The sum is checked only where its samples are all there, sample_count
	// of them in the file, as the first pass reads them.
	if (checksum != nochecksum && format.range.end != toend && (!pcm || width == 2))
		format.checksum = checksum;
	return true;
}

// The samples of a RIFF, RIFX, RF64 or BW64 WAVE file, whose first 12
// bytes are at `first`.
static bool riffsamples(walkbuffer &walk, const unsigned char *first, std::int64_t filesize, soundformat &format)
{
	bool sized64 = std::memcmp(first, "RF64", 4) == 0 || std::memcmp(first, "BW64", 4) == 0;
	format.bigendian = std::memcmp(first, "RIFX", 4) == 0;
	const unsigned char *at;
	bool big = format.bigendian;
	std::uint64_t riffsize = fieldat(first + 4, 4, big), datasize64 = 0;
	std::int64_t pos = 12;
	if (sized64) {
		// ds64 comes first and holds the RIFF and data sizes in 64 bits,
		// then the sample count and the length of a table of other sizes.
		if (walkat(walk, pos, 36, &at) < 36 || std::memcmp(at, "ds64", 4) != 0 || fieldat(at + 4, 4, big) < 28)
			return unsupported("an RF64 file without its ds64 chunk");
		riffsize = fieldat(at + 8, 8, big);
		datasize64 = fieldat(at + 16, 8, big);
	}
	bool fmtseen = false;
	// Every step moves on by at least 8 bytes and the walk ends where the
	// file does, whatever the sizes claim.
	for (;;) {
		if (walkat(walk, pos, 8, &at) < 8)
			return unsupported("it has no data chunk");
		std::uint64_t size = fieldat(at + 4, 4, big);
		std::int64_t body = pos + 8;
		if (std::memcmp(at, "data", 4) == 0) {
			if (sized64)
				size = datasize64;
			format.range.start = body;
			// A size of 0 is an empty chunk in a file whose RIFF size agrees
			// with its length; otherwise, like 0xffffffff, it is what a
			// streaming writer leaves until it finishes. A size past the end
			// is a truncated file.
			bool placeholder = size == 0 ? std::uint64_t(filesize) != riffsize + 8
			                             : !sized64 && size == 0xffffffff;
			if (!placeholder && size <= std::uint64_t(filesize - body))
				format.range.end = body + std::int64_t(size);
			// Streaming writers that cannot seek back also leave sizes from
			// 0x7fff0000 up, short of what the largest file would need.
			else if (size != 0 && size < (sized64 ? unknown64 : 0x7fff0000))
				cutfile(format, "the data chunk", size, filesize - body, filesize);
			return true;
		}
		if (std::memcmp(at, "fmt ", 4) == 0 && !firstfmt(walk, body, size, filesize, fmtseen, format))
			return false;
		pos = body + std::int64_t(size + (size & 1)); // an odd-sized body is followed by a pad byte
	}
}

bool findsamples(std::FILE *in, const unsigned char *first, soundformat &format)
{
	format = {.kind = pcm16,
	          .container = 2,
	          .width = 2,
	          .channels = 1,
	          .bigendian = false,
	          .fixedblocks = false,
	          .checksum = nochecksum,
	          .range = {.start = std::int64_t(firstbytes), .end = toend},
	          .block = {},
	          .shorten = {},
	          .missing = 0,
	          .promise = ""};
	// Sizes are checked against a regular file's length; other inputs are
	// taken to hold whatever they can deliver.
	std::int64_t filesize = toend;
	struct stat st;
	if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode))
		filesize = st.st_size;
	walkbuffer walk;
	walk.in = in;
	walk.start = 0;
	walk.length = 0;
	std::size_t held = filesize < std::int64_t(firstbytes) ? std::size_t(filesize) : firstbytes;
	switch (wavkindof(first, held)) {
	case riffwave:
		return riffsamples(walk, first, filesize, format);
	case wave64:
		return wave64samples(walk, filesize, format);
	case sphere:
		return spheresamples(walk, filesize, format);
	case notwav:
		break;
	}
	static char why[64];
	const char *other = otherkind(first, held);
	if (other != nullptr)
		std::snprintf(why, sizeof why, "%s is not read", other);
	return unsupported(other != nullptr              ? why
	                   : held >= 12 && rifffamily(first, held) ? "a RIFF file that is not a WAVE file"
	                                                   : "not a WAV file");
}
