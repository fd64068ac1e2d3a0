/*
 * Checks how access events are built, recognised as repeats by their key, held back by credits and
 * queued, and how AuthHandler and the trust score lookup feed them. Most tests drive a Fixture
 * whose events read a hand-set clock, so expiry is exact to the nanosecond and nothing sleeps. An
 * event goes from a connection and an identity through the key and credit limits into the queue,
 * where the tests read it back as an action or as JSON. Some tests run one sequence along two
 * paths and demand equal output, which ties the memo and the late-made record to the plain call.
 */
#include "proxy/access_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "base/json.h"
#include "proxy/authorize.h"
#include "proxy/ozkconn.h"

namespace tollgate::proxy::access_events_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The clock lambda captures this and reads now at each call, so tests move time by changing now,
// and a Fixture has to stay where it was built. The member order matters too: now is declared
// first and so has its value before events is constructed.
struct Fixture {
  explicit Fixture(AccessEventSettings s = {}, size_t capacity = 100)
      : queue(capacity),
        events(s, {"agent-host", "tier-1", "tier.example:443"}, [this] { return now; }),
        conn("c1", "10.0.0.5:4000", "tcp4", "10.1.2.3:443") {
    conn.ServiceID = "svc-1";
    conn.ServiceName = "web";
    conn.SetPolicyID("pol-1");
    conn.SetPolicyVersion(2);
    conn.SetPolicyEnabled(true);
    // The policy's name comes from this object, while its ID and version are set on the connection
    // itself; a record draws on both.
    auto p = std::make_shared<model::policy::Object>();
    p->Metadata.Name = "p1";
    conn.SetPolicyObj(p);
    id.ClientCN = "Orwick Client alice";
    id.ClientHost = "laptop";
    id.ClientRoles = {{"admin", 3, ""}};
  }
  void Auth(const std::string& reason = "ok") {
    events.EventAuth(&queue, &conn, id, reason, nullptr, nullptr);
  }
  void Unauth(const std::string& reason = "no") {
    events.EventUnauth(&queue, &conn, id, reason, nullptr, nullptr);
  }
  // The actions queued so far, in order.
  std::vector<std::string> Drain() {
    // TryReceive gives an empty optional once nothing is queued, so the loop ends without waiting
    // and the next check starts from an empty queue.
    std::vector<std::string> out;
    while (auto ev = queue.TryReceive()) out.push_back((*ev)->EventAction);
    return out;
  }
  // A fixed start makes timestamps and JSON the same in each run and in each Fixture.
  Clock::time_point now = Clock::time_point(1'800'000'000s);
  model::SecurityEventQueue queue;
  AccessEvents events;
  OZKConn conn;
  ClientIdentity id;
};

TEST(AccessEvents, RecordOfAConnection) {
  Fixture f;
  // The requested and the matched name differ, so a record that swapped them would fail.
  f.conn.SetFullServerName("app.corp.example");
  f.conn.SetWildcardServerName("*.corp.example");
  auto trust = std::make_shared<model::AccessTrustScoreInfo>();
  trust->App = "svc-1";
  f.events.EventAuth(&f.queue, &f.conn, f.id, "Authorized TLS Connection", nullptr, trust);
  auto ev = f.queue.TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->EventType, "access");
  EXPECT_EQ((*ev)->EventAction, "authorized");
  EXPECT_EQ((*ev)->ServiceID, "svc-1");
  // Nanoseconds since the epoch: 1,800,000,000 s times 10^9, which still fits a signed 64-bit
  // integer.
  EXPECT_EQ((*ev)->Timestamp, 1'800'000'000'000'000'000);
  model::ServiceAccessInfo rec;
  ASSERT_TRUE(base::json::Unmarshal((*ev)->EventJSON, rec)) << (*ev)->EventJSON;
  EXPECT_EQ(rec.ConnectionID, "c1");
  EXPECT_EQ(rec.SourceData.IPAddr, "10.0.0.5:4000");
  EXPECT_EQ(rec.SourceData.Hostname, "laptop");
  EXPECT_EQ(rec.DestData.IPAddr, "10.1.2.3:443");
  // With no backend address set, the destination host is the reporter's own host name.
  EXPECT_EQ(rec.DestData.Hostname, "agent-host");
  EXPECT_EQ(rec.SNIData.NameRequested, "app.corp.example");
  EXPECT_EQ(rec.SNIData.NameMatched, "*.corp.example");
  ASSERT_EQ(rec.Roles.size(), 1u);
  EXPECT_EQ(rec.Roles[0].Name, "admin");
  EXPECT_EQ(rec.Roles[0].Version, 3);
  EXPECT_EQ(rec.Policy.Name, "p1");
  EXPECT_EQ(rec.Policy.Version, 2);
  EXPECT_EQ(rec.Policy.ID, "pol-1");
  EXPECT_EQ(rec.AccessLevel, "connection");
  EXPECT_EQ(rec.AuthMessage, "Authorized TLS Connection");
  EXPECT_TRUE(rec.Enforced);
  ASSERT_TRUE(rec.AccessTrustScoreInfo);
  EXPECT_EQ(rec.AccessTrustScoreInfo->App, "svc-1");
  ASSERT_TRUE(rec.ReporterData);
  EXPECT_EQ(rec.ReporterData->Type, "tollgate");
  EXPECT_EQ(rec.ReporterData->HostIP, "10.1.2.3:443");
  EXPECT_EQ(rec.ReporterData->AccessTierName, "tier-1");
}

