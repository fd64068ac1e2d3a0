#include "base/statsd.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ranges>
#include <thread>

#include "base/statsd_testing.h"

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
  ASSERT_TRUE(c.ErrorsAdd("s2", 1));
  ASSERT_TRUE(c.TunnelClients("corp", 3));
  ASSERT_TRUE(c.Count("orwick.receive_rate", 4096, {"service_id:s2"}, 1));
  ASSERT_TRUE(c.Decr("x", {}, 1));
  ASSERT_TRUE(c.Gauge("g", 0.25, {}, 1));
  ASSERT_TRUE(c.Set("u", "alice", {}, 1));
  ASSERT_TRUE(c.Timing("t", 1500us, {}, 1));
  ASSERT_TRUE(c.Distribution("d", 2, {}, 1));
  ASSERT_TRUE(c.SimpleEvent("up", "agent started"));
  for (const std::string& want : {
           "orwick.unauthorized_attempts:1|c|#" + g + ",service_id:none",
           "orwick.errors:1|c|#" + g + ",service_id:s2",
           "orwick.clients:3|g|#" + g + ",tunnel:corp",
           "orwick.receive_rate:4096|c|#" + g + ",service_id:s2",
           "x:-1|c|#" + g,
           "g:0.25|g|#" + g,
           "u:alice|s|#" + g,
           "t:1.5|ms|#" + g,
           "d:2|d|#" + g,
           "_e{2,13}:up|agent started|#" + g,
       }) {
    EXPECT_EQ(l.NextLine(std::chrono::seconds(10)), want);
  }

  // An empty ID stays empty in the timing tags.
  ASSERT_TRUE(c.ResponseTimeAdd("", std::chrono::steady_clock::now() - 1500ms));
  std::string line = l.NextLine(std::chrono::seconds(10));
  // The figure is the time since the given start, read off the steady clock: at least 1.5 s,
  // and more by however long this thread was held up in between.
  EXPECT_THAT(line, StartsWith("orwick.response_time:"));
  EXPECT_THAT(line, ::testing::EndsWith("|h|#" + g + ",service_id:"));
  double secs = std::stod(line.substr(line.find(':') + 1));
  EXPECT_GE(secs, 1.5);
  EXPECT_LT(secs, 2.5);
}

// Clients below leave nothing to their flusher, so that every datagram is one the test made go.
constexpr auto kNever = std::chrono::hours(1);

TEST(StatsdTest, LinesWaitAndLeaveTogether) {
  Listener l;
  auto made = NewClient(l.Address(), "", "", kNever);
  ASSERT_TRUE(made);
  Client& c = **made;
  ASSERT_TRUE(c.Count("a", 1, {}, 1));
  ASSERT_TRUE(c.Gauge("b", 2, {}, 1));
  ASSERT_TRUE(c.Flush());
  EXPECT_EQ(l.Next(), "a:1|c\nb:2|g");

  // Another thread's lines wait in its own buffer until the flush, while that thread lives.
  std::atomic<int> stage{0};
  std::thread writer([&] {
    EXPECT_TRUE(c.Count("w", 1, {}, 1));
    stage = 1;
    stage.notify_all();
    stage.wait(1);
  });
  stage.wait(0);
  ASSERT_TRUE(c.Count("m", 1, {}, 1));
  ASSERT_TRUE(c.Flush());
  std::vector<std::string> got{l.Next(), l.Next()};
  stage = 2;
  stage.notify_all();
  writer.join();
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("w:1|c", "m:1|c"));

  // A thread that ends puts out what it wrote on its way out.
  std::thread([&] { EXPECT_TRUE(c.Count("gone", 1, {}, 1)); }).join();
  EXPECT_EQ(l.Next(), "gone:1|c");

  // The client's end flushes, and a closed client refuses writes.
  ASSERT_TRUE(c.Count("last", 1, {}, 1));
  ASSERT_TRUE(c.Close());
  EXPECT_EQ(l.Next(), "last:1|c");
  auto st = c.Count("late", 1, {}, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "statsd client is closed");
}

TEST(StatsdTest, TheFlusherPutsOutWhatWaits) {
  Listener l;
  auto made = NewClient(l.Address(), "", "", 5ms);
  ASSERT_TRUE(made);
  ASSERT_TRUE((*made)->Count("a", 1, {}, 1));
  EXPECT_EQ(l.Next(std::chrono::seconds(10)), "a:1|c");
}

