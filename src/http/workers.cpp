#include "http/workers.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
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
  Idle* w = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
    }
  }
  if (w) {
    w->task = std::move(task);
    w->wake.release();
    return;
  }
  // Held apart from the thread's arguments so that it survives a failed start.
  auto held = std::make_shared<std::function<void()>>(std::move(task));
  try {
    std::thread([this, held] { loop(std::move(*held)); }).detach();
  } catch (const std::system_error&) {
    (*held)();  // no thread to be had: run it here rather than drop the request
  }
}

void Workers::loop(std::function<void()> task) {
  Idle me;
  for (;;) {
    task();
    task = nullptr;
    {
      std::lock_guard lk(mu_);
      idle_.push_back(&me);
    }
    if (!me.wake.try_acquire_for(kIdleLife)) {
      std::unique_lock lk(mu_);
      auto it = std::find(idle_.begin(), idle_.end(), &me);
      if (it != idle_.end()) {
        idle_.erase(it);
        return;  // nobody chose this thread: it ends
      }
      lk.unlock();
      me.wake.acquire();  // chosen just now: the task is on its way
    }
    task = std::move(me.task);
  }
}

}  // namespace tarrow::http
