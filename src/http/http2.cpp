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
// requests on stream ids skipped over end the connection (see FrameGuard).
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "http/conn.h"
#include "http/h2_guard.h"
#include "http/server.h"
#include "http/target.h"
#include "util/log.h"

namespace tarrow::http {

namespace {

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
constexpr size_t kSmallReply = 16 * 1024;    // replies up to this get a Content-Length
constexpr size_t kWriteBatch = 256 * 1024;   // bytes gathered before one TLS write
constexpr size_t kReadChunk = 64 * 1024;
constexpr int64_t kMaxDiscard = 16 << 20;   // unread body still taken in and dropped,
constexpr auto kDiscardTime = std::chrono::seconds(15);  // for at most this long

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

bool connectionSpecific(std::string_view name) {
  return equalFold(name, "Connection") || equalFold(name, "Transfer-Encoding") ||
         equalFold(name, "Keep-Alive") || equalFold(name, "Upgrade") ||
         equalFold(name, "Proxy-Connection");
}

class H2Session;

// Body bytes that came while no reader waited, kept in blocks so that taking from the
// front never moves what lies behind it, and a drained queue holds no memory.
class ByteQueue {
 public:
  size_t size() const { return size_; }

  void append(const char* p, size_t n) {
    while (n > 0) {
      if (blocks_.empty() || tail_ == kBlock) {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
        tail_ = 0;
      }
      size_t k = std::min(n, kBlock - tail_);
      std::memcpy(blocks_.back().get() + tail_, p, k);
      tail_ += k;
      size_ += k;
      p += k;
      n -= k;
    }
  }

  // Moves up to `n` bytes from the front to `out`; returns how many.
  size_t take(char* out, size_t n) {
    size_t got = 0;
    while (got < n && size_ > 0) {
      size_t end = blocks_.size() == 1 ? tail_ : kBlock;
      size_t k = std::min(n - got, end - head_);
      std::memcpy(out + got, blocks_.front().get() + head_, k);
      head_ += k;
      size_ -= k;
      got += k;
      if (head_ == end) {
        blocks_.pop_front();
        head_ = 0;
        if (blocks_.empty()) tail_ = kBlock;
      }
    }
    return got;
  }

  // Puts `n` bytes back in front of what the queue holds.
  void prepend(const char* p, size_t n) {
    if (n == 0) return;
    ByteQueue q;
    q.append(p, n);
    for (size_t i = 0; i < blocks_.size(); ++i) {
      size_t from = i == 0 ? head_ : 0, to = i + 1 == blocks_.size() ? tail_ : kBlock;
      q.append(blocks_[i].get() + from, to - from);
    }
    *this = std::move(q);
  }

  void clear() {
    blocks_.clear();
    head_ = size_ = 0;
    tail_ = kBlock;
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::deque<std::unique_ptr<char[]>> blocks_;
  size_t head_ = 0;       // read offset in the first block
  size_t tail_ = kBlock;  // write offset in the last block
  size_t size_ = 0;
};

// One request/response exchange. Fields marked "loop" are touched only by the event
// loop thread; the rest are guarded by mu.
struct Stream {
  Stream(H2Session* s, int32_t i) : sess(s), id(i) {}
  H2Session* const sess;
  const int32_t id;

  // loop
  Request req;
  bool submitted = false;  // the response HEADERS are with nghttp2
  bool deferred = false;   // the data source said "no data yet"
  int64_t received = 0;    // request body bytes that have arrived
  size_t headerBytes = 0;  // decoded header list so far, as RFC 9113 counts it
  bool widened = false;    // the receive window has grown to kStreamWindow
  bool fed = false;        // body bytes arrived in this read burst; its reader is woken after it
  int64_t smallBody = -1;  // the route's body limit, while its small body comes in
  std::chrono::steady_clock::time_point bodyDue;  // by when that body must be whole

  std::mutex mu;
  std::condition_variable cv;
  // Request body.
  ByteQueue in;
  bool inEnd = false;
  size_t toConsume = 0;  // read by the handler, not yet given back to the window
  bool reading = false;  // the handler has begun to read the body
  // A reader waiting for body bytes, with room in its own buffer: the loop copies what
  // arrives straight there rather than into `in`, one copy instead of two, and wakes
  // the reader once dstWant bytes have come.
  char* dst = nullptr;
  size_t dstCap = 0;
  size_t dstWant = 0;
  size_t dstGot = 0;
  // A buffer the reader lent for what comes after `dst` (see BodyReader::fillAhead):
  // the loop goes on into it while the reader works on the buffer before. Bytes go to
  // dst, then spare, then `in`, so that they stay in order.
  char* spare = nullptr;
  size_t spareCap = 0;
  size_t spareGot = 0;
  // Response.
  bool headersReady = false;
  int status = 0;
  Headers respHeaders;
  bool noBody = false;
  std::string out;
  size_t outOff = 0;
  // A large piece of the reply lent by the handler, sent after `out` straight from the
  // handler's buffer; the handler waits until all of it has gone.
  const char* lent = nullptr;
  size_t lentLen = 0;
  size_t lentOff = 0;
  bool outEnd = false;
  // Life.
  bool closed = false;  // the stream (or the connection) is gone
  bool handlerDone = false;
  bool abort = false;  // the reply broke off: reset the stream

