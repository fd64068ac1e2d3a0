/*
 * Drives the queue and its selects from coroutines on an io_context, from several threads at once
 * and from plain blocking threads. Tests that must observe a waiting coroutine use a context run
 * by the test thread alone: poll() runs until nothing more is ready, the state is checked, and
 * restart() followed by run() finishes the work. The spawned coroutines capture the test's locals
 * by reference, so each test waits for them, or for a signal from them, before its final checks.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/clock.h"
#include "base/task.h"
#include "support/run_task.h"

namespace tollgate::base {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, UnbufferedSendWaitsForReceiver) {
  asio::io_context io(1);
  Queue<int> q(0);
  std::atomic<bool> sent{false};
  asio::co_spawn(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await q.Send(7));
    sent = true;
  }, asio::detached);
  io.poll();  // until the sender waits
  EXPECT_FALSE(sent) << "an unbuffered send completed with nobody receiving";
  // The waiting value stays in the sender's select case and is not counted as buffered.
  EXPECT_EQ(q.size(), 0u);
  // Clears the stopped state that poll() may leave, in which run() would return at once.
  io.restart();
  std::optional<int> got;
  asio::co_spawn(io, [&]() -> Task<void> { got = co_await q.Receive(); }, asio::detached);
  io.run();  // both ends finish
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, 7);
}

TEST(QueueTest, TrySendDropsWhenFullAndSaysSo) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_EQ(q.TryReceive(), 2);
  EXPECT_EQ(q.TryReceive(), std::nullopt);

  // With capacity 0 there is never room in the buffer, so TrySend can only succeed by handing the
  // value to a receiver that is already waiting.
  Queue<int> unbuffered(0);
  EXPECT_FALSE(unbuffered.TrySend(1)) << "no receiver waiting: the value is dropped";
}

TEST(QueueTest, SendWaitsForRoomAndKeepsOrder) {
  testsupport::RunIo([](auto) -> Task<void> {
    // One slot for 100 values makes the sender wait for room again and again.
    Queue<int> q(1);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> Task<void> {
      for (int i = 0; i < 100; ++i) co_await q.Send(i);
      q.Close();
    }, asio::detached);
    int expect = 0;
    while (auto v = co_await q.Receive()) EXPECT_EQ(*v, expect++);
    // The loop ends when the queue is closed and drained, so reaching 100 shows that closing right
    // after the last send lost nothing.
    EXPECT_EQ(expect, 100);
  }, 2);
}

TEST(QueueTest, CloseWakesReceiversAndSendersButKeepsBufferedValues) {
  asio::io_context io(1);
  Queue<int> empty(0);
  Queue<int> full(1);
  // Fills the only slot, so that the Send(2) below has to wait.
  ASSERT_TRUE(full.TrySend(1));
  int woken = 0;
  asio::co_spawn(io, [&]() -> Task<void> {
    EXPECT_EQ(co_await empty.Receive(), std::nullopt);
    ++woken;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    EXPECT_FALSE(co_await full.Send(2));
    ++woken;
  }, asio::detached);
  io.poll();  // until both wait
  EXPECT_EQ(woken, 0);
  empty.Close();
  full.Close();
  io.restart();
  io.run();  // both waiters finish
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(full.TryReceive(), 1) << "values sent before close are still delivered";
  EXPECT_EQ(full.TryReceive(), std::nullopt);
  // The buffer has room again by now; the send is refused because the queue is closed.
  EXPECT_FALSE(full.TrySend(3));
}

TEST(QueueTest, SelectReturnsWhicheverIsReadyFirst) {
  testsupport::RunIo([](auto) -> Task<void> {
    Queue<int> a(0), b(0);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> Task<void> {
      co_await Sleep(20ms);
      co_await b.Send(42);
    }, asio::detached);
    RecvCase ra(a), rb(b);
    After timeout(5s);
    EXPECT_EQ(co_await Select(ra, rb, timeout), 1u);
    EXPECT_EQ(rb.value, 42);

    // Each select gets new cases: a timer counts from its creation, and a receive case keeps the
    // value it was given.
    RecvCase ra2(a), rb2(b);
    After soon(20ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await Select(ra2, rb2, soon), 2u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    // A ready queue wins over a timer that has not expired.
    Queue<int> c(1);
    c.TrySend(5);
    RecvCase rc(c);
    After later(1h);
    // The timer comes first among the arguments but is not ready before its deadline, so the queue
    // is taken wherever the search starts.
    EXPECT_EQ(co_await Select(later, rc), 1u);
    EXPECT_EQ(rc.value, 5);
  }, 2);
}

TEST(QueueTest, SelectSendCase) {
  testsupport::RunIo([](auto) -> Task<void> {
    Queue<int> out(0);
    auto ex = co_await asio::this_coro::executor;
    std::optional<int> got;
    // One slot lets the receiver leave its signal before anyone waits for it. It sets got first,
    // so got may be read once the signal has arrived.
    Queue<bool> received(1);
    // The receiver may come before or after the select waits; either way the send is taken.
    asio::co_spawn(ex, [&]() -> Task<void> {
      got = co_await out.Receive();
      received.TrySend(true);
    }, asio::detached);
    SendCase send(out, 9);
    // A timer that never fires on its own: the send is the only case that can be taken.
    ManualClock never;
    // The select arms and disarms this timer on the clock, so the clock must outlive it and is
    // declared first.
    After timeout(5s, &never);
    EXPECT_EQ(co_await Select(send, timeout), 0u);
    EXPECT_TRUE(send.sent);
    co_await received.Receive();
    EXPECT_EQ(got, 9);
  }, 2);
}

// Many producers race many selecting consumers over two queues: every value arrives exactly
// once, none is taken twice or lost to a case that did not fire.
TEST(QueueTest, SelectNeverLosesOrDuplicatesValuesUnderContention) {
  constexpr int kPerProducer = 2000;
  asio::io_context io(4);
  // Odd producers use the unbuffered queue and even ones the buffered queue, so both direct
  // handover and the refill from waiting senders are raced.
  Queue<int> a(0), b(3);
  std::atomic<int64_t> sum{0};
  std::atomic<int> count{0};
  std::atomic<int> producers_left{4};
  for (int p = 0; p < 4; ++p) {
    asio::co_spawn(io, [&, p]() -> Task<void> {
      Queue<int>& q = p % 2 ? a : b;
      for (int i = 1; i <= kPerProducer; ++i) co_await q.Send(i);
      // Only the last producer closes the queues; closing earlier would make the others' sends
      // fail and lose their values.
      if (--producers_left == 0) {
        a.Close();
        b.Close();
      }
    }, asio::detached);
  }
  for (int c = 0; c < 3; ++c) {
    asio::co_spawn(io, [&]() -> Task<void> {
      bool a_open = true, b_open = true;
      while (a_open || b_open) {
        RecvCase ra(a), rb(b);
        // A short timer competes with both receives. When it wins, the index is 2 and the loop
        // simply tries again.
        After tick(1ms);
        size_t i = co_await Select(ra, rb, tick);
        if (i == 0) {
          if (ra.value) { sum += *ra.value; ++count; } else { a_open = false; }
        } else if (i == 1) {
          if (rb.value) { sum += *rb.value; ++count; } else { b_open = false; }
        }
      }
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 4 * kPerProducer);
  // Each producer sends 1 to 2000, which adds up to 2,001,000, so four give 8,004,000. The count
  // alone would miss one value lost and another taken twice. 4LL keeps the product in 64 bits.
  EXPECT_EQ(sum, 4LL * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(QueueTest, BlockingFormsWorkFromPlainThreads) {
  Queue<std::string> q(0);
  // Either thread may arrive first; the one that does waits for the other.
  std::thread producer([&] { EXPECT_TRUE(q.SendBlocking("hello")); });
  EXPECT_EQ(q.ReceiveBlocking(), "hello");
  producer.join();

  RecvCase r(q);
  After timeout(10ms);
  // No io_context is involved: the thread waits until the timer's deadline and then claims the
  // timer's case itself.
  EXPECT_EQ(SelectBlocking(r, timeout), 1u);
}

}  // namespace
}  // namespace tollgate::base
