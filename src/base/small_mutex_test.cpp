#include "base/small_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace tollgate::base {
namespace {

TEST(SmallMutex, ExcludesAndHandsOver) {
  SmallMutex mu;
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  // A thread that finds it held sleeps until the unlock hands it over.
  bool entered = false;
  std::thread waiter([&] {
    std::lock_guard l(mu);
    entered = true;
  });
  mu.unlock();
  waiter.join();
  EXPECT_TRUE(entered);
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// Many threads on one lock: every increment counts (exclusion), and nobody sleeps forever
// (each contended unlock wakes a sleeper).
TEST(SmallMutex, ContendedCountsEveryIncrement) {
  SmallMutex mu;
  uint64_t count = 0;
  constexpr int kThreads = 6;
  constexpr int kEach = 200000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard l(mu);
        ++count;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, uint64_t{kThreads} * kEach);
  static_assert(sizeof(SmallMutex) == 4);
}

}  // namespace
}  // namespace tollgate::base
