// Runs tasks each on a thread of its own, reusing threads that have finished a task.
// A task started with run starts at once (nothing waits in a queue for a busy thread),
// so a task that blocks for minutes never holds up another. Short connection steps
// (runShort: a handshake, a request header, the end of an idle connection) run at most
// maxShort at a time and otherwise wait their turn in order, so that thousands of
// connections becoming readable at once do not start thousands of threads; a short
// step that turns long (it runs a handler, or carries HTTP/2 streams) calls leaveShort.
// Idle threads end after a while.
// Each HttpsServer owns one pool; stop() ends and joins every thread, so nothing the
// pool started outlives it.
//
// Thread-safety: run may be called from any thread; stop from one thread once no more
// tasks are started.
#pragma once

#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace tarrow::http {

class Workers {
 public:
  explicit Workers(size_t maxShort = 64) : maxShort_(maxShort) {}
  ~Workers() { stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts the task on an idle thread or a new one. False when no thread could be had
  // (the task has not run and never will).
  bool run(std::function<void()> task);
  bool runShort(std::function<void()> task);
  // Called from inside a short step: what follows may take long, so the step gives its
  // place to the next one waiting. Does nothing in any other task.
  void leaveShort();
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
  std::function<void()> shortStep(std::function<void()> task);
  void endShort();
  void joinFinishedLocked(std::vector<std::thread>& out);

  const size_t maxShort_;
  std::mutex mu_;                  // guards the members below
  size_t shortBusy_ = 0;           // short steps running
  std::deque<std::function<void()>> shortQueue_;  // short steps waiting, in order
  std::list<Worker> all_;          // every live thread
  std::vector<Worker*> idle_;      // most recently idle last (its stack is warm)
  std::vector<std::thread> done_;  // threads that ended, to be joined
};

}  // namespace tarrow::http
