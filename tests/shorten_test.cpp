// brisomet on Shorten-compressed NIST SPHERE files, as speech corpora ship
// them. 16-bit PCM streams made by the tests' encoder are first decoded by
// ffmpeg, whose samples must be those the encoder was given, and streams
// are worked out bit by bit. Mu-law streams, which no peer here reads, must
// give the bytes the encoder was given, by their G.711 values; the tables
// that map their values to bytes are checked against a vector written out
// apart. Damaged streams, and files whose samples are not their
// sample_checksum, are refused before any output is made.
#include "harness.h"
#include "shorten.h"
#include "shortenencoder.h"

#include "reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string refused = "Unsupported WAV Format!!\nFile Problems\n";

enum signal { silence, noise, speech, shifted };

// `frames` frames of `channels` interleaved 16-bit samples of a kind:
// silence; full-scale noise, both extremes included; a speech-like sum of
// a few partials under a syllable-rate envelope, with a pause; or speech
// with its low `shift` bits zero.
std::vector<std::int32_t> makesignal(signal kind, std::size_t frames, unsigned channels, unsigned shift = 0)
{
	std::mt19937 random(7 + unsigned(kind) * 13 + channels);
	std::uniform_int_distribution<std::int32_t> any(-32768, 32767);
	std::vector<std::int32_t> v;
	for (std::size_t i = 0; i < frames; i++)
		for (unsigned c = 0; c < channels; c++) {
			double t = double(i) / 16000;
			double envelope = std::fabs(std::sin(2 * M_PI * 4 * t)) * (i % 3000 < 2500 ? 1 : 0);
			double s = envelope * (9000 * std::sin(2 * M_PI * (180 + 40 * c) * t) +
			                       4000 * std::sin(2 * M_PI * 720 * t + c) + 1500 * std::sin(2 * M_PI * 2300 * t));
			std::int32_t x = kind == silence ? 0
			                 : kind == noise ? (i == 3 ? -32768 : i == 4 ? 32767 : any(random))
			                                 : std::int32_t(std::lround(s)) + any(random) % 64;
			if (kind == shifted)
				x = x / (1 << shift) * (1 << shift);
			v.push_back(x);
		}
	return v;
}

std::vector<double> asdoubles(const std::vector<std::int32_t> &v)
{
	return std::vector<double>(v.begin(), v.end());
}

// brisomet's run on `input` must end with status 1, print nothing (but for
// `warning` on standard error) and leave the floats of `values` divided by
// their peak.
void expectconverted(const bytes &input, const std::vector<double> &values, const std::string &what,
                     const std::string &warning = "")
{
	scratch dir;
	ASSERT_TRUE(writefile(dir.path("in.wav"), input));
	runresult r = runprogram(BRISOMET, {"in.wav", "out.flt"}, dir.dir);
	EXPECT_EQ(r.status, 1) << what;
	EXPECT_EQ(r.out, "") << what;
	EXPECT_EQ(r.err, warning) << what;
	std::optional<bytes> out = readfile(dir.path("out.flt"));
	ASSERT_TRUE(out.has_value()) << what;
	bytes expected = dividedbypeak(values, false);
	EXPECT_TRUE(*out == expected) << what << ": " << firstdifference(expected, *out);
}

struct streamrow {
	std::string what;
	signal kind;
	std::size_t frames;
	shortenparams p;
};

} // namespace

