// IMA ADPCM, as WAV files hold it: blocks that each begin with a header per
// channel (the first sample and the step index), then 4-byte groups of
// eight nibbles of each channel in turn.
#include "imaadpcm.h"
#include "samplevalues.h"
#include "vectorloops.h"

#include <cstring>

bool imaformat(blockformat &f, unsigned bits, char *why, std::size_t size)
{
	std::size_t channels = f.channels, blockalign = f.bytes;
	if (bits != 4 || blockalign % (4 * channels) != 0 || blockalign <= 4 * channels) {
		std::snprintf(why, size, "IMA ADPCM of %u bits in blocks of %zu bytes for %zu channels is not read", bits,
		              blockalign, channels);
		return false;
	}
	f.samples = (1 + 8 * (blockalign / (4 * channels) - 1)) * channels;
	return true;
}

// IMA ADPCM's state of eight channels of blocks decoded in step, lane L
// being channel L % channels of block L / channels: the predictor, and 16
// times the step index, the place of the index's row in the table of
// differences.
struct imalanes {
	std::int32_t predictor[8], at[8];
};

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

std::size_t imasamples(const blockformat &f, std::size_t n)
{
	std::size_t head = 4 * std::size_t(f.channels);
	return n < head ? 0 : (1 + 8 * ((n - head) / head)) * f.channels;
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
	std::size_t rounds = (n - head) / head, samples = imasamples(f, n);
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

// The samples of `rounds` rounds of 4-byte groups of eight lanes of mono
// (`channels` 1: eight blocks) or stereo (2: four blocks) blocks of `n`
// bytes from `b` on, after their headers, into `out` and each `samples`
// samples after, the channels interleaved. `differences` holds for each
// step index, 16 entries apart, and nibble the difference the nibble makes,
// times 2048, in the entry's upper 21 bits. Its versions return whether
// they decoded them: novector, where the run has none, does not.
#if defined(AVX2LOOPS)
// Each channel of a block in a 32-bit lane. The step index's chain does not
// wait on the samples: the nibble's difference is gathered from the index
// before it moves on, and the predictor's chain is one add and a clamp. A
// round's eight samples of each lane are packed to 16 bits and turned from
// sample by lane to lane by sample within each half of the vectors, which
// then hold lanes k and 4 + k.
[[gnu::target("avx2")]] static bool imanibblesavx2(const imalanes &s, const unsigned char *b, std::size_t n,
                                                 unsigned channels, std::size_t rounds, std::int16_t *out,
                                                 std::size_t samples, const std::int32_t *differences)
{
	// The moves of the index's row, by the nibble's low 3 bits, which are
	// all that VPERMD reads of each lane.
	const __m256i change = _mm256_setr_epi32(-16, -16, -16, -16, 32, 64, 96, 128);
	const __m256i fifteen = _mm256_set1_epi32(15), zero = _mm256_setzero_si256(), last = _mm256_set1_epi32(16 * 88);
	const __m256i low = _mm256_set1_epi32(-32768), high = _mm256_set1_epi32(32767);
	// Within each 128-bit half, two samples' 16-bit values of four lanes
	// become the pairs of the two samples, lane by lane.
	const __m256i pairs = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3,
	                                       10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
	std::size_t head = 4 * std::size_t(channels);
	std::int32_t offsets[8];
	for (unsigned lane = 0; lane < 8; lane++)
		offsets[lane] = std::int32_t((lane / channels) * n + head + 4 * (lane % channels));
	__m256i group = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(offsets));
	const __m256i next = _mm256_set1_epi32(std::int32_t(head));
	__m256i predictor = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s.predictor));
	__m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s.at));
	const int *bytes = reinterpret_cast<const int *>(b);
	std::int16_t *o = out + channels;
	for (std::size_t r = 0; r < rounds; r++, o += 8 * channels) {
		__m256i word = _mm256_i32gather_epi32(bytes, group, 1);
		group = _mm256_add_epi32(group, next);
		__m256i v[8];
#pragma GCC unroll 8
		for (int t = 0; t < 8; t++) {
			__m256i shifted = _mm256_srli_epi32(word, 4 * t);
			__m256i nibble = _mm256_and_si256(shifted, fifteen);
			__m256i entry = _mm256_i32gather_epi32(differences, _mm256_add_epi32(at, nibble), 4);
			at = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(at, _mm256_permutevar8x32_epi32(change, shifted)),
			                                       zero),
			                      last);
			predictor = _mm256_add_epi32(predictor, _mm256_srai_epi32(entry, 11));
			predictor = _mm256_min_epi32(_mm256_max_epi32(predictor, low), high);
			v[t] = predictor;
		}
		__m256i x[4];
		for (int a = 0; a < 4; a++)
			x[a] = _mm256_shuffle_epi8(_mm256_packs_epi32(v[2 * a], v[2 * a + 1]), pairs);
		__m256i y0 = _mm256_unpacklo_epi32(x[0], x[1]), y1 = _mm256_unpackhi_epi32(x[0], x[1]);
		__m256i z0 = _mm256_unpacklo_epi32(x[2], x[3]), z1 = _mm256_unpackhi_epi32(x[2], x[3]);
		__m256i q[4] = {_mm256_unpacklo_epi64(y0, z0), _mm256_unpackhi_epi64(y0, z0), _mm256_unpacklo_epi64(y1, z1),
		                _mm256_unpackhi_epi64(y1, z1)};
		if (channels == 1)
			for (std::size_t k = 0; k < 4; k++) {
				_mm_storeu_si128(reinterpret_cast<__m128i *>(o + k * samples), _mm256_castsi256_si128(q[k]));
				_mm_storeu_si128(reinterpret_cast<__m128i *>(o + (k + 4) * samples), _mm256_extracti128_si256(q[k], 1));
			}
		else
			// Lanes 2j and 2j + 1 are block j's two channels.
			for (std::size_t k = 0; k < 4; k += 2) {
				__m256i first = _mm256_unpacklo_epi16(q[k], q[k + 1]), second = _mm256_unpackhi_epi16(q[k], q[k + 1]);
				std::int16_t *block = o + (k / 2) * samples, *other = o + (k / 2 + 2) * samples;
				_mm_storeu_si128(reinterpret_cast<__m128i *>(block), _mm256_castsi256_si128(first));
				_mm_storeu_si128(reinterpret_cast<__m128i *>(block + 8), _mm256_castsi256_si128(second));
				_mm_storeu_si128(reinterpret_cast<__m128i *>(other), _mm256_extracti128_si256(first, 1));
				_mm_storeu_si128(reinterpret_cast<__m128i *>(other + 8), _mm256_extracti128_si256(second, 1));
			}
	}
	return true;
}
#endif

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
			imalanes s;
			for (unsigned lane = 0; lane < 8; lane++) {
				std::size_t j = g * blocks + lane / channels, c = lane % channels;
				const unsigned char *header = b + j * n + 4 * c;
				s.predictor[lane] = signed16(header);
				s.at[lane] = 16 * (header[2] > 88 ? 0 : header[2]);
				out[j * samples + c] = std::int16_t(s.predictor[lane]);
			}
			done = VECTORVERSION(imanibblesavx2, novector, novector, s, b + g * blocks * n, n, channels, rounds,
			                     out + g * blocks * samples, samples, ima.entry);
		}
		if (done)
			return 8 * samples;
	}
	std::size_t samples = imafourscalar(f, b, out);
	return samples + imafourscalar(f, b + 4 * f.bytes, out + samples);
}

std::size_t readima(inputpass &pass, const blockformat &f, sampleblocks &b)
{
	return readblocks<8>(
	    pass, f, b, [&](const unsigned char *p, std::int16_t *out) { return decodeimaeight(f, p, out); },
	    [&](const unsigned char *p, std::size_t n, std::int16_t *out) { return decodeima(f, p, n, out); });
}
