// What brisomet must write for an input, reached from its documented rules
// one at a time: which kind of file it is, where the samples lie and how
// they are stored, and each sample's value (the block encodings' as sox
// decodes them). The fuzz target takes it as its answer for any bytes; the
// end-to-end tests check it against values worked out by hand.
#ifndef REFERENCE_H
#define REFERENCE_H

#include <cstdint>
#include <optional>
#include <vector>

#include "fixtures.h"

// The raw float file that brisomet must write for the WAV file `in`, with
// its samples found from its chunk list; nullopt when brisomet must refuse
// its format. A Shorten stream is valid or not only as a whole decode of
// it shows, and no second decoder for any bytes is at hand: for a SPHERE
// file of one (see shortencoded) this gives nullopt, and its answer comes
// from elsewhere.
std::optional<bytes> referencefloats(const bytes &in);

// The 16-bit value of a G.711 byte, A-law or mu-law.
double g711value(std::uint8_t byte, bool alaw);

// Whether `in` is a NIST SPHERE file whose header names a Shorten stream,
// which brisomet reads, of 16-bit PCM (1) or mu-law bytes (2), or not (0).
int shortencoded(const bytes &in);

// The 16-bit samples that sox decodes from the blocks of IMA ADPCM (format
// tag 0x11), Microsoft ADPCM (2, with `coefficients`, the extension's pairs
// as stored) or GSM 6.10 (0x31) in `blocks`, laid out as `channels` and
// `align` say: the blocks are put in a plain RIFF file of their own, so that
// only sox's decoders, and not its reading of the header, make the answer.
std::vector<std::int64_t> soxblocks(std::uint64_t format, std::uint64_t channels, std::uint64_t align,
                                    const bytes &coefficients, const bytes &blocks);

#endif
