#include "http/conn.h"

#include <openssl/err.h>

#include <boost/asio/post.hpp>
#include <cstring>

#include "http/server.h"
#include "util/log.h"

namespace tarrow::http {

namespace asio = boost::asio;
using boost::system::error_code;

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

constexpr size_t kReadAhead = 256 * 1024;   // one read from the socket, at most
constexpr size_t kReadFirst = 16 * 1024 + 512;  // at first: a whole TLS record
constexpr size_t kOutHigh = 256 * 1024;     // queued output at which an owning thread waits
constexpr size_t kWriteSlice = 256 * 1024;  // plaintext encrypted at once
constexpr int kStepsPerTurn = 16;           // steps before other connections get a turn
constexpr auto kTurnTime = std::chrono::milliseconds(2);  // and time, at most (see turnOver)
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// What a client may send before its handshake completes. A ClientHello is a few KiB,
// even with large key shares; the bound keeps half-sent handshakes cheap.
constexpr size_t kHandshakeBytes = 16 * 1024;

bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// The connection's TLS records go through this BIO: reads come from the read-ahead
// buffer (refilled from the socket without waiting), writes go to the socket at once
// when nothing is queued before them, else to the queue.
struct ConnBio {
  static const BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection");
      if (bm) {
        BIO_meth_set_read_ex(bm, read);
        BIO_meth_set_write_ex(bm, write);
        BIO_meth_set_ctrl(bm, ctrl);
      }
      return bm;
    }();
    return m;
  }

  static int read(BIO* b, char* out, size_t n, size_t* got) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    bool retry = false;
    int rc = c->bioRead(out, n, got, retry);
    if (retry) BIO_set_retry_read(b);
    return rc;
  }

  static int write(BIO* b, const char* in, size_t n, size_t* done) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (!c->bioWrite(in, n)) return 0;
    *done = n;
    return 1;
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    switch (cmd) {
      case BIO_CTRL_EOF:
        return c->eof_ && c->raPos_ == c->raEnd_;
      case BIO_CTRL_PENDING:
        return static_cast<long>(c->raEnd_ - c->raPos_);
      case BIO_CTRL_WPENDING:
        return static_cast<long>(c->queued());
      case BIO_CTRL_FLUSH:
        return 1;
      default:
        return 0;
    }
  }
};

Conn::Conn(HttpsServer* srv, Loop& loop, Socket sock, std::string remoteAddr, std::string ip)
    : srv_(srv), loop_(loop), sock_(std::move(sock)), remoteAddr_(std::move(remoteAddr)), ip_(std::move(ip)) {}

Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
  ERR_clear_error();
  error_code ec;
  sock_.close(ec);
  if (handshaken_) transportStats().negotiated(h2_, -1);
  if (timedOut_) transportStats().refused(served_ ? TransportStats::idleClose : TransportStats::headerDeadline);
  srv_->connectionEnded(ip_, timedOut_);
}

const Handler& Conn::handler() const { return srv_->handler(); }

Dispatch Conn::dispatch(const Request& r) const { return srv_->dispatch(r); }

bool Conn::onLoopThread() const { return std::this_thread::get_id() == loop_.thread; }

void Conn::start() {
  loop_.conns.push_back(weak_from_this());
  if (srv_->isClosing()) closing_ = true;
  error_code ec;
  sock_.non_blocking(true, ec);
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
  setIdle(true);
  advance();
}

// From the queue: this connection's turn.
void Conn::beginHandshake() {
  waitingHandshake_ = false;
  inHandshake_ = true;
  ++loop_.handshakes;
  advance();
}

// The handshake is over (done, failed or cut off): the next connection waiting gets
// its place.
void Conn::endHandshake() {
  if (!inHandshake_) return;
  inHandshake_ = false;
  --loop_.handshakes;
  while (!loop_.waiting.empty()) {
    auto next = std::move(loop_.waiting.front());
    loop_.waiting.pop_front();
    if (!next->ended_) {
      asio::post(loop_.io, [next] {
        if (!next->ended_) next->beginHandshake();
      });
      return;
    }
  }
}

bool Conn::makeSsl() {
  const BIO_METHOD* m = ConnBio::method();
  SSL* ssl = m ? SSL_new(srv_->sslContext()) : nullptr;
  if (!ssl) return false;
  BIO* b = BIO_new(m);
  if (!b) {
    SSL_free(ssl);
    return false;
  }
  BIO_set_data(b, this);
  BIO_set_init(b, 1);
  SSL_set_bio(ssl, b, b);  // one reference serves both directions
  ssl_ = ssl;
  return true;
}

