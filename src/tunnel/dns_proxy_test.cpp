/*
 * Sends real DNS queries over loopback UDP and TCP to the proxy, to a bare DnsServer or to a
 * server built by TunnelDns, and checks the replies, the log lines and the number of queries that
 * reached fake upstream servers. The pipeline cases share a Bed: it starts two fake name servers
 * and a proxy wired to them, Ask sends one query through the proxy, and Down ends all three. Those
 * cases run on a hand-held clock, so upstream limits of seconds cost no real waiting. The cases on
 * binding, batching and rebuilding run on real time and poll for the state they expect. Failures
 * inside coroutines use EXPECT and an explicit co_return, because the ASSERT macros contain a
 * plain return, which a coroutine may not have.
 */
#include "tunnel/dns_proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include "base/queue.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "tunnel/dns_resolvers.h"
#include "tunnel/dns_testing.h"

namespace tollgate::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::Always;
using testing::AnswerTexts;
using testing::FakeAnswer;
using testing::FakeDns;
using testing::MakeQuery;
using testing::RunSimulatedIo;
namespace asio = boost::asio;

// Passed as the cancel argument of ExchangeDns: a null pointer, since these exchanges end by an
// answer or by the client's own time limit.
const std::shared_ptr<DnsCancel> kNoCancel;

// A private resolver whose answers each case writes as a function. ResolveNow is left at the base
// version, which returns none, so queries to a proxy with this resolver go through the full
// pipeline and Resolve.
class ScriptedPrivate : public PrivateDnsResolver {
 public:
  std::function<base::Result<DnsMsg>(const ldns_pkt&)> script;
  base::Task<base::Result<DnsMsg>> Resolve(const ldns_pkt& q) override {
    // Without a script the reply is a null DnsMsg and no error, which means "not a registered
    // name" and sends the query on to the connectors and then the host.
    co_return script ? script(q) : base::Result<DnsMsg>(DnsMsg{});
  }
};

// Names under "corp." are served by the connector name servers in `servers`; clients other
// than 127.0.0.1 are unknown devices.
class ScriptedConnectors : public ConnectorService {
 public:
  // Filled by Bed::Up, because the fake connector's port is known only once that server exists.
  std::vector<std::string> servers;
  base::Result<std::vector<std::string>> ConnectorAddresses(
      const std::string& client, const std::string& domain) const override {
    // A failure here ends the query as NXDOMAIN and the host is not asked. An empty list, as
    // returned at the end, means that no connector serves the name, and the query does go on to
    // the host.
    if (client != "127.0.0.1") return base::Fail("unable to find enduser tunnel config");
    // The match has no closing dot because the proxy passes the domain without one: the question
    // "db.corp." arrives here as "db.corp".
    if (domain.ends_with(".corp")) return servers;
    return std::vector<std::string>{};
  }
};

// The tests' own clients wait longer than the server's upstream limits, on the same hand-held
// clock, so a server that gives up on a silent upstream answers before they would.
DnsClient clientFor(const char* net, base::ManualClock* clock) {
  // 4096 is the UDP size and the three limits are 60 s each, against 5 s in the server under test.
  // Cases without a hand-held clock pass null for it.
  DnsClient c{net, 4096, 60s, 60s, 60s};
  c.clock = clock;
  return c;
}