// Datagrams are filled up to the bound and no further: each one leaves only when the next line
// would not fit, and the separators count.
TEST(StatsdTest, DatagramsFillUpToTheBound) {
  // A line of exactly `n` bytes.
  auto sized = [](size_t n) {
    return FormatMetric("m", "1", "c", 1, {}, {std::string(n - 7, 'x')});
  };
  struct Case {
    std::vector<size_t> lines;
    std::vector<size_t> datagrams;  // the lines in each
  };
  const size_t half = kBatchBytes / 2;
  for (const Case& tc : {
           Case{{half, half - 1}, {2}},                       // exactly the bound with its '\n'
           Case{{half, half}, {1, 1}},                        // one byte over with the '\n'
           Case{{100, 100, 100, kBatchBytes - 300}, {3, 1}},  // the separators tip it
           Case{{10, kBatchBytes + 50, 10}, {1, 1, 1}},       // an oversized line goes alone
       }) {
    Listener l;
    auto made = NewClient(l.Address(), "", "", kNever);
    ASSERT_TRUE(made);
    std::vector<std::string> sent;
    for (size_t n : tc.lines) {
      sent.push_back(sized(n));
      ASSERT_EQ(sent.back().size(), n);
      ASSERT_TRUE((*made)->Count("m", 1, {std::string(n - 7, 'x')}, 1));
    }
    ASSERT_TRUE((*made)->Flush());
    size_t next = 0;
    for (size_t count : tc.datagrams) {
      std::string want = sent[next++];
      for (size_t i = 1; i < count; ++i) want += '\n' + sent[next++];
      EXPECT_EQ(l.Next(), want);
    }
  }

  // A long run of uneven lines: every datagram as full as the next line allows.
  Listener l;
  auto made = NewClient(l.Address(), "", "", kNever);
  ASSERT_TRUE(made);
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    std::string tag(static_cast<size_t>(i * 37 % 300), 'x');
    ASSERT_TRUE((*made)->Count("m", i, {tag}, 1));
    sent.push_back(FormatMetric("m", std::to_string(i), "c", 1, {}, {tag}));
  }
  ASSERT_TRUE((*made)->Flush());
  size_t next = 0;
  while (next < sent.size()) {
    std::string d = l.Next(std::chrono::seconds(10));
    ASSERT_FALSE(d.empty()) << "lost from line " << next;
    ASSERT_LE(d.size(), kBatchBytes);
    std::string want = sent[next++];
    while (next < sent.size() && want.size() + 1 + sent[next].size() <= kBatchBytes) {
      want += '\n' + sent[next++];
    }
    ASSERT_EQ(d, want);
  }
}

// Writers on several threads race the flusher: every line arrives once, each thread's in the
// order written, and no datagram passes the bound.
TEST(StatsdTest, ConcurrentWritersLoseNothing) {
  Listener l;
  auto made = NewClient(l.Address(), "", "", 1ms);
  ASSERT_TRUE(made);
  constexpr int kThreads = 4, kLines = 150;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 10 == 0) {
          Batch b;
          EXPECT_TRUE((*made)->Count(fmt::format("t{}", t), i, {}, 1));
          EXPECT_TRUE((*made)->Count(fmt::format("t{}", t), i + 1, {}, 1));
          ++i;
        } else {
          EXPECT_TRUE((*made)->Count(fmt::format("t{}", t), i, {}, 1));
        }
      }
    });
  }
  std::vector<int> seen(kThreads, 0);
  for (int got = 0; got < kThreads * kLines;) {
    std::string d = l.Next(std::chrono::seconds(10));
    ASSERT_FALSE(d.empty()) << "lost after " << got << " lines";
    EXPECT_LE(d.size(), kBatchBytes);
    for (auto line : std::views::split(d, '\n')) {
      int t = 0, i = 0;
      ASSERT_EQ(std::sscanf(std::string(line.begin(), line.end()).c_str(), "t%d:%d|c", &t, &i), 2);
      ASSERT_EQ(i, seen[t]++) << "thread " << t;
      ++got;
    }
  }
  for (auto& w : writers) w.join();
}

// Buffers are found by the client's serial: a client made where a destroyed one lived must not
// take the old one's buffer (whose descriptor is closed, or by now another's).
TEST(StatsdTest, ANewClientStartsWithFreshBuffers) {
  for (int round = 0; round < 4; ++round) {
    Listener l;
    auto made = NewClient(l.Address(), "", "", kNever);
    ASSERT_TRUE(made);
    ASSERT_TRUE((*made)->Count("r", round, {}, 1));
    if (round % 2 == 0) {
      ASSERT_TRUE((*made)->Flush());
      EXPECT_EQ(l.Next(), fmt::format("r:{}|c", round));
    } else {
      made->reset();  // the client's end puts out what waits
      EXPECT_EQ(l.Next(), fmt::format("r:{}|c", round));
    }
  }
}

TEST(StatsdTest, ABatchSendsItsClientsMetricsAsOneDatagram) {
  Listener l, other_l;
  auto made = NewClient(l.Address(), "", "", kNever);
  auto other = NewClient(other_l.Address(), "", "", kNever);
  ASSERT_TRUE(made && other);
  Client& c = **made;
  {
    Batch batch;
    ASSERT_TRUE(c.Count("a", 1, {}, 1));
    {
      Batch inner;  // holds nothing of its own: its end hands on nothing
    }
    ASSERT_TRUE(c.Count("b", 2, {}, 1));
    // Another client's metric is not held with these.
    ASSERT_TRUE((*other)->Count("o", 1, {}, 1));
    ASSERT_TRUE((*other)->Flush());
    EXPECT_EQ(other_l.Next(), "o:1|c");
    ASSERT_TRUE(c.Flush());
    EXPECT_EQ(l.Next(std::chrono::milliseconds(50)), "");
    ASSERT_TRUE(batch.Send());
    ASSERT_TRUE(c.Flush());
    EXPECT_EQ(l.Next(), "a:1|c\nb:2|c");
    // Held again after a send; the batch's end hands on what waits.
    ASSERT_TRUE(c.Count("c", 3, {}, 1));
  }
  ASSERT_TRUE(c.Flush());
  EXPECT_EQ(l.Next(), "c:3|c");
}

// A batch's lines stay together: over the bound they go out in pieces, and a piece that does not
// fit behind what already waits sends that first.
TEST(StatsdTest, ABatchOverTheDatagramBoundGoesOutInPieces) {
  Listener l;
  auto made = NewClient(l.Address(), "", "", kNever);
  ASSERT_TRUE(made);
  const std::string tag(500, 't');
  ASSERT_TRUE((*made)->Count("w", 1, {tag}, 1));
  {
    Batch batch;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*made)->Count("m", i, {tag}, 1));
  }
  ASSERT_TRUE((*made)->Flush());
  const std::string line = "m:{}|c|#" + tag;
  EXPECT_EQ(l.Next(), "w:1|c|#" + tag);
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