  size_t inAvail() const { return in.size(); }
  size_t outAvail() const { return out.size() - outOff; }
  size_t toSend() const { return outAvail() + (lentLen - lentOff); }

  // The handler is done: body bytes it left unread are dropped and their window given
  // back (toConsume), or a client still sending would wait for window for ever.
  // REQUIRES: mu held.
  void endHandler() {
    handlerDone = true;
    toConsume += inAvail() + endLend();
    in.clear();
  }

  // The lent buffer is the loop's no longer; returns how many bytes came into it.
  // REQUIRES: mu held.
  size_t endLend() {
    size_t got = spareGot;
    spare = nullptr;
    spareCap = spareGot = 0;
    return got;
  }

  // The reader takes its lent buffer back: what came into it goes back in front of
  // `in`. REQUIRES: mu held.
  void reclaimSpare() {
    if (!spare) return;
    const char* p = spare;
    in.prepend(p, endLend());
  }
};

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
  void runHandler(const std::shared_ptr<Stream>& st);
  bool startHandler(const std::shared_ptr<Stream>& st);
  void toHandler(const std::shared_ptr<Stream>& st);
  void checkBodies();
  bool housekeeping() const;
  void startWaiting();
  void armSlotRetry();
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
  std::unique_ptr<boost::asio::steady_timer> slotTimer_;  // loop
  bool slotArmed_ = false;
  std::atomic<bool> slotsWanted_{false};  // streams wait for a slot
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

// --- callbacks: thin trampolines onto the session ---

H2Session* S(void* p) { return static_cast<H2Session*>(p); }

int cbBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) { return S(u)->onBeginHeaders(f); }
int cbHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
             size_t vl, uint8_t, void* u) {
  return S(u)->onHeader(f, {reinterpret_cast<const char*>(n), nl}, {reinterpret_cast<const char*>(v), vl});
}
int cbFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) { return S(u)->onFrameRecv(f); }
int cbDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
  return S(u)->onDataChunk(id, d, len);
}
int cbStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* u) { return S(u)->onStreamClose(id, code); }
int cbFrameSend(nghttp2_session*, const nghttp2_frame* f, void* u) { return S(u)->onFrameSend(f); }
ssize_t cbSend(nghttp2_session*, const uint8_t* d, size_t len, int, void* u) { return S(u)->send(d, len); }
int cbSendData(nghttp2_session*, nghttp2_frame* f, const uint8_t* hd, size_t len, nghttp2_data_source* src,
               void* u) {
  return S(u)->sendData(f, hd, len, static_cast<Stream*>(src->ptr));
}
ssize_t cbRead(nghttp2_session*, int32_t id, uint8_t*, size_t len, uint32_t* flags, nghttp2_data_source* src,
               void* u) {
  return S(u)->readData(id, len, flags, static_cast<Stream*>(src->ptr));
}

// --- the handler's side ---

class H2Body : public BodyReader {
 public:
  explicit H2Body(std::shared_ptr<Stream> st) : st_(std::move(st)) {}
  Result<size_t> read(char* buf, size_t n) override { return take(buf, n, 1); }
  Result<size_t> fill(char* buf, size_t n) override { return take(buf, n, n); }
  Result<size_t> fillAhead(char* buf, size_t n, char* next) override { return take(buf, n, n, next); }
  void reclaim() override {
    std::lock_guard lk(st_->mu);
    st_->reclaimSpare();
  }
  // The reply goes out at once; what comes of the body after it is dropped, or the
  // stream reset (see H2Session::onFrameSend).
  void refuse() override { refused_ = true; }

