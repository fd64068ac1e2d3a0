/*
 * Exercises the resolution steps and both caches without real waiting or dialing. The Resolve
 * fixture connects a real store, policy map and caches to a fake clock, which the injected sleep
 * moves forward, so a ten-second wait would finish at once. Its tests add certificates and
 * policies, run Populate, and check the tables, the connection and the counts of sleeps and dials.
 * The remaining tests drive the caches, the per-hello choice and the source lists directly.
 */
#include "proxy/resolve.h"

#include <gtest/gtest.h>

#include "base/x509_testing.h"
#include "proxy/conn_table.h"
#include "proxy/ozkconn.h"
#include "support/run_task.h"

namespace tollgate::proxy {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;
using testsupport::RunTask;

// Builds a policy document with the given exception lists and options. The name is the same for
// all; tests tell policies apart by the ID under which they insert them.
std::shared_ptr<model::policy::Object> Doc(V src = {}, V tls_src = {}, bool disable = false,
                                           bool mixed = false) {
  auto p = std::make_shared<model::policy::Object>();
  p->Metadata.Name = "p";
  p->Spec.Exception.SrcAddr = std::move(src);
  p->Spec.Exception.TLSSrcAddr = std::move(tls_src);
  p->Spec.Options.DisableTLSClientAuthentication = disable;
  p->Spec.Options.MixedUsersAndWorkloads = mixed;
  return p;
}

// Holds everything PopulateDeps points to, so the pointers stay valid for the whole test.
class Resolve : public ::testing::Test {
 protected:
  Resolve() {
    auto pool = ozkCABundle(ca_.cert);
    EXPECT_TRUE(pool);
    store_.SetTemplate(ozkBuildConfig(*pool));
    deps_.store = &store_;
    deps_.policies = &policies_;
    deps_.ap = &ap_;
    deps_.failCache = &fail_;
    deps_.trialCache = &trials_;
    // Reads the member on each call, so a test can move time by changing now_.
    deps_.now = [this] { return now_; };
    // Returns at once after advancing the clock by the requested pause, which makes the wait's
    // length exact and checkable.
    deps_.sleep = [this](std::chrono::nanoseconds d) -> base::Task<void> {
      now_ += d;
      ++sleeps_;
      co_return;
    };
    // Records every dial, and succeeds unless the test has set dialError_.
    deps_.trialDial = [this](OZKConn& conn) -> base::Task<base::Status> {
      dials_.push_back(conn.ServerAddress());
      if (!dialError_.empty()) co_return base::Fail(dialError_);
      co_return base::Status{};
    };
  }
  // Registers a server certificate for the address. Without server names the candidate is keyed by
  // the address text, otherwise by each name. Calling it again for the same address adds a further
  // candidate.
  void AddCert(const std::string& address, const std::string& service_id, V sni = {}) {
    model::UserProxyCertInfo m;
    m.Server = true;
    m.IP = {address};
    m.Cert = leaf_.cert;
    m.Priv = leaf_.key;
    m.ServiceID = service_id;
    m.ServiceName = "name-" + service_id;
    m.Container = std::make_shared<model::ContainerEventsInfo>();
    if (!sni.empty()) {
      auto svc = std::make_shared<model::service::Info>();
      svc->Spec.Attributes.TLSSNI = std::move(sni);
      m.ContainerService = svc;
    }
    auto st = store_.AddCertInfo(&m);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Runs the task to its end before returning, so the host string passed by reference outlives it.
  std::expected<TlsConfigPtr, PopulateError> Populate(OZKConn& conn, ConnResolution& res) {
    auto hp = SplitHost(conn.ServerAddress());
    return RunTask(PopulateServerConfigPolicyInfo(conn, res, hp.first, hp.second, deps_));
  }
  // Splits at the last colon. The text must end in a numeric port, otherwise std::stoi throws.
  static std::pair<std::string, uint16_t> SplitHost(const std::string& s) {
    auto c = s.rfind(':');
    return {s.substr(0, c), static_cast<uint16_t>(std::stoi(s.substr(c + 1)))};
  }

  base::testing::TestPair ca_ = base::testing::MakeTestPair("Test CA");
  base::testing::TestPair leaf_ = base::testing::MakeTestPair("leaf");
  // Declared before store_, which takes its address: members are built in this order and destroyed
  // in reverse.
  OZKConnMap conns_;
  ServerConfigMap store_{&conns_};
  DecodedPolicyMap policies_;
  model::AttachPolicyMapInfo ap_;
  // Runs on the real steady clock, unlike trials_, so moving now_ forward does not age its
  // entries.
  FailCache fail_;
  std::chrono::steady_clock::time_point now_{};
  TrialCache trials_{[this] { return now_; }};
  PopulateDeps deps_;
  int sleeps_ = 0;
  V dials_;
  std::string dialError_;
};

TEST_F(Resolve, UnconfiguredDestinationWaitsOnceThenFailsFromTheFailCache) {
  OZKConn a("c1", "10.9.0.1:40000", "tcp4", "10.0.0.7:443");
  ConnResolution res;
  auto got = Populate(a, res);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().trialFailed);
  EXPECT_EQ(got.error().msg, "No config for IP address 10.0.0.7:443");
  // The pauses 1 + 2 + ... + 128 ms add up to 255 ms, the first sum above the 199 ms limit.
  EXPECT_GT(now_ - std::chrono::steady_clock::time_point{}, 199ms);
  EXPECT_LE(now_ - std::chrono::steady_clock::time_point{}, 256ms);
  EXPECT_EQ(dials_, V{"10.0.0.7:443"});
  EXPECT_TRUE(fail_.Get("10.0.0.7:443"));