TEST(AccessEvents, BackendAddressInTheDestination) {
  struct Case {
    std::string back, ip, host;
  };
  // An IP backend fills only the address and a name fills only the host, port included; text
  // without a port counts as a name. The empty case falls back to the connection's server address
  // and the agent's host name.
  const Case cases[] = {
      {"", "10.1.2.3:443", "agent-host"},
      {"10.9.9.9:8443", "10.9.9.9:8443", ""},
      {"db.internal:5432", "", "db.internal:5432"},
      {"no-port", "", "no-port"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.conn.ServerBackAddress = c.back;
    auto rec = AccessRecord(f.conn, f.id, {"agent-host", "", ""});
    EXPECT_EQ(rec.DestData.IPAddr, c.ip) << c.back;
    EXPECT_EQ(rec.DestData.Hostname, c.host) << c.back;
  }
}

// Repeats are recognised by a key read straight from the connection; it must be the key of the
// record the event would carry, or repeats would never match (or differ from what the log says).
TEST(AccessEvents, KeyFromTheConnectionIsTheRecordsKey) {
  auto device = std::make_shared<model::DeviceInfo>();
  device->Email = {"a@x.example", "b@x.example"};
  device->DeviceID = "dev-9";
  auto account = std::make_shared<model::ServiceAccountEventInfo>();
  account->Name = "robot";
  model::RequestInfo with_device;
  with_device.DeviceInfo = device;
  model::RequestInfo with_account;
  with_account.ServiceAccountEventInfo = account;
  struct Case {
    std::string back;
    std::vector<model::NameVersionIDInfo> roles;
    const model::RequestInfo* request;
  };
  // The cases vary the backend form, the number of roles (none, one, two) and the request (none,
  // device, service account), so the two ways of making a key are compared on each of these parts.
  const Case cases[] = {
      {"", {{"admin", 3, ""}}, nullptr},
      {"10.9.9.9:8443", {}, &with_device},
      {"db.internal:5432", {{"a", 1, "r1"}, {"b", 2, "r2"}}, &with_account},
      {"no-port", {{"admin", 3, ""}}, &with_device},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.conn.ServerBackAddress = c.back;
    f.id.ClientRoles = c.roles;
    auto rec = AccessRecord(f.conn, f.id, {"agent-host", "", ""});
    // AccessRecord takes no request, so the request data is put in by hand before the key is taken
    // from the record.
    if (c.request) rec.RequestData = *c.request;
    for (const std::string action : {"authorized", "unauthorized"}) {
      EXPECT_EQ(AccessEventKeyOf(action, f.conn, f.id, c.request),
                getAccessEventKey(action, ClientNameFromCN(f.id.ClientCN), rec))
          << c.back;
    }
  }
  // The text itself is in the log lines about suppressed and recorded events.
  Fixture f;
  // A negative version and an empty role ID pin down the formatting: the second role prints as {b
  // -2 }, with the space before the missing ID kept.
  f.id.ClientRoles = {{"a", 1, "r1"}, {"b", -2, ""}};
  model::RequestInfo both = with_device;
  both.ServiceAccountEventInfo = account;
  EXPECT_EQ(AccessEventKeyOf("unauthorized", f.conn, f.id, &both),
            "unauthorized,10.0.0.5:4000,alice,[{a 1 r1} {b -2 }],,10.1.2.3:443,2,pol-1,"
            "[a@x.example b@x.example],dev-9,robot");
  // Without a request the key stops after the policy ID; the emails, device and account are left
  // out altogether, not written as empty fields. A client without roles still prints [].
  f.id.ClientRoles.clear();
  EXPECT_EQ(AccessEventKeyOf("authorized", f.conn, f.id, nullptr),
            "authorized,10.0.0.5:4000,alice,[],,10.1.2.3:443,2,pol-1");
}

// Keys match whole (one that starts another is its own), a key recorded again moves its expiry
// instead of adding a second entry, and the sweep drops the expired ones in the order a map of
// texts would give them (bytes compared unsigned), which is the order of its log lines.
TEST(ExpiringKeys, WholeKeysOneEntryEachSweptInTextOrder) {
  using Time = ExpiringKeys::Time;
  const Time t0{std::chrono::seconds(1000)};
  // Key 1 is a prefix of key 0, which is a prefix of key 2. The fourth key begins with byte 0xc3,
  // which sorts after z when bytes are unsigned but before it when char is signed.
  const std::vector<std::string> keys = {"authorized,10.0.0.5:4000",
                                         "authorized,10.0.0.5:400",
                                         "authorized,10.0.0.5:4000,alice",
                                         "\xc3\xa9t\xc3\xa9",
                                         "z",
                                         std::string(300, 'k')};
  ExpiringKeys set;
  // This map is the reference. It orders std::string through char_traits, which compares chars as
  // unsigned char, the same order the sweep has to follow.
  std::map<std::string, Time> want;
  for (size_t i = 0; i < keys.size(); ++i) {
    set.Set(keys[i], t0 + std::chrono::seconds(i));
    want[keys[i]] = t0 + std::chrono::seconds(i);
  }
  // Key 1 moves from t0 + 1 s to t0 + 100 s and so outlives the first sweep. A second entry still
  // holding the old time would show up in gone and in the removed count.
  set.Set(keys[1], t0 + std::chrono::seconds(100));
  want[keys[1]] = t0 + std::chrono::seconds(100);
  for (const auto& [k, at] : want) {
    const Time* got = set.Find(k);
    ASSERT_NE(got, nullptr) << k;
    EXPECT_EQ(*got, at) << k;
  }
  // Neither text was ever set: the first is key 1 cut short, the second lies between key 0 and key
  // 2. A lookup that accepted a partial match would find them.
  EXPECT_EQ(set.Find("authorized,10.0.0.5:40"), nullptr);
  EXPECT_EQ(set.Find("authorized,10.0.0.5:4000,"), nullptr);

  const Time now = t0 + std::chrono::seconds(3);  // keys 0 to 2 passed, apart from key 1
  std::vector<std::string> gone;
  const size_t removed = set.EraseExpired(now, [&](std::string_view k) { gone.emplace_back(k); });
  std::vector<std::string> want_gone;
  for (const auto& [k, at] : want) {
    // The comparison is strict, so a key whose expiry equals now stays. At t0 + 3 s keys 0 and 2
    // go, while key 3, due at exactly t0 + 3 s, is kept.
    if (now > at) want_gone.push_back(k);
  }
  EXPECT_EQ(gone, want_gone);
  EXPECT_EQ(removed, want_gone.size());
  for (const auto& k : want_gone) EXPECT_EQ(set.Find(k), nullptr) << k;
  // This time is past the latest expiry, t0 + 100 s, so the sweep takes the rest: 6 keys less the
  // 2 already gone leaves 4.
  EXPECT_EQ(set.EraseExpired(t0 + std::chrono::seconds(1000), [](std::string_view) {}),
            want.size() - want_gone.size());
}

TEST(AccessEvents, RepeatsSuppressedUntilTheKeyExpires) {
  Fixture f;
  f.Auth();
  f.Auth();
  f.Unauth();  // another action is another key
  EXPECT_EQ(f.Drain(), (std::vector<std::string>{"authorized", "unauthorized"}));
  // Under the default settings a key lives 540 s from the event that recorded it. The suppressed
  // repeat below does not extend that, or the event 1 ns later would be held back too.
  f.now += 540s;
  f.Auth();  // at the expiry instant the key still holds
  EXPECT_TRUE(f.Drain().empty());
  f.now += 1ns;
  f.Auth();
  EXPECT_EQ(f.Drain(), (std::vector<std::string>{"authorized"}));
  f.now += 541s;
  // The authorized key was recorded again at 540 s + 1 ns and runs to 1080 s + 1 ns. The clock now
  // stands at 1081 s + 1 ns, past that and past the unauthorized key's 540 s, so both go.
  EXPECT_EQ(f.events.SweepKeys(), 2u);
  EXPECT_EQ(f.events.SweepKeys(), 0u);
}

// A connection's request events go through its memo; the same steps on a second table without
// one must give the same events after every step, whatever changed in between.
TEST(AccessEvents, ConnectionMemoSuppressesAsTheTableDoes) {
  // The handler is given pointers into its own Side (the queue, the connection, the decision), so
  // a Side has to stay in place. The handler is declared after them and is therefore destroyed
  // before them.
  struct Side {
    Fixture f;
    ConnDecision decision{f.conn, {}};
    std::shared_ptr<AuthHandler> handler;
    model::RequestInfo req;
    Side() {
      decision.SetIdentity(f.id);
      // The deleter does nothing because the connection is a member of the Fixture; the shared_ptr
      // must not free it.
      handler = std::make_shared<AuthHandler>(f.events, &f.queue,
                                              std::shared_ptr<OZKConn>(&f.conn, [](OZKConn*) {}),
                                              &decision, true, true);
      req.Protocol = "http";
      req.DeviceInfo = std::make_shared<model::DeviceInfo>();
      req.DeviceInfo->Email = {"ann@corp.example"};
      req.DeviceInfo->DeviceID = "dev-1";
    }
  };
  using Step = std::function<void(Side&)>;
  // The steps add up: each starts from the state left by those before it. A step that edits f.id
  // also hands it to SetIdentity, because the decision keeps a copy of its own, whereas the plain
  // side passes f.id directly.
  const std::pair<const char*, Step> steps[] = {
      {"repeat", [](Side&) {}},
      {"another client name",
       [](Side& s) {
         s.f.id.ClientCN = "Orwick Client bob";
         s.decision.SetIdentity(s.f.id);
       }},
      {"another role version",
       [](Side& s) {
         s.f.id.ClientRoles[0].Version = 4;
         s.decision.SetIdentity(s.f.id);
       }},
      {"another role",
       [](Side& s) {
         s.f.id.ClientRoles.push_back({"ops", 1, "r2"});
         s.decision.SetIdentity(s.f.id);
       }},
      {"backend address", [](Side& s) { s.f.conn.ServerBackAddress = "10.9.9.9:80"; }},
      {"backend name", [](Side& s) { s.f.conn.ServerBackAddress = "backend.local:80"; }},
      {"policy version", [](Side& s) { s.f.conn.SetPolicyVersion(3); }},
      {"policy", [](Side& s) { s.f.conn.SetPolicyID("pol-2"); }},
      {"another address", [](Side& s) { s.req.DeviceInfo->Email.push_back("b@corp.example"); }},
      {"device",
       [](Side& s) {
         // This step puts in a new object, while the address step before it edited the shared one
         // in place. The memo has to notice a change of pointer as well as a change behind the
         // same pointer.
         auto d = std::make_shared<model::DeviceInfo>(*s.req.DeviceInfo);
         d->DeviceID = "dev-2";
         s.req.DeviceInfo = d;
       }},
      {"no device", [](Side& s) { s.req.DeviceInfo.reset(); }},
      {"service account",
       [](Side& s) {
         s.req.ServiceAccountEventInfo = std::make_shared<model::ServiceAccountEventInfo>();
         s.req.ServiceAccountEventInfo->Name = "robot";
       }},
      {"another account",
       [](Side& s) {
         auto a = std::make_shared<model::ServiceAccountEventInfo>();
         a->Name = "robot-2";
         s.req.ServiceAccountEventInfo = a;
       }},
      {"back to an earlier key", [](Side& s) { s.f.conn.SetPolicyID("pol-1"); }},
      {"at the expiry", [](Side& s) { s.f.now += 540s; }},
      {"past the expiry", [](Side& s) { s.f.now += 1ns; }},
      {"swept while the clock went back",
       [](Side& s) {
         // The sweep runs 541 s ahead, when the key has expired, and the clock then returns to a
         // time at which the key would still have held. A memo trusting only the expiry it
         // remembered would suppress an event that the table, now without the key, lets through.
         s.f.now += 541s;
         s.f.events.SweepKeys();
         s.f.now -= 541s;
       }},
      {"expiry moved earlier",
       [](Side& s) {
         // The key's entry is written directly, not through the handler, with an expiry one second
         // in the past. The memo must follow the table's time, not one it saw earlier.
         s.f.events.accessEventRecord(AccessEventKeyOf("unauthorized", s.f.conn, s.f.id, &s.req),
                                      s.f.now - 1s);
       }},
      {"expiry moved later",
       [](Side& s) {
         s.f.events.accessEventRecord(AccessEventKeyOf("unauthorized", s.f.conn, s.f.id, &s.req),
                                      s.f.now + 1000s);
       }},
  };
  Side memo, plain;
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    step(memo);
    step(plain);
    // The first event of a step meets the change, the second is a repeat of the first.
    for (int i = 0; i < 2; ++i) {
      memo.handler->UnauthEventReq("Unauthorized", memo.req, nullptr);
      plain.f.events.EventUnauth(&plain.f.queue, &plain.f.conn, plain.f.id, "Unauthorized",
                                 &plain.req, nullptr);
      // Draining also empties both queues, so a difference shows at the very step and event that
      // caused it.
      EXPECT_EQ(memo.f.Drain(), plain.f.Drain()) << "event " << i;
    }
  }
}