  // Called when the handler is done: a short unread rest of the body is taken in and
  // dropped before the reply ends. Some clients mishandle a reply that ends, or a reset
  // that comes, while they are still sending, and report the request as failed. A
  // longer rest, or one that does not come in time, is cut off by a reset once the
  // reply is out.
  void discardShortRest(const std::optional<int64_t>& declared) {
    if (refused_ || (declared && *declared - taken_ > kMaxDiscard)) return;
    const auto until = std::chrono::steady_clock::now() + kDiscardTime;
    char buf[16 * 1024];
    for (int64_t left = kMaxDiscard; left > 0;) {
      {
        std::unique_lock lk(st_->mu);
        if (!st_->cv.wait_until(lk, until, [&] { return st_->inAvail() > 0 || st_->inEnd || st_->closed; }))
          return;
      }
      auto n = read(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
      if (!n || *n == 0) return;
      left -= static_cast<int64_t>(*n);
    }
  }

 private:
  // Reads up to `n` bytes, waiting until `want` of them have come or the body has
  // ended. Bytes the loop put into `buf` while it was lent come first, then those that
  // came while nobody waited, then the loop copies straight into `buf`. `next`, when
  // given, is lent for what comes after.
  //
  // Windows: what the loop copies straight into `buf` it gives back itself; the rest
  // of what is taken here goes to toConsume, in batches, and all of it before the
  // reader waits. Many streams on one connection, each holding less than a batch,
  // could otherwise hold the whole connection window, and no byte would come to any.
  Result<size_t> take(char* buf, size_t n, size_t want, char* next = nullptr) {
    if (n == 0) return size_t{0};
    want = std::min(want, n);
    size_t got = 0;
    size_t owed = 0;  // of `got`, bytes whose window this reader gives back
    bool tell;
    {
      std::unique_lock lk(st_->mu);
      if (st_->spare == buf && st_->spareGot <= n) got = owed = st_->endLend();  // the loop has begun on this buffer
      else st_->reclaimSpare();
      if (next) {
        st_->spare = next;
        st_->spareCap = n;
      }
      if (!st_->reading) {  // the loop widens the window now: a larger body would not come at all
        st_->reading = true;
        st_->sess->notify(st_);
      }
      for (;;) {
        size_t k = st_->in.take(buf + got, n - got);
        got += k;
        owed += k;
        if (got >= want || st_->inEnd || st_->closed) break;
        // Dry: the window goes back before the wait, and a loop that waits for readers
        // to catch up must hear it now (the flag is read under the stream's lock, which
        // the loop takes after raising it).
        st_->toConsume += std::exchange(owed, 0);
        if (st_->toConsume > 0 || st_->sess->readsPaused()) st_->sess->notify(st_);
        st_->dst = buf + got;
        st_->dstCap = n - got;
        st_->dstWant = want - got;
        st_->dstGot = 0;
        st_->cv.wait(lk, [&] {
          return st_->dstGot >= st_->dstWant || st_->inAvail() > 0 || st_->inEnd || st_->closed;
        });
        got += st_->dstGot;
        st_->dst = nullptr;
        st_->dstCap = st_->dstWant = st_->dstGot = 0;
      }
      // Short of `want` before the end of the body: the stream broke off. A short fill
      // must never pass for the end of the body.
      if (got < want && !st_->inEnd) return Error::make("client went away while sending the request body");
      st_->toConsume += owed;
      taken_ += static_cast<int64_t>(got);
      // Give the window back in batches, and tell a waiting loop when the buffer has
      // run dry.
      tell = st_->toConsume >= kConsumeBatch || (st_->inAvail() == 0 && st_->sess->readsPaused());
    }
    if (tell) st_->sess->notify(st_);
    return got;
  }

  std::shared_ptr<Stream> st_;
  int64_t taken_ = 0;  // body bytes handed to the handler
  bool refused_ = false;
};

class H2Writer : public ResponseWriter {
 public:
  // `onLoop`: the handler runs on the loop itself, which must never wait for its own
  // sending: the reply (answered from memory) is queued whole.
  H2Writer(std::shared_ptr<Stream> st, bool isHead, bool onLoop)
      : st_(std::move(st)), isHead_(isHead), onLoop_(onLoop) {}

  Headers& header() override { return headers_; }
  int status() const override { return status_; }
  void writeHeader(int status) override {
    if (status_ != 0) return;
    status_ = status < 100 || status > 999 ? 500 : status;
    declared_ = declaredLength();  // the announced length is fixed with the status
  }

  bool write(const char* data, size_t n) override {
    if (broken_) return false;
    if (status_ == 0) writeHeader(200);
    if (!bodyAllowed(status_) || n == 0) return true;
    bool clipped = false;
    if (declared_ >= 0 && written_ + n > static_cast<size_t>(declared_)) {
      n = static_cast<size_t>(declared_) - written_;  // never more than announced
      clipped = true;
    }
    written_ += n;
    if (isHead_ || n == 0) return !clipped;
    if (!committed_) {
      if (pending_.size() + n <= kSmallReply) {
        pending_.append(data, n);
        return !clipped;
      }
      commit(false, 0);
      std::string p = std::move(pending_);
      pending_.clear();
      if (!push(p.data(), p.size())) return false;
    }
    return push(data, n) && !clipped;
  }

  bool flush() override {
    if (broken_) return false;
    if (status_ == 0) writeHeader(200);
    if (!committed_) {
      commit(false, 0);
      std::string p = std::move(pending_);
      pending_.clear();
      if (!p.empty() && !push(p.data(), p.size())) return false;
    }
    return !broken_;
  }

  // The handler failed: the reply must not look complete.
  void abandon() { abandoned_ = true; }

  void finish() {
    if (abandoned_) {
      {
        std::lock_guard lk(st_->mu);
        st_->abort = true;
        st_->endHandler();
      }
      st_->sess->notify(st_);
      return;
    }
    if (status_ == 0) writeHeader(200);
    if (!committed_) {
      // A reply that fits the buffer: headers, body and end go to the loop in one step.
      commit(true, isHead_ ? written_ : pending_.size(), /*notify=*/false);
      if (!pending_.empty() && !isHead_) {
        std::lock_guard lk(st_->mu);
        st_->out.append(pending_);
      }
    }
    // A body shorter than its announced length must not look complete: reset the
    // stream instead of ending it.
    bool shortBody = declared_ >= 0 && !isHead_ && bodyAllowed(status_) &&
                     written_ != static_cast<size_t>(declared_);
    {
      std::lock_guard lk(st_->mu);
      if (shortBody) st_->abort = true;
      else st_->outEnd = true;
      st_->endHandler();
    }
    st_->sess->notify(st_);
  }

