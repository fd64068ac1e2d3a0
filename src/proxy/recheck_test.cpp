/*
 * Drives the re-check of a live connection against in-memory policies, attachments and trust
 * scores, with no real waiting. A fixture builds one connection that is already authorized; the
 * tests then alter the maps behind it and read the outcome from the close count, the connection's
 * stored policy fields and the queued events. Some tests call the poll methods directly, while the
 * timed ones run the coroutine or the deferred form on an io_context and step a manual clock.
 * There, a clock advance has to be followed by a poll of the context before its effect can be
 * checked.
 */
#include "proxy/recheck.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>

#include "base/clock_testing.h"
#include "base/gotime.h"
#include "base/json.h"

namespace tollgate::proxy::recheck_test {
namespace {

using namespace std::chrono_literals;
using model::policy::Access;
using model::policy::Object;

const auto kNow = base::Time::ParseRFC3339("2026-06-01T12:00:00Z")->ToSystem();
// A named object at namespace scope, because AuthzContext is handed its address and not a copy.
const std::function<std::chrono::system_clock::time_point()> kClock = [] { return kNow; };

// Each call makes a new Object, so two policies with equal roles still differ by pointer; the
// re-decoded row of PollTable depends on that. The name is "p1" whatever id the policy is attached
// under, which is why refusal texts say "Policy p1" and not "pol-1".
std::shared_ptr<Object> Policy(std::vector<std::string> roles, std::string trust_level = "") {
  auto p = std::make_shared<Object>();
  p->Metadata.Name = "p1";
  Access a;
  a.Roles = std::move(roles);
  a.Rules.Conditions.TrustLevel = std::move(trust_level);
  p->Spec.Access.push_back(std::move(a));
  return p;
}

// A running connection of "alice" (role admin, on device dev-1) to svc-1, decided at its
// handshake under pol-1 version 1 (enforcing) and authorized.
struct Fixture {
  // Leaves the connection's stored policy id, object, version, enforcing flag and score equal to
  // what the maps hold, so a first look finds no change unless a test makes one. Attach has to run
  // before SetPolicyObj, which fetches the document back from the map.
  Fixture()
      : events(AccessEventSettings{.creditsLimiting = false, .keyLimiting = false},
               {"agent-host", "tier-1", "tier.example:443"}, [] { return kNow; }),
        conn(std::make_shared<OZKConn>("c1", "10.0.0.5:4000", "tcp4", "10.1.2.3:443")),
        decision(*conn, AuthzContext{&scores, &kClock}) {
    conn->ServiceID = "svc-1";
    conn->SetCloseHook([this] { ++closes; });
    ClientIdentity id;
    id.ClientCN = "Orwick Client alice";
    id.ClientRoles.push_back({"admin", 0, ""});
    id.ClientRoleMap.insert("admin");
    id.UserDeviceInfo = std::make_shared<model::UserDeviceInfo>();
    id.UserDeviceInfo->DeviceID = "dev-1";
    decision.SetIdentity(std::move(id));
    Score(90);
    Attach(Policy({"admin"}), 1, true);
    conn->SetPolicyID("pol-1");
    conn->SetPolicyObj(policies.Get("pol-1").first);
    conn->SetPolicyVersion(1);
    conn->SetPolicyEnabled(true);
    conn->SetAccessTrustScore(90);
    decision.ComputeAuthorizations();
    // EXPECT rather than ASSERT: a fatal assertion returns from its function, which gtest does not
    // allow in a constructor.
    EXPECT_TRUE(decision.CheckAuthorization());
  }
  // Stores the document first and then attaches it to svc-1 under the same id and version. Tests
  // that turn enforcing off delete the old attachment before inserting again; those that keep it
  // on insert over it.
  void Attach(std::shared_ptr<Object> p, int64_t version, bool enforcing,
              const std::string& id = "pol-1") {
    policies.Insert(id, std::move(p), version);
    ap.Insert(id, version, "svc-1", enforcing);
  }
  // The type and id must match the identity's device dev-1, or the connection's score would not
  // move. A failed ASSERT here leaves this helper but not the calling test.
  void Score(int32_t score) {
    auto s = std::make_shared<model::TrustScoreInfo>();
    s->TrustType = "Device";
    s->TrustID = "dev-1";
    s->Score = score;
    ASSERT_TRUE(scores.Add(s));
  }
  RecheckDeps Deps() {
    // Filled by position, so the order must follow RecheckDeps: its `events` field takes the
    // queue, and its `accessEvents` field takes the fixture's `events`. All pointers lead into the
    // fixture, which must therefore outlive whatever uses them.
    return RecheckDeps{&scores, &queue, &ap, &policies, &events, &clock, [] { return kNow; },
                       [] { return 1.5; }};
  }
  // (action, reason) of each queued event.
  std::vector<std::pair<std::string, std::string>> Drain() {
    std::vector<std::pair<std::string, std::string>> out;
    // Empties the queue, so a later call reports just what was queued since this one. The action
    // comes from the event itself and the reason from its decoded JSON.
    while (auto ev = queue.TryReceive()) {
      model::ServiceAccessInfo rec;
      EXPECT_TRUE(base::json::Unmarshal((*ev)->EventJSON, rec));
      out.emplace_back((*ev)->EventAction, rec.AuthMessage);
    }
    return out;
  }

