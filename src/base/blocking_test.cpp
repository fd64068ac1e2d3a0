#include "base/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

namespace tollgate::base {
namespace {

TEST(BlockingTest, ResultComesBackOnTheCallersContext) {
  asio::io_context io;
  std::thread::id ran_on, resumed_on;
  int got = 0;
  Spawn(io.get_executor(), "blocking", [&]() -> Task<void> {
    got = co_await Blocking([&] {
      ran_on = std::this_thread::get_id();
      return 42;
    });
    resumed_on = std::this_thread::get_id();
  });
  io.run();
  EXPECT_EQ(got, 42);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// A job still running when its context stops is waited for before the context (and the frame
// the job writes into) goes away; its result is never delivered.
TEST(BlockingTest, ClosingTheContextWaitsForTheRunningJob) {
  std::promise<void> started, release;
  std::atomic<bool> finished{false};
  bool resumed = false;
  {
    asio::io_context io;
    Spawn(io.get_executor(), "blocking", [&]() -> Task<void> {
      int value = 0;
      co_await Blocking([&] {
        started.set_value();
        release.get_future().wait();
        value = 7;  // the awaiting frame must still exist
        finished = true;
      });
      resumed = value == 7;
    });
    auto job_started = started.get_future();
    while (job_started.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      io.poll();  // the coroutine starts the job and waits for it
    }
    std::thread closer([&] {
      FinishBlockingWork(io);
      EXPECT_TRUE(finished) << "returned while the job was running";
    });
    release.set_value();
    closer.join();
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(resumed);
}

TEST(BlockingTest, NothingStartsOnAClosedContext) {
  asio::io_context io;
  FinishBlockingWork(io);
  bool ran = false;
  bool aborted = false;
  Spawn(io.get_executor(), "blocking", [&]() -> Task<void> {
    try {
      co_await Blocking([&] { ran = true; });
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  });
  io.run();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(aborted);
}

}  // namespace
}  // namespace tollgate::base
