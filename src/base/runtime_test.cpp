#include "base/runtime.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tollgate::base