TEST(shorten, pcmstreamsdecodeasffmpegdecodesthem)
{
	using v = std::vector<shortencode>;
	const v all = {fndiff0, fndiff1, fndiff2, fndiff3, fnqlpc};
	const streamrow rows[] = {
	    {"mono, DIFF0-DIFF3 and QLPC in turn, nmean 4", speech, 2000, {.maxorder = 4, .codes = all, .order = 4}},
	    {"mono, nmean 0", speech, 1500, {.means = 0, .maxorder = 2, .codes = all, .order = 2}},
	    {"stereo, 60-ish blocks, a partial last block", speech, 256 * 7 + 99, {.channels = 2, .codes = {fndiff1}}},
	    {"4 channels, block size 100", speech, 1234, {.channels = 4, .blocksize = 100, .codes = {fndiff2, fndiff3}}},
	    {"block size 1", speech, 40, {.blocksize = 1, .codes = {fndiff1, fndiff0}}},
	    {"block size 8192, the largest", speech, 8192 * 2 + 5, {.blocksize = 8192, .codes = {fndiff3}}},
	    {"silence: ZERO blocks", silence, 1000, {.channels = 2}},
	    {"full-scale noise, DIFF0 and DIFF3", noise, 1000, {.codes = {fndiff0, fndiff3}}},
	    {"full-scale noise, QLPC of order 1", noise, 700, {.maxorder = 1, .codes = {fnqlpc}, .order = 1}},
	    {"QLPC of order 3", speech, 900, {.maxorder = 3, .codes = {fnqlpc}, .order = 3}},
	    {"QLPC of order 8, nmean 0", speech, 900, {.means = 0, .maxorder = 8, .codes = {fnqlpc}, .order = 8}},
	    {"QLPC of order 16", speech, 900, {.maxorder = 16, .codes = {fnqlpc}, .order = 16}},
	    {"QLPC of order 32, stereo", speech, 900, {.channels = 2, .maxorder = 32, .codes = {fnqlpc}, .order = 32}},
	    {"bit shift 3, nmean 4", shifted, 1000, {.maxorder = 2, .bitshift = 3, .codes = all, .order = 2}},
	    {"bit shift 1, nmean 0", shifted, 1000, {.means = 0, .bitshift = 1, .codes = {fndiff2, fndiff0}}},
	    {"bit shifts 0, 3, 1, 5 by turns, block by block", shifted, 256 * 9 + 17,
	     {.maxorder = 2, .bitshifts = {0, 3, 1, 5}, .codes = all, .order = 2}},
	    {"bit shifts 2, 0, 4, stereo, nmean 0", shifted, 256 * 7,
	     {.channels = 2, .means = 0, .maxorder = 3, .bitshifts = {2, 0, 4}, .codes = {fndiff1, fnqlpc}, .order = 3}},
	    {"bit shifts 1 and 4, version 1", shifted, 256 * 6, {.version = 1, .bitshifts = {1, 4}, .codes = {fndiff2}}},
	    {"a VERBATIM chunk first, big-endian file type", speech, 600, {.filetype = 3, .verbatim = true}},
	    {"version 1", speech, 800, {.version = 1, .maxorder = 2, .codes = all, .order = 2}},
	    {"version 3", speech, 800, {.version = 3, .maxorder = 2, .codes = all, .order = 2}},
	};
	bool ffmpeg = installed("ffmpeg");
	for (const streamrow &row : rows) {
		SCOPED_TRACE(row.what);
		// Samples whose low bits are zero for the largest shift convert
		// whole under every shift.
		unsigned largest = row.p.bitshift;
		for (unsigned b : row.p.bitshifts)
			largest = std::max(largest, b);
		unsigned shift = row.kind == shifted ? (largest > 0 ? largest : 2) : 0;
		std::vector<std::int32_t> samples = makesignal(row.kind, row.frames, row.p.channels, shift);
		bytes file = shortensphere(shortenstream(samples, row.p), "pcm,embedded-shorten-v2.00", row.p.channels, 2,
		                           long(row.frames));
		if (ffmpeg) {
			scratch dir;
			ASSERT_TRUE(writefile(dir.path("in.sph"), file));
			std::string decoded = capture(dir.dir, "ffmpeg -v error -i in.sph -f s16le - 2>/dev/null");
			std::vector<std::int16_t> given(samples.begin(), samples.end());
			bytes expected = samplebytes(given);
			EXPECT_TRUE(decoded == expected) << "ffmpeg: " << firstdifference(expected, decoded);
		}
		expectconverted(file, asdoubles(samples), row.what);
	}
	if (!ffmpeg)
		GTEST_SKIP() << "ffmpeg is not installed: brisomet checked against the encoder's input alone";
}

TEST(shorten, pcmbeyondsixteenbitsandversiononesilence)
{
	// Lossy coding gives values beyond 16 bits, which decode clipped; format
	// version 1 codes silent blocks with a bit shift of 32.
	std::vector<std::int32_t> loud = makesignal(speech, 1500, 2);
	for (std::int32_t &v : loud)
		v *= 3;
	std::vector<std::int32_t> pauses = makesignal(speech, 3000, 1);
	for (std::size_t i = 0; i < pauses.size(); i++)
		pauses[i] = i / 256 % 3 == 1 ? 0 : pauses[i];
	struct row {
		std::string what;
		std::vector<std::int32_t> samples;
		shortenparams p;
	};
	const row rows[] = {
	    {"speech at 3 times full scale, stereo", loud, {.channels = 2, .codes = {fndiff1, fndiff2, fndiff0}}},
	    {"3 times full scale, bit shift 2, QLPC", loud, {.channels = 2, .maxorder = 2, .bitshift = 2,
	                                                    .codes = {fnqlpc, fndiff3}, .order = 2}},
	    {"version 1, silent blocks between", pauses, {.version = 1, .maxorder = 2, .codes = {fndiff2, fnqlpc},
	                                                  .order = 2}},
	    {"version 1, silent blocks, bit shift 1", pauses, {.version = 1, .bitshift = 1, .codes = {fndiff1}}},
	};
	bool ffmpeg = installed("ffmpeg");
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		std::vector<std::int16_t> clipped;
		for (std::int32_t v : r.samples) {
			std::int32_t shifted = v >> r.p.bitshift << r.p.bitshift;
			clipped.push_back(std::int16_t(std::clamp(shifted, -32768, 32767)));
		}
		bytes file = shortensphere(shortenstream(r.samples, r.p), "pcm,embedded-shorten-v2.00", r.p.channels, 2,
		                           long(r.samples.size() / r.p.channels));
		if (ffmpeg) {
			scratch dir;
			ASSERT_TRUE(writefile(dir.path("in.sph"), file));
			std::string decoded = capture(dir.dir, "ffmpeg -v error -i in.sph -f s16le - 2>/dev/null");
			bytes expected = samplebytes(clipped);
			EXPECT_TRUE(decoded == expected) << "ffmpeg: " << firstdifference(expected, decoded);
		}
		expectconverted(file, std::vector<double>(clipped.begin(), clipped.end()), r.what);
	}
}

