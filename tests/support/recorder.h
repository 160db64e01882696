// An in-memory ResponseWriter and request body for handler tests without TLS.
#pragma once

#include <cstring>
#include <string>

#include "http/http.h"

namespace tarrow::testing {

// Records what a handler writes: the first status given to writeHeader wins, and a write before
// any writeHeader fixes it at 200.
class Recorder : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (code == 0) code = s;
  }
  bool write(const char* data, size_t n) override {
    if (code == 0) code = 200;
    body.append(data, n);
    return true;
  }
  bool flush() override { return true; }
  int status() const override { return code; }

  http::Headers headers;
  int code = 0;
  std::string body;
};

// Hands out the string in pieces of at most `n` bytes, returning 0 once everything has been read.
class StringBody : public http::BodyReader {
 public:
  explicit StringBody(std::string s) : data_(std::move(s)) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t take = std::min(n, data_.size() - off_);
    std::memcpy(buf, data_.data() + off_, take);
    off_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t off_ = 0;
};

}  // namespace tarrow::testing