 private:
  void commit(bool final, size_t n, bool notify = true) {
    committed_ = true;
    Headers h = headers_;
    for (const auto& f : headers_.fields())
      if (connectionSpecific(f.first)) h.del(f.first);
    bool allowed = bodyAllowed(status_);
    if (!allowed) {
      if (status_ != 304) h.del("Content-Length");
    } else if (final && !h.has("Content-Length")) {
      h.set("Content-Length", std::to_string(n));
    }
    if (allowed && (!final || n > 0) && !h.has("Content-Type"))
      h.set("Content-Type", "text/plain; charset=utf-8");
    if (!h.has("Date")) h.set("Date", httpDateNow());
    {
      std::lock_guard lk(st_->mu);
      st_->headersReady = true;
      st_->status = status_;
      st_->respHeaders = std::move(h);
      st_->noBody = isHead_ || !allowed || (final && n == 0);
    }
    if (notify) st_->sess->notify(st_);
  }

  // Hands body bytes to the event loop, waiting while the stream's buffer is full.
  bool push(const char* data, size_t n) {
    if (onLoop_) {
      {
        std::lock_guard lk(st_->mu);
        if (st_->closed) {
          broken_ = true;
          return false;
        }
        st_->out.append(data, n);
      }
      st_->sess->notify(st_);
      return true;
    }
    if (n >= kOutCap) return lend(data, n);
    while (n > 0) {
      size_t take;
      {
        std::unique_lock lk(st_->mu);
        st_->cv.wait(lk, [&] { return st_->outAvail() < kOutCap || st_->closed; });
        if (st_->closed) {
          broken_ = true;
          return false;
        }
        if (st_->outOff > 0 && st_->outOff * 2 >= st_->out.size()) {
          st_->out.erase(0, st_->outOff);
          st_->outOff = 0;
        }
        take = std::min(n, kOutCap - st_->outAvail());
        st_->out.append(data, take);
      }
      st_->sess->notify(st_);
      data += take;
      n -= take;
    }
    return true;
  }

  // A large piece goes out from the caller's buffer, without a copy into `out` and
  // with one hand-off instead of one per half buffer.
  bool lend(const char* data, size_t n) {
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) {
        broken_ = true;
        return false;
      }
      st_->lent = data;
      st_->lentLen = n;
      st_->lentOff = 0;
    }
    st_->sess->notify(st_);
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return st_->lentOff == st_->lentLen || st_->closed; });
    bool sent = st_->lentOff == st_->lentLen;
    st_->lent = nullptr;  // the loop must not touch the caller's buffer from here on
    st_->lentLen = st_->lentOff = 0;
    if (!sent) broken_ = true;
    return sent;
  }

  std::shared_ptr<Stream> st_;
  const bool isHead_;
  const bool onLoop_;
  Headers headers_;
  int status_ = 0;
  bool committed_ = false;
  bool broken_ = false;
  bool abandoned_ = false;
  // The Content-Length the handler set, or -1.
  int64_t declaredLength() const {
    std::string cl = headers_.get("Content-Length");
    char* end = nullptr;
    long long v = cl.empty() ? -1 : std::strtoll(cl.c_str(), &end, 10);
    return cl.empty() || !end || *end != '\0' || v < 0 ? -1 : v;
  }

  size_t written_ = 0;
  int64_t declared_ = -1;
  std::string pending_;
};

// --- the session ---

H2Session::~H2Session() {
  if (ng_) nghttp2_session_del(ng_);
}

bool H2Session::setup() {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, cbBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, cbHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, cbFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, cbDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, cbStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, cbFrameSend);
  nghttp2_session_callbacks_set_send_callback(cbs, cbSend);
  nghttp2_session_callbacks_set_send_data_callback(cbs, cbSendData);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rc = nghttp2_session_server_new2(&ng_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rc != 0) return false;
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindowStart)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList},
  };
  if (nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv, 3) != 0) return false;
  if (nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnWindow) != 0) return false;
  c_.setIdle(false);  // shutdown ends it with a GOAWAY, not by closing the socket
  return true;
}

void H2Session::notify(const std::shared_ptr<Stream>& st) {
  bool first;
  {
    std::lock_guard lk(notifyMu_);
    first = dirty_.empty();
    dirty_.push_back(st);
  }
  // The loop takes the whole list each time it runs, so one wake-up per batch will do;
  // the loop's own thread (a quick request) needs none.
  if (first && !c_.onLoopThread()) wake();
}

Next H2Session::step() {
  if (ended_) return Next::wait;
  if (!ng_ && !setup()) return end();
  for (int round = 0; round < kRounds; ++round) {
    processDirty();
    if (slotsWanted_) startWaiting();
    bool timedOut = c_.timedOut();  // no request header in time, or idle too long
    if (!goaway_ && (timedOut || c_.closing())) {
      goaway_ = true;
      nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
    }
    if (!flushOut() || timedOut) return end();
    if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_) && c_.queued() == 0) return end();
    if (c_.queued() > 0 && !writeArmed_) {
      writeArmed_ = true;
      c_.waitWritable([this](bool) {
        writeArmed_ = false;
        c_.sendQueued();  // a broken socket shows at the next write
        c_.advance();
      });
    }
    // Reading waits for handlers to catch up, or there is nothing left to read (a
    // GOAWAY has gone out): what is left to send brings the loop back.
    if (readsWait() || !nghttp2_session_want_read(ng_)) return Next::wait;
    if (!inputDry_) {
      // A deadline ends the receive side: say GOAWAY (at the top) before closing.
      if (!readIn() && !c_.timedOut()) return end();
      if (c_.turnOver()) return Next::again;
      continue;
    }
    if (!readArmed_) {
      readArmed_ = true;
      c_.waitReadable([this](bool) {  // a wait cut short (deadline, shutdown) shows at the top
        readArmed_ = false;
        inputDry_ = false;
        c_.advance();
      });
    }
    return Next::wait;
  }
  return Next::again;  // a busy connection lets the others on its loop have a turn
}

