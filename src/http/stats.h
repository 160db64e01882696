// What the transport counts for monitoring: connections by protocol, handler slots,
// the limits they run against, and refusals by kind. One set per process, read by the
// server's metrics and health endpoints.
//
// Thread-safety: atomics only, updated with relaxed ordering on the connection and
// request paths (no lock is taken); a reader sees each number as of some recent moment.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarrow::http {

struct TransportStats {
  // Why a connection or a request was turned away or closed early.
  enum Refusal : size_t {
    perAddress,      // connection refused: too many from one address
    totalLimit,      // connection refused: the connection limit
    handlerLimit,    // request refused: every handler slot (or the client's share) taken
    resetRate,       // HTTP/2 connection ended: streams reset too fast
    headerDeadline,  // connection closed: no complete request header in time
    idleClose,       // connection closed: idle too long after a request
    refusalKinds,
  };

  std::atomic<int64_t> connections{0};  // accepted and not yet closed, handshakes included
  std::atomic<int64_t> http1{0};        // of those, speaking HTTP/1.1
  std::atomic<int64_t> http2{0};        // of those, speaking HTTP/2
  std::atomic<int64_t> handlers{0};     // handler slots in use
  std::atomic<int64_t> connectionsLimit{0};
  std::atomic<int64_t> handlersLimit{0};
  std::array<std::atomic<uint64_t>, refusalKinds> refusals{};

  void add(std::atomic<int64_t>& gauge, int64_t d) { gauge.fetch_add(d, std::memory_order_relaxed); }
  void refused(Refusal kind) { refusals[kind].fetch_add(1, std::memory_order_relaxed); }
  // A connection finished its handshake (h2: it speaks HTTP/2), or ended after one.
  void negotiated(bool h2, int64_t d) { add(h2 ? http2 : http1, d); }
};

inline TransportStats& transportStats() {
  static TransportStats s;
  return s;
}

}  // namespace tarrow::http