  model::TrustScoreMap scores;
  model::AttachPolicyMapInfo ap;
  DecodedPolicyMap policies;
  model::SecurityEventQueue queue{100};
  AccessEvents events;
  // Must stay declared before `decision`, whose initializer dereferences it; members are built in
  // declaration order whatever the initializer list says.
  std::shared_ptr<OZKConn> conn;
  ConnDecision decision;
  base::ManualClock clock;
  int closes = 0;
};

// Has to match the client and server addresses the fixture gives its connection, since the
// expected messages are built from it.
const std::string kCS = "10.0.0.5:4000->10.1.2.3:443";

TEST(Recheck, PollTable) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    bool closed;
    std::vector<std::pair<std::string, std::string>> events;
    bool enforcing;
  };
  // Fits the rows that attach version 2; the trust score row stays at version 1 and spells out its
  // own text. "{admin 0 }" is the fixture's role entry {"admin", 0, ""}: the empty last field
  // leaves the space before the brace.
  const std::string refused =
      "Client Orwick Client alice has NO authorized role. Server 10.1.2.3:443 Policy p1 version 2: "
      "Client roles=[{admin 0 }]";
  // A row closes the connection when the new verdict is a refusal and the policy enforces; the
  // same refusal under a permissive policy is reported but the connection stays open. A change
  // that keeps the grant still queues one event.
  const Case cases[] = {
      {"nothing changed", [](Fixture&) {}, false, {}, true},
      {"role removed, enforcing",
       [](Fixture& f) { f.Attach(Policy({"ops"}), 2, true); },
       true,
       {{"unauthorized", refused}},
       true},
      {"role removed, permissive",
       [](Fixture& f) {
         f.ap.Delete("pol-1", "svc-1");
         f.Attach(Policy({"ops"}), 2, false);
       },
       false,
       {{"unauthorized", refused}},
       false},
      {"switched to permissive only",
       [](Fixture& f) {
         // Document and version stay as they were, so the flipped enforcing flag alone must cause
         // the new decision.
         f.ap.Delete("pol-1", "svc-1");
         f.ap.Insert("pol-1", 1, "svc-1", false);
       },
       false,
       {{"authorized", "Authorized TLS Connection: " + kCS}},
       false},
      {"re-decoded document, same version",
       [](Fixture& f) { f.policies.Insert("pol-1", Policy({"admin"}), 1); },
       false,
       {{"authorized", "Authorized TLS Connection: " + kCS}},
       true},
      {"attachment removed",
       [](Fixture& f) { f.ap.Delete("pol-1", "svc-1"); },
       false,
       {{"authorized", "No policy for 10.1.2.3:443"}},
       false},
      {"trust score fell below the entry's level",
       [](Fixture& f) {
         // Putting the new document on the connection as well hides the policy change from the
         // look, which leaves the drop from 90 to 30 as the sole trigger.
         f.Attach(Policy({"admin"}, "high"), 1, true);
         f.conn->SetPolicyObj(f.policies.Get("pol-1").first);
         f.Score(30);
       },
       true,
       {{"unauthorized", "Client Orwick Client alice has NO authorized role. Server "
                         "10.1.2.3:443 Policy p1 version 1: Client roles=[{admin 0 }]"}},
       true},
      {"trust score changed, still granted", [](Fixture& f) { f.Score(70); }, false,
       {{"authorized", "Authorized TLS Connection: " + kCS}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per row, since a row's changes to the maps and the connection would
    // otherwise leak into the next.
    Fixture f;
    c.change(f);
    PeriodicAuth task(f.conn, f.decision, f.Deps());
    EXPECT_EQ(task.Poll(), c.closed);
    EXPECT_EQ(f.closes, c.closed ? 1 : 0);
    EXPECT_EQ(f.Drain(), c.events);
    EXPECT_EQ(f.conn->PolicyEnabled(), c.enforcing);
    EXPECT_EQ(task.PolicyPolled(), kNow);
    // The next look finds the state it left.
    if (!c.closed) {
      EXPECT_FALSE(task.Poll());
      EXPECT_TRUE(f.Drain().empty());
    }
  }
}

TEST(Recheck, LostAttachmentGrantsAnyRoleAndEveryAction) {
  Fixture f;
  f.ap.Delete("pol-1", "svc-1");
  PeriodicAuth task(f.conn, f.decision, f.Deps());
  // Calls the attachment step alone, without the verdict that Poll adds, so the values below are
  // what following a lost attachment leaves on the connection.
  ASSERT_TRUE(task.PolicyPoller());
  EXPECT_EQ(f.conn->PolicyID(), "");
  EXPECT_EQ(f.conn->PolicyObj(), nullptr);
  EXPECT_EQ(f.conn->AuthorizedRoles(), std::vector<std::string>{"ANY"});
  const auto rules = f.conn->AuthorizedRules();
  // Fatal, because the next line indexes the first rule.
  ASSERT_EQ(rules.size(), 1u);
  const auto& l7 = rules[0].L7Access;
  ASSERT_EQ(l7.size(), 1u);
  EXPECT_EQ(l7[0].Resources, std::vector<std::string>{"*"});
  EXPECT_EQ(l7[0].Actions, std::vector<std::string>{"*"});
}

TEST(Recheck, PolicyAttachedAfterStartIsFollowed) {
  Fixture f;
  // Undoes the fixture's policy to imitate a connection that began without one. Clearing the roles
  // too means the "admin" found below must come from the look and not from the fixture's own
  // computation.
  f.conn->SetPolicyID("");
  f.conn->SetPolicyObj(nullptr);
  f.conn->SetAuthorizedRoles({});
  f.ap.Delete("pol-1", "svc-1");
  f.Attach(Policy({"admin"}), 3, true, "pol-2");
  PeriodicAuth task(f.conn, f.decision, f.Deps());
  EXPECT_FALSE(task.Poll());
  EXPECT_EQ(f.conn->PolicyID(), "pol-2");
  EXPECT_EQ(f.conn->PolicyVersion(), 3);
  EXPECT_EQ(f.conn->AuthorizedRoles(), std::vector<std::string>{"admin"});
  EXPECT_EQ(f.Drain(), (std::vector<std::pair<std::string, std::string>>{
                           {"authorized", "Authorized TLS Connection: " + kCS}}));
}

TEST(Recheck, ConnectionWithoutServiceFollowsOnlyItsScore) {
  Fixture f;
  // With no service id there is no attachment to follow, so deleting pol-1 goes unnoticed. The
  // later score change from 90 to 40 still brings one event and no close, as the policy entry
  // names no trust level.
  f.conn->ServiceID.clear();
  f.ap.Delete("pol-1", "svc-1");
  PeriodicAuth task(f.conn, f.decision, f.Deps());
  EXPECT_FALSE(task.Poll());
  EXPECT_TRUE(f.Drain().empty());
  f.Score(40);
  EXPECT_FALSE(task.Poll());
  EXPECT_EQ(f.Drain().size(), 1u);
}

TEST(Recheck, PeriodicRepeatsTheStoredVerdict) {
  struct Case {
    bool authorized;
    std::string msg;
    std::vector<std::pair<std::string, std::string>> events;
  };
  // The second row is authorized yet expects no event: a verdict reached without a client
  // certificate is not repeated.
  const Case cases[] = {
      {true, "Authorized TLS Connection: x", {{"authorized", "Authorized TLS Connection: x"}}},
      {true, "Authorized Connection: No client cert was required for x", {}},
      {false, "refused", {{"unauthorized", "refused"}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Verdict and message are set by hand, so a Periodic that decided afresh would fail the last
    // row, whose client the policy would in fact grant.
    f.conn->SetPolicyAuthorized(c.authorized);
    f.conn->SetPolicyAuthMsg(c.msg);
    PeriodicAuth task(f.conn, f.decision, f.Deps());
    task.Periodic();
    auto got = f.Drain();
    ASSERT_EQ(got.size(), c.events.size()) << c.msg;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.events[i].first);
      EXPECT_EQ(got[i].second, "Since " + task.StartText() + ": PERIODIC " + c.events[i].second);
    }
  }
}

TEST(Recheck, StartTextForm) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned; afterwards `old`
  // serves just to tell whether the variable was set.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library read the new TZ, so that the local time comes out as UTC.
  tzset();
  const auto t = kNow + 500ms;
  // Half a second prints as ".5" with its trailing zeros dropped, while the monotonic part keeps
  // nine digits. In the next check a zero fraction loses its point as well.
  EXPECT_EQ(PeriodicStartText(t, 1.25), "2026-06-01 12:00:00.5 +0000 UTC m=+1.250000000");
  EXPECT_EQ(PeriodicStartText(kNow, 0), "2026-06-01 12:00:00 +0000 UTC m=+0.000000000");
  // Puts the environment back for later tests, removing the variable if it was not there. The
  // checks above are non-fatal, so a failure still reaches this.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Recheck, TaskPollsEveryEightSecondsUntilStopped) {
  boost::asio::io_context io;
  Fixture f;
  base::Queue<bool> stop(1);
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        co_await ozkServerPeriodicAuthEvent(f.conn, &f.decision, f.Deps(), &stop);
        done = true;
      },
      boost::asio::detached);
  // Runs the coroutine up to its first wait, which arms the manual clock; without this the advance
  // below would have nothing to wake.
  io.poll();
  ASSERT_EQ(f.clock.NextIn(), kRecheckInterval);
  // A permissive switch is re-decided on the next tick and the session lives on.
  f.ap.Delete("pol-1", "svc-1");
  f.ap.Insert("pol-1", 1, "svc-1", false);
  f.clock.Advance(kRecheckInterval);
  io.poll();
  EXPECT_EQ(f.Drain().size(), 1u);
  EXPECT_FALSE(done);
  // The queue holds one value, so the send succeeds without a receiver having to be ready.
  ASSERT_TRUE(stop.TrySend(true));
  io.poll();
  EXPECT_TRUE(done);
  EXPECT_EQ(f.clock.Armed(), 0u);
  EXPECT_EQ(f.closes, 0);
}