// While handlers are behind, the client's bytes wait in TCP; a handler's read wakes
// the loop (notify) once it has caught up a little, or kPauseLimit ends the wait.
bool H2Session::readsWait() {
  paused_ = true;  // raised before looking: a reader that drains after the look wakes the loop
  bool paused = backlogged();
  if (!paused) {
    pausedSince_.reset();
  } else {
    auto now = std::chrono::steady_clock::now();
    if (!pausedSince_) pausedSince_ = now;
    if (now >= *pausedSince_ + kPauseLimit) {
      paused = false;  // a handler stalls: read on
    } else if (!pauseArmed_) {
      if (!pauseTimer_) pauseTimer_ = std::make_unique<boost::asio::steady_timer>(c_.loop().io);
      pauseArmed_ = true;
      pauseTimer_->expires_at(*pausedSince_ + kPauseLimit);
      pauseTimer_->async_wait([this, self = c_.shared_from_this()](const boost::system::error_code&) {
        pauseArmed_ = false;
        c_.advance();
      });
    }
  }
  paused_ = paused;
  return paused;
}

// Body bytes lie unread past kBacklogCap in streams whose handlers read. Streams whose
// handlers have not begun to read are left out: each holds at most its first window,
// and waiting on them could wait for ever.
bool H2Session::backlogged() {
  size_t unread = 0;
  for (auto& [id, st] : streams_) {
    if (!st->widened) continue;
    std::lock_guard lk(st->mu);
    unread += st->inAvail();
    if (unread >= kBacklogCap) return true;
  }
  return false;
}

Next H2Session::end() {
  ended_ = true;
  if (pauseTimer_) pauseTimer_->cancel();
  if (slotTimer_) slotTimer_->cancel();
  waitingSlot_.clear();
  waitingBody_.clear();
  for (auto& [id, st] : streams_) {
    std::lock_guard lk(st->mu);
    st->closed = true;
    st->cv.notify_all();
  }
  streams_.clear();
  std::lock_guard nl(notifyMu_);
  dirty_.clear();
  // Ended for the client's fault: what it still sends is drained a moment, so that its
  // system does not answer our close with a reset and lose the GOAWAY.
  return ending_ ? Next::linger : Next::close;
}

void H2Session::wakeFed() {
  for (auto& st : fed_) {
    st->fed = false;
    bool wake;
    {
      std::lock_guard lk(st->mu);
      wake = !st->dst || st->dstGot >= st->dstWant;
    }
    // Woken after the lock is let go, the reader does not block on it at once.
    if (wake) st->cv.notify_all();
  }
  fed_.clear();
}

bool H2Session::readIn() {
  struct WakeAfter {
    H2Session* s;
    ~WakeAfter() { s->wakeFed(); }
  } wakeAfter{this};
  char buf[kReadChunk];
  // A bounded number of reads, then back to the loop, so that what nghttp2 queued
  // (a GOAWAY above all) goes out even while the client keeps sending.
  for (int i = 0; i < kReadBudget && nghttp2_session_want_read(ng_); ++i) {
    auto r = c_.tryRead(buf, sizeof buf);
    if (!r.ok() && r.error().is(ErrWouldBlock)) {
      inputDry_ = true;
      return true;
    }
    if (!r.ok() || *r == 0) return false;  // closed or broken
    size_t got = *r;
    const auto* in = reinterpret_cast<const uint8_t*>(buf);
    size_t pass = guard_.scan(in, got);
    ssize_t n = nghttp2_session_mem_recv(ng_, in, pass);
    for (auto [id, len] : consumeLater_) nghttp2_session_consume(ng_, id, len);
    consumeLater_.clear();
    if (n < 0 && headerBomb_)
      return endConnection(NGHTTP2_ENHANCE_YOUR_CALM, "header list decoding far beyond its limit");
    if (n < 0) return endOnError(static_cast<int>(n));
    if (!ending_) {  // not ending already (streams reset too fast, say)
      if (guard_.badStream())
        return endConnection(NGHTTP2_PROTOCOL_ERROR, "request on stream " + std::to_string(guard_.badStream()) +
                                                         " after stream " + std::to_string(guard_.highestStream()));
      if (guard_.flooded(std::chrono::steady_clock::now()))
        return endConnection(NGHTTP2_ENHANCE_YOUR_CALM, "flood of frames that make no progress (" +
                                                            guard_.lastFrameType() + ")");
    }
    dispatchReady();
    if (!waitingBody_.empty()) checkBodies();
    if (c_.turnOver()) break;
  }
  return true;  // the budget or the turn ran out: more may wait
}

bool H2Session::endOnError(int err) {
  uint32_t code = err == NGHTTP2_ERR_FLOODED || err == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS ? NGHTTP2_ENHANCE_YOUR_CALM
                  : err == NGHTTP2_ERR_HEADER_COMP                                     ? NGHTTP2_COMPRESSION_ERROR
                                                                                       : NGHTTP2_PROTOCOL_ERROR;
  return endConnection(code, nghttp2_strerror(err));
}

