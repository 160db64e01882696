#include "http/h2_guard.h"

#include <algorithm>

namespace tarrow::http {

namespace {

constexpr uint8_t kHeaders = 1;

}  // namespace

size_t FrameGuard::scan(const uint8_t* data, size_t n) {
  size_t i = 0;
  if (prefaceLeft_ > 0) {  // nghttp2 checks the preface itself
    size_t k = std::min(prefaceLeft_, n);
    prefaceLeft_ -= k;
    i += k;
  }
  while (i < n) {
    if (payloadLeft_ > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(payloadLeft_, n - i));
      payloadLeft_ -= k;
      i += k;
      continue;
    }
    const size_t start = i;
    size_t k = std::min(sizeof head_ - headLen_, n - i);
    std::copy(data + i, data + i + k, head_ + headLen_);
    headLen_ += k;
    i += k;
    if (headLen_ < sizeof head_) break;
    headLen_ = 0;
    payloadLeft_ = (uint64_t{head_[0]} << 16) | (uint64_t{head_[1]} << 8) | head_[2];
    const uint32_t stream = ((uint32_t{head_[5]} & 0x7f) << 24) | (uint32_t{head_[6]} << 16) |
                            (uint32_t{head_[7]} << 8) | head_[8];
    onFrame(head_[3], stream);
    if (badStream_) return start;  // that frame and what follows never reach the library
  }
  return n;
}

void FrameGuard::onFrame(uint8_t type, uint32_t stream) {
  tokens_ -= 1;
  lastType_ = type;
  // A client opens streams on odd ids, each above the last; the library sorts out
  // even ids and stream 0.
  if (type != kHeaders || stream % 2 == 0) return;
  if (stream > highest_) {
    uint32_t next = highest_ == 0 ? 1 : highest_ + 2;
    if (stream > next) {
      gaps_.emplace_back(next, stream - 2);
      if (gaps_.size() > kMaxGaps) gaps_.pop_front();
    }
    highest_ = stream;
    return;
  }
  // At or below the highest: trailers, or a frame on a stream that has ended, unless
  // the id was skipped over, so that no request ever opened on it.
  for (const auto& [first, last] : gaps_)
    if (stream >= first && stream <= last) badStream_ = stream;
}

bool FrameGuard::flooded(Clock::time_point now) {
  double seconds = std::chrono::duration<double>(now - refilled_).count();
  refilled_ = now;
  tokens_ = std::min(kBurst, tokens_ + kRate * seconds);
  return tokens_ < 0;
}

std::string FrameGuard::lastFrameType() const {
  static const char* const kNames[] = {"DATA",  "HEADERS", "PRIORITY", "RST_STREAM",    "SETTINGS",
                                       "PUSH_PROMISE", "PING", "GOAWAY", "WINDOW_UPDATE", "CONTINUATION"};
  if (lastType_ < std::size(kNames)) return kNames[lastType_];
  return "type " + std::to_string(lastType_);
}

}  // namespace tarrow::http
