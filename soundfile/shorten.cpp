// The Shorten decoder: the stream's header, its function codes, the Rice
// codes of its residuals and the predictors that rebuild its samples.
#include "shorten.h"
#include "samplevalues.h"

#include <bit>
#include <cstring>

// Shorten's function codes, each coded in 2 bits of Rice code.
enum {
	shortendiff0,
	shortendiff1,
	shortendiff2,
	shortendiff3,
	shortenquit,
	shortenblocksize,
	shortenbitshift,
	shortenqlpc,
	shortenzero,
	shortenverbatim
};

// The file types of the stream's header that are read: 16-bit PCM in
// either byte order, and mu-law bytes carried three ways: as numbers of
// their row (type 0), so again with the negative zero apart (type 8), or as
// linear values that the bytes encode (type 7).
enum { shortenulawrow = 0, shortens16hl = 3, shortens16lh = 5, shortenulawlinear = 7, shortenulawapart = 8 };

// The mu-law byte of a linear value, as G.711 encodes 16-bit values: the
// magnitude clipped and biased, then the sign, the segment (the top set bit
// above bit 7) and the four bits below that top bit, all complemented. Any
// value of 41 bits or fewer is taken: the clip does the rest.
static constexpr unsigned ulawbyte(std::int64_t x)
{
	unsigned sign = x < 0 ? 0x80 : 0;
	std::int64_t m = x < 0 ? -x : x;
	m = (m > 32635 ? 32635 : m) + 132;
	unsigned segment = 0;
	while (segment < 7 && (m >> (segment + 8)) != 0)
		segment++;
	auto mantissa = unsigned(m >> (segment + 3)) & 15;
	return ~(sign | segment << 4 | mantissa) & 0xff;
}

// A byte's largest bit shift is the largest s up to 12 for which a 16-bit
// multiple of 2^(s + 3) encodes to it (0 where none does): the encoder
// takes the smallest of a block's as the block's shift. Row s numbers the
// bytes so that those whose largest shift reaches s come nearest zero:
// the positive codes 0xff down to 0x80 from 0 up, those reaching s first;
// the negative codes 0x7e down to 0x00 that reach s from -1 down, then the
// negative zero 0x7f, then the other negative codes. outward[s] gives the
// byte of each number, plus 128.
static constexpr shortenulawtables maketables()
{
	shortenulawtables t{};
	for (std::int64_t x = -32768; x < 32768; x += 8) {
		unsigned zeros = x == 0 ? 15 : unsigned(std::countr_zero(std::uint64_t(x)));
		unsigned shift = zeros - 3 < 12 ? zeros - 3 : 12;
		unsigned c = ulawbyte(x);
		t.maxshift[c] = shift > t.maxshift[c] ? static_cast<unsigned char>(shift) : t.maxshift[c];
	}
	for (unsigned s = 0; s < shortenulawrows; s++) {
		int up = 0, down = -1;
		for (int reaches = 1; reaches >= 0; reaches--)
			for (unsigned c = 0xff; c >= 0x80; c--)
				if ((t.maxshift[c] >= s) == (reaches == 1))
					t.outward[s][up++ + 128] = static_cast<unsigned char>(c);
		for (unsigned c = 0x7f; c-- > 0;)
			if (t.maxshift[c] >= s)
				t.outward[s][down-- + 128] = static_cast<unsigned char>(c);
		t.outward[s][down-- + 128] = 0x7f;
		for (unsigned c = 0x7f; c-- > 0;)
			if (t.maxshift[c] < s)
				t.outward[s][down-- + 128] = static_cast<unsigned char>(c);
	}
	return t;
}

constexpr shortenulawtables shortenulaw = maketables();

static bool shortendamaged(shortenstate &s, const char *why)
{
	if (s.damage == nullptr) {
		s.damage = why;
		s.damageat = s.codeat;
	}
	s.ended = true;
	return false;
}

std::int64_t shortenused(const shortenstate &s)
{
	return s.dropped + std::int64_t((s.bitpos + 7) / 8);
}

// The bits of the stream held from the read position on.
static std::size_t shortenavailable(const shortenstate &s)
{
	return s.held * 8 - s.bitpos;
}

