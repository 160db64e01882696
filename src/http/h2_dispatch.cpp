// From a complete HTTP/2 request header to its handler: answered on the loop when
// quick, a small body read whole first, a handler slot taken (waiting, holding no
// thread, while the client's share is in use), then a thread of the pool.
#include "http/h2_handler.h"
#include "http/h2_session.h"
#include "http/reply_framing.h"
#include "http/server.h"
#include "http/target.h"

namespace tarrow::http::h2 {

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
  if (r.headers.has("Content-Length")) r.contentLength = parseContentLength(r.headers.get("Content-Length"));
  bool bodyless;
  {
    std::lock_guard lk(st->mu);
    bodyless = st->inEnd;
  }
  Dispatch d = c_.dispatch(r);
  if (bodyless && d.quick) {
    r.runOnLoop(true);
    if (serveStream(c_, st)) return;  // answered at once: no thread hand-off
    r.runOnLoop(false);  // it would have waited: a thread of its own
    toHandler(st);
    return;
  }
  // A small body comes in whole before a handler is given a thread: a client that
  // stalls in it holds no slot, and is cut off at a deadline.
  if (!bodyless && d.smallBody >= 0 && d.smallBody <= kBodyOnLoop &&
      !(r.contentLength && *r.contentLength > d.smallBody)) {
    st->smallBody = d.smallBody;
    st->bodyDue = std::chrono::steady_clock::now() + kBodyTime;
    waitingBody_.push_back(st);
    armBodyTimer();
    return;
  }
  toHandler(st);
}

// Hands the stream to a handler thread, or to the queue of streams waiting for one.
void H2Session::toHandler(const std::shared_ptr<Stream>& st) {
  // Streams beyond what this client's address may hold at once wait their turn (no
  // thread), in order; the server wakes the loop as slots come free.
  if (!waitingSlot_.empty() || !startHandler(st)) waitingSlot_.push_back(st);
}

// False when the client's share of handler slots is taken: the stream must wait.
bool H2Session::startHandler(const std::shared_ptr<Stream>& st) {
  HttpsServer& srv = c_.server();
  const bool anon = HttpsServer::anonymous(st->req);
  // One wake-up asked for at a time: it comes when a slot of the kind that refused the
  // stream is free, and the queue is tried again from its front.
  std::function<void()> onFree;
  if (!slotWakeAsked_) onFree = c_.poster([this] {
    slotWakeAsked_ = false;
    startWaiting();
    c_.advance();
  });
  auto slot = srv.beginHandler(c_.ip(), anon, std::move(onFree));
  if (slot == HttpsServer::Slot::share) {
    slotWakeAsked_ = true;
    return false;
  }
  if (slot == HttpsServer::Slot::full) {
    srv.refusedHandlers().note(c_.remoteAddr());
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    return true;
  }
  bool started = srv.runTask([this, st, &srv, anon, self = c_.shared_from_this()] {
    serveStream(c_, st);
    srv.endHandler(c_.ip(), anon);  // wakes the streams waiting for the slot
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
}

// Small bodies that stall: the first of them (the earliest due) brings the loop back
// at its deadline.
void H2Session::armBodyTimer() {
  if (bodyArmed_ || waitingBody_.empty()) return;
  if (!bodyTimer_) bodyTimer_ = std::make_unique<boost::asio::steady_timer>(c_.loop().io);
  bodyArmed_ = true;
  bodyTimer_->expires_at(waitingBody_.front()->bodyDue);
  bodyTimer_->async_wait([this, self = c_.shared_from_this()](const boost::system::error_code&) {
    bodyArmed_ = false;
    if (ended_) return;
    checkBodies();
    armBodyTimer();
    c_.advance();
  });
}

}  // namespace tarrow::http::h2
