// What the programs make of the first bytes of a file, with files as other
// tools really write them: fmt chunks of block encodings in the extensible
// form, NIST SPHERE headers in the forms their writers use, files that are
// not WAV files (or, for quarlend, not raw floats), and a final partial
// sample. Values are checked against sox's or ffmpeg's decode of the same
// samples, or worked out by hand.
#include "harness.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Little-endian signed 16-bit samples as the values dividedbypeak takes.
std::vector<double> s16values(const bytes &b)
{
	std::vector<double> v;
	for (std::size_t i = 0; i + 1 < b.size(); i += 2)
		v.push_back(std::int16_t(std::uint16_t(std::uint8_t(b[i]) | std::uint8_t(b[i + 1]) << 8)));
	return v;
}

// Little-endian signed 32-bit samples, likewise.
std::vector<double> s32values(const bytes &b)
{
	std::vector<double> v;
	for (std::size_t i = 0; i + 3 < b.size(); i += 4) {
		std::uint32_t u = 0;
		for (int k = 3; k >= 0; k--)
			u = u << 8 | std::uint8_t(b[i + std::size_t(k)]);
		v.push_back(std::int32_t(u));
	}
	return v;
}

std::uint32_t getle(const bytes &b, std::size_t at, int width)
{
	std::uint32_t v = 0;
	for (int k = width - 1; k >= 0; k--)
		v = v << 8 | std::uint8_t(b[at + std::size_t(k)]);
	return v;
}

// The body of the chunk `id` of a RIFF file, by a plain walk of its
// top-level chunks; "" when there is none.
bytes chunk(const bytes &wav, const char *id)
{
	for (std::size_t at = 12; at + 8 <= wav.size();) {
		std::size_t size = getle(wav, at + 4, 4);
		if (wav.compare(at, 4, id) == 0)
			return wav.substr(at + 8, size);
		at += 8 + size + (size & 1);
	}
	return "";
}

// A RIFF WAVE file of the fmt chunk body `fmt` and the data `data`, an odd
// data chunk without its pad byte.
bytes riffwav(const bytes &fmt, const bytes &data)
{
	return wavbytes({.chunks = {{.id = "fmt ", .body = fmt}, {.id = "data", .body = data, .pad = false}}});
}

// Microsoft ADPCM's own fields after a fmt chunk's others: samples per
// block and the coefficient pairs.
bytes msfields(std::uint32_t perblock, const std::vector<std::int16_t> &pairs)
{
	bytes f = le16(perblock) + le16(std::uint32_t(pairs.size() / 2));
	for (std::int16_t c : pairs)
		f += le16(std::uint16_t(c));
	return f;
}

// The plain (format tag 2) fmt chunk body of a Microsoft ADPCM format:
// channels, rate, block align, samples per block and coefficient pairs.
bytes plainmsfmt(std::uint32_t channels, std::uint32_t rate, std::uint32_t align, std::uint32_t perblock,
                 const std::vector<std::int16_t> &pairs)
{
	return fmtbody({.tag = 2,
	                .channels = channels,
	                .rate = rate,
	                .byterate = rate * align / perblock,
	                .align = align,
	                .bits = 4,
	                .extension = le16(std::uint32_t(4 + 2 * pairs.size())) + msfields(perblock, pairs)});
}

// The same in a WAVE_FORMAT_EXTENSIBLE fmt chunk, as ffmpeg writes it above
// 48 kHz: the 22-byte extension (valid bits, channel mask, the subformat
// GUID of tag 2), then the encoding's own, which cbSize counts too.
bytes extensiblemsfmt(std::uint32_t channels, std::uint32_t rate, std::uint32_t align, std::uint32_t perblock,
                      const std::vector<std::int16_t> &pairs)
{
	bytes extension = extensible(4, channels == 2 ? 3 : 4, subformatguid(2)) + msfields(perblock, pairs);
	return fmtbody({.tag = 0xfffe,
	                .channels = channels,
	                .rate = rate,
	                .byterate = rate * align / perblock,
	                .align = align,
	                .bits = 4,
	                .extension = extension.replace(0, 2, le16(std::uint32_t(extension.size() - 2)))});
}

