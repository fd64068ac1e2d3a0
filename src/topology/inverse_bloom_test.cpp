#include "topology/inverse_bloom.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "topology/send_tracker.h"

namespace tollgate::topology {
namespace {

using namespace std::chrono_literals;

TEST(Fnv1Hash32Test, KnownValues) {
  // FNV-1 (multiply before xor), as opposed to FNV-1a.
  EXPECT_EQ(Fnv1Hash32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1Hash32("a"), 0x050c5d7eu);
  EXPECT_EQ(Fnv1Hash32("foobar"), 0x31f0b262u);
}

TEST(InverseBloomFilterTest, ClaimsOnlyTheKeyItsSlotHolds) {
  InverseBloomFilter f(1);  // one slot: every key collides
  EXPECT_FALSE(f.Test("a"));
  f.Add("a");
  EXPECT_TRUE(f.Test("a"));
  EXPECT_FALSE(f.Test("b"));
  f.Add("b");
  EXPECT_FALSE(f.Test("a"));  // forgotten, never claimed falsely
  EXPECT_TRUE(f.Test("b"));
}

TEST(InverseBloomFilterTest, SafeForConcurrentUse) {
  InverseBloomFilter f(100000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 20000; ++i) {
        auto k = std::to_string(t) + "_" + std::to_string(i);
        f.Add(k);
        (void)f.Test(k);
      }
    });
  }
  for (auto& t : threads) t.join();
  // No key is claimed that was never added.
  EXPECT_FALSE(f.Test("never"));
}

TEST(SendTrackerTest, ExpiresAndHalvesPastItsCap) {
  SendTracker t(4, 2);
  const SendTracker::time_point t0{std::chrono::hours(100)};
  t.Sent({"a", "b", "c", "d", "e"}, t0);
  EXPECT_FALSE(t.Expired("a", t0 + 3h, 3h));
  EXPECT_TRUE(t.Expired("a", t0 + 3h + 1s, 3h));
  EXPECT_FALSE(t.Expired("never sent", t0 + 100h, 3h));
  // Five held, more than four: the next send first forgets two.
  t.Sent({"f"}, t0);
  EXPECT_EQ(t.size(), 4u);
}

}  // namespace
}  // namespace tollgate::topology
