// One accepted TLS connection, shared by the HTTP/1.1 and HTTP/2 sessions, and the
// hooks the listener uses to close it during shutdown.
//
// Thread-safety: the SSL object is used only by the connection's own thread. State
// changes for shutdown are guarded by mu.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <mutex>
#include <string>

#include "http/http.h"
#include "util/error.h"

namespace tarrow::http {

class HttpsServer;

class Conn {
 public:
  Conn(HttpsServer* srv, int fd, SSL* ssl, std::string remoteAddr, const Handler& handler,
       const std::function<bool(const Request&)>& quick)
      : srv_(srv), fd_(fd), ssl_(ssl), remoteAddr_(std::move(remoteAddr)), handler_(handler), quick_(quick) {}

  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  const std::string& remoteAddr() const { return remoteAddr_; }
  const Handler& handler() const { return handler_; }
  // Whether the request may run on the connection's thread.
  bool quick(const Request& r) const { return quick_ && quick_(r); }

  // Blocking I/O on a blocking socket. readSome returns 0 at a clean end of stream.
  Result<size_t> readSome(char* buf, size_t n);
  Error writeAll(const char* data, size_t n);

  // Idle: waiting for the first byte of the next request (HTTP/1.1). Returns false when
  // the server is closing, in which case the connection must end.
  bool setIdle(bool idle);
  // True once the server has begun shutting down.
  bool closing();

  // Called by the listener: end the connection at the next quiet moment (idle ones at
  // once), or by force.
  void beginShutdown();
  void forceClose();
  // The session installs a waker that beginShutdown calls (the HTTP/2 event loop).
  void setWaker(std::function<void()> waker);

 private:
  HttpsServer* const srv_;
  const int fd_;
  SSL* const ssl_;
  const std::string remoteAddr_;
  const Handler& handler_;
  const std::function<bool(const Request&)>& quick_;

  std::mutex mu_;  // guards the members below
  bool idle_ = false;
  bool closing_ = false;
  std::function<void()> waker_;
};

// The sessions: each returns when the connection is done.
void serveHttp1(Conn& c);
void serveHttp2(Conn& c);

// Text of the current OpenSSL error queue (and clears it).
std::string sslErrorText();

}  // namespace tarrow::http