  // Later connections cost one look-up: no wait and no trial dial, even after the trial window.
  now_ += 1s;
  int sleeps = sleeps_;
  OZKConn b("c2", "10.9.0.1:40001", "tcp4", "10.0.0.7:443");
  got = Populate(b, res);
  ASSERT_FALSE(got);
  // The first look-up misses and the fail cache answers next, before the trial dial and the first
  // pause.
  EXPECT_EQ(sleeps_, sleeps);
  EXPECT_EQ(dials_.size(), 1u);

  // The first connection after a certificate came succeeds and clears the entry.
  AddCert("10.0.0.7:443", "svc-1");
  ap_.Insert("pol-1", 1, "svc-1", true);
  policies_.Insert("pol-1", Doc(), 1);
  OZKConn c("c3", "10.9.0.1:40002", "tcp4", "10.0.0.7:443");
  // The entry is still filed at this point. Populate succeeds because the store is asked before
  // the fail cache, and it then clears the entry.
  got = Populate(c, res);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_FALSE(fail_.Get("10.0.0.7:443"));
}

// A failed dial ends the attempt with its own text and the trialFailed mark, and leaves the fail
// cache untouched.
TEST_F(Resolve, FailedTrialDialRefuses) {
  dialError_ = "dial tcp 10.0.0.8:443: connection refused";
  OZKConn a("c1", "10.9.0.1:40000", "tcp4", "10.0.0.8:443");
  ConnResolution res;
  auto got = Populate(a, res);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().trialFailed);
  EXPECT_EQ(got.error().msg, dialError_);
  EXPECT_FALSE(fail_.Get("10.0.0.8:443"));
}

TEST(TrialCache, OneTrialPerWindowFromTheGrant) {
  auto now = std::chrono::steady_clock::time_point{};
  TrialCache t([&] { return now; });
  EXPECT_TRUE(t.initiateTrial("a:1"));
  EXPECT_FALSE(t.initiateTrial("a:1"));
  EXPECT_TRUE(t.initiateTrial("b:1"));
  now += 54ms;
  // This refusal must not restart the window: one millisecond later, exactly 55 ms after the
  // grant, the next trial is allowed.
  EXPECT_FALSE(t.initiateTrial("a:1"));
  now += 1ms;
  EXPECT_TRUE(t.initiateTrial("a:1"));
}

TEST(TrialCache, GrantsAtMostItsBoundPerWindow) {
  auto now = std::chrono::steady_clock::time_point{};
  TrialCache t([&] { return now; }, 55ms, 3);
  EXPECT_TRUE(t.initiateTrial("a:1"));
  EXPECT_TRUE(t.initiateTrial("b:1"));
  now += 30ms;
  EXPECT_TRUE(t.initiateTrial("c:1"));
  EXPECT_FALSE(t.initiateTrial("d:1"));  // full: no trial, the connection only waits
  now += 25ms;                           // a and b expire, c stays
  EXPECT_TRUE(t.initiateTrial("d:1"));
  EXPECT_FALSE(t.initiateTrial("c:1"));
  // The two are c, granted at 30 ms, and d, granted at 55 ms.
  EXPECT_EQ(t.Size(), 2u);
  now += 1s;
  EXPECT_EQ(t.Size(), 0u);
}

