/*
 * Checks how a server-side connection is judged, relayed and released, from single decisions up to
 * the whole handling of an accepted connection. The table tests call the decision functions on
 * connections that have no socket. Bed starts one relay that is already authorized, while
 * ServerBed runs ServerModeHandleConn against a loopback listener with the shared services filled
 * in. Both beds drive their coroutines on one io_context and a manual clock, so waits for
 * re-checks and tarpits take simulated time. A ServerBed test normally calls Serve, swaps helpers
 * or records if it needs to, then Accept, Talk and Run, and only afterwards reads the flags,
 * events and counters.
 */
#include "proxy/server_mode.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "base/clock_testing.h"
#include "base/gotime.h"
#include "base/json.h"
#include "base/x509_testing.h"
#include "netfilter/breaker.h"
#include "proxy/link_record.h"
#include "proxy/peek.h"
#include "proxy/resolve.h"
#include "proxy/service_directory.h"
#include "proxy/server_tls.h"
#include "proxy/testing.h"
#include "proxy/tls_stream.h"
#include "proxy/tracking.h"
#include "support/log_capture.h"

namespace tollgate::proxy::server_mode_test {
namespace {

using namespace std::chrono_literals;
using model::policy::Object;

// Built from the same addresses that Conn passes to OZKConn. If one changes without the other, the
// message comparisons in both verdict tables fail.
const std::string kCS = ": 10.0.0.5:4000->10.1.2.3:443";

// Sets only the policy ID and the two flags, with no policy object and no inner connection, so it
// suits functions that judge from the connection's fields. A test that needs the object sets it
// itself, as the AuthorizedMsg test does.
std::unique_ptr<OZKConn> Conn(std::string policy_id, bool enforcing, bool exception) {
  auto c = std::make_unique<OZKConn>("c1", "10.0.0.5:4000", "tcp4", "10.1.2.3:443");
  c->SetPolicyID(std::move(policy_id));
  c->SetPolicyEnabled(enforcing);
  c->SetServerException(exception);
  return c;
}

// The message does not always show the verdict: under an enforcing policy a source-IP exception
// turns authorized from false to true, yet the text stays "Non-TLS Connection". The exception is
// named only when the policy is permissive. With no policy attached the connection is authorized
// even though enforcing is set.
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

// The rows follow an order of precedence. An authorized verdict relays at once; otherwise
// enforcing leads to blocked, or to health check served if one was answered. Under a permissive
// policy a verdict with an error still blocks, and only then does the HTTPS health-check flag
// choose between the two permissive outcomes.
TEST(ServerMode, TlsVerdictTable) {
  struct Case {
    std::string name;
    bool authorized;
    std::string reason;
    bool erred, enforcing, https, served;
    TlsOutcome outcome;
    std::string message;
  };
  const Case cases[] = {
      {"authorized", true, "Authorized TLS Connection", false, true, false, false,
       TlsOutcome::kRelay, "Authorized TLS Connection" + kCS},
      {"authorized, empty reason", true, "", false, true, false, false, TlsOutcome::kRelay,
       "Authorized" + kCS},
      {"enforcing, health check answered", false, "no role", false, true, true, true,
       TlsOutcome::kHealthCheckServed, "no role" + kCS},
      {"enforcing", false, "no role", false, true, true, false, TlsOutcome::kBlocked,
       "no role" + kCS},
      {"permissive, erred", false, "bad", true, false, true, false,
       TlsOutcome::kBlockedDespitePermissive,
       "bad" + kCS + " -- blocking despite permissive mode policy attachment"},
      {"permissive, HTTPS health check", false, "no role", false, false, true, false,
       TlsOutcome::kPermissiveHealthCheck, "no role" + kCS},
      {"permissive", false, "no role", false, false, false, false, TlsOutcome::kPermissive,
       "no role" + kCS},
  };
  for (const auto& c : cases) {
    auto conn = Conn("pol-1", c.enforcing, false);
    // The third member is the error and starts out empty. Only the "permissive, erred" row fills
    // it, which separates a failed handshake from a plain refusal such as "no role".
    Verdict v{c.authorized, c.reason, {}};
    if (c.erred) v.err = base::Fail("handshake failed");
    // "Authorized" is the fallback text for an authorized verdict whose reason is empty, so that
    // row expects "Authorized" plus the addresses. The https and served flags are plain inputs
    // here, so no health check has to run.
    const TlsDecision d = DecideTLS(*conn, v, "Authorized", c.https, c.served);
    EXPECT_EQ(d.outcome, c.outcome) << c.name;
    EXPECT_EQ(d.decision.authorized, c.authorized) << c.name;
    EXPECT_EQ(d.decision.message, c.message) << c.name;
  }
}

// Both choices depend on the order in which their conditions are tested, so several rows set more
// than one condition at once to pin which one wins.
TEST(ServerMode, DispatchAndRelayChoice) {
  struct DispatchCase {
    bool connect, tunnel;
    std::string l7;
    bool rules, oidc;
    Dispatch want;
  };
  // CONNECT beats the web tunnel, which beats the protocol. For HTTP, written in either case,
  // rules or OIDC alone is enough for the front; with neither, as in {false, false, "http", false,
  // false}, the handler dials the backend itself. Kafka takes its own dial even with both set.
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
  // An exception wins even over Kafka with rules. Without rules or OIDC the protocol is ignored
  // and the plain fuse is chosen. "Http" with rules counts as misrouted, because ChooseDispatch
  // sends that combination to the HTTP front before a relay is picked. Kafka with OIDC but no
  // rules falls back to the fuse without L7.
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

// One access entry holds all the given roles. The metadata name is the same for each document, so
// tests tell policies apart by the ID and version used when inserting them.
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
  // Each SocketPair gives two connected ends. The proxy side gets fs as the client's connection
  // and bc as the backend's, while the test keeps the opposite ends in client and backendPeer and
  // plays both parties.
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
    // The identity is written by hand in place of one read from a certificate. The role goes into
    // both the list and the role map, so the two agree.
    ClientIdentity id;
    id.ClientCN = "Orwick Client alice";
    id.ClientRoles.push_back({"admin", 0, ""});
    id.ClientRoleMap.insert("admin");
    decision->SetIdentity(std::move(id));
    // Policy map, attachment and connection all start at version 1, so the running session and the
    // shared maps agree until a test inserts a newer version.
    policies.Insert("pol-1", Policy({"admin"}), 1);
    ap.Insert("pol-1", 1, "svc-1", true);
    conn->SetPolicyID("pol-1");
    conn->SetPolicyObj(policies.Get("pol-1").first);
    conn->SetPolicyVersion(1);
    conn->SetPolicyEnabled(true);
    // Runs after the identity and the policy are in place, since it works out authorizations from
    // them. The check that follows makes sure the session starts out authorized, so a later
    // refusal must come from a change the test made. EXPECT_TRUE is used because ASSERT_TRUE does
    // not compile in a constructor.
    decision->ComputeAuthorizations();
    EXPECT_TRUE(decision->CheckAuthorization());
  }
  // The struct is returned by value but holds raw pointers into the bed, so the bed has to outlive
  // the relay that uses it.
  RelayDeps Deps() {
    RelayDeps d;
    d.recheck = RecheckDeps{&scores, &queue, &ap, &policies, &events, &clock};
    d.state = &state;
    return d;
  }
  // Only queues the relay; nothing runs until the test polls or runs io. The done flag is set
  // after the relay's coroutine has returned, so waiting for it also waits for the relay's own
  // shutdown.
  void Start() {
    asio::co_spawn(io, [this]() -> Task<void> {
      co_await ozkServerHandleWithPolicy(conn, backend, decision.get(), Deps());
      done = true;
    }, asio::detached);
  }

