/*
 * Drives the proxy's hand-offs over socket pairs on simulated time: permissive health-check
 * classification and relay, the health-check path relay, the layer-7 front hand-offs and the CORS
 * CONNECT pre-handshake. Bed holds the shared state, namely both socket pairs, the connection, its
 * decision, and the stores that hand-offs take by pointer. Typically a test queues the client's
 * bytes, spawns the far ends as coroutines on Bed's io_context, then calls Bed::Run, which moves
 * the hand-held clock until the hand-off returns. Outcomes are read from what the sockets
 * received, what FakeFront recorded, the event queue, the captured log and the number of armed
 * timers.
 */
#include "proxy/handoffs.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/clock_testing.h"
#include "base/record_text.h"
#include "base/x509_testing.h"
#include "model/policy_attach.h"
#include "proxy/authorize.h"
#include "proxy/decoded_policy.h"
#include "proxy/testing.h"
#include "support/log_capture.h"

namespace tollgate::proxy {
namespace {

using namespace std::chrono_literals;

const std::string kClient = "10.1.2.3:4000";
const std::string kServer = "10.9.9.9:443";

TEST(Handoffs, AddrContainedInListTable) {
  struct Case {
    std::string ip;
    std::vector<std::string> list;
    bool contained;
  };
  const Case cases[] = {
      {"10.1.2.3", {"10.0.0.0/8"}, true},
      {"10.1.2.3", {"10.1.2.3"}, true},
      {"10.1.2.4", {"10.1.2.3"}, false},
      {"10.1.2.3", {"10.1.2.3/33", "192.168.0.0/16"}, false},
      {"10.1.2.3", {"bogus", "10.1.2.0/24"}, true},
      {"10.1.2.3", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddrContainedInList(base::ParseIP(c.ip), c.list), c.contained) << c.ip;
  }
}

// Stands in for the layer-7 front: it counts calls, keeps the arguments that tests compare, and
// returns results set beforehand, without dialling a backend. The counters start at zero with each
// Bed, so a test can tell a hand-off that skipped the front from one that reached it.
class FakeFront : public L7Front {
 public:
  // The arguments arrive by value and are moved into the got fields, so they outlive the hand-off
  // and can be compared after the run. The dialer and the auth handler are dropped.
  Task<HandlePathsResult> HandlePaths(ConnPtr, std::vector<std::string> paths,
                                      std::string user_agent, std::shared_ptr<Dialer>,
                                      std::shared_ptr<AuthHandler>, std::string description,
                                      std::map<std::string, std::string> service_headers) override {
    ++pathsCalls;
    gotPaths = std::move(paths);
    gotUserAgent = std::move(user_agent);
    gotDescription = std::move(description);
    gotServiceHeaders = std::move(service_headers);
    co_return pathsResult;
  }
  Task<Status> HandleHTTPConnect(L7ConnPtr, bool, std::shared_ptr<AuthHandler>,
                                 const model::role::Records*,
                                 const model::TrustScoreMap*) override {
    ++connectCalls;
    co_return frontResult;
  }
  Task<Status> HandleWebTunnel(L7ConnPtr, bool, std::shared_ptr<AuthHandler>,
                               const model::role::Records*, const model::TrustScoreMap*) override {
    ++tunnelCalls;
    co_return frontResult;
  }

  // Reads what the client sent first, through the connection it was handed, and asks its rule
  // check about one request.
  Task<Status> HandlePolicy(L7ConnPtr conn, bool, std::shared_ptr<AuthHandler> handler,
                            const model::role::Records*, const model::TrustScoreMap*,
                            bool) override {
    ++policyCalls;
    gotHandler = handler != nullptr;
    char buf[256];
    // A single read, not a loop: bytes that a hand-off peeked at earlier must come back whole in
    // this one call for gotBytes to equal the request. A failed read leaves gotBytes empty.
    auto n = co_await conn->Read(buf);
    if (n) gotBytes.assign(buf, *n);
    QueryRequestInfo q;
    q.QueryCRUDType = {"READ"};
    q.QueryResources = {"/x"};
    // Records that the check gave a value, whatever the verdict, which shows that the hand-off
    // installed a rule check on the connection before calling the front.
    ruleChecked = conn->PolicyRuleCheck(q).has_value();
    // The front ends with an error even when nothing went wrong, so the hand-off has to log this
    // text and still close the connection.
    co_return base::Fail("http: Server closed");
  }

