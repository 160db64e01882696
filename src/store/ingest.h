// What every upload in progress shares: one budget of buffer memory, and a few threads
// that hash and write what the uploads have received. However many uploads run, their
// buffers stay within the budget and their stages on the pool's threads; one upload
// alone still gets the buffers it needs for full speed.
//
// An upload takes buffers from its Share as it fills them and gives each back as soon
// as it has been hashed and written. Within the budget it gets large ones; beyond it,
// smaller ones or fewer, and it may wait for its own to come back, but it never waits
// for another upload: while it holds no buffer it is always given one of the smallest
// size. Part of the budget (the reserve) is kept for those, so the budget holds as
// long as the uploads at once are no more than the reserve has smallest buffers;
// beyond that, it is exceeded by those buffers alone.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarrow::store {

// Buffers, their lengths and file offsets of direct writes are in whole blocks of this.
inline constexpr size_t kIngestAlign = 4096;

struct IngestLimits {
  size_t budget = size_t{128} << 20;  // every ingest buffer together
  size_t largest = size_t{1} << 20;   // the buffer of an upload at full speed
  size_t smallest = size_t{64} << 10; // the buffer an upload always gets
  size_t reserve = size_t{16} << 20;  // of the budget, only for those (256 of them)
  int threads = 4;                    // for the hash and write stages
};

class IngestPool {
 public:
  // Sizes are rounded to powers of two of at least kIngestAlign. Starts the threads;
  // throws std::system_error when it cannot.
  explicit IngestPool(IngestLimits limits = {});
  // REQUIRES: no Share left.
  ~IngestPool();
  IngestPool(const IngestPool&) = delete;
  IngestPool& operator=(const IngestPool&) = delete;

  // The pool of this process, made on first use and never destroyed.
  static IngestPool& shared();

  const IngestLimits& limits() const { return limits_; }
  // Bytes in buffers handed out now, and the most at once so far.
  size_t inUse() const;
  size_t peakInUse() const;
  // Bytes allocated for buffers, handed out or kept for reuse.
  size_t allocated() const;

  // Runs `job` on one of the pool's threads, after the jobs posted before it. A job
  // must not wait for anything but its own work.
  void post(std::function<void()> job);

  class Share;

  // A buffer of the pool (kIngestAlign-aligned), given back when dropped.
  class Buffer {
   public:
    Buffer() = default;
    Buffer(Buffer&& o) noexcept { *this = std::move(o); }
    Buffer& operator=(Buffer&& o) noexcept;
    ~Buffer() { reset(); }
    char* data() const { return data_; }
    size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }
    void reset();

   private:
    friend class IngestPool;
    Share* share_ = nullptr;
    char* data_ = nullptr;
    size_t size_ = 0;
  };

  // One ingest's part of the budget. Its buffers must all be dropped before it is.
  class Share {
   public:
    explicit Share(IngestPool& pool);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    IngestPool& pool() const { return pool_; }

    // A buffer of at most max(want, smallest) bytes, as large as the budget allows.
    // While this share holds no buffer it is never empty (unless memory has run out);
    // otherwise empty when not even the smallest size fits.
    Buffer take(size_t want);
    // As take(), but only of at least `least` bytes and only while half the budget is
    // free: a buffer for reading ahead, a speed-up and no need.
    Buffer takeSpare(size_t want, size_t least);

   private:
    friend class IngestPool;
    IngestPool& pool_;
    int held_ = 0;  // guarded by pool_.mu_
  };

 private:
  Buffer grant(Share& s, size_t want, size_t least, size_t limit);
  void giveBack(Buffer& b);
  size_t classOf(size_t size) const;
  void freeCachedLocked(size_t keep);
  void work();
  // Ends the threads once the jobs posted have run.
  void stopThreads();

  const IngestLimits limits_;  // constant after construction

  mutable std::mutex mu_;
  // Guarded by mu_: bytes handed out and their peak, bytes kept for reuse (free_, one
  // list per size from the smallest up), shares.
  size_t used_ = 0, peak_ = 0, cached_ = 0;
  std::vector<std::vector<char*>> free_;
  int shares_ = 0;

  std::mutex jobsMu_;
  std::condition_variable jobsCv_;
  // Guarded by jobsMu_: jobs waiting, the end. threads_ is constant after construction.
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace tarrow::store