// Holds at least `need` bits (at most 64) from the read position on, when
// the stream has them: the bytes not yet read move to the front of the
// buffer and more are read after them.
static void shortenensure(shortenstate &s, std::size_t need)
{
	if (shortenavailable(s) >= need)
		return;
	std::size_t from = s.bitpos / 8;
	std::memmove(s.bytes, s.bytes + from, s.held - from);
	s.held -= from;
	s.dropped += std::int64_t(from);
	s.bitpos %= 8;
	while (shortenavailable(s) < need) {
		std::size_t got = s.fill(s.context, s.bytes + s.held, sizeof s.bytes - 8 - s.held);
		if (got == 0)
			break;
		s.held += got;
	}
	// The 8 bytes past the last are read by shortenpeek, and count as zero.
	std::memset(s.bytes + s.held, 0, 8);
}

// The 64 bits from the read position on, those past the stream's end zero;
// at least 57 of them are the stream's when it holds that many.
static std::uint64_t shortenpeekat(const unsigned char *bytes, std::size_t bitpos)
{
	const unsigned char *p = bytes + bitpos / 8;
	std::uint64_t v;
	if constexpr (std::endian::native == std::endian::little) {
		std::memcpy(&v, p, 8);
		v = __builtin_bswap64(v);
	} else if constexpr (std::endian::native == std::endian::big) {
		std::memcpy(&v, p, 8);
	} else {
		v = 0;
		for (int k = 0; k < 8; k++)
			v = v << 8 | p[k];
	}
	return v << (bitpos % 8);
}

static std::uint64_t shortenpeek(const shortenstate &s)
{
	return shortenpeekat(s.bytes, s.bitpos);
}

// The largest value a Rice code may carry: beyond it a stream is damaged.
constexpr std::uint64_t shortenlargest = std::uint64_t(1) << 32;

// An unsigned Rice code of `n` low bits (0 to 33): a run of 0 bits ended
// by a 1, their count the high part, then the n low bits. A code of up to
// 57 bits takes one look at the window; a longer run of zeros is counted
// a window at a time.
static bool shortenuvar(shortenstate &s, unsigned n, std::uint64_t &value)
{
	shortenensure(s, 64);
	std::uint64_t window = shortenpeek(s);
	auto zeros = unsigned(window == 0 ? 64 : std::countl_zero(window));
	if (zeros + 1 + n <= 57 && zeros + 1 + n <= shortenavailable(s)) {
		std::uint64_t low = n == 0 ? 0 : (window << zeros << 1) >> (64 - n);
		s.bitpos += zeros + 1 + n;
		value = std::uint64_t(zeros) << n | low;
		return true;
	}
	std::uint64_t high = 0;
	for (;;) {
		shortenensure(s, 64);
		std::size_t held = shortenavailable(s);
		if (held == 0)
			return shortendamaged(s, "the stream is cut short");
		window = shortenpeek(s);
		std::size_t run = window == 0 ? 64 : std::size_t(std::countl_zero(window));
		std::size_t most = held < 56 ? held : 56;
		if (run < most) {
			high += run;
			s.bitpos += run + 1;
			break;
		}
		high += most;
		s.bitpos += most;
		if (high > shortenlargest)
			return shortendamaged(s, "a Rice code runs past the largest value");
	}
	if (high > (shortenlargest >> n))
		return shortendamaged(s, "a Rice code runs past the largest value");
	std::uint64_t low = 0;
	if (n > 0) {
		shortenensure(s, n);
		if (shortenavailable(s) < n)
			return shortendamaged(s, "the stream is cut short");
		low = shortenpeek(s) >> (64 - n);
		s.bitpos += n;
	}
	value = high << n | low;
	return true;
}

// A signed Rice code of `n` bits: the unsigned code of n + 1 bits, whose
// lowest bit says whether the rest is the value or the value's complement.
static bool shortensvar(shortenstate &s, unsigned n, std::int64_t &value)
{
	std::uint64_t u;
	if (!shortenuvar(s, n + 1, u))
		return false;
	value = (u & 1) != 0 ? -std::int64_t(u >> 1) - 1 : std::int64_t(u >> 1);
	return true;
}