  HandlePathsResult pathsResult;
  Status frontResult;
  int policyCalls = 0;
  bool gotHandler = false, ruleChecked = false;
  std::string gotBytes;
  int pathsCalls = 0, connectCalls = 0, tunnelCalls = 0;
  std::vector<std::string> gotPaths;
  std::string gotUserAgent, gotDescription;
  std::map<std::string, std::string> gotServiceHeaders;
};

std::shared_ptr<model::policy::Object> Policy(std::vector<std::string> roles) {
  auto p = std::make_shared<model::policy::Object>();
  p->Metadata.Name = "p1";
  model::policy::Access a;
  a.Roles = std::move(roles);
  p->Spec.Access.push_back(std::move(a));
  return p;
}

// A client of role admin refused by a permissive policy that grants only ops, with its backend,
// on a hand-held clock.
struct Bed {
  // The limiter's callback captures this and reads clock, so limiter has to be declared after
  // clock and a Bed must stay at one address. Helpers, decision and Deps() also hold pointers or
  // references into the Bed, which therefore has to outlive whatever uses them.
  Bed()
      : events(AccessEventSettings{.creditsLimiting = false, .keyLimiting = false},
               {"agent-host", "tier-1", "tier.example:443"}),
        limiter(0, 1s, 1s, [this] { return clock.Now(); }) {
    // One end of each pair goes to the proxy and the other to the test: fs is wrapped as the
    // connection's inner stream and c plays the client, while bc becomes the backend connection
    // and b plays the server behind it.
    auto [fs, c] = testing::SocketPair(io.get_executor());
    auto [b, bc] = testing::SocketPair(io.get_executor());
    client = std::move(c);
    backendPeer = std::move(b);
    helpers = std::make_shared<OzkConnHelpers>();
    helpers->limiter = &limiter;
    // The id c1 is what the expected log lines show as "PROXY [c1]".
    conn = std::make_shared<OZKConn>("c1", kClient, "tcp4", kServer, helpers);
    conn->ServiceID = "svc-1";
    conn->SetInner(std::make_shared<TcpConn>(std::move(fs)));
    backend = std::make_shared<TcpConn>(std::move(bc));
    decision = std::make_unique<ConnDecision>(*conn, AuthzContext{&scores});
    ClientIdentity id;
    id.ClientCN = "Orwick Client alice";
    // The role is entered twice, in the list and in the lookup set, and the two have to agree. It
    // must also differ from the ops role granted below, or the client would no longer be one the
    // policy refuses.
    id.ClientRoles.push_back({"admin", 0, ""});
    id.ClientRoleMap.insert("admin");
    decision->SetIdentity(std::move(id));
    // The policy store, the attachment map and the connection name the same policy, pol-1 at
    // version 1, for service svc-1. Changing the id or version in one place means changing it in
    // the others.
    policies.Insert("pol-1", Policy({"ops"}), 1);
    ap.Insert("pol-1", 1, "svc-1", false);
    conn->SetPolicyID("pol-1");
    conn->SetPolicyObj(policies.Get("pol-1").first);
    conn->SetPolicyVersion(1);
    // Makes the policy permissive: the refusal message is set, yet the relay tests expect the
    // session to go through and at most an event to be reported.
    conn->SetPolicyEnabled(false);
    conn->SetPolicyAuthMsg("no role: " + kClient + "->" + kServer);
    hc = model::service::HTTPHealthCheck{};
    hc->Enabled = true;
    hc->Path = "/healthz";
    hc->UserAgent = "ELB-HealthChecker/2.0";
    hc->HTTPS = true;
  }
  // Builds a fresh set of pointers into this Bed, so a test may alter its copy, as the tarpit test
  // does with the session maximum, without touching other calls. A maximum of 0s means that no
  // session timer is armed.
  HandoffDeps Deps() {
    HandoffDeps d;
    d.recheck = RecheckDeps{&scores, &queue, &ap, &policies, &events, &clock};
    d.front = &front;
    d.state = &state;
    d.maximumSessionTimeout = 0s;
    return d;
  }
  // Runs `task` to its end on the hand-held clock.
  template <class F>
  void Run(F task) {
    // The wrapper coroutine sets done after the awaited task returns, and that flag is what stops
    // the simulation. The assertion fails if the task never finishes. Being fatal, it returns from
    // Run alone, so the calling test goes on to its own checks.
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          co_await task();
          done = true;
        },
        asio::detached);
    ASSERT_TRUE(base::testing::RunSimulated(io, clock, [&] { return done; }));
  }
  // A blocking write made outside the io_context. The requests are short enough to sit in the
  // socket's buffer, so it returns before a reader has started.
  void ClientSends(const std::string& bytes) { asio::write(client, asio::buffer(bytes)); }

  // Declared first so that it is destroyed last: the sockets and connections below are bound to
  // its executor.
  asio::io_context io;
  base::ManualClock clock;
  model::TrustScoreMap scores;
  model::AttachPolicyMapInfo ap;
  DecodedPolicyMap policies;
  model::SecurityEventQueue queue{100};
  AccessEvents events;
  RateLimiter limiter;
  OZKProxiedState state;
  FakeFront front;
  tcp::socket client{io}, backendPeer{io};
  std::shared_ptr<OzkConnHelpers> helpers;
  std::shared_ptr<OZKConn> conn;
  ConnPtr backend;
  std::unique_ptr<ConnDecision> decision;
  HealthCheckSettings hc;
};

