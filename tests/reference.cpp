// brisomet's reference, one function for each of brisomet(1)'s rules.
#include "reference.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdio.h>
#include <string>
#include <unistd.h>

namespace {

// Wave64's GUIDs: its "riff", and the tail that its "wave", "fmt " and
// "data" GUIDs share after their first four bytes.
const bytes w64riff("riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00", 16);
const bytes w64tail("\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a", 12);

// The tail of the WAVE_FORMAT_EXTENSIBLE subformat GUIDs.
const bytes guidtail("\x80\x00\x00\xaa\x00\x38\x9b\x71", 8);

bool has(const bytes &in, std::size_t at, const bytes &what)
{
	return in.size() >= at + what.size() && in.compare(at, what.size(), what) == 0;
}

// The unsigned number in the `width` bytes at `at`.
std::uint64_t number(const bytes &in, std::uint64_t at, std::size_t width, bool big)
{
	std::uint64_t v = 0;
	for (std::size_t k = 0; k < width; k++)
		v |= std::uint64_t(std::uint8_t(in[at + k])) << (8 * (big ? width - 1 - k : k));
	return v;
}

// What the samples are and where they lie: by default little-endian 16-bit
// PCM from byte 44 to the end.
struct layout {
	std::uint64_t format = 1; // the format tag; 0x101 for SPHERE's signed bytes, shortenpcm for Shorten
	std::uint64_t width = 2, container = 2; // bytes of a sample, and of the room it takes
	bool big = false;
	std::uint64_t start = 44, end;
	// Of the block encodings: the channels, the block align and Microsoft
	// ADPCM's coefficient pairs.
	std::uint64_t channels = 1, align = 0;
	bytes coefficients;
};

enum filekind { refused, riffwave, wave64, sphere };

// The formats of a SPHERE file's Shorten streams, outside the range of tags.
constexpr std::uint64_t shortenpcm = 0x10000, shortenmulaw = 0x10001;

// The kind of file `in` is by its first bytes: brisomet(1) reads these three
// and refuses any other file.
filekind kindof(const bytes &in)
{
	if (has(in, 0, w64riff))
		return has(in, 24, "wave" + w64tail) ? wave64 : refused;
	if (has(in, 0, "NIST_1A\n"))
		return sphere;
	for (const char *riffid : {"RIFF", "RIFX", "RF64", "BW64"})
		if (has(in, 0, riffid))
			return has(in, 8, "WAVE") ? riffwave : refused;
	return refused;
}

// The container rule: PCM samples lie in containers wider than themselves
// where block align and byte rate both say so.
std::uint64_t containerbytes(const layout &l, std::uint64_t rate, std::uint64_t byterate)
{
	std::uint64_t perchannel = l.channels > 0 && l.align % l.channels == 0 ? l.align / l.channels : 0;
	if (l.format == 1 && perchannel > l.width && perchannel <= 8 && byterate == rate * l.align)
		return perchannel;
	return l.width;
}

// The format tag of a WAVE_FORMAT_EXTENSIBLE body at `f` that the file holds
// `held` bytes of: its subformat's, when the GUID is one of the standard
// ones, with the first fields big-endian in a RIFX file; 0 otherwise.
std::uint64_t subformat(const bytes &in, std::uint64_t f, std::uint64_t held, bool big)
{
	if (held < 40 || in.compare(f + 32, 8, guidtail) != 0)
		return 0;
	if (number(in, f + 28, 2, big) == 0 && number(in, f + 30, 2, big) == 16)
		return number(in, f + 24, 4, big);
	if (big && in.compare(f + 26, 6, bytes("\0\0\0\0\x10\0", 6)) == 0)
		return number(in, f + 24, 2, big);
	return 0;
}

// The block encodings, by brisomet(1)'s rules: 4-bit IMA ADPCM in blocks of
// a multiple of 4 bytes per channel, above one; 4-bit Microsoft ADPCM in
// blocks that hold their 7-byte headers, with all the pairs that its
// extension counts, which go to `l`; GSM 6.10 in 65-byte blocks of one
// channel.
bool readblockfmt(const bytes &in, std::uint64_t f, std::uint64_t held, std::uint64_t bits, bool extensible,
                  layout &l)
{
	if (l.format == 0x11)
		return bits == 4 && l.align % (4 * l.channels) == 0 && l.align > 4 * l.channels;
	if (l.format == 2) {
		// The samples per block, the count and the pairs: after the size
		// field, or after the extensible extension's 22 bytes.
		std::uint64_t count = f + (extensible ? 42 : 20);
		std::uint64_t pairs = held >= count - f + 2 ? number(in, count, 2, l.big) : 0;
		if (bits != 4 || l.align < 7 * l.channels || pairs == 0 || held < count - f + 2 + 4 * pairs)
			return false;
		l.coefficients.clear();
		for (std::uint64_t k = 0; k < 2 * std::min<std::uint64_t>(pairs, 256); k++)
			l.coefficients += le16(std::uint32_t(number(in, count + 2 + 2 * k, 2, l.big)));
		return true;
	}
	return l.channels == 1 && l.align == 65;
}

bool isblockencoding(std::uint64_t format)
{
	return format == 0x11 || format == 2 || format == 0x31;
}

// The format of a fmt chunk's body at `f`, of which the file holds `held`
// bytes, into `l`; false when brisomet cannot read it.
bool readfmt(const bytes &in, std::uint64_t f, std::uint64_t held, layout &l)
{
	if (held < 16)
		return false;
	l.format = number(in, f, 2, l.big);
	l.channels = number(in, f + 2, 2, l.big);
	std::uint64_t rate = number(in, f + 4, 4, l.big), byterate = number(in, f + 8, 4, l.big);
	l.align = number(in, f + 12, 2, l.big);
	std::uint64_t bits = number(in, f + 14, 2, l.big);
	bool extensible = l.format == 0xfffe;
	if (extensible && (l.format = subformat(in, f, held, l.big)) == 0)
		return false;
	l.width = (bits + 7) / 8;
	l.container = containerbytes(l, rate, byterate);
	if (l.channels == 0)
		return false;
	if (isblockencoding(l.format))
		return readblockfmt(in, f, held, bits, extensible, l);
	bool pcm = l.format == 1 && l.width >= 1 && l.width <= 8;
	bool floating = l.format == 3 && (l.width == 4 || l.width == 8);
	bool g711law = (l.format == 6 || l.format == 7) && l.width == 1;
	return pcm || floating || g711law;
}

// The placeholder rule, for a data chunk from `start` whose size reads
// `size`: 0 where the RIFF size says that the file ends there is an empty
// chunk; 0 otherwise, or 0xffffffff outside ds64, is a size never written,
// and the samples run to the end of the file, as they do where the size
// reaches past it.
std::uint64_t dataend(std::uint64_t start, std::uint64_t size, std::uint64_t riffsize, bool sized64,
                      std::uint64_t filesize)
{
	if (size == 0 && riffsize + 8 == filesize)
		return start;
	bool placeholder = size == 0 || (!sized64 && size == 0xffffffff);
	return !placeholder && size <= filesize - start ? start + size : filesize;
}

// The chunk walk of a RIFF, RIFX, RF64 or BW64 WAVE file: every chunk header
// that the file holds whole, in order; the samples are in the first data
// chunk, as the first fmt chunk before it says (16-bit PCM without one),
// sized in ds64, the first chunk, for RF64 and BW64.
bool walkriff(const bytes &in, layout &l)
{
	l.big = has(in, 0, "RIFX");
	bool sized64 = has(in, 0, "RF64") || has(in, 0, "BW64");
	struct chunkat {
		bytes id;
		std::uint64_t size, body;
	};
	std::vector<chunkat> chunks;
	for (std::uint64_t pos = 12; pos + 8 <= in.size();) {
		chunkat c = {in.substr(pos, 4), number(in, pos + 4, 4, l.big), pos + 8};
		chunks.push_back(c);
		pos = c.body + c.size + (c.size & 1);
	}
	std::uint64_t riffsize = number(in, 4, 4, l.big), datasize64 = 0;
	if (sized64) {
		if (chunks.empty() || chunks[0].id != "ds64" || chunks[0].size < 28 || in.size() < 12 + 8 + 28)
			return false;
		riffsize = number(in, 20, 8, l.big);
		datasize64 = number(in, 28, 8, l.big);
	}
	auto data = std::find_if(chunks.begin(), chunks.end(), [](const chunkat &c) { return c.id == "data"; });
	if (data == chunks.end())
		return false;
	auto fmt = std::find_if(chunks.begin(), data, [](const chunkat &c) { return c.id == "fmt "; });
	if (fmt != data && !readfmt(in, fmt->body, std::min<std::uint64_t>(fmt->size, in.size() - fmt->body), l))
		return false;
	l.start = data->body;
	l.end = dataend(l.start, sized64 ? datasize64 : data->size, riffsize, sized64, in.size());
	return true;
}

// Wave64's chunks: a GUID and a 64-bit size that counts the 24-byte chunk
// header, each chunk starting 8-aligned; the first fmt chunk counts, and
// the samples are the first data chunk's, up to the end of the file.
bool walkwave64(const bytes &in, layout &l)
{
	bool fmtread = false;
	for (std::uint64_t pos = 40; pos + 24 <= in.size();) {
		std::uint64_t size = number(in, pos + 16, 8, false);
		if (size < 24)
			return false;
		std::uint64_t body = pos + 24;
		if (has(in, pos, "data" + w64tail)) {
			l.start = body;
			l.end = size - 24 <= in.size() - body ? body + size - 24 : in.size();
			return true;
		}
		if (has(in, pos, "fmt " + w64tail) && !fmtread) {
			fmtread = true;
			if (!readfmt(in, body, std::min<std::uint64_t>(size - 24, in.size() - body), l))
				return false;
		}
		if (size > in.size() - pos)
			break;
		pos += (size + 7) / 8 * 8;
	}
	return false;
}

// A SPHERE header's fields up to end_head, name to value: name, type and
// value are separated by runs of spaces or tabs, and the value is the word
// after the type, whatever follows it on the line; the last of each name
// counts, and a field with no value reads as "\x01" "bad".
std::map<bytes, bytes> spherefields(const bytes &head, std::size_t from, std::size_t last)
{
	auto blank = [](char c) { return c == ' ' || c == '\t'; };
	std::map<bytes, bytes> fields;
	for (std::size_t pos = from; pos <= last;) {
		std::size_t e = head.find('\n', pos);
		bytes line = head.substr(pos, e - pos);
		pos = e + 1;
		while (!line.empty() && (blank(line.back()) || line.back() == '\r'))
			line.pop_back();
		std::size_t name = line.find_first_not_of(" \t\r");
		std::size_t nameend = line.find_first_of(" \t", name);
		std::size_t type = line.find_first_not_of(" \t", nameend);
		if (name == bytes::npos || nameend == bytes::npos || type == bytes::npos || line[type] != '-')
			continue;
		std::size_t value = line.find_first_not_of(" \t", line.find_first_of(" \t", type));
		fields[line.substr(name, nameend - name)] =
		    value == bytes::npos ? "\x01" "bad" : line.substr(value, line.find_first_of(" \t", value) - value);
	}
	return fields;
}

// NIST SPHERE, by brisomet(1)'s rules: the header's length, blanks and a CR
// around it, on the second line, as strtol reads it; its fields, integers
// as strtol reads them, with at least a digit;
// 1-byte PCM is signed, and its byte format is not looked at; the samples
// run for sample_count where the file holds them, else to the end.
bool readsphere(const bytes &in, layout &l)
{
	bytes head = in.substr(0, 65536);
	std::size_t nl = head.find('\n', 8);
	if (nl == bytes::npos)
		return false;
	bytes digits = head.substr(8, nl - 8);
	digits.erase(0, digits.find_first_not_of(" \t\r"));
	digits.erase(digits.find_last_not_of(" \t\r") + 1);
	char *end = nullptr;
	long long given = std::strtoll(digits.c_str(), &end, 10);
	if (end == digits.c_str() || given < 0 || std::uint64_t(given) > head.size())
		return false;
	auto length = std::uint64_t(given);
	std::size_t last = head.substr(0, length).find("\nend_head", nl);
	if (last == bytes::npos)
		return false;
	std::map<bytes, bytes> fields = spherefields(head, nl + 1, last);
	for (const char *name : {"sample_count", "channel_count", "sample_n_bytes", "sample_coding", "sample_byte_format"})
		if (fields.count(name) && fields[name] == "\x01" "bad")
			return false;
	bool nodigits = false;
	auto count = [&](const char *name, std::int64_t absent) {
		if (!fields.count(name))
			return absent;
		char *stop = nullptr;
		auto v = std::int64_t(std::strtoll(fields[name].c_str(), &stop, 10));
		nodigits = nodigits || stop == fields[name].c_str();
		return v;
	};
	std::int64_t samples = count("sample_count", -1), channels = count("channel_count", 1);
	count("sample_n_bytes", 0);
	if (nodigits || (fields.count("sample_count") && samples < 0) || channels < 1 || channels > 65535)
		return false;
	bytes coding = fields.count("sample_coding") ? fields["sample_coding"] : "pcm";
	// "pcm,embedded-shorten-v2.00": the samples' coding, compressed.
	std::size_t comma = coding.find(',');
	if (comma != bytes::npos) {
		bytes compressed = coding.substr(comma + 1);
		compressed.erase(0, compressed.find_first_not_of(" \t"));
		coding.erase(comma);
		coding.erase(coding.find_last_not_of(" \t") + 1);
		if (!compressed.empty() && compressed.rfind("embedded-shorten-", 0) != 0)
			return false;
		if (!compressed.empty()) {
			if (coding != "pcm" && coding != "ulaw" && coding != "mu-law")
				return false;
			l.format = coding == "pcm" ? shortenpcm : shortenmulaw;
			l.channels = std::uint64_t(channels);
			l.start = length;
			l.end = in.size();
			return true;
		}
	}
	if (coding != "pcm" && coding != "ulaw" && coding != "mu-law" && coding != "alaw")
		return false;
	std::int64_t n = count("sample_n_bytes", coding == "pcm" ? 2 : 1);
	if (coding == "pcm" ? n < 1 || n > 4 : n != 1)
		return false;
	bytes order = fields.count("sample_byte_format") ? fields["sample_byte_format"] : "";
	bytes up = bytes("0123").substr(0, std::size_t(n)), down(up.rbegin(), up.rend());
	bool le = order == "" || order == "01" || order == "1" || order == up;
	bool be = order == "10" || order == down;
	if (n > 1 && !le && !be)
		return false;
	l.format = coding == "pcm" ? (n == 1 ? 0x101 : 1) : coding == "alaw" ? 6 : 7;
	l.width = l.container = std::uint64_t(n);
	l.big = n > 1 && be;
	l.start = length;
	l.end = in.size();
	if (samples >= 0 && samples <= 2147483647 &&
	    std::uint64_t(samples) * std::uint64_t(channels) * std::uint64_t(n) <= in.size() - length)
		l.end = length + std::uint64_t(samples) * std::uint64_t(channels) * std::uint64_t(n);
	else
		return true;
	// brisomet(1): the header's sample_checksum, where there is one with a
	// value, is the sum modulo 65536 of the samples that are all there, as
	// stored: the 16-bit values of PCM, the bytes of G.711.
	if (!fields.count("sample_checksum") || fields["sample_checksum"] == "\x01" "bad" || (coding == "pcm" && n != 2))
		return true;
	std::uint64_t sum = 0;
	for (std::uint64_t at = l.start; at + std::uint64_t(n) <= l.end; at += std::uint64_t(n))
		sum += number(in, at, std::size_t(n), l.big);
	return std::int64_t(sum % 65536) == count("sample_checksum", -1);
}

// The 16-bit linear value of a G.711 byte, from the segment and step of the
// recommendation's tables: A-law in 13-bit steps of 8, mu-law in 14-bit steps
// of 4.
double g711(std::uint8_t byte, bool alaw)
{
	if (alaw) {
		std::uint8_t a = byte ^ 0x55;
		int segment = (a >> 4) & 7, step = a & 15;
		int magnitude = segment == 0 ? 2 * step + 1 : (2 * step + 33) << (segment - 1);
		return double((a & 0x80) ? 8 * magnitude : -8 * magnitude);
	}
	std::uint8_t u = std::uint8_t(~byte);
	int segment = (u >> 4) & 7, step = u & 15;
	int magnitude = ((2 * step + 33) << segment) - 33;
	return double((u & 0x80) ? -4 * magnitude : 4 * magnitude); // an integer: no -0
}

// Integer PCM wider than a byte, whose values are kept exact until each is
// divided.
bool exactintegers(const layout &l)
{
	return l.format == 1 && l.width > 1;
}

// The value of the sample whose container holds `whole`, its own bytes the
// low-order ones: a float, a G.711 byte or 8-bit PCM (wider integers are
// exactintegers()).
double samplevalue(const layout &l, std::uint64_t whole)
{
	std::uint64_t u = l.width == 8 ? whole : whole & ((std::uint64_t(1) << (8 * l.width)) - 1);
	if (l.format == 6 || l.format == 7)
		return g711(std::uint8_t(u), l.format == 6);
	if (l.format == 3 && l.width == 4)
		return double(std::bit_cast<float>(std::uint32_t(u)));
	if (l.format == 3)
		return std::bit_cast<double>(u);
	if (l.format == 0x101)
		return u < 128 ? double(u) : double(u) - 256; // SPHERE's signed bytes
	return double(u) - 128; // 8-bit PCM, unsigned
}

// Each whole container's bytes from l.start to l.end, taken in the file's
// order; a final partial one is no sample.
std::vector<std::uint64_t> containers(const bytes &in, const layout &l)
{
	std::vector<std::uint64_t> v;
	for (std::uint64_t at = l.start; at + l.container <= l.end; at += l.container)
		v.push_back(number(in, at, l.container, l.big));
	return v;
}

// Two's complement of `bits` bits.
std::int64_t signedvalue(std::uint64_t u, std::uint64_t bits)
{
	if (bits < 64)
		u &= (std::uint64_t(1) << bits) - 1;
	std::uint64_t sign = std::uint64_t(1) << (bits - 1);
	return std::int64_t(u & sign ? u - (sign << 1) : u);
}

// Integers divided by their exact peak (2^63 for -2^63, at least 1), each
// quotient rounded once from double.
bytes dividedexactly(const std::vector<std::int64_t> &integers)
{
	std::uint64_t peak = 1;
	for (std::int64_t v : integers)
		peak = std::max(peak, v < 0 ? 0 - std::uint64_t(v) : std::uint64_t(v));
	std::vector<float> out;
	for (std::int64_t v : integers)
		out.push_back(float(double(v) / double(peak)));
	return floatbytes(out);
}

} // namespace

