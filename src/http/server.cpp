#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "http/conn.h"
#include "util/log.h"

namespace tarrow::http {

const Error ErrServerClosed = Error::make("http: Server closed");
const Error ErrWouldBlock = Error::make("read: no input yet");

std::string sslErrorText() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

namespace {

// Prefer h2, then http/1.1; a client that offers neither gets no ALPN (HTTP/1.1).
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  const unsigned char* h11 = nullptr;
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    const unsigned char* p = in + i + 1;
    if (len == 2 && std::memcmp(p, "h2", 2) == 0) {
      *out = p;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    if (len == 8 && std::memcmp(p, "http/1.1", 8) == 0) h11 = p;
    i += 1 + len;
  }
  if (h11) {
    *out = h11;
    *outlen = 8;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::string formatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  port = ntohs(a6->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
    // A dual-stack socket reports IPv4 peers as mapped addresses; show them plainly.
    in_addr v4;
    std::memcpy(&v4, &a6->sin6_addr.s6_addr[12], 4);
    inet_ntop(AF_INET, &v4, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Splits "host:port" at the last colon; a bracketed IPv6 host loses its brackets.
bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<SSL_CTX>> makeServerContext(const std::vector<std::string>& chainDER,
                                                   EVP_PKEY* key) {
  if (chainDER.empty() || !key) return Error::make("http: no certificate");
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Error::make("http: " + sslErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A peer's EOF without close_notify reads as a clean end (most clients just close;
  // a body cut short is still caught by its framing), and it leaves the connection
  // able to write: a deadline ends the receive side and then sends 408 or GOAWAY.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY |
                                  SSL_MODE_RELEASE_BUFFERS);
  // Take a run of records from the read-ahead buffer in one call rather than a record
  // header and then its body.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  // AES-128-GCM first: as safe as the larger key and markedly cheaper per byte, which
  // is what moving images of many GiB is bound by.
  SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  // TLS 1.2: forward-secret AEAD suites only (the key is ECDSA).
  if (SSL_CTX_set_cipher_list(ctx.get(), "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                         "ECDHE-ECDSA-CHACHA20-POLY1305") != 1)
    return Error::make("http: " + sslErrorText());
  for (size_t i = 0; i < chainDER.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(chainDER[i].data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(chainDER[i].size()));
    if (!x) return Error::make("http: bad certificate: " + sslErrorText());
    int ok = i == 0 ? SSL_CTX_use_certificate(ctx.get(), x) : SSL_CTX_add1_chain_cert(ctx.get(), x);
    X509_free(x);
    if (ok != 1) return Error::make("http: using certificate: " + sslErrorText());
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
    return Error::make("http: using key: " + sslErrorText());
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectAlpn, nullptr);
  return ctx;
}

namespace {

constexpr auto kWatchPeriod = std::chrono::milliseconds(250);
constexpr auto kTrimPeriod = std::chrono::seconds(10);
constexpr auto kRefusalLogPeriod = std::chrono::minutes(1);

// Connections the descriptor limit leaves room for, keeping some for files, the log
// and the wake-up descriptor of busy HTTP/2 connections. (An HTTP/2 connection that
// cannot have one ends; the refusal is logged.)
size_t connsForDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 60000;
  size_t n = static_cast<size_t>(rl.rlim_cur);
  return n > 2048 ? n - 1024 : n / 2;
}

}  // namespace

void setBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && ((flags & O_NONBLOCK) == 0) != blocking)
    fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

void RefusalLog::note(const std::string& detail) {
  auto now = std::chrono::steady_clock::now();
  uint64_t more;
  {
    std::lock_guard lk(mu_);
    if (logged_ && now - last_ < kRefusalLogPeriod) {
      ++suppressed_;
      return;
    }
    logged_ = true;
    last_ = now;
    more = suppressed_;
    suppressed_ = 0;
  }
  if (more > 0)
    logf("WARNING: http: {} ({}; {} more in the last minute)", what_, detail, more);
  else
    logf("WARNING: http: {} ({})", what_, detail);
}

HttpsServer::HttpsServer(Handler handler, std::shared_ptr<SSL_CTX> ctx,
                         std::function<bool(const Request&)> quick, Limits limits)
    : handler_(std::move(handler)), ctx_(std::move(ctx)), quick_(std::move(quick)), limits_(limits) {
  // A peer that goes away while we write must give an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  if (limits_.maxConns == 0) limits_.maxConns = connsForDescriptorLimit();
  watcher_ = std::thread(&HttpsServer::watch, this);
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lk(mu_);
    stopWatch_ = true;
  }
  connsCv_.notify_all();
  watcher_.join();
  pool_.stop();
  if (listenFd_ >= 0) ::close(listenFd_);
}

Error HttpsServer::listen(const std::string& addr) {
  std::string host, port;
  if (!splitHostPort(addr, host, port)) return Error::make("listen tcp " + addr + ": missing port in address");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;  // no IPv6 on this machine
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return Error::make("listen tcp " + addr + ": " + gai_strerror(rc));
  Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = osError("listen tcp", addr, errno);
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty())
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);  // dual stack
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
      last = osError("listen tcp", addr, errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    listenFd_ = fd;
    freeaddrinfo(res);
    return {};
  }
  freeaddrinfo(res);
  return last ? last : Error::make("listen tcp " + addr + ": no address");
}

Error HttpsServer::serve() {
  if (listenFd_ < 0) return Error::make("http: serve before listen");
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (closing_) {
      if (fd >= 0) ::close(fd);
      return ErrServerClosed;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        noDescriptors_.note(std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // wait for descriptors
        continue;
      }
      return osError("accept", "", errno);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string remote = formatAddr(ss);
    std::string ip = remote.substr(0, remote.rfind(':'));
    admit(fd, remote, ip);
  }
}

void HttpsServer::admit(int fd, const std::string& remoteAddr, const std::string& ip) {
  Conn* c = nullptr;
  {
    std::lock_guard lk(mu_);
    size_t& fromAddr = perAddr_[ip];
    if (fromAddr >= limits_.maxConnsPerAddr) {
      refusedAddr_.note(fmt::format("{} has {}", ip, fromAddr));
    } else if (conns_.size() >= limits_.maxConns) {
      refusedTotal_.note(fmt::format("{} open", conns_.size()));
    } else {
      c = new Conn(this, fd, remoteAddr, ip);
      c->setDeadline(Conn::Clock::now() + limits_.headerTimeout);
      conns_.insert(c);
      ++fromAddr;
    }
    if (fromAddr == 0) perAddr_.erase(ip);
  }
  if (!c) {
    ::close(fd);
    return;
  }
  park(c);  // the handshake begins when the client's first bytes arrive
}

Error HttpsServer::listenAndServe(const std::string& addr) {
  if (Error e = listen(addr)) return e;
  return serve();
}

void HttpsServer::park(Conn* c) {
  c->releaseReadBuffer();
  parker_.wait(c->fd(), [this, c] { resume(c); });
}

// On the parker's thread: the connection has bytes (or has ended); a pool thread
// takes it on.
void HttpsServer::resume(Conn* c) {
  if (!pool_.runShort([this, c] { runConnection(c); })) {
    refusedThreads_.note(c->remoteAddr());
    endConnection(c);
  }
}

void HttpsServer::runConnection(Conn* c) {
  c->setIdle(false);
  // Non-blocking until a request is in progress (the HTTP/1.1 session then blocks):
  // a step that meets a stalled client parks instead of holding its thread.
  setBlocking(c->fd(), false);
  if (!c->handshaken()) {
    if (!c->ssl()) {
      if (!c->makeSsl(ctx_.get())) {
        endConnection(c);
        return;
      }
    }
    // The handshake waits parked for each flight from the client; the header deadline
    // set at accept covers it, and shutdown need not wait for it.
    for (;;) {
      int rc = SSL_accept(c->ssl());
      if (rc == 1) break;
      int err = SSL_get_error(c->ssl(), rc);
      if (err == SSL_ERROR_WANT_READ && c->setIdle(true)) {
        park(c);
        return;
      }
      pollfd pfd{c->fd(), POLLOUT, 0};
      if (err == SSL_ERROR_WANT_WRITE && !c->closing() && ::poll(&pfd, 1, 1000) >= 0) continue;
      endConnection(c);
      return;
    }
    const unsigned char* proto = nullptr;
    unsigned int plen = 0;
    SSL_get0_alpn_selected(c->ssl(), &proto, &plen);
    c->setHandshaken(plen == 2 && std::memcmp(proto, "h2", 2) == 0);
  }
  bool parked = false;
  // Nothing a client sends may end the process: whatever a parser or library throws
  // ends this connection only.
  try {
    parked = c->http2() ? serveHttp2(*c) : serveHttp1(*c);
  } catch (const std::exception& e) {
    logf("WARNING: http: connection from {} ended: {}", c->remoteAddr(), e.what());
  }
  // Parked connections count as idle: shutdown closes them at once.
  if (parked && c->setIdle(true)) {
    park(c);
    return;
  }
  endConnection(c);
}

void HttpsServer::endConnection(Conn* c) {
  if (c->timedOut()) timedOut_.note(c->remoteAddr());
  c->setState(nullptr);
  ERR_clear_error();
  if (c->ssl()) SSL_free(c->ssl());
  connectionEnded(c);
}

void HttpsServer::connectionEnded(Conn* c) {
  ::close(c->fd());
  std::lock_guard lk(mu_);
  conns_.erase(c);
  auto it = perAddr_.find(c->ip());
  if (it != perAddr_.end() && --it->second == 0) perAddr_.erase(it);
  ++ended_;
  delete c;
  connsCv_.notify_all();
}

bool HttpsServer::beginHandler() {
  size_t n = handlers_.load();
  while (n < limits_.maxHandlers)
    if (handlers_.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

void HttpsServer::endHandler() { --handlers_; }

void HttpsServer::watch() {
  auto lastTrim = Conn::Clock::now();
  uint64_t trimmedAt = 0;
  std::unique_lock lk(mu_);
  while (!stopWatch_) {
    connsCv_.wait_for(lk, kWatchPeriod);
    auto now = Conn::Clock::now();
    for (Conn* c : conns_) c->expireIfDue(now);
    if (now - lastTrim >= kTrimPeriod && ended_ != trimmedAt) {
      // Give memory freed after a burst back to the system.
      trimmedAt = ended_;
      lastTrim = now;
      lk.unlock();
#ifdef __GLIBC__
      malloc_trim(0);
#endif
      lk.lock();
    }
  }
}

Error HttpsServer::shutdown(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  closing_ = true;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept
  std::unique_lock lk(mu_);
  for (Conn* c : conns_) c->beginShutdown();
  if (connsCv_.wait_until(lk, until, [&] { return conns_.empty(); })) return {};
  for (Conn* c : conns_) c->forceClose();
  connsCv_.wait_for(lk, std::chrono::seconds(2), [&] { return conns_.empty(); });
  return Error::make("http: shutdown deadline passed with connections open");
}

// --- Conn ---

// Reads through the connection's read-ahead buffer. It behaves as OpenSSL's socket BIO
// does: retry flags on EAGAIN, end of file on a clean end, errno left for the caller.
struct ReadAheadBio {
  static constexpr size_t kSize = 256 * 1024;

  static const BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "read-ahead");
      if (bm) {
        BIO_meth_set_read_ex(bm, read);
        BIO_meth_set_ctrl(bm, ctrl);
      }
      return bm;
    }();
    return m;
  }

