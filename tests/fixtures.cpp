// Files, byte strings and the references that the tests compare with.
#include "fixtures.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdlib.h>
#include <unistd.h>

std::string tmpdir()
{
	const char *base = std::getenv("TMPDIR");
	return base != nullptr ? base : "/tmp";
}

scratch::scratch(const std::string &base)
{
	std::string pattern = base + "/convtest.XXXXXX";
	if (mkdtemp(pattern.data()) == nullptr) {
		std::perror("mkdtemp");
		std::abort();
	}
	dir = pattern;
}

scratch::~scratch()
{
	std::error_code ignored;
	// Folders a test made unwritable must become writable to be removed.
	for (auto &entry : std::filesystem::recursive_directory_iterator(dir, ignored))
		if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
			std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
			                             std::filesystem::perm_options::add, ignored);
	std::filesystem::remove_all(dir, ignored);
}

bool writefile(const std::string &path, const bytes &content)
{
	std::FILE *f = std::fopen(path.c_str(), "wb");
	if (f == nullptr)
		return false;
	bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
	return std::fclose(f) == 0 && written;
}

std::optional<bytes> readfile(const std::string &path)
{
	std::FILE *f = std::fopen(path.c_str(), "rb");
	if (f == nullptr)
		return std::nullopt;
	bytes content;
	char buf[65536];
	std::size_t n;
	while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
		content.append(buf, n);
	std::fclose(f);
	return content;
}

bytes le32(std::uint32_t v)
{
	bytes b(4, '\0');
	for (int i = 0; i < 4; i++)
		b[std::size_t(i)] = char(v >> (8 * i) & 0xff);
	return b;
}

bytes le16(std::uint32_t v)
{
	return le32(v).substr(0, 2);
}

bytes floatbytes(const std::vector<float> &values)
{
	bytes b;
	for (float v : values) {
		std::uint32_t bits;
		std::memcpy(&bits, &v, 4);
		b += le32(bits);
	}
	return b;
}

bytes samplebytes(const std::vector<std::int16_t> &samples)
{
	bytes b;
	for (std::int16_t s : samples)
		b += le16(std::uint16_t(s));
	return b;
}

bytes wavhead(std::int32_t rate, std::uint32_t samples)
{
	return "RIFF" + le32(2 * samples + 36) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) +
	       le32(std::uint32_t(rate)) + le32(2 * std::uint32_t(rate)) + le16(2) + le16(16) +
	       "data" + le32(2 * samples);
}

// The little-endian value of the `width` bytes at `p`.
static std::uint32_t getle(const char *p, std::size_t width)
{
	std::uint32_t v = 0;
	for (std::size_t k = width; k-- > 0;)
		v = v << 8 | std::uint8_t(p[k]);
	return v;
}

bytes subformatguid(std::uint32_t tag)
{
	return le32(tag) + le16(0) + le16(0x10) + bytes("\x80\x00\x00\xaa\x00\x38\x9b\x71", 8);
}

// The input's units of `width` bytes from `offset`, little-endian, a short
// final unit completed with the previous whole unit's bytes (zeros before it).
static std::vector<std::uint32_t> units(const bytes &in, std::size_t offset, std::size_t width)
{
	std::vector<std::uint32_t> v;
	char unit[4] = {0, 0, 0, 0};
	for (std::size_t i = offset; i < in.size(); i += width) {
		std::memcpy(unit, in.data() + i, std::min(width, in.size() - i));
		v.push_back(getle(unit, width));
	}
	return v;
}

// Arithmetic in which the product of a double and a float is exact, and a
// quotient of two floats, rounded here and then to single precision, is
// rounded as if once (113 bits are more than 2 * 24 + 2): the rule's
// values are reached exactly, whatever rounding its own steps name.
#if defined(__SIZEOF_FLOAT128__)
using exact = __float128;
#else
using exact = long double;
static_assert(LDBL_MANT_DIG >= 113, "no arithmetic of 113 bits here");
#endif

