#include "codecs.h"

std::int32_t alawvalue(unsigned byte)
{
	unsigned a = byte ^ 0x55;
	unsigned segment = (a >> 4) & 7;
	std::int32_t v = std::int32_t((a & 0x0f) << 4) + (segment == 0 ? 8 : 0x108);
	if (segment > 1)
		v <<= segment - 1;
	return (a & 0x80) != 0 ? v : -v;
}

std::int32_t mulawvalue(unsigned byte)
{
	unsigned u = ~byte & 0xff;
	std::int32_t v = (std::int32_t((u & 0x0f) << 3) + 0x84) << ((u >> 4) & 7);
	return (u & 0x80) != 0 ? 0x84 - v : v - 0x84;
}

std::int32_t bytevalue(encoding kind, unsigned byte)
{
	switch (kind) {
	case alaw:
		return alawvalue(byte);
	case mulaw:
		return mulawvalue(byte);
	case pcms8:
		return std::int32_t(byte) - (byte < 128 ? 0 : 256);
	default:
		return std::int32_t(byte) - 128;
	}
}

void unpackcontainers(unsigned char *p, std::size_t container, std::size_t width, std::size_t n)
{
	// The low-order bytes lead a unit in little-endian order and end it in
	// big-endian order. Each unit moves down, never over one not yet moved.
	std::size_t skip = std::endian::native == std::endian::little ? 0 : container - width;
	for (std::size_t i = 0; i < n; i++)
		std::memmove(p + i * width, p + i * container + skip, width);
}

void widencontainers(unsigned char *p, std::size_t container, std::size_t width, std::size_t n)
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
