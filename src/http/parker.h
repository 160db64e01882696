// Carries connections that wait for their next bytes without a thread each: a
// connection with no request in progress (before its TLS handshake, between requests,
// an HTTP/2 connection with no stream open) is handed here, and handed back to a
// thread once its socket is readable or has closed. One Boost.Asio event loop on a
// thread of its own does the waiting.
//
// Thread-safety: wait may be called from any thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace tarrow::http {

class Parker {
 public:
  Parker();
  ~Parker();  // pending waits are dropped; their sockets stay open
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Calls `ready` on the parker's thread once `fd` is readable (or at its end). The
  // descriptor stays the caller's.
  void wait(int fd, std::function<void()> ready);

 private:
  using Waiter = std::shared_ptr<boost::asio::posix::stream_descriptor>;

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::set<Waiter> waiting_;  // touched only on the parker's thread
  std::thread thread_;
};

}  // namespace tarrow::http
