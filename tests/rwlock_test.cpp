#include "util/rwlock.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarrow {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `cond` holds.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(RWLock, ReadersShare) {
  RWLock rw;
  std::shared_lock<RWLock> a(rw);
  // A second reader gets in while the first holds it; a writer does not.
  std::future<void> b = std::async(std::launch::async, [&] { std::shared_lock<RWLock> r(rw); });
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(rw.try_lock());
}

// The order that matters: reader 1 holds the lock, a writer waits, and reader 2, who
// comes after the writer, must queue behind it instead of joining reader 1.
TEST(RWLock, WaitingWriterHoldsBackNewReaders) {
  RWLock rw;
  std::mutex orderMu;
  std::vector<std::string> order;
  auto record = [&](const char* who) {
    std::lock_guard<std::mutex> l(orderMu);
    order.push_back(who);
  };

  std::shared_lock<RWLock> reader1(rw);
  std::thread writer([&] {
    std::unique_lock<RWLock> w(rw);
    record("writer");
  });
  ASSERT_TRUE(eventually([&] { return rw.TEST_waitingWriters() == 1; }));

  std::atomic<bool> reader2In{false};
  std::thread reader2([&] {
    std::shared_lock<RWLock> r(rw);
    reader2In = true;
    record("reader2");
  });
  EXPECT_FALSE(rw.try_lock_shared());
  std::this_thread::sleep_for(50ms);  // room for a wrong lock to let reader 2 in
  EXPECT_FALSE(reader2In) << "a new reader overtook a waiting writer";

  reader1.unlock();
  writer.join();
  reader2.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader2"}));
}

TEST(RWLock, WritersExcludeEveryone) {
  RWLock rw;
  int64_t value = 0;  // changed under the exclusive lock only
  std::atomic<int> writers{0}, readers{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          std::unique_lock<RWLock> w(rw);
          if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
          ++value;
          writers.fetch_sub(1);
        } else {
          std::shared_lock<RWLock> r(rw);
          readers.fetch_add(1);
          if (writers.load() != 0) overlap = true;
          readers.fetch_sub(1);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(value, 3 * 2000);
}

// lockBriefly takes a free lock, and gives up on one held elsewhere (or, shared, on one
// a writer holds or waits for) instead of sleeping on it.
TEST(RWLock, LockBrieflyNeverSleepsOnAHeldLock) {
  RWLock rw;
  std::mutex m;
  {
    std::unique_lock l(m, std::defer_lock);
    std::shared_lock s(rw, std::defer_lock);
    EXPECT_TRUE(lockBriefly(l));
    EXPECT_TRUE(lockBriefly(s));
  }
  auto heldElsewhere = [](auto&& take) { return std::async(std::launch::async, take).get(); };
  std::unique_lock held(m);
  std::shared_lock reader(rw);
  EXPECT_FALSE(heldElsewhere([&] {
    std::unique_lock l(m, std::defer_lock);
    return lockBriefly(l);
  }));
  EXPECT_TRUE(heldElsewhere([&] {  // readers share
    std::shared_lock s(rw, std::defer_lock);
    return lockBriefly(s);
  }));
  reader.unlock();
  std::unique_lock writer(rw);
  EXPECT_FALSE(heldElsewhere([&] {
    std::shared_lock s(rw, std::defer_lock);
    return lockBriefly(s);
  }));
}

}  // namespace
}  // namespace tarrow