// Destinations named by clients without a configuration must not pile up: entries expire, and
// the oldest goes when the set is full.
TEST(FailCache, EntriesExpireAndTheOldestGoesWhenFull) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // Five minutes of lifetime and room for three entries.
  FailCache f([&] { return now; }, 5min, 3);
  EXPECT_FALSE(f.Get("a:1"));
  f.Add("a:1");
  now += 1min;
  f.Add("b:1");
  f.Add("c:1");
  EXPECT_TRUE(f.Get("a:1"));
  f.Add("d:1");  // full: a goes
  EXPECT_FALSE(f.Get("a:1"));
  EXPECT_TRUE(f.Get("b:1"));
  EXPECT_EQ(f.Size(), 3u);
  // The key goes but its filing stays queued, so the later eviction also has to step over a stale
  // filing.
  f.Del("c:1");
  EXPECT_FALSE(f.Get("c:1"));
  now += 4min + 1s;  // b and d are 4 min old: kept
  EXPECT_TRUE(f.Get("d:1"));
  now += 1min;  // 5 min old: expired
  EXPECT_FALSE(f.Get("b:1"));
  EXPECT_FALSE(f.Get("d:1"));
  // Get only hides expired entries. This Add sweeps out b, the stale filing of c, and d, which
  // leaves e alone.
  f.Add("e:1");
  EXPECT_EQ(f.Size(), 1u);
  // A flood of distinct destinations keeps the set at its bound.
  for (int i = 0; i < 10000; ++i) {
    f.Add("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":443");
    // Only the first round removes anything; afterwards the key is absent and the call must do no
    // harm.
    if (i % 2 == 0) f.Del("10.1.0.0:443");
  }
  // The last three destinations remain; i = 9999 gives 39 and 249, the newest one.
  EXPECT_EQ(f.Size(), 3u);
  EXPECT_TRUE(f.Get("10.1.39.249:443"));
}

// One address with two services and opposite policies: each name keeps its own row, while the
// certificate demand and the source exception apply to the connection as a whole.
TEST_F(Resolve, CandidateTablesFromPolicies) {
  AddCert("10.0.0.1:443", "svc-a", {"a.corp.example"});
  AddCert("10.0.0.1:443", "svc-b", {"b.corp.example"});
  ap_.Insert("pol-a", 3, "svc-a", true);
  ap_.Insert("pol-b", 4, "svc-b", false);  // permissive: certificates become optional
  policies_.Insert("pol-a", Doc({}, {"10.9.0.0/16"}, true), 3);
  policies_.Insert("pol-b", Doc({"10.9.0.1"}, {}, true, true), 4);
  OZKConn conn("c1", "10.9.0.1:40000", "tcp4", "10.0.0.1:443");
  ConnResolution res;
  auto got = Populate(conn, res);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_TRUE(*got);
  EXPECT_EQ(sleeps_, 0);
  EXPECT_TRUE(dials_.empty());
  // The enforcing policy of the first service does not outweigh the permissive one of the second.
  EXPECT_EQ(res.mode, ClientAuth::kVerifyIfGiven);
  EXPECT_EQ(res.cand.PolicyID.at("a.corp.example"), "pol-a");
  EXPECT_FALSE(res.cand.PolicyEnabled.at("b.corp.example"));
  EXPECT_EQ(res.cand.PolicyVersion.at("b.corp.example"), 4);
  EXPECT_TRUE(res.cand.DisableClientCert.at("a.corp.example"));
  EXPECT_FALSE(res.cand.DisableClientCert.contains("b.corp.example"));  // mixed wins
  EXPECT_TRUE(res.cand.MixedUsersAndWorkloads.at("b.corp.example"));
  EXPECT_TRUE(res.cand.ServerExceptionTLS.at("a.corp.example"));
  EXPECT_FALSE(res.cand.ServerExceptionTLS.at("b.corp.example"));
  EXPECT_TRUE(conn.ServerException());  // listed in the second candidate's policy only
}

// The certificate is there both times, so neither call waits. First no policy is attached, then
// one is attached whose document was never inserted.
TEST_F(Resolve, CandidateErrors) {
  AddCert("10.0.0.2:443", "svc-x");
  ConnResolution res;
  OZKConn a("c1", "10.9.0.1:40000", "tcp4", "10.0.0.2:443");
  auto got = Populate(a, res);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().msg,
            "no policy ID found for 10.0.0.2:443 serviceIDs map[10.0.0.2:443:svc-x]");
  ap_.Insert("pol-x", 1, "svc-x", true);
  got = Populate(a, res);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().msg, "no policy object found for 10.0.0.2:443 policyID: pol-x");
}

