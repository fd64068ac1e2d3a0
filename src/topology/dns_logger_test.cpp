/*
 * These tests feed DNS replies to the query logger and compare the records that reach Stavik's
 * queue with expected rows. The fixture owns the io context, a manual clock and the queues, filter
 * and limiter that the logger's options point to. A test calls Start, hands over replies through
 * Log or LogNow, then calls Tick, which advances the clock by one batching interval and drains the
 * queue. Time moves only when a test runs the simulation, so a test can fill queues or cross the
 * three-hour expiry without real waiting.
 */
#include "topology/dns_logger.h"

// ldns defines bool, true and false as macros unless the standard header came first; in a unity
// batch they would reach every source after this one. Its own block, so that sorting includes
// never puts it after ldns.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <boost/asio/io_context.hpp>
#include <tuple>

#include "base/clock_testing.h"
#include "support/log_capture.h"
#include "topology/service_discovery_testing.h"

namespace tollgate::topology::dns_logger_test {
namespace {

using namespace std::chrono_literals;
using base::testing::RunSimulated;
using base::testing::RunSimulatedFor;

using PktPtr = std::unique_ptr<ldns_pkt, decltype(&ldns_pkt_free)>;

// A reply to `question` ("Name. IN A") with answers in zone-file form.
PktPtr Reply(const std::string& question, const std::vector<std::string>& answers) {
  // Pushed records belong to the packet, so freeing the packet through PktPtr frees them too.
  PktPtr p(ldns_pkt_new(), &ldns_pkt_free);
  ldns_pkt_set_qr(p.get(), true);
  ldns_rr* q = nullptr;
  // An empty or unparsable question leaves the question section empty without failing the test; a
  // bad answer below does fail it.
  if (!question.empty() &&
      ldns_rr_new_question_frm_str(&q, question.c_str(), nullptr, nullptr) == LDNS_STATUS_OK) {
    ldns_pkt_push_rr(p.get(), LDNS_SECTION_QUESTION, q);
  }
  for (const auto& a : answers) {
    ldns_rr* rr = nullptr;
    // The answer strings carry no TTL, so the 60 passed here is the one they get.
    EXPECT_EQ(ldns_rr_new_frm_str(&rr, a.c_str(), 60, nullptr, nullptr), LDNS_STATUS_OK) << a;
    ldns_pkt_push_rr(p.get(), LDNS_SECTION_ANSWER, rr);
  }
  return p;
}

// fqdn, src, dst, protocol, tunnel, connector
using Row =
    std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;
Row RowOf(const model::DnsQueryLog& r) {
  return {r.FQDN, r.SourceIP, r.DestinationIP, r.Protocol, r.ServiceTunnelID, r.ConnectorID};
}

class DnsLoggerTest : public ::testing::Test {
 protected:
  DnsLoggerTest() {
    tunnels.AddDevice("d1", "100.64.0.7", "st1");
    tunnels.AddDevice("d2", "100.64.0.8", "st-gone");
    tunnels.AddTunnel("st1", {"c1", "c2"});
    configs.Add("c1", "conn-1", {"10.0.0.0/24"});
    configs.Add("c2", "conn-2", {"10.9.0.0/16"});
  }

  // log_expiration keeps its default of three hours, which the duplicates test depends on. The
  // tick must stay equal to the 10 seconds that Tick advances.
  void Start(size_t batch = 100, size_t max_waiting = 1024) {
    DnsLoggerOptions o;
    o.access_tier_id = &at_id;
    o.quit = &quit;
    o.time_tick = 10s;
    o.batch_size = batch;
    o.filter = &filter;
    o.limiter = &limiter;
    o.stavik_msgs = &msgs;
    o.tunnels = &tunnels.view;
    o.max_waiting = max_waiting;
    o.clock = &clock;
    logger = NewDnsQueryLogger(io.get_executor(), std::move(o));
  }

  // Runs Log to its end and returns its result.
  base::Status Log(const ldns_pkt& reply, const ClientAddress& client) {
    // The spawned task writes to this local by reference, so the simulation has to run until it is
    // set before the function returns.
    std::optional<base::Status> result;
    base::Spawn(io.get_executor(), "log",
                [&]() -> base::Task<void> { result = co_await logger->Log(reply, client); });
    EXPECT_TRUE(RunSimulated(io, clock, [&] { return result.has_value(); }));
    return result.value_or(base::Status{});
  }

  // Every record sent by the next tick.
  std::vector<Row> Tick() {
    // A batch far below its size limit goes out only when the time tick passes, hence the full 10
    // seconds.
    RunSimulatedFor(io, clock, 10s);
    std::vector<Row> rows;
    // Messages are flattened into one list, so callers need not know how the records were split
    // into batches.
    while (auto m = msgs.TryReceive()) {
      EXPECT_EQ((*m)->MsgType, "DnsQueryLog");
      for (const auto& r : (*m)->DnsQueryLogs) rows.push_back(RowOf(*r));
    }
    return rows;
  }