std::string portOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// A loopback port free for UDP and TCP alike when asked, for tests that must bind one port twice.
uint16_t freePort() {
  asio::io_context io;
  // The kernel picks a free UDP port and the same number is then tried for TCP while the UDP
  // socket still holds it. If TCP is taken, the next round starts with another number. Both
  // sockets close on return, so the caller can bind the port itself.
  for (;;) {
    asio::ip::udp::socket u(io, {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = u.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::tcp::acceptor t(io);
    t.open(asio::ip::tcp::v4(), ec);
    if (!ec) t.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
}

DnsMsg aReply(const ldns_pkt& q, const std::string& record) {
  DnsMsg r = ReplyTo(q, kRcodeSuccess);
  ldns_rr* rr = nullptr;
  ldns_rr_new_frm_str(&rr, record.c_str(), 60, nullptr, nullptr);
  // The packet keeps this very pointer, so the record is freed along with the packet and must not
  // be freed here.
  ldns_pkt_push_rr(r.get(), LDNS_SECTION_ANSWER, rr);
  return r;
}

// The proxy under test with its surroundings. Set `max_upstream` before Up, which copies it into
// the options; `priv->script` may be changed later because the resolver is shared. The proxy holds
// a plain pointer to `connectors`, so a Bed must stay where it is and outlive the serving proxy:
// call Down before it goes out of scope.
struct Bed {
  std::unique_ptr<FakeDns> host;       // the host's name server
  std::unique_ptr<FakeDns> connector;  // a connector's name server
  std::shared_ptr<ScriptedPrivate> priv = std::make_shared<ScriptedPrivate>();
  ScriptedConnectors connectors;
  std::shared_ptr<DnsProxy> proxy;
  std::string addr;

  base::ManualClock* clock = nullptr;
  size_t max_upstream = 1024;

  // Starts the upstream servers first, since their addresses go into the proxy's options, then
  // binds the proxy and serves it in a task of its own. `addr` stays empty when the bind fails.
  base::Task<void> Up(asio::any_io_executor ex, base::ManualClock* c) {
    clock = c;
    host = std::make_unique<FakeDns>(
        ex,
        [](const ldns_pkt& q) {
          std::string n = QuestionName(q);
          // The last field keeps the fake server silent. A query for this name therefore waits
          // until the proxy's 5 s limit has passed on the hand-held clock, which cases use both
          // for a failing upstream and to keep queries waiting.
          if (n == "fail.example.") return FakeAnswer{0, {}, 0ms, true};
          // A CNAME and the address of its target in one reply, the input that modifyDNSResponse
          // folds into a single A record of "chain.example.".
          if (n == "chain.example.") {
            return FakeAnswer{0,
                              {"chain.example. 60 IN CNAME target.example.",
                               "target.example. 60 IN A 192.0.2.1"}};
          }
          return FakeAnswer{0, {n + " 60 IN A 198.51.100.1"}};
        },
        clock);
    connector = std::make_unique<FakeDns>(
        ex,
        [](const ldns_pkt& q) {
          std::string n = QuestionName(q);
          if (n.starts_with("fail.")) return FakeAnswer{0, {}, 0ms, true};
          return FakeAnswer{0, {n + " 60 IN A 10.9.9.9"}};
        },
        clock);
    connectors.servers = {connector->Addr()};
    DnsProxyOptions o;
    // Port 0 lets cases run side by side: UDP gets a free port, TCP takes the same number, and
    // LocalAddr gives it once Listen is done.
    o.listen_address = "127.0.0.1:0";
    o.name_resolution.name_servers = {host->Addr()};
    o.private_resolver = priv;
    o.connectors = &connectors;
    o.client = DnsClient{"udp", 1232, 5s, 5s, 5s};
    // The upstream clients need the hand-held clock as well; on real time their 5 s limits would
    // not pass in step with the asking client's 60 s.
    o.client.clock = clock;
    o.tcp_client = DnsClient{"tcp", 0, 5s, 5s, 5s};
    o.tcp_client.clock = clock;
    o.retry_pause = 50ms;
    o.max_upstream = max_upstream;
    proxy = std::make_shared<DnsProxy>(ex, std::move(o));
    auto st = co_await proxy->Listen();
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    if (!st) co_return;  // nothing to serve: the case fails on its own
    addr = proxy->LocalAddr();
    // The task owns a reference of its own, so the proxy lives until Start returns even if a case
    // puts another one in `proxy`.
    base::Spawn(ex, "proxy", [p = proxy]() -> base::Task<void> { co_await p->Start(); });
  }
  // Cancels the proxy before its upstream servers are stopped. It also works after a failed bind,
  // because all three objects exist before Listen is called.
  base::Task<void> Down() {
    proxy->Cancel();
    co_await host->Stop();
    co_await connector->Stop();
  }
  // Sends one query to the proxy over `net` and returns the exchange, or an error when no answer
  // came within the client's 60 s. The query and the client are locals of the coroutine, so both
  // stay alive across the wait.
  base::Task<base::Result<Exchanged>> Ask(const char* net, std::string_view name,
                                          ldns_rr_type type = LDNS_RR_TYPE_A) {
    auto q = MakeQuery(std::string(name), type);
    const DnsClient client = clientFor(net, clock);
    co_return co_await ExchangeDns(client, *q, addr, kNoCancel);
  }
};

// One query and its expected outcome. The last two numbers are how many queries it may cause at
// the host and at the connector, so a case checks which stages ran as well as what was answered.
struct PipelineCase {
  const char* name;
  std::string qname;
  ldns_rr_type type;
  int rcode;                         // -1: no answer at all
  std::vector<std::string> answers;  // texts, tabs as blanks
  size_t host_asked, connector_asked;
};

TEST(DnsProxy, PipelineOrderAndFailureAnswers) {
  const PipelineCase cases[] = {
      {"private answers first",
       "svc.example.",
       LDNS_RR_TYPE_A,
       0,
       {"svc.example. 900 IN A 203.0.113.7"},
       0,
       0},
      {"private without answers goes on to the host",
       "empty.example.",
       LDNS_RR_TYPE_A,
       0,
       {"empty.example. 60 IN A 198.51.100.1"},
       1,
       0},
      {"connector names ask only the connector",
       "db.corp.",
       LDNS_RR_TYPE_A,
       0,
       {"db.corp. 60 IN A 10.9.9.9"},
       0,
       1},
      {"a failing connector is NXDOMAIN, host not tried",
       "fail.corp.",
       LDNS_RR_TYPE_A,
       3,
       {},
       0,
       1},
      {"all host servers fail: NXDOMAIN", "fail.example.", LDNS_RR_TYPE_A, 3, {}, 1, 0},
      {"AAAA while IPv6 is off: SOA", "svc.example.", LDNS_RR_TYPE_AAAA, 0, {}, 0, 0},
      {"CNAME chain flattened",
       "chain.example.",
       LDNS_RR_TYPE_A,
       0,
       {"chain.example. 60 IN A 192.0.2.1"},
       1,
       0},
      {"private failure is NXDOMAIN", "broken.example.", LDNS_RR_TYPE_A, 3, {}, 0, 0},
  };
  for (const char* net : {"udp", "tcp"}) {
    RunSimulatedIo([&](auto ex, base::ManualClock* clock) -> base::Task<void> {
      Bed bed;
      bed.priv->script = [](const ldns_pkt& q) -> base::Result<DnsMsg> {
        std::string n = QuestionName(q);
        // A registered name without an AAAA record. Unlike the empty A reply for "empty.example.",
        // this one must not go on to the host: no Ipv6Service is set, so the proxy answers by
        // itself with a start-of-authority record.
        if (n == "svc.example." && QuestionType(q) == kTypeAAAA) return ReplyTo(q, 0);
        if (n == "svc.example.") return aReply(q, "svc.example. 900 IN A 203.0.113.7");
        if (n == "empty.example.") return ReplyTo(q, 0);
        // A plain error, as opposed to a null or empty reply, ends the query as NXDOMAIN with no
        // upstream server asked.
        if (n == "broken.example.") return base::Fail("resolver broke");
        return DnsMsg{};
      };
      co_await bed.Up(ex, clock);
      for (const auto& c : cases) {
        const std::string label = std::string(net) + ": " + c.name;
        // The cases of one transport share a bed and its counters keep growing, so each case
        // compares the difference from here.
        const size_t host_before = bed.host->Count();
        const size_t conn_before = bed.connector->Count();
        auto got = co_await bed.Ask(net, c.qname.c_str(), c.type);
        // There is no reply to look into after a failed exchange, so the case is reported and the
        // next one runs.
        if (!got) {
          ADD_FAILURE() << label << got.error().message();
          continue;
        }
        EXPECT_EQ(Rcode(*got->reply), c.rcode) << label;
        EXPECT_EQ(AnswerTexts(*got->reply), c.answers) << label;
        EXPECT_EQ(bed.host->Count() - host_before, c.host_asked) << label;
        EXPECT_EQ(bed.connector->Count() - conn_before, c.connector_asked) << label;
        if (c.type == LDNS_RR_TYPE_AAAA) {
          const ldns_rr_list* ns = ldns_pkt_authority(got->reply.get());
          EXPECT_EQ(ldns_rr_list_rr_count(ns), 1u) << label;
          // Record 0 is read below and exists only when the count is right; the EXPECT above
          // reports a wrong count but does not stop the case.
          if (ldns_rr_list_rr_count(ns) != 1) continue;
          std::string soa = RrText(ldns_rr_list_rr(ns, 0));
          // The record is printed with tabs between its fields, which become blanks to match the
          // expected text.
          for (auto& ch : soa) ch = ch == '\t' ? ' ' : ch;
          // The record belongs to the queried name and has a TTL of 10. The numbers checked next
          // are, in the standard order, serial 1, refresh 3600, retry 600, expire 86400 and
          // minimum 3600.
          EXPECT_NE(soa.find("svc.example. 10 IN SOA "), std::string::npos) << soa;
          EXPECT_NE(soa.find(" hostmaster.svc.example. 1 3600 600 86400 3600"), std::string::npos)
              << soa;
        }
      }
      co_await bed.Down();
    });
  }
}

// A client that the connector service does not know gets NXDOMAIN instead of the host's answer,
// yet registered names are still answered because the private resolver comes first and is not
// given the client's address.
TEST(DnsProxy, UnknownClientIsNxdomainUnlessPrivate) {
  RunSimulatedIo([](auto ex, base::ManualClock* clock) -> base::Task<void> {
    Bed bed;
    bed.priv->script = [](const ldns_pkt& q) -> base::Result<DnsMsg> {
      if (QuestionName(q) == "svc.example.") return aReply(q, "svc.example. 900 IN A 203.0.113.7");
      return DnsMsg{};
    };
    bed.connectors.servers = {};
    co_await bed.Up(ex, clock);
    // A source address that is no known device.
    const auto to =
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), std::stoi(portOf(bed.addr)));
    auto ask = [&](const char* name) -> base::Task<base::Result<Exchanged>> {
      asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.9"), 0));
      auto q = MakeQuery(name, LDNS_RR_TYPE_A);
      auto wire = PackDnsMsg(*q);
      co_await s.async_send_to(asio::buffer(*wire), to, asio::use_awaitable);
      std::vector<uint8_t> buf(4096);
      size_t n = co_await s.async_receive(asio::buffer(buf), asio::use_awaitable);
      auto r = ParseDnsMsg(std::span<const uint8_t>(buf.data(), n));
      if (!r) co_return std::unexpected(r.error());
      co_return Exchanged{std::move(*r), {}};
    };
    auto other = co_await ask("other.example.");
    EXPECT_EQ(Rcode(*other->reply), kRcodeNXDomain);
    auto svc = co_await ask("svc.example.");
    EXPECT_EQ(AnswerTexts(*svc->reply),
              std::vector<std::string>{"svc.example. 900 IN A 203.0.113.7"});
    co_await bed.Down();
  });
}

// The transport decides what a timed-out look-up looks like: over UDP nothing is sent, while over
// TCP the client gets NXDOMAIN.
TEST(DnsProxy, TimedOutPrivateLookupIsSilentOverUdpAndNxdomainOverTcp) {
  RunSimulatedIo([](auto ex, base::ManualClock* clock) -> base::Task<void> {
    Bed bed;
    bed.priv->script = [](const ldns_pkt&) -> base::Result<DnsMsg> {
      // The error carries the timeout kind. The plain failure of "broken.example." in the pipeline
      // cases has no such kind and is answered with NXDOMAIN over UDP too.
      return base::Fail("lookup at.example on public: i/o timeout", base::ErrorKind::kTimeout);
    };
    co_await bed.Up(ex, clock);
    auto tcp = co_await bed.Ask("tcp", "svc.example.");
    EXPECT_EQ(tcp ? Rcode(*tcp->reply) : -1, kRcodeNXDomain);
    // The client's limit passes only once the server has nothing left to do: no answer came.
    auto udp = co_await bed.Ask("udp", "svc.example.");
    EXPECT_TRUE(!udp && udp.error().kind() == base::ErrorKind::kTimeout);
    co_await bed.Down();
  });
}

// The registered-service resolver over two tiers of stores; `at_once` off, it never answers
// on the receiving thread, so every query takes the full pipeline in a task of its own.
class CountedPrivate : public privateDnsResolver {
 public:
  CountedPrivate(PrivateResolverOptions o, bool at_once)
      : privateDnsResolver(std::move(o)), at_once_(at_once) {}
  base::Task<base::Result<DnsMsg>> Resolve(const ldns_pkt& q) override {
    // Counts the queries that needed the full pipeline; one answered by ResolveNow leaves the
    // number as it was.
    ++resolved;
    co_return co_await privateDnsResolver::Resolve(q);
  }
  std::optional<DnsMsg> ResolveNow(const ldns_pkt& q,
                                   const std::function<void()>& answering) override {
    // Returns before `answering` is called, as the interface asks of a resolver that gives no
    // answer at once.
    if (!at_once_) return std::nullopt;
    return privateDnsResolver::ResolveNow(q, answering);
  }
  int resolved = 0;

 private:
  const bool at_once_;
};

// Asks the same queries of two proxies that differ only in whether ResolveNow may answer, then
// compares reply bytes and log lines. Both ways must stay identical to the client and in the log,
// so a change to the pipeline's lines or replies needs the same change in the answer given at
// once.
TEST(DnsProxy, AnAnswerGivenAtOnceIsTheFullPipelinesAnswer) {
  model::secpolicy::AccessTierRegisteredServiceMapInfo entries;
  model::secpolicy::AccessTierConfigMapInfo tiers;
  // Each row is a service, its tier and the tier's address. "t-1" is inserted twice with the same
  // address, so it does not matter which insert counts. "s-host" has a name for an address and
  // needs a look-up before it can be answered.
  const std::vector<std::array<std::string, 3>> rows = {{"s-svc", "t-1", "203.0.113.7"},
                                                        {"s-two", "t-1", "203.0.113.7"},
                                                        {"s-two", "t-2", "203.0.113.8"},
                                                        {"s-host", "t-host", "at.public.example."}};
  for (const auto& [service, tier, address] : rows) {
    auto e = std::make_shared<model::AccessTierServiceInfoDetails>();
    e->ServiceID = service;
    e->AccessTierID = tier;
    entries.Insert(e);
    auto t = std::make_shared<model::AccessTierInfo>();
    t->ID = tier;
    t->Address = address;
    tiers.Insert(t);
  }
  auto options = [&] {
    PrivateResolverOptions o;
    // Compares names exactly, so an answer to "SVC.Example" shows that the resolver lowers the
    // case, one to "svc.example." that it drops the closing dot, and one to "a.two.example." that
    // it also tries "*.two.example".
    o.service_by_sni = [](const std::string& name) -> std::optional<PrivateServiceInfo> {
      if (name == "svc.example") return PrivateServiceInfo{"s-svc", true, false};
      if (name == "*.two.example") return PrivateServiceInfo{"s-two", true, false};
      if (name == "host.example") return PrivateServiceInfo{"s-host", true, false};
      return std::nullopt;
    };
    // Plain pointers to the two stores above, which therefore have to outlive both runs.
    o.access_tier_services = &entries;
    o.access_tiers = &tiers;
    // A fixed result keeps the look-up of "at.public.example." off the network and the same in
    // both runs.
    o.system_lookup = [](const std::string&) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"203.0.113.9"};
    };
    return o;
  };
  struct Ask {
    std::string name;
    ldns_rr_type type;
    uint16_t edns;
    bool at_once;
  };
  // The last field says whether ResolveNow can answer. It cannot for the AAAA question, which has
  // no answer records, for "host.example.", which needs a look-up, nor for "elsewhere.example.",
  // which is not registered; these go through Resolve even when answering at once is allowed.
  const Ask asks[] = {
      {"svc.example.", LDNS_RR_TYPE_A, 0, true},
      {"SVC.Example", LDNS_RR_TYPE_A, 4096, true},
      {"a.two.example.", LDNS_RR_TYPE_A, 512, true},
      {"svc.example.", LDNS_RR_TYPE_AAAA, 0, false},
      {"host.example.", LDNS_RR_TYPE_A, 0, false},
      {"elsewhere.example.", LDNS_RR_TYPE_A, 4096, false},
  };
  // Each side's replies and log lines, per query.
  struct Seen {
    // The three lists run parallel to `asks`: entry i belongs to query i, so every query must add
    // one entry to each, even when its exchange fails.
    std::vector<std::vector<uint8_t>> replies;
    std::vector<std::vector<std::string>> lines;
    std::vector<int> resolved;
  };
  std::vector<DnsMsg> queries;
  for (const Ask& a : asks) queries.push_back(MakeQuery(a.name, a.type, a.edns));
  auto run = [&](bool at_once) {
    Seen seen;
    RunSimulatedIo([&](auto ex, base::ManualClock* clock) -> base::Task<void> {
      Bed bed;
      auto priv = std::make_shared<CountedPrivate>(options(), at_once);
      co_await bed.Up(ex, clock);
      // The bed's scripted resolver gives way to the real one.
      bed.proxy->Cancel();
      // The options are copied from the bed's proxy, so upstream servers, clock and limits stay
      // the same. The listen address still has port 0, hence the new proxy gets a port of its own
      // and `addr` must be read again.
      DnsProxyOptions o = bed.proxy->options();
      o.private_resolver = priv;
      bed.proxy = std::make_shared<DnsProxy>(ex, std::move(o));
      EXPECT_TRUE(co_await bed.proxy->Listen());
      bed.addr = bed.proxy->LocalAddr();
      base::Spawn(ex, "proxy", [p = bed.proxy]() -> base::Task<void> { co_await p->Start(); });
      for (const auto& q : queries) {
        // A capture per query, so that the lines collected belong to this query alone.
        testsupport::LogCapture capture(base::log::Level::kInfo);
        const int before = priv->resolved;
        const DnsClient client = clientFor("udp", clock);
        auto got = co_await ExchangeDns(client, *q, bed.addr, kNoCancel);
        EXPECT_TRUE(got);
        // A failed exchange is stored as an empty reply, which keeps the lists in step with
        // `asks`.
        std::vector<uint8_t> wire = got ? got->wire : std::vector<uint8_t>{};
        // The first two bytes of a DNS message are its ID, which differs from exchange to exchange
        // and would make equal replies compare unequal.
        if (wire.size() >= 2) wire[0] = wire[1] = 0;
        seen.replies.push_back(std::move(wire));
        std::vector<std::string> lines;
        // The exchange draws the ID on the wire; ports and round trips vary.
        static const std::regex varying(R"(requestID:\d+|127\.0\.0\.1:\d+|rtt:[^,]+)");
        for (const auto& m : capture.Messages())
          lines.push_back(std::regex_replace(m, varying, ""));
        seen.lines.push_back(std::move(lines));
        seen.resolved.push_back(priv->resolved - before);
      }
      co_await bed.Down();
    });
    return seen;
  };
  const Seen fast = run(true), full = run(false);
  for (size_t i = 0; i < std::size(asks); ++i) {
    const std::string label = asks[i].name + " " + std::to_string(asks[i].type);
    EXPECT_EQ(fast.replies[i], full.replies[i]) << label;
    EXPECT_EQ(fast.lines[i], full.lines[i]) << label;
    // Two empty lists would also be equal, so this proves that there were lines to compare.
    EXPECT_FALSE(full.lines[i].empty()) << label;
    // In the run with ResolveNow, a query it answers must not reach Resolve at all, and any other
    // must reach it exactly once.
    EXPECT_EQ(fast.resolved[i], asks[i].at_once ? 0 : 1) << label;
  }
}