// Collects bytes until the stream ends. as_tuple delivers the end as an error code instead of an
// exception, and a reset or other error ends the loop in the same way, returning what had arrived
// so far.
Task<std::string> ReadAll(tcp::socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec) co_return out;
  }
}

// Reads `n` bytes from the connection, then (with `check_end`) tells whether it ended right after
// them.
Task<std::pair<std::string, bool>> ReadThenEnd(Conn& c, size_t n, bool check_end) {
  std::string out;
  char buf[64];
  // Each read is capped at what is still missing, so a byte beyond n is left for the end check.
  // For the 71-byte kProbe the first read asks for 64 bytes and, if that is filled, the second for
  // 7. With n at zero the loop is skipped.
  while (out.size() < n) {
    auto r = co_await c.Read({buf, std::min(sizeof buf, n - out.size())});
    if (!r) co_return std::pair{out, true};
    out.append(buf, *r);
  }
  // A client that stays silent without closing would leave the next read waiting, so the end is
  // looked for on request only.
  if (!check_end) co_return std::pair{out, false};
  auto r = co_await c.Read(buf);
  // Just a clean end of stream counts. One more byte, or a different error such as a time-out,
  // gives false.
  co_return std::pair{out, !r && r.error().Is(base::ErrorKind::kEOF)};
}

// Its user agent differs from the one Bed configures in letter case alone, while the path matches
// exactly.
const std::string kProbe =
    "GET /healthz HTTP/1.1\r\nHost: svc\r\nUser-Agent: elb-healthchecker/2.0\r\n\r\n";

// The first bytes decide; whatever came is read again from the connection, also after the end
// of the stream or a time-out.
TEST(Handoffs, PermissiveClassificationTable) {
  struct Case {
    std::string name;
    std::string sent;
    bool closes;  // the client ends its side after sending
    std::vector<std::string> from;
    bool detected;
    std::string log;
  };
  // The path is compared with case and the user agent without. The path is judged first, so the
  // request lacking an agent gets as far as the agent message. An end before the first byte is
  // reported as a path mismatch, whereas an end after "GE" is reported as a read error and silence
  // after "GE" as a time-out. An empty from list places no limit on the client's address.
  const Case cases[] = {
      {"user agent differs in case only", kProbe, true, {}, true, ""},
      {"client inside from_address", kProbe, true, {"10.0.0.0/8"}, true, ""},
      {"path differs in case",
       "GET /HEALTHZ HTTP/1.1\r\nUser-Agent: ELB-HealthChecker/2.0\r\n\r\n",
       true,
       {},
       false,
       "No /healthz: " + kClient + "->" + kServer},
      {"no user agent",
       "GET /healthz HTTP/1.1\r\n\r\n",
       true,
       {},
       false,
       "No UserAgent: ELB-HealthChecker/2.0: " + kClient + "->" + kServer},
      {"two bytes then silence",
       "GE",
       false,
       {},
       false,
       "PROXY Read timed out " + kClient + "->" + kServer},
      {"two bytes then the end",
       "GE",
       true,
       {},
       false,
       "PROXY error " + kClient + "->" + kServer + ": EOF"},
      {"the end before any byte", "", true, {}, false, "No /healthz: " + kClient + "->" + kServer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture and a new Bed for each case keep an earlier case's lines and bytes from
    // satisfying a later one.
    testsupport::LogCapture logs;
    Bed bed;
    bed.hc->FromAddress = c.from;
    if (!c.sent.empty()) bed.ClientSends(c.sent);
    if (c.closes) bed.client.shutdown(tcp::socket::shutdown_send);
    // Starts as the opposite of the expected answer, so a check that never assigned it would fail
    // the comparison.
    bool detected = !c.detected;
    bed.Run([&]() -> Task<void> {
      detected = co_await isPermissiveHealthCheck(*bed.conn, bed.hc, bed.Deps());
    });
    EXPECT_EQ(detected, c.detected);
    std::pair<std::string, bool> replay;
    // A second run on the same connection: the classifier must have put back what it read,
    // including an end of stream it had already met. The case that stays open skips the end check.
    bed.Run(
        [&]() -> Task<void> { replay = co_await ReadThenEnd(*bed.conn, c.sent.size(), c.closes); });
    EXPECT_EQ(replay.first, c.sent);
    if (c.closes) {
      EXPECT_TRUE(replay.second);
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Contains(c.log)) << c.log;
    }
  }
}

