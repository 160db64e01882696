// A source of bytes read to its end, as a request body arrives: the one interface the
// transport hands a body through and the store streams an upload from.
//
// Thread-safety: a Reader belongs to the one task reading it; a source that receives in
// the background synchronises with that task itself.
#pragma once

#include <cstddef>

#include "util/error.h"
#include "util/fill.h"

namespace tarrow {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `buf`, at least one unless the source has ended. Returns
  // how many were read, 0 at the end, or an error when the source fails (a client that
  // went away or broke the stream).
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Reads until `buf` holds `n` bytes; fewer only at the end. A source may hand the
  // bytes over in fewer, larger steps than read() would.
  virtual Result<size_t> fill(char* buf, size_t n) {
    return fillFrom([this](char* b, size_t k) { return read(b, k); }, buf, n);
  }
  // As fill(), and lends `next` (at least n bytes, or null): a source that receives in
  // the background may go on into its first n bytes with what comes after `buf`, while
  // the caller works on `buf`. The caller passes `next` as `buf` to its following fill
  // (with n as large as `next` is, which may be more than this n), and keeps it alive
  // until then or until it calls reclaim().
  virtual Result<size_t> fillAhead(char* buf, size_t n, char* next) {
    (void)next;
    return fill(buf, n);
  }
  // Takes back the buffer last lent by fillAhead(): what had come into it stays to be
  // read. Needed before that buffer goes away.
  virtual void reclaim() {}
};

}  // namespace tarrow
