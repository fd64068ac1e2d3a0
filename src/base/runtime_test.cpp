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

// A process confined to some cores (taskset, a cpuset) runs one thread per core it may use, not
// per core of the machine, and never fewer than two.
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
    EXPECT_EQ(threads, std::max<size_t>(2, want)) << want << " cores";
  }
  EXPECT_EQ(Runtime(5).Threads(), 5u);
}

}  // namespace
}  // namespace tollgate::base