  static int read(BIO* b, char* out, size_t n, size_t* got) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    auto& ra = c->ra_;
    BIO_clear_retry_flags(b);
    *got = 0;
    if (ra.pos == ra.end) {
      if (!ra.buf) ra.buf.reset(new char[kSize]);
      ra.pos = ra.end = 0;
      ssize_t r;
      do r = ::recv(c->fd_, ra.buf.get(), kSize, 0);
      while (r < 0 && errno == EINTR);
      if (r == 0) ra.eof = true;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
      if (r <= 0) return 0;
      ra.end = static_cast<size_t>(r);
    }
    size_t k = std::min(n, ra.end - ra.pos);
    std::memcpy(out, ra.buf.get() + ra.pos, k);
    ra.pos += k;
    *got = k;
    return 1;
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    auto& ra = static_cast<Conn*>(BIO_get_data(b))->ra_;
    switch (cmd) {
      case BIO_CTRL_EOF:
        return ra.eof && ra.pos == ra.end;
      case BIO_CTRL_PENDING:
        return static_cast<long>(ra.end - ra.pos);
      case BIO_CTRL_FLUSH:
        return 1;
      default:
        return 0;
    }
  }
};

bool Conn::makeSsl(SSL_CTX* ctx) {
  const BIO_METHOD* m = ReadAheadBio::method();
  SSL* ssl = m ? SSL_new(ctx) : nullptr;
  if (!ssl) return false;
  BIO* r = BIO_new(m);
  BIO* w = BIO_new_socket(fd_, BIO_NOCLOSE);
  if (!r || !w) {
    BIO_free(r);
    BIO_free(w);
    SSL_free(ssl);
    return false;
  }
  BIO_set_data(r, this);
  BIO_set_init(r, 1);
  SSL_set_bio(ssl, r, w);
  ssl_ = ssl;
  return true;
}

