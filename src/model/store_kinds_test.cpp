#include "model/store_kinds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/log_capture.h"

namespace tollgate::model::secpolicy::store_kinds_test {
namespace {

using base::log::Level;
using testsupport::LogCapture;

// Small records with the fields the stores look at.
struct Policy {
  std::string PolicyID, PolicyName, PolicySpec;
};
struct Service {
  std::string ServiceID;
};
struct Tier {
  std::string ID, Name;
};
struct Device {
  std::string ID, Email, SerialNumber, TunnelIPAddress;
};
struct Group {
  std::string ID, Name;
};
struct TierTunnel {
  std::string ID, AccessTierID, Tag;
};
struct Account {
  std::string ID, Name;
};
struct TierService {
  std::string ServiceID, AccessTierID;
  int64_t CreatedAt = 0;
};

// Records are built from their leading fields; the rest stay empty.
template <class T, class... A>
std::shared_ptr<const T> Make(A... a) {
  return std::make_shared<const T>(T{a...});
}

template <class P>
std::vector<std::string> Keys(const std::vector<P>& v, std::string (*key)(const P&)) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(key(p));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(KeyedStore, InsertReplacesAndLogsOnce) {
  KeyedStore<Policy, PolicyTraits> s;
  auto first = Make<Policy>("p1", "one");
  auto second = Make<Policy>("p1", "two");
  LogCapture logs;
  s.Insert(first);
  s.Insert(second);
  EXPECT_EQ(logs.Count("policy already exists -- overwriting it: p1 two", Level::kInfo), 1u);
  EXPECT_EQ(s.Get("p1"), second);
  EXPECT_EQ(first->PolicyName, "one");  // the replaced record is untouched and still valid
  EXPECT_EQ(s.GetAll().size(), 1u);
}

TEST(KeyedStore, MissesAndEmptyKeys) {
  KeyedStore<Policy, PolicyTraits> s;
  LogCapture logs;
  EXPECT_TRUE(s.GetAll().empty());
  EXPECT_EQ(s.Get("nope"), nullptr);
  s.Delete("gone");
  s.Insert(nullptr);
  s.Insert(Make<Policy>("", "empty key"));  // an ordinary key for policies
  EXPECT_NE(s.Get(""), nullptr);
  s.Delete("");
  EXPECT_EQ(s.Get(""), nullptr);
  EXPECT_EQ(logs.Count("policy nope doesn't exist!", Level::kDebug), 1u);
  EXPECT_EQ(logs.Count("policy gone doesn't exist!", Level::kDebug), 1u);

  AccessTierConfigStore<Tier> tiers;
  tiers.Insert(Make<Tier>("", "no id"));
  EXPECT_TRUE(tiers.GetAll().empty());

  KeyedStore<Service, RegisteredServiceTraits> services;
  services.Insert(Make<Service>(""));
  EXPECT_TRUE(services.GetAll().empty());
}

TEST(KeyedStore, GetAllListsEveryRecord) {
  KeyedStore<Policy, PolicyTraits> s;
  for (auto id : {"a", "b", "c"}) s.Insert(Make<Policy>(id, "n"));
  auto all = s.GetAll();
  EXPECT_EQ(Keys<std::shared_ptr<const Policy>>(
                all, [](const std::shared_ptr<const Policy>& p) { return p->PolicyID; }),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST(AccessTierGetByName, ExactNameAndSilent) {
  AccessTierConfigStore<Tier> s;
  s.Insert(Make<Tier>("t1", "East"));
  LogCapture logs;
  EXPECT_EQ(s.GetByName("East")->ID, "t1");
  EXPECT_EQ(s.GetByName("east"), nullptr);
  EXPECT_TRUE(logs.Stop().empty());
}

TEST(AccessTierTunnelConfigStore, OneEntryPerAccessTier) {
  AccessTierTunnelConfigStore<TierTunnel> s;
  LogCapture logs;
  s.Insert(Make<TierTunnel>("cfg", "X", "A"));
  s.Insert(Make<TierTunnel>("cfg", "Y", "B"));
  auto before = s.Get("cfg");
  s.Insert(Make<TierTunnel>("cfg", "X", "C"));
  auto tags = [](const auto& list) {
    std::string out;
    for (const auto& e : *list) out += e->Tag;
    return out;
  };
  EXPECT_EQ(tags(s.Get("cfg")), "BC");
  EXPECT_EQ(tags(before), "AB");  // a list handed out never changes

  s.Delete("cfg", "X");
  EXPECT_EQ(tags(s.Get("cfg")), "B");
  s.Delete("cfg", "Y");
  ASSERT_NE(s.Get("cfg"), nullptr);  // still known, with nothing in it
  EXPECT_TRUE(s.Get("cfg")->empty());
  s.Insert(Make<TierTunnel>("cfg", "Z", "D"));
  s.Insert(Make<TierTunnel>("other", "Z", "E"));
  EXPECT_EQ(s.GetAll().size(), 2u);
  s.Delete("cfg", "");
  EXPECT_EQ(s.Get("cfg"), nullptr);
  s.Delete("missing", "X");
  s.Insert(Make<TierTunnel>("", "X", "F"));
  EXPECT_EQ(s.GetAll().size(), 1u);
  EXPECT_EQ(logs.Count("access tier tunnel config cfg already exists -- overwriting it"), 1u);
  EXPECT_EQ(logs.Count("access tier tunnel config cfg deleted for access tier id X"), 1u);
  EXPECT_EQ(logs.Count("access tier tunnel config: cfg doesn't exist!", Level::kDebug), 1u);
  EXPECT_EQ(logs.Count("access tier tunnel config missing doesn't exist!", Level::kDebug), 1u);
}

TEST(EnduserDeviceStore, AddressIndexFollowsMoves) {
  EnduserDeviceTunnelConfigStore<Device> s;
  LogCapture logs;
  s.Insert(Make<Device>("d1", "", "SN1", "10.0.0.1"));  // no e-mail: refused
  s.Insert(Make<Device>("d1", "a@x", "", "10.0.0.1"));  // no serial number: refused
  EXPECT_TRUE(s.GetAll().empty());

  s.Insert(Make<Device>("A", "a@x", "SN1", "10.0.0.1"));
  EXPECT_EQ(s.GetByIpAddress("10.0.0.1")->ID, "A");

  // A's address moves to B; deleting A must leave B reachable by it.
  s.Insert(Make<Device>("A", "a@x", "SN1", "10.0.0.2"));
  s.Insert(Make<Device>("B", "b@x", "SN2", "10.0.0.1"));
  EXPECT_EQ(s.GetByIpAddress("10.0.0.1")->ID, "B");
  EXPECT_EQ(s.GetByIpAddress("10.0.0.2")->ID, "A");
  s.Delete("A");
  EXPECT_EQ(s.GetByIpAddress("10.0.0.1")->ID, "B");
  EXPECT_EQ(s.GetByIpAddress("10.0.0.2"), nullptr);

  // Re-inserting under a new address drops the old one.
  s.Insert(Make<Device>("B", "b@x", "SN2", "10.0.0.3"));
  EXPECT_EQ(s.GetByIpAddress("10.0.0.1"), nullptr);
  EXPECT_EQ(s.GetByIpAddress("10.0.0.3")->ID, "B");

  // Two devices claiming one address: the later wins, and the earlier takes over when it goes.
  s.Insert(Make<Device>("C", "c@x", "SN3", "10.0.0.3"));
  EXPECT_EQ(s.GetByIpAddress("10.0.0.3")->ID, "C");
  s.Delete("C");
  EXPECT_EQ(s.GetByIpAddress("10.0.0.3")->ID, "B");

  s.Insert(Make<Device>("", "e@x", "SN4", "10.0.0.4"));  // an empty ID is accepted
  EXPECT_EQ(s.Get("")->TunnelIPAddress, "10.0.0.4");
  EXPECT_EQ(s.Get("zzz"), nullptr);
  s.Delete("zzz");

  EXPECT_EQ(
      logs.Count("enduser device tunnel config A already exists -- overwriting it", Level::kInfo),
      1u);
  EXPECT_EQ(logs.Count("enduser_device tunnel config by ip adress: 10.0.0.2 doesn't exist!",
                       Level::kDebug),
            1u);
  EXPECT_EQ(logs.Count("enduser_device tunnel config: zzz doesn't exist!", Level::kInfo), 1u);
  EXPECT_EQ(logs.Count("enduser_device tunnel config zzz doesn't exist!", Level::kDebug), 1u);
}

TEST(AccessTierGroupStore, NameIndexFollowsRenames) {
  AccessTierGroupStore<Group> s;
  LogCapture logs;
  s.Insert(Make<Group>("g1", ""));  // no name: refused
  s.Insert(Make<Group>("", "west"));
  EXPECT_TRUE(s.GetAll().empty());

  s.Insert(Make<Group>("g1", "west"));
  s.Insert(Make<Group>("g1", "east"));  // renamed
  s.Insert(Make<Group>("g2", "west"));  // the old name now belongs to another group
  EXPECT_EQ(s.GetByName("east")->ID, "g1");
  EXPECT_EQ(s.GetByName("west")->ID, "g2");
  s.Delete("g1");
  EXPECT_EQ(s.GetByName("east"), nullptr);
  EXPECT_EQ(s.GetByName("west")->ID, "g2");
  s.Delete("g1");
  EXPECT_EQ(logs.Count("access tier group already exists -- overwriting it: east"), 1u);
  EXPECT_EQ(logs.Count("access tier group east doesn't exist!", Level::kDebug), 1u);
  EXPECT_EQ(logs.Count("access tier group g1 doesn't exist!", Level::kDebug), 1u);
}

// Whole-store replacement files records as Insert does: refused ones skipped, a repeated key
// logged and the later record kept, nothing of the old content left.
TEST(KeyedStore, ReplaceAllFilesLikeInsert) {
  AccessTierConfigStore<Tier> s;
  auto old = Make<Tier>("t0", "Old");
  s.Insert(old);
  LogCapture logs;
  s.ReplaceAll(
      {Make<Tier>("t1", "East"), nullptr, Make<Tier>("", "no id"), Make<Tier>("t1", "West")});
  EXPECT_EQ(logs.Count("access tier info t1 already exists -- overwriting it", Level::kInfo), 1u);
  ASSERT_EQ(s.GetAll().size(), 1u);
  EXPECT_EQ(s.Get("t1")->Name, "West");
  EXPECT_EQ(s.Get("t0"), nullptr);
  EXPECT_EQ(s.GetByName("Old"), nullptr);
  EXPECT_EQ(old->Name, "Old");  // a record handed out earlier stays valid

  AccessTierRegisteredServiceStore<TierService> two;
  two.Insert(Make<TierService>("gone", "X", int64_t{1}));
  two.ReplaceAll({Make<TierService>("svc", "X", int64_t{2}), Make<TierService>("svc", "Y"),
                  Make<TierService>("svc", "X", int64_t{3})});
  EXPECT_FALSE(two.Get("gone").has_value());
  ASSERT_EQ(two.Get("svc")->size(), 2u);
  two.DeleteByAccesstierID("X", 3);  // the later X record (created at 3) is the one kept
  EXPECT_EQ(two.Get("svc")->size(), 2u);
}

// A secondary index lives inside the store's own operations, so it keeps up however the
// store is changed: through the plain store type, by whole-store replacement or by deletion.
TEST(IndexedStores, IndexKeepsUpWithEveryChange) {
  EnduserDeviceTunnelConfigStore<Device> s;
  KeyedStore<Device, EnduserDeviceTraits>& plain = s;
  plain.Insert(Make<Device>("A", "a@x", "SN1", "10.0.0.1"));
  plain.Insert(Make<Device>("B", "b@x", "SN2", "10.0.0.2"));
  EXPECT_EQ(s.GetByIpAddress("10.0.0.1")->ID, "A");
  plain.Delete("A");
  LogCapture logs;
  EXPECT_EQ(s.GetByIpAddress("10.0.0.1"), nullptr);

  s.ReplaceAll({Make<Device>("C", "c@x", "SN3", "10.0.0.3"),
                Make<Device>("D", "", "SN4", "10.0.0.4")});  // D refused: no e-mail
  EXPECT_EQ(s.GetByIpAddress("10.0.0.2"), nullptr);          // B went with the old content
  EXPECT_EQ(s.GetByIpAddress("10.0.0.3")->ID, "C");
  EXPECT_EQ(s.GetByIpAddress("10.0.0.4"), nullptr);
  // Every miss is a miss of the index, never a key the index kept after its record went.
  EXPECT_EQ(logs.Count("doesn't exist!"), 3u);
  EXPECT_EQ(logs.Count("enduser_device tunnel config by ip adress:"), 3u);

  AccessTierGroupStore<Group> groups;
  groups.Insert(Make<Group>("g1", "west"));
  groups.ReplaceAll({Make<Group>("g2", "east"), Make<Group>("g2", "north")});
  EXPECT_EQ(groups.GetByName("west"), nullptr);
  EXPECT_EQ(groups.GetByName("east"), nullptr);  // renamed within the replacement
  EXPECT_EQ(groups.GetByName("north")->ID, "g2");
  KeyedStore<Group, AccessTierGroupTraits>& plain_groups = groups;
  plain_groups.Delete("g2");
  EXPECT_EQ(groups.GetByName("north"), nullptr);
}

TEST(ServiceAccountStore, ByNameAndByID) {
  ServiceAccountStore<Account> s;
  LogCapture logs;
  s.Insert(Make<Account>("id1", "build-bot"));
  s.Insert(Make<Account>("id2", ""));  // an empty name is an ordinary key
  EXPECT_EQ(s.Get("build-bot")->ID, "id1");
  s.DeleteByID("id9");
  EXPECT_EQ(s.GetAll().size(), 2u);
  s.DeleteByID("id1");
  EXPECT_EQ(s.Get("build-bot"), nullptr);
  s.DeleteByName("");
  EXPECT_TRUE(s.GetAll().empty());
  s.DeleteByName("ghost");
  EXPECT_EQ(logs.Count("service account id9 doesn't exist!", Level::kDebug), 1u);
  EXPECT_EQ(logs.Count("service account build-bot doesn't exist!", Level::kDebug), 1u);
  EXPECT_EQ(logs.Count("service account ghost doesn't exist!", Level::kDebug), 1u);
}

TEST(AccessTierRegisteredServiceStore, TwoLevels) {
  AccessTierRegisteredServiceStore<TierService> s;
  LogCapture logs;
  s.Insert(Make<TierService>("svc", "X", int64_t{99}));
  s.Insert(Make<TierService>("svc", "X", int64_t{100}));  // same pair: replaced, silently
  s.Insert(Make<TierService>("svc", "Y", int64_t{100}));
  s.Insert(Make<TierService>("svc2", "X", int64_t{101}));
  EXPECT_EQ(s.Get("svc")->size(), 2u);
  EXPECT_EQ(s.GetAll().size(), 3u);

  s.DeleteByAccesstierID("X", 101);  // created at 100 < 101 goes; 101 stays
  EXPECT_EQ(s.Get("svc")->size(), 1u);
  EXPECT_EQ(s.Get("svc2")->size(), 1u);
  s.DeleteByAccesstierID("Y", 101);
  ASSERT_TRUE(s.Get("svc").has_value());  // the service stays, with nothing left
  EXPECT_TRUE(s.Get("svc")->empty());

  EXPECT_FALSE(s.Get("none").has_value());
  s.Delete("svc");
  EXPECT_FALSE(s.Get("svc").has_value());
  s.Delete("svc");
  EXPECT_EQ(logs.Count("already exists"), 0u);
  EXPECT_EQ(logs.Count("accesstier/service none mapping doesn't exist!", Level::kDebug), 1u);
  EXPECT_EQ(logs.Count("accesstier registered service svc doesn't exist!", Level::kDebug), 1u);
}

TEST(SingleRecordStore, StartsWithAnEmptyRecord) {
  SingleRecordStore<Policy> s;
  ASSERT_NE(s.Get(), nullptr);
  EXPECT_EQ(s.Get()->PolicyID, "");
  s.Insert(Make<Policy>("p", "n"));
  s.Insert(nullptr);
  EXPECT_EQ(s.Get()->PolicyID, "p");
}

// Readers and writers of one store at once: every record read is whole, and a record handed
// out stays intact while writers replace and remove it.
TEST(KeyedStore, ConcurrentReadersAndWriters) {
  KeyedStore<Policy, PolicyTraits> s;
  constexpr int kKeys = 16;
  auto key = [](int i) { return "k" + std::to_string(i); };
  for (int i = 0; i < kKeys; ++i) s.Insert(Make<Policy>(key(i), "v0", "v0"));

  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, torn{0};
  std::vector<std::thread> threads;
  // Keys below kStable are only ever replaced; each writer owns every other key above and
  // knows whether it is present, so that no operation misses (and logs).
  constexpr int kStable = 4;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      std::vector<bool> present(kKeys, true);
      for (int n = 1; !stop.load(); ++n) {
        int i = (n * 2 + w) % kKeys;
        std::string v = "v" + std::to_string(n) + "-" + std::to_string(w);
        if (i >= kStable && present[i] && n % 3 == 0) {
          s.Delete(key(i));
          present[i] = false;
        } else {
          s.Insert(Make<Policy>(key(i), v, v));
          present[i] = true;
        }
      }
    });
  }
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&, r] {
      for (int n = 0; !stop.load(); ++n) {
        auto p = s.Get(key((n + r) % kStable));
        if (!p || p->PolicyName != p->PolicySpec) ++torn;
        for (const auto& q : s.GetAll()) {
          if (q->PolicyName != q->PolicySpec || q->PolicyID.empty()) ++torn;
        }
        ++reads;
      }
    });
  }
  while (reads.load() < 20000) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace tollgate::model::secpolicy::store_kinds_test