Next Conn::handshake() {
  if (timedOut_ || closing_) return Next::close;
  if (!inHandshake_) {
    // A handshake place is taken once the client's first bytes are there (or its end):
    // a silent connection holds none.
    char b;
    error_code ec;
    sock_.receive(asio::buffer(&b, 1), Socket::message_peek, ec);
    if (wouldBlock(ec)) return Next::read;
    if (loop_.handshakes >= loop_.maxHandshakes) {
      waitingHandshake_ = true;
      loop_.waiting.push_back(shared_from_this());
      return Next::wait;
    }
    inHandshake_ = true;
    ++loop_.handshakes;
  }
  if (!ssl_ && !makeSsl()) return Next::close;
  int rc = SSL_accept(ssl_);
  if (rc == 1) {
    const unsigned char* proto = nullptr;
    unsigned int plen = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &plen);
    bool h2 = plen == 2 && std::memcmp(proto, "h2", 2) == 0;
    handshaken_ = true;
    transportStats().negotiated(h2_ = h2, 1);
    endHandshake();
    session_ = h2 ? makeHttp2(*this) : makeHttp1(*this);
    return session_ ? Next::again : Next::close;
  }
  int err = SSL_get_error(ssl_, rc);
  ERR_clear_error();
  return err == SSL_ERROR_WANT_READ ? Next::read : Next::close;
}

void Conn::advance() {
  turnEnd_ = Clock::now() + kTurnTime;
  for (int i = 0; i < kStepsPerTurn; ++i) {
    if (ended_) return;
    Next n;
    // Nothing a client sends may end the process: whatever a parser or library throws
    // ends this connection only.
    try {
      n = handshaken_ ? session_->step() : handshake();
    } catch (const std::exception& e) {
      logf("WARNING: http: connection from {} ended: {}", remoteAddr_, e.what());
      n = Next::close;
    }
    if (n != Next::again) {
      onStep(n);
      return;
    }
  }
  post([this] { advance(); });
}

void Conn::onStep(Next n) {
  if (ended_) return;
  auto self = shared_from_this();
  switch (n) {
    case Next::read:
      if (!sendQueued()) return closeNow();
      if (queued() > 0) {
        waitWritable([self](bool ok) { ok ? self->onStep(Next::read) : self->closeNow(); });
        return;
      }
      if (raCap_ <= kReadFirst) releaseBuffers();  // a large one stays a moment (see trimIfWaiting)
      // A wait cut short (a deadline, shutdown) comes back here too: the step says why.
      waitReadable([self](bool) { self->advance(); });
      return;
    case Next::write:
      if (!sendQueued()) return closeNow();
      if (queued() == 0) return post([this] { advance(); });
      waitWritable([self](bool ok) { ok ? self->advance() : self->closeNow(); });
      return;
    case Next::again:
      return post([this] { advance(); });
    case Next::thread:
      return runThreadStep();
    case Next::close:
      return finish(false);
    case Next::linger:
      return finish(true);
    case Next::wait:
      return;
  }
}

void Conn::runThreadStep() {
  onThread_ = true;
  setIdle(false);
  auto self = shared_from_this();
  bool started = srv_->runTask([self] {
    Next n;
    try {
      n = self->session_->stepThread();
    } catch (const std::exception& e) {
      logf("WARNING: http: connection from {} ended: {}", self->remoteAddr_, e.what());
      n = Next::close;
    }
    asio::post(self->loop_.io, [self, n] {
      self->onThread_ = false;
      self->onStep(n);
    });
  });
  if (!started) {
    onThread_ = false;
    srv_->refusedThreads().note(remoteAddr_);
    closeNow();
  }
}

void Conn::finish(bool linger) {
  if (ended_) return;
  if (linger && !lingering_) {
    lingering_ = true;
    SSL_shutdown(ssl_);  // close_notify joins the queue
    ERR_clear_error();
  }
  if (!sendQueued()) return closeNow();
  if (queued() > 0) {
    // A client that does not read what is left is not waited for long.
    if (!closingSend_) {
      closingSend_ = true;
      setDeadline(Clock::now() + srv_->limits().headerTimeout);
    }
    auto self = shared_from_this();
    waitWritable([self, linger](bool ok) { ok ? self->finish(linger) : self->closeNow(); });
    return;
  }
  if (!linger) return closeNow();
  lingerThenClose();
}

