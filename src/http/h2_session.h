// The HTTP/2 session: the frame loop runs on the connection's event loop and owns the
// TLS stream and the nghttp2 session; it never waits, but says what would wake it (the
// socket, a handler's notice, the pause timer). A quick stream without a body is
// answered on the loop; every other stream's handler runs on a pool thread of its own.
// Body bytes cross between the two through per-stream buffers. Inbound, a stream starts
// with a small window, which widens once its handler reads; then the loop stops reading
// the connection while its handlers leave too much unread (kBacklogCap), so that a fast
// client waits on TCP rather than on window. A handler that waits for body bytes has
// them copied straight into its own buffer, and may lend the loop its next buffer too,
// so that the loop goes on reading while the handler passes a full one on; what is in
// the handler's hands gives its window back, so that many uploads on one connection
// never hold the connection's window between them. Outbound, a fixed cap: the handler
// blocks while the buffer is full.
//
// Bounds against hostile clients: 100 concurrent streams; a decoded header list of at
// most 64 KiB (advertised as SETTINGS_MAX_HEADER_LIST_SIZE; a larger one is answered
// 431); a stream reset rate limit, past which the connection ends with
// GOAWAY(ENHANCE_YOUR_CALM) (kept here: the library's own limiter, in the version at hand,
// answers INTERNAL_ERROR); a stream is dispatched only after the input that opened it
// has been processed, so a stream reset in the same burst never runs; the handler slots
// of the server (REFUSED_STREAM beyond them); floods of frames that make no progress and
//
// The session is in four files: the frame loop (h2_session.cpp), what each frame
// nghttp2 reports does (h2_frames.cpp), the way from a complete request header to a
// handler (h2_dispatch.cpp) and the nghttp2 callbacks, thin trampolines onto the
// session (h2_callbacks.cpp). The handler's side is in h2_handler.h.
//
// Thread-safety: the session belongs to its connection's loop; handlers reach it only
// through notify() and readsPaused().
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/conn.h"
#include "http/h2_guard.h"
#include "http/h2_stream.h"

namespace tarrow::http::h2 {

// Receive windows. A new stream may send only a little before its handler reads. Once
// it reads, the windows are made wider than what TCP holds in flight, so that a client
// never waits for window (some clients poll in a busy loop while a window is shut).
// While kBacklogCap of body lies unread, the connection reads no further and the client
// waits on TCP. A handler that stops reading for longer than kPauseLimit must not hold
// the other streams of its connection: reading goes on, and what is buffered is then
// bounded by the windows.
constexpr int32_t kStreamWindowStart = 64 * 1024;  // receive window of a new stream
constexpr int32_t kStreamWindow = 16 << 20;  // receive window once its handler reads
constexpr int32_t kConnWindow = 32 << 20;    // receive window of the connection
constexpr size_t kBacklogCap = 64 << 10;     // unread body per connection before reads pause
constexpr auto kPauseLimit = std::chrono::seconds(1);
constexpr uint32_t kMaxStreams = 100;        // concurrent streams per connection
constexpr uint32_t kMaxHeaderList = 64 * 1024;  // decoded header list, RFC 9113 sizes
constexpr size_t kHeaderBomb = 4 * kMaxHeaderList;  // decoded header list that ends the connection
constexpr double kResetBurst = 200;          // stream resets allowed at once,
constexpr double kResetRate = 33;            // and per second after that
constexpr size_t kOutCap = 64 * 1024;        // reply bytes buffered per stream
constexpr int kReadBudget = 16;              // TLS reads before the loop sends again
constexpr int kRounds = 4;                   // read-and-send rounds before other connections' turn
constexpr size_t kConsumeBatch = 1 << 20;   // bytes read before the window is given back
constexpr size_t kWriteBatch = 256 * 1024;   // bytes gathered before one TLS write
constexpr size_t kReadChunk = 64 * 1024;
constexpr int64_t kMaxDiscard = 16 << 20;   // unread body still taken in and dropped,
constexpr auto kDiscardTime = std::chrono::seconds(15);  // for at most this long

class H2Session : public Session {
 public:
  explicit H2Session(Conn& c) : c_(c) {}
  ~H2Session() override;
  // The frame loop: takes in what has arrived, hands out what handlers wrote, and
  // arranges to be called again when there is more to do.
  Next step() override;
  void wake() override { c_.post([this] { c_.advance(); }); }
  // A handler changed its stream: the loop looks at it soon.
  void notify(const std::shared_ptr<Stream>& st);
  // The loop reads no further until handlers catch up (see kBacklogCap).
  bool readsPaused() const { return paused_.load(); }

