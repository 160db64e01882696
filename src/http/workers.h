// Runs tasks each on a thread of its own, reusing threads that have finished a task.
// Every task starts at once (nothing waits in a queue for a busy thread), so a task
// that blocks for minutes never holds up another. Idle threads end after a while.
//
// Thread-safety: run may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace tarrow::http {

class Workers {
 public:
  static Workers& shared();
  void run(std::function<void()> task);

 private:
  void loop(std::function<void()> first);

  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
};

}  // namespace tarrow::http
