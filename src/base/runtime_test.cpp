#include "base/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tollgate::base {
namespace {

// Each thread of the pool runs the function once, none twice, and the pool goes on serving
// afterwards.
TEST(RuntimeTest, OnEachThreadReachesEveryThreadOnce) {
  constexpr size_t kThreads = 4;
  Runtime rt(kThreads);
  std::thread runner([&rt] { rt.Run(); });

  std::mutex mu;
  std::condition_variable cv;
  std::multiset<std::thread::id> ran;
  rt.OnEachThread(
      [&] {
        std::lock_guard l(mu);
        ran.insert(std::this_thread::get_id());
        cv.notify_all();
      },
      std::chrono::hours(1));
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return ran.size() == kThreads; });
  }
  bool served = false;
  boost::asio::post(rt.io(), [&] {
    std::lock_guard l(mu);
    served = true;
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return served; });
  }
  rt.Stop();
  runner.join();
  std::set<std::thread::id> distinct(ran.begin(), ran.end());
  EXPECT_EQ(distinct.size(), kThreads);
  EXPECT_EQ(ran.size(), kThreads);
}

// Each core's context runs on one thread of its own, none of them a thread of the shared
// context, and the per-thread housekeeping reaches those threads as well.
TEST(RuntimeTest, CoreContextsRunOnOneThreadEach) {
  constexpr size_t kShared = 2;
  constexpr size_t kCores = 3;
  Runtime rt(kShared, kCores);
  auto cores = rt.CoreExecutors();
  ASSERT_EQ(cores.size(), kCores);
  std::thread runner([&rt] { rt.Run(); });

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::set<std::thread::id>> ran_on(kCores + 1);  // the cores', then the shared one
  size_t done = 0;
  constexpr size_t kRounds = 50;
  auto record = [&](size_t slot) {
    std::lock_guard l(mu);
    ran_on[slot].insert(std::this_thread::get_id());
    ++done;
    cv.notify_all();
  };
  for (size_t round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < kCores; ++i) boost::asio::post(cores[i], [&record, i] { record(i); });
    boost::asio::post(rt.io(), [&record] { record(kCores); });
  }
  std::multiset<std::thread::id> housekeeping;
  rt.OnEachThread(
      [&] {
        std::lock_guard l(mu);
        housekeeping.insert(std::this_thread::get_id());
        cv.notify_all();
      },
      std::chrono::hours(1));
  bool all_ran = false;
  {
    std::unique_lock l(mu);
    all_ran = cv.wait_for(l, std::chrono::seconds(30), [&] {
      return done == kRounds * (kCores + 1) && housekeeping.size() == kShared + kCores;
    });
  }
  rt.Stop();
  runner.join();
  ASSERT_TRUE(all_ran);
  std::set<std::thread::id> core_threads;
  for (size_t i = 0; i < kCores; ++i) {
    ASSERT_EQ(ran_on[i].size(), 1u) << "core " << i;
    core_threads.insert(*ran_on[i].begin());
  }
  EXPECT_EQ(core_threads.size(), kCores);
  for (const auto& id : ran_on[kCores]) EXPECT_FALSE(core_threads.contains(id));
  EXPECT_EQ(std::set<std::thread::id>(housekeeping.begin(), housekeeping.end()).size(),
            kShared + kCores);
  for (const auto& id : core_threads) EXPECT_TRUE(housekeeping.contains(id));
}

// A process confined to some cores (taskset, a cpuset) runs one thread per core it may use, not
// per core of the machine: confined to one, a single thread, which never waits for a second to
// take its turn on that core.
TEST(RuntimeTest, SizedByTheCoresItMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  }
  for (size_t want : {size_t{1}, size_t{3}}) {
    if (cores.size() < want) continue;
    size_t threads = 0;
    std::thread confined([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < want; ++i) CPU_SET(cores[i], &set);
      ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof set, &set), 0);
      threads = Runtime().Threads();
    });
    confined.join();
    EXPECT_EQ(threads, want) << want << " cores";
  }
  EXPECT_EQ(Runtime(5).Threads(), 5u);
}

}  // namespace
}  // namespace tollgate::base
