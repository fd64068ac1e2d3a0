#include "base/statsd.h"
#include "base/statsd_testing.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tollgate::base::statsd {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

using Listener = testing::Listener;

TEST(StatsdTest, NewClientNeedsAnAddress) {
  auto c = NewClient("", "east", "web1");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "address must be non-empty");
}

TEST(StatsdTest, GlobalTagsLeadEveryMetric) {
  struct Case {
    std::string site, host, want;
  };
  for (const Case& tc : {
           Case{"east", "web1-5f0c",
                "orwick.connections:1|c|#site_name:east,host_name:web1-5f0c,"
                "service_id:svc1"},
           Case{"", "web1-5f0c", "orwick.connections:1|c|#host_name:web1-5f0c,service_id:svc1"},
           Case{"", "", "orwick.connections:1|c|#service_id:svc1"},
       }) {
    Listener l;
    auto c = NewClient(l.Address(), tc.site, tc.host);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->ConnectionsAdd("svc1", 5));  // the amount is not what is sent
    EXPECT_EQ(l.Next(), tc.want);
  }
}

TEST(StatsdTest, NamedAndGenericMetricsUseTheTaggedDialect) {
  Listener l;
  auto made = NewClient(l.Address(), "east", "web1");
  ASSERT_TRUE(made);
  Client& c = **made;
  const std::string g = "site_name:east,host_name:web1";

  ASSERT_TRUE(c.UnauthsAdd("", 1));
  EXPECT_EQ(l.Next(), "orwick.unauthorized_attempts:1|c|#" + g + ",service_id:none");
  ASSERT_TRUE(c.ErrorsAdd("s2", 1));
  EXPECT_EQ(l.Next(), "orwick.errors:1|c|#" + g + ",service_id:s2");
  ASSERT_TRUE(c.TunnelClients("corp", 3));
  EXPECT_EQ(l.Next(), "orwick.clients:3|g|#" + g + ",tunnel:corp");
  ASSERT_TRUE(c.Count("orwick.receive_rate", 4096, {"service_id:s2"}, 1));
  EXPECT_EQ(l.Next(), "orwick.receive_rate:4096|c|#" + g + ",service_id:s2");
  ASSERT_TRUE(c.Decr("x", {}, 1));
  EXPECT_EQ(l.Next(), "x:-1|c|#" + g);
  ASSERT_TRUE(c.Gauge("g", 0.25, {}, 1));
  EXPECT_EQ(l.Next(), "g:0.25|g|#" + g);
  ASSERT_TRUE(c.Set("u", "alice", {}, 1));
  EXPECT_EQ(l.Next(), "u:alice|s|#" + g);
  ASSERT_TRUE(c.Timing("t", 1500us, {}, 1));
  EXPECT_EQ(l.Next(), "t:1.5|ms|#" + g);
  ASSERT_TRUE(c.Distribution("d", 2, {}, 1));
  EXPECT_EQ(l.Next(), "d:2|d|#" + g);
  ASSERT_TRUE(c.SimpleEvent("up", "agent started"));
  EXPECT_EQ(l.Next(), "_e{2,13}:up|agent started|#" + g);

  // An empty ID stays empty in the timing tags.
  ASSERT_TRUE(c.ResponseTimeAdd("", std::chrono::steady_clock::now() - 1500ms));
  std::string line = l.Next();
  // The figure is the time since the given start, read off the steady clock: at least 1.5 s,
  // and more by however long this thread was held up in between.
  EXPECT_THAT(line, StartsWith("orwick.response_time:"));
  EXPECT_THAT(line, ::testing::EndsWith("|h|#" + g + ",service_id:"));
  double secs = std::stod(line.substr(line.find(':') + 1));
  EXPECT_GE(secs, 1.5);
  EXPECT_LT(secs, 2.5);
}

