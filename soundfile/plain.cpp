// The plain encodings' peaks and conversions, a block at a time.
#include "plain.h"
#include "input.h"
#include "plainloops.h"
#include "samplevalues.h"

#include <bit>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <iterator>

// Moves the `width` low-order bytes of each of `n` units of `container`
// bytes at `p`, in host order, to `width` bytes apart from `p` on, in place.
static void unpackcontainers(unsigned char *p, std::size_t container, std::size_t width, std::size_t n)
{
	// The low-order bytes lead a unit in little-endian order and end it in
	// big-endian order. Each unit moves down, never over one not yet moved.
	std::size_t skip = std::endian::native == std::endian::little ? 0 : container - width;
	for (std::size_t i = 0; i < n; i++)
		std::memmove(p + i * width, p + i * container + skip, width);
}

// Widens in place each of `n` units of `container` bytes at `p`, in host
// order, to an 8-byte unit that holds the value of its `width` low-order
// bytes, unsigned (see widevalue).
static void widencontainers(unsigned char *p, std::size_t container, std::size_t width, std::size_t n)
{
	bool little = std::endian::native == std::endian::little;
	// From the last unit down, each read before its 8 bytes are written.
	for (std::size_t i = n; i-- > 0;) {
		const unsigned char *unit = p + i * container;
		std::uint64_t u = 0;
		for (std::size_t k = 0; k < width; k++)
			u |= std::uint64_t(unit[little ? k : container - 1 - k]) << (8 * k);
		std::memcpy(p + 8 * i, &u, 8);
	}
}

// The block readers. Each reads the next block of samples into `block`,
// which has room for `room`, as values in host order, and returns how many
// it read; each read is folded into the pass's digest.

// Samples of `f.width` bytes in containers of `f.container`.
static std::size_t readsamples(inputpass &pass, const soundformat &f, sampleblocks &b, void *block,
                               std::size_t room)
{
	if (f.container == f.width)
		return readpass(pass, block, room);
	auto *units = reinterpret_cast<unsigned char *>(b.int64);
	std::size_t most = sizeof b.int64 / f.container;
	std::size_t got = readpass(pass, units, most < room ? most : room);
	unpackcontainers(units, f.container, f.width, got);
	std::memcpy(block, units, got * f.width);
	return got;
}

// The same for a kernel that may fold the read as it loads it (see
// kernelblock), where the block holds the bytes as read: `kernel(got,
// digest)` does its work on the block, which has room for `room` samples.
template <class T, class Kernel>
static std::size_t kernelsamples(inputpass &pass, const soundformat &f, sampleblocks &b, T *block,
                                 std::size_t room, Kernel kernel)
{
	if (f.container == f.width)
		return kernelblock(pass, block, room, kernel);
	readdigest none = {};
	std::size_t got = readsamples(pass, f, b, block, room);
	kernel(got, none);
	return got;
}

// Samples of 5 to 8 bytes, each widened to 8 bytes in b.int64.
static std::size_t readwide(inputpass &pass, const soundformat &f, sampleblocks &b)
{
	auto *units = reinterpret_cast<unsigned char *>(b.int64);
	std::size_t got = readpass(pass, units, std::size(b.int64));
	widencontainers(units, f.container, f.width, got);
	return got;
}

double peakpcm16(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	auto p = std::int32_t(peak);
	kernelsamples(pass, f, b, b.int16, blockunits,
	              [&](std::size_t got, readdigest &digest) { p = peak16(b.int16, got, p, digest); });
	return p;
}

double peakpcm24(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	auto p = std::uint32_t(peak);
	kernelsamples(pass, f, b, b.bytes, blockunits,
	              [&](std::size_t got, readdigest &digest) { p = peak24(b.bytes, got, p, digest); });
	return p;
}

double peakpcm24in32(inputpass &pass, sampleblocks &b, double peak)
{
	std::size_t got = readpass(pass, b.int32, blockunits);
	return peak24of32(b.int32, got, std::uint32_t(peak));
}

double peakpcm32(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	std::size_t got = readsamples(pass, f, b, b.int32, blockunits);
	return peak32(b.int32, got, std::uint32_t(peak));
}

double peakpcmwide(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	std::size_t got = readwide(pass, f, b);
	std::uint64_t m = peakwide(b.int64, got, f.width, 0);
	return double(m) > peak ? double(m) : peak;
}

double peakfloat32(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	auto p = float(peak);
	kernelsamples(pass, f, b, b.float32, blockunits, [&](std::size_t got, readdigest &digest) {
		p = largestmagnitude(b.float32, got, p, FLT_MAX, digest);
	});
	return p;
}

double peakfloat64(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	kernelsamples(pass, f, b, b.float64, std::size(b.float64), [&](std::size_t got, readdigest &digest) {
		peak = largestmagnitude64(b.float64, got, peak, digest);
	});
	return peak;
}

