#include "http/workers.h"

#include <chrono>
#include <thread>

namespace tarrow::http {

namespace {
constexpr auto kIdleLife = std::chrono::seconds(30);
}

Workers& Workers::shared() {
  static Workers* w = new Workers();  // lives for the process: detached threads use it
  return *w;
}

void Workers::run(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    if (queue_.size() < idle_) {
      queue_.push_back(std::move(task));
      cv_.notify_one();
      return;
    }
  }
  std::thread(&Workers::loop, this, std::move(task)).detach();
}

void Workers::loop(std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;
    std::unique_lock lk(mu_);
    ++idle_;
    bool got = cv_.wait_for(lk, kIdleLife, [&] { return !queue_.empty(); });
    --idle_;
    if (!got) return;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
}

}  // namespace tarrow::http
