#include "model/token_cache.h"

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "base/clock_testing.h"

namespace tollgate::model {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

struct FakeWall {
  Time now{1'800'000'000s};
  WallClock clock() {
    return [this] { return now; };
  }
};

TEST(TokenRolesCache, InsertStampsAndReplaces) {
  FakeWall wall;
  TokenRolesCache cache({.now = wall.clock()});
  EXPECT_EQ(cache.Lookup("tok").first, nullptr);
  EXPECT_EQ(cache.Lookup("tok").second, nullptr);

  TokenRoles r;
  r.RoleNames = {"eng"};
  r.RolesExpire = wall.now + 1h;  // whatever the caller wrote is replaced
  r.TokenExpires = wall.now + 1h;
  auto device = std::make_shared<const DeviceInfo>(DeviceInfo{.SerialNumber = "sn-1"});
  auto stored = cache.Insert("tok", r, device);
  auto [roles, dev] = cache.Lookup("tok");
  EXPECT_EQ(roles, stored);  // the record itself is shared, not copied
  EXPECT_EQ(roles->RolesExpire, wall.now + 300s);
  EXPECT_EQ(dev, device);

  // A later insertion replaces record and device information, and restamps.
  wall.now += 10s;
  r.RoleNames = {"ops"};
  cache.Insert("tok", r, nullptr);
  std::tie(roles, dev) = cache.Lookup("tok");
  EXPECT_EQ(roles->RoleNames, std::vector<std::string>{"ops"});
  EXPECT_EQ(roles->RolesExpire, wall.now + 300s);
  EXPECT_EQ(dev, nullptr);
  // The first record a reader holds did not change.
  EXPECT_EQ(stored->RoleNames, std::vector<std::string>{"eng"});
}

// Every change of the entries moves the generation on, so that a reader holding the number it
// read before a look-up can tell whether the entry it found may have changed.
TEST(TokenRolesCache, GenerationMovesOnWithEveryChange) {
  FakeWall wall;
  TokenRolesCache cache({.now = wall.clock()});
  TokenRoles r;
  r.TokenExpires = wall.now + 1h;
  const std::function<void()> changes[] = {
      [&] { cache.Insert("tok", r, nullptr); },
      [&] { cache.Insert("tok", r, nullptr); },  // the same key replaced
      [&] { cache.Sweep(); },
      [&] { cache.InvalidateAll(); },
  };
  for (const auto& change : changes) {
    const uint64_t before = cache.Generation();
    (void)cache.Lookup("tok");
    EXPECT_EQ(cache.Generation(), before);
    change();
    EXPECT_NE(cache.Generation(), before);
  }
}

TEST(TokenRolesCache, SweepDropsOnlyStrictlyExpiredEntriesOfBothMaps) {
  FakeWall wall;
  TokenRolesCache cache({.now = wall.clock()});
  const Time t0 = wall.now;
  auto insert = [&](const std::string& key, Time expires) {
    TokenRoles r;
    r.TokenExpires = expires;
    cache.Insert(key, r, std::make_shared<const DeviceInfo>());
  };
  insert("past", t0 - 1s);
  insert("edge", t0 + 60s);
  insert("later", t0 + 1h);

  // Expired entries are answered until a sweep runs.
  wall.now = t0 + 60s;
  EXPECT_NE(cache.Lookup("past").first, nullptr);
  cache.Sweep();
  EXPECT_EQ(cache.Lookup("past").first, nullptr);
  EXPECT_EQ(cache.Lookup("past").second, nullptr);
  EXPECT_NE(cache.Lookup("edge").first, nullptr);  // expiring exactly now is not "before now"
  EXPECT_NE(cache.Lookup("later").second, nullptr);
  EXPECT_EQ(cache.Size(), 2u);

  // Re-inserting "past" under a fresh key's life keeps it; InvalidateAll drops everything.
  insert("past", t0 + 2h);
  cache.InvalidateAll();
  for (const char* key : {"past", "edge", "later"}) {
    EXPECT_EQ(cache.Lookup(key).first, nullptr) << key;
    EXPECT_EQ(cache.Lookup(key).second, nullptr) << key;
  }
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(TokenGroupCache, InsertRestartsTheDayAndSweepDropsExpired) {
  FakeWall wall;
  TokenGroupCache cache({.now = wall.clock()});
  EXPECT_EQ(cache.Lookup("at"), nullptr);
  const Time t0 = wall.now;
  cache.Insert("at", {.Groups = {"eng"}, .TokenExpires = t0 + 1h});
  EXPECT_EQ(cache.Lookup("at")->TokenExpires, t0 + 24h);
  EXPECT_EQ(cache.Lookup("at")->Groups, std::vector<std::string>{"eng"});
  cache.Insert("other", {.Groups = {"ops"}});

  wall.now = t0 + 12h;
  cache.Insert("at", {.Groups = {"eng", "ops"}});
  EXPECT_EQ(cache.Lookup("at")->TokenExpires, t0 + 36h);

  wall.now = t0 + 24h + 1s;
  EXPECT_NE(cache.Lookup("other"), nullptr);  // still answered until the sweep
  cache.Sweep();
  EXPECT_EQ(cache.Lookup("other"), nullptr);
  EXPECT_NE(cache.Lookup("at"), nullptr);
}

// The sweep tasks run on the runtime every period for as long as it runs.
TEST(TokenCaches, SweepTasksRunEveryPeriod) {
  boost::asio::io_context io;
  base::ManualClock clock;
  FakeWall wall;
  const TokenCacheOptions options{.gcInterval = 2100s, .now = wall.clock(), .clock = &clock};
  TokenRolesCache roles(options);
  TokenGroupCache groups(options);
  roles.StartSweeper(io.get_executor());
  groups.StartSweeper(io.get_executor());

  TokenRoles r;
  r.TokenExpires = wall.now + 1h;
  roles.Insert("id", r, nullptr);
  groups.Insert("at", {});
  wall.now += 25h;
  base::testing::RunSimulatedFor(io, clock, 2099s);
  EXPECT_EQ(roles.Size(), 1u);
  EXPECT_EQ(groups.Size(), 1u);
  base::testing::RunSimulatedFor(io, clock, 1s);
  EXPECT_EQ(roles.Size(), 0u);
  EXPECT_EQ(groups.Size(), 0u);

  // And again one period later.
  roles.Insert("id", r, nullptr);
  base::testing::RunSimulatedFor(io, clock, 2100s);
  EXPECT_EQ(roles.Size(), 0u);
}

}  // namespace
}  // namespace tollgate::model