// A long value of the header: the count of its low bits in 2 bits of Rice
// code, then the value in that many.
static bool shortenulong(shortenstate &s, std::uint64_t &value)
{
	std::uint64_t n;
	if (!shortenuvar(s, 2, n))
		return false;
	if (n > 32)
		return shortendamaged(s, "a header value of more than 32 bits");
	return shortenuvar(s, unsigned(n), value);
}

bool shortenstart(shortenstate &s, const shortenformat &f,
                  std::size_t (*fill)(void *context, unsigned char *bytes, std::size_t n), void *context)
{
	s.fill = fill;
	s.context = context;
	s.held = 0;
	s.bitpos = 0;
	s.dropped = 0;
	s.left = f.samples;
	s.ended = false;
	s.damage = nullptr;
	s.damageat = s.codeat = 0;
	s.channel = 0;
	s.bitshift = 0;
	s.checksum = 0;
	for (unsigned b = 0; b < 256; b++)
		s.linear[b] = std::int16_t(mulawvalue(b));
	// "ajkg" and the version, byte-aligned, then the header's values.
	unsigned char magic[5];
	shortenensure(s, 40);
	if (shortenavailable(s) < 40)
		return shortendamaged(s, "the stream is cut short");
	std::memcpy(magic, s.bytes, 5);
	s.bitpos = 40;
	if (std::memcmp(magic, "ajkg", 4) != 0)
		return shortendamaged(s, "its samples do not begin with Shorten's \"ajkg\"");
	s.version = magic[4];
	if (s.version < 1 || s.version > 3)
		return shortendamaged(s, "a Shorten version that is not read (only 1 to 3 are)");
	std::uint64_t type, channels, blocksize, order, means, skip;
	if (!shortenulong(s, type) || !shortenulong(s, channels) || !shortenulong(s, blocksize) ||
	    !shortenulong(s, order) || !shortenulong(s, means) || !shortenulong(s, skip))
		return false;
	bool pcm = type == shortens16hl || type == shortens16lh;
	bool ulaw = type == shortenulawrow || type == shortenulawlinear || type == shortenulawapart;
	if (!f.mulaw && !pcm)
		return shortendamaged(s, "a Shorten file type that is not 16-bit PCM");
	if (f.mulaw && !ulaw)
		return shortendamaged(s, "a Shorten file type that is not mu-law");
	if (channels != f.channels)
		return shortendamaged(s, "Shorten's channel count differs from the header's");
	if (channels < 1 || channels > shortenchannels)
		return shortendamaged(s, "a Shorten channel count out of range (1 to 8 are read)");
	if (blocksize < 1 || blocksize > shortenmaxblock)
		return shortendamaged(s, "a Shorten block size out of range (1 to 8192 are read)");
	if (order > shortenmaxorder)
		return shortendamaged(s, "a Shorten LPC order out of range (up to 32 is read)");
	if (means > shortenmaxmean)
		return shortendamaged(s, "a Shorten mean count out of range (up to 32 is read)");
	s.filetype = unsigned(type);
	s.channels = unsigned(channels);
	s.blocksize = std::size_t(blocksize);
	s.maxorder = unsigned(order);
	s.means = unsigned(means);
	s.wrap = s.maxorder > 3 ? s.maxorder : 3;
	// Bytes that the encoder copied from the file before its samples.
	for (std::uint64_t k = 0; k < skip; k++) {
		std::uint64_t byte;
		if (!shortenuvar(s, 7, byte))
			return false;
	}
	std::memset(s.history, 0, sizeof s.history);
	std::memset(s.meanof, 0, sizeof s.meanof);
	return true;
}

// The `n` residuals of a block, signed Rice codes of `k` bits, into `r`:
// while 64 bits are held, each short code is taken from one look at them.
static bool shortenresiduals(shortenstate &s, unsigned k, std::int64_t *r, std::size_t n)
{
	unsigned bits = k + 1;
	std::size_t pos = s.bitpos, end = s.held * 8;
	for (std::size_t i = 0; i < n; i++) {
		if (end - pos < 64) {
			s.bitpos = pos;
			shortenensure(s, 64);
			pos = s.bitpos;
			end = s.held * 8;
		}
		std::uint64_t u;
		std::uint64_t window = shortenpeekat(s.bytes, pos);
		auto zeros = unsigned(window == 0 ? 64 : std::countl_zero(window));
		if (zeros + 1 + bits <= 57 && end - pos >= 64) {
			u = std::uint64_t(zeros) << bits | (window << zeros << 1) >> (64 - bits);
			pos += zeros + 1 + bits;
		} else {
			s.bitpos = pos;
			if (!shortenuvar(s, bits, u))
				return false;
			pos = s.bitpos;
			end = s.held * 8;
		}
		r[i] = (u & 1) != 0 ? -std::int64_t(u >> 1) - 1 : std::int64_t(u >> 1);
	}
	s.bitpos = pos;
	return true;
}

