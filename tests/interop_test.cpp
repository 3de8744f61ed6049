// Real tools read what quarlend writes, and brisomet reads what they write.
// Each test skips, visibly, when its tool is not installed.
#include "harness.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

bool installed(const std::string &tool)
{
	return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Standard output of a shell command run in `dir`, or "failed: ..." when it
// ends with a status other than 0.
std::string capture(const std::string &dir, const std::string &command)
{
	std::FILE *p = popen(("cd '" + dir + "' && " + command).c_str(), "r");
	if (p == nullptr)
		return "failed: popen";
	std::string out;
	char buf[4096];
	std::size_t n;
	while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	int status = pclose(p);
	return status == 0 ? out : "failed: " + command;
}

std::vector<std::int16_t> samplesof(const bytes &wav)
{
	std::vector<std::int16_t> s;
	for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
		s.push_back(std::int16_t(std::uint16_t(std::uint8_t(wav[i]) | std::uint8_t(wav[i + 1]) << 8)));
	return s;
}

// A thousand samples of a tone through quarlend at 16000 per second.
std::string quarlendtone(const scratch &s)
{
	std::vector<float> tone(1000);
	for (std::size_t i = 0; i < tone.size(); i++)
		tone[i] = float(0.8 * std::sin(double(i) * 0.07));
	writefile(s.dir + "/in.flt", floatbytes(tone));
	EXPECT_EQ(runprogram(QUARLEND, {"in.flt", "out.wav", "-s", "16000"}, s.dir).status, 1);
	return s.dir + "/out.wav";
}

TEST(interop, soxreadsquarlendsoutput)
{
	if (!installed("sox"))
		GTEST_SKIP() << "sox is not installed";
	scratch s;
	bytes wav = readfile(quarlendtone(s)).value_or("");
	EXPECT_EQ(capture(s.dir, "sox --i -r out.wav"), "16000\n");
	EXPECT_EQ(capture(s.dir, "sox --i -c out.wav"), "1\n");
	EXPECT_EQ(capture(s.dir, "sox --i -b out.wav"), "16\n");
	EXPECT_EQ(capture(s.dir, "sox --i -s out.wav"), "1000\n");
	EXPECT_EQ(capture(s.dir, "sox out.wav -t s16 -L -"), wav.substr(44)) << "sox decodes other samples";
}

TEST(interop, pythonwavereadsquarlendsoutput)
{
	if (!installed("python3"))
		GTEST_SKIP() << "python3 is not installed";
	scratch s;
	bytes wav = readfile(quarlendtone(s)).value_or("");
	EXPECT_EQ(capture(s.dir, "python3 -c 'import wave; w = wave.open(\"out.wav\"); "
	                         "print(w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes())'"),
	          "16000 1 2 1000\n");
	EXPECT_EQ(capture(s.dir, "python3 -c 'import sys, wave; "
	                         "sys.stdout.buffer.write(wave.open(\"out.wav\").readframes(1000))'"),
	          wav.substr(44));
}

// A 16-bit mono WAV file made by sox; its header must be the plain one.
bytes soxwav(const scratch &s)
{
	EXPECT_EQ(capture(s.dir, "sox -D -n -r 8000 -b 16 -c 1 -e signed-integer sox.wav synth 0.25 sine 440 vol 0.6"),
	          "");
	bytes wav = readfile(s.dir + "/sox.wav").value_or("");
	EXPECT_GT(wav.size(), 44u);
	EXPECT_EQ(wav.substr(0, 44), wavhead(8000, std::uint32_t((wav.size() - 44) / 2)))
	    << "sox wrote another header than the plain 44 bytes";
	return wav;
}

TEST(interop, brisometreadssoxsoutput)
{
	if (!installed("sox"))
		GTEST_SKIP() << "sox is not installed";
	scratch s;
	bytes wav = soxwav(s);
	EXPECT_EQ(runprogram(BRISOMET, {"sox.wav", "out.flt"}, s.dir).status, 1);
	EXPECT_TRUE(readfile(s.dir + "/out.flt") == referencefloats(wav));
}

TEST(interop, roundtripwithinone16bitstep)
{
	if (!installed("sox"))
		GTEST_SKIP() << "sox is not installed";
	scratch s;
	bytes wav = soxwav(s);
	std::vector<std::int16_t> original = samplesof(wav);
	int peak = 1;
	for (std::int16_t v : original)
		peak = std::max(peak, std::abs(int(v)));
	EXPECT_EQ(runprogram(BRISOMET, {"sox.wav", "mid.flt"}, s.dir).status, 1);
	// brisomet divided by the peak and quarlend scales the largest magnitude,
	// now 1, to 32000: a gain of peak / 32000 undoes both.
	char gain[64];
	std::snprintf(gain, sizeof gain, "%.17g", peak / 32000.0);
	EXPECT_EQ(runprogram(QUARLEND, {"mid.flt", "back.wav", "-s", "8000", "-g", gain}, s.dir).status, 1);
	bytes back = readfile(s.dir + "/back.wav").value_or("");
	std::vector<std::int16_t> again = samplesof(back);
	ASSERT_EQ(again.size(), original.size());
	for (std::size_t i = 0; i < original.size(); i++)
		ASSERT_LE(std::abs(int(again[i]) - int(original[i])), 1) << "sample " << i;
	EXPECT_EQ(capture(s.dir, "sox back.wav -t s16 -L -"), back.substr(44));
}

} // namespace

namespace {

// brisomet on a WAV file that `command` made from sox's plain file: the
// floats must be those of sox's samples. `layout` is a byte string that the
// file must hold, to show that it is not laid out as the plain one.
void checkconverted(const std::string &tool, const std::string &command, const std::string &layout)
{
	if (!installed("sox") || !installed(tool))
		GTEST_SKIP() << "sox or " << tool << " is not installed";
	scratch s;
	bytes plain = soxwav(s);
	EXPECT_EQ(capture(s.dir, command), "");
	bytes made = readfile(s.dir + "/made.wav").value_or("");
	EXPECT_NE(made.find(layout), bytes::npos) << tool << " wrote another layout than expected";
	runresult r = runprogram(BRISOMET, {"made.wav", "out.flt"}, s.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(readfile(s.dir + "/out.flt") == referencefloats(plain));
}

TEST(interop, brisometreadsffmpegsdefaultwav)
{
	// ffmpeg puts a LIST chunk naming itself between fmt and data.
	checkconverted("ffmpeg", "ffmpeg -nostdin -loglevel error -i sox.wav made.wav", "LIST");
}

TEST(interop, brisometreadssndfileconvertsextensiblewav)
{
	checkconverted("sndfile-convert", "sndfile-convert -pcm16 sox.wav made.wavex && mv made.wavex made.wav",
	               "fact");
}

TEST(interop, brisometrefusessndfileconverts24bitwav)
{
	if (!installed("sox") || !installed("sndfile-convert"))
		GTEST_SKIP() << "sox or sndfile-convert is not installed";
	scratch s;
	soxwav(s);
	EXPECT_EQ(capture(s.dir, "sndfile-convert -pcm24 sox.wav made.wav"), "");
	runresult r = runprogram(BRISOMET, {"made.wav", "out.flt"}, s.dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Unsupported WAV Format!!\nFile Problems\n");
	EXPECT_FALSE(readfile(s.dir + "/out.flt").has_value());
}

} // namespace
