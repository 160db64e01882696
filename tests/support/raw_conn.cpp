/*
 * Client-side tools for tests that talk to the server below the level of a normal client. RawConn
 * owns one loopback TCP socket and, when an ALPN protocol is given, an OpenSSL context and session
 * over it; open() must succeed before send(), read() or readUntil(), and closed_ stays set once
 * the peer ends the stream. The h2 helpers build frames and HPACK header blocks as byte strings
 * for send(), and parse what read() returned back into frames. concurrentHttp2Uploads drives
 * libcurl's multi interface, and the /proc readers inspect a server process by pid.
 */
#include "support/raw_conn.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <nghttp2/nghttp2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tarrow::testing {

RawConn::~RawConn() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::open(int port, const std::string& alpn) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Without ALPN the connection stays plain TCP: ssl_ stays null, and send() and read() then use
  // the socket directly.
  if (alpn.empty()) return true;
  // A server that closes while the client still writes (after a GOAWAY, say) must fail
  // the write, not end the test process: OpenSSL writes to the socket without
  // MSG_NOSIGNAL.
  static const bool noSigpipe = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)noSigpipe;
  ctx_ = SSL_CTX_new(TLS_client_method());
  ssl_ = SSL_new(ctx_);
  // ALPN's wire form is a length byte then the name, so "h2" becomes 0x02 'h' '2'; only this one
  // protocol is offered.
  std::string wire(1, static_cast<char>(alpn.size()));
  wire += alpn;
  SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  SSL_set_fd(ssl_, fd_);
  timeval tv{10, 0};  // a server that never answers must not hang the test
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return SSL_connect(ssl_) == 1;
}

// Loops because either path may write only part of the data. On the plain path a -1 from ::send is
// clamped to 0, so an error and a zero-byte write both end with false.
bool RawConn::send(std::string_view data) {
  while (!data.empty()) {
    size_t done = 0;
    if (ssl_ ? SSL_write_ex(ssl_, data.data(), data.size(), &done) != 1
             : (done = static_cast<size_t>(std::max<ssize_t>(0, ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL)))) == 0)
      return false;
    data.remove_prefix(done);
  }
  return true;
}

std::string RawConn::read(std::chrono::milliseconds wait) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + wait;
  char buf[65536];
  while (!closed_) {
    // Bytes OpenSSL has already decrypted sit in its own buffer, invisible to poll, so poll is
    // skipped while SSL_pending reports some; otherwise the call could wait on data already
    // received.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    }
    ssize_t n;
    if (ssl_) {
      size_t done = 0;
      int rc = SSL_read_ex(ssl_, buf, sizeof buf, &done);
      n = rc == 1 ? static_cast<ssize_t>(done) : -1;
      // WANT_READ means only part of a TLS record has arrived, so the loop polls again for the
      // rest instead of treating it as a close.
      if (n < 0 && SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ) continue;
    } else {
      n = ::recv(fd_, buf, sizeof buf, 0);
    }
    // Zero from recv, or any other TLS failure, marks the connection closed for good; later calls
    // return at once with nothing.
    if (n <= 0) {
      closed_ = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Reads in 100 ms slices and tests `done` on everything gathered so far, so a condition can span
// several reads; the last slice may run up to 100 ms past `wait`.
std::string RawConn::readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds wait) {
  std::string got;
  for (auto until = std::chrono::steady_clock::now() + wait;
       !done(got) && !closed_ && std::chrono::steady_clock::now() < until;)
    got += read(std::chrono::milliseconds(100));
  return got;
}

// Counts overlapping matches, since each search resumes one byte after the last: "aa" occurs 3
// times in "aaaa". An empty `what` gives s.size() + 1.
int countOf(std::string_view s, std::string_view what) {
  int n = 0;
  for (size_t i = s.find(what); i != std::string_view::npos; i = s.find(what, i + 1)) ++n;
  return n;
}

namespace h2 {

// A 9-byte header then the payload: 24-bit length, type, flags and a 32-bit stream id, all
// big-endian. A 70000-byte payload gets the length bytes 0x01 0x11 0x70; no limit on the length is
// applied.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  size_t n = payload.size();
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>((stream >> s) & 0xff));
  f.append(payload);
  return f;
}

std::string preface() { return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(SETTINGS, 0, 0, {}); }

