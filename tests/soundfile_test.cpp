// The module's units: the name rule, the header, the output's way to its
// name, the passes and their digests, and the block decoders' edges.
#include "harness.h"
#include "digestloops.h"
#include "gsm610.h"
#include "imaadpcm.h"
#include "msadpcm.h"
#include "plainloops.h"
#include "samplevalues.h"
#include "tosamples.h"
#include "input.h"
#include "output.h"
#include "soundfile.h"
#include "wavreader.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

bytes headerbytes(const wavheader &h)
{
	return bytes(reinterpret_cast<const char *>(&h), sizeof h);
}

TEST(soundfile, namerule)
{
	struct row {
		const char *name;
		bool accepted;
	} rows[] = {
	    {"take.wav", true}, {"v", true},         {"clip.v", true},   {"dir.wav/take.wav", true},
	    {"take.snd", false}, {"TAKE.WAV", false}, {"", false},        {"take.wav ", false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(wavname(r.name), r.accepted);
	}
}

TEST(soundfile, fillheaderwritesthetemplatewiththerate)
{
	struct row {
		std::int32_t rate;
		bytes expected;
	} rows[] = {
	    {22050, "RIFF" + le32(88236) + "WAVE" "fmt " + le32(16) + le16(1) + le16(1) + le32(22050) +
	                le32(44100) + le16(2) + le16(16) + "data" + le32(88200)},
	    {8000, "RIFF" + le32(88236) + "WAVE" "fmt " + le32(16) + le16(1) + le16(1) + le32(8000) +
	               le32(16000) + le16(2) + le16(16) + "data" + le32(88200)},
	    // Negative and huge rates are stored as their 32-bit patterns; twice
	    // the rate wraps.
	    {-1, "RIFF" + le32(88236) + "WAVE" "fmt " + le32(16) + le16(1) + le16(1) +
	             le32(0xffffffff) + le32(0xfffffffe) + le16(2) + le16(16) + "data" + le32(88200)},
	    {INT32_MAX, "RIFF" + le32(88236) + "WAVE" "fmt " + le32(16) + le16(1) + le16(1) +
	                    le32(0x7fffffff) + le32(0xfffffffe) + le16(2) + le16(16) + "data" + le32(88200)},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.rate);
		wavheader h;
		std::memset(&h, 0x5a, sizeof h);
		fillheader(h, r.rate);
		bytes actual = headerbytes(h);
		EXPECT_EQ(actual, r.expected) << firstdifference(r.expected, actual);
	}
}

TEST(soundfile, closesoundoutpatchesbothsizes)
{
	struct row {
		std::int32_t samples; // the count given to closesoundout
		std::uint32_t written; // samples actually appended
		std::uint32_t datasize, riffsize;
	} rows[] = {
	    {0, 0, 0, 36},
	    {1000, 1000, 2000, 2036},
	    // Counts of 2^30 and more must not overflow on the way to 32 bits.
	    {0x40000000, 3, 0x80000000u, 0x80000024u},
	    {2147483629, 3, 4294967258u, 4294967294u},
	};
	scratch s;
	for (const row &r : rows) {
		SCOPED_TRACE(r.samples);
		wavheader h;
		fillheader(h, 16000);
		std::string name = s.path("take.wav");
		outputfile out;
		locateoutput(out, name.c_str());
		ASSERT_TRUE(outputnotinput(out, nullptr) && opensoundout(out, h));
		bytes data = samplebytes(std::vector<std::int16_t>(r.written, -2));
		std::fwrite(data.data(), 1, data.size(), out.stream);
		EXPECT_TRUE(closesoundout(out, h, r.samples));
		bytes expected = wavbytes(
		    {.size = r.riffsize,
		     .chunks = {fmtchunk({.rate = 16000}), {.id = "data", .body = data, .size = r.datasize}}});
		bytes actual = readfile(name).value_or("missing");
		EXPECT_EQ(actual, expected) << firstdifference(expected, actual);
	}
}