// A refusal whose reason and record are made late gives the event the eager call gives, and
// makes them only for an event that goes on.
TEST(AccessEvents, RefusalRecordMadeOnlyForAnEventThatGoesOn) {
  for (const bool limiting : {true, false}) {
    SCOPED_TRACE(limiting);
    AccessEventSettings settings;
    settings.keyLimiting = limiting;
    Fixture eager(settings), late(settings);
    auto device = std::make_shared<model::DeviceInfo>();
    device->Email = {"ann@corp.example"};
    device->DeviceID = "dev-1";
    model::RequestInfo full;
    full.Protocol = "http";
    full.RequestType = "GET";
    full.QueryCRUDTypes = {"READ"};
    full.QueryResources = {"/a"};
    full.RequestRoles = {{"viewer", 1, "r1"}};
    full.DeviceInfo = device;
    // Holds only the device, the part of this request that goes into the key. The request type,
    // resources and roles have to come from the fill.
    model::RequestInfo keyed;
    keyed.DeviceInfo = device;
    auto trust = std::make_shared<model::AccessTrustScoreInfo>();
    trust->App = "svc-1";
    trust->AppTS = 100;
    int made = 0;
    // The trust record too is made late, by a fill that takes it.
    auto fill = [&](std::string& reason, model::RequestInfo& request,
                    std::shared_ptr<model::AccessTrustScoreInfo>& t) {
      ++made;
      reason = "Unauthorized time";
      request = full;
      // The late handler is passed a null trust record, so the fill supplies it; one already given
      // would be left alone.
      if (!t) t = trust;
    };
    const RequestFill late_fill(fill);
    auto eager_conn = std::shared_ptr<OZKConn>(&eager.conn, [](OZKConn*) {});
    auto late_conn = std::shared_ptr<OZKConn>(&late.conn, [](OZKConn*) {});
    AuthHandler eager_handler(eager.events, &eager.queue, eager_conn, nullptr, true, true);
    AuthHandler late_handler(late.events, &late.queue, late_conn, nullptr, true, true);
    // Both fixtures have the same clock value, connection and identity, which is what allows their
    // JSON to be compared as whole strings.
    for (int i = 0; i < 3; ++i) {
      eager_handler.UnauthEventReq("Unauthorized time", full, trust);
      late_handler.UnauthEventReq(keyed, late_fill, nullptr);
      auto want = eager.queue.TryReceive();
      auto got = late.queue.TryReceive();
      ASSERT_EQ(got.has_value(), want.has_value()) << i;
      if (want) {
        EXPECT_EQ((*got)->EventJSON, (*want)->EventJSON) << i;
      }
    }
    // With key limiting, rounds two and three are repeats, so the fill ran only for the first.
    // Without it all three events go on and each needs its record.
    EXPECT_EQ(made, limiting ? 1 : 3);
  }
}