namespace {

// An HPACK integer with an n-bit prefix, the prefix's high bits set to `first`.
std::string hpackInt(uint8_t first, int bits, size_t v) {
  // Values below 2^bits - 1 fit in the first byte; larger ones fill the prefix and continue in
  // 7-bit groups, low group first, the top bit marking that more follow. For bits 7 and v 300:
  // 0x7f, then 173 leaves 0xad (45 plus the continuation bit), then 0x01.
  std::string out;
  size_t max = (1u << bits) - 1;
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return out;
  }
  out.push_back(static_cast<char>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

std::string hpackString(std::string_view s) { return hpackInt(0, 7, s.size()) + std::string(s); }

}  // namespace

std::string literal(std::string_view name, std::string_view value, bool index) {
  return std::string(1, index ? '\x40' : '\x00') + hpackString(name) + hpackString(value);
}

std::string requestBlock(std::string_view method, std::string_view path) {
  // :scheme https is static entry 7; the rest as literals with a static name.
  std::string b = "\x87";
  // hpackInt(0, 4, n) starts a literal without indexing whose name is static entry n: 2 is
  // :method, 4 is :path, 1 is :authority, each one byte such as 0x02.
  b += hpackInt(0, 4, 2) + hpackString(method);  // :method
  b += hpackInt(0, 4, 4) + hpackString(path);    // :path
  b += hpackInt(0, 4, 1) + hpackString("localhost");  // :authority
  return b;
}

std::string headerFrames(uint32_t stream, std::string_view block, bool endStream) {
  // No frame exceeds 16384 bytes, the default SETTINGS_MAX_FRAME_SIZE. A 40000-byte block becomes
  // HEADERS of 16384, then CONTINUATION of 16384 and of 7232.
  constexpr size_t kMax = 16384;
  std::string out;
  bool first = true;
  do {
    std::string_view part = block.substr(0, kMax);
    block.remove_prefix(part.size());
    // END_HEADERS goes only on the frame holding the block's last byte; END_STREAM only on
    // HEADERS. An empty block still yields one empty HEADERS frame.
    uint8_t flags = block.empty() ? END_HEADERS : 0;
    if (first && endStream) flags |= END_STREAM;
    out += frame(first ? HEADERS : CONTINUATION, flags, stream, part);
    first = false;
  } while (!block.empty());
  return out;
}

std::string u32(uint32_t v) {
  std::string p;
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<char>((v >> s) & 0xff));
  return p;
}

std::string rstStream(uint32_t stream, uint32_t code) { return frame(RST_STREAM, 0, stream, u32(code)); }

// Stops at the first frame not yet complete, so a later call on a longer buffer parses again from
// the start.
std::vector<Frame> parseFrames(std::string_view d) {
  std::vector<Frame> out;
  while (d.size() >= 9) {
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[i])); };
    size_t len = (u(0) << 16) | (u(1) << 8) | u(2);
    if (d.size() < 9 + len) break;
    Frame f;
    f.type = static_cast<uint8_t>(u(3));
    f.flags = static_cast<uint8_t>(u(4));
    f.stream = ((u(5) & 0x7f) << 24) | (u(6) << 16) | (u(7) << 8) | u(8);
    f.payload = std::string(d.substr(9, len));
    out.push_back(std::move(f));
    d.remove_prefix(9 + len);
  }
  return out;
}

int statusOf(const std::vector<Frame>& frames, uint32_t stream) {
  // One HPACK decoder serves every frame in order, because the dynamic table is shared by all
  // streams of a connection: blocks of other streams are decoded too, only their fields ignored.
  nghttp2_hd_inflater* inf = nullptr;
  nghttp2_hd_inflate_new(&inf);
  int status = 0;
  for (const auto& f : frames) {
    if (f.type != HEADERS && f.type != CONTINUATION) continue;
    auto* in = reinterpret_cast<const uint8_t*>(f.payload.data());
    size_t left = f.payload.size();
    // With PADDED the first byte is the padding length, and that many trailing bytes are not part
    // of the block.
    if (f.type == HEADERS && (f.flags & 0x8)) {  // PADDED
      size_t pad = in[0];
      ++in;
      left -= 1 + pad;
    }
    if (f.type == HEADERS && (f.flags & 0x20)) {  // PRIORITY
      in += 5;
      left -= 5;
    }
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t n = nghttp2_hd_inflate_hd2(inf, &nv, &flags, in, left, (f.flags & END_HEADERS) != 0);
      if (n < 0) break;
      in += n;
      left -= static_cast<size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        // Only the last :status on the stream is kept, so an interim 1xx followed by a 200 gives
        // 200.
        if (f.stream == stream && std::string_view(reinterpret_cast<char*>(nv.name), nv.namelen) == ":status")
          status = std::stoi(std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inf);
        break;
      }
      // This frame's bytes are used up but the block continues in a CONTINUATION frame.
      if (n == 0 && left == 0) break;
    }
  }
  nghttp2_hd_inflate_del(inf);
  return status;
}