  // nghttp2 callbacks.
  int onBeginHeaders(const nghttp2_frame* f);
  int onHeader(const nghttp2_frame* f, std::string_view name, std::string_view value);
  int onFrameRecv(const nghttp2_frame* f);
  int onDataChunk(int32_t id, const uint8_t* data, size_t len);
  int onStreamClose(int32_t id, uint32_t code);
  int onFrameSend(const nghttp2_frame* f);
  ssize_t send(const uint8_t* data, size_t len);
  ssize_t readData(int32_t id, size_t length, uint32_t* flags, Stream* st);
  int sendData(nghttp2_frame* f, const uint8_t* framehd, size_t length, Stream* st);

 private:
  bool setup();
  void dispatch(const std::shared_ptr<Stream>& st);
  void dispatchReady();
  void answerNow(Stream& st, int status);
  bool startHandler(const std::shared_ptr<Stream>& st);
  void toHandler(const std::shared_ptr<Stream>& st);
  void checkBodies();
  void startWaiting();
  void armBodyTimer();
  void processDirty();
  void submitResponse(Stream& st);
  bool readIn();
  bool flushOut();
  // Ends the connection on a fatal nghttp2 error: GOAWAY with the matching code, logged.
  // Always false.
  bool endOnError(int err);
  // Ends the connection with GOAWAY(code), logged with `why`. Always false.
  bool endConnection(uint32_t code, const std::string& why);
  bool backlogged();
  // Whether reading waits for handlers to catch up; arms the timer that ends the wait.
  bool readsWait();
  // Ends the connection: every stream is closed to its handler. Next::close, or
  // Next::linger when the client broke the protocol.
  Next end();

  Conn& c_;
  nghttp2_session* ng_ = nullptr;
  bool ended_ = false;      // loop
  bool inputDry_ = false;   // loop: the socket had nothing; reading waits for it
  bool readArmed_ = false;  // loop: waiting for the socket to be readable
  bool writeArmed_ = false; // loop: waiting for it to take queued bytes
  std::unique_ptr<boost::asio::steady_timer> pauseTimer_;  // loop
  bool pauseArmed_ = false;
  std::deque<std::shared_ptr<Stream>> waitingSlot_;  // loop: streams waiting for a handler slot
  std::vector<std::shared_ptr<Stream>> waitingBody_;  // loop: small bodies still coming in
  bool slotWakeAsked_ = false;  // loop: the server will wake the loop when a slot is free
  std::unique_ptr<boost::asio::steady_timer> bodyTimer_;  // loop: the deadline of small bodies
  bool bodyArmed_ = false;
  std::atomic<bool> paused_{false};
  std::optional<std::chrono::steady_clock::time_point> pausedSince_;  // loop: backlogged since
  std::map<int32_t, std::shared_ptr<Stream>> streams_;  // loop
  std::vector<std::shared_ptr<Stream>> ready_;  // loop: complete request headers, not yet dispatched
  // loop: window to give back once the input at hand has been processed, per stream
  std::vector<std::pair<int32_t, size_t>> consumeLater_;
  void consumeLater(int32_t id, size_t n) {
    if (n == 0) return;
    if (!consumeLater_.empty() && consumeLater_.back().first == id) consumeLater_.back().second += n;
    else consumeLater_.emplace_back(id, n);
  }
  // Streams that received body bytes in the current read burst (loop). Their readers
  // are woken once per burst, not once per DATA frame.
  std::vector<std::shared_ptr<Stream>> fed_;
  void wakeFed();
  std::string wbuf_;  // loop: frames for the TLS stream
  bool goaway_ = false;
  bool ending_ = false;  // loop: the connection is being ended for the client's fault
  bool headerBomb_ = false;  // loop: a header list grew far beyond its limit
  FrameGuard guard_;  // loop: floods and stream ids
  // loop: the stream reset rate limit, a token bucket. (The library has one too, but
  // the version at hand ends the connection with INTERNAL_ERROR.)
  double resetTokens_ = kResetBurst;
  std::chrono::steady_clock::time_point resetRefill_ = std::chrono::steady_clock::now();

  std::mutex notifyMu_;  // guards dirty_; may be taken while a stream's mu is held, never the other way
  std::vector<std::shared_ptr<Stream>> dirty_;
};

// The nghttp2 server session for `s`, its callbacks registered; null when the library
// fails.
nghttp2_session* newServerSession(H2Session* s);
// The source of a stream's reply body for nghttp2_submit_response.
nghttp2_data_provider replySource(Stream& st);

}  // namespace tarrow::http::h2