TEST(shorten, ulawtablesarethoseofthetestvector)
{
	// The decoder's tables, and the encoder's numbering that they invert.
	std::optional<bytes> text = readfile(ULAWTABLES);
	ASSERT_TRUE(text.has_value());
	std::map<std::string, std::vector<unsigned>> lines;
	std::size_t from = 0;
	while (from < text->size()) {
		std::size_t end = text->find('\n', from);
		std::string line = text->substr(from, end - from);
		from = end == bytes::npos ? text->size() : end + 1;
		std::size_t colon = line.find(": ");
		if (line.empty() || line[0] == '#' || colon == std::string::npos)
			continue;
		std::vector<unsigned> numbers;
		for (std::size_t at = colon + 1; at < line.size();) {
			std::size_t next;
			numbers.push_back(unsigned(std::stoul(line.substr(at), &next)));
			at += next;
		}
		lines[line.substr(0, colon)] = numbers;
	}
	ASSERT_EQ(lines.size(), 14u);
	ASSERT_EQ(lines["maxshift"].size(), 256u);
	for (unsigned c = 0; c < 256; c++) {
		EXPECT_EQ(unsigned(shortenulaw.maxshift[c]), lines["maxshift"][c]) << c;
		EXPECT_EQ(ulawmaxshift(c), lines["maxshift"][c]) << c;
	}
	for (unsigned s = 0; s <= 12; s++) {
		std::vector<unsigned> &row = lines["outward[" + std::to_string(s) + "]"];
		ASSERT_EQ(row.size(), 256u) << s;
		for (unsigned k = 0; k < 256; k++) {
			EXPECT_EQ(unsigned(shortenulaw.outward[s][k]), row[k]) << s << " " << k;
			EXPECT_EQ(ulawnumber(s, row[k]), int(k) - 128) << s << " " << k;
		}
	}
	// Above 12 no byte reaches the shift: the row of 13 numbers them all
	// in the order of the rest, the negative zero first of the negatives
	// (-1, then 0x7e at -2 down to 0x00 at -128).
	for (unsigned k = 0; k < 128; k++)
		EXPECT_EQ(unsigned(shortenulaw.outward[13][k]), k) << k;
	for (unsigned k = 128; k < 256; k++)
		EXPECT_EQ(unsigned(shortenulaw.outward[13][k]), 0xff - (k - 128)) << k;
}

namespace {

enum ulawkind { ulawsilence, nearsilence, bothzeros, ulawnoise, ulawspeech };

// `frames` frames of `channels` interleaved mu-law bytes of a kind: the
// positive zero; near-silence, each block of 256 of bytes whose largest
// shifts reach one from 1 to 12 in turn, which one at least has as its
// own; the two zeros and a few small codes; every byte at random; speech
// encoded by G.711.
std::vector<std::int32_t> makeulaw(ulawkind kind, std::size_t frames, unsigned channels)
{
	std::mt19937 random(11 + unsigned(kind) * 17 + channels);
	std::vector<std::int32_t> pcm = makesignal(speech, frames, channels);
	std::vector<unsigned> reaching[13], exactly[13];
	for (unsigned c = 0; c < 256; c++)
		for (unsigned s = 0; s <= ulawmaxshift(c); s++) {
			reaching[s].push_back(c);
			if (s == ulawmaxshift(c))
				exactly[s].push_back(c);
		}
	std::vector<std::int32_t> v;
	for (std::size_t i = 0; i < frames; i++)
		for (unsigned c = 0; c < channels; c++) {
			unsigned s = 1 + unsigned(i / 256 + c) % 12;
			std::int32_t b = 0xff;
			if (kind == nearsilence)
				b = std::int32_t(i % 256 == 17 ? exactly[s][random() % exactly[s].size()]
				                               : reaching[s][random() % reaching[s].size()]);
			else if (kind == bothzeros)
				b = std::int32_t((const unsigned[]){0x7f, 0xff, 0x7f, 0x7e, 0xff, 0xfe}[random() % 6]);
			else if (kind == ulawnoise)
				b = std::int32_t(random() % 256);
			else if (kind == ulawspeech)
				b = std::int32_t(ulawencode(pcm[i * channels + c]));
			v.push_back(b);
		}
	return v;
}

struct ulawcase {
	std::string what;
	ulawkind kind;
	std::size_t frames;
	shortenparams p;
};

std::vector<double> expanded(const std::vector<std::int32_t> &codes)
{
	std::vector<double> v;
	for (std::int32_t b : codes)
		v.push_back(g711value(std::uint8_t(b), false));
	return v;
}

} // namespace

