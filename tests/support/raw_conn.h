// A raw TLS connection for sending what no well-behaved client sends: malformed or
// oversized HTTP/1.1 requests, hand-made HTTP/2 frames, connections that stall. Also
// a few HTTP/2 framing helpers, many uploads at once on one HTTP/2 connection, and a
// look at the server process's memory.
//
// Thread-safety: none; each object belongs to one test.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarrow::testing {

class RawConn {
 public:
  RawConn() = default;
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Connects to 127.0.0.1:port and, unless alpn is empty, completes a TLS handshake
  // offering that protocol ("h2" or "http/1.1"). False when either fails.
  bool open(int port, const std::string& alpn);
  // Writes everything; false once the peer has gone.
  bool send(std::string_view data);
  // Writes straight to the socket, past TLS (a record cut short, say).
  bool sendRaw(std::string_view data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size()); }
  // What arrives within `wait`, stopping early when the peer closes.
  std::string read(std::chrono::milliseconds wait);
  // What arrives until `done` holds for all of it, the peer closes, or `wait` passes.
  std::string readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds wait);
  // True once the peer has closed.
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool closed_ = false;
};

// HTTP/2 framing by hand.
namespace h2 {

enum : uint8_t {
  DATA = 0,
  HEADERS = 1,
  PRIORITY = 2,
  RST_STREAM = 3,
  SETTINGS = 4,
  PING = 6,
  GOAWAY = 7,
  WINDOW_UPDATE = 8,
  CONTINUATION = 9
};
enum : uint8_t { END_STREAM = 1, END_HEADERS = 4 };

struct Frame {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// The client connection preface followed by an empty SETTINGS frame.
std::string preface();
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
// An HPACK literal field with a new name, added to the dynamic table when `index`.
std::string literal(std::string_view name, std::string_view value, bool index);
// The header block of a request (method, path, https, authority localhost).
std::string requestBlock(std::string_view method, std::string_view path);
// One header block as HEADERS and as many CONTINUATION frames as it needs.
std::string headerFrames(uint32_t stream, std::string_view block, bool endStream);
std::string rstStream(uint32_t stream, uint32_t code);
// A 32-bit value in network order (a WINDOW_UPDATE increment, an error code).
std::string u32(uint32_t v);
// Frames in `data` (a trailing partial frame is left out).
std::vector<Frame> parseFrames(std::string_view data);
// The :status the server answered on `stream` (HPACK-decoded), or 0.
int statusOf(const std::vector<Frame>& frames, uint32_t stream);
// The error code of the first GOAWAY, or -1 when there is none.
int64_t goawayCode(const std::vector<Frame>& frames);

}  // namespace h2

// `n` POSTs of `size` bytes each to `url`, all at once on one HTTP/2 connection
// (libcurl multi), with extra `headers` ("Name: value"). The reply body of each, or
// its error text, in order; gives up after `wait`.
struct UploadResult {
  long status = 0;
  std::string body;
};
std::vector<UploadResult> concurrentHttp2Uploads(const std::string& url, int n, int64_t size,
                                                 const std::vector<std::string>& headers,
                                                 std::chrono::milliseconds wait);

// How often `what` occurs in `s` (replies in a raw connection's output, say).
int countOf(std::string_view s, std::string_view what);

// Resident memory of the process in KiB (VmRSS), and its thread count; 0 when unknown.
long rssKiB(int pid);
long threadCount(int pid);
// The pid of the process whose command line contains `needle`, or 0.
int pidWithArgument(const std::string& needle);

}  // namespace tarrow::testing