bool H2Session::endConnection(uint32_t code, const std::string& why) {
  // The client broke the protocol or flooded it: a GOAWAY that says which, sent as far
  // as the socket takes it at once, and a line in the log.
  ending_ = true;
  c_.server().protocolErrors().note(c_.remoteAddr() + ": " + why);
  nghttp2_session_terminate_session(ng_, code);
  (void)flushOut();
  return false;
}

bool H2Session::flushOut() {
  for (;;) {
    // The socket is behind: the frames wait in nghttp2 until it takes what is queued.
    if (c_.queued() >= kWriteBatch) return true;
    wbuf_.clear();
    if (nghttp2_session_send(ng_) != 0) return false;
    if (wbuf_.empty()) return true;
    if (c_.writeAll(wbuf_.data(), wbuf_.size())) return false;
  }
}

ssize_t H2Session::send(const uint8_t* data, size_t len) {
  if (wbuf_.size() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
  wbuf_.append(reinterpret_cast<const char*>(data), len);
  return static_cast<ssize_t>(len);
}

ssize_t H2Session::readData(int32_t, size_t length, uint32_t* flags, Stream* st) {
  std::lock_guard lk(st->mu);
  size_t avail = st->toSend();
  if (avail == 0) {
    if (st->outEnd) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(length, avail);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (n == avail && st->outEnd) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int H2Session::sendData(nghttp2_frame* f, const uint8_t* framehd, size_t length, Stream* st) {
  if (wbuf_.size() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
  if (length > 0) guard_.progress();
  size_t pad = f->data.padlen;
  wbuf_.append(reinterpret_cast<const char*>(framehd), 9);
  if (pad > 0) wbuf_.push_back(static_cast<char>(pad - 1));
  bool wake;
  {
    std::lock_guard lk(st->mu);
    size_t before = st->outAvail();
    size_t fromOut = std::min(length, before);
    wbuf_.append(st->out.data() + st->outOff, fromOut);
    st->outOff += fromOut;
    if (st->outOff == st->out.size()) {
      st->out.clear();
      st->outOff = 0;
    }
    // A writer waits only while the buffer is full: wake it once the buffer is half
    // empty, not for every frame; a lent piece, once all of it has gone.
    wake = before > kOutCap / 2 && st->outAvail() <= kOutCap / 2;
    if (size_t fromLent = length - fromOut) {
      wbuf_.append(st->lent + st->lentOff, fromLent);
      st->lentOff += fromLent;
      wake = wake || st->lentOff == st->lentLen;
    }
  }
  if (wake) st->cv.notify_all();
  if (pad > 1) wbuf_.append(pad - 1, '\0');
  return 0;
}

int H2Session::onBeginHeaders(const nghttp2_frame* f) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Stream>(this, f->hd.stream_id);
  st->req.proto = "HTTP/2.0";
  st->req.remoteAddr = c_.remoteAddr();
  streams_[f->hd.stream_id] = st;
  nghttp2_session_set_stream_user_data(ng_, f->hd.stream_id, st.get());
  return 0;
}

int H2Session::onHeader(const nghttp2_frame* f, std::string_view name, std::string_view value) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto it = streams_.find(f->hd.stream_id);
  if (it == streams_.end()) return 0;
  Stream& st = *it->second;
  st.headerBytes += name.size() + value.size() + 32;
  // Far beyond the limit, the block is an attack (a few bytes of references that
  // decode to megabytes, each checked as it comes): decoding stops and the connection
  // ends, rather than the loop spending seconds on it.
  if (st.headerBytes > kHeaderBomb) {
    headerBomb_ = true;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (st.headerBytes > kMaxHeaderList) return 0;  // answered 431 once the block ends
  Request& r = st.req;
  if (name == ":method") r.method = value;
  else if (name == ":path") r.target = value;
  else if (name == ":authority") r.headers.add("Host", std::string(value));
  else if (!name.empty() && name[0] != ':') r.headers.add(std::string(name), std::string(value));
  return 0;
}

int H2Session::onFrameRecv(const nghttp2_frame* f) {
  if (f->hd.type == NGHTTP2_RST_STREAM) {
    auto now = std::chrono::steady_clock::now();
    resetTokens_ = std::min(kResetBurst, resetTokens_ + kResetRate * std::chrono::duration<double>(now - resetRefill_).count());
    resetRefill_ = now;
    if (resetTokens_ < 1) {
      // Resetting streams faster than they could be served: end the connection.
      if (!ending_) {
        ending_ = true;
        c_.server().refusedResets().note(c_.remoteAddr());
        nghttp2_session_terminate_session(ng_, NGHTTP2_ENHANCE_YOUR_CALM);
      }
      return 0;
    }
    resetTokens_ -= 1;
  }
  auto it = streams_.find(f->hd.stream_id);
  if (it == streams_.end()) return 0;
  auto st = it->second;
  bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    guard_.progress();
    if (end) {
      std::lock_guard lk(st->mu);
      st->inEnd = true;
    }
    c_.clearDeadline();  // a request is in progress
    c_.setServed();
    ready_.push_back(st);
  } else if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && end) {
    std::lock_guard lk(st->mu);
    st->inEnd = true;
    st->cv.notify_all();
  }
  return 0;
}

int H2Session::onDataChunk(int32_t id, const uint8_t* data, size_t len) {
  if (len > 0) guard_.progress();
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    Stream& st = *it->second;
    st.received += static_cast<int64_t>(len);
    std::lock_guard lk(st.mu);
    if (!st.handlerDone) {
      if (st.dst && st.inAvail() == 0) {  // in order: only while nothing waits in `in`
        size_t k = std::min(len, st.dstCap - st.dstGot);
        std::memcpy(st.dst + st.dstGot, data, k);
        st.dstGot += k;
        data += k;
        len -= k;
        consumeLater(id, k);  // in the reader's hands now: its window goes back
      }
      if (st.spare && st.inAvail() == 0) {  // what the reader's buffer had no room for
        size_t k = std::min(len, st.spareCap - st.spareGot);
        std::memcpy(st.spare + st.spareGot, data, k);
        st.spareGot += k;
        data += k;
        len -= k;
      }
      st.in.append(reinterpret_cast<const char*>(data), len);
      if (!st.fed) {
        st.fed = true;
        fed_.push_back(it->second);
      }
      return 0;
    }
  }
  consumeLater(id, len);  // nobody will read it: give the window back
  return 0;
}