TEST(shorten, ulawstreamsdecodetotheencodersbytes)
{
	using v = std::vector<shortencode>;
	const v all = {fndiff0, fndiff1, fndiff2, fndiff3, fnqlpc};
	const ulawcase rows[] = {
	    {"silence", ulawsilence, 1000, {.codes = all, .order = 0}},
	    {"near-silence: shifts 1 to 12 in turn, nmean 4", nearsilence, 256 * 13, {.codes = {fndiff0, fndiff1}}},
	    {"near-silence, nmean 0, stereo", nearsilence, 256 * 12, {.channels = 2, .means = 0, .codes = all}},
	    {"near-silence, version 1", nearsilence, 256 * 12 + 40, {.version = 1, .maxorder = 2, .codes = all,
	                                                            .order = 2}},
	    {"both zeros and small codes", bothzeros, 1500, {.codes = {fndiff2, fndiff3}}},
	    {"full-range noise, DIFF0 and DIFF3", ulawnoise, 1200, {.codes = {fndiff0, fndiff3}}},
	    {"full-range noise, QLPC of order 3", ulawnoise, 800, {.maxorder = 3, .codes = {fnqlpc}, .order = 3}},
	    {"speech, DIFF0-DIFF3 and QLPC in turn", ulawspeech, 3000, {.maxorder = 4, .codes = all, .order = 4}},
	    {"speech, nmean 0, QLPC of order 8", ulawspeech, 2000, {.means = 0, .maxorder = 8, .codes = {fnqlpc},
	                                                           .order = 8}},
	    {"speech, stereo, a partial last block", ulawspeech, 256 * 5 + 77, {.channels = 2, .codes = {fndiff1}}},
	    {"speech, 4 channels, block size 100", ulawspeech, 1234, {.channels = 4, .blocksize = 100,
	                                                             .codes = {fndiff2, fndiff1}}},
	    {"speech, version 1", ulawspeech, 1500, {.version = 1, .maxorder = 2, .codes = all, .order = 2}},
	    {"silence, version 1: shift 32", ulawsilence, 900, {.version = 1, .codes = {fndiff1}}},
	    {"speech, version 3, block size 1", ulawspeech, 60, {.version = 3, .blocksize = 1, .codes = {fndiff1}}},
	};
	for (unsigned type : {0u, 7u, 8u})
		for (const ulawcase &row : rows) {
			SCOPED_TRACE("type " + std::to_string(type) + ": " + row.what);
			shortenparams p = row.p;
			p.filetype = type;
			std::vector<std::int32_t> codes = makeulaw(row.kind, row.frames, p.channels);
			bytes file = shortensphere(shortenstream(codes, p), "ulaw,embedded-shorten-v2.00", p.channels, 1,
			                           long(row.frames));
			expectconverted(file, expanded(codes), row.what);
		}
	// The near-silent blocks take the shifts they are made for.
	shortenparams p = {.filetype = 8};
	std::vector<std::int32_t> codes = makeulaw(nearsilence, 256 * 12, 1);
	for (std::size_t b = 0; b < 12; b++) {
		unsigned least = 12;
		for (std::size_t i = 0; i < 256; i++)
			least = std::min(least, ulawmaxshift(unsigned(codes[b * 256 + i])));
		EXPECT_EQ(least, 1 + b) << b;
	}
}

