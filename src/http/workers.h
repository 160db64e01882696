// Runs tasks each on a thread of its own, reusing threads that have finished a task.
// Every task starts at once (nothing waits in a queue for a busy thread), so a task
// that blocks for minutes never holds up another. Idle threads end after a while.
//
// Thread-safety: run may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <semaphore>
#include <vector>

namespace tarrow::http {

class Workers {
 public:
  static Workers& shared();
  void run(std::function<void()> task);

 private:
  // A thread waiting for work: run hands it a task and wakes it alone.
  struct Idle {
    std::function<void()> task;
    std::binary_semaphore wake{0};
  };
  void loop(std::function<void()> first);

  std::mutex mu_;            // guards idle_
  std::vector<Idle*> idle_;  // most recently idle last (its stack is warm)
};

}  // namespace tarrow::http
