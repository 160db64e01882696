// Runs tasks each on a thread of its own, reusing threads that have finished a task.
// A task starts at once (nothing waits in a queue for a busy thread), so a task that
// blocks for minutes never holds up another. Idle threads end after a while.
// Each HttpsServer owns one pool; stop() ends and joins every thread, so nothing the
// pool started outlives it.
//
// Thread-safety: run may be called from any thread; stop from one thread once no more
// tasks are started.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace tarrow::http {

class Workers {
 public:
  Workers() = default;
  ~Workers() { stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts the task on an idle thread or a new one. False when no thread could be had
  // (the task has not run and never will).
  bool run(std::function<void()> task);
  // Waits for running tasks to end, then ends and joins every thread.
  void stop();
  // Threads running a task now.
  size_t busy();

 private:
  struct Worker {
    std::thread thread;
    std::function<void()> task;
    std::binary_semaphore wake{0};
    bool quit = false;
  };
  void loop(Worker* w);
  void joinFinishedLocked(std::vector<std::thread>& out);

  std::mutex mu_;                  // guards the members below
  std::list<Worker> all_;          // every live thread
  std::vector<Worker*> idle_;      // most recently idle last (its stack is warm)
  std::vector<std::thread> done_;  // threads that ended, to be joined
};

}  // namespace tarrow::http