TEST(AccessEvents, FullQueueDropsWithoutWaitingAndWithoutSuppressingRepeats) {
  Fixture f({}, 1);
  f.Unauth("first");
  f.Auth();  // queue full: dropped and counted, its key left unrecorded
  EXPECT_EQ(f.events.Dropped(), 1u);
  EXPECT_EQ(f.Drain(), (std::vector<std::string>{"unauthorized"}));
  f.Auth();
  EXPECT_EQ(f.Drain(), (std::vector<std::string>{"authorized"}));
}

TEST(AccessEvents, CreditsAndTheSavedUnauthorizedEvent) {
  AccessEventSettings s;
  s.creditsMax = 1;
  s.creditsPerInterval = 2;
  // Key limiting is off so that equal events get as far as the credit check.
  s.keyLimiting = false;
  Fixture f(s);
  f.Auth();
  EXPECT_EQ(f.events.Credits(), 0);
  f.Unauth("kept");
  f.Unauth("second");  // one saved event at a time
  f.Auth();            // no credit: an authorized event is not kept
  EXPECT_TRUE(f.events.HasSavedEvent());
  EXPECT_EQ(f.Drain(), (std::vector<std::string>{"authorized"}));

  // 0 credits plus a refill of 2 is cut to creditsMax, which is 1.
  f.events.RefillCredits();
  EXPECT_EQ(f.events.Credits(), 1);  // never above the ceiling
  f.Auth();                          // the saved one waits for a credit of its own
  EXPECT_EQ(f.Drain(), (std::vector<std::string>{"authorized"}));
  EXPECT_TRUE(f.events.HasSavedEvent());

  // A ceiling of 5 lets the refill of 2 through whole: one credit pays for the new event and the
  // other for the saved refusal, which follows it in the queue.
  s.creditsMax = 5;
  Fixture g(s);
  g.events.RefillCredits();
  // Empties the counter, so that the refusal below is saved and the refill leaves exactly 2
  // credits.
  while (g.events.consumeAccessEventsCredit()) {
  }
  g.Unauth("kept");
  g.events.RefillCredits();
  g.Auth();
  auto ev1 = g.queue.TryReceive();
  auto ev2 = g.queue.TryReceive();
  ASSERT_TRUE(ev1 && ev2);
  EXPECT_EQ((*ev1)->EventAction, "authorized");
  EXPECT_EQ((*ev2)->EventAction, "unauthorized");
  EXPECT_TRUE((*ev2)->EventJSON.contains("\"kept\""));
  EXPECT_FALSE(g.events.HasSavedEvent());

  // Key limiting is still off in these settings, so three equal events give three records.
  s.creditsLimiting = false;
  Fixture h(s);
  for (int i = 0; i < 3; ++i) h.Auth();
  EXPECT_EQ(h.Drain().size(), 3u);
}

