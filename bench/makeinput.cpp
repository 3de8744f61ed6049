// Writes a deterministic benchmark input of a given size: raw little-endian
// float32 samples (a tone with noise, within -1...1), or a 16-bit mono WAV
// file of such samples with the canonical 44-byte header.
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
	std::FILE *out = std::fopen(argv[3], "wb");
	if (out == nullptr) {
		std::perror(argv[3]);
		return 1;
	}
	unsigned long long datasize = wav ? size - 44 : size;
	if (wav) {
		unsigned char h[44];
		std::memcpy(h, "RIFF", 4);
		le(h + 4, std::uint32_t(datasize + 36), 4);
		std::memcpy(h + 8, "WAVEfmt ", 8);
		le(h + 16, 16, 4);
		le(h + 20, 1, 2);
		le(h + 22, 1, 2);
		le(h + 24, 22050, 4);
		le(h + 28, 44100, 4);
		le(h + 32, 2, 2);
		le(h + 34, 16, 2);
		std::memcpy(h + 36, "data", 4);
		le(h + 40, std::uint32_t(datasize), 4);
		std::fwrite(h, 1, 44, out);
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
		std::fwrite(block.data(), 1, len, out);
		datasize -= len;
	}
	if (std::fclose(out) != 0) {
		std::perror(argv[3]);
		return 1;
	}
	return 0;
}
