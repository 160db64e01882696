// The protocol-neutral face of the transport. Handlers see a Request and a
// ResponseWriter and never a socket; the HTTP/1.1 session and the HTTP/2 session are
// two adapters onto these types.
//
// Thread-safety: a Request and its ResponseWriter belong to the one task running the
// handler; the transport talks to them only through their own synchronisation.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/fill.h"

namespace tarrow::http {

// Header fields in arrival (or insertion) order; names compare case-insensitively.
class Headers {
 public:
  // The first value of `name`, or empty.
  std::string get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name` with this one.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalFold(std::string_view a, std::string_view b);

// Reads a request body as it arrives. read blocks until at least one byte is there,
// returns 0 at the end of the body, and fails when the client goes away or breaks the
// stream. Reading applies back-pressure: bytes not yet read are not taken from the
// client beyond a small bounded buffer.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `n` bytes, at least one unless the body has ended (0).
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Reads until `buf` holds `n` bytes; fewer only when the body ends. A transport
  // may hand the bytes over in fewer, larger steps than read() would.
  virtual Result<size_t> fill(char* buf, size_t n) {
    return fillFrom([this](char* b, size_t k) { return read(b, k); }, buf, n);
  }
  // As fill(), and lends `next` (n bytes, or null): a transport that receives in the
  // background may go on into it with what comes after `buf`. The caller passes `next`
  // as `buf` to its following fill, and keeps it alive until then or until reclaim().
  virtual Result<size_t> fillAhead(char* buf, size_t n, char* next) {
    (void)next;
    return fill(buf, n);
  }
  // Takes back a buffer lent by fillAhead(); what had come into it stays to be read.
  virtual void reclaim() {}
  // The handler answers without the body and reads none of it (a body larger than
  // the route takes): the reply goes out without waiting for the body. HTTP/1.1 then
  // closes the connection; HTTP/2 drops a short rest as it comes (some clients lose a
  // reply that a reset follows) and resets the stream when the rest is long.
  virtual void refuse() {}
};

// Query parameters in order of appearance, decoded (+ is a blank).
class Query {
 public:
  Query() = default;
  explicit Query(std::string_view rawQuery);
  // The first value of `key`, or empty.
  std::string get(std::string_view key) const;
  bool has(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

class Request {
 public:
  std::string method;
  std::string target;      // the request target as sent
  std::string path;        // decoded path, without the query
  std::string rawQuery;    // the query as sent, without "?"
  std::string proto;       // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  std::string remoteAddr;  // "ip:port" of the peer ("[ip]:port" for IPv6)
  Headers headers;
  std::optional<int64_t> contentLength;  // when the client announced one

  // Path wildcards by name, filled by the router.
  std::map<std::string, std::string> params;
  std::string pathValue(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }

  // The request context: the technician's name the operator guard attached
  // (no value means the administrator).
  std::optional<std::string> tech;

  // The parsed query, built on first use.
  const Query& query() const;

  // Whether the handler runs on the event loop that read the request (a quick route
  // without a body), where it must never wait. A handler there that would wait (a
  // lock held elsewhere, a file to write) calls deferToThread() and returns without
  // writing anything: the transport runs it again, from the start, on a thread of
  // its own.
  bool onLoop() const { return onLoop_; }
  void deferToThread() { deferred_ = true; }
  bool deferred() const { return deferred_; }
  // For the transport.
  void runOnLoop(bool on) {
    onLoop_ = on;
    deferred_ = false;
  }

  BodyReader& body() { return *body_; }
  void setBody(BodyReader* b) { body_ = b; }
  // See BodyReader::refuse; nothing without a body reader.
  void refuseBody() {
    if (body_) body_->refuse();
  }

 private:
  BodyReader* body_ = nullptr;
  mutable std::optional<Query> query_;
  bool onLoop_ = false;
  bool deferred_ = false;
};

// Builds a response. Headers may be changed until writeHeader (or the first write,
// which implies status 200). write streams: it blocks while the client is not taking
// bytes (back-pressure) and returns false once the client has gone away, after which
// further writes are ignored. Small replies that end before the buffer fills are sent
// with a Content-Length; longer ones stream (chunked on HTTP/1.1, DATA frames on
// HTTP/2) unless the handler set Content-Length itself. On a HEAD request nothing of
// the body is sent.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  virtual void writeHeader(int status) = 0;
  virtual bool write(const char* data, size_t n) = 0;
  bool write(std::string_view s) { return write(s.data(), s.size()); }
  // Sends what is buffered now. Returns false once the client has gone away.
  virtual bool flush() = 0;
  // The status sent, or 0 before writeHeader.
  virtual int status() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// What the transport learns of a request before its handler runs.
struct Dispatch {
  Dispatch(bool q = false) : quick(q) {}  // NOLINT(google-explicit-constructor): a bool says quick alone
  // Answered at once from memory: it never waits (or defers itself, see
  // Request::onLoop), so it may run on the loop that read it (when it has no body).
  bool quick = false;
  // The route takes at most this much body (-1: any size, streamed to the handler).
  int64_t smallBody = -1;
};

// Canonical reason phrase of a status ("Not Found").
std::string_view statusText(int status);

}  // namespace tarrow::http
