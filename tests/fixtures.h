// What the tests, the fuzz targets and the benchmark share: scratch folders
// and whole-file reads and writes; byte images of floats, samples and WAV
// files, written field by field; what quarlend must make of an input and
// brisomet's rule for sample values, computed sample by sample from the
// definitions. brisomet's whole reference is in reference.h.
#ifndef FIXTURES_H
#define FIXTURES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using bytes = std::string;

// A fresh empty folder in `base` (TMPDIR, or /tmp, by default), removed with
// everything in it when the scope ends, whether the test passed or not.
std::string tmpdir();
struct scratch {
	std::string dir;
	explicit scratch(const std::string &base = tmpdir());
	~scratch();
	scratch(const scratch &) = delete;
	scratch &operator=(const scratch &) = delete;
	std::string path(const std::string &name) const { return dir + "/" + name; }
};

// Whole files; readfile gives nullopt for a file it cannot open.
bool writefile(const std::string &path, const bytes &content);
std::optional<bytes> readfile(const std::string &path);

bytes le32(std::uint32_t v);
bytes le16(std::uint32_t v);
bytes floatbytes(const std::vector<float> &values);
bytes samplebytes(const std::vector<std::int16_t> &samples);

// The `width` low bytes of `v`, the least significant first, or with `big`
// the most significant first, as RIFX files hold their numbers.
bytes field(std::uint64_t v, std::size_t width, bool big = false);

// WAV files made by hand are records written out by wavbytes: the
// container, then its chunks in order, each size the one its contents give
// unless the record names another, which may lie on purpose.

// The fields of a fmt chunk's body in their order there. The byte rate and
// block align, unless given, are those that the other fields imply;
// `extension` follows the 16 plain bytes as the file holds it, its own
// size field (cbSize) included.
struct wavformat {
	std::uint32_t tag = 1;
	std::uint32_t channels = 1;
	std::uint32_t rate = 44100;
	std::optional<std::uint32_t> byterate;
	std::optional<std::uint32_t> align;
	std::uint32_t bits = 16;
	bytes extension;
};

// A chunk: its id, its body, and its size field where that is not the
// body's size. An odd body takes its pad byte unless `pad` is false.
struct wavchunk {
	std::string id;
	bytes body;
	std::optional<std::uint64_t> size;
	bool pad = true;
};

// A RIFF-family file: its id (RIFX for big-endian sizes), its form, its
// size field where that is not 4 bytes more than its chunks', and its
// chunks.
struct wavfile {
	std::string id = "RIFF";
	std::string form = "WAVE";
	std::optional<std::uint64_t> size;
	std::vector<wavchunk> chunks;
};

// The bytes of a file, of one chunk (its header, body and pad byte), and of
// a fmt chunk's body; `big` for those of a RIFX file, whose fmt chunk has
// its fields big-endian too.
bytes wavbytes(const wavfile &f);
bytes chunkbytes(const wavchunk &c, bool big = false);
bytes fmtbody(const wavformat &f, bool big = false);
wavchunk fmtchunk(const wavformat &f, bool big = false);

// The WAVE_FORMAT_EXTENSIBLE subformat GUID of format tag `tag` (1 for
// integer PCM, 3 for float), as stored in a fmt chunk.
bytes subformatguid(std::uint32_t tag);

// A fmt chunk's extension of WAVE_FORMAT_EXTENSIBLE (tag 0xfffe): cbSize
// 22, the valid bits, the channel mask and the subformat GUID.
bytes extensible(std::uint32_t validbits, std::uint32_t mask, const bytes &subformat, bool big = false);

// The ds64 chunk of an RF64 or BW64 file: the sizes that its 32-bit fields
// cannot hold, and no table of other chunks' sizes.
wavchunk ds64chunk(std::uint64_t riffsize, std::uint64_t datasize, std::uint64_t samples = 0);

// `f` as an RF64 or BW64 file (by its id) is written: the 32-bit RIFF size
// and data size 0xffffffff, the true ones in a ds64 chunk before the
// others, there the data size `datasize` if given, else the data chunk's
// body's, and no sample count.
bytes rf64bytes(wavfile f, std::optional<std::uint64_t> datasize = std::nullopt);

// The canonical 44-byte header for `samples` 16-bit mono samples at `rate`.
bytes wavhead(std::int32_t rate, std::uint32_t samples);

// The WAV file that quarlend must write for the raw float file `in`, with
// the gain options `gains` in order (0 for a gain that reads as zero).
bytes referencewav(const bytes &in, const std::vector<double> &gains, std::int32_t rate = 22050);

// The gains (in order) and the rate that quarlend must take from `options`,
// the arguments after its two file names, by its documented rules; false
// when it must print its usage text instead.
bool referenceoptions(const std::vector<std::string> &options, std::vector<double> &gains,
                      std::int32_t &rate);

// brisomet's rule for sample values, whichever way they were reached: each
// divided by the largest finite magnitude (at least 1 for integers, 1 for
// floats where it is 0) in double precision and rounded once to single, a
// NaN written as the quiet NaN; as little-endian floats.
bytes dividedbypeak(const std::vector<double> &values, bool floating);

#endif
