// One HTTP/2 request/response exchange, shared between the connection's frame loop
// and the thread running its handler.
//
// Thread-safety: fields marked "loop" belong to the event loop thread; the rest are
// guarded by the stream's mu.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "http/h2_byte_queue.h"
#include "http/http.h"

namespace tarrow::http::h2 {

class H2Session;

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

}  // namespace tarrow::http::h2
