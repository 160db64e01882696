// Reading a source until a buffer is full: one loop for every kind of reader.
#pragma once

#include <cstddef>

#include "util/error.h"

namespace tarrow {

// Calls `read(buf + got, n - got)` until `n` bytes have come or it returns 0 (the end).
// Fewer than `n` bytes only at the end; the first error as it came.
template <class Read>
Result<size_t> fillFrom(Read&& read, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> r = read(buf + got, n - got);
    if (!r) return r;
    if (*r == 0) break;
    if (*r > n - got) return Error::make("reader returned more bytes than asked for");
    got += *r;
  }
  return got;
}

}  // namespace tarrow