  // Order matters: the limiter takes the clock's address, and the logger comes last so that its
  // handle is released before the objects its options point to.
  boost::asio::io_context io;
  base::ManualClock clock;
  testing::FakeTunnels tunnels;
  testing::FakeConnectorConfigs configs;
  base::Queue<std::string> at_id{0};
  base::Queue<bool> quit{1};
  base::Queue<model::MessagePtr> msgs{1000};
  InverseBloomFilter filter{100000};
  TokenBucket limiter{1, 20, &clock};
  std::shared_ptr<ExtendedDNSLogger> logger;
};

// All cases share one logger and filter, so a case expecting rows must use a name not sent before.
// a.corp appears three times, but only where nothing is sent.
TEST_F(DnsLoggerTest, LogCases) {
  const ClientAddress udp{"udp", "100.64.0.7:5353"};
  struct Case {
    const char* name;
    PktPtr reply;
    ClientAddress client;
    bool connectors;
    std::optional<std::string> error;
    std::vector<Row> want;
  };
  Case cases[] = {
      {"two answers, name lower-cased without the dot",
       Reply("Svc.Example.COM. IN A",
             {"Svc.Example.COM. IN A 10.0.0.5", "Svc.Example.COM. IN A 10.0.0.6"}),
       udp,
       false,
       std::nullopt,
       {{"svc.example.com", "100.64.0.7", "10.0.0.5", "udp", "st1", ""},
        {"svc.example.com", "100.64.0.7", "10.0.0.6", "udp", "st1", ""}}},
      {"a CNAME is skipped",
       Reply("web.corp. IN A", {"web.corp. IN CNAME host.corp.", "host.corp. IN A 10.0.0.9"}),
       udp,
       false,
       std::nullopt,
       {{"web.corp", "100.64.0.7", "10.0.0.9", "udp", "st1", ""}}},
      {"IPv6 answer over TCP",
       Reply("six.corp. IN AAAA", {"six.corp. IN AAAA fd00::5"}),
       {"tcp", "100.64.0.7:40000"},
       false,
       std::nullopt,
       {{"six.corp", "100.64.0.7", "fd00::5", "tcp", "st1", ""}}},
      {"each answer its own connector",
       Reply("mix.corp. IN A",
             {"mix.corp. IN A 10.0.0.20", "mix.corp. IN A 10.9.1.1", "mix.corp. IN A 172.20.0.1"}),
       udp,
       true,
       std::nullopt,
       {{"mix.corp", "100.64.0.7", "10.0.0.20", "udp", "st1", "conn-1"},
        {"mix.corp", "100.64.0.7", "10.9.1.1", "udp", "st1", "conn-2"},
        {"mix.corp", "100.64.0.7", "172.20.0.1", "udp", "st1", ""}}},
      {"no answers", Reply("none.corp. IN A", {}), udp, false, std::nullopt, {}},
      {"bad client address",
       Reply("a.corp. IN A", {"a.corp. IN A 10.0.0.1"}),
       {"udp", "100.64.0.7"},
       false,
       "unable to parse remote client address 100.64.0.7",
       {}},
      {"unknown device",
       Reply("a.corp. IN A", {"a.corp. IN A 10.0.0.1"}),
       {"udp", "100.64.0.99:53"},
       false,
       "unable to find enduser tunnel config for remote address 100.64.0.99",
       {}},
      {"unknown tunnel",
       Reply("a.corp. IN A", {"a.corp. IN A 10.0.0.1"}),
       {"udp", "100.64.0.8:53"},
       false,
       std::nullopt,
       {}},
  };
  Start();
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The service is switched on the running logger; with null, the connector column stays empty.
    logger->SetConnectorConfigService(tc.connectors ? &configs : nullptr);
    auto st = Log(*tc.reply, tc.client);
    if (tc.error) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), *tc.error);
    } else {
      EXPECT_TRUE(st.has_value());
    }
    // Draining after failed cases too proves that they sent nothing and keeps leftovers out of the
    // next case.
    EXPECT_EQ(Tick(), tc.want);
  }
}

TEST_F(DnsLoggerTest, KeepsDuplicatesInABatchAndDropsSentOnesForThreeHours) {
  Start();
  auto reply = Reply("dup.corp. IN A", {"dup.corp. IN A 10.0.0.5", "dup.corp. IN A 10.0.0.5"});
  const ClientAddress client{"udp", "100.64.0.7:5353"};
  ASSERT_TRUE(Log(*reply, client));
  // Both identical records go out: only a record already sent suppresses a later one, not a twin
  // in the same batch.
  EXPECT_EQ(Tick().size(), 2u);
  ASSERT_TRUE(Log(*reply, client));
  EXPECT_TRUE(Tick().empty());
  // With the tick before it, this puts the clock more than three hours past the first send, so the
  // pair is sent again.
  RunSimulatedFor(io, clock, 3h);
  ASSERT_TRUE(Log(*reply, client));
  EXPECT_EQ(Tick().size(), 2u);
}

