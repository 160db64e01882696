// A small HTTPS client for tests, on libcurl: one request at a time over HTTP/1.1 or
// HTTP/2, any method, a body from memory or a callback, the reply's status, headers
// and body, and the certificate the server presented.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/bytes.h"

namespace tarrow::testing {

enum class Proto { http1, http2 };

inline const char* protoName(Proto p) { return p == Proto::http1 ? "HTTP1" : "HTTP2"; }

struct Reply {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  long httpVersion = 0;  // 11 or 2
  std::string certDER;   // the leaf certificate the server presented
  std::string error;     // curl's error text when the transfer failed

  // First value of a header, case-insensitively; empty when absent.
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const;
};

struct Call {
  std::string method = "GET";
  std::string url;
  Proto proto = Proto::http1;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when method is not GET/HEAD or body not empty
  bool sendBody = false;             // send `body` even when it is empty
  // When set, the body is pulled from this function (return 0 at the end, -1 to abort);
  // bodyLength < 0 means chunked on HTTP/1.1.
  std::function<long(char* buf, size_t n)> bodySource;
  int64_t bodyLength = -1;
  // When set, body bytes go here instead of into Reply::body; return false to abort.
  std::function<bool(const char* data, size_t n)> sink;
  bool wantCert = false;
  long timeoutSeconds = 60;
};

Reply perform(const Call& call);

// Shorthands.
Reply get(const std::string& url, Proto proto = Proto::http1, std::vector<std::string> headers = {});
Reply request(const std::string& method, const std::string& url, const std::string& body = {},
              Proto proto = Proto::http1, std::vector<std::string> headers = {});

// One API request as `who` (a "Cookie: ..." or "Authorization: ..." header, or empty
// for none) with `extra` headers; a POST carries `body` even when it is empty.
Reply callAs(const std::string& baseURL, Proto proto, const std::string& method, const std::string& path,
             const std::string& body, const std::string& who, std::vector<std::string> extra = {});

// A POST that announces `announced` bytes of body and breaks off after `abortAfter`,
// as a client that goes away mid-upload. `sent`, when given, counts the body bytes
// handed to the connection; it must outlive the call.
Call abortingUpload(const std::string& url, Proto proto, std::vector<std::string> headers, int64_t announced,
                    size_t abortAfter, size_t* sent = nullptr);

// Checks `cond` every 50 ms until it holds or `wait` has passed; its last answer.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds wait = std::chrono::seconds(5));

// SHA-256 of DER in the server's fingerprint form (upper-case pairs joined by ':').
std::string fingerprintOf(const std::string& der);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

}  // namespace tarrow::testing