// A GOAWAY payload is the last stream id then the error code, so bytes 4 to 7 are read; int64_t
// lets -1 mean none.
int64_t goawayCode(const std::vector<Frame>& frames) {
  for (const auto& f : frames) {
    if (f.type != GOAWAY || f.payload.size() < 8) continue;
    int64_t code = 0;
    for (int i = 4; i < 8; ++i) code = (code << 8) | static_cast<unsigned char>(f.payload[i]);
    return code;
  }
  return -1;
}

}  // namespace h2

// The vector of Upload is sized once before any handle is added, so the &u pointers given to
// libcurl as callback data stay valid throughout.
std::vector<UploadResult> concurrentHttp2Uploads(const std::string& url, int n, int64_t size,
                                                 const std::vector<std::string>& headers,
                                                 std::chrono::milliseconds wait) {
  struct Upload {
    CURL* h = nullptr;
    int64_t size = 0, sent = 0;
    UploadResult result;
  };
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_slist* hdrs = nullptr;
  for (const auto& h : headers) hdrs = curl_slist_append(hdrs, h.c_str());
  std::vector<Upload> ups(static_cast<size_t>(n));
  for (auto& u : ups) {
    u.size = size;
    u.h = curl_easy_init();
    curl_easy_setopt(u.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(u.h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(u.h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(u.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(u.h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(u.h, CURLOPT_PIPEWAIT, 1L);  // all on the first connection
    curl_easy_setopt(u.h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(u.h, CURLOPT_POST, 1L);
    curl_easy_setopt(u.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    // Produces the body on the fly, never past `size`: the byte at offset i is i * 7 as a char, so
    // offset 37 carries 3. The unary + turns the lambda into the plain function pointer the C
    // option expects.
    curl_easy_setopt(u.h, CURLOPT_READFUNCTION, +[](char* p, size_t s, size_t k, void* arg) {
      auto* u = static_cast<Upload*>(arg);
      size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(s * k), u->size - u->sent));
      for (size_t i = 0; i < take; ++i) p[i] = static_cast<char>((u->sent + static_cast<int64_t>(i)) * 7);
      u->sent += static_cast<int64_t>(take);
      return take;
    });
    curl_easy_setopt(u.h, CURLOPT_READDATA, &u);
    curl_easy_setopt(u.h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t k, void* arg) {
      static_cast<Upload*>(arg)->result.body.append(p, s * k);
      return s * k;
    });
    curl_easy_setopt(u.h, CURLOPT_WRITEDATA, &u);
    curl_multi_add_handle(multi, u.h);
  }
  int running = 1;
  // Runs until no transfer is left or `wait` passes, sleeping at most 50 ms per pass; transfers
  // unfinished at the deadline keep what they received.
  for (auto until = std::chrono::steady_clock::now() + wait; running && std::chrono::steady_clock::now() < until;) {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    // A failed transfer's body is replaced by libcurl's error text.
    if (m->msg != CURLMSG_DONE || m->data.result == CURLE_OK) continue;
    for (auto& u : ups)
      if (u.h == m->easy_handle) u.result.body = curl_easy_strerror(m->data.result);
  }
  std::vector<UploadResult> out;
  for (auto& u : ups) {
    curl_easy_getinfo(u.h, CURLINFO_RESPONSE_CODE, &u.result.status);
    out.push_back(std::move(u.result));
    curl_multi_remove_handle(multi, u.h);
    curl_easy_cleanup(u.h);
  }
  curl_multi_cleanup(multi);
  curl_slist_free_all(hdrs);
  return out;
}

namespace {
// Parses the number after `key` in /proc/<pid>/status: for "VmRSS:   5120 kB" atol skips the
// spaces and stops before kB, giving 5120. A missing process or line gives 0.
long statusField(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t klen = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, klen, key) == 0) return std::atol(line.c_str() + klen);
  return 0;
}
}  // namespace

long rssKiB(int pid) { return statusField(pid, "VmRSS:"); }
long threadCount(int pid) { return statusField(pid, "Threads:"); }

// Non-numeric entries such as "self" give 0 from atoi and are skipped; the first match in
// directory order wins. cmdline separates arguments with NUL bytes, which stay in the searched
// text.
int pidWithArgument(const std::string& needle) {
  DIR* d = opendir("/proc");
  if (!d) return 0;
  int found = 0;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline");
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(needle) != std::string::npos) {
      found = pid;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace tarrow::testing
