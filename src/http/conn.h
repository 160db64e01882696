// One accepted TLS connection, shared by the HTTP/1.1 and HTTP/2 sessions.
//
// A connection lives on one event loop (one Boost.Asio io_context run by one thread).
// Everything it does without a handler (the handshake, reading request headers, quick
// requests, the HTTP/2 frame loop, deadlines) runs there and never waits: it says what
// it waits for (Next) and the loop comes back when that is at hand. A request whose
// handler may block runs on a thread of the server's pool, which owns the connection
// until the handler is done (HTTP/1.1); its reads and writes then wait on the loop
// (the thread posts the wait and sleeps until the loop says the socket is ready).
//
// TLS runs over the connection's own buffers, never on the socket directly: raw bytes
// are read ahead in large pieces (one system call per many records of a bulk upload),
// and what the socket does not take at once is queued. OpenSSL never sees two threads
// on one SSL object: the loop uses it, or the one thread that owns the connection.
//
// Thread-safety: as above; closing(), timedOut(), setDeadline() and the shutdown calls
// may come from any thread.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "util/error.h"

namespace tarrow::http {

class HttpsServer;
class Conn;

// What a session step asks for next.
enum class Next {
  read,    // wait for the client's next bytes (what is queued to send goes first)
  write,   // wait until what is queued has gone, then step again
  thread,  // the next step may block: run stepThread on a thread of the pool
  again,   // step again at once (after other work on the loop had its turn)
  close,   // end the connection once what is queued has gone
  linger,  // as close, but drain what the client still sends for a moment first
  wait,    // nothing now: the session arranged its own wake-up (HTTP/2)
};

// The protocol spoken on a connection once its handshake is done.
class Session {
 public:
  virtual ~Session() = default;
  // On the loop: takes in what has arrived, answers what it can at once.
  virtual Next step() = 0;
  // On a pool thread that owns the connection, after step said Next::thread.
  virtual Next stepThread() { return Next::close; }
  // On the loop: the server is shutting down or a deadline passed.
  virtual void wake() {}
};

// What both sessions hold to before a handler runs. A small body (a route that takes at
// most kBodyOnLoop) comes in whole on the loop within kBodyTime; a request beyond its
// client's share of handler slots waits, holding no thread, until the server says a
// slot of its kind came free (HttpsServer::beginHandler).
constexpr int64_t kBodyOnLoop = 64 * 1024;
constexpr auto kBodyTime = std::chrono::seconds(30);

std::unique_ptr<Session> makeHttp1(Conn& c);
std::unique_ptr<Session> makeHttp2(Conn& c);

// One event loop: an io_context run by a thread of its own, and the connections on it
// (for their deadlines and for shutdown).
struct Loop {
  boost::asio::io_context io{1};
  std::thread::id thread;  // set before the loop runs
  // Loop thread only. Connections in the order they came (the oldest first).
  std::vector<std::weak_ptr<Conn>> conns;
  // Handshakes in progress, at most maxHandshakes; the connections beyond wait their
  // turn unread, their bytes in the system's socket buffers rather than ours. (Those
  // that ended while waiting leave at the next sweep.)
  size_t handshakes = 0;
  size_t maxHandshakes = 0;
  std::deque<std::shared_ptr<Conn>> waiting;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Clock = std::chrono::steady_clock;
  using Socket = boost::asio::ip::tcp::socket;

  Conn(HttpsServer* srv, Loop& loop, Socket sock, std::string remoteAddr, std::string ip);
  ~Conn();  // the server forgets the connection

  HttpsServer& server() const { return *srv_; }
  Loop& loop() const { return loop_; }
  const std::string& remoteAddr() const { return remoteAddr_; }
  const std::string& ip() const { return ip_; }
  const Handler& handler() const;
  // What the server says of the request before its handler runs.
  Dispatch dispatch(const Request& r) const;

  // Starts the handshake (on the loop).
  void start();
  // On the loop: runs the connection's steps until one waits.
  void advance();
  // Whether this connection has had the loop long enough for one turn: a step that
  // could go on (pipelined requests, input in bulk) lets the other connections of its
  // loop have theirs first (Next::again), so that no client's work holds up another's.
  bool turnOver() const { return Clock::now() >= turnEnd_; }