std::vector<std::int64_t> soxblocks(std::uint64_t format, std::uint64_t channels, std::uint64_t align,
                                    const bytes &coefficients, const bytes &blocks)
{
	// An IMA ADPCM block of more than 65535 samples a channel is beyond the
	// 16-bit samples-per-block field that sox reads. Where the file holds
	// less than one such block, that short block decodes as it would in the
	// smallest block that holds it.
	if (format == 0x11 && align / (4 * channels) - 1 > 8191) {
		if (blocks.size() >= align) {
			std::fprintf(stderr, "IMA ADPCM blocks of %ju bytes for %ju channels are beyond what sox decodes\n",
			             std::uintmax_t(align), std::uintmax_t(channels));
			std::abort();
		}
		std::uint64_t group = 4 * channels;
		align = std::max<std::uint64_t>(2 * group, (blocks.size() + group - 1) / group * group);
	}
	// The same for a Microsoft ADPCM block of more than 65535 samples, whose
	// short block decodes as a whole block of its own bytes would.
	if (format == 2 && 2 + 2 * (align - 7 * channels) / channels > 65535) {
		if (blocks.size() >= align) {
			std::fprintf(stderr, "Microsoft ADPCM blocks of %ju bytes for %ju channels are beyond what sox decodes\n",
			             std::uintmax_t(align), std::uintmax_t(channels));
			std::abort();
		}
		align = std::max<std::uint64_t>(7 * channels, blocks.size());
	}
	std::uint64_t perblock = format == 0x11 ? (1 + 8 * (align / (4 * channels) - 1)) * channels
	                         : format == 2 ? 2 + 2 * (align - 7 * channels) / channels
	                                       : 320;
	bytes extension;
	if (format == 0x11)
		extension = le16(2) + le16(std::uint32_t(perblock / channels));
	else if (format == 2) {
		// sox takes no fewer than 7 pairs: the first stands in for those
		// missing, as it does for a predictor byte past the pairs.
		bytes pairs = coefficients;
		while (pairs.size() < 4 * 7)
			pairs += coefficients.substr(0, 4);
		extension = le16(std::uint32_t(4 + pairs.size())) + le16(std::uint32_t(perblock)) +
		            le16(std::uint32_t(pairs.size() / 4)) + pairs;
	}
	else
		extension = le16(2) + le16(320);
	const wavformat f = {.tag = std::uint32_t(format),
	                     .channels = std::uint32_t(channels),
	                     .rate = 8000,
	                     .byterate = 4000,
	                     .align = std::uint32_t(align),
	                     .bits = format == 0x31 ? 0u : 4u,
	                     .extension = extension};
	const bytes file = wavbytes({.chunks = {fmtchunk(f), {.id = "data", .body = blocks, .pad = false}}});
	static int made = 0;
	std::string path = tmpdir() + "/soxblocks." + std::to_string(getpid()) + "." + std::to_string(made++) + ".wav";
	if (!writefile(path, file)) {
		std::perror(path.c_str());
		std::abort();
	}
	// sox's messages go to the test's standard error. The reads are retried
	// when a signal interrupts them, as libFuzzer's timer does.
	std::FILE *p = popen(("sox -V1 -t wav '" + path + "' -t s16 -L -").c_str(), "r");
	bytes out;
	char buf[65536];
	for (ssize_t got; p != nullptr && ((got = read(fileno(p), buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR));)
		if (got > 0)
			out.append(buf, std::size_t(got));
	int status = p != nullptr ? pclose(p) : -1;
	if (status != 0 || out.size() % 2 != 0) {
		std::fprintf(stderr, "sox could not decode the reference's blocks in %s (status %d)\n", path.c_str(), status);
		std::abort();
	}
	std::remove(path.c_str());
	std::vector<std::int64_t> samples;
	for (std::size_t i = 0; i < out.size(); i += 2)
		samples.push_back(std::int16_t(std::uint16_t(std::uint8_t(out[i]) | std::uint8_t(out[i + 1]) << 8)));
	return samples;
}

std::optional<bytes> referencefloats(const bytes &in)
{
	layout l;
	l.end = in.size();
	switch (kindof(in)) {
	case refused:
		return std::nullopt;
	case riffwave:
		if (!walkriff(in, l))
			return std::nullopt;
		break;
	case wave64:
		if (!walkwave64(in, l))
			return std::nullopt;
		break;
	case sphere:
		if (!readsphere(in, l) || l.format == shortenpcm || l.format == shortenmulaw)
			return std::nullopt;
		break;
	}
	if (isblockencoding(l.format))
		return dividedexactly(
		    soxblocks(l.format, l.channels, l.align, l.coefficients, in.substr(l.start, l.end - l.start)));
	std::vector<std::uint64_t> units = containers(in, l);
	if (exactintegers(l)) {
		std::vector<std::int64_t> integers;
		for (std::uint64_t u : units)
			integers.push_back(signedvalue(u, 8 * l.width));
		return dividedexactly(integers);
	}
	std::vector<double> values;
	for (std::uint64_t u : units)
		values.push_back(samplevalue(l, u));
	return dividedbypeak(values, l.format == 3);
}

double g711value(std::uint8_t byte, bool alaw)
{
	return g711(byte, alaw);
}

int shortencoded(const bytes &in)
{
	layout l;
	l.end = in.size();
	if (kindof(in) != sphere || !readsphere(in, l))
		return 0;
	return l.format == shortenpcm ? 1 : l.format == shortenmulaw ? 2 : 0;
}
