// Body bytes of an HTTP/2 stream that came while no reader waited.
//
// Thread-safety: none; the stream's lock guards it.
#pragma once

#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>

namespace tarrow::http::h2 {


// Body bytes that came while no reader waited, kept in blocks so that taking from the
// front never moves what lies behind it, and a drained queue holds no memory.
class ByteQueue {
 public:
  size_t size() const { return size_; }

  void append(const char* p, size_t n);
  // Moves up to `n` bytes from the front to `out`; returns how many.
  size_t take(char* out, size_t n);
  // Puts `n` bytes back in front of what the queue holds.
  void prepend(const char* p, size_t n);
  void clear();

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::deque<std::unique_ptr<char[]>> blocks_;
  size_t head_ = 0;       // read offset in the first block
  size_t tail_ = kBlock;  // write offset in the last block
  size_t size_ = 0;
};


}  // namespace tarrow::http::h2