TEST_F(Resolve, ResolveByNameWildcardOrAddress) {
  AddCert("10.0.0.1:443", "svc-a", {"a.corp.example"});
  AddCert("10.0.0.1:443", "svc-w", {"*.corp.example"});
  // Has no policy attached. Populate still succeeds, because the other two services have one.
  AddCert("10.0.0.1:443", "svc-ip");
  ap_.Insert("pol-a", 3, "svc-a", true);
  ap_.Insert("pol-w", 5, "svc-w", false);
  policies_.Insert("pol-a", Doc(), 3);
  policies_.Insert("pol-w", Doc(), 5);
  struct Case {
    std::string requested, wildcard;
    bool ignored;
    std::string key, service, policy;
  };
  // The cases cover lower-casing, the connection's wildcard, a missing name, an ignored name, and
  // a name that no candidate has. An empty key stands for the expected failure.
  const Case cases[] = {
      {"A.corp.example", "", false, "a.corp.example", "svc-a", "pol-a"},
      {"x.corp.example", "*.corp.example", false, "*.corp.example", "svc-w", "pol-w"},
      {"", "", false, "10.0.0.1:443", "svc-ip", ""},
      {"nodot", "", true, "10.0.0.1:443", "svc-ip", ""},
      {"other.example", "", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    OZKConn conn("c1", "10.9.0.1:40000", "tcp4", "10.0.0.1:443");
    ConnResolution res;
    ASSERT_TRUE(Populate(conn, res));
    conn.SetWildcardServerName(c.wildcard);
    conn.SetIgnoredClientSNI(c.ignored);
    auto key = ResolveBasedOnNameOrAddress(conn, res, c.requested);
    if (c.key.empty()) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), "no service found");
      continue;
    }
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, c.key);
    EXPECT_EQ(conn.ServiceID, c.service);
    EXPECT_EQ(conn.ServiceName, "name-" + c.service);
    EXPECT_EQ(conn.PolicyID(), c.policy);
    // Choosing the service without a policy must leave the connection with a null object.
    EXPECT_EQ(conn.PolicyObj() != nullptr, !c.policy.empty());
    // The policy pol-w was attached as permissive, so only pol-a counts as enabled.
    EXPECT_EQ(conn.PolicyEnabled(), c.policy == "pol-a");
  }
}

// Fills the tables by hand, so each row isolates one branch of the choice.
TEST(ClientHelloChoice, Table) {
  const std::string S = "10.0.0.1:443";
  ConnResolution res;
  res.mode = ClientAuth::kRequireAndVerify;
  auto& c = res.cand;
  c.ServiceNames = {{"a.b.c", "A"}, {"*.w.c", "W"}, {"h2.b.c", "H"}, {S, "IP"}};
  c.ServiceIDs = {{"a.b.c", "svc-a"}, {"*.w.c", "svc-w"}, {"h2.b.c", "svc-h2"}};
  // The address waives certificates, so a name without an entry of its own inherits that, while
  // the false under "q.r" prevents it.
  c.DisableClientCert = {{"a.b.c", true}, {S, true}, {"q.r", false}};
  c.ServerExceptionTLS = {{"*.w.c", true}};
  c.MixedUsersAndWorkloads = {{"m.b.c", true}};
  // Knows every ID, but only svc-h2 has HTTP/2 enabled; the other services must leave the
  // protocols empty.
  auto svc = [](const std::string& id) -> std::shared_ptr<const model::service::Info> {
    auto i = std::make_shared<model::service::Info>();
    i->Spec.HTTPSettings.EnableHTTP2 = id == "svc-h2";
    return i;
  };
  struct Case {
    std::string requested;
    std::optional<ClientAuth> mode;
    V protocols;
  };
  const Case cases[] = {
      {"a.b.c", ClientAuth::kNone, {}},  // the name waives certificates
      {"x.w.c", ClientAuth::kNone, {}},  // TLS exception of the wildcard
      {"h2.b.c", ClientAuth::kRequireAndVerify, {"h2", "http/1.1"}},
      {"m.b.c", ClientAuth::kVerifyIfGiven, {}},  // mixed
      {"", ClientAuth::kNone, {}},                // without a name the address is the key
      {"q.r", std::nullopt, {}},       // the name's own entry keeps the configuration as it is
      {"b.c", ClientAuth::kNone, {}},  // no wildcard: the address's flags
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.requested);
    auto got = ChooseForClientHello("c1", S, k.requested, res, svc);
    ASSERT_EQ(got.has_value(), k.mode.has_value());
    if (!got) continue;
    EXPECT_EQ(got->mode, *k.mode);
    EXPECT_EQ(got->protocols, k.protocols);
  }
}

TEST(ServerException, SourceLists) {
  struct Case {
    std::string client;
    V src, tls;
    bool plain, tlsListed;
  };
  const Case cases[] = {
      {"10.9.0.1:4000", {"10.9.0.1"}, {}, true, false},
      {"10.9.0.1:4000", {}, {"10.9.0.0/24"}, false, true},
      {"10.9.1.1:4000", {"10.9.0.0/24", "10.9.1.2"}, {"bogus/33"}, false, false},
      {"no-port", {"no-port"}, {}, false, false},
  };
  for (const auto& c : cases) {
    OZKConn conn("c1", c.client, "tcp4", "10.0.0.1:443");
    EXPECT_FALSE(OzkServerException(conn));  // no policy yet
    conn.SetPolicyObj(Doc(c.src, c.tls));
    EXPECT_EQ(OzkServerException(conn), c.plain) << c.client;
    EXPECT_EQ(OzkServerExceptionTLS(conn), c.tlsListed) << c.client;
  }
}

}  // namespace
}  // namespace tollgate::proxy