// brisomet on `name` in `d`: the floats it wrote, having succeeded silently.
bytes brisometfloats(const scratch &d, const std::string &name)
{
	runresult r = runprogram(BRISOMET, {name, "out.flt"}, d.dir);
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	EXPECT_EQ(r.out, "");
	return readfile(d.path("out.flt")).value_or("(no output)");
}

TEST(headers, msadpcminanextensiblefmtchunkasffmpegwritesit)
{
	if (!installed("sox") || !installed("ffmpeg"))
		GTEST_SKIP() << "sox or ffmpeg is not installed";
	scratch d;
	ASSERT_EQ(capture(d.dir, "sox -D -R -n -r 96000 -c 2 -b 16 src.wav synth 0.3 sine 440 whitenoise vol 0.6 && "
	                         "ffmpeg -nostdin -loglevel error -i src.wav -ar 96000 -c:a adpcm_ms x.wav"),
	          "");
	bytes x = readfile(d.path("x.wav")).value_or("");
	bytes fmt = chunk(x, "fmt "), data = chunk(x, "data");
	ASSERT_GE(fmt.size(), 44u);
	ASSERT_EQ(getle(fmt, 0, 2), 0xfffeu) << "ffmpeg wrote another fmt chunk than the extensible one";
	ASSERT_EQ(fmt.substr(24, 16), subformatguid(2));
	// The plain twin of the same blocks, with the pairs that the extensible
	// chunk holds after its own extension.
	std::uint32_t pairs = getle(fmt, 42, 2);
	std::vector<std::int16_t> coefficients;
	for (std::uint32_t k = 0; k < 2 * pairs; k++)
		coefficients.push_back(std::int16_t(getle(fmt, 44 + 2 * k, 2)));
	writefile(d.path("plain.wav"), riffwav(plainmsfmt(getle(fmt, 2, 2), getle(fmt, 4, 4), getle(fmt, 12, 2),
	                                                  getle(fmt, 40, 2), coefficients),
	                                       data));
	bytes sox = capture(d.dir, "sox -V1 plain.wav -t s16 -L -");
	ASSERT_GT(sox.size(), 10000u) << sox;
	EXPECT_EQ(capture(d.dir, "ffmpeg -nostdin -loglevel error -i x.wav -f s16le -"), sox)
	    << "sox's decode of the plain twin is not ffmpeg's of its own file";
	bytes expected = dividedbypeak(s16values(sox), false), actual = brisometfloats(d, "x.wav");
	EXPECT_TRUE(actual == expected) << firstdifference(expected, actual);
}

TEST(headers, msadpcmwithmorethansevencoefficientpairs)
{
	if (!installed("sox"))
		GTEST_SKIP() << "sox is not installed";
	scratch d;
	ASSERT_EQ(capture(d.dir, "sox -D -R -n -r 8000 -c 1 -b 16 src.wav synth 1 sine 440 whitenoise vol 0.6 && "
	                         "sox src.wav -e ms-adpcm ms.wav"),
	          "");
	bytes ms = readfile(d.path("ms.wav")).value_or("");
	bytes fmt = chunk(ms, "fmt "), data = chunk(ms, "data");
	ASSERT_EQ(getle(fmt, 0, 2), 2u);
	std::uint32_t align = getle(fmt, 12, 2), perblock = getle(fmt, 18, 2);
	ASSERT_GE(data.size(), 8 * align);
	// sox's seven standard pairs and three of this file's own, which the
	// blocks' predictor bytes name in turn, the last ones included.
	std::vector<std::int16_t> pairs = {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232,
	                                   300, -100, 100, 50, -128, 96};
	for (std::size_t b = 0; b < data.size(); b += align)
		data[b] = char(b / align % 10);
	writefile(d.path("plain.wav"), riffwav(plainmsfmt(1, 8000, align, perblock, pairs), data));
	writefile(d.path("extensible.wav"), riffwav(extensiblemsfmt(1, 8000, align, perblock, pairs), data));
	bytes sox = capture(d.dir, "sox -V1 plain.wav -t s16 -L -");
	ASSERT_EQ(sox.size(), 2 * perblock * (data.size() / align)) << sox.substr(0, 200);
	bytes expected = dividedbypeak(s16values(sox), false);
	for (const char *name : {"plain.wav", "extensible.wav"}) {
		SCOPED_TRACE(name);
		bytes actual = brisometfloats(d, name);
		EXPECT_TRUE(actual == expected) << firstdifference(expected, actual);
	}
}