// Closes our side and drains what the client still sends for a short while, so that
// it reads our reply before the connection is torn down.
void Conn::lingerThenClose() {
  error_code ec;
  sock_.shutdown(Socket::shutdown_send, ec);
  auto self = shared_from_this();
  if (!linger_) {
    linger_ = std::make_unique<asio::steady_timer>(loop_.io);
    linger_->expires_after(kLingerTime);
    linger_->async_wait([self](const error_code& e) {
      error_code ignored;
      if (!e) self->sock_.cancel(ignored);
    });
  }
  waitReadable([self](bool ok) {
    if (!ok || self->ended_) return self->closeNow();
    char scratch[16 * 1024];
    for (;;) {
      error_code e;
      self->sock_.read_some(asio::buffer(scratch), e);
      if (wouldBlock(e)) return self->lingerThenClose();
      if (e) return self->closeNow();
    }
  });
}

void Conn::closeNow() {
  if (ended_) return;
  ended_ = true;
  endHandshake();
  if (linger_) linger_->cancel();
  error_code ec;
  sock_.shutdown(Socket::shutdown_both, ec);
  sock_.close(ec);
  releaseBuffers();  // the session stays until the last handler lets the connection go
}

void Conn::releaseBuffers() {
  if (raPos_ == raEnd_) {
    ra_.reset();
    raPos_ = raEnd_ = raCap_ = 0;
    raFull_ = false;
  }
  if (queued() == 0) {
    std::string().swap(out_);
    outOff_ = 0;
  }
}

void Conn::expireIfDue(Clock::time_point now) {
  if (ended_ || timedOut_ || onThread_ || now.time_since_epoch().count() < deadline_.load()) return;
  timedOut_ = true;
  if (waitingHandshake_) return closeNow();  // it never had its turn
  error_code ec;
  sock_.cancel(ec);
}

void Conn::evict() {
  if (ended_ || served_) return;
  closeNow();
}

void Conn::beginShutdown() {
  closing_ = true;
  if (ended_) return;
  if (waitingHandshake_) return closeNow();
  if (idle_ && !onThread_) {
    error_code ec;
    sock_.cancel(ec);  // its wait for the next request ends; the step sees why
  }
  if (session_) session_->wake();
}

void Conn::forceClose() {
  closing_ = true;
  if (ended_) return;
  error_code ec;
  sock_.shutdown(Socket::shutdown_both, ec);  // an owning thread's wait ends
  if (!onThread_) sock_.cancel(ec);
}

void Conn::post(std::function<void()> fn) {
  asio::post(loop_.io, [self = shared_from_this(), fn = std::move(fn)] {
    if (!self->ended_) fn();
  });
}

std::function<void()> Conn::poster(std::function<void()> fn) {
  return [self = shared_from_this(), fn = std::move(fn)] { self->post(fn); };
}

void Conn::waitReadable(std::function<void(bool)> fn) {
  waitingRead_ = true;
  sock_.async_wait(Socket::wait_read, [self = shared_from_this(), fn = std::move(fn)](const error_code& ec) {
    self->waitingRead_ = false;
    fn(!ec);
  });
}

void Conn::trimIfWaiting() {
  if (waitingRead_ && !onThread_) releaseBuffers();
}

void Conn::waitWritable(std::function<void(bool)> fn) {
  sock_.async_wait(Socket::wait_write, [self = shared_from_this(), fn = std::move(fn)](const error_code& ec) { fn(!ec); });
}

bool Conn::waitOnThread(bool forWrite) {
  {
    std::lock_guard lk(waitMu_);
    waitDone_ = false;
  }
  asio::post(loop_.io, [self = shared_from_this(), forWrite] {
    auto done = [self](const error_code& ec) {
      std::lock_guard lk(self->waitMu_);
      self->waitDone_ = true;
      self->waitOk_ = !ec;
      self->waitCv_.notify_one();
    };
    if (self->ended_) return done(asio::error::operation_aborted);
    self->sock_.async_wait(forWrite ? Socket::wait_write : Socket::wait_read, done);
  });
  std::unique_lock lk(waitMu_);
  waitCv_.wait(lk, [&] { return waitDone_; });
  return waitOk_;
}

// One read from the socket, without waiting: 1 with what came in `got`; 0 with `retry`
// set when nothing is there yet; 0 at the end of the stream or on an error, after which
// nothing more comes. (A peer's end without close_notify reads as a clean end; a body
// cut short is still caught by its framing.)
int Conn::readSocket(char* into, size_t n, size_t* got, bool& retry) {
  error_code ec;
  size_t r = sock_.read_some(asio::buffer(into, n), ec);
  if (wouldBlock(ec)) {
    retry = true;
    return 0;
  }
  if (ec) {
    eof_ = true;
    return 0;
  }
  *got = r;
  return 1;
}