TEST(Recheck, TaskEndsWhenItClosesARefusedSession) {
  boost::asio::io_context io;
  Fixture f;
  base::Queue<bool> stop(1);
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        co_await ozkServerPeriodicAuthEvent(f.conn, &f.decision, f.Deps(), &stop);
        done = true;
      },
      boost::asio::detached);
  io.poll();
  f.Attach(Policy({"ops"}), 2, true);
  // Seven of the eight seconds must leave the session alone; the last one triggers the look that
  // refuses it. The task then ends by itself, as nothing is ever sent on `stop`.
  f.clock.Advance(kRecheckInterval - 1s);
  io.poll();
  EXPECT_FALSE(done);
  f.clock.Advance(1s);
  io.poll();
  EXPECT_TRUE(done);
  EXPECT_EQ(f.closes, 1);
  EXPECT_EQ(f.Drain().size(), 1u);
}

TEST(Recheck, TaskRepeatsVerdictEveryPeriod) {
  boost::asio::io_context io;
  Fixture f;
  f.conn->SetPolicyAuthMsg("Authorized TLS Connection: " + kCS);
  base::Queue<bool> stop(1);
  boost::asio::co_spawn(io, ozkServerPeriodicAuthEvent(f.conn, &f.decision, f.Deps(), &stop),
                        boost::asio::detached);
  io.poll();
  for (int i = 0; i < 2; ++i) {
    // Walk the ticks up to the next period: only the period's repeat is an event.
    const auto until = kPeriodicEventInterval;
    for (auto t = 0s; t < until; t += kRecheckInterval) {
      // The period is not a multiple of the interval: 446 steps of 8 s reach 3568 s, and the last
      // step is cut to 2 s so that the round ends exactly at 3570 s.
      f.clock.Advance(std::min<std::chrono::steady_clock::duration>(kRecheckInterval, until - t));
      io.poll();
    }
    auto got = f.Drain();
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].first, "authorized");
    EXPECT_TRUE(got[0].second.starts_with("Since ")) << got[0].second;
  }
  // Closing the queue is the other way to end the task, beside sending a value.
  stop.Close();
  io.poll();
  EXPECT_EQ(f.clock.Armed(), 0u);
}

