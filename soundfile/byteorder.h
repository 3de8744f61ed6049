// The byte order of units as files store them, against the host's.
#ifndef BYTEORDER_H
#define BYTEORDER_H

#include <algorithm>
#include <bit>
#include <cstddef>

// Whether units of `width` bytes, stored big-endian with `bigendian` and
// little-endian without, are in another byte order than the host's.
inline bool otherorder(std::size_t width, bool bigendian)
{
	return width > 1 && bigendian != (std::endian::native == std::endian::big);
}

// Converts each `width`-byte unit of `buf` between the byte order it is
// stored in and the host's, in place: the two directions are the same byte
// reversal.
inline void hostorder(unsigned char *buf, std::size_t width, std::size_t units, bool bigendian)
{
	if (otherorder(width, bigendian))
		for (std::size_t i = 0; i < units; i++)
			std::reverse(buf + i * width, buf + (i + 1) * width);
}

#endif
