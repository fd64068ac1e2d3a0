/*
 * Parks two threads in a named function and one coroutine on a queue, then checks that a single
 * dump shows them all as well as the calling thread. The queue is closed and the threads are
 * released only after the dump, so that all of them are still waiting when it is taken. Both
 * threads share the global release flag, guarded by its mutex.
 */
#include "base/thread_dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/queue.h"
#include "base/task.h"

namespace tollgate::base {
namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_release = false;

// Kept out of line so that its name shows up as a frame of its own.
__attribute__((noinline)) void parkedForTheDumpTest(std::atomic<pid_t>* tid) {
  *tid = static_cast<pid_t>(syscall(SYS_gettid));
  std::unique_lock lock(g_mu);
  g_cv.wait(lock, [] { return g_release; });
}

TEST(ThreadDumpTest, EveryThreadsStackAndTheLiveTasks) {
  std::atomic<pid_t> a{0}, b{0};
  std::thread ta(parkedForTheDumpTest, &a);
  std::thread tb(parkedForTheDumpTest, &b);
  while (a == 0 || b == 0) std::this_thread::yield();

  boost::asio::io_context io;
  Queue<int> never;
  Spawn(io.get_executor(), "waits for ever",
        [&never]() -> Task<void> { co_await never.Receive(); });
  // Runs the work that is ready, which takes the task to its wait, and returns instead of
  // blocking.
  io.poll();

  auto lines = ThreadDump();
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  for (pid_t tid : {a.load(), b.load(), static_cast<pid_t>(syscall(SYS_gettid))}) {
    EXPECT_TRUE(has(fmt::format("thread {} [", tid))) << tid;
  }
  EXPECT_TRUE(has("parkedForTheDumpTest"));
  EXPECT_TRUE(has("live tasks:"));
  EXPECT_TRUE(has("  waits for ever"));
  EXPECT_FALSE(has("did not answer"));

  never.Close();
  io.run();
  EXPECT_THAT(LiveTasks(), ::testing::Not(::testing::Contains("waits for ever")));
  {
    std::lock_guard lock(g_mu);
    g_release = true;
  }
  g_cv.notify_all();
  ta.join();
  tb.join();
}

}  // namespace
}  // namespace tollgate::base
