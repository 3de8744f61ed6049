// The values of one-byte samples.
#include "samplevalues.h"

std::int32_t unsigned8value(unsigned byte)
{
	return std::int32_t(byte) - 128;
}

std::int32_t signed8value(unsigned byte)
{
	return std::int32_t(byte) - (byte < 128 ? 0 : 256);
}

std::int32_t alawvalue(unsigned byte)
{
	unsigned a = byte ^ 0x55;
	unsigned segment = (a >> 4) & 7;
	// Half a step is added, so no byte decodes to zero: 0xd5 gives 8 and 0x55 gives -8.
	std::int32_t v = std::int32_t((a & 0x0f) << 4) + (segment == 0 ? 8 : 0x108);
	if (segment > 1)
		v <<= segment - 1;
	return (a & 0x80) != 0 ? v : -v;
}

std::int32_t mulawvalue(unsigned byte)
{
	unsigned u = ~byte & 0xff;
	// The bias 0x84 is scaled with the mantissa and removed after, so 0xff and 0x7f both give 0.
	std::int32_t v = (std::int32_t((u & 0x0f) << 3) + 0x84) << ((u >> 4) & 7);
	return (u & 0x80) != 0 ? 0x84 - v : v - 0x84;
}
