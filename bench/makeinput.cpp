// Writes a deterministic benchmark input of a given size: raw little-endian
// float32 samples (a tone with noise, within -1...1), or a 16-bit mono WAV
// file of such samples, written through the sound file module as quarlend
// writes its own.
#include "soundfile.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static void le(unsigned char *p, std::uint32_t v, int n)
{
	for (int i = 0; i < n; i++)
		p[i] = (unsigned char)(v >> (8 * i) & 0xff);
}

int main(int argc, char **argv)
{
	if (argc != 4 || (std::strcmp(argv[1], "flt") != 0 && std::strcmp(argv[1], "wav") != 0)) {
		std::fputs("usage: makeinput flt|wav bytes fileout\n", stderr);
		return 2;
	}
	bool wav = argv[1][0] == 'w';
	unsigned long long size = std::strtoull(argv[2], nullptr, 10);
	unsigned long long datasize = wav ? size - 44 : size;
	outputfile out = {nullptr, argv[3], false};
	if (wav) {
		wavheader header;
		fillheader(header, 22050);
		out = opensoundout(argv[3], header);
	} else {
		out = createoutput(argv[3]);
	}
	if (out.stream == nullptr) {
		std::perror(argv[3]);
		return 1;
	}
	std::uint64_t state = 88172645463325252ull;
	std::vector<unsigned char> block(1 << 20);
	unsigned long long n = 0;
	const int width = wav ? 2 : 4;
	while (datasize > 0) {
		std::size_t len = datasize < block.size() ? std::size_t(datasize) : block.size();
		for (std::size_t i = 0; i + std::size_t(width) <= len; i += std::size_t(width), n++) {
			state ^= state << 13;
			state ^= state >> 7;
			state ^= state << 17;
			double noise = double(state >> 11) / double(1ull << 53) - 0.5;
			double v = 0.7 * std::sin(double(n) * 0.0628) + 0.3 * noise * 2;
			if (wav) {
				le(block.data() + i, std::uint32_t(std::int32_t(std::lrint(v * 32767))), 2);
			} else {
				float f = float(v);
				std::uint32_t bits;
				std::memcpy(&bits, &f, 4);
				le(block.data() + i, bits, 4);
			}
		}
		std::fwrite(block.data(), 1, len, out.stream);
		datasize -= len;
	}
	bool finished = wav ? closesoundout(out, std::int32_t(n)) : finishoutput(out, true);
	return finished ? 0 : 1;
}