TEST(soundfile, closesoundoutgoesbackonlywhereitmust)
{
	// A FIFO cannot seek: a header that holds the final sizes already is
	// enough, one with placeholders cannot be finished.
	scratch s;
	std::string fifo = s.path("pipe.wav");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
	int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
	ASSERT_GE(reader, 0);
	const bytes data = samplebytes({1, -2, 3});
	for (bool sized : {true, false}) {
		SCOPED_TRACE(sized ? "final sizes in the header" : "placeholders in the header");
		wavheader h;
		fillheader(h, 8000);
		if (sized)
			setsamples(h, 3);
		outputfile out;
		locateoutput(out, fifo.c_str());
		ASSERT_TRUE(outputnotinput(out, nullptr) && opensoundout(out, h));
		std::fwrite(data.data(), 1, data.size(), out.stream);
		stdoutcapture printed;
		EXPECT_EQ(closesoundout(out, h, 3), sized);
		EXPECT_EQ(printed.take(), sized ? "" : "Write Output File Error!!\n");
		bytes got(4096, '\0');
		ssize_t n = read(reader, got.data(), got.size());
		got.resize(std::size_t(n > 0 ? n : 0));
		if (sized)
			EXPECT_EQ(got, wavhead(8000, 3) + data);
	}
	close(reader);
}

TEST(soundfile, rewindableinputcopieswhatcannotberewound)
{
	// A pipe and a socket (or a terminal) are read and written into the
	// copy. Each with no limit, and with one that the copy stops just past.
	bytes data;
	for (std::size_t i = 0; data.size() < (3u << 20) + 5; i++)
		data += char(i * 7 + i / 1000);
	const std::int64_t limit = 1 << 20;
	// The writer of a copy that stopped early writes to a reader that left.
	void (*before)(int) = std::signal(SIGPIPE, SIG_IGN);
	for (bool socket : {false, true}) {
		for (std::int64_t most : {toend, limit}) {
			SCOPED_TRACE(std::string(socket ? "a socket" : "a pipe") + (most == toend ? ", no limit" : ", a limit"));
			scratch s;
			int fds[2];
			ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
			std::thread writer([&] {
				for (std::size_t done = 0; done < data.size();) {
					ssize_t n = write(fds[1], data.data() + done, data.size() - done);
					if (n <= 0)
						break; // the reader left
					done += std::size_t(n);
				}
				close(fds[1]);
			});
			std::FILE *in = fdopen(fds[0], "rb");
			std::string outname = s.path("out.flt");
			outputfile out;
			locateoutput(out, outname.c_str());
			std::FILE *copy = rewindableinput(in, out, most);
			abandonoutput(out);
			bool copied = copy != nullptr;
			bytes got;
			char buf[65536];
			for (std::size_t n; copied && (n = std::fread(buf, 1, sizeof buf, copy)) > 0;)
				got.append(buf, n);
			if (copied)
				std::fclose(copy);
			writer.join();
			EXPECT_TRUE(copied) << "no copy was made";
			if (most == toend) {
				EXPECT_TRUE(got == data) << firstdifference(data, got);
			} else {
				// Stopped after the first read past the limit: more than the
				// limit, less than all, and what there is the input's.
				EXPECT_GT(got.size(), std::size_t(limit));
				EXPECT_LE(got.size(), std::size_t(limit) + (1u << 20));
				EXPECT_TRUE(got == data.substr(0, got.size()));
			}
			std::vector<std::string> names;
			for (const auto &e : std::filesystem::directory_iterator(s.dir))
				names.push_back(e.path().filename());
			EXPECT_TRUE(names.empty()) << "the copy has a name";
		}
	}
	std::signal(SIGPIPE, before);
}

