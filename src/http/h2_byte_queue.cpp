/*
 * Keeps bytes in a deque of fixed 64 KiB blocks. append writes at tail_ in the last block, take
 * reads from head_ in the first, and prepend rebuilds the whole queue. An empty queue has tail_ at
 * kBlock, so the next append allocates a fresh block.
 */
#include "http/h2_byte_queue.h"

#include <algorithm>
#include <utility>

namespace tarrow::http::h2 {

void ByteQueue::append(const char* p, size_t n) {
  while (n > 0) {
    if (blocks_.empty() || tail_ == kBlock) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      tail_ = 0;
    }
    size_t k = std::min(n, kBlock - tail_);
    std::memcpy(blocks_.back().get() + tail_, p, k);
    tail_ += k;
    size_ += k;
    p += k;
    n -= k;
  }
}

size_t ByteQueue::take(char* out, size_t n) {
  size_t got = 0;
  while (got < n && size_ > 0) {
    // Only the last block is filled up to tail_; every block before it is full.
    size_t end = blocks_.size() == 1 ? tail_ : kBlock;
    size_t k = std::min(n - got, end - head_);
    std::memcpy(out + got, blocks_.front().get() + head_, k);
    head_ += k;
    size_ -= k;
    got += k;
    if (head_ == end) {
      blocks_.pop_front();
      head_ = 0;
      if (blocks_.empty()) tail_ = kBlock;
    }
  }
  return got;
}

void ByteQueue::prepend(const char* p, size_t n) {
  if (n == 0) return;
  ByteQueue q;
  q.append(p, n);
  for (size_t i = 0; i < blocks_.size(); ++i) {
    size_t from = i == 0 ? head_ : 0, to = i + 1 == blocks_.size() ? tail_ : kBlock;
    q.append(blocks_[i].get() + from, to - from);
  }
  *this = std::move(q);
}

void ByteQueue::clear() {
  blocks_.clear();
  head_ = size_ = 0;
  tail_ = kBlock;
}

}  // namespace tarrow::http::h2