// The re-check beside a relay repeats the stored verdict once a period, counted from its start,
// however many looks come between.
TEST(Recheck, DeferredRepeatsVerdictEveryPeriod) {
  boost::asio::io_context io;
  Fixture f;
  f.conn->SetPolicyAuthMsg("Authorized TLS Connection: " + kCS);
  // Declared after the fixture, so it is destroyed first and ends its re-check while the decision
  // and clock still exist; no Stop is called here.
  DeferredRecheck recheck(io.get_executor(), f.conn, &f.decision, f.Deps());
  recheck.Start();
  io.poll();
  for (int i = 0; i < 3; ++i) {
    for (auto t = 0s; t < kPeriodicEventInterval; t += kRecheckInterval) {
      const auto step = std::min<std::chrono::steady_clock::duration>(kRecheckInterval,
                                                                      kPeriodicEventInterval - t);
      if (t + step == kPeriodicEventInterval) {
        // Just before the period's end: nothing yet.
        f.clock.Advance(step - 1s);
        // A context that has run out of work is stopped, and polling it would run nothing until it
        // is restarted.
        io.restart();
        io.poll();
        EXPECT_TRUE(f.Drain().empty()) << i;
        f.clock.Advance(1s);
      } else {
        f.clock.Advance(step);
      }
      io.restart();
      io.poll();
    }
    auto got = f.Drain();
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].first, "authorized");
    EXPECT_TRUE(got[0].second.starts_with("Since ")) << got[0].second;
  }
}