// One-byte samples of the encoding whose values `value` gives, by their keys
// (byte ^ flip) & mask (see bytekeys): the byte itself for unsigned PCM, its
// signed order for signed PCM; for A-law and mu-law, whose magnitude grows
// with the seven bits below the sign, those bits, inverted as stored.
template <class Value>
static double peakbytes(inputpass &pass, const soundformat &f, sampleblocks &b, double peak, Value value,
                        unsigned flip, unsigned mask)
{
	unsigned high = 0, low = 255;
	std::size_t read = kernelsamples(pass, f, b, b.bytes, blockunits, [&](std::size_t got, readdigest &digest) {
		bytekeys(b.bytes, got, flip, mask, high, low, digest);
	});
	for (unsigned key : {high, low}) {
		std::int32_t v = value(key ^ flip);
		double m = v < 0 ? -v : v;
		peak = read > 0 && m > peak ? m : peak;
	}
	return peak;
}

double peakpcmu8(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	return peakbytes(pass, f, b, peak, unsigned8value, 0x00, 0xff);
}

double peakpcms8(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	return peakbytes(pass, f, b, peak, signed8value, 0x80, 0xff);
}

double peakalaw(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	return peakbytes(pass, f, b, peak, alawvalue, 0x55, 0x7f);
}

double peakmulaw(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	return peakbytes(pass, f, b, peak, mulawvalue, 0xff, 0x7f);
}

std::size_t convertpcm16(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	return kernelsamples(pass, f, b, b.int16, blockunits, [&](std::size_t got, readdigest &digest) {
		convert16(b.int16, b.out, got, float(peak), digest);
	});
}

std::size_t convertpcm24(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	return kernelsamples(pass, f, b, b.bytes, blockunits, [&](std::size_t got, readdigest &digest) {
		convert24(b.bytes, b.out, got, float(peak), digest);
	});
}

std::size_t convertpcm24in32(inputpass &pass, sampleblocks &b, double peak)
{
	std::size_t got = readpass(pass, b.int32, blockunits);
	convert24of32(b.int32, b.out, got, float(peak));
	return got;
}

std::size_t convertpcm32(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	std::size_t got = readsamples(pass, f, b, b.int32, blockunits);
	convert32(b.int32, b.out, got, peak);
	return got;
}

std::size_t convertpcmwide(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	std::size_t got = readwide(pass, f, b);
	convertwide(b.int64, b.out, got, f.width, peak);
	return got;
}

std::size_t convertfloat32(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	return kernelsamples(pass, f, b, b.float32, blockunits, [&](std::size_t got, readdigest &digest) {
		convertfloats(b.float32, b.out, got, float(peak), digest);
	});
}

std::size_t convertfloat64(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	return kernelsamples(pass, f, b, b.float64, std::size(b.float64), [&](std::size_t got, readdigest &digest) {
		convertdoubles(b.float64, b.out, got, peak, digest);
	});
}

// One-byte PCM, each byte ^ flip read as a signed byte (see convert8).
static std::size_t convertpcm8(inputpass &pass, const soundformat &f, sampleblocks &b, double peak, unsigned flip)
{
	return kernelsamples(pass, f, b, b.bytes, blockunits, [&](std::size_t got, readdigest &digest) {
		convert8(b.bytes, b.out, got, flip, float(peak), digest);
	});
}

std::size_t convertpcmu8(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	return convertpcm8(pass, f, b, peak, 0x80);
}

std::size_t convertpcms8(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	return convertpcm8(pass, f, b, peak, 0x00);
}

// G.711 bytes, whose values `value` gives, by the kernel `convert`, with
// the table of every byte's quotient for what it looks up.
template <class Value, class Convert>
static std::size_t convertg711(inputpass &pass, const soundformat &f, sampleblocks &b, double peak, Value value,
                               Convert convert)
{
	float floats[256];
	for (unsigned k = 0; k < 256; k++)
		floats[k] = float(value(k)) / float(peak);
	return kernelsamples(pass, f, b, b.bytes, blockunits, [&](std::size_t got, readdigest &digest) {
		convert(b.bytes, b.out, got, float(peak), floats, digest);
	});
}

std::size_t convertalaw(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	return convertg711(pass, f, b, peak, alawvalue, convertalawbytes);
}

std::size_t convertmulaw(inputpass &pass, const soundformat &f, sampleblocks &b, double peak)
{
	return convertg711(pass, f, b, peak, mulawvalue, convertmulawbytes);
}

double peakdecoded(const sampleblocks &b, std::size_t n, double peak)
{
	readdigest none = {};
	return peak16(b.int16, n, std::int32_t(peak), none);
}

void convertdecoded(sampleblocks &b, std::size_t n, double peak)
{
	readdigest none = {};
	convert16(b.int16, b.out, n, float(peak), none);
}
