// Hands a request body to the store as the reader an upload streams from.
#pragma once

#include "http/http.h"
#include "store/files.h"

namespace tarrow::server {

class BodyAdapter : public store::Reader {
 public:
  explicit BodyAdapter(http::BodyReader& body) : body_(body) {}
  Result<size_t> read(char* buf, size_t n) override { return body_.read(buf, n); }
  Result<size_t> fill(char* buf, size_t n) override { return body_.fill(buf, n); }
  Result<size_t> fillAhead(char* buf, size_t n, char* next) override { return body_.fillAhead(buf, n, next); }
  void reclaim() override { body_.reclaim(); }

 private:
  http::BodyReader& body_;
};

}  // namespace tarrow::server
