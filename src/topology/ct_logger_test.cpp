/*
 * Drives the connection logger on a simulated clock with a fake subscription, so that batches,
 * ticks and expiry can be checked to the second. `Start` wires the logger to the fixture's queues
 * and waits until it listens, `Push` plays the kernel by putting events on the subscription's
 * queue, and `NextBatch` moves the clock until a message comes out. The fixture's destructor stops
 * the logger and runs both of its tasks to their end, because they use the queues, clock and
 * filter by pointer.
 */
#include "topology/ct_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <set>
#include <tuple>

#include "base/clock_testing.h"
#include "support/log_capture.h"
#include "topology/service_discovery_testing.h"

namespace tollgate::topology {
namespace {

using namespace std::chrono_literals;
using base::testing::RunSimulated;
using base::testing::RunSimulatedFor;
using netfilter::ConntrackEvent;

constexpr uint32_t kReplied = netfilter::kStatusSeenReply | 8;  // seen reply, confirmed

// The defaults make a TCP connection that has been answered, the kind that qualifies. The source
// port is fixed because no record carries it.
ConntrackEvent Event(const std::string& src, const std::string& dst, uint16_t port,
                     uint8_t proto = 6, uint32_t status = kReplied) {
  ConntrackEvent ev;
  ev.type = ConntrackEvent::Type::kUpdate;
  netfilter::ConntrackFlow f;
  f.orig.src = boost::asio::ip::make_address(src);
  f.orig.dst = boost::asio::ip::make_address(dst);
  f.orig.src_port = 40000;
  f.orig.dst_port = port;
  f.orig.proto = proto;
  f.status = status;
  ev.flow = f;
  return ev;
}

// What a test compares of a record.
using Row = std::tuple<std::string, std::string, int64_t, std::string, std::string, std::string,
                       std::string>;  // src, dst, port, protocol, tier, tunnel, connector
// A tuple has an ordering, so rows can go into a set. That matters because a batch is built from
// an unordered map and its records come in no fixed order.
Row RowOf(const model::ConntrackLog& r) {
  return {r.SourceIP,     r.DestinationIP,   r.DestinationPort, r.Protocol,
          r.AccessTierID, r.ServiceTunnelID, r.ConnectorID};
}

class CTLoggerTest : public ::testing::Test {
 protected:
  CTLoggerTest() {
    tunnels.AddDevice("d1", "100.64.0.5", "st1");
    tunnels.AddDevice("d2", "100.64.0.6", "st1");
    // Device "d3" points at a tunnel that is not added, which gives the connector test its unknown
    // tunnel.
    tunnels.AddDevice("d3", "100.64.0.7", "st-gone");
    tunnels.AddTunnel("st1", {"c1", "c2"});
  }
  // A logger left running keeps itself alive through the queues its tasks wait on.
  ~CTLoggerTest() override {
    if (!logger) return;
    logger->Stop();
    EXPECT_TRUE(RunSimulated(io, clock, [&] { return CTLoggerEnded(*logger); }));
  }

  void Start(size_t batch = 100) {
    CTLoggerOptions o;
    o.access_tier_id = &at_id;
    o.access_tier_ip = &at_ip;
    o.quit = &quit;
    o.msg_timeout = 10s;
    o.batch_size = batch;
    o.filter = &filter;
    o.limiter = &limiter;
    o.cidr = "100.64.0.0/11";
    o.stavik_msgs = &msgs;
    o.tunnels = &tunnels.view;
    o.dial = [this](auto) -> base::Result<std::shared_ptr<netfilter::ConntrackSubscription>> {
      return sub;
    };
    o.clock = &clock;
    logger = NewConntrackLogger(io.get_executor(), std::move(o));
    // `events` is set once the logger has subscribed; pushing before that would go through a null
    // pointer.
    ASSERT_TRUE(RunSimulated(io, clock, [&] { return sub->events != nullptr; }));
  }

  void Push(const std::vector<ConntrackEvent>& evs) {
    for (const auto& e : evs) ASSERT_TRUE(sub->events->TrySend(e));
  }

  // The records of the next batch, waiting for it on the clock.
  std::set<Row> NextBatch() {
    EXPECT_TRUE(RunSimulated(io, clock, [&] { return msgs.size() > 0; }));
    auto m = msgs.TryReceive();
    if (!m) return {};
    EXPECT_EQ((*m)->MsgType, "ConntrackLog");
    std::set<Row> rows;
    for (const auto& r : (*m)->ConntrackLogs) rows.insert(RowOf(*r));
    return rows;
  }

