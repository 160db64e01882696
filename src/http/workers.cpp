#include "http/workers.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace tarrow::http {

namespace {
constexpr auto kIdleLife = std::chrono::seconds(30);
}

// REQUIRES: mu_ held. Moves the ended threads to `out` for joining outside the lock.
void Workers::joinFinishedLocked(std::vector<std::thread>& out) {
  for (auto& t : done_) out.push_back(std::move(t));
  done_.clear();
}

bool Workers::run(std::function<void()> task) {
  std::vector<std::thread> ended;
  Worker* w = nullptr;
  bool started = true;
  {
    std::lock_guard lk(mu_);
    joinFinishedLocked(ended);
    if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
      w->task = std::move(task);
      w->wake.release();
    } else {
      auto& nw = all_.emplace_back();
      nw.task = std::move(task);
      try {
        nw.thread = std::thread([this, p = &nw] { loop(p); });
      } catch (const std::system_error&) {
        all_.pop_back();  // no thread to be had: the caller refuses the work
        started = false;
      }
    }
  }
  for (auto& t : ended) t.join();
  return started;
}

void Workers::loop(Worker* w) {
  for (;;) {
    w->task();
    w->task = nullptr;
    {
      std::lock_guard lk(mu_);
      if (w->quit) break;
      idle_.push_back(w);
    }
    bool woken = w->wake.try_acquire_for(kIdleLife);
    std::unique_lock lk(mu_);
    if (!woken) {
      auto it = std::find(idle_.begin(), idle_.end(), w);
      if (it != idle_.end()) {
        idle_.erase(it);
        break;  // nobody chose this thread: it ends
      }
      lk.unlock();
      w->wake.acquire();  // chosen just now: the task (or the stop) is on its way
      lk.lock();
    }
    if (w->quit) break;
  }
  std::lock_guard lk(mu_);
  for (auto it = all_.begin(); it != all_.end(); ++it) {
    if (&*it == w) {
      done_.push_back(std::move(it->thread));
      all_.erase(it);
      break;
    }
  }
}

void Workers::stop() {
  for (;;) {
    std::vector<std::thread> ended;
    bool busy;
    {
      std::lock_guard lk(mu_);
      joinFinishedLocked(ended);
      for (Worker* w : idle_) {
        w->quit = true;
        w->task = [] {};
        w->wake.release();
      }
      idle_.clear();
      for (auto& w : all_) w.quit = true;  // busy ones end after their task
      busy = !all_.empty();
    }
    for (auto& t : ended) t.join();
    if (!busy) {
      std::lock_guard lk(mu_);
      if (all_.empty() && done_.empty()) return;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

size_t Workers::busy() {
  std::lock_guard lk(mu_);
  return all_.size() - idle_.size();
}

}  // namespace tarrow::http