  // TLS input. On the loop readSome never waits: ErrWouldBlock when no whole record is
  // at hand. On the owning thread it waits for bytes. 0 at a clean end of stream.
  Result<size_t> readSome(char* buf, size_t n);
  // Never waits, wherever it runs.
  Result<size_t> tryRead(char* buf, size_t n);
  // TLS output. On the loop it queues what the socket does not take at once; on the
  // owning thread it waits while much is queued.
  Error writeAll(const char* data, size_t n);
  // On the owning thread: waits until everything queued has gone.
  Error drain();
  // Bytes encrypted and not yet sent.
  size_t queued() const { return out_.size() - outOff_; }
  // On the loop: sends what the socket takes now. False when the socket is broken.
  bool sendQueued();
  // On the loop: `fn(ok)` runs on the loop once the socket is readable or writable, or
  // with ok false when the wait was cancelled (a deadline, shutdown, the end).
  void waitReadable(std::function<void(bool)> fn);
  void waitWritable(std::function<void(bool)> fn);
  // Runs `fn` on the loop later (from any thread); nothing after the connection ended.
  void post(std::function<void()> fn);
  // A callable for any thread that posts `fn` to the loop. It holds the connection
  // until it is called: a connection that waits for nothing else stays for it.
  std::function<void()> poster(std::function<void()> fn);
  bool onLoopThread() const;

  // Idle: no request in progress. Shutdown closes an idle connection at once.
  void setIdle(bool idle) { idle_ = idle; }
  bool closing() const { return closing_.load(); }
  // The connection must show progress by `at` (a complete request header, or a new
  // stream) or be closed; clearDeadline while a request is in progress.
  void setDeadline(Clock::time_point at) { deadline_ = at.time_since_epoch().count(); }
  void clearDeadline() { setDeadline(Clock::time_point::max()); }
  bool timedOut() const { return timedOut_.load(); }

  // From the loop's sweep: past its deadline, the connection stops reading (a wait for
  // input ends); its session then says why (408, GOAWAY) and ends it.
  void expireIfDue(Clock::time_point now);
  // On the loop: end at the next quiet moment (idle connections at once), or at once.
  void beginShutdown();
  void forceClose();
  // Whether the client has yet to send a complete request: such a connection gives
  // way to a new one when the server is full.
  bool neverServed() const { return !served_; }
  bool ended() const { return ended_; }
  void setServed() { served_ = true; }
  // On the loop: gives way to a new connection (logged by the caller).
  void evict();
  // From the loop's sweep: a connection waiting for input gives its empty buffers
  // back (kept meanwhile, so that requests back to back do not allocate them anew).
  void trimIfWaiting();

 private:
  friend struct ConnBio;
  void onStep(Next n);   // loop: acts on what a step asked for
  Next handshake();
  void beginHandshake();
  void endHandshake();
  void runThreadStep();
  void finish(bool linger);
  void lingerThenClose();
  void closeNow();
  bool makeSsl();
  void releaseBuffers();
  // Owning thread: sleeps until the socket is ready (false: cancelled or closed).
  bool waitOnThread(bool forWrite);
  Error drainOnThread(size_t upTo);
  // The BIO side: raw bytes from the socket, raw bytes to it.
  int readSocket(char* into, size_t n, size_t* got, bool& retry);
  int bioRead(char* out, size_t n, size_t* got, bool& retry);
  int bioWrite(const char* in, size_t n);

  HttpsServer* const srv_;
  Loop& loop_;
  Socket sock_;
  const std::string remoteAddr_;
  const std::string ip_;
  SSL* ssl_ = nullptr;
  bool handshaken_ = false;
  bool h2_ = false;  // the handshake chose HTTP/2
  bool inHandshake_ = false;      // holds one of its loop's handshake places
  bool waitingHandshake_ = false; // waits in its loop's queue for a place
  size_t handshakeBytes_ = 0;     // raw bytes read before the handshake completed
  std::atomic<bool> served_{false};
  std::unique_ptr<Session> session_;
  bool onThread_ = false;  // a pool thread owns the connection
  bool waitingRead_ = false;  // loop: a wait for input is pending
  Clock::time_point turnEnd_;  // loop: when the current turn is over
  bool ended_ = false;     // loop: closed; nothing more is done
  bool lingering_ = false;    // close_notify sent; draining the client's rest
  bool closingSend_ = false;  // sending the rest before closing, against a deadline

  // Raw bytes read ahead of the TLS layer; allocated on first use, given back while
  // the connection waits with nothing in it.
  std::unique_ptr<char[]> ra_;
  size_t raCap_ = 0;
  size_t raPos_ = 0, raEnd_ = 0;
  bool raFull_ = false;  // the last read filled the buffer
  bool eof_ = false;
  // Encrypted bytes the socket has not taken yet.
  std::string out_;
  size_t outOff_ = 0;
  bool writeBroken_ = false;

  std::unique_ptr<boost::asio::steady_timer> linger_;

  std::atomic<bool> idle_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> timedOut_{false};
  std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};

  // The owning thread's wait for the socket.
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  bool waitDone_ = false;
  bool waitOk_ = false;
};

// readSome on the loop with nothing to read yet.
extern const Error ErrWouldBlock;

// Text of the current OpenSSL error queue (and clears it).
std::string sslErrorText();

}  // namespace tarrow::http
