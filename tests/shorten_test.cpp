// brisomet on Shorten-compressed NIST SPHERE files, as speech corpora ship
// them. 16-bit PCM streams made by the tests' encoder are first decoded by
// ffmpeg, whose samples must be those the encoder was given, and streams
// are worked out bit by bit. Mu-law streams, which no peer here reads, and
// damaged streams are refused before any output is made.
#include "harness.h"
#include "shortenencoder.h"

#include <cmath>
#include <cstdint>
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

// brisomet's run on `input` must end with status 1, print nothing and
// leave the floats of `values` divided by their peak.
void expectconverted(const bytes &input, const std::vector<double> &values, const std::string &what)
{
	scratch dir;
	ASSERT_TRUE(writefile(dir.path("in.wav"), input));
	runresult r = runprogram(BRISOMET, {"in.wav", "out.flt"}, dir.dir);
	EXPECT_EQ(r.status, 1) << what;
	EXPECT_EQ(r.out, "") << what;
	EXPECT_EQ(r.err, "") << what;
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
	    {"a VERBATIM chunk first, big-endian file type", speech, 600, {.filetype = 3, .verbatim = true}},
	    {"version 1", speech, 800, {.version = 1, .maxorder = 2, .codes = all, .order = 2}},
	    {"version 3", speech, 800, {.version = 3, .maxorder = 2, .codes = all, .order = 2}},
	};
	bool ffmpeg = installed("ffmpeg");
	for (const streamrow &row : rows) {
		SCOPED_TRACE(row.what);
		unsigned shift = row.kind == shifted ? (row.p.bitshift > 0 ? row.p.bitshift : 2) : 0;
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

TEST(shorten, ulawstreamsarerefused)
{
	// Whatever their file type, and whole: how a stream's codes stand for
	// mu-law bytes is not known for sure, and a wrong guess would be wrong
	// samples without a word.
	std::vector<std::int32_t> codes;
	for (int i = 0; i < 3000; i++)
		codes.push_back((i * 37) % 256 - 128);
	for (unsigned type : {0u, 8u}) {
		SCOPED_TRACE(type);
		scratch dir;
		ASSERT_TRUE(writefile(dir.path("in.wav"),
		                      shortensphere(shortenstream(codes, {.filetype = type}), "ulaw,embedded-shorten-v2.00",
		                                    1, 1, 3000)));
		runresult r = runprogram(BRISOMET, {"in.wav", "out.flt"}, dir.dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, refused);
		EXPECT_EQ(r.err, "brisomet: in.wav: a NIST SPHERE file of Shorten-compressed mu-law, which is not read "
		                 "(ulaw,embedded-shorten-v2.00)\n");
		EXPECT_FALSE(readfile(dir.path("out.flt")).has_value());
	}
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
		codes[i] = samples[i] >> 9;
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
	    {"16-bit samples beyond 16 bits", shortenstream(std::vector<std::int32_t>(300, 40000), {}), -1,
	     "a decoded Shorten sample beyond 16 bits"},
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
