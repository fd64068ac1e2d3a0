/*
 * Exercises the map of per-key HTTP counters through its public calls: calculateStat feeds it, and
 * Get, Len and Skipped read the outcome back. The tests cover plain addition, concurrent updates,
 * the bound on the number of keys and the ID hashed from a summary's fields. The last one turns
 * counters into rates with ExportLinkStatsInfo, under a clock the test moves by hand, so elapsed
 * time is exact.
 */
#include "web/stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace tollgate::web {
namespace {

using namespace std::chrono_literals;

// The service goes into the key both bare and with a suffix, so the same method and path under
// another service make a separate entry.
L7HttpStatsKey key(std::string method, std::string path, std::string service = "app") {
  return L7HttpStatsKey::Of("", "", {service, service + ".cluster.ozk", method, path});
}

TEST(L7HttpStatsMapTest, CountersAddUpPerKey) {
  L7HttpStatsMap m;
  struct Request {
    L7HttpStatsKey key;
    uint64_t errors, auth, unauth, responses, bytes;
  };
  const std::vector<Request> requests = {
      {key("GET", "/a"), 0, 1, 0, 1, 100},
      {key("GET", "/a"), 1, 0, 1, 1, 20},
      {key("POST", "/a"), 0, 1, 0, 1, 7},
      {key("GET", "/a", "other"), 0, 0, 1, 0, 0},
  };
  for (const Request& r : requests) {
    m.calculateStat(r.errors, r.auth, r.unauth, r.responses, r.bytes, r.key.QueryResource, r.key);
  }
  // The first two of the four requests share a key, which leaves three entries.
  EXPECT_EQ(m.Len(), 3u);
  auto get = m.Get(key("GET", "/a"));
  ASSERT_TRUE(get);
  // Requests and Connections rise by one per call, whatever the other arguments are; the "other"
  // entry below counts a request although it had no response.
  EXPECT_EQ(get->Requests, 2u);
  EXPECT_EQ(get->Connections, 2u);
  EXPECT_EQ(get->Errors, 1u);
  EXPECT_EQ(get->AuthRequests, 1u);
  EXPECT_EQ(get->UnauthRequests, 1u);
  EXPECT_EQ(get->Responses, 2u);
  EXPECT_EQ(get->ResponseBytes, 120u);
  EXPECT_EQ(get->QueryType, "GET");
  EXPECT_EQ(get->RequestServiceID, "app.cluster.ozk");
  EXPECT_EQ(get->Sampler.NumValuesSeen, 0u);  // never fed
  EXPECT_EQ(get->Sampler.MaxSamples, 300u);
  EXPECT_EQ(m.Get(key("POST", "/a"))->ResponseBytes, 7u);
  EXPECT_EQ(m.Get(key("GET", "/a", "other"))->Requests, 1u);
  EXPECT_FALSE(m.Get(key("GET", "/b")));
}

TEST(L7HttpStatsMapTest, UpdatesFromManyThreadsAddUpExactly) {
  L7HttpStatsMap m;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  const std::vector<L7HttpStatsKey> keys = {key("GET", "/"), key("GET", "/x"), key("PUT", "/")};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable is captured by value because it changes while the threads run. The map and
    // the keys go by reference, as they outlive the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every thread also brings keys of its own, so that new keys land while others count.
        const auto& k = i % 100 == 0
                            ? key("GET", "/t" + std::to_string(t) + "/" + std::to_string(i))
                            : keys[static_cast<size_t>(i) % keys.size()];
        m.calculateStat(0, 1, 0, 1, 3, k.QueryResource, k);
      }
    });
  }
  for (auto& th : threads) th.join();
  uint64_t requests = 0;
  uint64_t bytes = 0;
  for (const auto& k : keys) {
    auto s = m.Get(k);
    ASSERT_TRUE(s);
    requests += s->Requests;
    bytes += s->ResponseBytes;
  }
  // The index is a multiple of 100 for 200 of a thread's 20000 rounds, so 8 threads bring 1600
  // keys of their own. The three shared keys must then hold 160000 - 1600 = 158400 requests, and
  // the map 1603 entries.
  const uint64_t own = kThreads * (kPerThread / 100);
  EXPECT_EQ(requests + own, uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(bytes, 3 * requests);
  EXPECT_EQ(m.Len(), keys.size() + own);
  EXPECT_EQ(m.Skipped(), 0u);
}

TEST(L7HttpStatsMapTest, NewKeysBeyondTheBoundAreSkippedAndCounted) {
  L7HttpStatsMap m(2);
  m.calculateStat(0, 0, 0, 0, 0, "/a", key("GET", "/a"));
  m.calculateStat(0, 0, 0, 0, 0, "/b", key("GET", "/b"));
  m.calculateStat(0, 0, 0, 0, 0, "/c", key("GET", "/c"));
  m.calculateStat(0, 0, 0, 0, 0, "/d", key("GET", "/d"));
  m.calculateStat(0, 0, 0, 0, 0, "/a", key("GET", "/a"));  // a known key still counts
  EXPECT_EQ(m.Len(), 2u);
  EXPECT_EQ(m.Skipped(), 2u);
  EXPECT_EQ(m.Get(key("GET", "/a"))->Requests, 2u);
  EXPECT_FALSE(m.Get(key("GET", "/c")));

  // Clearing makes room under the bound, so "/c", refused above, is now accepted.
  m.ClearData();
  m.calculateStat(0, 0, 0, 0, 0, "/c", key("GET", "/c"));
  EXPECT_EQ(m.Len(), 1u);
  EXPECT_TRUE(m.Get(key("GET", "/c")));
}

