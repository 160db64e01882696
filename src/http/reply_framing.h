// How a reply is framed, the same for both protocols: which statuses carry a body, the
// Content-Length a handler announces (fixed together with the status, the body clipped
// to it), a small reply held back so that it goes out whole with its length, and the
// header fields a reply carries. The HTTP/1.1 and HTTP/2 writers derive from
// FramedWriter and supply only how bytes go out.
//
// Thread-safety: a writer belongs to the one task running its handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http.h"

namespace tarrow::http {

// Replies whose whole body is at most this long are sent with a Content-Length.
constexpr size_t kSmallReply = 16 * 1024;

// Whether a reply of this status may carry a body (not 1xx, 204 or 304).
bool bodyAllowed(int status);

// A Content-Length value: decimal digits only, within 63 bits; nothing otherwise.
std::optional<int64_t> parseContentLength(std::string_view v);

// A header name or value as it may be sent: CR, LF and NUL, which would break the
// framing, become blanks.
std::string sanitizeField(std::string_view v);

// The header fields of a reply of `status`, fixed just before they are sent: no length
// and no transfer coding where no body is allowed (a 304 keeps the length of what it
// stands for); the length of a body known whole (`whole`: its `n` bytes); a default
// Content-Type when a body may follow; a Date.
void frameHeaders(Headers& h, int status, bool whole, size_t n);

class FramedWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  int status() const override { return status_; }
  void writeHeader(int status) override;
  bool write(const char* data, size_t n) override;
  bool flush() override;

 protected:
  explicit FramedWriter(bool isHead) : isHead_(isHead) {}

  // The protocol's side. startStreaming: the header goes out (not final: the body
  // streams after it), then what was held back of the body. sendBody: body bytes go
  // out. sendGathered: what is gathered goes out now. False once the client has gone.
  virtual bool startStreaming() = 0;
  virtual bool sendBody(const char* data, size_t n) = 0;
  virtual bool sendGathered() = 0;
  virtual bool broken() const = 0;

  // What was held back of a small reply (emptied).
  std::string takePending() { return std::exchange(pending_, {}); }
  // The length of a reply that ends before it began to stream: what was written (for
  // HEAD, only counted), or what is held back.
  size_t wholeLength() const { return isHead_ ? static_cast<size_t>(written_) : pending_.size(); }
  // The body did not match the length the handler announced: the reply must not look
  // complete.
  bool shortOfAnnounced() const {
    return declared_ >= 0 && !isHead_ && bodyAllowed(status_) && written_ != declared_;
  }

  const bool isHead_;
  Headers headers_;
  int status_ = 0;
  bool started_ = false;  // the header has gone to the protocol
  int64_t declared_ = -1;  // the Content-Length the handler set, or -1
  int64_t written_ = 0;    // body bytes the handler wrote (clipped to declared_)

 private:
  bool start() {
    started_ = true;
    return startStreaming();
  }
  std::string pending_;  // body held back until it outgrows a small reply
};

}  // namespace tarrow::http