// The client announces 4096 bytes each time. Over UDP the host sees 1232, the size of the proxy's
// UDP client, while over TCP the announced 4096 arrives unchanged.
TEST(DnsProxy, EdnsSizeHeldAt1232OverUdpOnly) {
  RunSimulatedIo([](auto ex, base::ManualClock* clock) -> base::Task<void> {
    Bed bed;
    co_await bed.Up(ex, clock);
    for (const char* net : {"udp", "tcp"}) {
      auto q = MakeQuery("edns.example.", LDNS_RR_TYPE_A, 4096);
      const DnsClient client = clientFor(net, clock);
      auto got = co_await ExchangeDns(client, *q, bed.addr, kNoCancel);
      EXPECT_TRUE(got);
      auto seen = bed.host->Seen();
      EXPECT_EQ(ldns_pkt_edns_udp_size(seen.back().get()), std::string(net) == "udp" ? 1232 : 4096)
          << net;
    }
    co_await bed.Down();
  });
}

TEST(DnsProxy, GarbageAndCutFramesLeaveItAnswering) {
  RunSimulatedIo([](auto ex, base::ManualClock* clock) -> base::Task<void> {
    Bed bed;
    co_await bed.Up(ex, clock);
    const auto to =
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), std::stoi(portOf(bed.addr)));
    asio::ip::udp::socket s(ex, asio::ip::udp::v4());
    // Raw datagrams and what the acceptance rule makes of them.
    auto q = MakeQuery("ok.example.", LDNS_RR_TYPE_A);
    auto good = *PackDnsMsg(*q);
    auto two_questions = good;
    // Byte 5 is the low byte of the question count, so the header claims two questions while the
    // message holds one.
    two_questions[5] = 2;
    auto status_op = good;
    // Byte 2 holds the response flag, four bits of opcode and three more flags. The mask 0x87
    // keeps the flags and clears the opcode, and 2 << 3 = 0x10 sets opcode 2, a status request.
    status_op[2] = static_cast<uint8_t>((status_op[2] & 0x87) | (2 << 3));
    auto cut = good;
    // The 12-byte header stays whole, so the server can still reply under the query's ID, but the
    // rest no longer parses.
    cut.resize(good.size() - 3);
    struct Raw {
      std::vector<uint8_t> wire;
      int rcode;  // -1: dropped
    };
    const Raw raws[] = {
        {{0xde, 0xad}, -1},
        {cut, kRcodeFormErr},
        {two_questions, kRcodeFormErr},
        {status_op, kRcodeNotImp},
    };
    for (const auto& raw : raws) {
      co_await s.async_send_to(asio::buffer(raw.wire), to, asio::use_awaitable);
      // Nothing is read for a dropped datagram. Had the server replied to it after all, that reply
      // would be the next one received here and fail the checks of the following entry.
      if (raw.rcode < 0) continue;
      std::vector<uint8_t> buf(512);
      size_t n = co_await s.async_receive(asio::buffer(buf), asio::use_awaitable);
      EXPECT_GE(n, 12u);
      if (n < 12) continue;
      // The low four bits of byte 3 are the response code. The entries that get a reply all keep
      // the ID of `good`, so its first byte shows that the reply belongs to them.
      EXPECT_EQ(buf[3] & 0x0f, raw.rcode);
      EXPECT_EQ(buf[0], good[0]);
    }
    // TCP: a frame cut short, a frame of garbage, then a connection that works.
    for (const std::vector<uint8_t>& bytes :
         {std::vector<uint8_t>{0x00, 0x40, 0x12, 0x34}, std::vector<uint8_t>{0x00, 0x02, 1, 2}}) {
      // Over TCP two length bytes come before each message. The first input promises 0x0040 = 64
      // bytes and sends two before closing; the second is a complete frame of two bytes, too short
      // for a DNS header.
      asio::ip::tcp::socket t(ex);
      co_await t.async_connect(asio::ip::tcp::endpoint(to.address(), to.port()),
                               asio::use_awaitable);
      co_await asio::async_write(t, asio::buffer(bytes), asio::use_awaitable);
      t.close();
    }
    // A header without a question: FORMERR on the same connection.
    {
      asio::ip::tcp::socket t(ex);
      co_await t.async_connect(asio::ip::tcp::endpoint(to.address(), to.port()),
                               asio::use_awaitable);
      // Length 0x000c = 12, then the ID 0xabcd. Filling up to 14 bytes with zeros completes a bare
      // header whose question count is 0.
      std::vector<uint8_t> frame = {0x00, 0x0c, 0xab, 0xcd};
      frame.resize(14, 0);
      co_await asio::async_write(t, asio::buffer(frame), asio::use_awaitable);
      // The expected reply is also a bare header behind its length, 2 + 12 = 14 bytes, so the
      // response code is in byte 5 here instead of byte 3.
      std::array<uint8_t, 14> reply{};
      co_await asio::async_read(t, asio::buffer(reply), asio::use_awaitable);
      EXPECT_EQ(reply[1], 12);
      EXPECT_EQ(reply[2], 0xab);
      EXPECT_EQ(reply[5] & 0x0f, kRcodeFormErr);
    }
    for (const char* net : {"udp", "tcp"}) {
      auto got = co_await bed.Ask(net, "ok.example.");
      EXPECT_TRUE(got && Rcode(*got->reply) == 0) << net;
    }
    co_await bed.Down();
  });
}