TEST(L7HttpStatsMapTest, BoundHoldsUnderConcurrentNewKeys) {
  L7HttpStatsMap m(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Thread number and index make 4000 distinct paths. Which 100 get in depends on
        // scheduling, so only the totals are checked: 100 kept, 3900 skipped.
        auto k = key("GET", "/" + std::to_string(t) + "/" + std::to_string(i));
        m.calculateStat(0, 0, 0, 0, 0, k.QueryResource, k);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.Len(), 100u);
  EXPECT_EQ(m.Skipped(), 8u * 500 - 100);
}

TEST(L7HttpStatsMapTest, GenerateLinkID) {
  L7StatsSummary s;
  EXPECT_EQ(GenerateLinkID(s), "14695981039346656037");  // the FNV-1a offset basis
  s.UserEmail = "a";
  // One byte is xored into the basis and the result multiplied by the FNV prime; multiplying first
  // would give another number.
  EXPECT_EQ(GenerateLinkID(s), "12638187200555641996");
  // No separators: the same bytes split differently give the same ID.
  L7StatsSummary t;
  t.QueryType = "GE";
  t.QueryResource = "T/";
  L7StatsSummary u;
  u.QueryType = "GET/";
  EXPECT_EQ(GenerateLinkID(t), GenerateLinkID(u));
}

TEST(L7HttpStatsMapTest, ExportGivesRatesOverTheEpochAndEmptiesTheMap) {
  auto now = std::chrono::system_clock::time_point{} + 1000s;
  // The clock captures now by reference, so moving the variable moves the map's time.
  L7HttpStatsMap m(kDefaultMaxStatsKeys, [&] { return now; });
  m.calculateStat(1, 2, 0, 4, 1000, "/a", key("GET", "/a"));
  m.calculateStat(0, 0, 0, 0, 0, "/a", key("GET", "/a"));

  // No time passed: empty records, nothing changed.
  auto none = m.ExportLinkStatsInfo();
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].LinkID, "");
  // The counters must survive this export, as the rates below are computed from them.
  EXPECT_EQ(m.Len(), 1u);

  now += 2s;
  auto out = m.ExportLinkStatsInfo();
  ASSERT_EQ(out.size(), 1u);
  // This refers into out, so it must not be read once out is assigned again below.
  const auto& r = out[0];
  EXPECT_EQ(r.QueryType, "GET");
  EXPECT_EQ(r.QueryResource, "/a");
  EXPECT_EQ(r.RequestServiceID, "app.cluster.ozk");
  // Throughput counts responses, not requests: 4 responses over 2 seconds give 2.0, where the 2
  // requests would give 1.0.
  EXPECT_DOUBLE_EQ(r.Tput, 2.0);
  EXPECT_DOUBLE_EQ(r.ErrorRate, 0.5);
  // Response bytes land in the receive rate, 1000 / 2 s = 500, and leave the transmit rate at
  // zero.
  EXPECT_DOUBLE_EQ(r.RxRate, 500.0);
  EXPECT_DOUBLE_EQ(r.ConnRate, 1.0);
  EXPECT_DOUBLE_EQ(r.AuthRequestRate, 1.0);
  EXPECT_DOUBLE_EQ(r.UnauthRequestRate, 0.0);
  EXPECT_DOUBLE_EQ(r.TxRate, 0.0);
  EXPECT_EQ(r.DeltaTime, 2'000'000'000);
  // Times are in nanoseconds: the clock began at 1000 s and moved by 2 s.
  EXPECT_EQ(r.StatsEndTime, 1002'000'000'000);
  EXPECT_EQ(m.Len(), 0u);
  // Exported records stay in a cache of their own after the map is emptied, until it is cleared
  // separately.
  EXPECT_EQ(m.ExportCacheLen(), 1u);
  m.ClearExportCache();
  EXPECT_EQ(m.ExportCacheLen(), 0u);

  // The epoch is not moved by an export; NewEpoch moves it.
  m.calculateStat(0, 0, 0, 1, 0, "/a", key("GET", "/a"));
  now += 2s;
  m.NewEpoch();
  now += 1s;
  out = m.ExportLinkStatsInfo();
  ASSERT_EQ(out.size(), 1u);
  // The clock is at 1005 s and NewEpoch ran at 1004 s, hence 1 s; without that call the span would
  // still start at 1000 s and be 5 s.
  EXPECT_EQ(out[0].DeltaTime, 1'000'000'000);
}

}  // namespace
}  // namespace tollgate::web