// A NIST SPHERE file: "NIST_1A", the header's length line, the fields and
// "end_head", padded to 1024 bytes; then the samples.
bytes spherefile(const std::string &lengthline, const std::string &fields, const bytes &samples)
{
	bytes head = "NIST_1A\n" + lengthline + "\n" + fields + "end_head\n";
	return head + bytes(1024 - head.size(), ' ') + samples;
}

TEST(headers, spherefieldsasitswritersseparatethem)
{
	if (!installed("sox"))
		GTEST_SKIP() << "sox is not installed";
	// Samples of each width from a 32-bit tone with noise, as sox writes
	// them under the canonical header of single spaces; each row rewrites
	// that header in another form that writers use, and brisomet must read
	// the samples as sox reads them under the canonical one.
	struct row {
		const char *what;
		const char *make;     // sox's options for the canonical file
		std::string fields;   // the other form's fields
		std::string lengthline = "   1024";
	} rows[] = {
	    {"tabs between the parts, mu-law", "-e u-law",
	     "channel_count\t-i\t1\nsample_count\t-i\t800\nsample_n_bytes\t-i\t1\nsample_coding\t-s4\tulaw\n"},
	    {"two spaces, big-endian", "-B -b 16",
	     "channel_count  -i  1\nsample_count  -i  800\nsample_n_bytes  -i  2\nsample_byte_format  -s2  10\n"},
	    {"tabs and a CR around the header length", "-b 16",
	     "sample_count -i 800\r\nsample_n_bytes -i 2\r\nsample_byte_format -s2 01\r\n", "\t1024 \r"},
	    {"integers as strtol reads them", "-c 2 -b 16",
	     "channel_count -i +2\nsample_count -i 0800\nsample_n_bytes -i +2\nsample_byte_format -s2 01\n"},
	    {"a field given twice counts by its last line", "-B -b 16",
	     "sample_count -i 800\nsample_n_bytes -i 2\nsample_byte_format -s2 01\nsample_byte_format -s2 10\n"},
	    {"24 bits as 012", "-b 24", "sample_count -i 800\nsample_n_bytes -i 3\nsample_byte_format -s3 012\n"},
	    {"24 bits as 210", "-B -b 24", "sample_count -i 800\nsample_n_bytes -i 3\nsample_byte_format -s3 210\n"},
	    {"32 bits as 1", "-b 32", "sample_count -i 800\nsample_n_bytes -i 4\nsample_byte_format -s1 1\n"},
	    {"32 bits as 3210", "-B -b 32", "sample_count -i 800\nsample_n_bytes -i 4\nsample_byte_format -s4 3210\n"},
	    {"8 bits with a byte format of 0", "-b 8",
	     "sample_count -i 800\nsample_n_bytes -i 1\nsample_byte_format -s1 0\nsample_coding -s3 pcm\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		scratch d;
		ASSERT_EQ(capture(d.dir, "sox -D -R -n -r 8000 -b 32 -c 2 src.wav synth 0.1 sine 440 whitenoise vol 0.6 && "
		                         "sox src.wav " +
		                             std::string(r.make) + " -t sph canonical.sph" +
		                             (std::strstr(r.make, "-c 2") ? "" : " remix 1")),
		          "");
		bytes canonical = readfile(d.path("canonical.sph")).value_or("");
		ASSERT_GT(canonical.size(), 1024u);
		writefile(d.path("other.wav"), spherefile(r.lengthline, r.fields, canonical.substr(1024)));
		bytes sox = capture(d.dir, "sox -t sph canonical.sph -t s32 -L -");
		ASSERT_GT(sox.size(), 1000u) << sox;
		bytes expected = dividedbypeak(s32values(sox), false), actual = brisometfloats(d, "other.wav");
		EXPECT_TRUE(actual == expected) << firstdifference(expected, actual);
	}
}

TEST(headers, spherefilesofaudiofiletoolsonebytesamples)
{
	if (!installed("sox") || !installed("sfconvert"))
		GTEST_SKIP() << "sox or sfconvert (Debian: audiofile-tools) is not installed";
	for (const char *options : {"integer 8 2scomp", "compression ulaw"}) {
		SCOPED_TRACE(options);
		scratch d;
		ASSERT_EQ(capture(d.dir, "sox -D -R -n -r 8000 -b 16 src.wav synth 0.1 sine 440 whitenoise vol 0.6 && "
		                         "sfconvert src.wav made.wav format nist " +
		                             std::string(options) + " >/dev/null"),
		          "");
		bytes made = readfile(d.path("made.wav")).value_or("");
		ASSERT_NE(made.find("sample_byte_format -s1 0\n"), bytes::npos) << "sfconvert wrote another byte format";
		// The same samples under a header without the byte format, which
		// sox then reads.
		std::size_t at = made.find("sample_byte_format -s1 0\n");
		bytes twin = made.substr(0, at) + made.substr(at + 25, 1024 - at - 25) + bytes(25, ' ') + made.substr(1024);
		writefile(d.path("twin.sph"), twin);
		bytes sox = capture(d.dir, "sox -t sph twin.sph -t s32 -L -");
		ASSERT_EQ(sox.size(), 4 * (made.size() - 1024)) << sox.substr(0, 200);
		bytes expected = dividedbypeak(s32values(sox), false), actual = brisometfloats(d, "made.wav");
		EXPECT_TRUE(actual == expected) << firstdifference(expected, actual);
	}
}

TEST(headers, spherefieldsthatarerefused)
{
	struct row {
		const char *what;
		std::string fields;
		const char *reason;
	} rows[] = {
	    {"a negative sample count", "sample_count -i -5\nsample_n_bytes -i 2\n", "negative sample_count"},
	    {"a byte format of 3210 for 16 bits", "sample_n_bytes -i 2\nsample_byte_format -s4 3210\n", "byte order"},
	    {"a byte format that is no order", "sample_n_bytes -i 3\nsample_byte_format -s3 102\n", "byte order"},
	    {"a byte format of 0 for 16 bits", "sample_n_bytes -i 2\nsample_byte_format -s1 0\n", "byte order"},
	    {"a field without a value", "sample_count -i\nsample_n_bytes -i 2\n", "does not parse"},
	    {"no channels", "channel_count -i 0\n", "does not parse"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		scratch d;
		writefile(d.path("in.wav"), spherefile("   1024", r.fields, bytes(100, '\x11')));
		runresult run = runprogram(BRISOMET, {"in.wav", "out.flt"}, d.dir);
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.out, "Unsupported WAV Format!!\nFile Problems\n");
		EXPECT_NE(run.err.find(r.reason), std::string::npos) << run.err;
		EXPECT_FALSE(readfile(d.path("out.flt")).has_value());
	}
}

// Files of other kinds, made here as their writers make them where a tool
// of the test machine writes them, and from their first bytes where none
// does.
struct otherfile {
	const char *what;
	const char *tool; // needed to make it, or ""
	std::string make; // writes the file x from src.wav
	const char *kind; // what the reason line names
};

std::vector<otherfile> otherfiles()
{
	const std::string ff = "ffmpeg -nostdin -loglevel error -i src.wav ";
	return {
	    {"FLAC", "sox", "sox src.wav -t flac x", "FLAC audio"},
	    {"Ogg FLAC", "ffmpeg", ff + "-c:a flac -f ogg x", "an Ogg file"},
	    {"MP3 with an ID3 tag", "ffmpeg", ff + "-f mp3 x", "MPEG audio"},
	    {"AIFF", "sox", "sox src.wav -t aiff x", "an IFF file"},
	    {"Sun audio", "sox", "sox src.wav -t au x", "Sun audio"},
	    {"Core Audio", "ffmpeg", ff + "-f caf x", "Core Audio"},
	    {"WavPack", "ffmpeg", ff + "-c:a wavpack -f wv x", "WavPack"},
	    {"Matroska", "ffmpeg", ff + "-c:a pcm_s16le -f matroska x", "Matroska"},
	    {"MP4", "ffmpeg", ff + "-c:a aac -f mp4 x", "MP4"},
	    {"Monkey's Audio", "", "printf 'MAC \\226\\017\\000\\000' > x", "Monkey's Audio"},
	    {"AMR", "", "printf '#!AMR\\n\\074\\000' > x", "AMR audio"},
	    {"MIDI", "", "printf 'MThd\\000\\000\\000\\006\\000\\001' > x", "MIDI"},
	};
}

bool maketool(const char *what, const char *tool)
{
	if (*tool == '\0' || installed(tool))
		return true;
	std::printf("skipped %s: %s is not installed\n", what, tool);
	return false;
}

TEST(headers, brisometrefusesfilesthatarenotwavfiles)
{
	struct row {
		const char *what;
		std::string make;
		const char *reason;
	};
	std::vector<row> rows = {
	    {"an empty file", ": > x", "not a WAV file"},
	    {"one byte", "printf R > x", "not a WAV file"},
	    {"11 bytes of a WAV header", "head -c 11 src.wav > x", "not a WAV file"},
	    {"a text file", "printf 'Dear all,\\nthe recordings are attached.\\n' > x", "not a WAV file"},
	    {"a CSV file", "printf 'time,left,right\\n0,0.5,-0.5\\n1,0.25,0.125\\n' > x", "not a WAV file"},
	    {"raw 16-bit samples", "tail -c +45 src.wav > x", "not a WAV file"},
	    {"ID3 without its version", "printf 'ID3' > x && tail -c +45 src.wav >> x", "not a WAV file"},
	    {"a RIFF file of another form", "printf 'RIFF\\004\\000\\000\\000AVI ' > x", "not a WAVE file"},
	};
	if (installed("ffmpeg")) {
		rows.push_back({"a PNG image", "ffmpeg -nostdin -loglevel error -f lavfi -i color=c=red:s=8x8 -frames:v 1 -f image2 "
		                               "-c:v png x",
		                "not a WAV file"});
		rows.push_back({"MP3 without an ID3 tag",
		                "ffmpeg -nostdin -loglevel error -i src.wav -id3v2_version 0 -write_xing 0 -f mp3 x",
		                "not a WAV file"});
	}
	for (const otherfile &o : otherfiles())
		if (maketool(o.what, o.tool))
			rows.push_back({o.what, o.make, o.kind});
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		scratch d;
		ASSERT_EQ(capture(d.dir, "sox -D -R -n -r 8000 -b 16 src.wav synth 0.2 sine 440 && " + r.make + " && mv x in.wav"),
		          "");
		runresult run = runprogram(BRISOMET, {"in.wav", "out.flt"}, d.dir);
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.out, "Unsupported WAV Format!!\nFile Problems\n");
		expectreasonline(run.err, BRISOMET, {"in.wav"});
		EXPECT_NE(run.err.find(r.reason), std::string::npos) << run.err;
		EXPECT_FALSE(readfile(d.path("out.flt")).has_value()) << "an output was created";
	}
}