TEST(shorten, ulawstreamsworkedoutbyhand)
{
	// "ajkg", version 2, then, most significant bit first, after the file
	// type:
	//   channels 1:    uvar2(1) = 1 01, uvar1(1) = 1 1
	//   block size 4:  uvar2(3) = 1 11, uvar3(4) = 1 100
	//   max LPC 0, nmean 0, skip 0: 1 00 1 three times
	//   BITSHIFT 12:   uvar2(6) = 0 1 10, uvar2(12) = 000 1 00
	//   DIFF0:         uvar2(0) = 1 00; energy uvar3(1) = 1 001
	//   residuals -1, -2, 0, 1: svar1 = uvar2 of 1, 3, 0, 2:
	//                  1 01, 1 11, 1 00, 1 10
	//   QUIT:          uvar2(4) = 0 1 00
	// The values -1, -2, 0, 1 at shift 12 stand for these bytes:
	// - type 8: 0x7f (-1 is the negative zero), outward[12][-2 + 129] =
	//   0x00, outward[12][128] = 0xff, outward[12][129] = 0xfe: 0, -32124,
	//   0, 8;
	// - type 0: outward[12][127] = 0x00, outward[12][126] = 0x7f, 0xff,
	//   0xfe: -32124, 0, 0, 8;
	// - type 7: shifted and times 8, -32768, -65536, 0 and 32768, whose
	//   magnitudes clip to 32635: 0x00, 0x00, 0xff, 0x80: -32124, -32124,
	//   0, 32124.
	struct row {
		std::string what;
		bytes stream;
		std::vector<double> values;
	};
	const row rows[] = {
	    // type 8: uvar2(4) = 0 1 00, uvar4(8) = 1 1000
	    // 01001100 01011111 11100100 11001100 10110000 10010010 01101111
	    // 10011001 0(0000000)
	    {"type 8", bytes("ajkg\x02\x4c\x5f\xe4\xcc\xb0\x92\x6f\x99\x00", 14), {0, -32124, 0, 8}},
	    // type 0: uvar2(0) = 1 00, uvar0(0) = 1
	    // 10011011 11111100 10011001 10010110 00010010 01001101 11110011
	    // 0010(0000)
	    {"type 0", bytes("ajkg\x02\x9b\xfc\x99\x96\x12\x4d\xf3\x20", 13), {-32124, 0, 0, 8}},
	    // type 7: uvar2(3) = 1 11, uvar3(7) = 1 111
	    // 11111111 01111111 10010011 00110010 11000010 01001001 10111110
	    // 01100100
	    {"type 7", bytes("ajkg\x02\xff\x7f\x93\x32\xc2\x49\xbe\x64", 13), {-32124, -32124, 0, 32124}},
	};
	for (const row &r : rows)
		expectconverted(shortensphere(r.stream, "ulaw,embedded-shorten-v2.00", 1, 1, -1), r.values, r.what);
	// The type 0 stream with the residual 128 (svar1(128) = uvar2(256): 64
	// zeros, 1 00) as its last, one past its row: the block's DIFF0 begins
	// at bit 38 after the version, in byte 4 of them, so at byte 1024 + 5
	// + 4.
	// ... 11110000, 7 zero bytes, 00000010 0010(0000)
	bytes past = bytes("ajkg\x02\x9b\xfc\x99\x96\x12\x4d\xf0", 12) + bytes(7, '\0') + bytes("\x02\x20", 2);
	scratch dir;
	ASSERT_TRUE(writefile(dir.path("in.wav"), shortensphere(past, "ulaw,embedded-shorten-v2.00", 1, 1, -1)));
	runresult r = runprogram(BRISOMET, {"in.wav", "out.flt"}, dir.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, refused);
	EXPECT_EQ(r.err, "brisomet: in.wav: a Shorten stream damaged at byte 1033: a Shorten mu-law value outside the "
	                 "row of its bit shift\n");
	EXPECT_FALSE(readfile(dir.path("out.flt")).has_value());
}

TEST(shorten, streamsworkedoutbyhand)
{
	// "ajkg", version 2, then, most significant bit first:
	//   file type 0:   ulong: uvar2(0) = 1 00, uvar0(0) = 1
	//   channels 1:    uvar2(1) = 1 01, uvar1(1) = 1 1
	//   block size 2:  uvar2(2) = 1 10, uvar2(2) = 1 10
	//   max LPC 0, nmean 0, skip 0: 1 00 1 three times
	//   DIFF0:         uvar2(0) = 1 00; energy uvar3(2) = 1 010
	//   residual 5:    svar2(5) = uvar3(10) = 0 1 010
	//   residual -3:   svar2(-3) = uvar3(5) = 1 101
	//   QUIT:          uvar2(4) = 0 1 00, then zero bits to the byte
	// 1001 10111 110110 1001 1001 1001 100 1010 01010 1101 0100 (0):
	// 10011011 11101101 00110011 00110010 10010101 10101000
	// The stream as 16-bit PCM (file type 5 instead of 0: uvar2(3) =
	// 1 11, uvar3(5) = 1 101): samples 5 and -3.
	// 111 1101 10111 110110 1001 1001 1001 100 1010 01010 1101 0100:
	// 11111011 01111101 10100110 01100110 01010010 10110101 00000000
	const bytes pcm = bytes("ajkg\x02", 5) + bytes("\xfb\x7d\xa6\x66\x52\xb5\x00", 7);
	expectconverted(shortensphere(pcm, "pcm,embedded-shorten-v2.00", 1, 2, -1), {5, -3}, "PCM by hand");
	// The PCM stream with function code 10 (uvar2(10) = 001 10) where QUIT
	// was: it begins at bit 46 of the bits after the version, in byte 5 of
	// them, so at byte 1024 + 5 + 5 of the file.
	// ... 1101 00110: ... 10110100 11000000
	scratch dir;
	const bytes unknown = bytes("ajkg\x02", 5) + bytes("\xfb\x7d\xa6\x66\x52\xb4\xc0", 7);
	ASSERT_TRUE(writefile(dir.path("in.wav"), shortensphere(unknown, "pcm,embedded-shorten-v2.00", 1, 2, -1)));
	runresult r = runprogram(BRISOMET, {"in.wav", "out.flt"}, dir.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, refused);
	EXPECT_EQ(r.err, "brisomet: in.wav: a Shorten stream damaged at byte 1034: an unknown Shorten function code\n");
	EXPECT_FALSE(readfile(dir.path("out.flt")).has_value());
}

