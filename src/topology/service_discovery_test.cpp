/*
 * Runs the DNS and connection-tracking loggers side by side on a manual clock. Each test calls
 * Start first, feeds the loggers through Connect, Resolve or the fake subscription's queues, and
 * then drives the io_context until the state it waits for is reached. Messages from both loggers
 * arrive in one queue, where the tests check their times and types. The destructor stops whatever
 * Start began.
 */
#include "topology/service_discovery.h"

// ldns defines bool, true and false as macros unless the standard header came first; in a unity
// batch they would reach every source after this one. Its own block, so that sorting includes
// never puts it after ldns.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <boost/asio/io_context.hpp>

#include "base/clock_testing.h"
#include "topology/service_discovery_testing.h"

namespace tollgate::topology {
namespace {

using namespace std::chrono_literals;
using base::testing::RunSimulated;
using base::testing::RunSimulatedFor;

// Both logs over one filter, limiter and quit queue, on a hand-held clock.
class BothLogsTest : public ::testing::Test {
 protected:
  BothLogsTest() {
    // This address is the source of the flows in Connect and of the client in Resolve, and it lies
    // inside the range Start gives the connection log.
    tunnels.AddDevice("d1", "100.64.0.5", "st1");
    tunnels.AddTunnel("st1", {});
  }
  // Loggers left running keep themselves alive through the queues their tasks wait on.
  ~BothLogsTest() override {
    // A test that never called Start has no loggers to end.
    if (!ct) return;
    // The loggers must end before the queues, filter and limiter they point to are destroyed with
    // the fixture.
    quit.Close();
    EXPECT_TRUE(RunSimulated(io, clock, [&] { return CTLoggerEnded(*ct) && DnsLoggerEnded(*dns); }));
    msgs.Close();  // ends a test's own reader
    io.poll();
  }

  void Start(size_t batch) {
    CTLoggerOptions c;
    c.access_tier_id = &ct_id;
    c.access_tier_ip = &ct_ip;
    c.quit = &quit;
    c.batch_size = batch;
    c.filter = &filter;
    c.limiter = &limiter;
    c.cidr = "100.64.0.0/11";
    c.stavik_msgs = &msgs;
    c.tunnels = &tunnels.view;
    // Dialling hands back the fake, which leaves the test holding the other end of the event and
    // error queues.
    c.dial = [this](auto) -> base::Result<std::shared_ptr<netfilter::ConntrackSubscription>> {
      return sub;
    };
    c.clock = &clock;
    ct = NewConntrackLogger(io.get_executor(), std::move(c));
    DnsLoggerOptions d;
    d.access_tier_id = &dns_id;
    d.quit = &quit;
    d.batch_size = batch;
    d.filter = &filter;
    d.limiter = &limiter;
    d.stavik_msgs = &msgs;
    d.tunnels = &tunnels.view;
    d.clock = &clock;
    dns = NewDnsQueryLogger(io.get_executor(), std::move(d));
    // Connect uses the event queue, which is null until the connection log has called Listen.
    EXPECT_TRUE(RunSimulated(io, clock, [&] { return sub->events != nullptr; }));
  }

  void Connect(int i) {
    netfilter::ConntrackEvent ev;
    netfilter::ConntrackFlow f;
    f.orig.src = boost::asio::ip::make_address("100.64.0.5");
    f.orig.dst = boost::asio::ip::make_address_v4(0x0a000000u + static_cast<uint32_t>(i));
    f.orig.dst_port = 443;
    f.orig.proto = 6;
    f.status = netfilter::kStatusSeenReply;
    ev.flow = f;
    ASSERT_TRUE(sub->events->TrySend(ev));
  }

