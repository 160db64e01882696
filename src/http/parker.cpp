#include "http/parker.h"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>

namespace tarrow::http {

namespace asio = boost::asio;

Parker::Parker() : work_(asio::make_work_guard(io_)) {
  thread_ = std::thread([this] { io_.run(); });
}

Parker::~Parker() {
  // Waits still pending give their descriptors back (they belong to connections).
  asio::post(io_, [this] {
    for (const auto& sd : waiting_) sd->release();
    waiting_.clear();
  });
  work_.reset();
  thread_.join();
}

void Parker::wait(int fd, std::function<void()> ready) {
  asio::post(io_, [this, fd, ready = std::move(ready)]() mutable {
    auto sd = std::make_shared<asio::posix::stream_descriptor>(io_, fd);
    waiting_.insert(sd);
    sd->async_wait(asio::posix::stream_descriptor::wait_read,
                   [this, sd, ready = std::move(ready)](const boost::system::error_code& ec) {
                     if (ec == asio::error::operation_aborted) return;  // released at the end
                     waiting_.erase(sd);
                     sd->release();  // the connection keeps its descriptor
                     ready();
                   });
  });
}

}  // namespace tarrow::http
