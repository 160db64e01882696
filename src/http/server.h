// The HTTPS listener: TLS from an in-memory certificate, ALPN offering h2 and
// http/1.1. Connections run on a few event loops (one per core): the handshake,
// request headers, quick requests and the HTTP/2 frame loop cost no thread of their
// own. An HTTP/1.1 request whose handler may block runs on a thread of the server's
// pool (Workers), as does each such HTTP/2 stream, so a handler that blocks for
// minutes stalls neither other connections nor other streams.
//
// Every cost a client can cause is bounded (see Limits): connections per client
// address and in total, handler threads across the server, header size, buffered
// bytes per stream. Time limits apply only where no request is in progress: the time
// to deliver a complete request header, and idle keep-alive connections. A transfer
// in progress is never cut off. Refusals are logged at most once a minute per kind.
//
// Thread-safety: listen/serve are called from one thread; shutdown from any thread.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "http/stats.h"
#include "http/workers.h"
#include "util/error.h"

namespace tarrow::http {

class Conn;

// An SSL_CTX for serving with this certificate chain (DER, leaf first) and key.
Result<std::shared_ptr<SSL_CTX>> makeServerContext(const std::vector<std::string>& chainDER,
                                                   EVP_PKEY* key);

// The error serve returns after shutdown.
extern const Error ErrServerClosed;

// What one client, and all of them together, may hold. The program uses the
// defaults; tests shorten them.
struct Limits {
  // A connection must deliver a complete request header within this time of its
  // accept or of the end of its previous reply.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(60);
  // An HTTP/2 connection with no stream open is closed after this time.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  // Handlers running on threads of their own, across the whole server. Beyond it a
  // new HTTP/2 stream is refused (REFUSED_STREAM), an HTTP/1.1 request answered 503.
  size_t maxHandlers = 200;
  // Of those, what one client address may hold, and what requests that carry no
  // credentials (no Authorization, no Cookie) may hold together: slow clients cannot
  // take the slots that others need.
  size_t maxHandlersPerAddr = 32;
  size_t maxAnonymousHandlers = 64;
  size_t maxConnsPerAddr = 256;
  // Connections in total; 0 sizes it from the descriptor limit.
  size_t maxConns = 0;
  // TLS handshakes in progress at once; connections beyond wait unread for a place.
  size_t maxHandshakes = 2048;
  // Event loops; 0 runs one per core.
  size_t loops = 0;
};

// Counts refusals of one kind and writes them to the process log at most once per
// interval, with the number refused since the last line.
class RefusalLog {
 public:
  explicit RefusalLog(std::string what, std::optional<TransportStats::Refusal> kind = {})
      : what_(std::move(what)), kind_(kind) {}
  void note(const std::string& detail);

 private:
  const std::string what_;
  const std::optional<TransportStats::Refusal> kind_;  // counted in transportStats()
  std::mutex mu_;  // guards the members below
  std::chrono::steady_clock::time_point last_{};
  bool logged_ = false;
  uint64_t suppressed_ = 0;
};

struct Loop;

class HttpsServer {
 public:
  // `dispatch` tells which requests are answered at once from memory (such a request
  // without a body runs on the loop that read it instead of a thread of its own) and
  // which take only a small body (read whole on the loop before a thread is given).
  HttpsServer(Handler handler, std::shared_ptr<SSL_CTX> ctx,
              std::function<Dispatch(const Request&)> dispatch = nullptr, Limits limits = {});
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
  // the deadline, then closes every connection. Returns once every connection has
  // released its socket and TLS state, or an error when the deadline passed with
  // requests still running (their connections are closed; they end on their own).
  Error shutdown(std::chrono::milliseconds deadline);

  // The bound port (after listen).
  int port() const { return port_; }
  const Limits& limits() const { return limits_; }

