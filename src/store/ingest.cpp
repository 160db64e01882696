#include "store/ingest.h"

#include <algorithm>
#include <utility>

#include "store/pages.h"

namespace tarrow::store {

namespace {

size_t powerOfTwoAtLeast(size_t n) {
  size_t p = kIngestAlign;
  while (p < n) p *= 2;
  return p;
}

IngestLimits rounded(IngestLimits l) {
  l.smallest = powerOfTwoAtLeast(l.smallest);
  l.largest = std::max(powerOfTwoAtLeast(l.largest), l.smallest);
  l.reserve = std::min(l.reserve, l.budget);
  l.threads = std::max(l.threads, 1);
  return l;
}

// What the pool keeps for reuse once no ingest is in progress: one upload's worth at
// full speed, so that the next one does not start on fresh pages.
constexpr size_t kKeptWhenIdle = 8;

}  // namespace

IngestPool::IngestPool(IngestLimits limits) : limits_(rounded(limits)) {
  size_t classes = 1;
  for (size_t s = limits_.smallest; s < limits_.largest; s *= 2) ++classes;
  free_.resize(classes);
  try {
    for (int i = 0; i < limits_.threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    stopThreads();
    throw;
  }
}

IngestPool::~IngestPool() {
  stopThreads();
  std::lock_guard lk(mu_);
  freeCachedLocked(0);
}

IngestPool& IngestPool::shared() {
  // Never destroyed: uploads may still be in progress while the process exits.
  static IngestPool* pool = new IngestPool();
  return *pool;
}

size_t IngestPool::inUse() const {
  std::lock_guard lk(mu_);
  return used_;
}

size_t IngestPool::peakInUse() const {
  std::lock_guard lk(mu_);
  return peak_;
}

size_t IngestPool::allocated() const {
  std::lock_guard lk(mu_);
  return used_ + cached_;
}

size_t IngestPool::classOf(size_t size) const {
  size_t c = 0;
  for (size_t s = limits_.smallest; s < size; s *= 2) ++c;
  return c;
}

// Frees kept buffers until at most `keep` bytes are kept, the largest first.
// REQUIRES: mu_ held.
void IngestPool::freeCachedLocked(size_t keep) {
  for (size_t c = free_.size(); c-- > 0 && cached_ > keep;) {
    const size_t size = limits_.smallest << c;
    while (!free_[c].empty() && cached_ > keep) {
      unmapPages(free_[c].back(), size);
      free_[c].pop_back();
      cached_ -= size;
    }
  }
}

IngestPool::Buffer IngestPool::grant(Share& s, size_t want, size_t least, size_t limit) {
  std::lock_guard lk(mu_);
  size_t size = limits_.largest;
  while (size > limits_.smallest && size > want) size /= 2;
  while (size > least && size > limits_.smallest && used_ + size > limit) size /= 2;
  if (size < least || used_ + size > limit) {
    // Out of room: only a share that holds nothing still gets a buffer, the smallest,
    // from what is kept for those (or beyond the budget when that is gone too).
    if (s.held_ > 0 || least > limits_.smallest) return {};
    size = limits_.smallest;
  }
  char* p = nullptr;
  std::vector<char*>& list = free_[classOf(size)];
  if (!list.empty()) {
    p = list.back();
    list.pop_back();
    cached_ -= size;
  } else {
    // Kept buffers of other sizes make way, so that what is allocated stays within
    // the budget as well.
    if (used_ + cached_ + size > limits_.budget)
      freeCachedLocked(limits_.budget > used_ + size ? limits_.budget - used_ - size : 0);
    p = mapPages(size);
    if (!p) return {};
  }
  ++s.held_;
  used_ += size;
  peak_ = std::max(peak_, used_);
  Buffer b;
  b.share_ = &s;
  b.data_ = p;
  b.size_ = size;
  return b;
}

void IngestPool::giveBack(Buffer& b) {
  std::lock_guard lk(mu_);
  used_ -= b.size_;
  --b.share_->held_;
  if (used_ + cached_ + b.size_ > limits_.budget) {  // one given beyond the budget
    unmapPages(b.data_, b.size_);
    return;
  }
  free_[classOf(b.size_)].push_back(b.data_);
  cached_ += b.size_;
}

IngestPool::Buffer& IngestPool::Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    reset();
    share_ = std::exchange(o.share_, nullptr);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void IngestPool::Buffer::reset() {
  if (!data_) return;
  share_->pool().giveBack(*this);
  share_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

IngestPool::Share::Share(IngestPool& pool) : pool_(pool) {
  std::lock_guard lk(pool_.mu_);
  ++pool_.shares_;
}

IngestPool::Share::~Share() {
  std::lock_guard lk(pool_.mu_);
  if (--pool_.shares_ == 0) pool_.freeCachedLocked(kKeptWhenIdle * pool_.limits_.largest);
}

IngestPool::Buffer IngestPool::Share::take(size_t want) {
  return pool_.grant(*this, want, 0, pool_.limits_.budget - pool_.limits_.reserve);
}

IngestPool::Buffer IngestPool::Share::takeSpare(size_t want, size_t least) {
  return pool_.grant(*this, want, std::max(least, size_t{1}), pool_.limits_.budget / 2);
}

void IngestPool::post(std::function<void()> job) {
  {
    std::lock_guard lk(jobsMu_);
    jobs_.push_back(std::move(job));
  }
  jobsCv_.notify_one();
}

void IngestPool::stopThreads() {
  {
    std::lock_guard lk(jobsMu_);
    stopping_ = true;
  }
  jobsCv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void IngestPool::work() {
  std::unique_lock lk(jobsMu_);
  for (;;) {
    jobsCv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing is left
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    lk.lock();
  }
}

}  // namespace tarrow::store