TEST(shorten, samplesendatsamplecountorthestreamsend)
{
	std::vector<std::int32_t> samples = makesignal(speech, 1000, 2);
	bytes stream = shortenstream(samples, {.channels = 2});
	std::vector<double> first(samples.begin(), samples.begin() + 2 * 300);
	expectconverted(shortensphere(stream, "pcm,embedded-shorten-v2.00", 2, 2, 300), first, "sample_count 300");
	expectconverted(shortensphere(stream, "pcm,embedded-shorten-v2.00", 2, 2, 5000), asdoubles(samples),
	                "sample_count past the stream's end");
	expectconverted(shortensphere(stream + "trailing bytes", "pcm,embedded-shorten-v2.00", 2, 2, -1),
	                asdoubles(samples), "bytes after QUIT");
	// Once sample_count samples are decoded, the stream is read no further.
	shortenparams noquit = {.channels = 2, .end = -1};
	expectconverted(shortensphere(shortenstream(samples, noquit), "pcm,embedded-shorten-v2.00", 2, 2, 1000),
	                asdoubles(samples), "no QUIT after sample_count");
}

TEST(shorten, damagedstreamsarerefusedbeforeanyoutput)
{
	std::vector<std::int32_t> samples = makesignal(speech, 1000, 1);
	bytes good = shortenstream(samples, {.maxorder = 2, .codes = {fndiff1, fnqlpc}, .order = 2});
	struct damagedrow {
		std::string what;
		bytes stream;
		long count = -1;
		std::string why;
		unsigned channels = 1;
		std::string coding = "pcm,embedded-shorten-v2.00";
	};
	const std::string ulaw = "ulaw,embedded-shorten-v2.00";
	std::vector<std::int32_t> codes(samples.size());
	for (std::size_t i = 0; i < samples.size(); i++)
		codes[i] = std::int32_t(ulawencode(samples[i]));
	const damagedrow rows[] = {
	    {"cut inside the header", good.substr(0, 7), -1, "the stream is cut short"},
	    {"cut inside a block", good.substr(0, good.size() / 2), -1, "the stream is cut short"},
	    {"cut before QUIT", good.substr(0, good.size() - 1) + bytes(1, '\0'), -1, "the stream is cut short"},
	    {"cut before sample_count samples", good.substr(0, good.size() / 2), 1000, "the stream is cut short"},
	    {"no QUIT and no sample_count", shortenstream(samples, {.end = -1}), -1, "the stream is cut short"},
	    {"an unknown function code", shortenstream(samples, {.end = 10}), -1, "an unknown Shorten function code"},
	    {"a block size of 0", shortenstream(samples, {.blocksize = 0}), -1, "a Shorten block size out of range"},
	    {"a block size of 9000", shortenstream(samples, {.blocksize = 9000}), -1,
	     "a Shorten block size out of range"},
	    {"an LPC order of 33 in the header", shortenstream(samples, {.maxorder = 33}), -1,
	     "a Shorten LPC order out of range"},
	    {"a QLPC order above the header's", shortenstream(samples, {.maxorder = 2, .codes = {fnqlpc}, .order = 3}),
	     -1, "a Shorten LPC order above the header's"},
	    {"no magic", "ajkh" + good.substr(4), -1, "its samples do not begin with Shorten's \"ajkg\""},
	    {"version 4", "ajkg\x04" + good.substr(5), -1, "a Shorten version that is not read"},
	    {"a channel count other than the header's", good, -1, "Shorten's channel count differs", 2},
	    {"mu-law codes under a 16-bit PCM header", shortenstream(codes, {.filetype = 0}), -1,
	     "a Shorten file type that is not 16-bit PCM"},
	    {"16-bit PCM under a mu-law header", good, -1, "a Shorten file type that is not mu-law", 1, ulaw},
	    {"file type 1 (signed bytes)", shortenstream(codes, {.headertype = 1}), -1,
	     "a Shorten file type that is not 16-bit PCM"},
	    {"file type 2 under a mu-law header", shortenstream(codes, {.filetype = 0, .headertype = 2}), -1,
	     "a Shorten file type that is not mu-law", 1, ulaw},
	    {"file type 9 under a mu-law header", shortenstream(codes, {.filetype = 8, .headertype = 9}), -1,
	     "a Shorten file type that is not mu-law", 1, ulaw},
	    {"type 0: a value past its row", shortenstream(samples, {.headertype = 0}), -1,
	     "a Shorten mu-law value outside the row of its bit shift", 1, ulaw},
	    {"type 8: a value past its row", shortenstream(samples, {.headertype = 8}), -1,
	     "a Shorten mu-law value outside the row of its bit shift", 1, ulaw},
	    {"mu-law cut inside a block", shortenstream(codes, {.filetype = 8}).substr(0, 300), -1,
	     "the stream is cut short", 1, ulaw},
	    {"mu-law cut before sample_count samples", shortenstream(codes, {.filetype = 7}).substr(0, 500), 1000,
	     "the stream is cut short", 1, ulaw},
	    {"mu-law with an unknown function code", shortenstream(codes, {.filetype = 0, .end = 11}), -1,
	     "an unknown Shorten function code", 1, ulaw},
	    {"a bit shift of 33", shortenstream(samples, {.bitshift = 33}), -1, "a Shorten bit shift out of range (up to 32 is read)"},
	    {"a Rice code whose run of zeros passes the data", good.substr(0, good.size() - 1) + bytes(64, '\0'), -1,
	     "the stream is cut short"},
	};
	for (const damagedrow &row : rows) {
		SCOPED_TRACE(row.what);
		scratch dir;
		ASSERT_TRUE(writefile(dir.path("in.wav"),
		                      shortensphere(row.stream, row.coding, row.channels, row.coding == ulaw ? 1 : 2,
		                                    row.count)));
		runresult r = runprogram(BRISOMET, {"in.wav", "out.flt"}, dir.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, refused);
		EXPECT_EQ(r.err.rfind("brisomet: in.wav: a Shorten stream damaged at byte ", 0), 0u) << r.err;
		EXPECT_NE(r.err.find(row.why), std::string::npos) << r.err;
		EXPECT_FALSE(readfile(dir.path("out.flt")).has_value());
	}
}

