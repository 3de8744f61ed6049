// Writes one second of a 440 Hz tone at 22050 samples per second, amplitude
// 0.5, as raw little-endian float32 samples: the example input of quarlend.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fputs("usage: maketone fileout.flt\n", stderr);
		return 2;
	}
	std::FILE *out = std::fopen(argv[1], "wb");
	if (out == nullptr) {
		std::perror(argv[1]);
		return 1;
	}
	const double pi = std::acos(-1.0);
	for (int i = 0; i < 22050; i++) {
		float v = float(0.5 * std::sin(2 * pi * 440 * i / 22050));
		std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
		unsigned char b[4] = {(unsigned char)(bits & 0xff), (unsigned char)(bits >> 8 & 0xff),
		                      (unsigned char)(bits >> 16 & 0xff), (unsigned char)(bits >> 24)};
		std::fwrite(b, 1, 4, out);
	}
	if (std::fclose(out) != 0) {
		std::perror(argv[1]);
		return 1;
	}
	return 0;
}
