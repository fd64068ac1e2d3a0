/*
 * Runs the batcher on real queues under a simulated clock and checks what its batches hold and in
 * which order. Run starts the batcher and the test body on one io_context; the body feeds queues_
 * and events_ with TrySend, collects batches through Next and gives orders through Pause. With a
 * 20 ms period and the default cap of 1000 messages, the sleeps in the bodies decide whether a
 * cycle is still collecting or already offering its batch.
 */
#include "stavik/batcher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock_testing.h"

namespace tollgate::stavik {
namespace {

namespace mt = model::msgtype;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// ASSERT_* cannot leave a coroutine.
#define CO_ASSERT_EQ(a, b)        \
  do {                            \
    EXPECT_EQ(a, b);              \
    if (!((a) == (b))) co_return; \
  } while (0)

model::MessagePtr linkMsg(const std::string& id) {
  auto m = model::NewMessage(mt::kLinksInfo);
  m->LinksInfo = std::make_shared<model::LinksInfo>();
  m->LinksInfo->LinkID = id;
  return m;
}

model::SecurityEventPtr event(const std::string& body) {
  auto e = std::make_shared<model::SecurityEventsInfo>();
  e->EventJSON = body;
  return e;
}

std::vector<std::string> types(const Batch& b) {
  std::vector<std::string> out;
  for (auto& m : b) out.push_back(m->MsgType);
  return out;
}

// Runs the batcher and a test body on one io_context against a hand-held clock, which moves
// only when both wait; once the body returns, closing the order queue ends the batcher.
class BatcherTest : public ::testing::Test {
 protected:
  // The io_context and clock are local, so clock_ and the Sleep that uses it work only while Run
  // is active. A body that leaves early through CO_ASSERT_EQ still sets done and closes the order
  // queue, because co_return ends it normally.
  void Run(std::function<base::Task<void>()> body) {
    asio::io_context io;
    base::ManualClock clock;
    clock_ = &clock;
    base::Spawn(io.get_executor(), "batcher",
                collectMsgBatches(queues_, events_, ch_, {.period = 20ms, .clock = &clock}));
    bool done = false;
    base::Spawn(io.get_executor(), "test", [&]() -> base::Task<void> {
      co_await body();
      done = true;
      ch_.pauseCh.Close();
    });
    ASSERT_TRUE(base::testing::RunSimulated(io, clock, [&] { return done; }))
        << "test body did not finish";
    clock_ = nullptr;
  }
  base::Task<void> Sleep(std::chrono::milliseconds d) { co_await base::Sleep(d, clock_); }
  // batchCh has no buffer, so a batch passes only while the batcher is offering it. The result is
  // dereferenced unchecked, which relies on the queue staying open.
  base::Task<Batch> Next() { co_return *co_await ch_.batchCh.Receive(); }
  // Waiting for the acknowledgement means the batcher has applied the order before the body goes
  // on. It also empties pauseAckCh, which has room for one.
  base::Task<void> Pause(bool on) {
    co_await ch_.pauseCh.Send(on);
    co_await ch_.pauseAckCh.Receive();
  }

  base::ManualClock* clock_ = nullptr;
  // Both queues are sized above the 2500 items the largest tests send at once, as TrySend does not
  // wait for room.
  model::SendQueues queues_{100000};
  model::SecurityEventQueue events_{3000};
  BatcherChannels ch_;
};

TEST_F(BatcherTest, ResyncRequestTravelsAloneAndKeepsTakenSecurityEvents) {
  Run([&]() -> base::Task<void> {
    // Pause so that everything below is queued before one cycle takes it.
    co_await Pause(true);
    co_await Pause(false);
    events_.TrySend(event("e1"));
    co_await Sleep(5ms);  // the event is taken while the cycle waits
    // 500 links plus the event stay under the cap, so the request is met in the same cycle. Taking
    // it discards those links and sets the event aside for the next batch.
    for (int i = 0; i < 500; ++i) queues_.StavikMsgQueue.TrySend(linkMsg(std::to_string(i)));
    queues_.StavikMsgQueue.TrySend(model::NewMessage(mt::kResyncRequest));
    queues_.StavikMsgQueue.TrySend(linkMsg("after"));

    Batch first = co_await Next();
    EXPECT_EQ(types(first), std::vector<std::string>{"ResyncRequest"});
    // Events set aside are added before anything new is taken, so e1 comes ahead of "after".
    Batch second = co_await Next();
    CO_ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0]->MsgType, mt::kSecurityEventsInfo);
    EXPECT_EQ(second[0]->SecurityEventsInfo->EventJSON, "e1");
    EXPECT_EQ(second[1]->LinksInfo->LinkID, "after");
  });
}

