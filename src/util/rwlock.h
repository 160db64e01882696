// A readers-writer lock in which a waiting writer holds back new readers: once a
// writer asks for the lock, readers that come later queue behind it, so a steady
// stream of short readers cannot keep a writer out. (The platform's own rwlock and
// std::shared_mutex let new readers in ahead of a waiting writer.)
//
// Meets the standard Lockable and SharedLockable requirements used by
// std::unique_lock, std::lock_guard and std::shared_lock. Not recursive: a thread that
// holds it shared and asks again while a writer waits deadlocks.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarrow {

// Takes `lock` (a std::unique_lock or std::shared_lock made with std::defer_lock) when it
// is free now or comes free within kBriefWait, never sleeping on it: a lock that another
// thread holds for a moment is waited out, one held across a disk write or for minutes
// is not. For code that must never wait, such as an event loop.
inline constexpr auto kBriefWait = std::chrono::microseconds(20);
template <class Lock>
bool lockBriefly(Lock& lock) {
  if (lock.try_lock()) return true;
  const auto until = std::chrono::steady_clock::now() + kBriefWait;
  do {
    std::this_thread::yield();
    if (lock.try_lock()) return true;
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

class RWLock {
 public:
  RWLock() = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  // Exclusive: waits until no reader or writer holds the lock.
  void lock();
  bool try_lock();
  void unlock();

  // Shared: waits while a writer holds the lock or is waiting for it.
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  // The number of writers waiting, for tests that stage an order of arrivals.
  int TEST_waitingWriters() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable readerCv_;  // readers wait here for writers to finish
  std::condition_variable writerCv_;  // writers wait here for the lock to be free
  // Guarded by mu_.
  int readers_ = 0;          // readers holding the lock
  int waitingWriters_ = 0;   // writers in lock(), not yet holding it
  bool writer_ = false;      // a writer holds the lock
};

}  // namespace tarrow