void Conn::releaseReadBuffer() {
  if (ra_.pos == ra_.end) ra_.buf.reset();
}

Result<size_t> Conn::readSome(char* buf, size_t n) {
  size_t got = 0;
  int rc = SSL_read_ex(ssl_, buf, n, &got);
  if (rc == 1) return got;
  int err = SSL_get_error(ssl_, rc);
  if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
  if (err == SSL_ERROR_WANT_READ) return ErrWouldBlock;  // a non-blocking socket has no more
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    // EOF without close_notify: most clients just close the socket.
    if (errno == 0) return size_t{0};
    int e = errno;
    ERR_clear_error();
    return osError("read", "", e);
  }
  return Error::make("read: " + sslErrorText());
}

Error Conn::writeAll(const char* data, size_t n) {
  while (n > 0) {
    size_t done = 0;
    int rc = SSL_write_ex(ssl_, data, n, &done);
    if (rc != 1) {
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        int e = errno ? errno : EPIPE;
        return osError("write", "", e);
      }
      return Error::make("write: " + sslErrorText());
    }
    data += done;
    n -= done;
  }
  return {};
}

bool Conn::setIdle(bool idle) {
  std::lock_guard lk(mu_);
  idle_ = idle;
  return !closing_;
}

bool Conn::closing() {
  std::lock_guard lk(mu_);
  return closing_;
}

void Conn::beginShutdown() {
  std::lock_guard lk(mu_);
  closing_ = true;
  if (idle_) ::shutdown(fd_, SHUT_RDWR);
  if (waker_) waker_();
}

void Conn::forceClose() { ::shutdown(fd_, SHUT_RDWR); }

const Handler& Conn::handler() const { return srv_->handler_; }

bool Conn::quick(const Request& r) const { return srv_->quick_ && srv_->quick_(r); }

void Conn::setDeadline(Clock::time_point at) {
  std::lock_guard lk(mu_);
  deadline_ = at;
}

bool Conn::expireIfDue(Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (timedOut_ || now < deadline_) return false;
  timedOut_ = true;
  // A blocked read sees the end of the stream; the write side stays open for a 408.
  ::shutdown(fd_, SHUT_RD);
  if (waker_) waker_();
  return true;
}

bool inputWaiting(Conn& c) {
  if (c.inputBuffered()) return true;
  pollfd pfd{c.fd(), POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0;
}

bool Conn::timedOut() {
  std::lock_guard lk(mu_);
  return timedOut_;
}

void Conn::setWaker(std::function<void()> waker) {
  std::lock_guard lk(mu_);
  waker_ = std::move(waker);
}

}  // namespace tarrow::http
