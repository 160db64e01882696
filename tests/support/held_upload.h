// An upload that sends its first bytes and then holds on until released, as a slow
// client in the middle of a transfer: for tests of what may happen meanwhile.
#pragma once

#include <algorithm>
#include <cstring>
#include <future>
#include <string>

#include "support/client.h"

namespace tarrow::testing {

class HeldUpload {
 public:
  // Starts `call` (its body and length are set here) with `content`, holding after
  // `first` bytes.
  HeldUpload(Call call, std::string content, size_t first) : content_(std::move(content)), first_(first) {
    call.bodyLength = static_cast<int64_t>(content_.size());
    call.bodySource = [this](char* buf, size_t n) -> long {
      if (sent_ >= first_) released_.wait();
      size_t k = std::min({n, content_.size() - sent_, sent_ < first_ ? first_ - sent_ : n});
      std::memcpy(buf, content_.data() + sent_, k);
      sent_ += k;
      return static_cast<long>(k);
    };
    done_ = std::async(std::launch::async, [call] { return perform(call); });
  }
  ~HeldUpload() {
    if (done_.valid()) finish();
  }
  HeldUpload(const HeldUpload&) = delete;
  HeldUpload& operator=(const HeldUpload&) = delete;

  // Lets the rest go and waits for the reply.
  Reply finish() {
    if (!releasedSet_) {
      release_.set_value();
      releasedSet_ = true;
    }
    return done_.get();
  }

 private:
  std::string content_;
  size_t first_;
  size_t sent_ = 0;  // touched by the transfer's thread only
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool releasedSet_ = false;
  std::future<Reply> done_;
};

}  // namespace tarrow::testing