// A silent upstream holds at most `max_upstream` queries; the rest get SERVFAIL at once without
// asking it, and names answered here still are.
TEST(DnsProxy, QueriesWaitingUpstreamAreBounded) {
  RunSimulatedIo([](auto ex, base::ManualClock* clock) -> base::Task<void> {
    Bed bed;
    bed.max_upstream = 2;
    bed.priv->script = [](const ldns_pkt& q) -> base::Result<DnsMsg> {
      if (QuestionName(q) == "svc.example.") return aReply(q, "svc.example. 900 IN A 203.0.113.7");
      return DnsMsg{};
    };
    co_await bed.Up(ex, clock);
    // Shared with the two tasks below, which append their response codes as they finish. They also
    // refer to `bed`, so the case must wait for both before it ends.
    auto silent = std::make_shared<std::vector<int>>();
    for (int i = 0; i < 2; ++i) {
      base::Spawn(ex, "silent ask", [&bed, silent]() -> base::Task<void> {
        auto r = co_await bed.Ask("udp", "fail.example.");
        silent->push_back(r ? Rcode(*r->reply) : -1);
      });
    }
    while (bed.host->Count() < 2) co_await base::Sleep(1ms, clock);
    // By now the host has received both silent queries, so both upstream places are taken. Asking
    // any earlier could find one free and be answered normally.
    auto busy = co_await bed.Ask("udp", "www.example.");
    EXPECT_EQ(busy ? Rcode(*busy->reply) : -1, kRcodeServFail);
    auto busy_tcp = co_await bed.Ask("tcp", "www.example.");
    EXPECT_EQ(busy_tcp ? Rcode(*busy_tcp->reply) : -1, kRcodeServFail);
    // One refusal over UDP and one over TCP: the two transports share a single bound. The host's
    // count below stays at 2, as refused queries never reach it.
    EXPECT_EQ(bed.proxy->UpstreamRefused(), 2u);
    EXPECT_EQ(bed.host->Count(), 2u);
    auto svc = co_await bed.Ask("udp", "svc.example.");
    EXPECT_EQ(svc ? AnswerTexts(*svc->reply) : std::vector<std::string>{},
              std::vector<std::string>{"svc.example. 900 IN A 203.0.113.7"});
    // Once the silent ones have given up, upstream servers are asked again.
    while (silent->size() < 2) co_await base::Sleep(10ms, clock);
    // The proxy gives up after its own limits and answers NXDOMAIN well within the clients' 60 s,
    // which also frees both places for the next query.
    EXPECT_EQ(*silent, (std::vector<int>{kRcodeNXDomain, kRcodeNXDomain}));
    auto again = co_await bed.Ask("udp", "www.example.");
    EXPECT_EQ(again ? AnswerTexts(*again->reply) : std::vector<std::string>{},
              std::vector<std::string>{"www.example. 60 IN A 198.51.100.1"});
    co_await bed.Down();
  });
}