TEST(StatsdTest, ABatchSendsItsClientsMetricsAsOneDatagram) {
  Listener l, other_l;
  auto made = NewClient(l.Address(), "", "");
  auto other = NewClient(other_l.Address(), "", "");
  ASSERT_TRUE(made && other);
  Client& c = **made;
  {
    Batch batch;
    ASSERT_TRUE(c.Count("a", 1, {}, 1));
    {
      Batch inner;  // holds nothing of its own: its end sends nothing
    }
    ASSERT_TRUE(c.Count("b", 2, {}, 1));
    // Another client's metric is not held with these.
    ASSERT_TRUE((*other)->Count("o", 1, {}, 1));
    EXPECT_EQ(other_l.Next(), "o:1|c");
    EXPECT_EQ(l.Next(std::chrono::milliseconds(50)), "");
    ASSERT_TRUE(batch.Send());
    EXPECT_EQ(l.Next(), "a:1|c\nb:2|c");
    // Held again after a send; the batch's end puts out what waits.
    ASSERT_TRUE(c.Count("c", 3, {}, 1));
  }
  EXPECT_EQ(l.Next(), "c:3|c");
  ASSERT_TRUE(c.Count("d", 4, {}, 1));
  EXPECT_EQ(l.Next(), "d:4|c");
}

TEST(StatsdTest, ABatchOverTheDatagramBoundGoesOutInPieces) {
  Listener l;
  auto made = NewClient(l.Address(), "", "");
  ASSERT_TRUE(made);
  const std::string tag(500, 't');
  {
    Batch batch;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*made)->Count("m", i, {tag}, 1));
  }
  const std::string line = "m:{}|c|#" + tag;
  EXPECT_EQ(l.Next(), fmt::format(fmt::runtime(line + "\n" + line), 0, 1));
  EXPECT_EQ(l.Next(), fmt::format(fmt::runtime(line), 2));
}

TEST(StatsdTest, SampleRateIsWrittenWhenBelowOne) {
  EXPECT_EQ(FormatMetric("m", "1", "c", 0.5, {"a:b"}, {"c:d"}), "m:1|c|@0.5|#a:b,c:d");
  EXPECT_EQ(FormatMetric("m", "1", "c", 1, {}, {}), "m:1|c");
}

TEST(StatsdTest, ByteCountersNeedTheirRecord) {
  auto made = NewClient("127.0.0.1:9", "", "");
  ASSERT_TRUE(made);
  Client& c = **made;

  auto r = c.TxAdd("svc1", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no stats for service");
  EXPECT_TRUE(c.GetCountersAndReset().empty());
  c.CreateServiceStatsIfNotExists("svc1");
  ASSERT_TRUE(c.TxAdd("svc1", 10));
  ASSERT_TRUE(c.RxAdd("svc1", 7));

  auto t = c.TunnelRxAdd("corp", 1);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "no stats for tunnel");
  c.CreateTunnelStatsIfNotExists("corp");
  ASSERT_TRUE(c.TunnelRxAdd("corp", 1));
  ASSERT_TRUE(c.TunnelTxAdd("corp", 2));

  // Services without an ID are created and found under the same key.
  c.CreateServiceStatsIfNotExists("");
  ASSERT_TRUE(c.TxAdd("", 3));

  auto first = c.GetCountersAndReset();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first["svc1"].TxBytes, 10u);
  EXPECT_EQ(first["svc1"].RxBytes, 7u);
  EXPECT_EQ(first["none"].TxBytes, 3u);
  EXPECT_TRUE(c.GetCountersAndReset().empty());
  EXPECT_FALSE(c.TxAdd("svc1", 1));  // the record left with the swap

  auto tunnels = c.GetTunnelCountersAndReset();
  EXPECT_EQ(tunnels["corp"].RxBytes, 1u);
  EXPECT_EQ(tunnels["corp"].TxBytes, 2u);
}

// Writers add while the reporter keeps swapping the table out; every byte ends up in exactly
// one of the tables handed over.
TEST(StatsdTest, CountersAddUpAcrossSwaps) {
  auto made = NewClient("127.0.0.1:9", "", "");
  ASSERT_TRUE(made);
  Client& c = **made;
  constexpr int kWriters = 4, kAdds = 20000;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) {
        // The reporter may swap the fresh record out before the retry lands.
        while (!c.RxAdd("svc", 3)) c.CreateServiceStatsIfNotExists("svc");
      }
    });
  }
  uint64_t total = 0;
  std::thread reporter([&] {
    while (!done) {
      for (auto& [k, v] : c.GetCountersAndReset()) total += v.RxBytes;
      std::this_thread::yield();
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  reporter.join();
  for (auto& [k, v] : c.GetCountersAndReset()) total += v.RxBytes;
  EXPECT_EQ(total, uint64_t{3} * kWriters * kAdds);
}

}  // namespace
}  // namespace tollgate::base::statsd