TEST(soundfile, opensoundoutrefusals)
{
	scratch s;
	wavheader h;
	fillheader(h, 22050);
	struct row {
		std::string name;
		const char *message;
	} rows[] = {
	    {s.path("take.snd"), "You must specify a valid .wav file name\n"},
	    {s.path("TAKE.WAV"), "You must specify a valid .wav file name\n"},
	    {"", "You must specify a valid .wav file name\n"},
	    {s.path("missing/take.wav"), "Open Output File Error!!\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		stdoutcapture printed;
		outputfile out;
		locateoutput(out, r.name.c_str());
		EXPECT_TRUE(outputnotinput(out, nullptr));
		EXPECT_FALSE(opensoundout(out, h));
		EXPECT_EQ(out.stream, nullptr);
		EXPECT_EQ(printed.take(), r.message);
		EXPECT_FALSE(readfile(r.name).has_value());
	}
}

TEST(soundfile, opensoundinreadstheheaderunexamined)
{
	scratch s;
	// A header declaring stereo, 8 bits and a compressed format, then data.
	// Sizes that agree with nothing: the fmt chunk's 18 hold 16 bytes.
	bytes odd = wavbytes(
	    {.size = 7,
	     .chunks = {{.id = "fmt ",
	                 .body = fmtbody({.tag = 85, .channels = 2, .byterate = 1, .align = 4, .bits = 8}),
	                 .size = 18},
	                {.id = "junk", .size = 99}}});
	writefile(s.path("odd.wav"), odd + "tail");
	wavheader h;
	outputfile out;
	locateoutput(out, "out.flt");
	std::FILE *in = opensoundin(s.path("odd.wav").c_str(), h, out);
	ASSERT_NE(in, nullptr);
	EXPECT_EQ(headerbytes(h), odd);
	EXPECT_EQ(std::ftell(in), 44);
	closesoundin(in);

	// A 10-byte file opens; its bytes lead the header and the rest is left
	// as it was.
	writefile(s.path("short.wav"), "0123456789");
	std::memset(&h, 'x', sizeof h);
	in = opensoundin(s.path("short.wav").c_str(), h, out);
	ASSERT_NE(in, nullptr);
	EXPECT_EQ(headerbytes(h), "0123456789" + bytes(34, 'x'));
	EXPECT_EQ(std::fgetc(in), EOF);
	closesoundin(in);
	abandonoutput(out);
}

TEST(soundfile, opensoundinrefusals)
{
	scratch s;
	writefile(s.path("take.snd"), bytes(50, 'a'));
	struct row {
		std::string name;
		const char *message;
	} rows[] = {
	    {s.path("take.snd"), "You must specify a valid .wav file name\n"},
	    {"", "You must specify a valid .wav file name\n"},
	    {s.path("absent.wav"), "Open Input File Error!!\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		wavheader h;
		stdoutcapture printed;
		outputfile out;
		locateoutput(out, "out.flt");
		EXPECT_EQ(opensoundin(r.name.c_str(), h, out), nullptr);
		abandonoutput(out);
		EXPECT_EQ(printed.take(), r.message);
	}
}

TEST(soundfile, wavsizelimit)
{
	// 2 * samples + 36 is the RIFF size, which must fit in 32 bits.
	EXPECT_EQ(maxwavsamples, 2147483629);
	EXPECT_TRUE(fitswav(0));
	EXPECT_TRUE(fitswav(2147483629));
	EXPECT_FALSE(fitswav(2147483630));
	EXPECT_FALSE(fitswav(std::int64_t(1) << 40));
}

// Feeds `content` through one pass over `range`, `perread` units at a time,
// and returns every unit it delivered, concatenated, with the unit count.
// The units of a pass over `content`, each read into host order and
// written back little-endian, as the programs write theirs.
bytes readall(const std::string &path, const bytes &content, std::size_t width, std::size_t perread,
              samplerange range, std::int64_t &units, bool bigendian = false)
{
	writefile(path, content);
	std::FILE *in = std::fopen(path.c_str(), "rb");
	outputfile nullfile = {};
	nullfile.stream = std::fopen("/dev/null", "wb");
	std::vector<unsigned char> buf(width * perread);
	bytes all;
	inputpass pass;
	EXPECT_TRUE(startpass(pass, in, width, range, bigendian));
	std::size_t got;
	do {
		got = readpass(pass, buf.data(), perread);
		writeunits(nullfile, buf.data(), width, got); // back to file order
		all.append(reinterpret_cast<const char *>(buf.data()), got * width);
	} while (got == perread);
	units = pass.units;
	std::fclose(in);
	std::fclose(nullfile.stream);
	return all;
}

TEST(soundfile, passesreadtheirrangeanddropashortfinalunit)
{
	scratch s;
	const samplerange whole = {0, toend};
	struct row {
		const char *what;
		bytes content;
		std::size_t width, perread;
		samplerange range;
		bytes expected;
	} rows[] = {
	    {"empty", "", 4, 8, whole, ""},
	    {"whole units only", "abcdefgh", 4, 8, whole, "abcdefgh"},
	    {"whole units filling each read", "abcdefgh", 4, 1, whole, "abcdefgh"},
	    {"short unit alone", "ab", 4, 8, whole, ""},
	    {"short unit after whole ones", "abcdefghXYZ", 4, 8, whole, "abcdefgh"},
	    {"short unit in its own read", "abcdefghX", 4, 2, whole, "abcdefgh"},
	    {"odd byte", "abcdX", 2, 8, whole, "abcd"},
	    {"odd byte alone", "X", 2, 8, whole, ""},
	    {"a range inside the file", "....abcdef....", 2, 8, {4, 10}, "abcdef"},
	    {"a range ending at a read's end", "..abcdef..", 2, 3, {2, 8}, "abcdef"},
	    {"a range with an odd end", "..abcde...", 2, 8, {2, 7}, "abcd"},
	    {"a range past the end of the file", "..abcd", 2, 8, {2, 100}, "abcd"},
	    {"an empty range", "..abcd", 2, 8, {2, 2}, ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		std::int64_t units = -1;
		EXPECT_EQ(readall(s.path("units"), r.content, r.width, r.perread, r.range, units), r.expected);
		EXPECT_EQ(units, std::int64_t(r.expected.size() / r.width));
	}
}

// A kernel that may fold the reads it is given, over its own block: units
// of `width` bytes, of which `room` fit.
struct foldingkernel {
	const char *what;
	std::size_t width;
	void *block;
	std::size_t room;
	std::function<void(std::size_t got, readdigest &fold)> run;
};

std::vector<foldingkernel> foldingkernels()
{
	constexpr std::size_t room = 256 * 1024;
	static float floats[room], out[room];
	static double doubles[room / 2];
	static std::int16_t int16s[room];
	static unsigned char bytes[3 * room + 16];
	static const float table[256] = {};
	return {
	    {"float peak", 4, floats, room,
	     [](std::size_t got, readdigest &fold) { (void)largestmagnitude(floats, got, 0, INFINITY, fold); }},
	    {"float64 peak", 8, doubles, room / 2,
	     [](std::size_t got, readdigest &fold) { (void)largestmagnitude64(doubles, got, 0, fold); }},
	    {"float conversion", 4, floats, room,
	     [](std::size_t got, readdigest &fold) { convertfloats(floats, out, got, 3, fold); }},
	    {"float64 conversion", 8, doubles, room / 2,
	     [](std::size_t got, readdigest &fold) { convertdoubles(doubles, out, got, 3, fold); }},
	    {"16-bit peak", 2, int16s, room, [](std::size_t got, readdigest &fold) { (void)peak16(int16s, got, 0, fold); }},
	    {"16-bit conversion", 2, int16s, room,
	     [](std::size_t got, readdigest &fold) { convert16(int16s, out, got, 3, fold); }},
	    {"24-bit peak", 3, bytes, room, [](std::size_t got, readdigest &fold) { (void)peak24(bytes, got, 0, fold); }},
	    {"24-bit conversion", 3, bytes, room,
	     [](std::size_t got, readdigest &fold) { convert24(bytes, out, got, 3, fold); }},
	    {"one-byte keys", 1, bytes, room,
	     [](std::size_t got, readdigest &fold) {
		     unsigned high = 0, low = 255;
		     bytekeys(bytes, got, 0x55, 0x7f, high, low, fold);
	     }},
	    {"8-bit conversion", 1, bytes, room,
	     [](std::size_t got, readdigest &fold) { convert8(bytes, out, got, 0x80, 3, fold); }},
	    {"A-law conversion", 1, bytes, room,
	     [](std::size_t got, readdigest &fold) { convertalawbytes(bytes, out, got, 3, table, fold); }},
	    {"mu-law conversion", 1, bytes, room,
	     [](std::size_t got, readdigest &fold) { convertmulawbytes(bytes, out, got, 3, table, fold); }},
	    {"quarlend's conversion", 4, floats, room,
	     [](std::size_t got, readdigest &fold) { tosamples(floats, int16s, got, 3, fold); }},
	};
}

// The digest of one pass over `content` in units of `k.width`, read a block
// at a time, with the kernel `k` folding what it can (`bykernel`) or the
// pass folding every byte.
std::uint64_t passdigest(const std::string &path, const bytes &content, const foldingkernel &k, bool bykernel)
{
	writefile(path, content);
	std::FILE *in = std::fopen(path.c_str(), "rb");
	inputpass pass;
	EXPECT_TRUE(startpass(pass, in, k.width, {0, toend}));
	readdigest fold;
	do {
		std::size_t got = readpass(pass, k.block, k.room, bykernel ? &fold : nullptr);
		if (bykernel) {
			k.run(got, fold);
			digestread(pass, k.block, fold);
		}
	} while (!pass.ended);
	std::fclose(in);
	return pass.digest;
}

TEST(soundfile, digestsseeeverybyteandeachgroupsplace)
{
	// Reads of 256 Ki units, 1 MiB of floats: sizes that end within a word,
	// at a group of 1 KiB, within one, and a read and a bit. Every kernel
	// that folds must fold as the pass does, at every unit size.
	scratch s;
	std::mt19937 random(7);
	for (std::size_t size : {0, 5, 8, 1023, 1024, 1030, 5000, (1 << 20) + 4100}) {
		SCOPED_TRACE(size);
		bytes content(size, '\0');
		for (char &c : content)
			c = char(random());
		const foldingkernel floatpeak = foldingkernels()[0];
		std::uint64_t digest = passdigest(s.path("in"), content, floatpeak, false);
		for (const foldingkernel &k : foldingkernels())
			EXPECT_EQ(passdigest(s.path("in"), content, k, true), passdigest(s.path("in"), content, k, false))
			    << k.what << ": the kernel's fold differs from the pass's";
		// Words to swap: adjacent, a row of the group apart (in one lane), a
		// group apart.
		std::vector<std::pair<std::size_t, std::size_t>> swaps;
		if (size >= 16)
			swaps.push_back({size / 16 * 8 - 8, size / 16 * 8});
		if (size >= 144)
			swaps.push_back({8, 136});
		if (size >= 2048)
			swaps.push_back({8, 1032});
		for (auto [a, b] : swaps) {
			SCOPED_TRACE("words at " + std::to_string(a) + " and " + std::to_string(b) + " swapped");
			bytes swapped = content;
			std::swap_ranges(swapped.begin() + long(a), swapped.begin() + long(a + 8), swapped.begin() + long(b));
			ASSERT_NE(swapped, content);
			EXPECT_NE(passdigest(s.path("in"), swapped, floatpeak, true), digest);
			EXPECT_NE(passdigest(s.path("in"), swapped, floatpeak, false), digest);
		}
		for (std::size_t at : {std::size_t(0), size / 2, std::size_t(1023), std::size_t(1024), size - 1}) {
			if (at >= size)
				continue;
			SCOPED_TRACE("byte " + std::to_string(at) + " changed");
			bytes changed = content;
			changed[at] = char(changed[at] ^ 0x10);
			EXPECT_NE(passdigest(s.path("in"), changed, floatpeak, true), digest);
			EXPECT_NE(passdigest(s.path("in"), changed, floatpeak, false), digest);
		}
	}
}

// The lanes' sums of one read of `content`, as the fold's rule gives them,
// place by place: each word of a group's even row with the word a row
// below it, the products of their keyed 16-bit pieces summed two to each
// 32-bit half, modulo 2^32 in that half.
void rulesums(const bytes &content, std::uint64_t sum[16], std::uint64_t weighted[16])
{
	bytes padded = content;
	padded.resize((content.size() + digestgroup - 1) / digestgroup * digestgroup, '\0');
	auto word = [&](std::size_t at) {
		std::uint64_t w;
		std::memcpy(&w, padded.data() + at, 8);
		return w;
	};
	auto piece = [](std::uint64_t w, int i) { return std::int64_t(std::int16_t(std::uint16_t(w >> (16 * i)))); };
	for (std::size_t l = 0; l < 16; l++)
		sum[l] = weighted[l] = 0;
	for (std::size_t group = 0; group < padded.size(); group += digestgroup) {
		for (std::size_t place = 0; place < 128; place++) {
			if (place / 16 % 2 == 1)
				continue;
			std::uint64_t a = word(group + 8 * place), b = word(group + 8 * place + 128);
			std::uint64_t m = a ^ digestkey.key[place], n = b ^ digestkey.key[place + 16];
			std::uint64_t low = std::uint64_t(piece(m, 0) * piece(n, 0) + piece(m, 1) * piece(n, 1)) & 0xffffffffu;
			std::uint64_t high = std::uint64_t(piece(m, 2) * piece(n, 2) + piece(m, 3) * piece(n, 3)) & 0xffffffffu;
			sum[place % 16] += a + b + low + (high << 32);
		}
		for (std::size_t l = 0; l < 16; l++)
			weighted[l] += sum[l];
	}
}

TEST(soundfile, foldslanesastherulesays)
{
	// Every version of the loops (the one this build runs: AVX2, SSE2 or
	// plain) and every kernel that folds leaves the lanes' sums that the
	// rule gives: so all of them give one digest. Reads of one block, of
	// whole groups and with a short last group, of random bytes and of words
	// whose keyed pieces are at the ends of their range (-32768 by -32768
	// twice is the sum that wraps).
	std::mt19937 random(5);
	bytes extremes;
	const std::uint64_t ends[] = {0x8000800080008000u, 0x7fff7fff80008000u, 0x8000800000007fffu};
	for (std::size_t place = 0; place < 6 * 128; place++) {
		std::uint64_t w = digestkey.key[place % 128] ^ ends[place / 16 % 3];
		char c[8];
		std::memcpy(c, &w, 8);
		extremes += bytes(c, 8);
	}
	for (std::size_t size : {8, 1024, 3000, 4096 + 600, 6000}) {
		SCOPED_TRACE(size);
		bytes content(size, '\0');
		for (char &c : content)
			c = char(random());
		for (const bytes &read : {content, extremes.substr(0, size)}) {
			std::uint64_t sum[16], weighted[16];
			rulesums(read, sum, weighted);
			for (const foldingkernel &k : foldingkernels()) {
				SCOPED_TRACE(k.what);
				if (read.size() % k.width != 0)
					continue;
				std::memcpy(k.block, read.data(), read.size());
				readdigest fold = {.sum = {}, .weighted = {}, .bytes = read.size(), .folded = 0, .pending = true};
				k.run(read.size() / k.width, fold);
				(void)mixread(0, fold, static_cast<const unsigned char *>(k.block));
				for (std::size_t l = 0; l < 16; l++) {
					EXPECT_EQ(fold.sum[l], sum[l]) << "lane " << l;
					EXPECT_EQ(fold.weighted[l], weighted[l]) << "lane " << l;
				}
			}
		}
	}
}

TEST(soundfile, digestsseechangesthatcancelinalanessum)
{
	// One 8-byte word raised by d and another of its lane (a multiple of 128
	// bytes further) in its group of 1 KiB lowered by d, the words as the
	// host reads them: the sum of the lane's words, and so a fold that adds
	// them, is as it was. The groups begin every 1 KiB from the start of
	// the file, since every read is of whole KiB. In groups that the
	// kernels or the pass's vector loops fold, in the last, short, group
	// that the pass's plain loop folds, in a second read; for every kernel
	// and for the pass alone.
	scratch s;
	struct row {
		const char *what;
		std::size_t size, first, apart;
		std::uint64_t d;
	} rows[] = {
	    {"a row apart in the first group", 5000, 8, 128, 1},
	    {"seven rows apart, both halves raised", 5000, 1024 + 40, 896, 0x100000001u},
	    {"the top bits of both flipped", 5000, 2048, 128, std::uint64_t(1) << 63},
	    {"five rows apart in the last, short, group", 5000, 4096 + 16, 640, 1},
	    {"a row apart in the second read", (1 << 20) + 4100, (1 << 20) + 1024 + 8, 128, 3},
	};
	std::mt19937 random(11);
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		bytes content(r.size, '\0');
		for (char &c : content)
			c = char(random());
		ASSERT_LE(r.first + r.apart + 8, r.size);
		ASSERT_EQ(r.first / digestgroup, (r.first + r.apart) / digestgroup);
		bytes changed = content;
		std::uint64_t raised, lowered;
		std::memcpy(&raised, changed.data() + r.first, 8);
		std::memcpy(&lowered, changed.data() + r.first + r.apart, 8);
		raised += r.d;
		lowered -= r.d;
		std::memcpy(changed.data() + r.first, &raised, 8);
		std::memcpy(changed.data() + r.first + r.apart, &lowered, 8);
		for (const foldingkernel &k : foldingkernels()) {
			SCOPED_TRACE(k.what);
			EXPECT_NE(passdigest(s.path("in"), changed, k, true), passdigest(s.path("in"), content, k, true));
			EXPECT_NE(passdigest(s.path("in"), changed, k, false), passdigest(s.path("in"), content, k, false));
		}
	}
}

TEST(soundfile, passesreversebigendianunits)
{
	// Big-endian units come out little-endian: each one's bytes reversed,
	// whatever the host's order; a short final unit is dropped.
	scratch s;
	const samplerange whole = {0, toend};
	struct row {
		std::size_t width;
		bytes content, expected;
	} rows[] = {
	    {2, "abcd", "badc"},          {3, "abcdef", "cbafed"},     {4, "abcdefgh", "dcbahgfe"},
	    {8, "abcdefgh", "hgfedcba"},  {2, "abcdX", "badc"},      {1, "abc", "abc"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.content);
		std::int64_t units = -1;
		EXPECT_EQ(readall(s.path("units"), r.content, r.width, 2, whole, units, true), r.expected);
	}
}

TEST(soundfile, outputnotinputseestheinputthroughlinksandlongpaths)
{
	scratch s;
	std::string input = s.path("in.wav");
	writefile(input, "data");
	writefile(s.path("other.wav"), "data");
	ASSERT_EQ(link(input.c_str(), s.path("hard.wav").c_str()), 0);
	ASSERT_EQ(symlink("in.wav", s.path("soft.wav").c_str()), 0);
	ASSERT_EQ(symlink("loop.wav", s.path("loop.wav").c_str()), 0);
	// More than PATH_MAX bytes in all, of which the folder part is fewer: the
	// whole path cannot be looked up, the folder and the last name can.
	std::string dots = s.dir;
	while (dots.size() + 7 < PATH_MAX)
		dots += "/.";
	ASSERT_LT(dots.size(), std::size_t(PATH_MAX));
	ASSERT_GE((dots + "/in.wav").size(), std::size_t(PATH_MAX));
	struct row {
		std::string name;
		bool distinct; // outputnotinput passes it
		bool created;  // and createoutput then makes it
	} rows[] = {
	    {input, false, false},
	    {s.path("./in.wav"), false, false},
	    {s.path("hard.wav"), false, false},
	    {s.path("soft.wav"), false, false},
	    {dots + "/in.wav", false, false},
	    {s.path("other.wav"), true, true},
	    {s.path("new.wav"), true, true},
	    {dots + "/new.wav", true, true},
	    // A name whose file cannot be examined might be the input.
	    {s.path("loop.wav"), true, false},
	};
	std::FILE *in = std::fopen(input.c_str(), "rb");
	for (const row &r : rows) {
		SCOPED_TRACE(r.name.size() > 200 ? "..." + r.name.substr(r.name.size() - 20) : r.name);
		stdoutcapture printed;
		outputfile out;
		locateoutput(out, r.name.c_str());
		bool distinct = outputnotinput(out, in);
		bool created = distinct && createoutput(out, nullptr);
		EXPECT_EQ(distinct, r.distinct);
		EXPECT_EQ(created, r.created);
		EXPECT_EQ(printed.take(), r.distinct ? "" : "Input And Output Are The Same File!!\n");
		if (created)
			EXPECT_TRUE(finishoutput(out, true));
	}
	std::fclose(in);
	EXPECT_EQ(readfile(input), "data");
}

} // namespace

namespace {

// The edges of the block decoders, worked by hand from their rules.
TEST(soundfile, blockdecodersedges)
{
	auto format = [](unsigned channels) {
		blockformat f = {};
		f.channels = channels;
		f.pairs = 2;
		f.coefficients[0][0] = 256; // predicts the last sample
		f.coefficients[1][0] = 512; // and this, 2 * s1 - s2
		f.coefficients[1][1] = -256;
		return f;
	};
	struct row {
		const char *what;
		encoding kind;
		unsigned channels;
		bytes block;
		std::vector<std::int16_t> samples;
	} rows[] = {
	    {"IMA clamped at the top", imaadpcm, 1, bytes("\xff\x7f\x58\x00\x77\x77\x77\x77", 8),
	     {32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767}},
	    {"IMA clamped at the bottom", imaadpcm, 1, bytes("\x00\x80\x58\x00\xff\xff\xff\xff", 8),
	     {-32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768}},
	    {"IMA step index above 88 taken as 0, and kept at 0", imaadpcm, 1, bytes("\x00\x00\xc8\x00\x11\x11\x11\x11", 8),
	     {0, 1, 2, 3, 4, 5, 6, 7, 8}},
	    {"IMA stereo, groups interleaved", imaadpcm, 2,
	     bytes("\x00\x00\x00\x00\x00\x00\x00\x00\x11\x11\x11\x11\x99\x99\x99\x99", 16),
	     {0, 0, 1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6, 7, -7, 8, -8}},
	    {"IMA stereo, the last group of a short block only one channel's", imaadpcm, 2,
	     bytes("\x05\x00\x00\x00\x06\x00\x00\x00\x11\x11\x11\x11\x99\x99\x99", 15), {5, 6}},
	    {"IMA block shorter than its header", imaadpcm, 1, bytes("\x05\x00\x00", 3), {}},
	    {"MS, the first pair", msadpcm, 1, bytes("\x00\x10\x00\x64\x00\x32\x00\x12", 8), {50, 100, 116, 148}},
	    {"MS, the file's second pair", msadpcm, 1, bytes("\x01\x10\x00\x64\x00\x32\x00\x12", 8), {50, 100, 166, 264}},
	    {"MS, a predictor byte past the pairs taken as 0", msadpcm, 1, bytes("\x05\x10\x00\x64\x00\x32\x00\x12", 8),
	     {50, 100, 116, 148}},
	    {"MS clamped at both ends", msadpcm, 1, bytes("\x00\xff\x7f\xff\x7f\xff\x7f\x78", 8),
	     {32767, 32767, 32767, -32768}},
	    {"MS stereo, high nibble left", msadpcm, 2,
	     bytes("\x00\x00\x10\x00\x10\x00\x64\x00\xc8\x00\x32\x00\x96\x00\x1f", 15), {50, 150, 100, 200, 116, 184}},
	    {"MS block shorter than its header", msadpcm, 1, bytes("\x00\x10\x00\x64\x00\x32", 6), {}},
	    {"GSM short block", gsm610, 1, bytes(64, '\0'), {}},
	};
	for (const row &r : rows) {
		blockformat f = format(r.channels);
		gsmstate gsm = {};
		std::vector<std::int16_t> out(640, 12345);
		auto block = reinterpret_cast<const unsigned char *>(r.block.data());
		std::size_t n = r.kind == imaadpcm  ? decodeima(f, block, r.block.size(), out.data())
		                : r.kind == msadpcm ? decodems(f, block, r.block.size(), out.data())
		                                    : decodegsm(block, r.block.size(), gsm, out.data());
		out.resize(n);
		EXPECT_EQ(out, r.samples) << r.what;
	}
	// The mono Microsoft ADPCM blocks of 8 bytes, decoded four in step, each
	// give what they give alone.
	blockformat f = format(1);
	f.bytes = 8;
	std::string four;
	std::vector<std::int16_t> samples;
	for (const row &r : rows)
		if (r.kind == msadpcm && r.channels == 1 && r.block.size() == 8) {
			four += r.block;
			samples.insert(samples.end(), r.samples.begin(), r.samples.end());
		}
	ASSERT_EQ(four.size(), 32u);
	std::vector<std::int16_t> out(640, 12345);
	out.resize(decodemsfour(f, reinterpret_cast<const unsigned char *>(four.data()), out.data()));
	EXPECT_EQ(out, samples);
}

// IMA ADPCM blocks decoded eight in step give what each gives alone: random
// headers (step indexes past 88, predictors at and near both ends) and
// nibbles, with runs of the largest steps up and down that take the index
// to both its ends and the predictor into both clamps.
TEST(soundfile, imaeightblocksasalone)
{
	struct row {
		unsigned channels;
		std::size_t bytes; // a block's, its header's included
	} rows[] = {
	    {1, 4}, {1, 8}, {1, 38}, {1, 256}, {1, 1024}, {2, 8}, {2, 16}, {2, 75}, {2, 512}, {2, 2048},
	};
	const unsigned char runs[] = {0x77, 0xff, 0x00, 0x88, 0x7f, 0xf7, 0x70, 0x0f};
	const std::int16_t predictors[] = {32767, -32768, 32760, -32760, 0};
	std::mt19937 random(13);
	for (const row &r : rows) {
		SCOPED_TRACE(std::to_string(r.channels) + " channels, blocks of " + std::to_string(r.bytes));
		blockformat f = {};
		f.channels = r.channels;
		f.bytes = r.bytes;
		for (int round = 0; round < 16; round++) {
			std::vector<unsigned char> blocks(8 * r.bytes);
			for (std::size_t i = 0; i < blocks.size(); i += 16) {
				unsigned kind = random() % 12;
				for (std::size_t k = i; k < i + 16 && k < blocks.size(); k++)
					blocks[k] = kind < 8 ? runs[kind] : std::uint8_t(random());
			}
			for (std::size_t j = 0; j < 8; j++)
				for (unsigned c = 0; c < r.channels; c++) {
					unsigned char *header = blocks.data() + j * r.bytes + 4 * c;
					if (random() % 2 == 0) {
						auto p = std::uint16_t(predictors[random() % 5]);
						header[0] = (unsigned char)(p & 0xff);
						header[1] = (unsigned char)(p >> 8);
					}
					const unsigned char indexes[] = {0, 88, 89, 255, std::uint8_t(random())};
					header[2] = indexes[random() % 5];
				}
			std::vector<std::int16_t> alone;
			for (std::size_t j = 0; j < 8; j++) {
				std::vector<std::int16_t> out(r.bytes * 2, 12345);
				out.resize(decodeima(f, blocks.data() + j * r.bytes, r.bytes, out.data()));
				alone.insert(alone.end(), out.begin(), out.end());
			}
			std::vector<std::int16_t> eight(8 * r.bytes * 2, 12345);
			eight.resize(decodeimaeight(f, blocks.data(), eight.data()));
			ASSERT_EQ(eight, alone) << "round " << round;
		}
	}
}

} // namespace