// Beside a relay the re-check is a place in a deadline queue until the first interval passes: a
// relay that ends before has nothing left armed and nothing reported; one that lives on is looked
// at from the relay's start, every interval, until it is stopped. Alike for a relay on its
// context's own executor and for one on a strand, whose looks the queue hands to the strand.
TEST(Recheck, DeferredUntilTheFirstInterval) {
  // Crosses both lifetimes with both executor kinds, each pair on its own context and fixture.
  for (auto [outlives, strand] : {std::pair{false, false}, std::pair{true, false},
                                  std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "outlives " << outlives << " strand " << strand);
    boost::asio::io_context io;
    Fixture f;
    bool stopped = false;
    // Nothing of the context's own may be pending between steps, which stops it.
    auto poll = [&io] {
      io.restart();
      io.poll();
    };
    {
      const boost::asio::any_io_executor ex =
          strand ? boost::asio::any_io_executor(boost::asio::make_strand(io)) : io.get_executor();
      // Lives in an inner scope, so the checks after it see what remains once it has been stopped
      // and destroyed.
      DeferredRecheck recheck(ex, f.conn, &f.decision, f.Deps());
      recheck.Start();
      poll();
      ASSERT_EQ(f.clock.NextIn(), kRecheckInterval) << outlives;
      if (outlives) {
        // A permissive switch is re-decided at each look, and the session lives on.
        f.ap.Delete("pol-1", "svc-1");
        f.ap.Insert("pol-1", 1, "svc-1", false);
        f.clock.Advance(kRecheckInterval);
        poll();
        EXPECT_EQ(f.Drain().size(), 1u);
        // The look took a new place in the queue, again one full interval ahead.
        EXPECT_EQ(f.clock.NextIn(), kRecheckInterval);
        // Moves the score from 90 to 40 so that the second look also has a change to report;
        // without one it would queue nothing.
        f.Score(40);
        f.clock.Advance(kRecheckInterval);
        poll();
        EXPECT_EQ(f.Drain().size(), 1u);
      } else {
        // Stops one second short of the first look, so the permissive switch is not needed and no
        // event may appear.
        f.clock.Advance(kRecheckInterval - std::chrono::seconds(1));
        poll();
      }
      // Stop is a coroutine and needs one to await it; `stopped` proves that it ran to its end.
      boost::asio::co_spawn(
          io,
          [&]() -> base::Task<void> {
            co_await recheck.Stop();
            stopped = true;
          },
          boost::asio::detached);
      poll();
    }
    EXPECT_TRUE(stopped) << outlives;
    EXPECT_EQ(f.clock.Armed(), 0u) << outlives;
    // The outliving relay's two events were drained above, so anything found here would have been
    // queued by or after the stop.
    EXPECT_TRUE(f.Drain().empty()) << outlives;
    EXPECT_EQ(f.closes, 0) << outlives;
  }
}

}  // namespace
}  // namespace tollgate::proxy::recheck_test
