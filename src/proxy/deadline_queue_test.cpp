#include "proxy/deadline_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <random>
#include <vector>

namespace tollgate::proxy {
namespace {

using namespace std::chrono_literals;
using time_point = std::chrono::steady_clock::time_point;

// Runs what is ready; the context stops whenever it runs out of work.
void poll(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

struct Fired {
  int name;
  time_point at;  // the clock's time when it fired
};

// A deadline that records when it came due, and may ask to come again `again` later.
struct Node {
  using Queue = DeadlineQueue<Node>;

  Node(int name, time_point at, std::vector<Fired>* fired, base::ManualClock* clock)
      : name(name), at(at), fired(fired), clock(clock) {}

  std::chrono::steady_clock::time_point DueAt() const { return at; }
  static void Due(std::shared_ptr<Node> n) {
    n->fired->push_back({n->name, base::SteadyNow(n->clock)});
    if (n->again > 0s && n->queue != nullptr) {
      n->at += n->again;
      n->queue->Push(n);
    }
  }

  int name;
  time_point at;
  std::vector<Fired>* fired;
  base::ManualClock* clock;
  std::chrono::seconds again{0};
  Queue* queue = nullptr;
  uint32_t queueSlot = Queue::kIdle;
};

// Nodes pushed in no order, some taken out again, come due one by one in the order of their
// deadlines, each when the clock reaches it, and the whole queue never has more than one timer on
// the clock.
TEST(DeadlineQueue, NodesComeDueInDeadlineOrderOnOneTimer) {
  boost::asio::io_context io;
  base::ManualClock clock;
  auto& q = Node::Queue::For(io.get_executor(), &clock);
  std::vector<Fired> fired;
  std::vector<std::shared_ptr<Node>> nodes;
  std::vector<int> order(60);
  for (int i = 0; i < 60; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  const time_point start = clock.Now();
  for (int i : order) {
    // Pairs share a deadline: ties come due together.
    nodes.push_back(
        std::make_shared<Node>(i, start + std::chrono::seconds(1 + i / 2), &fired, &clock));
    q.Push(nodes.back());
  }
  std::vector<int> removed;
  for (auto& n : nodes) {
    if (n->name % 7 == 3) {
      q.Remove(*n);
      removed.push_back(n->name);
    }
  }
  // A second removal of one no longer queued changes nothing.
  for (auto& n : nodes) {
    if (n->name == removed.front()) q.Remove(*n);
  }
  EXPECT_EQ(q.Size(), 60 - removed.size());
  EXPECT_EQ(clock.Armed(), 1u);
  while (clock.AdvanceToNext()) {
    poll(io);
    EXPECT_LE(clock.Armed(), 1u);
  }
  ASSERT_EQ(fired.size(), 60 - removed.size());
  for (size_t k = 0; k < fired.size(); ++k) {
    EXPECT_EQ(fired[k].at, start + std::chrono::seconds(1 + fired[k].name / 2)) << fired[k].name;
    if (k > 0) {
      EXPECT_LE(fired[k - 1].name / 2, fired[k].name / 2);
    }
    EXPECT_EQ(std::count(removed.begin(), removed.end(), fired[k].name), 0) << fired[k].name;
  }
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(clock.Armed(), 0u);
  for (auto& n : nodes) EXPECT_EQ(n.use_count(), 1) << n->name;  // the queue let each go
}

// The wake-up follows the earliest deadline: a node due before the armed one brings it forward,
// taking the earliest out moves it on, a node pushed again from Due keeps coming, and the last
// one out leaves nothing armed.
TEST(DeadlineQueue, WakeFollowsTheEarliestDeadline) {
  boost::asio::io_context io;
  base::ManualClock clock;
  auto& q = Node::Queue::For(io.get_executor(), &clock);
  std::vector<Fired> fired;
  const time_point start = clock.Now();
  auto late = std::make_shared<Node>(1, start + 20s, &fired, &clock);
  auto early = std::make_shared<Node>(2, start + 5s, &fired, &clock);
  auto ticking = std::make_shared<Node>(3, start + 8s, &fired, &clock);
  ticking->again = 8s;
  ticking->queue = &q;
  q.Push(late);
  EXPECT_EQ(clock.NextIn(), 20s);
  q.Push(early);
  EXPECT_EQ(clock.NextIn(), 5s);
  q.Push(ticking);
  q.Remove(*early);
  clock.Advance(5s);
  poll(io);
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(clock.NextIn(), 3s);
  clock.Advance(3s);
  poll(io);
  EXPECT_EQ(clock.NextIn(), 8s);
  clock.Advance(8s);
  poll(io);
  EXPECT_EQ(clock.NextIn(), 4s);
  clock.Advance(4s);
  poll(io);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0].name, 3);
  EXPECT_EQ(fired[1].name, 3);
  EXPECT_EQ(fired[2].name, 1);
  EXPECT_EQ(fired[2].at, start + 20s);
  q.Remove(*ticking);
  EXPECT_EQ(clock.Armed(), 0u);
  clock.Advance(1h);
  poll(io);
  EXPECT_EQ(fired.size(), 3u);
}

// On the steady clock the wake-up is a timer of the context: a node due soon comes due without a
// hand-held clock, and once the queue is empty nothing keeps the context running.
TEST(DeadlineQueue, SteadyClockWakesAndLetsTheContextEnd) {
  boost::asio::io_context io;
  auto& q = Node::Queue::For(io.get_executor(), nullptr);
  std::vector<Fired> fired;
  auto soon = std::make_shared<Node>(1, std::chrono::steady_clock::now() + 1ms, &fired, nullptr);
  auto gone = std::make_shared<Node>(2, std::chrono::steady_clock::now() + 1h, &fired, nullptr);
  q.Push(gone);
  q.Push(soon);
  q.Remove(*gone);
  io.run();  // returns once nothing is armed
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].name, 1);
  EXPECT_GE(fired[0].at, soon->at);
}

// One queue per context and clock; strands of a context share their context's queue, whose
// calls run on the context's own executor. A context that goes with nodes queued lets them go
// without calling them.
TEST(DeadlineQueue, OneQueuePerContextAndClockLetGoWithTheContext) {
  std::vector<Fired> fired;
  auto node = std::make_shared<Node>(1, time_point{}, &fired, nullptr);
  {
    boost::asio::io_context a, b;
    base::ManualClock clock;  // goes before the contexts, as tests' clocks do
    node->at = clock.Now() + 1s;
    auto& qa = Node::Queue::For(a.get_executor(), &clock);
    EXPECT_EQ(&qa, &Node::Queue::For(boost::asio::make_strand(a), &clock));
    EXPECT_TRUE(qa.executor() == boost::asio::any_io_executor(a.get_executor()));
    EXPECT_NE(&qa, &Node::Queue::For(b.get_executor(), &clock));
    EXPECT_NE(&qa, &Node::Queue::For(a.get_executor(), nullptr));
    qa.Push(node);
    EXPECT_EQ(node.use_count(), 2);
  }
  EXPECT_EQ(node.use_count(), 1);
  EXPECT_EQ(node->queueSlot, Node::Queue::kIdle);
  EXPECT_TRUE(fired.empty());
}

}  // namespace
}  // namespace tollgate::proxy