TEST(Handoffs, PermissiveClassificationLeavesOtherClientsUntouched) {
  testsupport::LogCapture logs;
  Bed bed;
  // The probe itself would pass, so the address alone decides here. The second entry is one off
  // the client's address.
  bed.hc->FromAddress = {"192.168.0.0/16", "10.1.2.4"};
  const ConnPtr before = bed.conn->Inner();
  bed.ClientSends(kProbe);
  bool detected = true;
  bed.Run([&]() -> Task<void> {
    detected = co_await isPermissiveHealthCheck(*bed.conn, bed.hc, bed.Deps());
  });
  EXPECT_FALSE(detected);
  // The same inner stream is still in place, which shows that the address was rejected without
  // wrapping the connection for replay.
  EXPECT_EQ(bed.conn->Inner(), before);
  EXPECT_TRUE(logs.Contains("Not health check FromAddress: " + kClient + "->" + kServer));
}

// The relay runs either way; only a request that is not the health check is reported.
TEST(Handoffs, PermissiveRelayTable) {
  struct Case {
    std::string sent;
    bool event;
  };
  const Case cases[] = {{kProbe, false}, {"GET /admin HTTP/1.1\r\n\r\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    testsupport::LogCapture logs;
    Bed bed;
    bed.ClientSends(c.sent);
    bed.client.shutdown(tcp::socket::shutdown_send);
    std::string at_backend, at_client;
    asio::co_spawn(
        bed.io,
        [&]() -> Task<void> {
          // The backend answers only after its input ends. The relay must therefore pass on the
          // client's half-close and keep the other direction open, or the answer would never be
          // sent.
          at_backend = co_await ReadAll(bed.backendPeer);
          // The temporary string lives until the whole co_await expression is finished, so the
          // buffer stays valid during the write.
          co_await asio::async_write(bed.backendPeer,
                                     asio::buffer(std::string("HTTP/1.1 200 OK\r\n\r\n")),
                                     asio::use_awaitable);
          bed.backendPeer.close();
        },
        asio::detached);
    asio::co_spawn(
        bed.io, [&]() -> Task<void> { at_client = co_await ReadAll(bed.client); }, asio::detached);
    bed.Run([&]() -> Task<void> {
      co_await ozkServerHandlePermissiveHealthCheck(bed.conn, bed.backend, kClient, bed.helpers,
                                                    bed.decision.get(), bed.hc, bed.Deps());
    });
    EXPECT_EQ(at_backend, c.sent);
    EXPECT_EQ(at_client, "HTTP/1.1 200 OK\r\n\r\n");
    // The relay has returned by now, so an event it raised is already queued. The probe leaves the
    // queue empty, and GET /admin leaves an unauthorized event.
    auto ev = bed.queue.TryReceive();
    EXPECT_EQ(ev.has_value(), c.event);
    if (ev) {
      EXPECT_EQ((*ev)->EventAction, "unauthorized");
    }
    EXPECT_EQ(logs.Contains("PROXY [c1] health check detected " + kClient + "->" + kServer),
              !c.event);
    EXPECT_EQ(bed.clock.Armed(), 0u);  // no session timer without a maximum; re-check gone
    EXPECT_FALSE(logs.Contains("maximum session timeout exceeded"));
  }
}

// The hand-off server mode reaches closes a permissive session at the maximum it was built with,
// and never with zero.
TEST(Handoffs, ServerHandOffsBoundTheRelayByTheirMaximum) {
  for (auto limit : {std::chrono::nanoseconds(20s), std::chrono::nanoseconds(0)}) {
    SCOPED_TRACE(limit.count());
    // Info and up: hours of simulated re-check polling log debug lines faster than a loaded
    // machine may drain them, and a dropped line would read as one never written.
    testsupport::LogCapture logs(base::log::Level::kInfo);
    Bed bed;
    // This entry point is given no HandoffDeps, so the stores, queue, state and clock are hung on
    // the connection's helpers instead.
    bed.helpers->eventChan = &bed.queue;
    bed.helpers->trustScoreMap = &bed.scores;
    bed.helpers->ap = &bed.ap;
    bed.helpers->policies = &bed.policies;
    bed.helpers->accessEvents = &bed.events;
    bed.helpers->clock = &bed.clock;
    bed.helpers->proxied = &bed.state;
    Intake in{bed.conn, std::make_shared<ConnResolution>(), nullptr};
    // The health-check settings travel in the intake's resolution here, not as an argument.
    in.res->HTTPHealthCheck = bed.hc;
    auto handoffs = ServerHandOffs(limit);
    const auto start = bed.clock.Now();
    bool done = false;
    base::ManualClock::time_point done_at;
    asio::co_spawn(
        bed.io,
        [&]() -> Task<void> {
          co_await handoffs->ozkServerHandlePermissiveHealthCheck(in, *bed.decision, bed.backend);
          done = true;
          done_at = bed.clock.Now();
        },
        asio::detached);
    asio::co_spawn(
        bed.io,
        [&]() -> Task<void> {
          (void)co_await ReadAll(bed.backendPeer);
          bed.backendPeer.close();
        },
        asio::detached);
    // Long enough to tell a session without a limit from one that is merely slow: with 20s the
    // hand-off has to be done by the end of it, with zero it has to be still running.
    base::testing::RunSimulatedFor(bed.io, bed.clock, 13h);
    EXPECT_EQ(done, limit != 0s);
    EXPECT_EQ(logs.Contains("PROXY [c1] maximum session timeout exceeded"), limit != 0s);
    if (!done) bed.client.close();  // only the client ends an unbounded session
    ASSERT_TRUE(base::testing::RunSimulated(bed.io, bed.clock, [&] { return done; }));
    if (limit != 0s) {
      // The client sends nothing, so the classification waits out its whole one-second read limit
      // before the session timer starts: 1s + 20s gives 21s exactly.
      EXPECT_EQ(done_at - start, 1s + limit);  // the classification's read, then the session
    }
  }
}

TEST(Handoffs, SessionOutlivingTheMaximumIsClosedThroughTheTarpit) {
  // Info and up: hours of simulated re-check polling log debug lines faster than a loaded
  // machine may drain them, and a dropped line would read as one never written.
  testsupport::LogCapture logs(base::log::Level::kInfo);
  Bed bed;
  // One earlier refusal a while ago: the next one within the limiter's count gives a delay.
  bed.limiter.Inc("default", 1);
  const auto start = bed.clock.Now();
  bed.ClientSends(kProbe);  // the client never ends the session
  std::string at_backend;
  asio::co_spawn(
      bed.io,
      [&]() -> Task<void> {
        at_backend = co_await ReadAll(bed.backendPeer);
        bed.backendPeer.close();  // a server answers the end it is handed by closing
      },
      asio::detached);
  auto deps = bed.Deps();
  deps.maximumSessionTimeout = 20s;
  bed.Run([&]() -> Task<void> {
    co_await ozkServerHandlePermissiveHealthCheck(bed.conn, bed.backend, kClient, bed.helpers,
                                                  bed.decision.get(), bed.hc, deps);
  });
  // A lower bound, because the tarpit delay may add to the 20s maximum.
  EXPECT_GE(bed.clock.Now() - start, 20s);
  EXPECT_EQ(at_backend, kProbe);
  EXPECT_EQ(bed.limiter.CurrentDelay("default"), 5ms);  // the close was counted as a refusal
  logs.Stop();
  EXPECT_TRUE(logs.Contains("PROXY [c1] maximum session timeout exceeded"));
  EXPECT_TRUE(logs.Contains("PROXY [c1] closed connection"));
  // Neither the session timer nor the re-check may stay armed once the hand-off has returned.
  EXPECT_EQ(bed.clock.Armed(), 0u);
  // The client finds its connection closed.
  bed.client.non_blocking(false);
  char b;
  boost::system::error_code ec;
  bed.client.read_some(asio::buffer(&b, 1), ec);
  // The backend sent no answer, so there is no byte to read. An end of stream and a reset both
  // count as closed.
  EXPECT_TRUE(ec);
}

TEST(Handoffs, HealthCheckPathRelayTable) {
  struct Case {
    std::string name;
    bool https;
    std::vector<std::string> from;
    HandlePathsResult result;
    bool served;
    bool front_called;
  };
  // In each result the text names a request that was refused and the number counts those
  // forwarded. Served needs an empty text and a count above zero: {"", 1} passes, while {"GET
  // /other", 1} and {"", 0} do not. The last two cases fail on the https setting and the client
  // address, before the front is asked.
  const Case cases[] = {
      {"forwarded", true, {}, {"", 1}, true, true},
      {"forwarded, then a refused request", true, {"10.0.0.0/8"}, {"GET /other", 1}, false, true},
      {"nothing forwarded", true, {}, {"", 0}, false, true},
      {"other https setting", false, {}, {"", 1}, false, false},
      {"client not listed", true, {"10.1.2.4"}, {"", 1}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    bed.hc->FromAddress = c.from;
    bed.front.pathsResult = c.result;
    auto svc = std::make_shared<model::service::Info>();
    svc->Spec.HTTPSettings.Headers = {{"X-User", "{{.Email.User}}"}};
    bed.conn->SvcInfo = svc;
    bool served = !c.served;
    bed.Run([&]() -> Task<void> {
      served = co_await isHealthCheck(bed.conn, bed.hc, c.https, nullptr, bed.decision.get(),
                                      bed.Deps());
    });
    EXPECT_EQ(served, c.served);
    EXPECT_EQ(bed.front.pathsCalls, c.front_called ? 1 : 0);
    if (c.front_called) {
      EXPECT_EQ(bed.front.gotPaths, std::vector<std::string>{"/healthz"});
      EXPECT_EQ(bed.front.gotUserAgent, "ELB-HealthChecker/2.0");
      EXPECT_EQ(bed.front.gotDescription, kClient + "->" + kServer);
      // The relay withholds the client's values of the headers the service's templates name.
      EXPECT_EQ(bed.front.gotServiceHeaders, svc->Spec.HTTPSettings.Headers);
    }
  }
}

TEST(Handoffs, FrontHandoffsCloseTheConnection) {
  struct Case {
    bool tunnel;
    Status result;
    std::string warning;
  };
  // The two hand-offs word their warnings differently. The last case succeeds, so no warning is
  // looked for, yet the connection must be closed all the same.
  const Case cases[] = {
      {false, base::Fail("backend refused"), "PROXY [c1] l7http.HandleTunnel backend refused"},
      {true, base::Fail("nil websocket handler"),
       "PROXY [c1] failed to handle websocket connection nil websocket handler"},
      {true, Status{}, ""},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture logs;
    Bed bed;
    bed.state.AddConnection(kClient, "127.0.0.1:9999", kServer);
    bed.front.frontResult = c.result;
    // Both hand-offs are run with a null resolution, so they have to manage with the connection
    // alone.
    Intake in{bed.conn, nullptr, nullptr};
    bed.Run([&]() -> Task<void> {
      if (c.tunnel) {
        co_await ServerHandleWebTunnel(in, bed.decision.get(), bed.Deps());
      } else {
        co_await ServerHandleHTTPConnect(in, bed.decision.get(), bed.Deps());
      }
    });
    // Together these two checks show that exactly one front method ran and that it was the one
    // chosen by the case.
    EXPECT_EQ(bed.front.connectCalls + bed.front.tunnelCalls, 1);
    EXPECT_EQ(bed.front.tunnelCalls, c.tunnel ? 1 : 0);
    EXPECT_EQ(bed.clock.Armed(), 0u);  // the re-check ended
    logs.Stop();
    if (!c.warning.empty()) {
      // Exactly one line at warning level: reporting the same failure twice would fail here too.
      EXPECT_EQ(logs.Count(c.warning, base::log::Level::kWarning), 1u);
    }
    EXPECT_TRUE(logs.Contains("PROXY [c1] closed HTTP connection " + kClient));
    bed.client.non_blocking(false);
    char b;
    boost::system::error_code ec;
    bed.client.read_some(asio::buffer(&b, 1), ec);
    EXPECT_TRUE(ec);  // closed
  }
}

// The server certificate store with one service certificate for app.example.com at kServer.
struct CertStore {
  // EXPECT is used because a fatal assertion expands to a return statement that a constructor does
  // not allow.
  CertStore() {
    auto pool = ozkCABundle(ca.cert);
    EXPECT_TRUE(pool);
    store.SetTemplate(ozkBuildConfig(*pool));
  }
  // Kept apart from the constructor so that a test can also have a configured store without a
  // certificate, as the 500 case needs.
  void Add() {
    model::UserProxyCertInfo m;
    m.Server = true;
    m.IP = {kServer};
    m.Cert = leaf.cert;
    m.Priv = leaf.key;
    m.ServiceID = "svc-1";
    m.ServiceName = "web";
    auto c = std::make_shared<model::ContainerEventsInfo>();
    c->ContainerID = "ctr-1";
    m.Container = c;
    auto svc = std::make_shared<model::service::Info>();
    // Must equal the host in the tests' CONNECT line, just as the IP above must equal the
    // connection's server address.
    svc->Spec.Attributes.TLSSNI = {"app.example.com"};
    m.ContainerService = svc;
    auto st = store.AddCertInfo(&m);
    ASSERT_TRUE(st) << st.error().message();
  }
  base::testing::TestPair ca = base::testing::MakeTestPair("Test CA");
  base::testing::TestPair leaf = base::testing::MakeTestPair("app.example.com");
  ServerConfigMap store{nullptr};
};

struct CorsOutcome {
  Result<CORSTLSHandshakeResult> result = base::Fail("not run");
  std::string answer;  // what the client read until the connection closed
};

// Plays both sides of one CONNECT exchange. The client's reader is spawned before the handler runs
// and finishes when the connection closes, so out.answer is the complete reply. With close_after
// false nobody here closes the connection, and the wait at the end succeeds only if the handler
// did so itself.
CorsOutcome RunCors(Bed& bed, const ServerConfigMap& store, const std::string& request,
                    bool close_after) {
  CorsOutcome out;
  bool answered = false;
  bed.ClientSends(request);
  asio::co_spawn(
      bed.io,
      [&]() -> Task<void> {
        out.answer = co_await ReadAll(bed.client);
        answered = true;
      },
      asio::detached);
  bed.Run([&]() -> Task<void> {
    BufferedReader reader(bed.conn->Inner());
    CORSOptions o;
    o.store = &store;
    // The read limit is measured on the simulated clock, so waiting it out costs no real time.
    o.clock = &bed.clock;
    out.result = co_await HandleCORSHTTPConnect(bed.conn, reader, o);
    // The caller's close path.
    if (close_after) (void)bed.conn->Close();
  });
  // Non-fatal because the function returns a value, which rules out ASSERT. The client may still
  // be reading when the handler returns, hence the second wait.
  EXPECT_TRUE(base::testing::RunSimulated(bed.io, bed.clock, [&] { return answered; }));
  return out;
}

TEST(Handoffs, CorsAnswerTable) {
  CertStore certs;
  certs.Add();
  CertStore empty;
  struct Case {
    std::string name;
    std::string request;
    const ServerConfigMap* store;
    std::string answer;
    std::string error;
  };
  const std::string tokens =
      "X-Proxy-Authorization: id-tok\r\nX-Proxy-Authorization-Access: acc-tok\r\n";
  // Each request has one thing wrong and the rest in order, so the status points to a single
  // cause: 401 for a missing token, 400 for an address or request that cannot be parsed, 500 for a
  // store without the certificate. An empty error leaves the message unchecked, as for the bytes
  // that are not HTTP.
  const Case cases[] = {
      {"no access token",
       "CONNECT app.example.com:443 HTTP/1.1\r\nHost: app.example.com:443\r\n"
       "X-Proxy-Authorization: id-tok\r\n\r\n",
       &certs.store, "HTTP/1.1 401 Unauthorized\r\n\r\n", "missing tokens"},
      {"no id token",
       "CONNECT app.example.com:443 HTTP/1.1\r\nX-Proxy-Authorization-Access: a\r\n\r\n",
       &certs.store, "HTTP/1.1 401 Unauthorized\r\n\r\n", "missing tokens"},
      {"host without port", "CONNECT app.example.com HTTP/1.1\r\n" + tokens + "\r\n", &certs.store,
       "HTTP/1.1 400 Bad Request\r\n\r\n", "address app.example.com: missing port in address"},
      {"not HTTP", "\x16\x03\x01 hello\r\n\r\n", &certs.store, "HTTP/1.1 400 Bad Request\r\n\r\n",
       ""},
      {"no certificate", "CONNECT app.example.com:443 HTTP/1.1\r\n" + tokens + "\r\n", &empty.store,
       "HTTP/1.1 500 Internal Server Error\r\n\r\n", "server cert not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    Bed bed;
    auto out = RunCors(bed, *c.store, c.request, true);
    ASSERT_FALSE(out.result);
    if (!c.error.empty()) {
      EXPECT_EQ(out.result.error().message(), c.error);
    }
    EXPECT_EQ(out.answer, c.answer);
  }
}

// A client that never completes its CONNECT request is answered 400 once the read limit passes
// and its connection closed, without the caller's help.
TEST(Handoffs, CorsConnectReadIsBounded) {
  testsupport::LogCapture logs;
  Bed bed;
  CertStore certs;
  const auto start = bed.clock.Now();
  // The request line is complete but the blank line that ends the headers never comes, so the
  // reader keeps waiting. The certificate store can stay empty because the lookup is not reached.
  auto out = RunCors(bed, certs.store, "CONNECT app.example.com:443 HTTP/1.1\r\n", false);
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(out.result.error().Is(base::ErrorKind::kTimeout));
  EXPECT_EQ(out.answer, "HTTP/1.1 400 Bad Request\r\n\r\n");
  EXPECT_GE(bed.clock.Now() - start, kCORSConnectReadTimeout);
}

// The whole pre-handshake: 200, then a TLS session inside the connection with the service
// certificate, and the two tokens.
TEST(Handoffs, CorsPreHandshakeRunsTheInnerSession) {
  testsupport::LogCapture logs;
  Bed bed;
  CertStore certs;
  certs.Add();
  auto client_ctx = NewClientContext("");
  ASSERT_TRUE(client_ctx);
  std::string answer, echoed;
  bool client_done = false;
  // Takes the socket out of the Bed, so ClientSends and bed.client cannot be used from here on.
  auto client = std::make_shared<TcpConn>(std::move(bed.client));
  asio::co_spawn(
      bed.io,
      [&]() -> Task<void> {
        const std::string req =
            "CONNECT app.example.com:443 HTTP/1.1\r\nHost: app.example.com:443\r\n"
            "X-Proxy-Authorization: id-tok\r\nX-Proxy-Authorization-Access: acc-tok\r\n\r\n";
        (void)co_await client->Write(req);
        // Exactly the length of the expected answer: 15 characters of status line and two CRLFs
        // make 19. Reading no further leaves whatever follows to the TLS session on the same
        // connection.
        char buf[19];
        size_t got = 0;
        while (got < sizeof buf) {
          auto r = co_await client->Read({buf + got, sizeof buf - got});
          // Leaving early keeps client_done false, so a failure on the client's side shows up in
          // the wait further down.
          if (!r) co_return;
          got += *r;
        }
        answer.assign(buf, got);
        auto tls = std::make_shared<TlsConn>(bed.io.get_executor(), *client_ctx, client,
                                             TlsConn::Role::kClient, "app.example.com");
        if (!co_await tls->Handshake()) co_return;
        (void)co_await tls->Write(std::string_view("inside"));
        char back[16];
        auto r = co_await tls->Read(back);
        if (r) echoed.assign(back, *r);
        client_done = true;
      },
      asio::detached);
  // Declared outside the coroutine because the TLS connection inside it is examined after the run.
  Result<CORSTLSHandshakeResult> result = base::Fail("not run");
  bed.Run([&]() -> Task<void> {
    BufferedReader reader(bed.conn->Inner());
    CORSOptions o;
    o.store = &certs.store;
    o.clock = &bed.clock;
    result = co_await HandleCORSHTTPConnect(bed.conn, reader, o);
    if (!result) co_return;
    char buf[16];
    // Sends back what it read, which proves that the inner session carries data both ways and not
    // just that the handshake succeeded.
    auto n = co_await result->TLSConn->Read(buf);
    if (n) (void)co_await result->TLSConn->Write(std::string_view(buf, *n));
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->IDToken, "id-tok");
  EXPECT_EQ(result->AccessToken, "acc-tok");
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\n");
  // Run stops once the server side has written its echo. The client may not have read it yet, so
  // the loop is run again before echoed is compared.
  ASSERT_TRUE(base::testing::RunSimulated(bed.io, bed.clock, [&] { return client_done; }));
  EXPECT_EQ(echoed, "inside");
  // SSL_get_certificate returns the certificate this side presents, not the other end's, so the
  // check shows which one the store picked for the session. The pointer is borrowed from the SSL
  // object and must not be freed.
  X509* peer = SSL_get_certificate(result->TLSConn->ssl());
  ASSERT_NE(peer, nullptr);
  // Zeroed so that a subject without a common name reads as an empty string and fails the
  // comparison.
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "app.example.com");
}

}  // namespace
}  // namespace tollgate::proxy

namespace tollgate::proxy {
namespace {

// A hosted web service with layer-7 rules goes to the front with its rule check set, the CORS
// peek's bytes handed on unchanged; anything else never reaches the front.
TEST(Handoffs, HTTPHandOffTable) {
  struct Case {
    std::string name;
    std::string l7;
    bool cors;
    bool front_called;
  };
  // The protocol name is matched without regard to case, as "HTTP" shows. The CORS case sends a
  // GET, so the peek finds no CONNECT and has to give the bytes back.
  const Case cases[] = {
      {"http rules", "http", false, true},
      {"http rules, CORS service, no CONNECT", "HTTP", true, true},
      {"kafka rules", "kafka", false, false},
  };
  const std::string request = "GET /x HTTP/1.1\r\nHost: svc\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    Bed bed;
    bed.helpers->eventChan = &bed.queue;
    bed.helpers->accessEvents = &bed.events;
    // Changes a copy, so the policy object already placed in the store keeps its own protocol
    // setting.
    auto policy = std::make_shared<model::policy::Object>(*bed.conn->PolicyObj());
    policy->Spec.Options.L7Protocol = c.l7;
    bed.conn->SetPolicyObj(policy);
    model::policy::Rules rule;
    // One default rule is enough: it gives the front's rule check something to work on and appears
    // between the brackets in the expected log line.
    bed.conn->SetAuthorizedRules({rule});
    auto svc = std::make_shared<model::service::Info>();
    svc->Spec.Attributes.CorsEnabled = c.cors;
    bed.conn->SvcInfo = svc;
    bed.ClientSends(request);
    Intake in{bed.conn, std::make_shared<ConnResolution>(), nullptr};
    BackendConnFields fields;
    fields.ConnectionID = "c1";
    fields.ClientAddr = kClient;
    fields.ServerAddress = kServer;
    bed.Run([&]() -> Task<void> {
      co_await ozkServerHandleWithPolicyBackendDial(in, *bed.decision, fields, bed.Deps());
    });
    logs.Stop();
    EXPECT_EQ(bed.front.policyCalls, c.front_called ? 1 : 0);
    if (c.front_called) {
      EXPECT_TRUE(bed.front.gotHandler);
      EXPECT_TRUE(bed.front.ruleChecked);
      // The request is 30 bytes and the fake front reads once into 256, so a peek that lost,
      // repeated or split the bytes would show here.
      EXPECT_EQ(bed.front.gotBytes, request);
      EXPECT_TRUE(logs.Contains("PROXY [c1] PCTRL permissive mode http policy " + kClient + " [" +
                                base::PlusV(rule) + "]"));
      EXPECT_TRUE(logs.Contains("PROXY [c1] l7http.HandlePolicy http: Server closed"));
      EXPECT_TRUE(logs.Contains("PROXY [c1] closed HTTP connection " + kClient));
      EXPECT_EQ(bed.clock.Armed(), 0u);  // the re-check ended with the front
    } else {
      // The hand-off still has to return for other protocols, since Run waits for it; this log
      // line is the sign that it took that branch.
      EXPECT_TRUE(logs.Contains("PROXY [c1] should not come here"));
    }
  }
}

}  // namespace
}  // namespace tollgate::proxy