// LogNow returns without the io running; what the batching task's queue has no room for
// still reaches Stavik.
TEST_F(DnsLoggerTest, LogNowNeverWaitsAndKeepsWhatFindsTheQueueFull) {
  Start();
  const ClientAddress client{"udp", "100.64.0.7:5353"};
  std::vector<Row> want;
  // The io context does not run inside this loop, so the batching task takes nothing: of six
  // records, two fit its queue and four must wait in the logger's tasks. Each reply is freed at
  // the end of its pass, so LogNow has to read it before returning.
  for (int i = 0; i < 3; ++i) {
    const std::string name = "n" + std::to_string(i) + ".corp";
    auto reply = Reply(name + ". IN A", {name + ". IN A 10.0.0." + std::to_string(2 * i + 1),
                                         name + ". IN A 10.0.0." + std::to_string(2 * i + 2)});
    logger->LogNow(*reply, client);
    for (int k = 1; k <= 2; ++k) {
      want.push_back({name, "100.64.0.7", "10.0.0." + std::to_string(2 * i + k), "udp", "st1", ""});
    }
  }
  // The order in which waiting records enter the queue is not part of the contract, so only the
  // set is compared.
  EXPECT_THAT(Tick(), ::testing::UnorderedElementsAreArray(want));
}

TEST_F(DnsLoggerTest, BoundsTheRecordsWaitingForABusyBatchingTask) {
  base::Queue<model::MessagePtr> stuck{0};  // nobody takes: the batching task waits on it
  DnsLoggerOptions o;
  o.access_tier_id = &at_id;
  o.quit = &quit;
  o.time_tick = 10s;
  // With a batch size of one, the first record already makes the batching task send and block.
  o.batch_size = 1;
  o.filter = &filter;
  o.limiter = &limiter;
  o.stavik_msgs = &stuck;
  o.tunnels = &tunnels.view;
  o.max_waiting = 3;
  o.clock = &clock;
  logger = NewDnsQueryLogger(io.get_executor(), std::move(o));
  // The tasks hold raw packet pointers and run only later, so this vector keeps the packets alive;
  // its growth moves the owners, not the packets.
  std::vector<PktPtr> replies;
  // Counts Log calls that returned, whether their record was taken or dropped. Nine return at
  // first: three taken and six dropped.
  int done = 0;
  for (int i = 0; i < 12; ++i) {
    auto name = "n" + std::to_string(i) + ".corp.";
    replies.push_back(Reply(name + " IN A", {name + " IN A 10.0.0.1"}));
    base::Spawn(io.get_executor(), "log", [&, r = replies.back().get()]() -> base::Task<void> {
      const ClientAddress client{"udp", "100.64.0.7:5353"};
      (void)co_await logger->Log(*r, client);
      ++done;
    });
  }
  // One record is with the batching task, two fill the queue, three wait; six are dropped.
  ASSERT_TRUE(RunSimulated(io, clock, [&] { return done == 9; }));
  int sent = 0;
  // Taking messages unblocks the batching task, so the three waiting calls finish and 1 + 2 + 3 =
  // 6 records arrive.
  base::Spawn(io.get_executor(), "stavik", [&]() -> base::Task<void> {
    while (auto m = co_await stuck.Receive()) sent += static_cast<int>((*m)->DnsQueryLogs.size());
  });
  testsupport::LogCapture log;
  ASSERT_TRUE(RunSimulated(io, clock, [&] { return done == 12 && sent == 6; }));
  RunSimulatedFor(io, clock, 10s);
  log.Stop();
  // The drops are reported as one total, not one line per record.
  EXPECT_EQ(log.Count("dns query logger dropped 6 records waiting for the batching task"), 1u);
  // The batching task uses the local queue `stuck`, so the test must not return before the logger
  // has ended.
  stuck.Close();
  quit.Close();
  ASSERT_TRUE(RunSimulated(io, clock, [&] { return DnsLoggerEnded(*logger); }));
}

// Once the logger has ended, whoever hands it the access tier ID or a query does not wait on
// it: the ID's sender finds its queue closed, and a query is dropped.
TEST_F(DnsLoggerTest, NothingWaitsOnALoggerThatEnded) {
  Start();
  quit.Close();
  ASSERT_TRUE(RunSimulated(io, clock, [&] { return DnsLoggerEnded(*logger); }));
  // Unset means the send is still waiting, and false means it found the queue closed. As at_id has
  // no capacity, a send to an open queue without a receiver would never finish.
  std::optional<bool> sent;
  base::Spawn(io.get_executor(), "access tier ID",
              [&]() -> base::Task<void> { sent = co_await at_id.Send("at-1"); });
  ASSERT_TRUE(RunSimulated(io, clock, [&] { return sent.has_value(); }));
  EXPECT_FALSE(*sent);
  (void)Log(*Reply("web.corp. IN A", {"web.corp. IN A 10.0.0.9"}),
            ClientAddress{"udp", "100.64.0.7:5353"});
  // The Log helper has already failed the test if the call waited; the empty tick shows that the
  // record was dropped.
  EXPECT_TRUE(Tick().empty());
}

}  // namespace
}  // namespace tollgate::topology::dns_logger_test