// Connections on every io thread ask for credits at once: exactly the budget is handed out, and
// refills never lift the counter above its ceiling.
TEST(AccessEvents, CreditsFromManyThreadsAtOnce) {
  AccessEventSettings s;
  s.creditsMax = 5000;
  s.creditsPerInterval = 7;
  Fixture f(s);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Eight threads ask 1000 times each, which makes 8000 requests for 5000 credits; 3000 must be
    // refused however the threads interleave.
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (f.events.consumeAccessEventsCredit()) granted.fetch_add(1);
      }
    });
  }
  // The joins come before the counts are read and before clear(), since destroying a std::thread
  // that is still joinable ends the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 5000);
  EXPECT_EQ(f.events.Credits(), 0);
  threads.clear();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads with 1000 refills of 7 offer 28,000 credits against a ceiling of 5000, so the
      // threads keep running into it.
      for (int i = 0; i < 1000; ++i) f.events.RefillCredits();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.events.Credits(), 5000);
}

TEST(AccessEvents, AuthorizedReasonsNotReported) {
  Fixture f;
  // The reason is not part of the key, so all the calls in this test share one. That the last call
  // is still reported shows that the silent ones recorded no key.
  f.Auth("service has No Attached Policy");
  f.Auth("Authorized Connection: Web service: 10.0.0.5:4000->10.1.2.3:443");
  f.events.EventAuth(nullptr, &f.conn, f.id, "ok", nullptr, nullptr);
  EXPECT_TRUE(f.Drain().empty());
  // The same words without the addresses are reported. This is the text AuthorizeAfterHandshake
  // gives for an http policy that asks for no client certificate.
  f.Auth("Authorized Connection: Web service");
  EXPECT_EQ(f.Drain().size(), 1u);
}

