// The kinds of file that both converters tell by their first bytes: the
// WAV files that brisomet reads, and other audio and container files, which
// brisomet refuses by name and quarlend refuses as raw floats.
#ifndef FILEKINDS_H
#define FILEKINDS_H

#include <cstddef>

// The WAV files that brisomet reads: RIFF, RIFX, RF64 or BW64 WAVE files,
// Wave64 files and NIST SPHERE files.
enum wavfilekind { notwav, riffwave, wave64, sphere };

// The kind of WAV file that the first `held` bytes of a file at `p` (its
// first 16 or more, where it has them) begin.
wavfilekind wavkindof(const unsigned char *p, std::size_t held);

// How messages name a kind of WAV file ("a WAV file", "a Wave64 file", "a
// NIST SPHERE file"); null for notwav.
const char *wavkindname(wavfilekind kind);

// The other audio and container files known by their first bytes, as
// messages name them ("FLAC audio", ...); null for any other file.
const char *otherkind(const unsigned char *p, std::size_t held);

// Whether the first 4 bytes at `p`, of the `held` there, are the id of a
// RIFF-family file.
bool rifffamily(const unsigned char *p, std::size_t held);

#endif