int Conn::bioRead(char* out, size_t n, size_t* got, bool& retry) {
  *got = 0;
  if (!handshaken_ && raPos_ == raEnd_) {
    // Before the handshake completes, straight into the TLS layer's buffer and no
    // further than the bound: past it the handshake reads an end of stream, and fails.
    if (eof_ || handshakeBytes_ >= kHandshakeBytes) return 0;
    int rc = readSocket(out, std::min(n, kHandshakeBytes - handshakeBytes_), got, retry);
    handshakeBytes_ += *got;
    return rc;
  }
  if (raPos_ == raEnd_) {
    if (eof_) return 0;
    // Small at first; once a read fills it, the client sends in bulk: large from then
    // on, until the connection next waits with nothing in it.
    if (!ra_ || (raFull_ && raCap_ < kReadAhead)) {
      raCap_ = ra_ ? kReadAhead : kReadFirst;
      ra_ = std::make_unique_for_overwrite<char[]>(raCap_);
    }
    raPos_ = raEnd_ = 0;
    size_t r = 0;
    int rc = readSocket(ra_.get(), raCap_, &r, retry);
    raFull_ = r == raCap_;
    if (!rc) return 0;
    raEnd_ = r;
  }
  size_t k = std::min(n, raEnd_ - raPos_);
  std::memcpy(out, ra_.get() + raPos_, k);
  raPos_ += k;
  *got = k;
  return 1;
}

int Conn::bioWrite(const char* in, size_t n) {
  if (writeBroken_) return 0;
  if (queued() == 0) {
    out_.clear();
    outOff_ = 0;
    error_code ec;
    size_t w = sock_.write_some(asio::buffer(in, n), ec);
    if (ec && !wouldBlock(ec)) {
      writeBroken_ = true;
      return 0;
    }
    if (ec) w = 0;
    in += w;
    n -= w;
  }
  out_.append(in, n);
  return 1;
}

bool Conn::sendQueued() {
  while (queued() > 0 && !writeBroken_) {
    error_code ec;
    size_t w = sock_.write_some(asio::buffer(out_.data() + outOff_, queued()), ec);
    if (wouldBlock(ec)) break;
    if (ec) writeBroken_ = true;
    outOff_ += w;
  }
  if (queued() == 0) {
    out_.clear();
    outOff_ = 0;
  } else if (outOff_ > out_.size() / 2) {
    out_.erase(0, outOff_);
    outOff_ = 0;
  }
  return !writeBroken_;
}

Error Conn::drainOnThread(size_t upTo) {
  while (queued() > upTo) {
    if (!sendQueued()) return Error::make("write: connection broken");
    if (queued() > upTo && !waitOnThread(true)) return Error::make("write: connection closed");
  }
  return {};
}

Result<size_t> Conn::tryRead(char* buf, size_t n) {
  size_t got = 0;
  int rc = SSL_read_ex(ssl_, buf, n, &got);
  if (rc == 1) return got;
  int err = SSL_get_error(ssl_, rc);
  if (err == SSL_ERROR_WANT_READ) return ErrWouldBlock;
  if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
    ERR_clear_error();
    return size_t{0};
  }
  return Error::make("read: " + sslErrorText());
}

Result<size_t> Conn::readSome(char* buf, size_t n) {
  for (;;) {
    auto r = tryRead(buf, n);
    if (!onThread_ || r.ok() || !r.error().is(ErrWouldBlock)) return r;
    if (!waitOnThread(false)) return Error::make("read: connection closed");
  }
}

Error Conn::writeAll(const char* data, size_t n) {
  while (n > 0) {
    size_t k = std::min(n, kWriteSlice);
    size_t done = 0;
    if (SSL_write_ex(ssl_, data, k, &done) != 1) {
      ERR_clear_error();
      return Error::make("write: connection broken");
    }
    data += done;
    n -= done;
    if (onThread_ && queued() >= kOutHigh)
      if (Error e = drainOnThread(kOutHigh / 2)) return e;
  }
  if (writeBroken_) return Error::make("write: connection broken");
  return {};
}

Error Conn::drain() { return onThread_ ? drainOnThread(0) : Error{}; }

}  // namespace tarrow::http
