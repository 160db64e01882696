// Watches what an HTTP/2 client sends, ahead of nghttp2, for two faults the library
// lets pass: floods of frames that make no progress (WINDOW_UPDATE, empty DATA,
// PRIORITY, PING, SETTINGS, unknown types: each cheap to send and each costing a
// parse, an ack or a callback), and a request opened on a stream id below one the
// client has already used (RFC 9113 5.1.1: a connection error). The library catches
// a few floods itself (acks the client never reads, a header block in too many
// CONTINUATION frames); this catches the rest, whatever the frame type.
//
// Every frame costs one token from a budget; progress gives tokens back: a request
// opened, request body delivered to a stream, reply data sent. Time gives a few back
// too, so that a long request's keep-alive pings never add up. A connection whose
// budget runs out is ended with GOAWAY(ENHANCE_YOUR_CALM).
//
// Thread-safety: none; it belongs to the session's frame loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace tarrow::http {

class FrameGuard {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr double kBurst = 1000;   // frames without progress allowed at once,
  static constexpr double kRate = 10;      // and per second after that
  static constexpr double kProgress = 16;  // frames given back by each step of progress

  explicit FrameGuard(Clock::time_point now = Clock::now()) : refilled_(now) {}

  // Reads the frame headers in the next `n` bytes of the connection's input (the
  // first call begins with the client preface). Returns how many of them may go on to
  // nghttp2: all of them, or those before a HEADERS frame that opens a request on a
  // stream id below one already used (then badStream() says which).
  size_t scan(const uint8_t* data, size_t n);

  void progress() { tokens_ = tokens_ + kProgress < kBurst ? tokens_ + kProgress : kBurst; }

  // Whether the frames scanned so far, less what progress and time gave back, have
  // run through the budget.
  bool flooded(Clock::time_point now);

  // For the log: the stream id of the request refused by scan (0: none), the highest
  // one before it, and the type of the latest frame charged ("PING").
  uint32_t badStream() const { return badStream_; }
  uint32_t highestStream() const { return highest_; }
  std::string lastFrameType() const;

 private:
  void onFrame(uint8_t type, uint32_t stream);

  // The input's framing: the client preface is skipped, then each frame's payload.
  size_t prefaceLeft_ = 24;
  uint8_t head_[9];
  size_t headLen_ = 0;
  uint64_t payloadLeft_ = 0;

  double tokens_ = kBurst;
  Clock::time_point refilled_;
  uint8_t lastType_ = 0;

  // Stream ids the client skipped over (ranges of odd ids, first to last): a request
  // may never open on one. Only the latest few are kept; an older one is left to the
  // library, which ignores such a request.
  static constexpr size_t kMaxGaps = 16;
  std::deque<std::pair<uint32_t, uint32_t>> gaps_;
  uint32_t highest_ = 0;  // the highest stream id a request has opened on
  uint32_t badStream_ = 0;
};

}  // namespace tarrow::http
