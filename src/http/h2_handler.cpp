// The handler's side of an HTTP/2 stream: the body reader and the reply writer that
// cross to the frame loop through the stream's buffers, and the run of a handler.
#include "http/h2_handler.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "http/h2_session.h"
#include "http/reply_framing.h"
#include "util/log.h"

namespace tarrow::http::h2 {

namespace {

bool connectionSpecific(std::string_view name) {
  return equalFold(name, "Connection") || equalFold(name, "Transfer-Encoding") ||
         equalFold(name, "Keep-Alive") || equalFold(name, "Upgrade") ||
         equalFold(name, "Proxy-Connection");
}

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

class H2Writer : public FramedWriter {
 public:
  // `onLoop`: the handler runs on the loop itself, which must never wait for its own
  // sending: the reply (answered from memory) is queued whole.
  H2Writer(std::shared_ptr<Stream> st, bool isHead, bool onLoop)
      : FramedWriter(isHead), st_(std::move(st)), onLoop_(onLoop) {}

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
    if (!started_) {
      // A reply that fits the buffer: headers, body and end go to the loop in one step.
      started_ = true;
      commit(true, wholeLength(), /*notify=*/false);
      std::string body = takePending();
      if (!body.empty() && !isHead_) {
        std::lock_guard lk(st_->mu);
        st_->out.append(body);
      }
    }
    // A body shorter than its announced length must not look complete: reset the
    // stream instead of ending it.
    bool shortBody = shortOfAnnounced();
    {
      std::lock_guard lk(st_->mu);
      if (shortBody) st_->abort = true;
      else st_->outEnd = true;
      st_->endHandler();
    }
    st_->sess->notify(st_);
  }

 private:
  bool broken() const override { return broken_; }
  bool sendGathered() override { return !broken_; }
  bool sendBody(const char* data, size_t n) override { return push(data, n); }
  bool startStreaming() override {
    commit(false, 0);
    std::string body = takePending();
    return body.empty() || push(body.data(), body.size());
  }

  void commit(bool final, size_t n, bool notify = true) {
    Headers h = headers_;
    for (const auto& f : headers_.fields())
      if (connectionSpecific(f.first)) h.del(f.first);
    frameHeaders(h, status_, final, n);
    {
      std::lock_guard lk(st_->mu);
      st_->headersReady = true;
      st_->status = status_;
      st_->respHeaders = std::move(h);
      st_->noBody = isHead_ || !bodyAllowed(status_) || (final && n == 0);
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
  const bool onLoop_;
  bool broken_ = false;
  bool abandoned_ = false;
};

}  // namespace

bool serveStream(Conn& c, const std::shared_ptr<Stream>& st) {
  H2Body body(st);
  H2Writer w(st, st->req.method == "HEAD", c.onLoopThread());
  st->req.setBody(&body);
  try {
    c.handler()(w, st->req);
    if (st->req.deferred() && w.status() == 0) return false;
    body.discardShortRest(st->req.contentLength);
  } catch (const std::exception& e) {
    logf("WARNING: http: request {} {} from {} failed: {}", st->req.method, st->req.path, c.remoteAddr(), e.what());
    w.abandon();
  }
  w.finish();
  return true;
}

}  // namespace tarrow::http::h2
