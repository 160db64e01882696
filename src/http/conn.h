// One accepted TLS connection, shared by the HTTP/1.1 and HTTP/2 sessions, and the
// hooks the listener uses to close it: during shutdown, and when a deadline passes
// (the header deadline and the idle limit; never while a request is in progress).
//
// Thread-safety: the connection runs on one thread at a time (a pool thread while it
// works, none while it is parked), and only that thread uses the SSL object. The
// deadline and the shutdown state are guarded by mu.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/http.h"
#include "util/error.h"

namespace tarrow::http {

class HttpsServer;

// What a session keeps while its connection is parked (the HTTP/2 session).
struct SessionState {
  virtual ~SessionState() = default;
};

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  Conn(HttpsServer* srv, int fd, std::string remoteAddr, std::string ip)
      : srv_(srv), fd_(fd), remoteAddr_(std::move(remoteAddr)), ip_(std::move(ip)) {}

  HttpsServer& server() const { return *srv_; }
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  // Creates the connection's TLS object, reading through the connection's read-ahead
  // buffer. False when OpenSSL cannot.
  bool makeSsl(SSL_CTX* ctx);
  // Raw bytes read from the socket that the TLS layer has not taken yet.
  bool readAheadHeld() const { return ra_.pos < ra_.end; }
  // Whether bytes wait without asking the socket: in the TLS layer (whole records or
  // part of one) or read ahead of it.
  bool inputBuffered() const { return SSL_has_pending(ssl_) || readAheadHeld(); }
  // Gives the read-ahead buffer back when it holds nothing: the connection parks.
  void releaseReadBuffer();
  const std::string& remoteAddr() const { return remoteAddr_; }
  // Set once after the handshake. Touched only by the thread running the connection.
  bool handshaken() const { return handshaken_; }
  bool http2() const { return http2_; }
  void setHandshaken(bool http2) {
    handshaken_ = true;
    http2_ = http2;
  }
  SessionState* state() const { return state_.get(); }
  void setState(std::unique_ptr<SessionState> s) { state_ = std::move(s); }
  const std::string& ip() const { return ip_; }
  const Handler& handler() const;
  // Whether the request may run on the connection's thread.
  bool quick(const Request& r) const;

  // Blocking I/O on a blocking socket. readSome returns 0 at a clean end of stream
  // (and when a deadline closed the connection: see timedOut).
  Result<size_t> readSome(char* buf, size_t n);
  Error writeAll(const char* data, size_t n);

  // Idle: waiting for the first byte of the next request (HTTP/1.1). Returns false when
  // the server is closing, in which case the connection must end.
  bool setIdle(bool idle);
  // True once the server has begun shutting down.
  bool closing();

  // The connection must show progress by `at` (a complete request header, or a new
  // stream) or be closed; clearDeadline while a request is in progress.
  void setDeadline(Clock::time_point at);
  void clearDeadline() { setDeadline(Clock::time_point::max()); }
  // Called by the listener's timer: ends the receive side of a connection whose
  // deadline has passed, so that a blocked read returns. True when it did so now.
  bool expireIfDue(Clock::time_point now);
  bool timedOut();

  // Called by the listener: end the connection at the next quiet moment (idle ones at
  // once), or by force.
  void beginShutdown();
  void forceClose();
  // The session installs a waker that beginShutdown and the deadline call (the HTTP/2
  // event loop).
  void setWaker(std::function<void()> waker);

 private:
  HttpsServer* const srv_;
  const int fd_;
  SSL* ssl_ = nullptr;
  const std::string remoteAddr_;
  const std::string ip_;
  bool handshaken_ = false;
  bool http2_ = false;
  std::unique_ptr<SessionState> state_;
  // Raw bytes read from the socket ahead of the TLS layer: one recv takes up to the
  // buffer's size, so a bulk transfer costs one system call per many records instead
  // of one per record. Allocated on first use, given back while parked; like the SSL
  // object, used only by the thread running the connection.
  struct ReadAhead {
    std::unique_ptr<char[]> buf;
    size_t pos = 0;
    size_t end = 0;
    bool eof = false;
  } ra_;
  friend struct ReadAheadBio;

  std::mutex mu_;  // guards the members below
  bool idle_ = false;
  bool closing_ = false;
  bool timedOut_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::function<void()> waker_;
};

// readSome on a non-blocking socket with nothing to read yet.
extern const Error ErrWouldBlock;

void setBlocking(int fd, bool blocking);

// Whether bytes wait to be read (in the TLS buffer or on the socket).
bool inputWaiting(Conn& c);

// The sessions: each returns false when the connection is done, true when it waits
// for its next bytes with no request in progress (it is parked, then called again).
bool serveHttp1(Conn& c);
bool serveHttp2(Conn& c);

// Text of the current OpenSSL error queue (and clears it).
std::string sslErrorText();

}  // namespace tarrow::http
