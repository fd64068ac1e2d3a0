#include "proxy/server_mode.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/clock_testing.h"
#include "base/gotime.h"
#include "proxy/testing.h"

namespace tollgate::proxy {
namespace {

using namespace std::chrono_literals;
using model::policy::Object;

const std::string kCS = ": 10.0.0.5:4000->10.1.2.3:443";

std::unique_ptr<OZKConn> Conn(std::string policy_id, bool enforcing, bool exception) {
  auto c = std::make_unique<OZKConn>("c1", "10.0.0.5:4000", "tcp4", "10.1.2.3:443");
  c->SetPolicyID(std::move(policy_id));
  c->SetPolicyEnabled(enforcing);
  c->SetServerException(exception);
  return c;
}

TEST(ServerMode, PlainConnectionTable) {
  struct Case {
    std::string policy;
    bool enforcing, exception, authorized;
    std::string text;
  };
  const Case cases[] = {
      {"", true, false, true, "Non-TLS Connection and No Attached Policy"},
      {"pol-1", true, false, false, "Non-TLS Connection"},
      {"pol-1", true, true, true, "Non-TLS Connection"},
      {"pol-1", false, true, true, "Authorized Connection: Source IP Exception"},
      {"pol-1", false, false, false, "Non-TLS Connection and Not Server IP Exception"},
  };
  for (const auto& c : cases) {
    auto conn = Conn(c.policy, c.enforcing, c.exception);
    const Decision d = PlainConnectionDecision(*conn);
    EXPECT_EQ(d.authorized, c.authorized) << c.text;
    EXPECT_EQ(d.message, c.text + kCS);
  }
}

TEST(ServerMode, TlsVerdictTable) {
  struct Case {
    std::string name;
    bool authorized;
    std::string reason;
    bool erred, enforcing, https, served;
    TlsOutcome outcome;
    std::string message;
    bool asked;  // whether the health-check path was offered the connection
  };
  const Case cases[] = {
      {"authorized", true, "Authorized TLS Connection", false, true, false, false,
       TlsOutcome::kRelay, "Authorized TLS Connection" + kCS, false},
      {"authorized, empty reason", true, "", false, true, false, false, TlsOutcome::kRelay,
       "Authorized" + kCS, false},
      {"enforcing, health check answered", false, "no role", false, true, true, true,
       TlsOutcome::kHealthCheckServed, "no role" + kCS, true},
      {"enforcing", false, "no role", false, true, true, false, TlsOutcome::kBlocked,
       "no role" + kCS, true},
      {"permissive, erred", false, "bad", true, false, true, false,
       TlsOutcome::kBlockedDespitePermissive,
       "bad" + kCS + " -- blocking despite permissive mode policy attachment", false},
      {"permissive, HTTPS health check", false, "no role", false, false, true, false,
       TlsOutcome::kPermissiveHealthCheck, "no role" + kCS, false},
      {"permissive", false, "no role", false, false, false, false, TlsOutcome::kPermissive,
       "no role" + kCS, false},
  };
  for (const auto& c : cases) {
    auto conn = Conn("pol-1", c.enforcing, false);
    Verdict v{c.authorized, c.reason, {}};
    if (c.erred) v.err = base::Fail("handshake failed");
    bool asked = false;
    const TlsDecision d = DecideTLS(*conn, v, "Authorized", c.https, [&] {
      asked = true;
      return c.served;
    });
    EXPECT_EQ(d.outcome, c.outcome) << c.name;
    EXPECT_EQ(d.decision.authorized, c.authorized) << c.name;
    EXPECT_EQ(d.decision.message, c.message) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

TEST(ServerMode, DispatchAndRelayChoice) {
  struct DispatchCase {
    bool connect, tunnel;
    std::string l7;
    bool rules, oidc;
    Dispatch want;
  };
  const DispatchCase dispatch[] = {
      {true, true, "http", true, true, Dispatch::kHTTPConnect},
      {false, true, "http", true, true, Dispatch::kWebTunnel},
      {false, false, "HTTP", true, false, Dispatch::kHTTPFront},
      {false, false, "http", false, true, Dispatch::kHTTPFront},
      {false, false, "http", false, false, Dispatch::kOwnDial},
      {false, false, "kafka", true, true, Dispatch::kOwnDial},
  };
  for (const auto& c : dispatch) {
    EXPECT_EQ(ChooseDispatch(c.connect, c.tunnel, c.l7, c.rules, c.oidc), c.want) << c.l7;
  }
  struct RelayCase {
    bool exception;
    std::string l7;
    bool rules, oidc;
    RelayKind want;
  };
  const RelayCase relay[] = {
      {true, "kafka", true, false, RelayKind::kException},
      {false, "kafka", false, false, RelayKind::kFuse},
      {false, "Http", true, false, RelayKind::kHTTPMisrouted},
      {false, "KAFKA", true, false, RelayKind::kKafka},
      {false, "kafka", false, true, RelayKind::kFuseNoL7},
      {false, "", true, false, RelayKind::kFuseNoL7},
      {false, "grpc", true, false, RelayKind::kFuseNoL7},
  };
  for (const auto& c : relay) {
    EXPECT_EQ(ChooseRelay(c.exception, c.l7, c.rules, c.oidc), c.want) << c.l7;
  }
}

std::shared_ptr<Object> Policy(std::vector<std::string> roles) {
  auto p = std::make_shared<Object>();
  p->Metadata.Name = "p1";
  model::policy::Access a;
  a.Roles = std::move(roles);
  p->Spec.Access.push_back(std::move(a));
  return p;
}

// A client of role admin relayed to a backend under an enforcing policy that grants it, on a
// hand-held clock.
struct Bed {
  Bed()
      : events(AccessEventSettings{.creditsLimiting = false, .keyLimiting = false},
               {"agent-host", "tier-1", "tier.example:443"}) {
    auto [fs, c] = testing::SocketPair(io.get_executor());
    auto [b, bc] = testing::SocketPair(io.get_executor());
    client = std::move(c);
    backendPeer = std::move(b);
    conn = std::make_shared<OZKConn>("c1", "10.0.0.5:4000", "tcp4", "10.1.2.3:443");
    conn->ServiceID = "svc-1";
    conn->SetInner(std::make_shared<TcpConn>(std::move(fs)));
    backend = std::make_shared<TcpConn>(std::move(bc));
    decision = std::make_unique<ConnDecision>(*conn, AuthzContext{&scores});
    ClientIdentity id;
    id.ClientCN = "Orwick Client alice";
    id.ClientRoles.push_back({"admin", 0, ""});
    id.ClientRoleMap.insert("admin");
    decision->SetIdentity(std::move(id));
    policies.Insert("pol-1", Policy({"admin"}), 1);
    ap.Insert("pol-1", 1, "svc-1", true);
    conn->SetPolicyID("pol-1");
    conn->SetPolicyObj(policies.Get("pol-1").first);
    conn->SetPolicyVersion(1);
    conn->SetPolicyEnabled(true);
    decision->ComputeAuthorizations();
    EXPECT_TRUE(decision->CheckAuthorization());
  }
  RelayDeps Deps() {
    RelayDeps d;
    d.recheck = RecheckDeps{&scores, &queue, &ap, &policies, &events, &clock};
    d.state = &state;
    return d;
  }
  void Start() {
    asio::co_spawn(io, [this]() -> Task<void> {
      co_await ozkServerHandleWithPolicy(conn, backend, decision.get(), Deps());
      done = true;
    }, asio::detached);
  }

  asio::io_context io;
  base::ManualClock clock;
  model::TrustScoreMap scores;
  model::AttachPolicyMapInfo ap;
  DecodedPolicyMap policies;
  model::SecurityEventQueue queue{100};
  AccessEvents events;
  OZKProxiedState state;
  tcp::socket client{io}, backendPeer{io};
  std::shared_ptr<OZKConn> conn;
  ConnPtr backend;
  std::unique_ptr<ConnDecision> decision;
  bool done = false;
};

Task<std::string> ReadAll(tcp::socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf),
                                              asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec) co_return out;
  }
}

TEST(ServerMode, RelayEndsItsRecheck) {
  Bed bed;
  bed.Start();
  std::string atBackend, atClient;
  bool clientDone = false;
  asio::co_spawn(bed.io, [&]() -> Task<void> {
    co_await asio::async_write(bed.client, asio::buffer(std::string("ping")), asio::use_awaitable);
    bed.client.shutdown(tcp::socket::shutdown_send);
    atClient = co_await ReadAll(bed.client);
    clientDone = true;
  }, asio::detached);
  asio::co_spawn(bed.io, [&]() -> Task<void> {
    atBackend = co_await ReadAll(bed.backendPeer);
    co_await asio::async_write(bed.backendPeer, asio::buffer(std::string("pong")),
                               asio::use_awaitable);
    bed.backendPeer.close();
  }, asio::detached);
  ASSERT_TRUE(
      base::testing::RunSimulated(bed.io, bed.clock, [&] { return bed.done && clientDone; }));
  EXPECT_EQ(atBackend, "ping");
  EXPECT_EQ(atClient, "pong");
  EXPECT_EQ(bed.clock.Armed(), 0u);  // the re-check's timers went with it
  EXPECT_FALSE(bed.queue.TryReceive());
}

TEST(ServerMode, RecheckClosesARefusedSessionAndTheRelayEnds) {
  Bed bed;
  const auto start = bed.clock.Now();
  bed.Start();
  bed.io.poll();
  bed.policies.Insert("pol-1", Policy({"ops"}), 2);
  // The client never ends the session: only the re-check can. The backend answers the end it
  // is handed by closing, as servers do.
  std::string atBackend;
  asio::co_spawn(bed.io, [&]() -> Task<void> {
    atBackend = co_await ReadAll(bed.backendPeer);
    bed.backendPeer.close();
  }, asio::detached);
  ASSERT_TRUE(base::testing::RunSimulated(bed.io, bed.clock, [&] { return bed.done; }));
  EXPECT_EQ(bed.clock.Now() - start, kRecheckInterval);
  auto ev = bed.queue.TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->EventAction, "unauthorized");
  EXPECT_EQ(bed.clock.Armed(), 0u);
}

}  // namespace
}  // namespace tollgate::proxy
