// The tests' Shorten encoder: a bit writer, most significant bit first, the
// Rice codes of the stream, and the blocks.
#include "shortenencoder.h"

#include <algorithm>
#include <cstdlib>

namespace {

struct bitwriter {
	bytes out;
	unsigned filled = 8; // bits used in the last byte

	void bit(unsigned b)
	{
		if (filled == 8) {
			out.push_back('\0');
			filled = 0;
		}
		if (b)
			out.back() = char(static_cast<unsigned char>(out.back()) | (0x80u >> filled));
		filled++;
	}
	void bits(std::uint64_t v, unsigned n)
	{
		for (unsigned k = n; k-- > 0;)
			bit(unsigned(v >> k) & 1);
	}
	// The unsigned Rice code: v >> n as that many 0 bits and a 1, then the
	// low n bits.
	void uvar(std::uint64_t v, unsigned n)
	{
		for (std::uint64_t z = v >> n; z > 0; z--)
			bit(0);
		bit(1);
		bits(v & ((std::uint64_t(1) << n) - 1), n);
	}
	void svar(std::int64_t v, unsigned n)
	{
		uvar(v >= 0 ? std::uint64_t(v) << 1 : (std::uint64_t(-(v + 1)) << 1) | 1, n + 1);
	}
	void ulong(std::uint64_t v)
	{
		unsigned n = 0;
		while (n < 32 && (v >> n) != 0)
			n++;
		uvar(n, 2);
		uvar(v, n);
	}
};

// The Rice parameter that suits residuals `r`: about the bits of their mean
// magnitude.
unsigned energy(const std::vector<std::int64_t> &r)
{
	std::uint64_t sum = 0;
	for (std::int64_t v : r)
		sum += std::uint64_t(v < 0 ? -v : v);
	std::uint64_t mean = r.empty() ? 0 : sum / r.size();
	unsigned k = 0;
	while (k < 31 && (std::uint64_t(1) << k) <= mean)
		k++;
	return k;
}

// Whether some 16-bit multiple of 2^(s + 3) encodes to each byte, found by
// trying every 16-bit value.
struct reaches {
	bool at[13][256] = {};
	reaches()
	{
		for (std::int64_t x = -32768; x <= 32767; x++)
			for (unsigned s = 0; s <= 12; s++)
				if (x % (std::int64_t(1) << (s + 3)) == 0)
					at[s][ulawencode(x)] = true;
	}
};

const reaches &reach()
{
	static const reaches r;
	return r;
}

// A linear value for type 7 that carries `byte` at bit shift `s`: of the
// 16-bit multiples of 2^(s + 3) that encode to it, the middle one, divided
// by 2^(s + 3); the negative zero, which none reaches, goes as 0, which
// expands as it does.
std::int64_t ulawcarried(unsigned s, unsigned byte)
{
	static std::int64_t known[13][256];
	static bool found[13][256];
	if (found[s][byte])
		return known[s][byte];
	std::int64_t step = std::int64_t(1) << (s + 3);
	std::vector<std::int64_t> candidates;
	for (std::int64_t x = -32768; x <= 32767; x += step)
		if (ulawencode(x) == byte)
			candidates.push_back(x / step);
	found[s][byte] = true;
	return known[s][byte] = candidates.empty() ? 0 : candidates[candidates.size() / 2];
}

} // namespace

unsigned ulawencode(std::int64_t x)
{
	unsigned sign = x < 0 ? 0x80 : 0;
	std::int64_t magnitude = std::min<std::int64_t>(x < 0 ? -x : x, 32635) + 132;
	unsigned top = 63 - unsigned(__builtin_clzll(std::uint64_t(magnitude)));
	unsigned segment = top - 7, mantissa = unsigned(magnitude >> (top - 4)) & 15;
	return ~(sign | segment << 4 | mantissa) & 0xff;
}

unsigned ulawmaxshift(unsigned byte)
{
	unsigned s = 12;
	while (s > 0 && !reach().at[s][byte])
		s--;
	return s;
}

