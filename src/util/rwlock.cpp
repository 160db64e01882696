/*
 * All state lives under mu_. Writers count themselves in waitingWriters_ while they wait in
 * lock(), and new readers refuse to enter while that count is nonzero, so readers woken by
 * notify_all recheck it and may go back to sleep.
 */
#include "util/rwlock.h"

namespace tarrow {

void RWLock::lock() {
  std::unique_lock<std::mutex> l(mu_);
  ++waitingWriters_;
  writerCv_.wait(l, [this] { return !writer_ && readers_ == 0; });
  --waitingWriters_;
  writer_ = true;
}

// Unlike lock(), this does not look at waitingWriters_, so it can take a free lock ahead of
// writers already queued in lock().
bool RWLock::try_lock() {
  std::lock_guard<std::mutex> l(mu_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void RWLock::unlock() {
  std::lock_guard<std::mutex> l(mu_);
  writer_ = false;
  // Writers first; readers only once no writer waits.
  if (waitingWriters_ > 0)
    writerCv_.notify_one();
  else
    readerCv_.notify_all();
}

void RWLock::lock_shared() {
  std::unique_lock<std::mutex> l(mu_);
  readerCv_.wait(l, [this] { return !writer_ && waitingWriters_ == 0; });
  ++readers_;
}

bool RWLock::try_lock_shared() {
  std::lock_guard<std::mutex> l(mu_);
  if (writer_ || waitingWriters_ > 0) return false;
  ++readers_;
  return true;
}

void RWLock::unlock_shared() {
  std::lock_guard<std::mutex> l(mu_);
  // Only the last reader out wakes a writer, and only one, since a single writer can hold the
  // lock.
  if (--readers_ == 0 && waitingWriters_ > 0) writerCv_.notify_one();
}

int RWLock::TEST_waitingWriters() const {
  std::lock_guard<std::mutex> l(mu_);
  return waitingWriters_;
}

}  // namespace tarrow