  void Resolve(int i) {
    auto name = "n" + std::to_string(i) + ".corp.";
    // The packet owns the records pushed into it, so freeing the packet frees them too.
    auto* p = ldns_pkt_new();
    ldns_rr* rr = nullptr;
    ldns_rr_new_question_frm_str(&rr, (name + " IN A").c_str(), nullptr, nullptr);
    ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, rr);
    ldns_rr_new_frm_str(&rr, (name + " IN A 10.0.0.1").c_str(), 60, nullptr, nullptr);
    ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr);
    // Log reads the packet by reference and may suspend, so the coroutine frees it after the wait;
    // freeing it in Resolve could be too early.
    base::Spawn(io.get_executor(), "log", [this, p]() -> base::Task<void> {
      const ClientAddress client{"udp", "100.64.0.5:5353"};
      (void)co_await dns->Log(*p, client);
      ldns_pkt_free(p);
    });
  }

  boost::asio::io_context io;
  base::ManualClock clock;
  testing::FakeTunnels tunnels;
  std::shared_ptr<testing::FakeSubscription> sub = std::make_shared<testing::FakeSubscription>();
  base::Queue<std::string> ct_id{0}, ct_ip{0}, dns_id{0};
  base::Queue<bool> quit{1};
  base::Queue<model::MessagePtr> msgs{1000};
  InverseBloomFilter filter{100000};
  TokenBucket limiter{1, 20, &clock};
  std::shared_ptr<CTLogger> ct;
  std::shared_ptr<ExtendedDNSLogger> dns;
};

// Each log sends 15 records, fewer than the burst of 20. With a limiter each, all 30 would leave
// at once; the delay after the twentieth shows that they share one.
TEST_F(BothLogsTest, SendOneBatchASecondAfterABurstOfTwenty) {
  Start(1);
  const auto start = clock.Now();
  std::vector<std::chrono::steady_clock::duration> at;
  base::Spawn(io.get_executor(), "stavik", [&]() -> base::Task<void> {
    while (co_await msgs.Receive()) at.push_back(clock.Now() - start);
  });
  for (int i = 1; i <= 15; ++i) {
    Connect(i);
    Resolve(i);
  }
  ASSERT_TRUE(RunSimulated(io, clock, [&] { return at.size() == 30; }));
  for (size_t k = 0; k < at.size(); ++k) {
    SCOPED_TRACE(k);
    // The burst covers k = 0 to 19. After it one token arrives each second, so k = 20 is due at 1s
    // and k = 29 at 10s.
    auto want = k < 20 ? 0s : std::chrono::seconds(k - 19);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(at[k]), want);
  }
}

TEST_F(BothLogsTest, ClosingTheQuitQueueSendsWhatIsPendingAndEndsBoth) {
  // Records wait for the tick: the batches are larger than what arrives.
  Start(100);
  Connect(1);
  Resolve(1);
  // An empty event queue only shows that the event was taken. The poll after it runs the handlers
  // that are ready before the quit queue closes.
  ASSERT_TRUE(RunSimulated(io, clock, [&] { return sub->events->size() == 0; }));
  io.poll();
  quit.Close();
  ASSERT_TRUE(RunSimulated(io, clock, [&] { return CTLoggerEnded(*ct) && DnsLoggerEnded(*dns); }));
  std::vector<std::string> kinds;
  while (auto m = msgs.TryReceive()) kinds.push_back((*m)->MsgType);
  // The two logs end independently, so the order of their messages is not fixed.
  EXPECT_THAT(kinds, ::testing::UnorderedElementsAre("ConntrackLog", "DnsQueryLog"));
}

// The quit queue is shared, so a connection log that fails must end without closing it; the DNS
// log has to go on sending.
TEST_F(BothLogsTest, ASubscriptionErrorEndsOnlyTheConnectionLog) {
  Start(1);
  ASSERT_TRUE(sub->errors.TrySend(base::Error("netlink receive: no buffer space")));
  ASSERT_TRUE(RunSimulated(io, clock, [&] { return CTLoggerEnded(*ct); }));
  EXPECT_TRUE(sub->closed);
  EXPECT_FALSE(DnsLoggerEnded(*dns));
  Resolve(1);
  ASSERT_TRUE(RunSimulated(io, clock, [&] { return msgs.size() == 1; }));
  EXPECT_EQ((*msgs.TryReceive())->MsgType, "DnsQueryLog");
}

}  // namespace
}  // namespace tollgate::topology