bytes referencewav(const bytes &in, const std::vector<double> &gains, std::int32_t rate)
{
	// quarlend(1): the peak starts at 0x3727c5ac, the float nearest to
	// 0.00001, and takes any greater magnitude, an infinity too; the factor
	// is 32000 / peak in single precision; each non-zero gain multiplies it
	// in double precision, stored in single, a zero one makes it 1. A
	// sample is the float times the factor, exactly, truncated toward zero,
	// beyond the 16-bit range the nearest end, a NaN 0.
	std::vector<float> v;
	for (std::uint32_t u : units(in, 0, 4))
		v.push_back(std::bit_cast<float>(u));
	float peak = std::bit_cast<float>(0x3727c5acu);
	for (float x : v)
		peak = std::fabs(x) > peak ? std::fabs(x) : peak;
	float factor = float(exact(32000) / exact(peak));
	for (double g : gains)
		factor = g == 0 ? 1.0f : float(double(exact(g) * exact(factor)));
	std::vector<std::int16_t> samples;
	for (float x : v) {
		exact p = exact(x) * exact(factor);
		if (p != p)
			samples.push_back(0);
		else if (p >= 32767)
			samples.push_back(32767);
		else if (p <= -32768)
			samples.push_back(-32768);
		else
			samples.push_back(std::int16_t(p)); // the conversion truncates
	}
	return wavhead(rate, std::uint32_t(samples.size())) + samplebytes(samples);
}

bool referenceoptions(const std::vector<std::string> &options, std::vector<double> &gains,
                      std::int32_t &rate)
{
	// quarlend(1): an argument names an option by its second character
	// alone, every argument is examined, values included, and the option's
	// value is the argument after it. So first each argument's role, then
	// the values of those that name an option.
	std::vector<char> named;
	for (const std::string &o : options)
		named.push_back(o.size() >= 2 && (o[1] == 'g' || o[1] == 's') ? o[1] : '\0');
	// "An option letter with no value after it prints the usage text."
	if (!named.empty() && named.back() != '\0')
		return false;
	gains.clear();
	rate = 22050;
	for (std::size_t i = 0; i < named.size(); i++) {
		// Values are read as strtod and strtol read them, text without a
		// number as 0; the rate is stored as a 32-bit integer.
		if (named[i] == 'g')
			gains.push_back(std::strtod(options[i + 1].c_str(), nullptr));
		if (named[i] == 's')
			rate = std::int32_t(std::uint32_t(std::strtol(options[i + 1].c_str(), nullptr, 10)));
	}
	return true;
}

// The 16-bit linear value of a G.711 byte, from the segment and step of the
// recommendation's tables: A-law in 13-bit steps of 8, mu-law in 14-bit steps
// of 4.
static double g711(std::uint8_t byte, bool alaw)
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

