// What the HTTP/2 session does with each frame nghttp2 reports, and how it hands
// nghttp2 the bytes to send.
#include <algorithm>
#include <cstring>

#include "http/h2_session.h"
#include "http/server.h"

namespace tarrow::http::h2 {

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

}  // namespace tarrow::http::h2