  // Declared first so that it is destroyed last: the sockets and connections below are bound to it
  // and must go before it does.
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

// Collects bytes until the first error, which may be a normal end of stream or a reset; callers
// cannot tell which. Bytes are appended before the error is looked at, so nothing read is dropped.
// The socket is taken by reference and must stay alive until the coroutine ends.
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

// Covers a session that ends by itself: the half-close has to travel through the relay to the
// backend, and the backend's close has to travel back to the client.
TEST(ServerMode, RelayEndsItsRecheck) {
  Bed bed;
  bed.Start();
  std::string atBackend, atClient;
  bool clientDone = false;
  asio::co_spawn(bed.io, [&]() -> Task<void> {
    // The temporary string stays alive across the suspension because it belongs to the full
    // expression that contains the co_await. Building the buffer from it in an earlier statement
    // would leave the buffer dangling.
    co_await asio::async_write(bed.client, asio::buffer(std::string("ping")), asio::use_awaitable);
    // Ends only the sending direction, so the client can still read the reply. Without it the
    // backend's ReadAll would not return and "pong" would not be sent.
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
  // Waits for both flags, since the relay's end and the client's last read may come in either
  // order.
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
  // Runs what is ready without moving the clock, so the relay has started under version 1 before
  // the policy changes.
  bed.io.poll();
  // Version 2 grants only "ops" while the client holds "admin", so the next re-check finds no
  // matching role.
  bed.policies.Insert("pol-1", Policy({"ops"}), 2);
  // The client never ends the session: only the re-check can. The backend answers the end it
  // is handed by closing, as servers do.
  std::string atBackend;
  asio::co_spawn(bed.io, [&]() -> Task<void> {
    atBackend = co_await ReadAll(bed.backendPeer);
    bed.backendPeer.close();
  }, asio::detached);
  ASSERT_TRUE(base::testing::RunSimulated(bed.io, bed.clock, [&] { return bed.done; }));
  // Equality shows that the first re-check after the change closes the session, and that the
  // shutdown adds no simulated delay of its own.
  EXPECT_EQ(bed.clock.Now() - start, kRecheckInterval);
  auto ev = bed.queue.TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->EventAction, "unauthorized");
  EXPECT_EQ(bed.clock.Armed(), 0u);
}

// --- the whole handling of one accepted connection ----------------------------------------------

class Services : public ServiceInfoer {
 public:
  // Keyed by service ID. The records are const, so a test that needs other settings builds a new
  // Info and replaces the entry.
  std::map<std::string, std::shared_ptr<const model::service::Info>> infos;
  std::pair<std::vector<std::shared_ptr<const model::service::Info>>,
            std::vector<std::shared_ptr<const model::service::OIDCClientInfo>>>
  CandidateServiceInfo(const std::string&) const override {
    // Offers no candidates; the tests fill the candidate maps of ConnResolution directly instead.
    return {};
  }
  std::pair<std::shared_ptr<const model::service::Info>,
            std::shared_ptr<const model::service::OIDCClientInfo>>
  GetSvcOIDC(const std::string& id) const override {
    // An unknown ID gives a null record, which is how the "service without a record" case arises.
    // The OIDC half is null for known IDs too.
    auto it = infos.find(id);
    return {it == infos.end() ? nullptr : it->second, nullptr};
  }
};

class CountingStatsd : public testing::FakeStatsd {
 public:
  std::vector<std::string> incrs;  // "name tag"
  // Keeps only the first tag, which is enough for the service_id comparison. A call without tags
  // is stored as the name followed by a space, so it still differs from a tagged one.
  Status Incr(std::string_view name, const base::statsd::Tags& tags, double) override {
    incrs.push_back(std::string(name) + " " + (tags.empty() ? "" : tags[0]));
    return {};
  }
};

class Callback : public ProxyCallback {
 public:
  std::vector<std::string> deleted;
  // Drops the link; OrderedCallback overrides this where a test needs to see what was recorded.
  Task<void> RecordConn(ProxiedLink) override { co_return; }
  void DeleteConn(const std::string& tuple) override { deleted.push_back(tuple); }
  std::vector<std::string> RolesFromServiceAccount(const std::string&) override { return {}; }
};

// Selects what Accept puts under the connection: the bare TCP connection, one wrapped in a
// ReplayConn, or a server-side TlsConn.
enum class Kind { kRaw, kPeeked, kTLS };

// One connection accepted for a service at a loopback "backend", with every shared service of
// the listener in reach, on a hand-held clock. The tarpit is primed so that a refusal is held.
struct ServerBed {
  explicit ServerBed(bool backend_listens = true) {
    backend.open(tcp::v4());
    // Port 0 lets the system pick a free port, so the address text has to be read back after the
    // bind. That text then serves as the connection's destination, as the default key in Serve and
    // as the address in expected events.
    backend.bind({asio::ip::make_address("127.0.0.1"), 0});
    server = EndpointText(backend.local_endpoint());
    if (backend_listens) {
      backend.listen();
    } else {
      backend.close();  // the port stays unused: a dial there is refused
    }
    // Counts hits on both sides of a two-second step, so the limiter, built with a limit argument
    // of 1 and one-second durations, is already loaded when a test's connection arrives. The step
    // works because the limiter reads its time from the bed's clock.
    limiter.Inc("default", 10);
    clock.Advance(2s);
    limiter.Inc("default", 10);

    auto info = std::make_shared<model::service::Info>();
    info->Metadata.Name = "svc-one";
    services.infos["svc-1"] = info;

    // Most entries are raw pointers to members of this bed, so the bed must outlive the handling.
    // The result is kept as a pointer to const: a test that needs a different helper copies the
    // struct and replaces the pointer.
    auto h = std::make_shared<OzkConnHelpers>();
    h->eventChan = &queue;
    h->cb = &cb;
    h->breaker = breaker;
    h->limiter = &limiter;
    h->dstTrack = &dst;
    h->svcInfoer = &services;
    h->ap = &ap;
    h->trustScoreMap = &scores;
    h->statsdClient = statsd;
    h->tarpit = &tarpit;
    h->accessEvents = &events;
    h->policies = &policies;
    h->proxied = &state;
    h->clock = &clock;
    helpers = h;
  }

  // The service "svc-1" at the backend's address (or under a server name), under `policy`
  // ("" for none).
  void Serve(std::string policy, bool enforcing, std::string key = "",
             std::shared_ptr<Object> doc = nullptr) {
    // An empty key means the backend's own address. The TLS test passes a server name instead, and
    // all the candidate maps below then use that name.
    if (key.empty()) key = server;
    auto& c = res->cand;
    c.ServiceIDs[key] = "svc-1";
    c.ServiceNames[key] = "svc-one";
    // Without a policy only the service ID and name are set, which is the state behind the "no
    // policy" cases.
    if (policy.empty()) return;
    // A document given by the caller replaces the default, which grants "admin". The policy map,
    // the attachment and the candidate maps get the same version and enforcing flag, so the first
    // decision and a later re-check start from the same state.
    policies.Insert(policy, doc ? doc : Policy({"admin"}), 1);
    ap.Insert(policy, 1, "svc-1", enforcing);
    c.PolicyID[key] = policy;
    c.PolicyEnabled[key] = enforcing;
    c.PolicyObj[key] = policies.Get(policy).first;
    c.PolicyVersion[key] = 1;
  }

  // Builds the proxy's side of one connection and queues its handling. The helpers are handed over
  // here, so a test has to replace them before this call.
  void Accept(Kind kind, bool exception = false, SslCtxPtr ctx = nullptr) {
    auto [fs, cl] = testing::SocketPair(io.get_executor());
    client = std::move(cl);
    auto conn = std::make_shared<OZKConn>("c1", "10.0.0.5:4000", "tcp4", server);
    conn->SetServerException(exception);
    conn->SetHelper(helpers);
    auto tcp_conn = std::make_shared<TcpConn>(std::move(fs));
    Intake in{conn, res, nullptr};
    // A shared_ptr with a custom deleter runs that deleter even though the pointer is null. The
    // flag therefore turns true exactly when the last copy of the hold goes, which may be later
    // than the end of the handling's task.
    in.hold = std::shared_ptr<void>(nullptr, [this](void*) { released = true; });
    switch (kind) {
      case Kind::kRaw:
        conn->SetInner(tcp_conn);
        break;
      case Kind::kPeeked:
        conn->SetInner(std::make_shared<peek::ReplayConn>("", tcp_conn));
        break;
      case Kind::kTLS: {
        // A fresh server context has no certificate, so a handshake on it cannot succeed. The
        // failing TLS rows rely on this default, while the successful session passes its own
        // context.
        if (!ctx) ctx = SslCtxPtr(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        // The same TlsConn is both the intake's tls member and the connection's inner stream, so
        // the handshake and the later relay act on one TLS state.
        in.tls = std::make_shared<TlsConn>(io.get_executor(), ctx, tcp_conn,
                                           TlsConn::Role::kServer);
        conn->SetInner(in.tls);
        break;
      }
    }
    asio::co_spawn(io, [this, in = std::move(in)]() mutable -> Task<void> {
      co_await ServerModeHandleConn(std::move(in));
      // Marks the end of the handling's task, not of the session: the idle relay test shows a
      // session still open after this is set.
      done = true;
    }, asio::detached);
  }

  // The client sends "ping" and its end; the backend, when reached, answers "pong". The proxy
  // may have closed the client's connection before it writes.
  void Talk() {
    asio::co_spawn(io, [this]() -> Task<void> {
      co_await asio::async_write(client, asio::buffer(std::string("ping")),
                                 asio::as_tuple(asio::use_awaitable));
      boost::system::error_code ignored;
      // The overload with an error code is used because shutdown may fail once the proxy has
      // closed the connection, and the throwing form would end the coroutine before clientDone is
      // set.
      client.shutdown(tcp::socket::shutdown_send, ignored);
      atClient = co_await ReadAll(client);
      clientDone = true;
    }, asio::detached);
    asio::co_spawn(io, [this]() -> Task<void> {
      // On a closed acceptor this fails and the coroutine simply ends. If the proxy does not dial,
      // the accept stays pending, which is why Run does not wait for it.
      auto [ec, peer] = co_await backend.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      atBackend = co_await ReadAll(peer);
      co_await asio::async_write(peer, asio::buffer(std::string("pong")), asio::use_awaitable);
      peer.close();
    }, asio::detached);
  }

  // Needs a client coroutine that sets clientDone, from Talk or from the test itself; otherwise
  // the condition cannot come true.
  bool Run() {
    const auto start = clock.Now();
    const bool ok = base::testing::RunSimulated(io, clock, [&] { return done && clientDone; });
    // Compares simulated time, so it is true only if the clock had to move before both flags were
    // set. In the refusal tests that movement is the tarpit's wait.
    held = clock.Now() != start;
    return ok;
  }

  // Copies the list under the same mutex that the removal callback takes when it appends.
  std::vector<std::string> Removed() {
    std::lock_guard l(mu);
    return removed;
  }

  asio::io_context io;
  base::ManualClock clock;
  model::SecurityEventQueue queue{100};
  AccessEvents events{AccessEventSettings{.creditsLimiting = false, .keyLimiting = false},
                      {"agent-host", "tier-1", "tier.example:443"}};
  model::TrustScoreMap scores;
  model::AttachPolicyMapInfo ap;
  DecodedPolicyMap policies;
  OZKProxiedState state;
  // Members are initialized in the order they are declared, so the clock must come before the
  // limiter that reads it, and the limiter before the tarpit that refers to it.
  RateLimiter limiter{1, 1s, 1s, [this] { return clock.Now(); }};
  Tarpit tarpit{limiter, 10, &clock};
  std::mutex mu;
  std::vector<std::string> removed;
  // The callback uses mu and removed, which are declared above it and so are still alive while
  // this member is being destroyed.
  DstTrack dst{io.get_executor(), kDstRemovalDelay, [this](const std::string& key) {
                 std::lock_guard l(mu);
                 removed.push_back(key);
               }};
  std::shared_ptr<netfilter::Breaker> breaker = std::make_shared<netfilter::Breaker>(
      io.get_executor(), netfilter::Config{.MaxFailures = 1},
      netfilter::BreakerOptions{.visibility_only = true});
  Services services;
  std::shared_ptr<CountingStatsd> statsd = std::make_shared<CountingStatsd>();
  Callback cb;
  // Shared with the intake. Tests edit its candidate maps before they run the io_context, since
  // the handling looks the service up there.
  std::shared_ptr<ConnResolution> res = std::make_shared<ConnResolution>();
  std::shared_ptr<const OzkConnHelpers> helpers;
  tcp::acceptor backend{io};
  std::string server;
  tcp::socket client{io};
  std::string atClient, atBackend;
  bool done = false, clientDone = false, held = false;
  bool released = false;  // the listener's hold on the connection went
};

// Joins the action and the message stored in the event's JSON, so one comparison covers both. JSON
// that cannot be decoded gives a marker that matches no expected text. The pointer is dereferenced
// unchecked, so callers must pass an event they received.
std::string EventText(const model::SecurityEventPtr& ev) {
  model::ServiceAccessInfo rec;
  if (!base::json::Unmarshal(ev->EventJSON, rec)) return "<bad event>";
  return ev->EventAction + " " + rec.AuthMessage;
}

TEST(ServerModeHandleConn, DecidesPlainAndFailedTlsConnections) {
  struct Case {
    std::string name;
    Kind kind;
    std::string policy;
    bool enforcing, exception;
    bool relayed;
    std::string event;  // "" for none; the addresses are appended
  };
  // An authorized connection without a policy is not reported; a TLS connection whose
  // handshake failed never learnt its service.
  const Case cases[] = {
      {"no policy", Kind::kRaw, "", false, false, true, ""},
      {"raw, enforcing", Kind::kRaw, "pol-1", true, false, false,
       "unauthorized Non-TLS Connection"},
      {"raw, enforcing, source-IP exception", Kind::kRaw, "pol-1", true, true, true,
       "authorized Non-TLS Connection"},
      {"peeked, enforcing", Kind::kPeeked, "pol-1", true, false, false,
       "unauthorized Non-TLS Connection"},
      {"peeked, permissive", Kind::kPeeked, "pol-1", false, false, true,
       "unauthorized Non-TLS Connection and Not Server IP Exception"},
      // A handshake that fails is an undecided connection: refused without an event, even
      // under a permissive policy.
      {"TLS handshake fails, permissive", Kind::kTLS, "pol-1", false, false, false, ""},
      {"TLS handshake fails, enforcing", Kind::kTLS, "pol-1", true, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bed for each row keeps events, counters and limiter state from leaking into the next
    // case.
    ServerBed bed;
    bed.Serve(c.policy, c.enforcing);
    bed.Accept(c.kind, c.exception);
    bed.Talk();
    ASSERT_TRUE(bed.Run());
    // Checks both directions: a refused connection must neither reach the backend nor send
    // anything back to the client.
    EXPECT_EQ(bed.atBackend, c.relayed ? "ping" : "");
    EXPECT_EQ(bed.atClient, c.relayed ? "pong" : "");
    if (!c.relayed) {
      EXPECT_TRUE(bed.held) << "a refusal waits in the tarpit";
    }
    auto ev = bed.queue.TryReceive();
    if (c.event.empty()) {
      EXPECT_FALSE(ev);
    } else {
      EXPECT_EQ(ev ? EventText(*ev) : "<none>", c.event + ": 10.0.0.5:4000->" + bed.server);
    }
    const std::string tag = c.kind == Kind::kTLS ? "none" : "svc-1";
    // Comparing the whole vector shows that each connection is counted exactly once, whether it
    // was relayed or refused.
    EXPECT_EQ(bed.statsd->incrs, std::vector<std::string>{"orwick.connections service_id:" + tag});
    EXPECT_TRUE(bed.state.DumpInfo().empty()) << "both sides closed";
  }
}

// A plain session is re-decided as plain: once its attachment turns enforcing, the re-check
// refuses it as a non-TLS connection (not as a TLS client without roles) and closes it.
TEST(ServerModeHandleConn, RecheckJudgesAPlainSessionAsNonTLS) {
  ServerBed bed;
  bed.Serve("pol-1", /*enforcing=*/false);
  bed.Accept(Kind::kPeeked);
  // The client writes but does not shut down its sending side, so the session stays open until the
  // proxy closes it. The backend's ReadAll returns for the same reason.
  asio::co_spawn(
      bed.io,
      [&]() -> Task<void> {
        co_await asio::async_write(bed.client, asio::buffer(std::string("ping")),
                                   asio::use_awaitable);
        bed.atClient = co_await ReadAll(bed.client);
        bed.clientDone = true;
      },
      asio::detached);
  asio::co_spawn(
      bed.io,
      [&]() -> Task<void> {
        auto [ec, peer] = co_await bed.backend.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        bed.atBackend = co_await ReadAll(peer);
        peer.close();
      },
      asio::detached);
  // Waits for the event of the first, permissive decision before the attachment changes, so the
  // two events cannot be mixed up.
  ASSERT_TRUE(base::testing::RunSimulated(bed.io, bed.clock, [&] { return bed.queue.size() > 0; }));
  auto ev = bed.queue.TryReceive();
  ASSERT_TRUE(ev);
  const std::string addresses = ": 10.0.0.5:4000->" + bed.server;
  EXPECT_EQ(EventText(*ev),
            "unauthorized Non-TLS Connection and Not Server IP Exception" + addresses);

  // Keeps the policy and its version and flips only the enforcing flag, so the re-check has to
  // notice the attachment itself and not just a newer version.
  bed.ap.Insert("pol-1", 1, "svc-1", /*enforcing=*/true);
  ASSERT_TRUE(bed.Run());
  EXPECT_EQ(bed.atBackend, "ping");
  ev = bed.queue.TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(EventText(*ev), "unauthorized Non-TLS Connection" + addresses);
  EXPECT_FALSE(bed.queue.TryReceive());
}

TEST(ServerModeHandleConn, SourceIPExceptionReachesATlsBackendInPlain) {
  ServerBed bed;
  auto info = std::make_shared<model::service::Info>();
  // The record asks for TLS to the backend while the listener speaks plain TCP, so "pong" can come
  // back only if the excepted connection is dialed in plain.
  info->Spec.Backend.BackendTarget.TLS = true;
  bed.services.infos["svc-1"] = info;
  // No backend TLS contexts: an attempt at backend TLS would end the connection.
  bed.Serve("pol-1", true);
  bed.Accept(Kind::kRaw, /*exception=*/true);
  bed.Talk();
  ASSERT_TRUE(bed.Run());
  EXPECT_EQ(bed.atBackend, "ping");
  EXPECT_EQ(bed.atClient, "pong");
}

// A connection's log shows the service record it was served by, also after that record was
// replaced by another, which the allocator often puts where the freed one was.
TEST(ServerModeHandleConn, LogsTheServiceRecordOfItsOwnConnection) {
  for (const std::string name : {"first-name", "second-name", "second-name-again"}) {
    SCOPED_TRACE(name);
    ServerBed bed;
    auto info = std::make_shared<model::service::Info>();
    info->Metadata.Name = name;
    bed.services.infos["svc-1"] = info;
    bed.Serve("", false);
    testsupport::LogCapture log;
    bed.Accept(Kind::kRaw);
    bed.Talk();
    ASSERT_TRUE(bed.Run());
    log.Stop();
    // The space after the name matters: without it, a search for "second-name" would also match
    // "second-name-again". Expecting exactly one hit also catches a record logged twice.
    EXPECT_EQ(log.Count("service info {Kind: APIVersion: Type: Metadata:{Name:" + name + " "), 1u);
  }
}

TEST(ServerModeHandleConn, UnknownServiceIsCountedAndTarpitted) {
  struct Case {
    std::string name;
    std::string serviceID;
    std::string tag;
  };
  const Case cases[] = {
      {"empty service ID", "", "service_id:none"},
      {"service without a record", "svc-gone", "service_id:svc-gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerBed bed;
    // Serve is not called, so an empty ID leaves the candidate maps without an entry at all, while
    // "svc-gone" names a service that the directory lacks. Both are refused after a wait and
    // without an event, but the counter's tag tells them apart.
    if (!c.serviceID.empty()) bed.res->cand.ServiceIDs[bed.server] = c.serviceID;
    bed.Accept(Kind::kRaw);
    bed.Talk();
    ASSERT_TRUE(bed.Run());
    EXPECT_EQ(bed.atBackend, "");
    EXPECT_TRUE(bed.held);
    EXPECT_FALSE(bed.queue.TryReceive());
    EXPECT_EQ(bed.statsd->incrs, std::vector<std::string>{"orwick.connections " + c.tag});
  }
}

// A failed dial is held against the backend unless the connection was matched by SNI and has more
// than one candidate. Two candidates without SNI still count, as does SNI with a single one.
TEST(ServerModeHandleConn, FailedDialReachesTheBreakerUnlessSNIHasOtherCandidates) {
  struct Case {
    std::string name;
    bool sni;
    int candidates;
    bool breaker;
  };
  const Case cases[] = {
      {"SNI, two candidates", true, 2, false},
      {"SNI, one candidate", true, 1, true},
      {"no SNI, two candidates", false, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerBed bed(/*backend_listens=*/false);
    bed.Serve("", false);
    bed.res->cand.IsSNIs[bed.server] = c.sni;
    // One more entry in ServiceIDs is what makes a second candidate; the service it names needs no
    // record here.
    if (c.candidates == 2) bed.res->cand.ServiceIDs["other.example"] = "svc-2";
    bed.Accept(Kind::kRaw);
    bed.Talk();
    ASSERT_TRUE(bed.Run());
    // The client's connection is closed at once: no tarpit for a backend that failed.
    EXPECT_EQ(bed.atClient, "");
    EXPECT_FALSE(bed.held);
    EXPECT_EQ(bed.breaker->Records(), c.breaker ? 1u : 0u);
    // The destination is released at once, not after the usual delay.
    ASSERT_TRUE(base::testing::RunSimulated(bed.io, bed.clock,
                                            [&] { return !bed.Removed().empty(); }));
    EXPECT_EQ(bed.Removed(), std::vector<std::string>{bed.server});
    EXPECT_EQ(bed.dst.Count(bed.server), 0);
    EXPECT_EQ(bed.statsd->incrs,
              std::vector<std::string>{"orwick.connections service_id:svc-1"});
  }
}

// Separates two steps of the release: the destination's count drops to zero when the session ends,
// while the removal of its key waits for a delay. A failed dial, by contrast, removes the key at
// once.
TEST(ServerModeHandleConn, RelayedConnectionReleasesItsDestinationLater) {
  ServerBed bed;
  bed.Serve("", false);
  bed.Accept(Kind::kRaw);
  bed.Talk();
  ASSERT_TRUE(bed.Run());
  EXPECT_EQ(bed.atClient, "pong");
  EXPECT_EQ(bed.dst.Count(bed.server), 0);
  // Plain connections are not recorded as links, so nothing is deleted either.
  EXPECT_TRUE(bed.cb.deleted.empty());
  EXPECT_TRUE(bed.Removed().empty()) << "the delayed removal has not come yet";
}

TEST(ServerModeHandleConn, IdleRelayOutlivesItsTaskAndClosesWhenItEnds) {
  ServerBed bed;
  bed.Serve("", false);
  bed.Accept(Kind::kRaw);
  // Kept outside the accepting coroutine so that the socket stays open after that coroutine
  // returns. It is optional because there is no socket until the accept succeeds.
  std::optional<tcp::socket> peer;
  asio::co_spawn(bed.io, [&]() -> Task<void> {
    auto [ec, p] = co_await bed.backend.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) peer.emplace(std::move(p));
  }, asio::detached);
  // Once the relay runs, the handling's task is gone while the session stays open.
  ASSERT_TRUE(base::testing::RunSimulated(
      bed.io, bed.clock, [&] { return bed.done && peer.has_value(); }, 10s));
  // The session still holds the listener's slot and its destination count although the task is
  // gone, so limits based on them keep counting idle sessions.
  EXPECT_FALSE(bed.released);
  EXPECT_EQ(bed.dst.Count(bed.server), 1);

  asio::co_spawn(bed.io, [&]() -> Task<void> {
    co_await asio::async_write(bed.client, asio::buffer(std::string("ping")),
                               asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    bed.client.shutdown(tcp::socket::shutdown_send, ignored);
    bed.atClient = co_await ReadAll(bed.client);
    bed.clientDone = true;
  }, asio::detached);
  asio::co_spawn(bed.io, [&]() -> Task<void> {
    bed.atBackend = co_await ReadAll(*peer);
    co_await asio::async_write(*peer, asio::buffer(std::string("pong")), asio::use_awaitable);
    peer->close();
  }, asio::detached);
  // Waits for the hold to go instead of done, which was already true before the exchange began.
  ASSERT_TRUE(
      base::testing::RunSimulated(bed.io, bed.clock, [&] { return bed.clientDone && bed.released; }));
  EXPECT_EQ(bed.atBackend, "ping");
  EXPECT_EQ(bed.atClient, "pong");
  EXPECT_EQ(bed.dst.Count(bed.server), 0);
  EXPECT_EQ(bed.statsd->incrs,
            std::vector<std::string>{"orwick.connections service_id:svc-1"});
}

// A service that needs a hand-off is refused when its slot in HandOffs is empty: the backend is
// not dialed, nothing is reported and the client is not made to wait. Plugging the web tunnel's
// slot turns the same service into a served, reported connection.
TEST(ServerModeHandleConn, ServicesOfMissingHandOffsAreRefused) {
  struct Case {
    std::string name;
    bool httpConnect, webTunnel;
    std::string l7;
    bool plugged;
  };
  const Case cases[] = {
      {"HTTP CONNECT service", true, false, "", false},
      {"web tunnel", false, true, "", false},
      {"web tunnel, plugged", false, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerBed bed;
    auto info = std::make_shared<model::service::Info>();
    info->Spec.Backend.HttpConnect = c.httpConnect;
    info->Spec.Attributes.WebTunnel = c.webTunnel;
    bed.services.infos["svc-1"] = info;
    bool handedOff = false;
    if (c.plugged) {
      auto ho = std::make_shared<HandOffs>();
      ho->ServerHandleWebTunnel = [&](Intake&, ConnDecision&) -> Task<void> {
        handedOff = true;
        co_return;
      };
      // Copying keeps the pointers to the bed's services and changes only the hand-offs.
      auto h = std::make_shared<OzkConnHelpers>(*bed.helpers);
      h->handOffs = ho;
      bed.helpers = h;
    }
    // Permissive, so that a served connection is reported.
    bed.Serve("pol-1", false);
    bed.Accept(Kind::kRaw);
    bed.Talk();
    ASSERT_TRUE(bed.Run());
    EXPECT_EQ(handedOff, c.plugged);
    EXPECT_EQ(bed.atBackend, "");
    EXPECT_FALSE(bed.held) << "not the client's fault";
    // Reported only when it was served.
    EXPECT_EQ(bed.queue.TryReceive().has_value(), c.plugged);
    EXPECT_EQ(bed.statsd->incrs.size(), 1u);
  }
}

// Records the destination's count when the link is deleted: the close path releases the link
// before the destination.
class OrderedCallback : public Callback {
 public:
  // Supplied by the test, since the callback cannot reach the destination tracker. It must be set
  // before a link is deleted, because calling an empty std::function throws.
  std::function<int64_t()> count;
  std::vector<std::string> recorded;
  std::vector<int64_t> countAtDelete;
  Task<void> RecordConn(ProxiedLink link) override {
    recorded.push_back(link.tuple);
    co_return;
  }
  void DeleteConn(const std::string& tuple) override {
    // Taken during the deletion itself; after the run the count would be zero whatever the order
    // had been.
    countAtDelete.push_back(count());
    Callback::DeleteConn(tuple);
  }
};

TEST(ServerModeHandleConn, AuthorizedTlsSessionIsRelayedRecordedAndReleased) {
  ServerBed bed;
  OrderedCallback cb;
  cb.count = [&] { return bed.dst.Count(bed.server); };
  auto h = std::make_shared<OzkConnHelpers>(*bed.helpers);
  h->cb = &cb;
  bed.helpers = h;
  auto id = base::testing::MakeTestPair("svc.test");
  auto sctx = NewServerContext(id.cert, id.key);
  // The client's context is built from the server's own certificate, so the client can verify the
  // peer without a separate authority.
  auto cctx = NewClientContext(id.cert);
  ASSERT_TRUE(sctx && cctx);
  auto config = std::make_shared<TlsConfig>();
  config->ctx = *sctx;
  bed.res->ServerConfig = config;
  auto doc = Policy({"admin"});
  // The client presents no certificate and so no role. This option is what authorizes it under an
  // enforcing policy, as the event text confirms.
  doc->Spec.Options.DisableTLSClientAuthentication = true;
  // Keyed by the server name the client sends, not by the address, and marked as an SNI match on
  // the next line. The handling has to find the service through the handshake.
  bed.Serve("pol-1", true, "svc.test", doc);
  bed.res->cand.IsSNIs["svc.test"] = true;
  bed.Accept(Kind::kTLS, false, *sctx);

  // Takes over the bed's client socket, so Talk cannot be used here and the test sets clientDone
  // itself.
  auto tls = std::make_shared<TlsConn>(bed.io.get_executor(), *cctx,
                                       std::make_shared<TcpConn>(std::move(bed.client)),
                                       TlsConn::Role::kClient, "svc.test");
  asio::co_spawn(bed.io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await tls->Handshake());
    EXPECT_TRUE(co_await tls->Write(std::string_view("ping")));
    char buf[16];
    auto n = co_await tls->Read(buf);
    if (n) bed.atClient.assign(buf, *n);
    (void)tls->Close();
    bed.clientDone = true;
  }, asio::detached);
  asio::co_spawn(bed.io, [&]() -> Task<void> {
    auto [ec, peer] = co_await bed.backend.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    char buf[4];
    // Reads exactly four bytes instead of reading to the end, because the client closes only after
    // it has its answer; waiting for the end here would leave both sides waiting. The ReadAll
    // after the reply keeps the socket open until the proxy ends its side.
    co_await asio::async_read(peer, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    bed.atBackend.assign(buf, 4);
    co_await asio::async_write(peer, asio::buffer(std::string("pong")),
                               asio::as_tuple(asio::use_awaitable));
    (void)co_await ReadAll(peer);
  }, asio::detached);
  ASSERT_TRUE(bed.Run());

  EXPECT_EQ(bed.atBackend, "ping");
  EXPECT_EQ(bed.atClient, "pong");
  auto ev = bed.queue.TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(EventText(*ev), "authorized Authorized Connection: No client cert was required: "
                            "10.0.0.5:4000->" + bed.server);
  ASSERT_EQ(cb.recorded.size(), 1u);
  EXPECT_TRUE(cb.recorded[0].ends_with("/" + bed.server));
  // Deleting by the same tuple that was recorded leaves no stale link behind.
  EXPECT_EQ(cb.deleted, cb.recorded);
  // The count is still 1 while the link is being deleted and 0 after the run, which proves that
  // the link is released before the destination.
  EXPECT_EQ(cb.countAtDelete, std::vector<int64_t>{1});
  EXPECT_EQ(bed.dst.Count(bed.server), 0);
  EXPECT_EQ(bed.statsd->incrs,
            std::vector<std::string>{"orwick.connections service_id:svc-1"});
}

TEST(ServerModeHandleConn, HealthChecksGoToTheirRelaysWhenTheBuildHasThem) {
  struct Case {
    std::string name;
    bool enforcing;
    bool detector, relay;  // which hand-offs are plugged
    bool wantAsked, wantRelay;
    std::string event;
  };
  const Case cases[] = {
      // Enforcing: the health-check path relay serves it; no refusal, no tarpit, no event.
      {"enforcing, served", true, true, false, true, false, ""},
      {"enforcing, without detector", true, false, false, false, false,
       "unauthorized Non-TLS Connection"},
      // Permissive: the health-check relay reports the connection itself.
      {"permissive", false, false, true, false, true, ""},
      {"permissive, without relay", false, false, false, false, false,
       "unauthorized Non-TLS Connection and Not Server IP Exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerBed bed;
    bool asked = false, relayed = false;
    auto ho = std::make_shared<HandOffs>();
    if (c.detector) {
      ho->isHealthCheck = [&](Intake&, ConnDecision&, bool https) -> Task<bool> {
        // True only if the detector was called and told that the connection is not HTTPS, so a
        // call with the wrong flag fails the enforcing row.
        asked = !https;
        co_return true;
      };
    }
    if (c.relay) {
      ho->ozkServerHandlePermissiveHealthCheck = [&](Intake&, ConnDecision&,
                                                     ConnPtr backend) -> Task<void> {
        // Being called is not enough: the relay must also receive a backend connection, so the
        // proxy has to dial before handing over.
        relayed = backend != nullptr;
        co_return;
      };
    }
    auto h = std::make_shared<OzkConnHelpers>(*bed.helpers);
    h->handOffs = ho;
    bed.helpers = h;
    bed.Serve("pol-1", c.enforcing);
    // Enables a health-check path for the service under the same key that Serve used. The rows
    // then differ only in enforcement and in which hand-offs are plugged.
    bed.res->cand.Extensions[bed.server] = [] {
      auto ext = std::make_shared<serviceExtensions>();
      ext->HTTPHealthCheck = model::service::HTTPHealthCheck{.Enabled = true, .Path = "/hc"};
      return ext;
    }();
    bed.Accept(Kind::kPeeked);
    bed.Talk();
    ASSERT_TRUE(bed.Run());
    EXPECT_EQ(asked, c.wantAsked);
    EXPECT_EQ(relayed, c.wantRelay);
    if (c.wantAsked) {
      EXPECT_FALSE(bed.held);
    }
    auto ev = bed.queue.TryReceive();
    EXPECT_EQ(ev ? EventText(*ev) : "",
              c.event.empty() ? "" : c.event + ": 10.0.0.5:4000->" + bed.server);
  }
}

// Only the first DNS name counts, so swapping the two names changes the answer. The organization
// must match as a whole label: "ldap.acmecorp.example" does not match "acme". A certificate
// without DNS names is refused.
TEST(ServerMode, DirectoryClientByFirstDNSName) {
  struct Case {
    std::vector<std::string> dns;
    bool want;
  };
  const Case cases[] = {
      {{"ldap.acme.corp.example", "x.example"}, true},
      {{"x.example", "ldap.acme.corp.example"}, false},
      {{"ldap.acmecorp.example"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    const std::string pem =
        base::testing::MakeTestCert("dex", c.dns, std::chrono::system_clock::now());
    // The BIO reads straight from the string's memory, so pem must stay alive until the BIO is
    // freed. The parsed certificate is a separate object owned by the test, which frees it after
    // the check.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(isLdapDexClient(cert, "acme"), c.want) << ::testing::PrintToString(c.dns);
    X509_free(cert);
  }
}

// Without authorized rules the protocol is left out, so Kafka yields plain "TLS". With rules the
// protocol is matched regardless of case, and one without its own wording, such as grpc, is
// reported as an unsupported L7 policy.
TEST(ServerMode, AuthorizedMsgByRulesAndProtocol) {
  struct Case {
    std::string l7;
    bool rules;
    std::string want;
  };
  const Case cases[] = {
      {"kafka", false, "Authorized Connection: TLS"},
      {"Kafka", true, "Authorized Connection: Kafka TLS"},
      {"HTTP", true, "Authorized Connection: HTTPS"},
      {"grpc", true, "Authorized Connection: Unsupported L7 Policy"},
  };
  for (const auto& c : cases) {
    auto conn = Conn("pol-1", true, false);
    auto p = Policy({"admin"});
    p->Spec.Options.L7Protocol = c.l7;
    conn->SetPolicyObj(p);
    // A single empty Rules object is enough, so the wording depends on rules being present and not
    // on what they contain.
    if (c.rules) conn->SetAuthorizedRules({model::policy::Rules{}});
    EXPECT_EQ(AuthorizedMsg(*conn), c.want + ": Server 10.1.2.3:443") << c.l7;
  }
}

}  // namespace
}  // namespace tollgate::proxy::server_mode_test
