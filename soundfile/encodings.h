// The encodings that brisomet reads, and the table that says how each WAV
// format tag and NIST SPHERE coding is read. A new encoding is a value of
// `encoding`, a row of the table (with a kind of its own if it is a codec,
// whose fmt check the reader reaches by a switch on the kind), and one case
// in each of the reader's two switches on the encoding (samplereader.cpp),
// which fail to compile without it.
#ifndef ENCODINGS_H
#define ENCODINGS_H

#include <cstddef>
#include <string_view>

// Integer PCM of one byte (unsigned, with 128 as zero, as WAV files store
// it, or signed), of 2, 3 or 4 bytes, of 3 bytes in the low bytes of 4-byte
// containers, and of 5 to 8 (wide); IEEE float of 4 or 8 bytes; A-law and
// mu-law bytes; and the codecs, which decode to 16-bit samples: IMA ADPCM,
// Microsoft ADPCM and GSM 6.10 in Microsoft's 65-byte blocks, and Shorten
// streams in NIST SPHERE files, of 16-bit PCM or mu-law bytes.
enum encoding {
	pcmu8,
	pcms8,
	pcm16,
	pcm24,
	pcm24in32,
	pcm32,
	pcmwide,
	float32,
	float64,
	alaw,
	mulaw,
	imaadpcm,
	msadpcm,
	gsm610,
	shorten
};

// Whether an encoding is a codec's, whose samples are decoded (and kept
// between the passes) rather than read as they stand.
constexpr bool decodedencoding(encoding e)
{
	switch (e) {
	case imaadpcm:
	case msadpcm:
	case gsm610:
	case shorten:
		return true;
	case pcmu8:
	case pcms8:
	case pcm16:
	case pcm24:
	case pcm24in32:
	case pcm32:
	case pcmwide:
	case float32:
	case float64:
	case alaw:
	case mulaw:
		break;
	}
	return false;
}

// What a format tag or a SPHERE coding holds: samples of a plain encoding,
// whose width picks the encoding, the blocks or stream of a codec, or
// something that is not read.
enum codingkind { integerpcm, ieeefloat, alawbytes, mulawbytes, imablocks, msblocks, gsmblocks, shortenstream, notread };

// One row for each format tag and SPHERE coding that the reader knows: the
// tag (0 for a SPHERE coding), the SPHERE name (null for a tag), its name
// in messages, its kind, and whether its blocks each give a fixed number
// of samples, so that the input's size bounds its samples.
struct codingrow {
	unsigned tag;
	const char *sphere;
	const char *name;
	codingkind kind;
	bool fixedblocks;
};

// The WAV format tag that says the real tag is in the extensible fmt
// chunk's subformat.
constexpr unsigned extensibletag = 0xfffe;

// The row of a WAV format tag, or of a SPHERE sample_coding (before any
// comma) or compression (after it, "embedded-shorten-" and a version);
// null for one the table does not know.
const codingrow *tagrow(unsigned tag);
const codingrow *spherecodingrow(std::string_view coding);
const codingrow *spherecompressionrow(std::string_view compression);

// The encoding of integer PCM samples of `width` bytes (1 to 8): one byte
// is unsigned as WAV files store it, signed as SPHERE files do.
encoding pcmencoding(std::size_t width, bool signedbytes);

#endif