TEST_F(BatcherTest, DuplicateLinksDroppedWithinACycleAndCappedAtOneThousand) {
  Run([&]() -> base::Task<void> {
    queues_.StavikMsgQueue.TrySend(linkMsg("a"));
    queues_.StavikMsgQueue.TrySend(linkMsg("a"));
    // The signing request carries no link ID and is not checked for duplicates, so the batch is
    // one link and this request.
    queues_.StavikCASignQueue.TrySend(model::NewMessage(mt::kCASignReqInfo));
    Batch b = co_await Next();
    EXPECT_EQ(b.size(), 2u);
    queues_.StavikMsgQueue.TrySend(linkMsg("a"));
    b = co_await Next();
    CO_ASSERT_EQ(b.size(), 1u);  // reported again in the next cycle

    // The IDs are all different, so no link is dropped: two cycles stop at the cap, and the last
    // 500 leave when their period ends.
    for (int i = 0; i < 2500; ++i) queues_.StavikMsgQueue.TrySend(linkMsg(std::to_string(i)));
    size_t total = 0;
    std::vector<size_t> sizes;
    while (total < 2500) {
      b = co_await Next();
      sizes.push_back(b.size());
      total += b.size();
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  });
}

// A message without a security event is taken to be a link, so batches holding other types must
// not be passed in.
std::vector<std::string> bodies(const Batch& b) {
  std::vector<std::string> out;
  for (auto& m : b) {
    out.push_back(m->SecurityEventsInfo ? m->SecurityEventsInfo->EventJSON
                                        : "link " + m->LinksInfo->LinkID);
  }
  return out;
}

TEST_F(BatcherTest, SecurityEventsWaitInTheirQueueAndGoAheadOfLaterMessages) {
  Run([&]() -> base::Task<void> {
    events_.TrySend(event("e1"));
    events_.TrySend(event("e2"));
    // 5 ms is shorter than the 20 ms period, so the period's end cannot have collected the events
    // either.
    co_await Sleep(5ms);
    // Nothing woke the batcher for them.
    EXPECT_EQ(events_.size(), 2u);
    // The link wakes the batcher, which takes the waiting events first and keeps one place free
    // for the link.
    queues_.StavikMsgQueue.TrySend(linkMsg("L"));
    const std::vector<std::string> first{"e1", "e2", "link L"};
    Batch b = co_await Next();
    EXPECT_EQ(bodies(b), first);

    // Events alone leave when the period ends.
    events_.TrySend(event("e3"));
    const std::vector<std::string> second{"e3"};
    // No message arrives on the send queues, so the timer ends the cycle and the final look at the
    // event queue picks up e3.
    b = co_await Next();
    EXPECT_EQ(bodies(b), second);
    EXPECT_EQ(events_.size(), 0u);
  });
}

TEST_F(BatcherTest, SecurityEventBacklogLeavesInFullBatchesInOrder) {
  Run([&]() -> base::Task<void> {
    for (int i = 0; i < 2500; ++i) events_.TrySend(event(std::to_string(i)));
    std::vector<size_t> sizes;
    int next = 0;
    while (next < 2500) {
      Batch b = co_await Next();
      sizes.push_back(b.size());
      for (const auto& m : b) {
        // Leaving at the first event out of order avoids a failure for each one after it.
        CO_ASSERT_EQ(m->SecurityEventsInfo->EventJSON, std::to_string(next));
        ++next;
      }
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  });
}

TEST_F(BatcherTest, WhilePausedSendQueuesAreEmptiedAndSecurityEventsWait) {
  Run([&]() -> base::Task<void> {
    co_await Pause(true);
    queues_.StavikMsgQueue.TrySend(linkMsg("lost"));
    queues_.StavikTLSInfoQueue.TrySend(model::NewMessage(mt::kTLSInfo));
    events_.TrySend(event("kept"));
    // Several periods pass, so the cycle that took these messages ends while still paused and its
    // batch is dropped. The pause is checked at delivery, so resuming within that same cycle would
    // let "lost" through.
    co_await Sleep(100ms);
    EXPECT_EQ(queues_.StavikMsgQueue.size(), 0u);
    EXPECT_EQ(queues_.StavikTLSInfoQueue.size(), 0u);
    EXPECT_EQ(events_.size(), 1u);
    co_await Pause(false);
    Batch b = co_await Next();
    CO_ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0]->SecurityEventsInfo->EventJSON, "kept");
  });
}

TEST_F(BatcherTest, PauseOrderDiscardsTheBatchOnOffer) {
  Run([&]() -> base::Task<void> {
    queues_.StavikMsgQueue.TrySend(linkMsg("stale"));
    co_await Sleep(100ms);  // the batch is on offer, nobody takes it
    // Nobody is receiving from batchCh, so the order is what ends the batcher's wait. The batch
    // had already been moved into the offer and goes away with it, leaving nothing to send after
    // the resume.
    co_await Pause(true);
    co_await Pause(false);
    queues_.StavikMsgQueue.TrySend(linkMsg("fresh"));
    Batch b = co_await Next();
    CO_ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0]->LinksInfo->LinkID, "fresh");
  });
}

}  // namespace
}  // namespace tollgate::stavik
