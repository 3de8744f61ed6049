// Files, byte strings and the references that the tests compare with.
#include "fixtures.h"

#include <algorithm>
#include <bit>
#include <cfloat>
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

bytes field(std::uint64_t v, std::size_t width, bool big)
{
	bytes b(width, '\0');
	for (std::size_t k = 0; k < width; k++)
		b[big ? width - 1 - k : k] = char(v >> (8 * k) & 0xff);
	return b;
}

bytes chunkbytes(const wavchunk &c, bool big)
{
	bytes pad(c.pad && c.body.size() % 2 != 0 ? 1 : 0, '\0');
	return c.id + field(c.size.value_or(c.body.size()), 4, big) + c.body + pad;
}

bytes wavbytes(const wavfile &f)
{
	const bool big = f.id == "RIFX";
	bytes chunks;
	for (const wavchunk &c : f.chunks)
		chunks += chunkbytes(c, big);
	return f.id + field(f.size.value_or(4 + chunks.size()), 4, big) + f.form + chunks;
}

bytes fmtbody(const wavformat &f, bool big)
{
	const std::uint32_t align = f.align.value_or(f.channels * ((f.bits + 7) / 8));
	return field(f.tag, 2, big) + field(f.channels, 2, big) + field(f.rate, 4, big) +
	       field(f.byterate.value_or(f.rate * align), 4, big) + field(align, 2, big) + field(f.bits, 2, big) +
	       f.extension;
}

wavchunk fmtchunk(const wavformat &f, bool big)
{
	return {.id = "fmt ", .body = fmtbody(f, big)};
}

bytes extensible(std::uint32_t validbits, std::uint32_t mask, const bytes &subformat, bool big)
{
	return field(22, 2, big) + field(validbits, 2, big) + field(mask, 4, big) + subformat;
}

wavchunk ds64chunk(std::uint64_t riffsize, std::uint64_t datasize, std::uint64_t samples)
{
	return {.id = "ds64", .body = field(riffsize, 8) + field(datasize, 8) + field(samples, 8) + le32(0)};
}

bytes rf64bytes(wavfile f, std::optional<std::uint64_t> datasize)
{
	for (wavchunk &c : f.chunks)
		if (c.id == "data") {
			datasize = datasize.value_or(c.body.size());
			c.size = 0xffffffff;
			break;
		}
	f.size = 0xffffffff;
	f.chunks.insert(f.chunks.begin(), ds64chunk(0, datasize.value_or(0)));
	// The RIFF size counts every byte after its own field.
	f.chunks.front() = ds64chunk(wavbytes(f).size() - 8, datasize.value_or(0));
	return wavbytes(f);
}

bytes wavhead(std::int32_t rate, std::uint32_t samples)
{
	return wavbytes({.size = 36 + 2 * samples,
	                 .chunks = {fmtchunk({.rate = std::uint32_t(rate)}), {.id = "data", .size = 2 * samples}}});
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

// The input's whole units of `width` bytes from `offset`, little-endian; a
// short final unit is not one.
static std::vector<std::uint32_t> units(const bytes &in, std::size_t offset, std::size_t width)
{
	std::vector<std::uint32_t> v;
	for (std::size_t i = offset; i + width <= in.size(); i += width)
		v.push_back(getle(in.data() + i, width));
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
