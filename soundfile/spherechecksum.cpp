// The sample_checksum of NIST SPHERE files.
#include "spherechecksum.h"

std::uint32_t spheresum(const unsigned char *bytes, std::size_t n, std::size_t width, bool bigendian,
                        std::uint32_t sum)
{
	if (width == 1) {
		for (std::size_t i = 0; i < n; i++)
			sum += bytes[i];
		return sum;
	}
	// Each 16-bit value is its high byte times 256 and its low byte: the two
	// add up apart.
	std::uint32_t high = 0, low = 0;
	std::size_t h = bigendian ? 0 : 1;
	for (std::size_t i = 0; i + 1 < n; i += 2) {
		high += bytes[i + h];
		low += bytes[i + 1 - h];
	}
	return sum + high * 256 + low;
}
