// The HTTPS listener: TLS from an in-memory certificate, ALPN offering h2 and
// http/1.1, one thread per connection. An HTTP/1.1 connection runs its handler on its
// own thread; an HTTP/2 connection runs an event loop on its thread and each stream's
// handler on a thread of its own, so a handler that blocks for minutes stalls neither
// other connections nor other streams. There are no read, write, header or idle
// time-outs.
//
// Thread-safety: listen/serve are called from one thread; shutdown from any thread.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "http/http.h"
#include "util/error.h"

namespace tarrow::http {

class Conn;

// An SSL_CTX for serving with this certificate chain (DER, leaf first) and key.
Result<std::shared_ptr<SSL_CTX>> makeServerContext(const std::vector<std::string>& chainDER,
                                                   EVP_PKEY* key);

// The error serve returns after shutdown.
extern const Error ErrServerClosed;

class HttpsServer {
 public:
  // `quick` tells which requests are answered at once from memory; an HTTP/2 stream
  // without a body for which it says yes runs on the connection's thread instead of a
  // thread of its own.
  HttpsServer(Handler handler, std::shared_ptr<SSL_CTX> ctx,
              std::function<bool(const Request&)> quick = nullptr);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Binds and listens on addr ("host:port", ":port", "[v6]:port").
  Error listen(const std::string& addr);
  // Accepts connections until shutdown; returns ErrServerClosed then, or the error
  // that stopped accepting.
  Error serve();
  Error listenAndServe(const std::string& addr);

  // Stops accepting, closes idle connections, lets requests in progress finish until
  // the deadline, then closes every connection. Returns an error when the deadline
  // passed with connections still open.
  Error shutdown(std::chrono::milliseconds deadline);

  // The bound port (after listen).
  int port() const { return port_; }

 private:
  friend class Conn;
  void runConnection(int fd, std::string remoteAddr);
  void connectionEnded(Conn* c);

  // Constant after construction.
  const Handler handler_;
  const std::shared_ptr<SSL_CTX> ctx_;
  const std::function<bool(const Request&)> quick_;

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> closing_{false};

  std::mutex mu_;  // guards conns_
  std::condition_variable connsCv_;
  std::set<Conn*> conns_;
};

}  // namespace tarrow::http
