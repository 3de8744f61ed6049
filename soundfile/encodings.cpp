// The table of format tags and SPHERE codings.
#include "encodings.h"

#include <iterator>

// Maps a WAV format tag or a SPHERE coding name to the row that says how its samples are read, and
// an integer PCM width to its encoding. The three lookups scan one constant table and return a
// pointer into it, or null when no row fits. Whether `sphere` is null separates tag rows from
// SPHERE rows, and the kind `shortenstream` separates the compression prefix from the exact coding
// names.
static const codingrow codings[] = {
    {.tag = 0x01, .sphere = nullptr, .name = "integer PCM", .kind = integerpcm, .fixedblocks = false},
    {.tag = 0x02, .sphere = nullptr, .name = "Microsoft ADPCM", .kind = msblocks, .fixedblocks = true},
    {.tag = 0x03, .sphere = nullptr, .name = "float", .kind = ieeefloat, .fixedblocks = false},
    {.tag = 0x06, .sphere = nullptr, .name = "A-law", .kind = alawbytes, .fixedblocks = false},
    {.tag = 0x07, .sphere = nullptr, .name = "mu-law", .kind = mulawbytes, .fixedblocks = false},
    {.tag = 0x11, .sphere = nullptr, .name = "IMA ADPCM", .kind = imablocks, .fixedblocks = true},
    {.tag = 0x14, .sphere = nullptr, .name = "G.72x ADPCM", .kind = notread, .fixedblocks = false},
    {.tag = 0x22, .sphere = nullptr, .name = "TrueSpeech", .kind = notread, .fixedblocks = false},
    {.tag = 0x31, .sphere = nullptr, .name = "GSM 6.10", .kind = gsmblocks, .fixedblocks = true},
    {.tag = 0x40, .sphere = nullptr, .name = "G.72x ADPCM", .kind = notread, .fixedblocks = false},
    {.tag = 0x45, .sphere = nullptr, .name = "G.72x ADPCM", .kind = notread, .fixedblocks = false},
    {.tag = 0x50, .sphere = nullptr, .name = "MPEG audio", .kind = notread, .fixedblocks = false},
    {.tag = 0x55, .sphere = nullptr, .name = "MPEG audio", .kind = notread, .fixedblocks = false},
    {.tag = 0x64, .sphere = nullptr, .name = "G.72x ADPCM", .kind = notread, .fixedblocks = false},
    {.tag = 0, .sphere = "pcm", .name = "integer PCM", .kind = integerpcm, .fixedblocks = false},
    {.tag = 0, .sphere = "alaw", .name = "A-law", .kind = alawbytes, .fixedblocks = false},
    {.tag = 0, .sphere = "ulaw", .name = "mu-law", .kind = mulawbytes, .fixedblocks = false},
    {.tag = 0, .sphere = "mu-law", .name = "mu-law", .kind = mulawbytes, .fixedblocks = false},
    {.tag = 0, .sphere = "embedded-shorten-", .name = "Shorten", .kind = shortenstream, .fixedblocks = false},
};

// A found row may still be of kind `notread`, so a non-null result does not mean the samples can
// be decoded. Tag 0 gives null, because the rows that hold 0 have a SPHERE name.
const codingrow *tagrow(unsigned tag)
{
	for (const codingrow &row : codings)
		if (row.sphere == nullptr && row.tag == tag)
			return &row;
	return nullptr;
}

const codingrow *spherecodingrow(std::string_view coding)
{
	// The null test must come first: comparing a string_view with a null pointer is undefined.
	for (const codingrow &row : codings)
		if (row.sphere != nullptr && row.kind != shortenstream && coding == row.sphere)
			return &row;
	return nullptr;
}

const codingrow *spherecompressionrow(std::string_view compression)
{
	// The row holds only a prefix, so "embedded-shorten-v2.00" matches whatever its version.
	for (const codingrow &row : codings)
		if (row.sphere != nullptr && row.kind == shortenstream && compression.starts_with(row.sphere))
			return &row;
	return nullptr;
}

encoding pcmencoding(std::size_t width, bool signedbytes)
{
	// Indexed by width: 3 gives `pcm24`, 5 to 8 give `pcmwide`. Entry 0 only keeps the index in
	// bounds for widths outside 1 to 8.
	static const encoding widths[9] = {pcmu8, pcmu8, pcm16, pcm24, pcm32, pcmwide, pcmwide, pcmwide, pcmwide};
	return width == 1 && signedbytes ? pcms8 : widths[width < std::size(widths) ? width : 0];
}