  // Declared first and so destroyed last, after the queues and the logger whose tasks run on it.
  boost::asio::io_context io;
  base::ManualClock clock;
  testing::FakeTunnels tunnels;
  testing::FakeConnectorConfigs configs;
  std::shared_ptr<testing::FakeSubscription> sub = std::make_shared<testing::FakeSubscription>();
  base::Queue<std::string> at_id{0};
  base::Queue<std::string> at_ip{0};
  base::Queue<bool> quit{1};
  base::Queue<model::MessagePtr> msgs{1000};
  InverseBloomFilter filter{100000};
  TokenBucket limiter{1, 20, &clock};
  std::shared_ptr<CTLogger> logger;
};

TEST_F(CTLoggerTest, ReportsRepliedPrivateConnectionsOfKnownDevicesOnly) {
  Start();
  // The kernel is asked to keep back what the range excludes; what it lets through is sorted
  // out here all the same.
  ASSERT_TRUE(sub->filtered);
  EXPECT_TRUE(sub->filtered->v4);
  EXPECT_EQ(sub->filtered->net, (std::array<uint8_t, 16>{100, 64}));
  EXPECT_EQ(sub->filtered->mask, (std::array<uint8_t, 16>{255, 224}));
  base::Spawn(io.get_executor(), "tier", [this]() -> base::Task<void> {
    co_await at_id.Send("at-1");
    co_await at_ip.Send("100.64.0.1");
  });
  // Waits until no handler is left to run, so the logger has both tier values before the first
  // event. Handled earlier, an event would carry an empty tier ID, and the tier's own address
  // would not be left out.
  ASSERT_TRUE(RunSimulated(io, clock, [&] { return at_ip.size() == 0 && io.poll() == 0; }));
  ConntrackEvent no_flow;
  Push({
      Event("100.64.0.5", "10.1.2.3", 443),          // reported
      Event("100.64.0.5", "10.1.2.3", 443),          // same connection again
      Event("100.64.0.6", "10.1.2.3", 443),          // second device: reported
      Event("100.64.0.5", "fd00::7", 53, 17),        // private IPv6, UDP: reported
      Event("100.64.0.5", "198.51.100.7", 443),      // public destination
      Event("100.100.0.5", "10.1.2.3", 443),         // outside the tunnel range
      Event("100.64.0.1", "10.1.2.3", 443),          // the tier's own address
      Event("100.64.0.9", "10.1.2.3", 443),          // unknown device
      Event("100.64.0.5", "192.168.1.1", 22, 6, 8),  // no reply seen yet
      no_flow,
  });
  testsupport::LogCapture log;
  EXPECT_EQ(NextBatch(), (std::set<Row>{
                             {"100.64.0.5", "10.1.2.3", 443, "tcp", "at-1", "st1", ""},
                             {"100.64.0.6", "10.1.2.3", 443, "tcp", "at-1", "st1", ""},
                             {"100.64.0.5", "fd00::7", 53, "udp", "at-1", "st1", ""},
                         }));
  log.Stop();
  EXPECT_EQ(log.Count("unable to find enduser tunnel config for remote address 100.64.0.9"), 1u);
  EXPECT_EQ(log.Count("invalid event, event flow or source ip is nil"), 1u);
  // The update once the reply arrived is reported.
  Push({Event("100.64.0.5", "192.168.1.1", 22)});
  EXPECT_EQ(NextBatch(),
            (std::set<Row>{{"100.64.0.5", "192.168.1.1", 22, "tcp", "at-1", "st1", ""}}));
}

TEST_F(CTLoggerTest, ReportsADestinationAgainOnlyAfterThreeHours) {
  Start();
  Push({Event("100.64.0.5", "10.1.2.3", 443)});
  ASSERT_EQ(NextBatch().size(), 1u);
  // Within 3 hours nothing new: the second device's record is the only one.
  RunSimulatedFor(io, clock, 2h);
  // The first device is within the period and already reported, so it is dropped. The second
  // shares the destination's period but was not reported from its own address, so it goes out and
  // restarts the 3 hours for both.
  Push({Event("100.64.0.5", "10.1.2.3", 443), Event("100.64.0.6", "10.1.2.3", 443)});
  auto rows = NextBatch();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<0>(*rows.begin()), "100.64.0.6");
  // The destination's last report (the second device's) is what the 3 hours count from.
  RunSimulatedFor(io, clock, 3h - 10s);
  // Handled 3 h - 10 s after the last report, so it is still dropped; the next 10 s cover a tick
  // that would have sent it. Another 10 s bring the clock to 3 h 10 s, where the same event is
  // reported again.
  Push({Event("100.64.0.5", "10.1.2.3", 443)});
  RunSimulatedFor(io, clock, 10s);
  EXPECT_EQ(msgs.size(), 0u);
  RunSimulatedFor(io, clock, 10s);
  Push({Event("100.64.0.5", "10.1.2.3", 443)});
  rows = NextBatch();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<0>(*rows.begin()), "100.64.0.5");
}

TEST_F(CTLoggerTest, AFullBatchGoesAtOnceAndTheRestAtTheTick) {
  Start(3);
  auto before = clock.Now();
  Push({Event("100.64.0.5", "10.0.0.1", 80), Event("100.64.0.5", "10.0.0.2", 80),
        Event("100.64.0.5", "10.0.0.3", 80), Event("100.64.0.5", "10.0.0.4", 80)});
  // The third event fills the batch, which goes out with the clock unmoved. The fourth is left
  // pending until the tick at 10 s, as sending a full batch does not shift the schedule.
  EXPECT_EQ(NextBatch().size(), 3u);
  EXPECT_EQ(clock.Now(), before);
  EXPECT_EQ(NextBatch().size(), 1u);
  EXPECT_EQ(clock.Now(), before + 10s);
}

