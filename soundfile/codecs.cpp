// The values of each encoding's samples, the block decoders of IMA ADPCM,
// Microsoft ADPCM and GSM 6.10.
#include "codecs.h"
#include "loops.h"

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

// A little-endian 16-bit field, signed, as block headers hold them.
static std::int32_t signed16(const unsigned char *p)
{
	return std::int16_t(std::uint16_t(p[0] | p[1] << 8));
}

// The low 32 bits of `v`, as a two's complement value: the arithmetic of
// Microsoft ADPCM wraps there.
static std::int32_t wrap32(std::int64_t v)
{
	return std::int32_t(std::uint32_t(std::uint64_t(v)));
}

// IMA ADPCM's step sizes, by step index.
static constexpr std::int32_t imasteps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// For each step index and nibble, one entry: the signed difference that the
// nibble makes to the prediction (the step's eighth, plus the step, its half
// and its quarter for nibble bits 2, 1 and 0, as the decoder's shifts and adds
// build it; negative when bit 3 is set) times 2048, plus the entry's place
// in the table of the step index that follows, 16 times that index. A
// sample costs one load, the next one's place being the low 11 bits.
struct imatable {
	std::int32_t entry[89 * 16];
};

static constexpr imatable makeimatable()
{
	constexpr int change[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
	imatable t = {};
	for (int index = 0; index < 89; index++)
		for (int nibble = 0; nibble < 16; nibble++) {
			std::int32_t step = imasteps[index], diff = step >> 3;
			if (nibble & 4)
				diff += step;
			if (nibble & 2)
				diff += step >> 1;
			if (nibble & 1)
				diff += step >> 2;
			int next = index + change[nibble & 7];
			next = next < 0 ? 0 : next > 88 ? 88 : next;
			t.entry[16 * index + nibble] = (nibble & 8 ? -diff : diff) * 2048 + 16 * next;
		}
	return t;
}

static constexpr imatable ima = makeimatable();

// The sample that `nibble` gives after `predictor`, from the table's place
// `at`, which moves on to the next sample's.
static inline std::int32_t imastep(std::int32_t predictor, std::int32_t &at, unsigned nibble)
{
	std::int32_t e = ima.entry[at + std::int32_t(nibble)];
	at = e & 2047;
	return clamp16(predictor + (e >> 11));
}

// IMA ADPCM: per channel a header of the first sample (16 bits), the step
// index and a reserved byte; then 4-byte groups, one per channel in turn,
// of 8 samples each, low nibble first. A short block gives the groups it
// holds for every channel. `K` blocks of `n` bytes each, one after another,
// are decoded in step: each sample's step waits on the one before it in its
// block (a load from the table), and the steps of K blocks overlap.
template <std::size_t K>
static std::size_t imablocks(const blockformat &f, const unsigned char *b, std::size_t n, std::int16_t *out)
{
	unsigned channels = f.channels;
	std::size_t head = 4 * std::size_t(channels);
	if (n < head)
		return 0;
	std::size_t rounds = (n - head) / head, samples = (1 + 8 * rounds) * channels;
	for (unsigned c = 0; c < channels; c++) {
		std::int32_t predictor[K], at[K];
		for (std::size_t j = 0; j < K; j++) {
			const unsigned char *block = b + j * n;
			predictor[j] = signed16(block + 4 * c);
			at[j] = 16 * (block[4 * c + 2] > 88 ? 0 : block[4 * c + 2]);
			out[j * samples + c] = std::int16_t(predictor[j]);
		}
		const unsigned char *group = b + head + 4 * c;
		std::int16_t *o = out + channels + c;
		for (std::size_t r = 0; r < rounds; r++, group += head)
			for (std::size_t m = 0; m < 4; m++, o += 2 * channels)
#pragma GCC unroll 4
				for (std::size_t j = 0; j < K; j++) {
					unsigned byte = group[j * n + m];
					predictor[j] = imastep(predictor[j], at[j], byte & 15);
					o[j * samples] = std::int16_t(predictor[j]);
					predictor[j] = imastep(predictor[j], at[j], byte >> 4);
					o[j * samples + channels] = std::int16_t(predictor[j]);
				}
	}
	return K * samples;
}

std::size_t decodeima(const blockformat &f, const unsigned char *b, std::size_t n, std::int16_t *out)
{
	return imablocks<1>(f, b, n, out);
}

// Two pairs: a third and fourth chain in step add more spilled registers
// than overlap.
static std::size_t imafourscalar(const blockformat &f, const unsigned char *b, std::int16_t *out)
{
	std::size_t samples = imablocks<2>(f, b, f.bytes, out);
	return samples + imablocks<2>(f, b + 2 * f.bytes, f.bytes, out + samples);
}

// Mono and stereo blocks go eight channels at a time into the lanes of the
// vector loop, where the run has one.
std::size_t decodeimaeight(const blockformat &f, const unsigned char *b, std::int16_t *out)
{
	unsigned channels = f.channels;
	std::size_t n = f.bytes, head = 4 * std::size_t(channels);
	if ((channels == 1 || channels == 2) && n >= head) {
		std::size_t rounds = (n - head) / head, samples = (1 + 8 * rounds) * channels, blocks = 8 / channels;
		bool done = true;
		for (std::size_t g = 0; g < channels && done; g++) {
			imaeight s;
			for (unsigned lane = 0; lane < 8; lane++) {
				std::size_t j = g * blocks + lane / channels, c = lane % channels;
				const unsigned char *header = b + j * n + 4 * c;
				s.predictor[lane] = signed16(header);
				s.at[lane] = 16 * (header[2] > 88 ? 0 : header[2]);
				out[j * samples + c] = std::int16_t(s.predictor[lane]);
			}
			done = imanibbles(s, b + g * blocks * n, n, channels, rounds, out + g * blocks * samples, samples,
			                  ima.entry);
		}
		if (done)
			return 8 * samples;
	}
	std::size_t samples = imafourscalar(f, b, out);
	return samples + imafourscalar(f, b + 4 * f.bytes, out + samples);
}

// Microsoft ADPCM: a predictor byte per channel, then a 16-bit delta, the
// second sample and the first sample per channel, each field for every
// channel in turn; the block gives the first sample, then the second, then
// one sample per nibble, high nibble first, the channels alternating. A
// short block gives the whole frames whose nibbles it holds. `K` blocks of
// `n` bytes each are decoded in step, as for IMA ADPCM.
template <std::size_t K>
static std::size_t msblocks(const blockformat &f, const unsigned char *b, std::size_t n, std::int16_t *out)
{
	static const std::int32_t adapt[16] = {230, 230, 230, 230, 307, 409, 512, 614,
	                                       768, 614, 512, 409, 307, 230, 230, 230};
	std::size_t channels = f.channels;
	if (n < 7 * channels)
		return 0;
	std::size_t frames = (2 * channels + 2 * (n - 7 * channels)) / channels;
	std::size_t nibbles = (frames - 2) * channels, samples = frames * channels;
	const unsigned char *data = b + 7 * channels;
	for (std::size_t c = 0; c < channels; c++) {
		std::int32_t c1[K], c2[K], delta[K], s1[K], s2[K];
		for (std::size_t j = 0; j < K; j++) {
			const unsigned char *block = b + j * n;
			std::int16_t *o = out + j * samples;
			unsigned pair = block[c] < f.pairs ? block[c] : 0;
			c1[j] = f.coefficients[pair][0];
			c2[j] = f.coefficients[pair][1];
			delta[j] = signed16(block + channels + 2 * c);
			s1[j] = signed16(block + 3 * channels + 2 * c);
			s2[j] = signed16(block + 5 * channels + 2 * c);
			o[c] = std::int16_t(s2[j]);
			o[channels + c] = std::int16_t(s1[j]);
		}
		if constexpr (K == 4) {
			msfour m;
			for (std::size_t j = 0; j < K; j++) {
				m.c1[j] = c1[j];
				m.c2[j] = c2[j];
				m.delta[j] = delta[j];
				m.s1[j] = s1[j];
				m.s2[j] = s2[j];
			}
			if (channels == 1 && msnibbles(m, data, n, nibbles, out + 2, samples))
				continue;
		}
		for (std::size_t k = c; k < nibbles; k += channels)
#pragma GCC unroll 4
			for (std::size_t j = 0; j < K; j++) {
				unsigned nibble = (data[j * n + k / 2] >> (k % 2 == 0 ? 4 : 0)) & 15;
				std::int32_t sign = nibble >= 8 ? std::int32_t(nibble) - 16 : std::int32_t(nibble);
				std::int32_t predicted = wrap32(std::int64_t(s1[j]) * c1[j] + std::int64_t(s2[j]) * c2[j]) >> 8;
				std::int32_t v = clamp16(wrap32(std::int64_t(predicted) + wrap32(std::int64_t(sign) * delta[j])));
				s2[j] = s1[j];
				s1[j] = v;
				out[j * samples + 2 * channels + k] = std::int16_t(v);
				delta[j] = wrap32(std::int64_t(adapt[nibble]) * delta[j]) >> 8;
				delta[j] = delta[j] < 16 ? 16 : delta[j];
			}
	}
	return K * samples;
}

std::size_t decodems(const blockformat &f, const unsigned char *b, std::size_t n, std::int16_t *out)
{
	return msblocks<1>(f, b, n, out);
}

std::size_t decodemsfour(const blockformat &f, const unsigned char *b, std::int16_t *out)
{
	return msblocks<4>(f, b, f.bytes, out);
}

// The rounded product of two fractions, -32768 times -32768 included.
static constexpr std::int16_t gsmmultr(std::int32_t a, std::int32_t b)
{
	if (a == -32768 && b == -32768)
		return 32767;
	return std::int16_t((a * b + 16384) >> 15);
}

// Up to 8 bytes from `p` on, the first least significant.
static std::uint64_t gsmbytes(const unsigned char *p, int count)
{
	std::uint64_t v = 0;
	for (int i = 0; i < count; i++)
		v |= std::uint64_t(p[i]) << (8 * i);
	return v;
}

// A pulse dequantised by a block maximum: the pulse scaled by the maximum's
// mantissa, rounded at the maximum's exponent.
static constexpr std::int16_t gsmpulse(std::int32_t maximum, std::int32_t pulse)
{
	constexpr std::int32_t fac[8] = {18431, 20479, 22527, 24575, 26623, 28671, 30719, 32767};
	std::int32_t exponent = maximum > 15 ? (maximum >> 3) - 1 : 0;
	std::int32_t mantissa = maximum - (exponent << 3);
	if (mantissa == 0) {
		exponent = -4;
		mantissa = 7;
	} else {
		while (mantissa <= 7) {
			mantissa = mantissa << 1 | 1;
			exponent--;
		}
		mantissa -= 8;
	}
	std::int32_t shift = 6 - exponent;
	std::int32_t half = shift > 0 ? 1 << (shift - 1) : 0;
	return std::int16_t(gsmadd(gsmmultr(fac[mantissa], (pulse * 2 - 7) * 4096), half) >> shift);
}

// Each pulse's value, by block maximum and pulse.
struct gsmpulsetable {
	std::int16_t value[64][8];
};

static constexpr gsmpulsetable makegsmpulsetable()
{
	gsmpulsetable t = {};
	for (int maximum = 0; maximum < 64; maximum++)
		for (int pulse = 0; pulse < 8; pulse++)
			t.value[maximum][pulse] = gsmpulse(maximum, pulse);
	return t;
}

static constexpr gsmpulsetable gsmpulses = makegsmpulsetable();

// Decodes into 160 samples the frame from bit `at` of a 65-byte block of
// Microsoft's packing: its parameters in order, each least significant bit
// first, the 36 bits of the coded log-area ratios, then the 56 of each of
// its four subframes: the lag, the gain, the grid position, the block
// maximum and the 13 pulses.
template <std::size_t at> static void decodegsmframe(const unsigned char *b, gsmstate &s, std::int16_t *out)
{
	static const std::int32_t gains[4] = {3277, 11469, 21299, 32767};
	static const std::int32_t mic[8] = {-32, -32, -16, -16, -8, -8, -4, -4};
	static const std::int32_t bias[8] = {0, 0, 2048, -2560, 94, -1792, -341, -1144};
	static const std::int32_t inverse[8] = {13107, 13107, 13107, 13107, 19223, 17476, 31454, 29708};

	// The long-term synthesis of each subframe: the residual one lag
	// before, scaled by the gain (never -32768), plus the subframe's
	// excitation, its pulses dequantised by the block maximum on every third
	// sample from the grid position. A lag outside 40...120 repeats the last
	// good one. The last frame's 120 samples of residual come first, so that
	// one lag before is always in `history`.
	std::int16_t history[120 + 160];
	std::memcpy(history, s.dp, sizeof s.dp);
	std::int16_t *residual = history + 120;
	for (int j = 0; j < 4; j++) {
		constexpr std::size_t first = at + 36;
		const std::size_t bit = first + 56 * std::size_t(j);
		std::uint64_t x = gsmbytes(b + bit / 8, first % 8 == 0 ? 7 : 8) >> (first % 8);
		std::int32_t lag = std::int32_t(x & 127);
		lag = lag >= 40 && lag <= 120 ? lag : s.nrp;
		s.nrp = std::int16_t(lag);
		std::int16_t *drp = residual + 40 * j;
		std::int32_t gain = gains[x >> 7 & 3];
		gsmprediction(drp, lag, gain);
		std::int16_t *grid = drp + (x >> 9 & 3);
		const std::int16_t *pulses = gsmpulses.value[x >> 11 & 63];
		for (int i = 0; i < 13; i++)
			grid[3 * i] = gsmadd(grid[3 * i], pulses[x >> (17 + 3 * i) & 7]);
	}
	std::memcpy(s.dp, history + 160, sizeof s.dp);

	// The short-term synthesis filter's log-area ratios.
	static const int larbits[8] = {6, 6, 5, 5, 4, 4, 3, 3};
	std::uint64_t x = gsmbytes(b + at / 8, 6) >> (at % 8);
	std::int16_t larpp[8];
	for (int i = 0; i < 8; i++) {
		std::int32_t larc = std::int32_t(x & ((1u << larbits[i]) - 1));
		x >>= larbits[i];
		std::int32_t t = gsmsub(gsmadd(larc, mic[i]) * 1024, bias[i] * 2);
		t = gsmmultr(inverse[i], t);
		larpp[i] = gsmadd(t, t);
	}
	gsmsynthesis(residual, s.larpp, larpp, s.v, s.msr, out);
	std::memcpy(s.larpp, larpp, sizeof larpp);
}

// GSM 6.10 in Microsoft's 65-byte blocks of two frames; a short block gives
// nothing.
std::size_t decodegsm(const unsigned char *b, std::size_t n, gsmstate &s, std::int16_t *out)
{
	if (n < 65)
		return 0;
	decodegsmframe<0>(b, s, out);
	decodegsmframe<260>(b, s, out + 160);
	return 320;
}