// The `n` values of a channel's block at `x` as its samples, into every
// channels'th element of `out`, and the first `counted` of them, as
// stored, into the checksum. 16-bit PCM and type 7's linear values are
// shifted into place, PCM clipped to 16 bits, as the encoder's own decoder
// writes what lossy coding took beyond them. The values of types 0 and 8
// are numbers of the row that the bit shift picks, unshifted; one that the
// row has no byte for is damage.
static bool shortensamples(shortenstate &s, const std::int32_t *x, std::size_t n, std::size_t counted,
                           std::int16_t *out)
{
	unsigned step = s.channels, shift = s.bitshift;
	// Every sample is summed, and those past `counted`, in the last block
	// alone, taken out again after.
	std::uint32_t sum = 0, past = 0;
	if (s.filetype == shortens16hl || s.filetype == shortens16lh) {
		// The block's range and sum first, in one pass over the values
		// alone: a block within 16 bits, as all but lossy ones are, is
		// stored and summed without a clip.
		std::int32_t least = 0, most = 0;
		std::uint32_t plain = 0;
		for (std::size_t i = 0; i < n; i++) {
			least = x[i] < least ? x[i] : least;
			most = x[i] > most ? x[i] : most;
			plain += std::uint32_t(x[i]);
		}
		std::int64_t scale = std::int64_t(1) << shift;
		if (least * scale >= -32768 && most * scale <= 32767) {
			for (std::size_t i = 0; i < n; i++)
				out[i * step] = std::int16_t(x[i] * scale);
			sum = std::uint32_t(std::uint64_t(plain) << shift);
		} else {
			for (std::size_t i = 0; i < n; i++) {
				std::int64_t v = x[i] * scale;
				v = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
				out[i * step] = std::int16_t(v);
				sum += std::uint32_t(v);
			}
		}
		for (std::size_t i = counted; i < n; i++)
			past += std::uint32_t(out[i * step]);
	} else if (s.filetype == shortenulawlinear) {
		for (std::size_t i = 0; i < n; i++) {
			std::int64_t v = std::int64_t(x[i]) * (std::int64_t(1) << shift);
			v = v < -65536 ? -65536 : v > 65536 ? 65536 : v;
			unsigned b = ulawbyte(8 * v);
			out[i * step] = s.linear[b];
			sum += b;
			past += i < counted ? 0 : b;
		}
	} else {
		// Type 8 numbers its values as type 0 does with -1 set apart for
		// the negative zero: below it they are one lower.
		const unsigned char *row = shortenulaw.outward[shift < shortenulawrows ? shift : shortenulawrows - 1];
		bool apart = s.filetype == shortenulawapart;
		bool inrow = true;
		for (std::size_t i = 0; i < n; i++) {
			std::int64_t k = std::int64_t(x[i]) + 128 + (apart && x[i] < -1);
			inrow = inrow && k >= 0 && k <= 255;
			unsigned b = apart && x[i] == -1 ? 0x7f : row[k & 0xff];
			out[i * step] = s.linear[b];
			sum += b;
			past += i < counted ? 0 : b;
		}
		if (!inrow)
			return shortendamaged(s, "a Shorten mu-law value outside the row of its bit shift");
	}
	s.checksum += sum - past;
	return true;
}

