// The digest of a pass over an input: every byte a pass reads is folded
// into it as it is read, so that a second pass can tell that it read what
// the first did. The record of one read's fold while it is made; the keys
// and the vector loops that kernels fold with are in digestloops.h.
#ifndef DIGEST_H
#define DIGEST_H

#include <cstddef>
#include <cstdint>

// The fold of one read of a pass into the pass's digest, while it is made.
// The read is cut into groups of 1 KiB from its start (the last one, if
// short, padded with zeros), each group into 8 rows of 16 places of an
// 8-byte word, and the word at place p goes to lane p % 16 of 16. Each word
// w is mixed with the key of its place, m = w ^ key[p], and the words of a
// lane in rows 2q and 2q + 1 are folded as a pair (digestpair): the lane adds
// both words and the sums of the products of their mixed 16-bit pieces,
// piece i of one times piece i of the other, two pieces to each half of a
// word. That is what PMADDWD computes, for two vectors at once: products of
// the 32-bit halves of each word would take a multiply and a shift for each
// vector, twice the cost in the kernels. At the end of every group each
// lane adds its sum to its weighted sum, which so weighs each group by its
// place. The products are not linear in the words, so that changes to
// several words do not cancel in a lane's sum (one word raised by as much
// as another is lowered, say), and the keys differ from place to place, so
// that words moved within a group are seen; groups moved are seen by the
// weights. It tells apart changes made without regard to it, not files made
// to collide: whoever knows the keys can make changes that leave every
// lane's sums as they were, and other changes can do so by chance (a piece
// whose partner's mixed piece is 0 is seen only in the lane's sum of words).
//
// A kernel that loads every byte of a read anyway may fold its whole groups
// in the same loop (digestedgroups); a separate loop would have to load them
// all again, which costs more than the kernel's own work on some of them.
// What it leaves, the pass folds (mixread).
constexpr std::size_t digestgroup = 1024;
struct readdigest {
	std::uint64_t sum[16], weighted[16];
	std::size_t bytes;  // of the read, as read, from the start of its block
	std::size_t folded; // of those, folded so far: whole groups from the start
	bool pending;       // the pass has yet to fold the rest and mix it in
};

// Folds what the kernels left of the read `fold`, whose bytes are at
// `block`, and returns `digest` with the read mixed in.
std::uint64_t mixread(std::uint64_t digest, readdigest &fold, const unsigned char *block);

// The digest of a stream of bytes, whatever pieces it comes in: what a run
// writes to a file of its own, and what it reads back, are folded in the
// same batches, cut from the stream's start, so that the two agree when
// the bytes do. A batch is folded as one read of `streambatch` bytes; a
// piece that ends inside one waits in `carry`.
constexpr std::size_t streambatch = 64 * 1024;
struct streamdigest {
	std::uint64_t digest;
	std::size_t held; // bytes of the batch begun, in `carry`
	unsigned char carry[streambatch];
};

// Starts `d` afresh; adds the `n` bytes at `bytes`; and the digest of all
// that was added, the last batch folded as it stands.
void startstream(streamdigest &d);
void digeststream(streamdigest &d, const void *bytes, std::size_t n);
std::uint64_t streamend(streamdigest &d);

#endif
