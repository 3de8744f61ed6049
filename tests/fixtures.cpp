#include "fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdlib.h>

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

static std::uint32_t getle(const bytes &b, std::size_t at, std::size_t width)
{
	return getle(b.data() + at, width);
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

bytes referencewav(const bytes &in, const std::vector<double> &gains, std::int32_t rate)
{
	std::vector<float> v;
	for (std::uint32_t u : units(in, 0, 4)) {
		float x;
		std::memcpy(&x, &u, 4);
		v.push_back(x);
	}
	float peak = 0.00001f;
	for (float x : v)
		if (std::fabs(x) > peak)
			peak = std::fabs(x);
	float factor = float(32000.0 / double(peak));
	for (double g : gains)
		factor = g == 0 ? 1.0f : float(g * double(factor));
	std::vector<std::int16_t> samples;
	for (float x : v) {
		double p = double(x) * double(factor);
		if (std::isnan(p))
			samples.push_back(0);
		else if (p >= 32767)
			samples.push_back(32767);
		else if (p <= -32768)
			samples.push_back(-32768);
		else
			samples.push_back(std::int16_t(std::trunc(p)));
	}
	return wavhead(rate, std::uint32_t(samples.size())) + samplebytes(samples);
}

bool referenceoptions(const std::vector<std::string> &options, std::vector<double> &gains,
                      std::int32_t &rate)
{
	gains.clear();
	rate = 22050;
	// One argument at a time, values included; only the second character
	// names an option, and its value is the next argument, read as strtod or
	// strtol read it (text without a number is 0); the rate wraps to 32 bits.
	for (std::size_t i = 0; i < options.size(); i++) {
		char letter = options[i].size() >= 2 ? options[i][1] : '\0';
		if (letter != 'g' && letter != 's')
			continue;
		if (i + 1 == options.size())
			return false;
		const char *value = options[i + 1].c_str();
		if (letter == 'g')
			gains.push_back(std::strtod(value, nullptr));
		else
			rate = std::int32_t(std::uint32_t(std::strtol(value, nullptr, 10)));
	}
	return true;
}

// Whether a fmt chunk's body declares 16-bit integer PCM, plain or extensible.
static bool pcm16(const bytes &fmt)
{
	if (fmt.size() < 16 || getle(fmt, 14, 2) != 16)
		return false;
	std::uint32_t tag = getle(fmt, 0, 2);
	return tag == 1 || (tag == 0xfffe && fmt.size() >= 40 && fmt.compare(24, 16, subformatguid(1)) == 0);
}

std::optional<bytes> referencefloats(const bytes &in)
{
	auto idat = [&](std::size_t at, const char *id) { return in.size() >= at + 4 && in.compare(at, 4, id) == 0; };
	std::size_t start = 44, end = in.size();
	if (idat(8, "WAVE") && (idat(0, "RIFX") || idat(0, "RF64") || idat(0, "BW64")))
		return std::nullopt;
	if (idat(0, "RIFF") && idat(8, "WAVE")) {
		bool fmtseen = false;
		for (std::uint64_t pos = 12; pos + 8 <= in.size();) {
			std::uint64_t size = getle(in, pos + 4, 4), body = pos + 8;
			if (idat(pos, "data")) {
				start = body;
				if (size != 0 && size != 0xffffffff && body + size <= in.size())
					end = body + size;
				break;
			}
			if (idat(pos, "fmt ") && !fmtseen) {
				fmtseen = true;
				if (body + size <= in.size() && !pcm16(in.substr(body, size)))
					return std::nullopt;
			}
			pos = body + size + size % 2;
		}
	}
	std::vector<std::int32_t> v;
	if (start < end)
		for (std::uint32_t u : units(in.substr(start, end - start), 0, 2))
			v.push_back(std::int16_t(std::uint16_t(u)));
	std::int32_t peak = 1;
	for (std::int32_t s : v)
		peak = std::max(peak, std::abs(s));
	std::vector<float> out;
	for (std::int32_t s : v)
		out.push_back(float(double(s) / double(peak)));
	return floatbytes(out);
}
