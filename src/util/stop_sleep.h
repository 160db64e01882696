// Sleeping that a stop request cuts short, for background tasks that must end
// promptly when their owner goes.
//
// Thread-safety: no shared state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tarrow {

// Sleeps until `until`, or less once `stop` is requested. True when it slept the
// whole time.
template <class Clock, class Duration>
bool sleepUntil(std::chrono::time_point<Clock, Duration> until, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait_until(l, stop, until, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace tarrow