// Decodes one block of channel `c` of the function `code` into s.work (its
// history before it), and its samples, shifted, into every channels'th
// element of `out`.
static bool shortenchannel(shortenstate &s, std::uint64_t code, unsigned c, std::int16_t *out)
{
	std::int32_t *x = s.work + shortenmaxorder;
	std::size_t n = s.blocksize;
	std::memcpy(x - s.wrap, s.history[c] + shortenmaxorder - s.wrap, s.wrap * sizeof *x);
	// The mean of the last blocks, to which the plain and LPC predictions
	// are taken relative.
	std::int64_t offset = 0;
	if (s.means > 0) {
		std::int64_t sum = s.version < 2 ? 0 : s.means / 2;
		for (unsigned k = 0; k < s.means; k++)
			sum += s.meanof[c][k];
		offset = sum / s.means;
		if (s.version >= 2 && s.bitshift > 0)
			offset = offset >> s.bitshift; // an arithmetic shift: rounds toward minus infinity
	}
	std::uint64_t energy = 0;
	if (code != shortenzero && !shortenuvar(s, 3, energy))
		return false;
	if (energy > 31)
		return shortendamaged(s, "a Shorten residual of more than 32 bits");
	unsigned k = unsigned(energy);
	std::int64_t coefficients[shortenmaxorder];
	std::uint64_t order = 0;
	if (code == shortenqlpc) {
		if (!shortenuvar(s, 2, order))
			return false;
		if (order > s.maxorder)
			return shortendamaged(s, "a Shorten LPC order above the header's");
		for (std::uint64_t j = 0; j < order; j++) {
			if (!shortensvar(s, 5, coefficients[j]))
				return false;
			if (coefficients[j] < -65536 || coefficients[j] > 65536)
				return shortendamaged(s, "a Shorten LPC coefficient beyond 17 bits");
		}
		for (std::uint64_t j = 1; j <= order; j++)
			x[-std::int64_t(j)] = std::int32_t(x[-std::int64_t(j)] - offset);
	}
	if (code != shortenzero && !shortenresiduals(s, k, s.residuals, n))
		return false;
	const std::int64_t *r = s.residuals;
	// Each prediction from samples of 32 bits and a residual of 33 stays
	// well within 64 bits; a sample that leaves 32 bits is damage.
	// Indices are signed: the predictors reach back before the block.
	auto count = std::ptrdiff_t(n);
	bool inrange = true;
	auto put = [&](std::ptrdiff_t i, std::int64_t v) {
		inrange = inrange && v >= INT32_MIN && v <= INT32_MAX;
		x[i] = std::int32_t(v);
	};
	switch (code) {
	case shortendiff0:
		for (std::ptrdiff_t i = 0; i < count && inrange; i++)
			put(i, r[i] + offset);
		break;
	case shortendiff1:
		for (std::ptrdiff_t i = 0; i < count && inrange; i++)
			put(i, r[i] + x[i - 1]);
		break;
	case shortendiff2:
		for (std::ptrdiff_t i = 0; i < count && inrange; i++)
			put(i, r[i] + 2 * std::int64_t(x[i - 1]) - x[i - 2]);
		break;
	case shortendiff3:
		for (std::ptrdiff_t i = 0; i < count && inrange; i++)
			put(i, r[i] + 3 * (std::int64_t(x[i - 1]) - x[i - 2]) + x[i - 3]);
		break;
	case shortenqlpc: {
		const std::int64_t quantoffset = s.version < 2 ? 0 : 32;
		for (std::ptrdiff_t i = 0; i < count && inrange; i++) {
			std::int64_t sum = quantoffset;
			for (std::uint64_t j = 0; j < order; j++)
				sum += coefficients[j] * x[i - std::ptrdiff_t(j) - 1];
			put(i, r[i] + (sum >> 5));
		}
		break;
	}
	default:
		for (std::ptrdiff_t i = 0; i < count; i++)
			x[i] = 0;
	}
	if (!inrange)
		return shortendamaged(s, "a Shorten prediction beyond 32 bits");
	if (code == shortenqlpc && offset != 0)
		for (std::size_t i = 0; i < n; i++)
			x[i] = std::int32_t(x[i] + offset);
	// Of a block that sample_count ends, only the samples given count.
	std::size_t counted = n;
	if (s.left >= 0 && std::uint64_t(s.left / s.channels) < n)
		counted = std::size_t(s.left / s.channels);
	if (!shortensamples(s, x, n, counted, out + c))
		return false;
	if (s.means > 0) {
		std::int64_t sum = s.version < 2 ? 0 : std::int64_t(n / 2);
		for (std::size_t i = 0; i < n; i++)
			sum += x[i];
		std::int64_t mean = sum / std::int64_t(n);
		if (s.version >= 2)
			mean *= std::int64_t(1) << s.bitshift;
		std::memmove(s.meanof[c], s.meanof[c] + 1, (s.means - 1) * sizeof s.meanof[c][0]);
		s.meanof[c][s.means - 1] = std::int32_t(mean);
	}
	// The history keeps the last samples, from the block and, behind a
	// block shorter than it, from the history before.
	std::memcpy(s.history[c] + shortenmaxorder - s.wrap, x + n - s.wrap, s.wrap * sizeof *x);
	return true;
}