int ulawnumber(unsigned s, unsigned byte)
{
	static int known[13][256];
	static bool numbered[13];
	if (numbered[s])
		return known[s][byte];
	std::vector<unsigned> positive, negative;
	for (unsigned c = 0xff; c >= 0x80; c--)
		positive.push_back(c);
	for (unsigned c = 0x7e; c != ~0u; c--)
		negative.push_back(c);
	auto reached = [&](unsigned c) { return ulawmaxshift(c) >= s; };
	std::stable_partition(positive.begin(), positive.end(), reached);
	auto rest = std::stable_partition(negative.begin(), negative.end(), reached);
	negative.insert(rest, 0x7f);
	for (std::size_t k = 0; k < 128; k++) {
		known[s][positive[k]] = int(k);
		known[s][negative[k]] = -int(k) - 1;
	}
	numbered[s] = true;
	return known[s][byte];
}

bytes shortenstream(const std::vector<std::int32_t> &samples, const shortenparams &p)
{
	bitwriter w;
	w.out = "ajkg";
	w.out.push_back(char(p.version));
	w.ulong(p.headertype >= 0 ? unsigned(p.headertype) : p.filetype);
	w.ulong(p.channels);
	w.ulong(p.blocksize);
	w.ulong(p.maxorder);
	w.ulong(p.means);
	w.ulong(0); // no bytes skipped
	if (p.verbatim) {
		w.uvar(fnverbatim, 2);
		w.uvar(3, 5);
		for (unsigned char c : bytes("abc"))
			w.uvar(c, 8);
	}
	bool ulaw = p.filetype == ulawrow || p.filetype == ulawlinear || p.filetype == ulawapart;
	unsigned current = 0; // the bit shift last sent
	unsigned wrap = p.maxorder > 3 ? p.maxorder : 3;
	std::vector<std::vector<std::int64_t>> history(p.channels, std::vector<std::int64_t>(wrap, 0));
	std::vector<std::vector<std::int64_t>> means(p.channels, std::vector<std::int64_t>(p.means, 0));
	std::size_t frames = samples.size() / p.channels, blocksize = p.blocksize, next = 0;
	for (std::size_t at = 0; blocksize > 0 && at < frames; at += blocksize) {
		if (frames - at < blocksize) {
			blocksize = frames - at;
			w.uvar(fnblocksize, 2);
			w.ulong(blocksize);
		}
		for (unsigned c = 0; c < p.channels; c++) {
			// The block's bit shift and the values it carries, after the
			// channel's history: PCM shifted down; mu-law bytes as their
			// numbers in the row of the shift (type 8 takes -1 for 0x7f
			// and puts the negative numbers one lower), or as linear
			// values that encode to them.
			unsigned shift = p.bitshifts.empty() ? p.bitshift : p.bitshifts[at / p.blocksize % p.bitshifts.size()];
			std::vector<std::int64_t> x(history[c]);
			if (ulaw) {
				shift = 12;
				for (std::size_t i = 0; i < blocksize; i++)
					shift = std::min(shift, ulawmaxshift(unsigned(samples[(at + i) * p.channels + c])));
			}
			bool silent = true;
			for (std::size_t i = 0; i < blocksize; i++) {
				std::int64_t v = samples[(at + i) * p.channels + c];
				auto byte = unsigned(v);
				int n = ulaw ? ulawnumber(shift, byte) : 0;
				std::int64_t carried = !ulaw                      ? v >> shift
				                       : p.filetype == ulawlinear ? ulawcarried(shift, byte)
				                       : p.filetype == ulawrow    ? n
				                       : byte == 0x7f             ? -1
				                                                  : n - (n < 0);
				x.push_back(carried);
				silent = silent && carried == 0;
			}
			if (silent && p.version == 1)
				shift = 32;
			if (shift != current) {
				w.uvar(fnbitshift, 2);
				w.uvar(shift, 2);
				current = shift;
			}
			std::int64_t offset = 0;
			if (p.means > 0) {
				std::int64_t sum = p.version < 2 ? 0 : p.means / 2;
				for (std::int64_t m : means[c])
					sum += m;
				offset = sum / std::int64_t(p.means);
				if (p.version >= 2)
					offset >>= shift;
			}
			shortencode code = silent ? fnzero : p.codes[next++ % p.codes.size()];
			std::vector<std::int64_t> r;
			// Coefficients of 5 fractional bits that make an order-p
			// predictor lean on the last sample; any serve, the residual
			// carries the rest.
			std::vector<std::int64_t> q;
			for (unsigned j = 0; j < p.order; j++)
				q.push_back(j == 0 ? 40 : j == 1 ? -12 : (j % 2 == 0 ? 3 : -2));
			if (code == fnqlpc)
				for (unsigned j = 1; j <= p.order; j++)
					x[wrap - j] -= offset;
			for (std::size_t i = wrap; i < x.size(); i++) {
				std::int64_t predicted = 0;
				switch (code) {
				case fndiff0:
					predicted = offset;
					break;
				case fndiff1:
					predicted = x[i - 1];
					break;
				case fndiff2:
					predicted = 2 * x[i - 1] - x[i - 2];
					break;
				case fndiff3:
					predicted = 3 * (x[i - 1] - x[i - 2]) + x[i - 3];
					break;
				case fnqlpc: {
					std::int64_t sum = p.version < 2 ? 0 : 32;
					for (unsigned j = 0; j < p.order; j++)
						sum += q[j] * (x[i - 1 - j] - (i - 1 - j >= wrap ? offset : 0));
					predicted = (sum >> 5) + offset;
					break;
				}
				default:
					break;
				}
				r.push_back(x[i] - predicted);
			}
			w.uvar(code, 2);
			if (code != fnzero) {
				unsigned k = energy(r);
				w.uvar(k, 3);
				if (code == fnqlpc) {
					w.uvar(p.order, 2);
					for (std::int64_t v : q)
						w.svar(v, 5);
				}
				for (std::int64_t v : r)
					w.svar(v, k);
			}
			if (code == fnqlpc)
				for (unsigned j = 1; j <= p.order; j++)
					x[wrap - j] += offset;
			if (p.means > 0) {
				std::int64_t sum = p.version < 2 ? 0 : std::int64_t(blocksize / 2);
				for (std::size_t i = wrap; i < x.size(); i++)
					sum += x[i];
				std::int64_t mean = sum / std::int64_t(blocksize);
				if (p.version >= 2)
					mean *= std::int64_t(1) << shift;
				means[c].erase(means[c].begin());
				means[c].push_back(mean);
			}
			// A block shorter than the history keeps part of the one before,
			// as it stood while the block was coded.
			if (code == fnqlpc && blocksize < wrap)
				for (unsigned j = 1; j <= p.order; j++)
					x[wrap - j] -= offset;
			history[c].assign(x.end() - wrap, x.end());
		}
	}
	if (p.end >= 0)
		w.uvar(std::uint64_t(p.end), 2);
	return w.out;
}

bytes shortensphere(const bytes &stream, const std::string &coding, unsigned channels, unsigned width,
                    long samples, long checksum)
{
	std::string fields = "sample_rate -i 16000\nchannel_count -i " + std::to_string(channels) +
	                     "\nsample_n_bytes -i " + std::to_string(width) + "\nsample_coding -s" +
	                     std::to_string(coding.size()) + " " + coding + "\n";
	if (samples >= 0)
		fields += "sample_count -i " + std::to_string(samples) + "\n";
	if (width == 2)
		fields += "sample_byte_format -s2 01\n";
	if (checksum >= 0)
		fields += "sample_checksum -i " + std::to_string(checksum) + "\n";
	std::string head = "NIST_1A\n   1024\n" + fields + "end_head\n";
	head.resize(1024, ' ');
	return head + stream;
}
