// The HTTP/2 frame loop: reads and feeds nghttp2, passes on what handlers changed,
// sends what nghttp2 has, and arranges to be called again (see h2_session.h).
#include "http/h2_session.h"

#include <cctype>

#include "http/reply_framing.h"
#include "http/server.h"

namespace tarrow::http {

namespace h2 {

H2Session::~H2Session() {
  if (ng_) nghttp2_session_del(ng_);
}

bool H2Session::setup() {
  ng_ = newServerSession(this);
  if (!ng_) return false;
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
  if (bodyTimer_) bodyTimer_->cancel();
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
    values.push_back(sanitizeField(f.second));
    nva.push_back(nv(names[i], values[i]));
    ++i;
  }
  nghttp2_data_provider prd = replySource(st);
  nghttp2_submit_response(ng_, st.id, nva.data(), nva.size(), st.noBody ? nullptr : &prd);
}

}  // namespace h2

std::unique_ptr<Session> makeHttp2(Conn& c) { return std::make_unique<h2::H2Session>(c); }

}  // namespace tarrow::http