  // A handler slot for a request from client address `ip` (`anonymous`: it carries no
  // credentials, see anonymous()): granted, or refused because maxHandlers are running
  // (full) or because the address or the anonymous requests hold their share (share:
  // a slot may come free for it soon). Refused for its share, `onFree` (when given) is
  // kept and called once, from the thread that frees one, when a slot of the kind that
  // refused it comes free (one always does: that kind holds slots): it must only post
  // to its loop. Each granted is paired with
  // one endHandler with the same arguments.
  enum class Slot { granted, full, share };
  Slot beginHandler(const std::string& ip, bool anonymous, std::function<void()> onFree = {});
  void endHandler(const std::string& ip, bool anonymous);
  static bool anonymous(const Request& r) { return !r.headers.has("Authorization") && !r.headers.has("Cookie"); }
  // Runs a task on the server's pool; false when no thread could be started.
  bool runTask(std::function<void()> task) { return pool_.run(std::move(task)); }
  RefusalLog& refusedHandlers() { return refusedHandlers_; }
  RefusalLog& refusedResets() { return refusedResets_; }
  RefusalLog& protocolErrors() { return protocolErrors_; }
  RefusalLog& refusedThreads() { return refusedThreads_; }
  // Pool threads running a request now.
  size_t TEST_busyThreads() { return pool_.busy(); }

  // For the connections.
  const Handler& handler() const { return handler_; }
  bool isClosing() const { return closing_; }
  Dispatch dispatch(const Request& r) const { return dispatch_ ? dispatch_(r) : Dispatch(); }
  SSL_CTX* sslContext() const { return ctx_.get(); }
  void connectionEnded(const std::string& ip, bool timedOut);

 private:
  void acceptNext();
  void admit(boost::asio::ip::tcp::socket sock, Loop& loop);
  // On `loop`, at the connection limit: the oldest connection there that has yet to
  // send a complete request gives way to `c`; without one, `c` is refused.
  void evictFor(const std::shared_ptr<Conn>& c, Loop& loop);
  void sweep(size_t i);  // a loop's timer: deadlines, and memory trimming on the first
  void eachConn(std::function<void(Conn&)> fn);  // on each connection's loop
  void stopAccepting(Error why);

  // Constant after construction.
  const Handler handler_;
  const std::shared_ptr<SSL_CTX> ctx_;
  const std::function<Dispatch(const Request&)> dispatch_;
  Limits limits_;

  int port_ = 0;
  std::atomic<bool> closing_{false};
  std::mutex slotMu_;  // guards the handler counts and the waiters for a slot
  size_t handlers_ = 0;
  size_t anonymousHandlers_ = 0;
  std::map<std::string, size_t> handlersByAddr_;
  // Requests refused for their share, woken when a slot of that kind comes free.
  std::map<std::string, std::vector<std::function<void()>>> slotWaiters_;  // by address
  std::vector<std::function<void()>> anonymousWaiters_;
  std::atomic<uint64_t> ended_{0};  // connections ended, for the memory trim
  uint64_t trimmedAt_ = 0;          // first loop only
  std::chrono::steady_clock::time_point lastTrim_;
  size_t nextLoop_ = 0;  // first loop only: where the next connection goes

  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  size_t open_ = 0;                        // connections open
  std::map<std::string, size_t> perAddr_;  // open connections by client IP
  size_t evicting_ = 0;  // admitted over the limit, each waiting for a connection to give way
  bool acceptStopped_ = false;
  Error acceptError_;

  RefusalLog refusedAddr_{"connections refused: too many from one address", TransportStats::perAddress};
  RefusalLog refusedTotal_{"connections refused: connection limit reached", TransportStats::totalLimit};
  RefusalLog refusedThreads_{"connections refused: no thread could be started"};
  RefusalLog refusedHandlers_{"requests refused: handler limit reached", TransportStats::handlerLimit};
  RefusalLog refusedResets_{"HTTP/2 connections ended: streams reset too fast", TransportStats::resetRate};
  RefusalLog protocolErrors_{"HTTP/2 connections ended: protocol error or flood"};
  RefusalLog noDescriptors_{"out of descriptors"};
  RefusalLog timedOut_{"connections closed: no complete request header in time, or idle"};
  RefusalLog evicted_{"connections closed to make room: connection limit reached"};

  // Declared after what connections touch as they end: loops are torn down first.
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> sweeps_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<boost::asio::steady_timer> acceptRetry_;
  std::vector<std::thread> loopThreads_;
  Workers pool_;
};

}  // namespace tarrow::http