// The server's own bounds: UDP queries served at once and TCP connections open; and a fault in
// one request ends that request alone.
TEST(DnsServer, BoundsQueriesAndConnectionsAndOutlivesAFaultyRequest) {
  testsupport::RunIo([](auto ex) -> base::Task<void> {
    // Closing the queue ends the wait of every handler at once, so the case decides how long the
    // places stay taken.
    auto gate = std::make_shared<base::Queue<bool>>(0);  // "wait." queries wait until it closes
    DnsHandler handler = [gate](DnsResponseWriter& w, DnsMsg q) -> base::Task<void> {
      const std::string name = QuestionName(*q);
      if (name == "boom.") throw std::runtime_error("boom");
      if (name == "wait.") (void)co_await gate->Receive();
      DnsMsg r = ReplyTo(*q, kRcodeSuccess);
      (void)co_await w.WriteMsg(*r);
    };
    DnsServerOptions uo{"127.0.0.1:0", "udp", 512, false, handler};
    uo.max_requests = 2;
    // The address is left empty until the UDP server has its port. With `max_conns` at 1, the
    // first open connection fills the server.
    DnsServerOptions to{"", "tcp", 0, false, handler};
    to.max_conns = 1;
    // The TCP server takes the UDP server's port number, which another test's TCP socket may
    // already hold: try fresh ports until both are free.
    std::shared_ptr<DnsServer> udp, tcp;
    for (int tries = 0; tries < 50 && !tcp; ++tries) {
      udp = std::make_shared<DnsServer>(ex, uo);
      if (!udp->Listen()) continue;
      to.addr = udp->LocalAddr();
      tcp = std::make_shared<DnsServer>(ex, to);
      // Clearing `tcp` keeps the loop going, and the UDP server is closed before the next round
      // replaces it.
      if (!tcp->Listen()) {
        tcp.reset();
        co_await udp->Shutdown();
      }
    }
    EXPECT_TRUE(tcp);
    if (!tcp) co_return;
    for (auto s : {udp, tcp}) {
      base::Spawn(ex, "serve", [s]() -> base::Task<void> { (void)co_await s->Serve(); });
    }
    const auto at = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                            std::stoi(portOf(udp->LocalAddr())));
    asio::ip::udp::socket u(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    auto send = [&](const char* name) -> base::Task<void> {
      auto q = MakeQuery(name, LDNS_RR_TYPE_A);
      auto wire = PackDnsMsg(*q);
      co_await u.async_send_to(asio::buffer(*wire), at, asio::use_awaitable);
    };
    // Polls for up to 2000 × 5 ms = 10 s, since the server's counters change in its own tasks some
    // time after a send. It returns the condition's last value, so running out of time shows up as
    // a failed EXPECT.
    auto eventually = [](auto pred) -> base::Task<bool> {
      for (int i = 0; i < 2000 && !pred(); ++i) co_await base::Sleep(5ms);
      co_return pred();
    };
    // With `max_requests` at 2, two of the five wait in the handler and three are refused. Refused
    // UDP queries get no reply: the two reads after the gate closes take all there is, or the
    // later read for "ok." would find a leftover answer to "wait.".
    for (int i = 0; i < 5; ++i) co_await send("wait.");
    EXPECT_TRUE(co_await eventually([&] { return udp->Refused() == 3; }));
    EXPECT_EQ(udp->Active(), 2u);
    gate->Close();
    std::vector<uint8_t> buf(512);
    for (int i = 0; i < 2; ++i) co_await u.async_receive(asio::buffer(buf), asio::use_awaitable);
    EXPECT_TRUE(co_await eventually([&] { return udp->Active() == 0; }));
    // A request that throws ends alone: its place is given back and the next one is answered.
    co_await send("boom.");
    co_await send("ok.");
    // "boom." ended in an exception before it wrote anything, so the only datagram to arrive is
    // the answer to "ok.".
    const size_t n = co_await u.async_receive(asio::buffer(buf), asio::use_awaitable);
    auto ok = ParseDnsMsg(std::span<const uint8_t>(buf.data(), n));
    EXPECT_EQ(ok ? QuestionName(**ok) : "", "ok.");
    EXPECT_TRUE(co_await eventually([&] { return udp->Active() == 0; }));

    // TCP: a second connection while the first is open is closed at once.
    const asio::ip::tcp::endpoint tat(at.address(), at.port());
    asio::ip::tcp::socket first(ex), second(ex);
    co_await first.async_connect(tat, asio::use_awaitable);
    // The first connection must be counted before the second one is opened, otherwise the server
    // might take them in the other order.
    EXPECT_TRUE(co_await eventually([&] { return tcp->Active() == 1; }));
    co_await second.async_connect(tat, asio::use_awaitable);
    boost::system::error_code ec;
    // Connecting succeeds because the kernel completes it before the server looks at it; the
    // refusal shows only as end of file on the first read. The error code is redirected so that
    // this does not throw.
    co_await second.async_read_some(asio::buffer(buf),
                                    asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(tcp->Refused(), 1u);
    first.close();
    // The only place has to be free again, or the exchange below would be turned away like the
    // second connection.
    EXPECT_TRUE(co_await eventually([&] { return tcp->Active() == 0; }));
    const DnsClient client = clientFor("tcp", nullptr);
    auto q = MakeQuery("ok.", LDNS_RR_TYPE_A);
    // The UDP server's address serves for TCP as well, because both were bound to the same port
    // number.
    auto answered = co_await ExchangeDns(client, *q, udp->LocalAddr(), kNoCancel);
    EXPECT_TRUE(answered);
    co_await udp->Shutdown();
    co_await tcp->Shutdown();
  });
}

// Reads every answer waiting on the non-blocking `u` into `ids` (their IDs).
template <class Ids>
void drainAnswers(asio::ip::udp::socket& u, Ids& ids) {
  std::array<uint8_t, 512> buf;
  boost::system::error_code ec;
  while (true) {
    const size_t n = u.receive(asio::buffer(buf), 0, ec);
    // An empty queue ends the loop with a would-block error. On a blocking socket this call would
    // hold the thread, and the server's tasks with it, until another datagram came.
    if (ec) return;
    if (auto r = ParseDnsMsg(std::span<const uint8_t>(buf.data(), n))) {
      ids.insert(ldns_pkt_id(r->get()));
    }
  }
}

// Queries already waiting when the server starts reading, many times what it takes per call and
// per turn, are each answered once, those answered at once and those handed to a task of their
// own alike (a datagram still held by a task is not read into again).
TEST(DnsServer, AnswersEveryQueuedDatagramAcrossBatches) {
  testsupport::RunIo([](auto ex) -> base::Task<void> {
    DnsHandler handler = [](DnsResponseWriter& w, DnsMsg q) -> base::Task<void> {
      // The pause keeps the task's datagram in use while the server reads later ones, so a buffer
      // filled again too early would show as a wrong or missing ID.
      co_await base::Sleep(1ms);
      DnsMsg r = ReplyTo(*q, kRcodeSuccess);
      (void)co_await w.WriteMsg(*r);
    };
    DnsServerOptions o{"127.0.0.1:0", "udp", 512, false, handler};
    o.answer_now = [](DnsResponseWriter& w, DnsMsg& q) {
      // Odd IDs are declined and go to the handler in a task, even ones are answered here, so both
      // ways are mixed within the same batches.
      if (ldns_pkt_id(q.get()) % 2 == 1) return false;
      auto wire = PackDnsMsg(*ReplyTo(*q, kRcodeSuccess));
      // True only when the reply was really sent; if packing or sending fails, the query is left
      // to the handler.
      return wire && w.WriteWireNow(*wire).has_value();
    };
    auto server = std::make_shared<DnsServer>(ex, o);
    // Bound but not yet serving: the 150 queries sent below collect in the socket's queue, and
    // Serve starts only after the last one.
    EXPECT_TRUE(server->Listen());
    const auto at = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                            std::stoi(portOf(server->LocalAddr())));
    asio::ip::udp::socket u(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    constexpr uint16_t kQueries = 150;
    for (uint16_t id = 1; id <= kQueries; ++id) {
      auto q = MakeQuery("queued.", LDNS_RR_TYPE_A);
      // IDs 1 to 150 make the answers distinguishable. The packets are sent directly because
      // ExchangeDns would draw IDs of its own.
      ldns_pkt_set_id(q.get(), id);
      u.send_to(asio::buffer(*PackDnsMsg(*q)), at);
    }
    base::Spawn(ex, "serve", [server]() -> base::Task<void> { (void)co_await server->Serve(); });
    // A multiset keeps repeats. If one query were answered twice and another not at all, its size
    // would still be 150 but the set made from it would have only 149 entries.
    std::multiset<uint16_t> answered;
    u.non_blocking(true);
    for (int i = 0; i < 2000 && answered.size() < kQueries; ++i) {
      drainAnswers(u, answered);
      co_await base::Sleep(5ms);
    }
    EXPECT_EQ(answered.size(), kQueries);
    EXPECT_EQ(std::set<uint16_t>(answered.begin(), answered.end()).size(), kQueries);
    co_await server->Shutdown();
  });
}

// Replies written in a batch go out together once the datagrams read with them are served; one
// the kernel refuses (too big for a datagram) is reported to its writer, each with its error,
// and the replies after it in the same batch still go.
TEST(DnsServer, BatchedRepliesReportEachFailedSend) {
  testsupport::RunIo([](auto ex) -> base::Task<void> {
    // There is no handler, so the hook has to take every query itself.
    DnsServerOptions o{"127.0.0.1:0", "udp", 512, false, nullptr};
    std::map<uint16_t, std::string> failed;
    o.answer_now = [&failed](DnsResponseWriter& w, DnsMsg& q) {
      const uint16_t id = ldns_pkt_id(q.get());
      std::vector<uint8_t> wire = *PackDnsMsg(*ReplyTo(*q, kRcodeSuccess));
      // A UDP payload over IPv4 is at most 65535 - 20 - 8 = 65507 bytes, so the kernel refuses
      // 70000 with "Message too long".
      if (id % 3 == 0) wire.resize(70000);
      // The send happens after this hook has returned, which is why the callback holds the ID by
      // value; `failed` outlives the server's work.
      return w.WriteWireBatched(std::move(wire),
                                [&failed, id](const base::Error& e) { failed[id] = e.message(); });
    };
    auto server = std::make_shared<DnsServer>(ex, o);
    EXPECT_TRUE(server->Listen());
    const auto at = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                            std::stoi(portOf(server->LocalAddr())));
    asio::ip::udp::socket u(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    constexpr uint16_t kQueries = 40;
    std::map<uint16_t, std::string> want_failed;
    std::set<uint16_t> want_answered;
    for (uint16_t id = 1; id <= kQueries; ++id) {
      auto q = MakeQuery("batched.", LDNS_RR_TYPE_A);
      ldns_pkt_set_id(q.get(), id);
      u.send_to(asio::buffer(*PackDnsMsg(*q)), at);
      // Of the IDs 1 to 40, the 13 multiples of three (3 to 39) must fail and the other 27 must be
      // answered, which puts good replies behind refused ones.
      if (id % 3 == 0) {
        want_failed[id] = "write udp: Message too long";
      } else {
        want_answered.insert(id);
      }
    }
    base::Spawn(ex, "serve", [server]() -> base::Task<void> { (void)co_await server->Serve(); });
    std::set<uint16_t> answered;
    u.non_blocking(true);
    // Waits for both results, since the last failure report and the last answer may come in either
    // order.
    for (int i = 0;
         i < 2000 && (answered.size() < want_answered.size() || failed.size() < want_failed.size());
         ++i) {
      drainAnswers(u, answered);
      co_await base::Sleep(5ms);
    }
    EXPECT_EQ(answered, want_answered);
    EXPECT_EQ(failed, want_failed);
    co_await server->Shutdown();
  });
}

TEST(TunnelDns, NameServersAndAStartWithoutAnAccessTier) {
  char dir[] = "/tmp/tunnel-dns-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
  // literal. ASSERT is fine here, outside the coroutine.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/resolv.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server reads it.
  std::ofstream(conf) << "nameserver 2001:db8::53\nnameserver 10.0.0.2\n";
  testsupport::RunIo([&](auto ex) -> base::Task<void> {
    TunnelDnsOptions o;
    o.name_servers.resolv_conf = conf;
    o.port = 0;
    TunnelDns dns(ex, o);
    model::AccessTierTunnelInfo attc;
    attc.TunnelIPAddress = "127.0.0.1";
    auto st = co_await dns.lockedSetDnsProxy(&attc, nullptr);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    auto running = dns.Current();
    EXPECT_TRUE(running);
    if (!running) co_return;
    // An IPv6 server is dialled with its address in brackets.
    EXPECT_EQ(running->options().name_resolution.name_servers,
              (std::vector<std::string>{"[2001:db8::53]:53", "10.0.0.2:53"}));
    // No access-tier record: refused, and the running server is left as it was.
    auto none = co_await dns.lockedSetDnsProxy(nullptr, nullptr);
    EXPECT_EQ(none ? "" : none.error().message(), "empty access tier tunnel config");
    EXPECT_EQ(dns.Current(), running);
    auto q = MakeQuery("svc.example.", LDNS_RR_TYPE_AAAA);
    const DnsClient client = clientFor("udp", nullptr);
    auto got = co_await ExchangeDns(client, *q, running->LocalAddr(), kNoCancel);
    // Only the arrival of a reply matters: it shows that the refused call left the running server
    // serving.
    EXPECT_TRUE(got);
    dns.Stop();
  });
  // The file goes first, because rmdir removes only an empty directory.
  std::remove(conf.c_str());
  ::rmdir(dir);
}

TEST(TunnelDns, AChangeRebuildsTheServerOnItsAddressAtOnceAndNoChangeKeepsIt) {
  char dir[] = "/tmp/tunnel-dns-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/resolv.conf";
  testsupport::LogCapture logs;
  testsupport::RunIo(
      [&](auto ex) -> base::Task<void> {
        FakeDns first(ex, Always(FakeAnswer{0, {"x.example. 60 IN A 192.0.2.1"}}));
        FakeDns second(ex, Always(FakeAnswer{0, {"x.example. 60 IN A 192.0.2.2"}}));
        TunnelDnsOptions o;
        o.name_servers.resolv_conf = conf;
        // Every build binds the same port, while the server it replaces may still hold it.
        o.port = freePort();
        o.retry_pause = 1s;
        TunnelDns dns(ex, o);
        model::AccessTierTunnelInfo attc;
        attc.TunnelIPAddress = "127.0.0.1";
        // The same refusal as with a running server, here before anything has been built.
        auto none = co_await dns.lockedSetDnsProxy(nullptr, nullptr);
        EXPECT_EQ(none.error().message(), "empty access tier tunnel config");
        // `rebuilt` tells whether the call must produce a new proxy, and `upstream` which fake
        // server must answer afterwards.
        struct Step {
          const char* what;
          const char* resolv_conf;
          FakeDns* upstream;
          bool rebuilt;
        } steps[] = {
            {"the first build", "nameserver 127.0.0.1\n", &first, true},
            {"the same record again", "nameserver 127.0.0.1\n", &first, false},
            {"other host name servers", "nameserver 127.0.0.2\n", &second, true},
        };
        std::shared_ptr<DnsProxy> before;
        // (No SCOPED_TRACE: the coroutine moves between the io threads.)
        for (const Step& step : steps) {
          std::ofstream(conf) << step.resolv_conf;
          auto st = co_await dns.lockedSetDnsProxy(&attc, nullptr);
          EXPECT_TRUE(st) << step.what << ": " << (st ? "" : st.error().message());
          auto proxy = dns.Current();
          // Compares the objects themselves: a kept server is the same pointer. `before` is null
          // in the first step, so the first build counts as a change.
          EXPECT_EQ(proxy != before, step.rebuilt) << step.what;
          if (step.rebuilt && before) {
            // The replaced server closes in the background; the question below must not meet
            // it, so its closing is awaited here.
            co_await before->ServerUDP()->Shutdown();
            co_await before->ServerTCP()->Shutdown();
          }
          before = proxy;
          // Name servers are dialled on port 53; the test's upstream is elsewhere.
          if (step.rebuilt) {
            // TunnelDns compares against its own record of the name servers it built for, not
            // against these options, so this replacement does not make the next step look like a
            // change. The kept server still has it in the second step.
            const_cast<DnsProxyOptions&>(proxy->options()).name_resolution.name_servers = {
                step.upstream->Addr()};
          }
          auto q = MakeQuery("x.example.", LDNS_RR_TYPE_A);
          const DnsClient client = clientFor("udp", nullptr);
          const std::string at = fmt::format("127.0.0.1:{}", o.port);
          auto got = co_await ExchangeDns(client, *q, at, kNoCancel);
          // The expected text is produced by the same functions as the received one, so both have
          // the same form.
          EXPECT_EQ(got ? AnswerTexts(*got->reply) : std::vector<std::string>{},
                    AnswerTexts(*aReply(*q, step.upstream == &first
                                                ? "x.example. 60 IN A 192.0.2.1"
                                                : "x.example. 60 IN A 192.0.2.2")))
              << step.what;
        }
        dns.Stop();
        co_await first.Stop();
        co_await second.Stop();
      },
      2);
  logs.Stop();
  // Both builds bound at their first attempt: no pause without a server.
  EXPECT_EQ(logs.Count("udp listen has succeeded in retry count: 1"), 2u);
  EXPECT_EQ(logs.Count("tcp listen has succeeded in retry count: 1"), 2u);
  EXPECT_FALSE(logs.Contains("listen udp failed"));
  EXPECT_FALSE(logs.Contains("listen tcp failed"));
  EXPECT_TRUE(logs.Contains("dns proxy: the server on 127.0.0.1:"));
  std::remove(conf.c_str());
  ::rmdir(dir);
}

// A replacement binds while the server it replaces still holds the address, so the devices
// never meet a pause without a server; the old one only has to close.
TEST(DnsProxy, AReplacementBindsBesideTheServerItReplaces) {
  testsupport::RunIo([](auto ex) -> base::Task<void> {
    DnsProxyOptions o;
    // A fixed port is essential: with port 0 each proxy would get a port of its own and nothing
    // would be shared.
    o.listen_address = fmt::format("127.0.0.1:{}", freePort());
    // A single attempt, so the replacement has to bind at once while the old server still holds
    // the address; a later retry cannot hide a failure.
    o.retry_counter = 1;
    o.retry_pause = 10ms;
    auto old = std::make_shared<DnsProxy>(ex, o);
    auto replacement = std::make_shared<DnsProxy>(ex, o);
    auto first = co_await old->Listen();
    EXPECT_TRUE(first) << (first ? "" : first.error().message());
    auto second = co_await replacement->Listen();
    EXPECT_TRUE(second) << (second ? "" : second.error().message());
    // Neither proxy was started, so the bound servers are shut down directly.
    co_await old->ServerUDP()->Shutdown();
    co_await old->ServerTCP()->Shutdown();
    // The proxy has servers to shut down only once its Listen has succeeded.
    if (second) {
      co_await replacement->ServerUDP()->Shutdown();
      co_await replacement->ServerTCP()->Shutdown();
    }
  });
}

TEST(DnsProxy, FailedTcpBindReleasesUdp) {
  testsupport::RunIo([](auto ex) -> base::Task<void> {
    const auto ip = asio::ip::make_address("127.0.0.1");
    const uint16_t port = freePort();
    // Holds the TCP port for the whole case, so both of the proxy's attempts fail after its UDP
    // bind has succeeded.
    asio::ip::tcp::acceptor squatter(ex, asio::ip::tcp::endpoint(ip, port));  // no port reuse
    DnsProxyOptions o;
    o.listen_address = fmt::format("127.0.0.1:{}", port);
    o.retry_counter = 2;
    o.retry_pause = 10ms;
    auto proxy = std::make_shared<DnsProxy>(ex, o);
    auto st = co_await proxy->Listen();
    EXPECT_EQ(st.error().message(), "dns proxy: bind to listen address (tcp) failed");
    boost::system::error_code ec;
    asio::ip::udp::socket u(ex, asio::ip::udp::v4());
    // This socket does not share its port, so the bind works only if the proxy has closed its own.
    // `proxy` is still alive here, hence Listen released the socket and not the destructor.
    u.bind(asio::ip::udp::endpoint(ip, port), ec);
    EXPECT_FALSE(ec) << ec.message();
  });
}

TEST(GetNameServers, ResolvConfThenResolvectlThenLoopback) {
  struct Case {
    const char* conf;
    const char* resolvectl;  // null: the command fails
    std::vector<std::string> want;
    const char* error;
  };
  // In the third case resolv.conf has only a loopback entry, so resolvectl is read: the "Global:"
  // line has no address, link 2 has exactly one and is taken, and link 3 has two and is skipped,
  // which leaves 10.0.0.2. When resolvectl yields nothing or fails, the loopback entry is used.
  // The command's own error comes out only when there is no such entry either.
  const Case cases[] = {
      {"nameserver 10.0.0.2\nnameserver 127.0.0.53\n", "", {"10.0.0.2"}, nullptr},
      {"# c\nnameserver bogus\nsearch x\nnameserver 2001:db8::1\n", "", {"2001:db8::1"}, nullptr},
      {"nameserver 127.0.0.53\n",
       "Global:\nLink 2 (eth0): 10.0.0.2\nLink 3 (x): 10.0.0.3 10.0.0.4\n",
       {"10.0.0.2"},
       nullptr},
      {"nameserver 127.0.0.53\n", "Link 3 (x): 10.0.0.3 10.0.0.4\n", {"127.0.0.53"}, nullptr},
      {"nameserver 127.0.0.53\n", nullptr, {"127.0.0.53"}, nullptr},
      {"", "", {}, "no name servers found"},
      {"", nullptr, {}, "exit status 1"},
  };
  char dir[] = "/tmp/tunnel-ns-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/resolv.conf";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    std::ofstream(conf) << c.conf;
    NameServerSources src{conf,
                          std::make_shared<base::RecordingRunner>(
                              [&c](const base::Command&) -> base::Result<base::CommandOutput> {
                                // A command that ran but ended with status 1, which is where the
                                // expected "exit status 1" comes from.
                                if (c.resolvectl == nullptr) return base::CommandOutput{1, ""};
                                return base::CommandOutput{0, c.resolvectl};
                              })};
    auto got = testsupport::RunTask(getNameServers(src));
    if (c.error != nullptr) {
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      EXPECT_EQ(got.value_or(std::vector<std::string>{}), c.want);
    }
  }
  // A missing file must give an error. The null runner means the default one, so the result may
  // not depend on what resolvectl reports on the machine running the test.
  NameServerSources missing{std::string(dir) + "/none", nullptr};
  EXPECT_FALSE(testsupport::RunTask(getNameServers(missing)));
  std::remove(conf.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace tollgate::tunnel