TEST(shorten, othercompressedcodingsarerefusedbyname)
{
	const std::string codings[] = {"pcm,embedded-wavpack-v4.00", "ulaw,embedded-gzip", "alaw,embedded-shorten-v2.00"};
	for (const std::string &coding : codings) {
		SCOPED_TRACE(coding);
		scratch dir;
		ASSERT_TRUE(writefile(dir.path("in.wav"), shortensphere("ajkg\x02", coding, 1, 2, -1)));
		runresult r = runprogram(BRISOMET, {"in.wav", "out.flt"}, dir.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, refused);
		EXPECT_EQ(r.err, "brisomet: in.wav: a NIST SPHERE file of a coding that is not read (" + coding + ")\n");
		EXPECT_FALSE(readfile(dir.path("out.flt")).has_value());
	}
}

TEST(shorten, astreamdamagedafteritwascheckedisachangedinput)
{
	// The stream decodes whole when the file is opened; then, while the
	// output's temporary file is made and before the first pass, a writer
	// through a shared mapping, which changes no time, zeroes bytes in its
	// middle. Both passes read the same damaged stream: it must not end
	// there as if it were whole. On a tmpfs, where nothing writes pages back.
	mounted fs;
	if (!tmpfs(fs, "size=64m"))
		GTEST_SKIP() << "cannot mount a tmpfs here (needs root): not tried";
	scratch s(fs.s.dir);
	std::vector<std::int32_t> samples = makesignal(speech, 200000, 1);
	bytes file = shortensphere(shortenstream(samples, {}), "pcm,embedded-shorten-v2.00", 1, 2, -1);
	ASSERT_TRUE(writefile(s.path("in.wav"), file));
	keepfile(s.path("out.flt"));
	int fd = open(s.path("in.wav").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	off_t middle = off_t(file.size() / 2) / 4096 * 4096;
	void *map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, middle);
	ASSERT_NE(map, MAP_FAILED);
	auto *page = static_cast<volatile unsigned char *>(map);
	page[0] = page[0]; // dirty already, so that the write to come changes no time
	std::string pause = s.path("pause");
	ASSERT_EQ(mkfifo(pause.c_str(), 0600), 0);
	scratch logs;
	runoptions options = faultoptions("notmpfile,pauseintemp", logs.path("log"));
	options.environment.push_back("FAULTSHIMPAUSE=" + pause);
	pid_t pid = startprogram(BRISOMET, {"in.wav", "out.flt"}, s.dir, options);
	int hold = pausedat(pid, pause);
	if (hold >= 0) {
		for (int i = 0; i < 64; i++)
			page[i] = 0;
		close(hold);
	}
	runresult r = finishprogram(pid, s.dir);
	munmap(map, 4096);
	close(fd);
	if (hold < 0)
		GTEST_SKIP() << "the preloaded library did not pause the program in this build: not tried";
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Input File Changed!!\nFile Problems\n");
	EXPECT_EQ(r.err, "brisomet: in.wav: its samples no longer decode as they did when it was opened\n");
	expectkept(s.path("out.flt"));
}