TEST(headers, quarlendrefusesotheraudiofiles)
{
	if (!installed("sox"))
		GTEST_SKIP() << "sox is not installed";
	struct row {
		const char *what;
		std::string make;
		const char *message, *reason;
	};
	const char *wav = "Input Is A WAV File!!\nFile Problems\n", *other = "Input Is Not Raw Floats!!\nFile Problems\n";
	std::vector<row> rows = {
	    {"NIST SPHERE", "sox src.wav -t sph x", wav, "a NIST SPHERE file"},
	    {"RIFX", "sox src.wav -B x.wav && mv x.wav x", wav, "a WAV file"},
	};
	if (installed("ffmpeg"))
		rows.push_back({"Wave64", "ffmpeg -nostdin -loglevel error -i src.wav -f w64 x", wav, "a Wave64 file"});
	for (const otherfile &o : otherfiles())
		if (maketool(o.what, o.tool))
			rows.push_back({o.what, o.make, other, o.kind});
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		scratch d;
		ASSERT_EQ(capture(d.dir, "sox -D -R -n -r 8000 -b 16 src.wav synth 0.2 sine 440 && " + r.make), "");
		runresult run = runprogram(QUARLEND, {"x", "out.wav"}, d.dir);
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.out, r.message);
		expectreasonline(run.err, QUARLEND, {"x"});
		EXPECT_NE(run.err.find(r.reason), std::string::npos) << run.err;
		EXPECT_FALSE(readfile(d.path("out.wav")).has_value()) << "an output was created";
	}
}

