// The kinds of file told by their first bytes.
#include "filekinds.h"

#include <cstring>

// Tells a file's kind by comparing its first bytes with known signatures, each comparison made
// only after `held` shows that enough bytes are there. WAV kinds come back as an enum that a
// second function turns into words, while other formats come back directly as the words for a
// message.
bool rifffamily(const unsigned char *p, std::size_t held)
{
	return held >= 4 && (std::memcmp(p, "RIFF", 4) == 0 || std::memcmp(p, "RIFX", 4) == 0 ||
	                     std::memcmp(p, "RF64", 4) == 0 || std::memcmp(p, "BW64", 4) == 0);
}

// A Wave64 file begins with its riff GUID.
static const unsigned char wave64riff[16] = {'r', 'i', 'f', 'f', 0x2e, 0x91, 0xcf, 0x11,
                                             0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00};

wavfilekind wavkindof(const unsigned char *p, std::size_t held)
{
	// Bytes 4 to 7 hold the size and are not compared; a RIFF file of another form, such as AVI,
	// falls through to `notwav`.
	if (held >= 12 && rifffamily(p, held) && std::memcmp(p + 8, "WAVE", 4) == 0)
		return riffwave;
	if (held >= 16 && std::memcmp(p, wave64riff, sizeof wave64riff) == 0)
		return wave64;
	if (held >= 8 && std::memcmp(p, "NIST_1A\n", 8) == 0)
		return sphere;
	return notwav;
}

const char *wavkindname(wavfilekind kind)
{
	switch (kind) {
	case riffwave:
		return "a WAV file";
	case wave64:
		return "a Wave64 file";
	case sphere:
		return "a NIST SPHERE file";
	case notwav:
		break;
	}
	return nullptr;
}

const char *otherkind(const unsigned char *p, std::size_t held)
{
	// The length test guards the memcmp, so a short file simply fails to match.
	auto starts = [&](const char *magic, std::size_t at = 0) {
		std::size_t n = std::strlen(magic);
		return held >= at + n && std::memcmp(p + at, magic, n) == 0;
	};
	static const struct {
		const char *magic, *what;
	} kinds[] = {
	    {"fLaC", "FLAC audio"},
	    {"OggS", "an Ogg file"},
	    {"FORM", "an IFF file (AIFF, 8SVX)"},
	    {".snd", "Sun audio"},
	    {"caff", "Core Audio"},
	    {"wvpk", "WavPack"},
	    {"MAC ", "Monkey's Audio"},
	    {"#!AMR", "AMR audio"},
	    {"MThd", "MIDI"},
	    {"\x1a\x45\xdf\xa3", "a Matroska or WebM file"},
	};
	for (const auto &k : kinds)
		if (starts(k.magic))
			return k.what;
	// An ID3 tag, which MPEG audio files begin with, gives its version next.
	if (starts("ID3") && held >= 4 && p[3] >= 2 && p[3] <= 4)
		return "MPEG audio";
	// An MP4-family file begins with a 4-byte box size, so its mark is at byte 4 and needs 8 bytes
	// held.
	return starts("ftyp", 4) ? "an MP4, M4A, 3GP or QuickTime file" : nullptr;
}