TEST(shorten, samplechecksumischeckedwherethesamplesareall)
{
	// The header's sample_checksum: the samples as stored (16-bit values,
	// G.711 bytes) summed modulo 65536. Checked in Shorten and uncompressed
	// files that hold all their samples: right, off by one, and absent.
	std::vector<std::int32_t> pcm = makesignal(speech, 1000, 2), codes = makeulaw(ulawspeech, 1000, 2);
	auto sum = [](const std::vector<std::int32_t> &v, std::size_t n) {
		long s = 0;
		for (std::size_t i = 0; i < n; i++)
			s = (s + (v[i] & 0xffff)) % 65536;
		return s;
	};
	bytes raw16, raw16be, raw8;
	for (std::int32_t v : pcm) {
		raw16 += bytes{char(v & 0xff), char((v >> 8) & 0xff)};
		raw16be += bytes{char((v >> 8) & 0xff), char(v & 0xff)};
	}
	for (std::int32_t b : codes)
		raw8 += char(b);
	std::vector<double> alaw;
	for (std::int32_t b : codes)
		alaw.push_back(g711value(std::uint8_t(b), true));
	auto bigendian = [](bytes file) {
		std::size_t at = file.find("sample_byte_format -s2 01");
		return file.replace(at, 25, "sample_byte_format -s2 10");
	};
	bytes shortenpcm = shortenstream(pcm, {.channels = 2, .codes = {fndiff1, fndiff2}});
	bytes shortenulaw = shortenstream(codes, {.filetype = 8, .channels = 2});
	struct row {
		std::string what;
		std::function<bytes(long)> file; // with this checksum
		long right;
		std::vector<double> values;
	};
	const row rows[] = {
	    {"Shorten of 16-bit PCM",
	     [&](long c) { return shortensphere(shortenpcm, "pcm,embedded-shorten-v2.00", 2, 2, 1000, c); },
	     sum(pcm, 2000), asdoubles(pcm)},
	    {"Shorten of 16-bit PCM to sample_count 300",
	     [&](long c) { return shortensphere(shortenpcm, "pcm,embedded-shorten-v2.00", 2, 2, 300, c); },
	     sum(pcm, 600), asdoubles({pcm.begin(), pcm.begin() + 600})},
	    {"Shorten of 16-bit PCM, no sample_count",
	     [&](long c) { return shortensphere(shortenpcm, "pcm,embedded-shorten-v2.00", 2, 2, -1, c); },
	     sum(pcm, 2000), asdoubles(pcm)},
	    {"Shorten of mu-law",
	     [&](long c) { return shortensphere(shortenulaw, "ulaw,embedded-shorten-v2.00", 2, 1, 1000, c); },
	     sum(codes, 2000), expanded(codes)},
	    {"Shorten of mu-law to sample_count 999",
	     [&](long c) { return shortensphere(shortenulaw, "ulaw,embedded-shorten-v2.00", 2, 1, 999, c); },
	     sum(codes, 1998), expanded({codes.begin(), codes.begin() + 1998})},
	    {"16-bit PCM", [&](long c) { return shortensphere(raw16, "pcm", 2, 2, 1000, c); }, sum(pcm, 2000),
	     asdoubles(pcm)},
	    {"16-bit PCM, big-endian", [&](long c) { return bigendian(shortensphere(raw16be, "pcm", 2, 2, 1000, c)); },
	     sum(pcm, 2000), asdoubles(pcm)},
	    {"16-bit PCM to sample_count 10",
	     [&](long c) { return shortensphere(raw16 + "trailing", "pcm", 2, 2, 10, c); }, sum(pcm, 20),
	     asdoubles({pcm.begin(), pcm.begin() + 20})},
	    {"mu-law", [&](long c) { return shortensphere(raw8, "ulaw", 2, 1, 1000, c); }, sum(codes, 2000),
	     expanded(codes)},
	    {"A-law", [&](long c) { return shortensphere(raw8, "alaw", 2, 1, 1000, c); }, sum(codes, 2000), alaw},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		expectconverted(r.file(r.right), r.values, "the right sum");
		expectconverted(r.file(-1), r.values, "no sum");
		scratch dir;
		long wrong = (r.right + 1) % 65536;
		ASSERT_TRUE(writefile(dir.path("in.wav"), r.file(wrong)));
		runresult run = runprogram(BRISOMET, {"in.wav", "out.flt"}, dir.dir);
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.out, refused);
		EXPECT_EQ(run.err, "brisomet: in.wav: a NIST SPHERE file whose samples sum to " + std::to_string(r.right) +
		                       ", not to its sample_checksum " + std::to_string(wrong) + "\n");
		EXPECT_FALSE(readfile(dir.path("out.flt")).has_value());
	}
	// Not checked: a file cut short of sample_count, a Shorten stream that
	// ends before it, and samples of other widths.
	bytes raw24;
	for (std::int32_t v : pcm)
		raw24 += bytes{'\0', char(v & 0xff), char((v >> 8) & 0xff)};
	std::vector<double> wide;
	for (std::int32_t v : pcm)
		wide.push_back(double(v) * 256);
	const row unchecked[] = {
	    {"16-bit PCM cut short", [&](long c) { return shortensphere(raw16, "pcm", 2, 2, 1001, c); }, 0,
	     asdoubles(pcm)},
	    {"Shorten ending before sample_count",
	     [&](long c) { return shortensphere(shortenpcm, "pcm,embedded-shorten-v2.00", 2, 2, 1001, c); }, 0,
	     asdoubles(pcm)},
	    {"8-bit PCM", [&](long c) { return shortensphere(raw8, "pcm", 1, 1, 2000, c); }, 0, {}},
	    {"24-bit PCM", [&](long c) { return shortensphere(raw24, "pcm", 2, 3, 1000, c); }, 0, wide},
	};
	std::vector<double> signedbytes;
	for (std::int32_t b : codes)
		signedbytes.push_back(double(std::int8_t(std::uint8_t(b))));
	// A file cut short converts with the line that says what it lacks.
	const std::string cut = "brisomet: in.wav: what sample_count promises ends 4 bytes past the end of the file; "
	                        "converted the 2,000 samples it holds\n";
	for (const row &r : unchecked) {
		SCOPED_TRACE(r.what);
		expectconverted(r.file(12345), r.values.empty() ? signedbytes : r.values, "a wrong sum",
		                r.what == std::string("16-bit PCM cut short") ? cut : "");
	}
}