int H2Session::onStreamClose(int32_t id, uint32_t) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto st = it->second;
  streams_.erase(it);
  if (streams_.empty()) c_.setDeadline(Conn::Clock::now() + c_.server().limits().idleTimeout);
  std::lock_guard lk(st->mu);
  st->closed = true;
  st->cv.notify_all();
  return 0;
}

int H2Session::onFrameSend(const nghttp2_frame* f) {
  // A complete reply sent before the request body ended: ask the client to stop
  // sending, unless what is left is short enough to take in and drop (some clients
  // mishandle the reset and lose the reply).
  if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto it = streams_.find(f->hd.stream_id);
    if (it != streams_.end()) {
      Stream& st = *it->second;
      bool inEnd;
      {
        std::lock_guard lk(st.mu);
        inEnd = st.inEnd;
      }
      bool shortRest = st.req.contentLength && *st.req.contentLength - st.received <= kMaxDiscard;
      if (!inEnd && !shortRest) nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_NO_ERROR);
    }
  }
  return 0;
}

// Runs after each piece of input has been processed: a stream the client opened and
// reset in the same burst is gone by now and costs nothing more.
void H2Session::dispatchReady() {
  std::vector<std::shared_ptr<Stream>> list;
  list.swap(ready_);
  for (auto& st : list) {
    bool closed;
    {
      std::lock_guard lk(st->mu);
      closed = st->closed;
    }
    if (!closed) dispatch(st);
  }
}

// Answers a stream from the transport itself, with no body.
void H2Session::answerNow(Stream& st, int status) {
  std::lock_guard lk(st.mu);
  st.headersReady = true;
  st.status = status;
  st.noBody = true;
  st.endHandler();
  if (size_t n = std::exchange(st.toConsume, 0)) nghttp2_session_consume(ng_, st.id, n);
  st.outEnd = true;
  submitResponse(st);
}

void H2Session::dispatch(const std::shared_ptr<Stream>& st) {
  Request& r = st->req;
  if (st->headerBytes > kMaxHeaderList) {
    answerNow(*st, 431);
    return;
  }
  if (!parseTarget(r.target, r.path, r.rawQuery)) {
    answerNow(*st, 400);
    return;
  }
  std::string cl = r.headers.get("Content-Length");
  if (!cl.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    if (end && *end == '\0' && v >= 0) r.contentLength = v;
  }
  bool bodyless;
  {
    std::lock_guard lk(st->mu);
    bodyless = st->inEnd;
  }
  Dispatch d = c_.dispatch(r);
  if (bodyless && d.quick) {
    runHandler(st);  // answered at once: no thread hand-off
    return;
  }
  // A small body comes in whole before a handler is given a thread: a client that
  // stalls in it holds no slot, and is cut off at a deadline.
  if (!bodyless && d.smallBody >= 0 && d.smallBody <= kBodyOnLoop &&
      !(r.contentLength && *r.contentLength > d.smallBody)) {
    st->smallBody = d.smallBody;
    st->bodyDue = std::chrono::steady_clock::now() + kBodyTime;
    waitingBody_.push_back(st);
    armSlotRetry();
    return;
  }
  toHandler(st);
}

// Hands the stream to a handler thread, or to the queue of streams waiting for one.
void H2Session::toHandler(const std::shared_ptr<Stream>& st) {
  // Streams beyond what this client's address may hold at once wait their turn (no
  // thread), in order; the loop looks again as slots come free.
  if (!waitingSlot_.empty() || !startHandler(st)) {
    waitingSlot_.push_back(st);
    armSlotRetry();
  }
}

// False when the client's share of handler slots is taken: the stream must wait.
bool H2Session::startHandler(const std::shared_ptr<Stream>& st) {
  HttpsServer& srv = c_.server();
  const bool anon = HttpsServer::anonymous(st->req);
  auto slot = srv.beginHandler(c_.ip(), anon);
  if (slot == HttpsServer::Slot::share) return false;
  if (slot == HttpsServer::Slot::full) {
    srv.refusedHandlers().note(c_.remoteAddr());
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    return true;
  }
  bool started = srv.runTask([this, st, &srv, anon, self = c_.shared_from_this()] {
    runHandler(st);
    srv.endHandler(c_.ip(), anon);
    if (slotsWanted_) wake();  // a stream of this connection may take the slot
  });
  if (!started) {
    // Never run a handler that may read a body on the loop: it would wait for input
    // that only the loop can take in.
    srv.endHandler(c_.ip(), anon);
    srv.refusedHandlers().note(c_.remoteAddr());
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
  }
  return true;
}