TEST(AccessEvents, TrustScoresOfAConnection) {
  Fixture f;
  model::TrustScoreMap scores;
  // In a lambda ASSERT_TRUE returns from the lambda alone: a failed Add marks the test as failed,
  // but the lines after the call still run.
  auto add = [&](std::string type, std::string id, int32_t score, int64_t at) {
    auto s = std::make_shared<model::TrustScoreInfo>();
    s->TrustType = type;
    s->TrustID = id;
    s->Score = score;
    s->LastUpdatedAt = at;
    s->ExtSource = "mdm";
    ASSERT_TRUE(scores.Add(s));
  };
  // Device and External share the ID sn-1, so the two scores found under it have to be told apart
  // by type.
  add("Device", "sn-1", 70, 11);
  add("External", "sn-1", 40, 12);
  add("EndUser", "alice@corp.example", 90, 13);
  // Without device info neither device nor user is looked up. The service has no entry in the map
  // and gets 100.
  auto plain = GetTrustScores(f.conn, f.id, scores, [&] { return f.now; });
  EXPECT_EQ(plain->App, "svc-1");
  EXPECT_EQ(plain->AppTS, 100);
  EXPECT_EQ(plain->Device, "");
  EXPECT_EQ(plain->EndUserTS, 0);

  f.id.UserDeviceInfo = std::make_shared<model::UserDeviceInfo>();
  f.id.UserDeviceInfo->DeviceID = "dev-1";
  f.id.UserDeviceInfo->SerialNumber = "sn-1";
  f.id.UserDeviceInfo->Email = {"alice@corp.example"};
  auto t = GetTrustScores(f.conn, f.id, scores, [&] { return f.now; });
  // There is no score for dev-1, so the device is reported under its serial number.
  EXPECT_EQ(t->Device, "sn-1");
  // Fields ending in TS hold the score and those ending in Timestamp the time of its last update:
  // 70 and 11 for this device.
  EXPECT_EQ(t->DeviceTS, 70);
  EXPECT_EQ(t->DeviceTimestamp, 11);
  EXPECT_EQ(t->ExtTS, 40);
  EXPECT_EQ(t->ExtSource, "mdm");
  EXPECT_EQ(t->EndUser, "alice@corp.example");
  EXPECT_EQ(t->EndUserTS, 90);
  EXPECT_EQ(t->EndUserTimestamp, 13);
}