std::size_t shortenblock(shortenstate &s, std::int16_t *out)
{
	if (s.left == 0)
		s.ended = true;
	while (!s.ended) {
		s.codeat = s.dropped + std::int64_t(s.bitpos / 8);
		std::uint64_t code;
		if (!shortenuvar(s, 2, code))
			return 0;
		switch (code) {
		case shortenquit:
			s.ended = true;
			return 0;
		case shortenblocksize: {
			std::uint64_t size;
			if (!shortenulong(s, size))
				return 0;
			if (size < 1 || size > shortenmaxblock) {
				shortendamaged(s, "a Shorten block size out of range (1 to 8192 are read)");
				return 0;
			}
			s.blocksize = std::size_t(size);
			break;
		}
		case shortenbitshift: {
			std::uint64_t shift;
			if (!shortenuvar(s, 2, shift))
				return 0;
			// 32 is version 1's mark of a block of digital silence.
			if (shift > 32) {
				shortendamaged(s, "a Shorten bit shift out of range (up to 32 is read)");
				return 0;
			}
			s.bitshift = unsigned(shift);
			break;
		}
		case shortenverbatim: {
			std::uint64_t length, byte;
			if (!shortenuvar(s, 5, length))
				return 0;
			for (std::uint64_t k = 0; k < length; k++)
				if (!shortenuvar(s, 8, byte))
					return 0;
			break;
		}
		case shortendiff0:
		case shortendiff1:
		case shortendiff2:
		case shortendiff3:
		case shortenqlpc:
		case shortenzero: {
			unsigned c = s.channel;
			if (!shortenchannel(s, code, c, out))
				return 0;
			s.channel = c + 1 == s.channels ? 0 : c + 1;
			if (s.channel != 0)
				break;
			std::size_t got = s.blocksize * s.channels;
			if (s.left >= 0 && std::int64_t(got) >= s.left) {
				got = std::size_t(s.left);
				s.ended = true;
			}
			if (s.left > 0)
				s.left -= std::int64_t(got);
			return got;
		}
		default:
			shortendamaged(s, "an unknown Shorten function code");
			return 0;
		}
	}
	return 0;
}

// Puts the next bytes of the pass that `context` is, up to `n` and no
// further than its range, at `bytes`.
static std::size_t fillfrompass(void *context, unsigned char *bytes, std::size_t n)
{
	auto &pass = *static_cast<inputpass *>(context);
	std::int64_t left = pass.left;
	return readpass(pass, bytes, left < std::int64_t(n) ? std::size_t(left) : n);
}

// The range ends with the stream's last byte, so that a pass reads no
// further than the decoder; once the samples end, a read past it ends the
// pass. A stream found damaged here, having been decoded whole before the
// output was made, changed since: its samples end there, and the input's
// check at the end of the run says what happened; so do they when they sum
// otherwise, as those of a changed stream that still decodes would.
std::size_t readshorten(inputpass &pass, const shortenformat &f, shortenstate &s, sampleblocks &b)
{
	if (pass.units == 0 && !pass.ended && !shortenstart(s, f, fillfrompass, &pass))
		s.ended = true;
	std::size_t samples = 0;
	while (!s.ended && blockunits - samples >= shortenmostsamples)
		samples += shortenblock(s, b.int16 + samples);
	pass.undecodable = pass.undecodable || s.damage != nullptr || (s.ended && s.checksum != f.checksum);
	if (s.ended && !pass.ended) {
		unsigned char past;
		readpass(pass, &past, 1);
	}
	return samples;
}