// Streams whose small bodies have come in whole go on to a handler; one past its
// route's limit is answered 413, one not complete in time 408.
void H2Session::checkBodies() {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(waitingBody_, [&](const std::shared_ptr<Stream>& st) {
    bool complete, closed;
    {
      std::lock_guard lk(st->mu);
      complete = st->inEnd;
      closed = st->closed;
    }
    if (closed) return true;
    if (st->received > st->smallBody) answerNow(*st, 413);
    else if (complete) toHandler(st);
    else if (now >= st->bodyDue) answerNow(*st, 408);
    else return false;
    return true;
  });
}

// Streams waiting for a slot, in order, while slots come.
void H2Session::startWaiting() {
  while (!waitingSlot_.empty()) {
    auto st = waitingSlot_.front();
    bool closed;
    {
      std::lock_guard lk(st->mu);
      closed = st->closed;
    }
    if (!closed && !startHandler(st)) break;
    waitingSlot_.pop_front();
  }
  slotsWanted_ = !waitingSlot_.empty();
}

bool H2Session::housekeeping() const { return slotsWanted_ || !waitingBody_.empty(); }

// Slots held by the same address on other connections free up without telling this
// one: it looks again every little while.
void H2Session::armSlotRetry() {
  if (!waitingSlot_.empty()) slotsWanted_ = true;
  if (slotArmed_) return;
  if (!slotTimer_) slotTimer_ = std::make_unique<boost::asio::steady_timer>(c_.loop().io);
  slotArmed_ = true;
  slotTimer_->expires_after(kSlotRetry);
  slotTimer_->async_wait([this, self = c_.shared_from_this()](const boost::system::error_code&) {
    slotArmed_ = false;
    if (ended_) return;
    checkBodies();
    startWaiting();
    if (housekeeping()) armSlotRetry();
    c_.advance();
  });
}

void H2Session::runHandler(const std::shared_ptr<Stream>& st) {
  H2Body body(st);
  H2Writer w(st, st->req.method == "HEAD", c_.onLoopThread());
  st->req.setBody(&body);
  try {
    c_.handler()(w, st->req);
    body.discardShortRest(st->req.contentLength);
  } catch (const std::exception& e) {
    logf("WARNING: http: request {} {} from {} failed: {}", st->req.method, st->req.path, c_.remoteAddr(), e.what());
    w.abandon();
  }
  w.finish();
}

void H2Session::processDirty() {
  std::vector<std::shared_ptr<Stream>> list;
  {
    std::lock_guard lk(notifyMu_);
    list.swap(dirty_);
  }
  for (auto& st : list) {
    size_t consume;
    bool ready, moreData, abort, reading;
    {
      std::lock_guard lk(st->mu);
      abort = st->abort;
      reading = st->reading;
      consume = st->toConsume;
      st->toConsume = 0;
      ready = st->headersReady;
      moreData = st->toSend() > 0 || st->outEnd;
      if (st->closed) {
        if (consume) nghttp2_session_consume_connection(ng_, consume);
        continue;
      }
    }
    if (consume) nghttp2_session_consume(ng_, st->id, consume);
    if (reading && !st->widened) {  // the handler reads: let the body flow at full speed
      st->widened = true;
      nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, st->id, kStreamWindow);
    }
    if (abort) {
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      continue;
    }
    if (ready && !st->submitted) {
      std::lock_guard lk(st->mu);
      submitResponse(*st);
    } else if (st->submitted && st->deferred && moreData) {
      st->deferred = false;
      nghttp2_session_resume_data(ng_, st->id);
    }
  }
}

// REQUIRES: st.mu held.
void H2Session::submitResponse(Stream& st) {
  st.submitted = true;
  std::vector<std::string> names;  // lower-case names must outlive the submit call
  names.reserve(st.respHeaders.fields().size());
  std::vector<nghttp2_nv> nva;
  std::string status = std::to_string(st.status);
  auto nv = [](const std::string& n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string kStatus = ":status";
  nva.push_back(nv(kStatus, status));
  for (const auto& [k, v] : st.respHeaders.fields()) {
    std::string lower(k);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    names.push_back(std::move(lower));
  }
  size_t i = 0;
  std::vector<std::string> values;
  values.reserve(names.size());
  for (const auto& f : st.respHeaders.fields()) {
    std::string v = f.second;
    for (char& ch : v)
      if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
    values.push_back(std::move(v));
    nva.push_back(nv(names[i], values[i]));
    ++i;
  }
  nghttp2_data_provider prd;
  prd.source.ptr = &st;
  prd.read_callback = cbRead;
  nghttp2_submit_response(ng_, st.id, nva.data(), nva.size(), st.noBody ? nullptr : &prd);
}

}  // namespace

std::unique_ptr<Session> makeHttp2(Conn& c) { return std::make_unique<H2Session>(c); }

}  // namespace tarrow::http
