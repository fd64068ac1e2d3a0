/*
 * Runs coroutines through both ways of starting a task and checks what a thrown exception does in
 * each. The tests queue their tasks on an io_context of their own, and no task body runs until
 * io.run(), which returns once they have ended. The death test runs in a child process, because
 * its panic ends the process.
 */
#include "base/task.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/blocking.h"
#include "base/log.h"

namespace tollgate::base {
namespace {

TEST(TaskTest, BlockingRunsOffTheIoThreadAndReturnsItsValue) {
  asio::io_context io(1);
  std::thread::id io_thread, work_thread;
  int result = 0;
  Spawn(io.get_executor(), "blocking", [&]() -> Task<void> {
    io_thread = std::this_thread::get_id();
    result = co_await Blocking([&] {
      work_thread = std::this_thread::get_id();
      return 41 + 1;
    });
    EXPECT_EQ(std::this_thread::get_id(), io_thread) << "resumes on its own executor";
  });
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(io_thread, work_thread);
}

TEST(TaskTest, ExceptionInBlockingReachesTheTask) {
  asio::io_context io(1);
  bool caught = false;
  Spawn(io.get_executor(), "blocking-throws", [&]() -> Task<void> {
    try {
      co_await Blocking([]() -> int { throw std::runtime_error("nope"); });
    } catch (const std::runtime_error&) {
      caught = true;
    }
  });
  io.run();
  EXPECT_TRUE(caught);
}

TEST(TaskDeathTest, PanicInSpawnedTaskIsLoggedAndEndsTheProcess) {
  // The threadsafe style starts the test binary afresh for the child instead of continuing from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::Global().AddFilter("stdout", log::Level::kDebug,
                                std::make_unique<log::ConsoleWriter>("%M", false, 2));
        asio::io_context io(1);
        Spawn(io.get_executor(), "doomed", []() -> Task<void> {
          // The co_return after this throw makes the lambda a coroutine, so the exception reaches
          // the completion handler; a plain function would throw at the call.
          throw std::logic_error("invariant broken");
          co_return;
        });
        io.run();
      },
      ::testing::ExitedWithCode(kPanicExitStatus),
      "panic detected: doomed: invariant broken: stack trace: .*TaskDeathTest.*panic: doomed: "
      "invariant broken");
}

TEST(TaskTest, RecoveringTaskEndsOnlyItself) {
  asio::io_context io(1);
  bool other_ran = false;
  SpawnRecovering(io.get_executor(), "conn-test", []() -> Task<void> {
    throw std::runtime_error("oops");
    co_return;
  });
  Spawn(io.get_executor(), "other", [&]() -> Task<void> {
    other_ran = true;
    co_return;
  });
  io.run();
  EXPECT_TRUE(other_ran);
}

}  // namespace
}  // namespace tollgate::base