TEST(AccessEvents, AuthHandlerFlagsAndStoredVerdict) {
  struct Case {
    bool auth, unauth;
    std::vector<std::string> actions;  // of: connection auth, connection unauth, request auth
  };
  // A flag that is off drops the event and leaves the stored verdict alone. The auth flag covers
  // requests as well as the connection, so with it off only the refusal remains.
  const Case cases[] = {
      {true, true, {"authorized", "unauthorized", "authorized"}},
      {false, true, {"unauthorized"}},
      {true, false, {"authorized", "authorized"}},
  };
  for (const auto& c : cases) {
    AccessEventSettings s;
    // Repeats are let through, so the flags alone decide what is queued.
    s.keyLimiting = false;
    Fixture f(s);
    auto conn = std::shared_ptr<OZKConn>(&f.conn, [](OZKConn*) {});
    AuthHandler h(f.events, &f.queue, conn, nullptr, c.auth, c.unauth);
    EXPECT_FALSE(h.Permissive());
    h.AuthEvent("fine", nullptr);
    EXPECT_EQ(f.conn.PolicyAuthorized(), c.auth);
    h.UnauthEvent("refused", nullptr);
    // The latest recorded verdict wins: refused replaces fine, and with unauth off fine stays.
    EXPECT_EQ(f.conn.PolicyAuthMsg(), c.unauth ? "refused" : c.auth ? "fine" : "");
    bool before = f.conn.PolicyAuthorized();
    model::RequestInfo req;
    req.Protocol = "http";
    h.AuthEventReq("request ok", req, nullptr);
    EXPECT_EQ(f.conn.PolicyAuthorized(), before);  // a request's decision leaves the verdict
    std::vector<std::string> got;
    while (auto ev = f.queue.TryReceive()) {
      got.push_back((*ev)->EventAction);
      model::ServiceAccessInfo rec;
      ASSERT_TRUE(base::json::Unmarshal((*ev)->EventJSON, rec));
      EXPECT_EQ(rec.AccessLevel, rec.AuthMessage == "request ok" ? "l7resource" : "connection");
    }
    EXPECT_EQ(got, c.actions);
  }
}

}  // namespace
}  // namespace tollgate::proxy::access_events_test
