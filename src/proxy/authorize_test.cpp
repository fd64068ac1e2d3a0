/*
 * Checks how ConnDecision turns a policy, an identity and trust scores into a verdict, a reason
 * and the grants left in the connection. Each test builds a Fixture, which fills a real OZKConn
 * and sets the identity, then calls one decision method and compares the results. The clock stands
 * still, so time conditions can be tested at the exact boundary. Reason texts are compared as
 * whole strings, so a change of wording in the decision code shows up here.
 */
#include "proxy/authorize.h"

#include <gtest/gtest.h>

#include "base/gotime.h"
#include "proxy/ozkconn.h"

namespace tollgate::proxy::authorize_test {
namespace {

using model::policy::Access;
using model::policy::Conditions;
using model::policy::Object;

// The same instant appears as text in PolicyCheckTable, which lets a start or end time equal the
// clock exactly.
const auto kNow = base::Time::ParseRFC3339("2026-06-01T12:00:00Z") -> ToSystem();
// AuthzContext keeps a pointer to this function, so it lives at namespace scope and outlives every
// decision made here.
const std::function<std::chrono::system_clock::time_point()> kClock = [] { return kNow; };

// With `l7` the entry carries exactly one layer-7 rule, so the number of collected rules equals
// the number of granting entries.
Access Entry(std::vector<std::string> roles, Conditions c = {}, bool l7 = false) {
  Access a;
  a.Roles = std::move(roles);
  a.Rules.Conditions = std::move(c);
  if (l7) a.Rules.L7Access.push_back({{"/api"}, {"GET"}, {}});
  return a;
}

std::shared_ptr<Object> Policy(std::vector<Access> entries, std::string l7 = "") {
  auto p = std::make_shared<Object>();
  p->Metadata.Name = "p1";
  p->Spec.Access = std::move(entries);
  p->Spec.Options.L7Protocol = std::move(l7);
  return p;
}

// The decision keeps a reference to `conn` and a pointer to `scores`. Members are built in
// declaration order and destroyed in reverse, so `decision` has to stay last.
struct Fixture {
  // A null policy is allowed: the policy ID stays set while the object is missing, a state of its
  // own that UndecidableWithoutPolicy checks.
  explicit Fixture(std::shared_ptr<const Object> policy, std::vector<std::string> roles = {},
                   bool user = false)
      : conn("c1", "10.0.0.5:4000", "tcp4", "10.1.2.3:443"),
        decision(conn, AuthzContext{&scores, &kClock}) {
    conn.ServiceID = "svc-1";
    conn.ServiceName = "web";
    conn.SetPolicyID("pol-1");
    conn.SetPolicyVersion(2);
    conn.SetPolicyObj(std::move(policy));
    ClientIdentity id;
    // PolicyCheck's reasons quote this name as "alice", without the prefix, while
    // CheckAuthorization's reason quotes the CN in full. The expected texts below depend on that
    // difference.
    id.ClientCN = "Orwick Client alice";
    // A role goes into both the list and the set. The refusal text prints the list's entries, so
    // role "ops" appears there as "{ops 0 }".
    for (auto& r : roles) {
      id.ClientRoles.push_back({r, 0, ""});
      id.ClientRoleMap.insert(r);
    }
    if (user) {
      id.UserDeviceInfo = std::make_shared<model::UserDeviceInfo>();
      id.UserDeviceInfo->DeviceID = "dev-1";
      id.UserDeviceInfo->Email = {"alice@corp.example"};
    }
    decision.SetIdentity(std::move(id));
  }
  // ASSERT_TRUE leaves only this helper when it fails; the calling test is marked failed but runs
  // on.
  void Score(const std::string& type, const std::string& id, int32_t score) {
    auto s = std::make_shared<model::TrustScoreInfo>();
    s->TrustType = type;
    s->TrustID = id;
    s->Score = score;
    ASSERT_TRUE(scores.Add(s));
  }
  model::TrustScoreMap scores;
  OZKConn conn;
  ConnDecision decision;
};

TEST(Authorize, PolicyCheckTable) {
  const std::string start = "2026-06-01T12:00:00Z";  // == now: not yet strictly after
  const std::string past = "2026-05-01T00:00:00Z";
  struct Case {
    std::string name;
    std::vector<Access> entries;
    std::vector<std::string> roles;
    bool user;  // signed-in end user with an end-user score 90 and an external score 40
    bool authorized;
    std::vector<std::string> granted;
    std::string reason;
  };
  // Both time bounds are exclusive: a start or an end equal to now is refused. The window's end
  // with offset +02:00 is 22:00 UTC on 30 June, still after now. With scores of 90 and 40 the
  // lower one counts, and 40 meets "Low" but not "Medium", so in "lowest score decides" only the
  // first entry grants and "admin" is listed once. An empty reason means the text is not compared,
  // even for a refusal.
  const Case cases[] = {
      {"role granted", {Entry({"admin"})}, {"admin", "ops"}, false, true, {"admin"}, ""},
      {"no matching role",
       {Entry({"admin"})},
       {"ops"},
       false,
       false,
       {},
       "Client alice has NO authorized role. Policy p1 version 2: Client roles=[{ops 0 }]"},
      {"ANY grants every role", {Entry({"ANY"})}, {"a", "b"}, false, true, {"a", "b"}, ""},
      {"ANY without roles", {Entry({"ANY"})}, {}, false, true, {"ANY"}, ""},
      {"lower-case any is a role name", {Entry({"any"})}, {"ops"}, false, false, {}, ""},
      {"start at the current instant",
       {Entry({"admin"}, {start, "", ""})},
       {"admin"},
       false,
       false,
       {},
       "start time condition: Client alice: Policy p1 version 2"},
      {"end at the current instant",
       {Entry({"ANY"}, {"", start, ""})},
       {"admin"},
       false,
       false,
       {},
       "end time condition: Client alice: Policy p1 version 2"},
      {"inside the window",
       {Entry({"admin"}, {past, "2026-07-01T00:00:00+02:00", ""})},
       {"admin"},
       false,
       true,
       {"admin"},
       ""},
      {"unparsable times are met",
       {Entry({"admin"}, {"soon", "later", ""})},
       {"admin"},
       false,
       true,
       {"admin"},
       ""},
      {"trust level without end user",
       {Entry({"admin"}, {"", "", "High"})},
       {"admin"},
       false,
       true,
       {"admin"},
       ""},
      {"lowest score decides",
       {Entry({"admin"}, {"", "", "Low"}), Entry({"admin"}, {"", "", "Medium"})},
       {"admin"},
       true,
       true,
       {"admin"},
       ""},
      {"lowest score too low",
       {Entry({"admin"}, {"", "", "Medium"})},
       {"admin"},
       true,
       false,
       {},
       "trust level condition: Client alice: Policy p1 version 2"},
      {"unknown level is met",
       {Entry({"admin"}, {"", "", "Bogus"})},
       {"admin"},
       true,
       true,
       {"admin"},
       ""},
      {"a later grant clears the refusal",
       {Entry({"admin"}, {start, "", ""}), Entry({"admin"})},
       {"admin"},
       false,
       true,
       {"admin"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Policy(c.entries), c.roles, c.user);
    // Both scores are filed in every case, also without a user. The expected 0 at the end
    // therefore shows that scores are ignored when the identity has no user-device record.
    f.Score("EndUser", "alice@corp.example", 90);
    f.Score("External", "dev-1", 40);
    auto v = f.decision.PolicyCheck();
    // A true status means the connection could be decided. A refusal is a decision too, so this
    // holds for every row.
    EXPECT_TRUE(v.err);
    EXPECT_EQ(v.authorized, c.authorized);
    auto granted = f.conn.AuthorizedRoles();
    // The order of the granted roles is not part of the check; the expected lists are written
    // sorted.
    std::sort(granted.begin(), granted.end());
    EXPECT_EQ(granted, c.granted);
    if (!c.reason.empty()) {
      EXPECT_EQ(v.reason, c.reason);
    }
    EXPECT_EQ(f.conn.GetAccessTrustScore(), c.user ? 40 : 0);
  }
}

TEST(Authorize, RefusalReasonDoesNotOutliveItsDecision) {
  // A condition refused the first decision; the policy then changed to one without conditions
  // that still does not grant. The second refusal must not quote the first one's condition.
  Fixture f(Policy({Entry({"admin"}, {"2027-01-01T00:00:00Z", "", ""})}), {"admin"});
  EXPECT_EQ(f.decision.PolicyCheck().reason,
            "start time condition: Client alice: Policy p1 version 2");
  // Only the policy object changes, on the same connection and decision, so anything left from the
  // first refusal would show in the second reason.
  f.conn.SetPolicyObj(Policy({Entry({"ops"})}));
  EXPECT_EQ(f.decision.PolicyCheck().reason,
            "Client alice has NO authorized role. Policy p1 version 2: Client roles=[{admin 0 }]");
}

TEST(Authorize, SharedIdentityOutlivesItsReplacement) {
  // An access event holds the identity while it reads it; a new identity set meanwhile must
  // neither free nor change the one held.
  Fixture f(Policy({Entry({"admin"})}), {"admin"}, true);
  const auto held = f.decision.SharedIdentity();
  ASSERT_NE(held, nullptr);
  // The new identity has neither roles nor a device record, so the checks on `held` would fail if
  // it shared its contents with the replacement.
  f.decision.SetIdentity(ClientIdentity{.ClientCN = "Orwick Client bob"});
  EXPECT_EQ(held->ClientCN, "Orwick Client alice");
  ASSERT_EQ(held->ClientRoles.size(), 1u);
  EXPECT_EQ(held->UserDeviceInfo->DeviceID, "dev-1");
  EXPECT_EQ(f.decision.SharedIdentity()->ClientCN, "Orwick Client bob");
  model::TrustScoreMap scores;
  OZKConn conn("c2", "10.0.0.5:4000", "tcp4", "10.1.2.3:443");
  ConnDecision unset(conn, AuthzContext{&scores, &kClock});
  EXPECT_EQ(unset.SharedIdentity(), nullptr);
}

TEST(Authorize, RulesOnlyWithLayer7Protocol) {
  // Both entries grant the same role. The grants are not merged: "admin" is expected twice, once
  // for each granting entry, and likewise two rules when a layer-7 protocol is set.
  auto entries = std::vector<Access>{Entry({"admin"}, {}, true), Entry({"admin"}, {}, true)};
  {
    Fixture f(Policy(entries, "http"), {"admin"});
    f.decision.ComputeAuthorizations();
    EXPECT_EQ(f.conn.AuthorizedRoles(), (std::vector<std::string>{"admin", "admin"}));
    EXPECT_EQ(f.conn.AuthorizedRules().size(), 2u);
  }
  {
    Fixture f(Policy(entries), {"admin"});
    f.decision.ComputeAuthorizations();
    EXPECT_EQ(f.conn.AuthorizedRoles().size(), 2u);
    EXPECT_TRUE(f.conn.AuthorizedRules().empty());
  }
}

// The fixture's client has no roles, so none of these outcomes can come from a grant. With client
// authentication disabled, the layer-7 protocol changes only the reason.
TEST(Authorize, WithoutVerifiedCertificate) {
  struct Case {
    bool disableClientAuth;
    std::string l7;
    bool tlsException;
    bool authorized;
    std::string reason;
  };
  const Case cases[] = {
      {true, "http", false, true, "Authorized Connection: Web service"},
      {true, "", false, true, "Authorized Connection: No client cert was required"},
      {false, "", true, true, "Authorized Connection: TLS Source IP Exception"},
      {false, "", false, false, "No valid client certificate"},
  };
  for (const auto& c : cases) {
    auto p = Policy({Entry({"admin"})}, c.l7);
    p->Spec.Options.DisableTLSClientAuthentication = c.disableClientAuth;
    Fixture f(p);
    f.conn.SetServerExceptionTLS(c.tlsException);
    auto v = f.decision.AuthorizeAfterHandshake(false);
    EXPECT_EQ(v.authorized, c.authorized) << c.reason;
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_TRUE(v.err);
  }
}

TEST(Authorize, UndecidableWithoutPolicy) {
  Fixture f(nullptr, {"admin"});
  f.conn.SetPolicyID("");
  auto v = f.decision.PolicyCheck();
  EXPECT_FALSE(v.authorized);
  // A false status sets this apart from an ordinary refusal: the connection could not be decided
  // at all.
  EXPECT_FALSE(v.err);
  EXPECT_EQ(v.reason, "service web has no policy 10.0.0.5:4000->10.1.2.3:443");
  f.conn.SetPolicyID("pol-1");
  EXPECT_EQ(f.decision.PolicyCheck().reason,
            "service web has nil policy object for policy ID pol-1: 10.0.0.5:4000->10.1.2.3:443");
}

// The identity has no roles in any row, so the rows with `granted` pass only if CheckAuthorization
// reads the roles stored in the connection and does not compute them again. The rows also fix the
// precedence: a source IP exception authorizes even without TLS, while a granted role does not. A
// missing policy authorizes here, whereas PolicyCheck reports it as undecidable.
TEST(Authorize, CheckAuthorizationTable) {
  struct Case {
    bool policy, exception, disable, tlsException, granted, tls;
    bool authorized;
    std::string reason;
  };
  const std::string cs = "10.0.0.5:4000->10.1.2.3:443";
  const Case cases[] = {
      {false, false, false, false, false, true, true, "No policy for 10.1.2.3:443"},
      {true, true, false, false, false, false, true,
       "Authorized Connection: Exception Source IP for " + cs},
      {true, false, true, false, false, true, true,
       "Authorized Connection: No client cert was required for " + cs},
      {true, false, false, true, false, true, true,
       "Authorized Connection: Exception TLS Source IP for " + cs},
      {true, false, false, false, false, true, false,
       "Client Orwick Client alice has NO authorized role. Server 10.1.2.3:443 Policy p1 version "
       "2: Client roles=[]"},
      {true, false, false, false, true, true, true, "Authorized TLS Connection: " + cs},
      {true, false, false, false, true, false, false, "Non-TLS Connection: " + cs},
  };
  for (const auto& c : cases) {
    auto p = Policy({Entry({"admin"})});
    p->Spec.Options.DisableTLSClientAuthentication = c.disable;
    Fixture f(c.policy ? p : nullptr);
    f.conn.SetServerException(c.exception);
    f.conn.SetServerExceptionTLS(c.tlsException);
    if (c.granted) f.conn.SetAuthorizedRoles({"admin"});
    f.decision.SetTLS(c.tls);
    EXPECT_EQ(f.decision.CheckAuthorization(), c.authorized) << c.reason;
    EXPECT_EQ(f.conn.PolicyAuthorized(), c.authorized);
    EXPECT_EQ(f.conn.PolicyAuthMsg(), c.reason);
  }
}

}  // namespace
}  // namespace tollgate::proxy::authorize_test