// The 16-bit samples that sox decodes from the blocks of IMA ADPCM (tag
// 0x11), Microsoft ADPCM (2, with `coefficients`, the extension's pairs) or
// GSM 6.10 (0x31) in `blocks`, laid out as `channels` and `align` say: the
// blocks are put in a plain RIFF file of their own, so that only sox's
// decoders, and not its reading of the header, make the answer.
static std::vector<std::int64_t> soxdecode(std::uint64_t format, std::uint64_t channels, std::uint64_t align,
                                           const bytes &coefficients, const bytes &blocks)
{
	std::uint64_t perblock = format == 0x11 ? (1 + 8 * (align / (4 * channels) - 1)) * channels
	                         : format == 2 ? 2 + 2 * (align - 7 * channels) / channels
	                                       : 320;
	bytes body = le16(std::uint32_t(format)) + le16(std::uint32_t(channels)) + le32(8000) + le32(4000) +
	             le16(std::uint32_t(align)) + le16(format == 0x31 ? 0 : 4);
	if (format == 0x11)
		body += le16(2) + le16(std::uint32_t(perblock / channels));
	else if (format == 2) {
		// sox takes no fewer than 7 pairs: the first stands in for those
		// missing, as it does for a predictor byte past the pairs.
		bytes pairs = coefficients;
		while (pairs.size() < 4 * 7)
			pairs += coefficients.substr(0, 4);
		body += le16(std::uint32_t(4 + pairs.size())) + le16(std::uint32_t(perblock)) +
		        le16(std::uint32_t(pairs.size() / 4)) + pairs;
	}
	else
		body += le16(2) + le16(320);
	bytes file = "WAVE" + bytes("fmt ") + le32(std::uint32_t(body.size())) + body + "data" +
	             le32(std::uint32_t(blocks.size())) + blocks;
	static int made = 0;
	std::string path = tmpdir() + "/soxdecode." + std::to_string(getpid()) + "." + std::to_string(made++) + ".wav";
	if (!writefile(path, "RIFF" + le32(std::uint32_t(file.size())) + file)) {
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
	auto has = [&](std::size_t at, const bytes &what) { return in.size() >= at + what.size() && in.compare(at, what.size(), what) == 0; };
	const bytes w64tail("\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a", 12);
	bool w64 = has(0, bytes("riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00", 16));
	bool nist = !w64 && has(0, "NIST_1A\n");
	if (w64 && !has(24, "wave" + w64tail))
		return std::nullopt;
	// brisomet(1): other kinds of file that it knows by their first bytes.
	for (const char *magic : {"fLaC", "OggS", "ID3", "FORM", ".snd", "caff", "wvpk", "MAC ", "#!AMR", "MThd",
	                          "\x1a\x45\xdf\xa3"})
		if (!w64 && !nist && has(0, magic))
			return std::nullopt;
	bool riffkind = false;
	for (const char *riffid : {"RIFF", "RIFX", "RF64", "BW64"})
		riffkind = riffkind || has(0, riffid);
	if (riffkind && !has(8, "WAVE"))
		return std::nullopt;
	// A RIFF-family WAVE file whose size happens to read "ftyp" is one.
	if (!w64 && !nist && !riffkind && has(4, "ftyp"))
		return std::nullopt;
	// Only a WAVE file is big-endian or sized in ds64; anything else is
	// little-endian 16-bit PCM from byte 44.
	bool wave = has(8, "WAVE");
	bool big = wave && has(0, "RIFX"), sized64 = wave && (has(0, "RF64") || has(0, "BW64"));
	bool walked = wave && (big || sized64 || has(0, "RIFF"));
	auto number = [&](std::size_t at, std::size_t width) {
		std::uint64_t v = 0;
		for (std::size_t k = 0; k < width; k++)
			v |= std::uint64_t(std::uint8_t(in[at + k])) << (8 * (big ? width - 1 - k : k));
		return v;
	};

	// What the samples are and where they lie: by default 16-bit PCM from
	// byte 44 to the end.
	std::uint64_t format = 1, width = 2, container = 2, start = 44, end = in.size();
	// Of the block encodings: the channels, the block align and Microsoft
	// ADPCM's coefficient pairs.
	std::uint64_t channels = 1, align = 0;
	bytes coefficients;
	// The format of a fmt chunk's body at `f`, of which the file holds `held`
	// bytes; false when brisomet cannot read it.
	bool fmtread = false;
	auto readfmt = [&](std::uint64_t f, std::uint64_t held) {
		if (held < 16)
			return false;
		format = number(f, 2);
		channels = number(f + 2, 2);
		std::uint64_t bits = number(f + 14, 2);
		std::uint64_t rate = number(f + 4, 4), byterate = number(f + 8, 4);
		align = number(f + 12, 2);
		if (format == 0xfffe) {
			if (held < 40 || in.compare(f + 32, 8, bytes("\x80\x00\x00\xaa\x00\x38\x9b\x71", 8)) != 0)
				return false;
			if (number(f + 28, 2) == 0 && number(f + 30, 2) == 16)
				format = number(f + 24, 4);
			else if (big && in.compare(f + 26, 6, bytes("\0\0\0\0\x10\0", 6)) == 0)
				format = number(f + 24, 2);
			else
				return false;
		}
		width = container = (bits + 7) / 8;
		// A container wider than the sample where block align and byte rate
		// both say so, for PCM.
		if (format == 1 && channels > 0 && align % channels == 0 && align / channels > width &&
		    align / channels <= 8 && byterate == rate * align)
			container = align / channels;
		bool pcm = format == 1 && width >= 1 && width <= 8, floating = format == 3 && (width == 4 || width == 8);
		bool g711law = (format == 6 || format == 7) && width == 1;
		if (channels == 0)
			return false;
		// The block encodings, by brisomet(1)'s rules: 4-bit IMA ADPCM in
		// blocks of a multiple of 4 bytes per channel, above one; 4-bit
		// Microsoft ADPCM in blocks that hold their 7-byte headers, with
		// all the pairs that its extension counts; GSM 6.10 in 65-byte
		// blocks of one channel. Their coefficients in the file's order.
		if (format == 0x11)
			return bits == 4 && align % (4 * channels) == 0 && align > 4 * channels;
		if (format == 2) {
			std::uint64_t pairs = held >= 22 ? number(f + 20, 2) : 0;
			if (bits != 4 || align < 7 * channels || pairs == 0 || held < 22 + 4 * pairs)
				return false;
			coefficients.clear();
			for (std::uint64_t k = 0; k < 2 * std::min<std::uint64_t>(pairs, 256); k++)
				coefficients += le16(std::uint32_t(number(f + 22 + 2 * k, 2)));
			return true;
		}
		if (format == 0x31)
			return channels == 1 && align == 65;
		return pcm || floating || g711law;
	};
	// NIST SPHERE, by brisomet(1)'s rules: the header's length after blanks
	// on the second line, fields up to end_head, the first of each name
	// counting; 1-byte PCM is signed.
	auto readsphere = [&](std::uint64_t &from, std::uint64_t &to) {
		bytes head = in.substr(0, 65536);
		std::size_t nl = head.find('\n', 8), d = head.find_first_not_of(' ', 8);
		if (nl == bytes::npos || d >= nl || nl - d > 6)
			return false;
		std::uint64_t length = 0;
		for (std::size_t i = d; i < nl; i++) {
			if (head[i] < '0' || head[i] > '9')
				return false;
			length = length * 10 + std::uint64_t(head[i] - '0');
		}
		if (length > head.size())
			return false;
		std::size_t last = head.substr(0, length).find("\nend_head", nl);
		if (last == bytes::npos)
			return false;
		std::map<bytes, bytes> fields;
		std::size_t pos = nl + 1;
		while (pos <= last) {
			std::size_t e = head.find('\n', pos);
			bytes line = head.substr(pos, e - pos);
			pos = e + 1;
			std::size_t sp = line.find(' ');
			if (sp == bytes::npos || sp + 1 >= line.size() || line[sp + 1] != '-')
				continue;
			bytes name = line.substr(0, sp);
			std::size_t vs = line.find(' ', sp + 2);
			bytes value = vs == bytes::npos ? "" : line.substr(vs + 1);
			while (!value.empty() && (value.back() == ' ' || value.back() == '\r'))
				value.pop_back();
			if (!fields.count(name))
				fields[name] = value.empty() ? "\x01" "bad" : value;
		}
		auto count = [&](const char *name, std::int64_t &n) {
			if (!fields.count(name))
				return true;
			const bytes &v = fields[name];
			if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != bytes::npos)
				return false;
			n = std::stoll(v);
			return true;
		};
		std::int64_t samples = -1, channels = 1, n = -1;
		if (!count("sample_count", samples) || !count("channel_count", channels) || !count("sample_n_bytes", n) ||
		    channels < 1 || channels > 65535)
			return false;
		bytes coding = fields.count("sample_coding") ? fields["sample_coding"] : "pcm";
		bytes order = fields.count("sample_byte_format") ? fields["sample_byte_format"] : "";
		if (coding != "pcm" && coding != "ulaw" && coding != "mu-law" && coding != "alaw")
			return false;
		if (n < 0)
			n = coding == "pcm" ? 2 : 1;
		if (coding == "pcm" ? n < 1 || n > 4 : n != 1)
			return false;
		bool le = order == "" || order == "01" || order == "0123" || order == "1", be = order == "10" || order == "3210";
		if (!le && !be)
			return false;
		format = coding == "pcm" ? (n == 1 ? 0x101 : 1) : coding == "alaw" ? 6 : 7;
		width = container = std::uint64_t(n);
		big = be;
		from = length;
		to = in.size();
		if (samples >= 0 && samples <= 2147483647 &&
		    std::uint64_t(samples) * std::uint64_t(channels) * std::uint64_t(n) <= in.size() - length)
			to = length + std::uint64_t(samples) * std::uint64_t(channels) * std::uint64_t(n);
		return true;
	};
	if (walked) {
		// Every chunk header the file holds whole, in order.
		struct chunkat {
			bytes id;
			std::uint64_t size, body;
		};
		std::vector<chunkat> chunks;
		for (std::uint64_t pos = 12; pos + 8 <= in.size();) {
			chunkat c = {in.substr(pos, 4), number(pos + 4, 4), pos + 8};
			chunks.push_back(c);
			pos = c.body + c.size + (c.size & 1);
		}
		std::uint64_t riffsize = number(4, 4), datasize64 = 0;
		if (sized64) {
			if (chunks.empty() || chunks[0].id != "ds64" || chunks[0].size < 28 || in.size() < 12 + 8 + 28)
				return std::nullopt;
			riffsize = number(20, 8);
			datasize64 = number(28, 8);
		}
		auto data = std::find_if(chunks.begin(), chunks.end(), [](const chunkat &c) { return c.id == "data"; });
		if (data == chunks.end())
			return std::nullopt;
		auto fmt = std::find_if(chunks.begin(), data, [](const chunkat &c) { return c.id == "fmt "; });
		if (fmt != data && !readfmt(fmt->body, std::min<std::uint64_t>(fmt->size, in.size() - fmt->body)))
			return std::nullopt;
		std::uint64_t size = sized64 ? datasize64 : data->size;
		start = data->body;
		bool empty = size == 0 && riffsize + 8 == in.size();
		bool placeholder = (size == 0 && !empty) || (!sized64 && size == 0xffffffff);
		if (empty)
			end = start;
		else if (!placeholder && start + size <= in.size())
			end = start + size;
	}
	if (w64) {
		// Chunks of a GUID and a 64-bit size that counts the 24-byte chunk
		// header, each starting 8-aligned; the fmt and data GUIDs end as the
		// wave GUID does.
		bool found = false;
		for (std::uint64_t pos = 40; pos + 24 <= in.size() && !found;) {
			std::uint64_t size = number(pos + 16, 8);
			if (size < 24)
				return std::nullopt;
			std::uint64_t body = pos + 24;
			if (has(pos, "data" + w64tail)) {
				start = body;
				end = size - 24 <= in.size() - body ? body + size - 24 : in.size();
				found = true;
			} else if (has(pos, "fmt " + w64tail) && !fmtread) {
				fmtread = true;
				if (!readfmt(body, std::min<std::uint64_t>(size - 24, in.size() - body)))
					return std::nullopt;
			}
			if (size > in.size() - pos)
				break;
			pos += (size + 7) / 8 * 8;
		}
		if (!found)
			return std::nullopt;
	}
	if (nist && !readsphere(start, end))
		return std::nullopt;

	// Each sample's value, its container's bytes taken in the file's order
	// and its own the low-order ones; a final partial sample is dropped but
	// for 16-bit PCM, where it takes its missing bytes from the one before
	// (zeros when there is none). Integer values are kept exact until each
	// is divided.
	std::vector<double> values;
	std::vector<std::int64_t> integers;
	bool blocks = format == 0x11 || format == 2 || format == 0x31;
	if (blocks)
		integers = soxdecode(format, channels, align, coefficients, in.substr(start, end - start));
	bytes sample(container, '\0');
	for (std::uint64_t at = start; at < end && !blocks; at += container) {
		std::uint64_t got = std::min(container, end - at);
		if (got < container && !(format == 1 && width == 2 && container == 2))
			break;
		sample.replace(0, got, in, at, got);
		std::uint64_t whole = 0;
		for (std::uint64_t k = 0; k < container; k++)
			whole |= std::uint64_t(std::uint8_t(sample[k])) << (8 * (big ? container - 1 - k : k));
		std::uint64_t u = width == 8 ? whole : whole & ((std::uint64_t(1) << (8 * width)) - 1);
		if (format == 1 && width > 1) {
			// Two's complement of 8 * width bits.
			std::uint64_t sign = std::uint64_t(1) << (8 * width - 1);
			integers.push_back(std::int64_t(u & sign ? u - (sign << 1) : u));
			continue;
		}
		double v;
		if (format == 6 || format == 7)
			v = g711(std::uint8_t(u), format == 6);
		else if (format == 3 && width == 4)
			v = double(std::bit_cast<float>(std::uint32_t(u)));
		else if (format == 3)
			v = std::bit_cast<double>(u);
		else if (format == 0x101)
			v = u < 128 ? double(u) : double(u) - 256; // SPHERE's signed bytes
		else if (width == 1)
			v = double(u) - 128;
		else
			v = u >> (8 * width - 1) ? double(u) - std::ldexp(1.0, int(8 * width)) : double(u);
		values.push_back(v);
	}
	if ((format == 1 && width > 1) || blocks) {
		// The peak exactly, as an unsigned magnitude (2^63 for -2^63).
		std::uint64_t peak = 1;
		for (std::int64_t v : integers)
			peak = std::max(peak, v < 0 ? 0 - std::uint64_t(v) : std::uint64_t(v));
		std::vector<float> out;
		for (std::int64_t v : integers)
			out.push_back(float(double(v) / double(peak)));
		return floatbytes(out);
	}
	return dividedbypeak(values, format == 3);
}

bytes dividedbypeak(const std::vector<double> &values, bool floating)
{
	double peak = 0;
	for (double v : values)
		if (std::isfinite(v))
			peak = std::max(peak, std::fabs(v));
	if (!floating)
		peak = std::max(peak, 1.0);
	else if (peak == 0)
		peak = 1;
	std::vector<float> out;
	for (double v : values)
		out.push_back(std::isnan(v) ? std::bit_cast<float>(0x7fc00000u) : float(v / peak));
	return floatbytes(out);
}
