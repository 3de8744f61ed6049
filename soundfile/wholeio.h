// Whole positional reads and writes: pread and pwrite until all of the
// bytes are moved, whatever a signal or a short count interrupts.
#ifndef WHOLEIO_H
#define WHOLEIO_H

#include <cstddef>
#include <sys/types.h>

// Writes the `n` bytes at `bytes` to `fd` at `at`; false, with errno set,
// when they could not all be written.
bool writewholeat(int fd, const void *bytes, std::size_t n, off_t at);

// Reads up to `n` bytes from `fd` at `at` into `bytes` and returns how many:
// fewer at the end of the file or on a failure, whose errno goes to `error`.
std::size_t readwholeat(int fd, void *bytes, std::size_t n, off_t at, int &error);

// Copies the first `n` bytes of `from` to the same places in `to`, through
// the `size` bytes at `buffer`; false, with `error` set (EIO where `from`
// ends early), when they could not all be copied.
bool copywholeat(int from, int to, off_t n, unsigned char *buffer, std::size_t size, int &error);

#endif