// Ticks keep their schedule through a quiet time: a record goes at the next one, neither at
// once nor a whole period after it came.
TEST_F(CTLoggerTest, ARecordAfterAQuietTimeGoesAtTheNextTick) {
  Start();
  auto before = clock.Now();
  // The ticks at 10, 20 and 30 s pass with nothing pending. The record comes at 35 s and goes out
  // at 40 s, not at 45 s.
  RunSimulatedFor(io, clock, 35s);
  Push({Event("100.64.0.5", "10.0.0.1", 80)});
  EXPECT_EQ(NextBatch().size(), 1u);
  EXPECT_EQ(clock.Now(), before + 40s);
}

TEST_F(CTLoggerTest, AttributesTheConnectorWhoseRangesHoldTheDestination) {
  // The unparsable range stands first to show that it is skipped and the valid one after it is
  // still tried.
  configs.Add("c1", "conn-1", {"not-a-range", "10.1.0.0/16"});
  configs.Add("c2", "conn-2", {"10.2.0.0/16"});
  // All cases run against one logger, whose tracker and filter carry over. Each case therefore
  // needs a destination not used before, or its record would be dropped as already reported.
  struct Case {
    const char* name;
    bool service;
    ConntrackEvent ev;
    std::set<Row> want;
  } cases[] = {
      {"first connector",
       true,
       Event("100.64.0.5", "10.1.2.3", 443),
       {{"100.64.0.5", "10.1.2.3", 443, "tcp", "", "st1", "conn-1"}}},
      {"second connector",
       true,
       Event("100.64.0.5", "10.2.2.3", 443),
       {{"100.64.0.5", "10.2.2.3", 443, "tcp", "", "st1", "conn-2"}}},
      {"no connector serves it",
       true,
       Event("100.64.0.5", "10.3.2.3", 443),
       {{"100.64.0.5", "10.3.2.3", 443, "tcp", "", "st1", ""}}},
      {"unknown tunnel", true, Event("100.64.0.7", "10.1.2.4", 443), {}},
      {"no service",
       false,
       Event("100.64.0.7", "10.1.2.5", 443),
       {{"100.64.0.7", "10.1.2.5", 443, "tcp", "", "st-gone", ""}}},
  };
  Start();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    logger->SetConnectorConfigService(tc.service ? &configs : nullptr);
    Push({tc.ev});
    RunSimulatedFor(io, clock, 10s);
    // Takes what is there instead of using `NextBatch`, because the unknown tunnel case expects no
    // message at all.
    auto m = msgs.TryReceive();
    std::set<Row> rows;
    if (m) {
      for (const auto& r : (*m)->ConntrackLogs) rows.insert(RowOf(*r));
    }
    EXPECT_EQ(rows, tc.want);
  }
}

class CTLoggerEndTest : public CTLoggerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CTLoggerEndTest, EndingClosesTheAccessTierQueuesAndSendsWhatIsPending) {
  Start();
  Push({Event("100.64.0.5", "10.1.2.3", 443)});
  // The event must have been taken off the queue before the end is signalled; otherwise the logger
  // could end first and have nothing pending to send.
  ASSERT_TRUE(RunSimulated(io, clock, [&] { return sub->events->size() == 0; }));
  if (GetParam()) {
    // Closing reaches both tasks by itself, whereas a single value on this queue would be read by
    // one of them.
    quit.Close();
  } else {
    logger->Stop();
  }
  ASSERT_TRUE(RunSimulated(io, clock, [&] { return CTLoggerEnded(*logger); }));
  EXPECT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(sub->closed);
  // The tunnel's hand-over returns at once rather than waiting for a reader.
  EXPECT_TRUE(at_id.closed());
  EXPECT_TRUE(at_ip.closed());
}

INSTANTIATE_TEST_SUITE_P(QuitOrStop, CTLoggerEndTest, ::testing::Bool());

TEST_F(CTLoggerTest, AFailedConnectionEndsTheLoggerAndReleasesTheHandOver) {
  CTLoggerOptions o;
  o.access_tier_id = &at_id;
  o.access_tier_ip = &at_ip;
  o.quit = &quit;
  o.filter = &filter;
  o.limiter = &limiter;
  o.stavik_msgs = &msgs;
  // Dialling fails before the batching task starts, so the logger has to close the queues and
  // report both tasks as ended by itself. Tunnels and range can stay unset, as no event is
  // handled.
  o.dial = [](auto) -> base::Result<std::shared_ptr<netfilter::ConntrackSubscription>> {
    return base::Fail("permission denied");
  };
  testsupport::LogCapture log;
  logger = NewConntrackLogger(io.get_executor(), std::move(o));
  ASSERT_TRUE(RunSimulated(io, clock, [&] { return CTLoggerEnded(*logger); }));
  log.Stop();
  EXPECT_EQ(log.Count("conntrack logger connection err: permission denied"), 1u);
  EXPECT_TRUE(at_id.closed());
  EXPECT_TRUE(at_ip.closed());
}

}  // namespace
}  // namespace tollgate::topology