TEST(headers, quarlendtakesfloatsthatbeginwithid3andnoversion)
{
	scratch d;
	// "ID3" and a fourth byte 0x3f: the float 0x3f334449, about 0.7.
	writefile(d.path("in.flt"), bytes("ID3\x3f", 4) + floatbytes({-0.35f}));
	runresult r = runprogram(QUARLEND, {"in.flt", "out.wav"}, d.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	float peak = std::bit_cast<float>(0x3f334449u);
	double factor = double(float(32000.0 / double(peak)));
	auto sample = [&](float v) { return le16(std::uint16_t(std::int16_t(std::trunc(double(v) * factor)))); };
	EXPECT_EQ(readfile(d.path("out.wav")).value_or(""), wavhead(22050, 2) + sample(peak) + sample(-0.35f));
}

TEST(headers, brisometdropsafinalpartialsample)
{
	if (!installed("sox"))
		GTEST_SKIP() << "sox is not installed";
	// A 16-bit file cut one byte into a sample, as head -c leaves it, and
	// RIFX likewise: sox reads the whole samples only.
	for (const char *options : {"-b 16", "-B -b 16"}) {
		SCOPED_TRACE(options);
		scratch d;
		ASSERT_EQ(capture(d.dir, "sox -D -R -n -r 8000 " + std::string(options) +
		                             " good.wav synth 0.3 sine 440 whitenoise vol 0.6 && head -c 4001 good.wav > cut.wav"),
		          "");
		bytes sox = capture(d.dir, "sox -V1 cut.wav -t s16 -L -");
		ASSERT_EQ(sox.size(), 4001u - 44u - 1u);
		bytes expected = dividedbypeak(s16values(sox), false), actual = brisometfloats(d, "cut.wav");
		EXPECT_TRUE(actual == expected) << firstdifference(expected, actual);
	}
}

TEST(headers, quarlenddropsafinalpartialfloat)
{
	// Three floats and two bytes that would have made a fourth, louder one.
	scratch d;
	writefile(d.path("in.flt"), floatbytes({0.25f, -0.5f, 0.125f}) + bytes("\x00\x48", 2));
	runresult r = runprogram(QUARLEND, {"in.flt", "out.wav"}, d.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	bytes expected = wavhead(22050, 3) + le16(16000) + le16(std::uint16_t(-32000)) + le16(8000);
	EXPECT_EQ(readfile(d.path("out.wav")).value_or(""), expected);
}

TEST(headers, soxsrifxextensiblesubformat)
{
	if (!installed("sox"))
		GTEST_SKIP() << "sox is not installed";
	// sox -B writes the extensible form above 16 bits or 2 channels, its
	// subformat GUID the tag as a big-endian 16-bit field, then the bytes
	// of a RIFF file's GUID after its first two.
	const bytes guid = bytes("\x00\x01\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
	for (const char *options : {"-B -b 24 -c 1", "-B -b 16 -c 3"}) {
		SCOPED_TRACE(options);
		scratch d;
		ASSERT_EQ(capture(d.dir, "sox -D -R -n -r 8000 -b 32 " + std::string(options) +
		                             " made.wav synth 0.1 sine 440 whitenoise vol 0.6"),
		          "");
		bytes made = readfile(d.path("made.wav")).value_or("");
		ASSERT_EQ(made.substr(0, 4), "RIFX");
		ASSERT_NE(made.find(guid), bytes::npos) << "sox wrote another subformat";
		bytes sox = capture(d.dir, "sox made.wav -t s32 -L -");
		bytes expected = dividedbypeak(s32values(sox), false), actual = brisometfloats(d, "made.wav");
		EXPECT_TRUE(actual == expected) << firstdifference(expected, actual);
	}
}

TEST(headers, extensibleintegerpcmispaddedastag1is)
{
	// 24 valid bits in 4-byte containers, block align and byte rate agreeing
	// on them, with the fourth byte of each container not zero: each sample
	// is its container's three low-order bytes, worked out by hand.
	bytes fmt = fmtbody(
	    {.tag = 0xfffe, .rate = 8000, .align = 4, .bits = 24, .extension = extensible(24, 4, subformatguid(1))});
	bytes data = bytes("\x00\x00\x40\x7f", 4) + bytes("\x00\x00\xc0\x01", 4) + bytes("\x00\x00\x20\xff", 4);
	scratch d;
	writefile(d.path("in.wav"), riffwav(fmt, data));
	EXPECT_EQ(brisometfloats(d, "in.wav"), floatbytes({1.0f, -1.0f, 0.5f}));
}

} // namespace
