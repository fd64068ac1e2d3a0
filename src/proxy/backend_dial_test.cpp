/*
 * Checks the backend dial against loopback peers: address rewriting and marks, the TCP dial, the
 * TLS session and the bookkeeping around them. The fakes stand in for the connector look-ups and
 * for a connector's DNS server, whose kernel-chosen port reaches the dial through dnsPort. Tests
 * run coroutines to completion through RunTask on their own io_context, so client and server sides
 * share it and a server loop has to be stopped for the context to run out of work. Table-driven
 * tests share some state between rows, notably the TLS registry and contexts, so the order of
 * those rows matters.
 */
#include "proxy/backend_dial.h"

// ldns defines bool, true and false as macros unless the standard header came first; in a unity
// batch they would reach every source after this one. Its own block, so that sorting includes
// never puts it after ldns.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ldns/ldns.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>

#include "base/x509_testing.h"
#include "proxy/testing.h"
#include "support/run_task.h"

namespace tollgate::proxy {
namespace {

using ::testing::HasSubstr;
namespace ip = asio::ip;

// Look-ups backed by plain maps that a test fills in directly. A missing key yields nullopt for
// the two indexes but an error for the tunnel address, so a connector can have an address and
// still no index.
class FakeConnectors : public ConnectorLookup {
 public:
  std::map<std::string, uint32_t> nat, gre;
  std::map<std::string, std::string> tunnel_ip;

  std::optional<uint32_t> ConnectorNatIndex(const std::string& c) const override {
    auto it = nat.find(c);
    return it == nat.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<uint32_t> ConnectorGreIndex(const std::string& c) const override {
    auto it = gre.find(c);
    return it == gre.end() ? std::nullopt : std::optional(it->second);
  }
  base::Result<std::string> ConnectorTunnelIP(const std::string& c) const override {
    auto it = tunnel_ip.find(c);
    if (it == tunnel_ip.end()) return base::Fail("no tunnel IP for connector " + c);
    return it->second;
  }
};

// A DNS server on loopback answering from a table of "name type" -> records; counts questions.
class FakeDNS {
 public:
  // Port 0 lets the kernel pick a free port, so the test needs no privilege for port 53; port()
  // reads the choice back.
  explicit FakeDNS(asio::io_context& io)
      : sock_(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)) {}
  uint16_t port() const { return sock_.local_endpoint().port(); }
  // Keys end in a dot because ldns prints owner names fully qualified. A key with an empty list is
  // not the same as an absent key: it marks a name that exists but has no addresses.
  std::map<std::string, std::vector<std::string>> records;  // "db.corp. A" -> rdata texts
  int questions = 0;

  // Answers one datagram at a time until the receive fails. A datagram that ldns can't parse is
  // counted as a question but gets no reply.
  base::Task<void> Serve() {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      ip::udp::endpoint from;
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
      // Stop() closes the socket, which completes the pending receive with an error; that ends the
      // loop and lets the io_context finish.
      if (ec) co_return;
      ++questions;
      ldns_pkt* q = nullptr;
      if (ldns_wire2pkt(&q, buf.data(), n) != LDNS_STATUS_OK) continue;
      ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(q), 0);
      char* owner = ldns_rdf2str(ldns_rr_owner(question));
      // Any type other than A is looked up as AAAA, which suffices for a resolver asking for
      // addresses.
      std::string key =
          std::string(owner) + " " + (ldns_rr_get_type(question) == LDNS_RR_TYPE_A ? "A" : "AAAA");
      free(owner);
      ldns_pkt* a = ldns_pkt_new();
      // The reply repeats the query's id and question so that the resolver can match it to what it
      // sent.
      ldns_pkt_set_id(a, ldns_pkt_id(q));
      ldns_pkt_set_qr(a, true);
      // Cloned because each packet frees its own records: q still owns the original, and both
      // packets are freed below.
      ldns_pkt_push_rr(a, LDNS_SECTION_QUESTION, ldns_rr_clone(question));
      auto it = records.find(key);
      if (it != records.end()) {
        for (const auto& rdata : it->second) {
          ldns_rr* rr = nullptr;
          std::string text = key.substr(0, key.find(' ')) + " 60 IN " +
                             key.substr(key.find(' ') + 1) + " " + rdata;
          ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr);
          ldns_pkt_push_rr(a, LDNS_SECTION_ANSWER, rr);
        }
      } else if (!records.contains(key.substr(0, key.find(' ')) + " A") &&
                 !records.contains(key.substr(0, key.find(' ')) + " AAAA")) {
        // NXDOMAIN denies the whole name, so it is set when neither type is in the table. An AAAA
        // question for db.corp gets a successful reply without answers instead, since its A key
        // exists.
        ldns_pkt_set_rcode(a, LDNS_RCODE_NXDOMAIN);
      }
      uint8_t* wire = nullptr;
      size_t size = 0;
      ldns_pkt2wire(&wire, a, &size);
      // The wire buffer is passed by reference and must stay allocated until the send completes,
      // hence the free after the await.
      co_await sock_.async_send_to(asio::buffer(wire, size), from,
                                   asio::as_tuple(asio::use_awaitable));
      LDNS_FREE(wire);
      ldns_pkt_free(a);
      ldns_pkt_free(q);
    }
  }
  void Stop() { sock_.close(); }

 private:
  ip::udp::socket sock_;
};

TEST(BackendDial, AddressAndMark) {
  FakeConnectors connectors;
  connectors.nat["nat-c"] = 3;
  connectors.tunnel_ip["nat-c"] = "127.0.0.1";  // its DNS server is the fake one
  connectors.gre["gre-c"] = 5;
  connectors.tunnel_ip["gre-c"] = "127.0.0.1";
  connectors.tunnel_ip["lost"] = "127.0.0.1";

  struct Case {
    std::string connector, backend;
    std::string address;  // empty: refused with `error`
    std::optional<uint32_t> mark;
    std::string error;
  };
  const Case cases[] = {
      {"", "10.1.2.3:80", "10.1.2.3:80", std::nullopt, ""},
      {"", "db.internal:5432", "db.internal:5432", std::nullopt, ""},
      {"nat-c", "10.1.2.3:80", "6.1.2.3:80", 0x10000000u, ""},
      {"nat-c", "192.168.0.5:80", "7.168.0.5:80", 0x10000000u, ""},
      {"nat-c", "172.16.0.5:80", "7.16.0.5:80", 0x10000000u, ""},
      {"nat-c", "203.0.113.5:80", "", std::nullopt,
       "no nat address for target 203.0.113.5, byte 203, connector nat-c"},
      // The connector's own address and name are reached without translation.
      {"nat-c", "127.0.0.1:22", "127.0.0.1:22", 0x10000000u, ""},
      {"nat-c", "nat-c:8443", "127.0.0.1:8443", 0x10000000u, ""},
      {"nat-c", "db.corp:5432", "6.1.2.9:5432", 0x10000000u, ""},
      {"nat-c", "v6only.corp:5432", "", std::nullopt, "remote IP fd00::9 is not ipv4"},
      {"nat-c", "missing.corp:5432", "", std::nullopt, "no such host"},
      {"nat-c", "empty.corp:5432", "", std::nullopt, "resolver returned zero addresses for host"},
      // A GRE connector never rewrites, even names it resolved.
      {"gre-c", "db.corp:5432", "10.1.2.9:5432", 0x10000005u, ""},
      {"gre-c", "10.1.2.3:80", "10.1.2.3:80", 0x10000005u, ""},
      {"lost", "db.corp:5432", "", std::nullopt, "no index for connector lost"},
  };

  for (const auto& c : cases) {
    // A new context and server for each row, so the question count starts at zero and the socket
    // closed by the previous row doesn't matter.
    asio::io_context io;
    FakeDNS dns(io);
    dns.records["db.corp. A"] = {"10.1.2.9", "10.1.2.10"};
    dns.records["v6only.corp. AAAA"] = {"fd00::9"};
    dns.records["empty.corp. A"] = {};
    auto svc = std::make_shared<model::service::Info>();
    svc->Spec.Backend.ConnectorName = c.connector;
    BackendDialRequest r;
    r.ConnectionID = "cid-1";
    // Differs from the backend address in every row, so an expected address can come only from
    // ServerBackAddress.
    r.ServerAddress = "10.9.9.9:80";
    r.ServerBackAddress = c.backend;
    r.SvcInfo = svc;
    r.provider = &connectors;
    r.dnsPort = dns.port();
    // The coroutine reaches its captures through the lambda object, a temporary that lasts until
    // the end of this full expression and so outlives the run.
    auto got = testsupport::RunTask(io, [&]() -> base::Task<Result<BackendDialer>> {
      boost::asio::co_spawn(io, dns.Serve(), boost::asio::detached);
      auto out = co_await GetBackendAddrDialer(r);
      // Without this the server would wait for another datagram and keep the context busy.
      dns.Stop();
      co_return out;
    }());
    if (c.address.empty()) {
      ASSERT_FALSE(got) << c.connector << " " << c.backend;
      EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.backend;
      if (c.connector == "lost") {
        // The missing index is noticed before any name is resolved, so no question goes out.
        EXPECT_EQ(dns.questions, 0);
      }
      continue;
    }
    ASSERT_TRUE(got) << c.connector << " " << c.backend << ": " << got.error().message();
    EXPECT_EQ(got->address, c.address) << c.connector << " " << c.backend;
    EXPECT_EQ(got->mark, c.mark) << c.connector << " " << c.backend;
    EXPECT_EQ(got->timeout, std::chrono::seconds(4));
  }
}

// The dial connects on a socket of its own making: non-blocking before asio ever runs an
// operation on it (a blocking one would stall the thread in its first read), with keep-alive and
// no delay, reporting both ends as the backend sees them; a refused connect names the system's
// reason.
TEST(BackendDial, ConnectedSocketAndRefusal) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  BackendDialer d;
  d.address = EndpointText(acc.local_endpoint());
  // The kernel completes the handshake into the listen queue, so the dial finishes before anyone
  // accepts, and the blocking accept below finds the connection waiting.
  auto conn = testsupport::RunTask(io, DialBackend(d, "cid-1"));
  ASSERT_TRUE(conn) << conn.error().message();
  tcp::socket peer = acc.accept();
  const int fd = (*conn)->socket().native_handle();
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  int on = 0, idle = 0, probes = 0;
  socklen_t len = sizeof(int);
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &len);
  EXPECT_EQ(on, 1);
  // The dialer was left at its defaults: 15 seconds idle and 9 probes.
  EXPECT_EQ(idle, 15);
  EXPECT_EQ(probes, 9);
  int nodelay = 0;
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_EQ(nodelay, 1);
  EXPECT_EQ((*conn)->RemoteAddr(), d.address);
  // The local address is compared with what the accepting side sees, since its port is picked at
  // connect time.
  EXPECT_EQ((*conn)->LocalAddr(), EndpointText(peer.remote_endpoint()));
  asio::write(peer, asio::buffer("pong", 4));
  char buf[8];
  auto got = testsupport::RunTask(io, (*conn)->Read(buf));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(buf, *got), "pong");

  // With the listener gone, the same address now refuses connections.
  acc.close();
  auto refused = testsupport::RunTask(io, DialBackend(d, "cid-1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp " + d.address + ": connect: Connection refused");
}

// A backend whose listen queue is full drops the dial's SYNs: the dial ends at its deadline.
TEST(BackendDial, AnUnansweredConnectEndsAtTheDeadline) {
  asio::io_context io;
  // Opened from the protocol alone, because the constructor taking an endpoint would also bind and
  // listen with the default backlog.
  tcp::acceptor acc(io, tcp::endpoint(ip::make_address("127.0.0.1"), 0).protocol());
  acc.bind(tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  acc.listen(0);
  // Never accepted: it fills the queue of a listener that allows no backlog.
  tcp::socket queued(io);
  // Linux still admits one connection at backlog 0; this one takes that place.
  queued.connect(acc.local_endpoint());
  BackendDialer d;
  d.address = EndpointText(acc.local_endpoint());
  // Replaces the default of 4 seconds to keep the test short.
  d.timeout = std::chrono::milliseconds(100);
  auto got = testsupport::RunTask(io, DialBackend(d, "cid-1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "dial tcp " + d.address + ": i/o timeout");
  EXPECT_TRUE(got.error().Is(base::ErrorKind::kTimeout));
}

// A backend TLS server on loopback: accepts one connection and runs `serve` on it.
struct TLSBackend {
  // Listening starts here, so a client can connect before the test awaits the accept.
  explicit TLSBackend(asio::io_context& io)
      : acc(io, tcp::endpoint(ip::make_address("127.0.0.1"), 0)) {}
  tcp::acceptor acc;
};

TEST(BackendDial, BackendTLS) {
  // One certificate plays two parts: the server presents it, and the fourth row puts it in the
  // agent's pool as a root.
  auto ca = base::testing::MakeTestPair("backend");
  auto server_ctx = NewServerContext(ca.cert, ca.key);
  ASSERT_TRUE(server_ctx);
  ozkClientConfigMap registry{nullptr, ClientHostInfo{}, nullptr, nullptr};
  // Shared by all rows, so that Builds() at the end shows which of them reused a context.
  BackendTLSContexts contexts(&registry);

  struct Case {
    bool tls, insecure, trust_backend, answer;
    std::string error;  // empty: succeeds
  };
  // Order matters: the pool set in the fourth row stays in the registry for the fifth. The first
  // row builds no context, the next three build one each, and the fifth reuses the second's
  // (system roots, no verify), which makes 3.
  const Case cases[] = {
      {false, false, false, true, ""},  // no TLS: no handshake at all
      {true, true, false, true, ""},    // untrusted certificate accepted when told so
      {true, false, false, true, "certificate"},
      {true, false, true, true, ""},  // the agent's pool trusts it
      {true, true, false, false, "TLS handshake timeout"},
  };
  for (const auto& c : cases) {
    if (c.trust_backend) registry.SetTollgateCertPool(*CertPoolFromPEM(ca.cert));
    auto svc = std::make_shared<model::service::Info>();
    svc->Spec.Backend.BackendTarget.TLS = c.tls;
    svc->Spec.Backend.BackendTarget.TLSInsecure = c.insecure;
    svc->Spec.Backend.BackendTarget.ClientCertificate = c.trust_backend;
    asio::io_context io;
    TLSBackend backend(io);
    // Declared after io, so the session it holds is destroyed before the context it runs on.
    BackendTLSResult result;
    testsupport::RunTask(io, [&]() -> base::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::socket accepted(ex);
      tcp::socket client(ex);
      co_await client.async_connect(backend.acc.local_endpoint(), asio::use_awaitable);
      co_await backend.acc.async_accept(accepted, asio::use_awaitable);
      auto server_side = std::make_shared<TcpConn>(std::move(accepted));
      auto server = std::make_shared<TlsConn>(ex, *server_ctx, server_side, TlsConn::Role::kServer);
      if (c.tls && c.answer) {
        // Spawned, not awaited, because both handshakes must progress together. Passing the
        // callable instead of a started task lets co_spawn keep the captured server alive. In the
        // silent row nothing is spawned, so the client's hello stays unanswered.
        asio::co_spawn(
            ex, [server]() -> base::Task<void> { (void)co_await server->Handshake(); },
            asio::detached);
      }
      auto plain = std::make_shared<TcpConn>(std::move(client));
      // A backend that answers gets the whole default time, however loaded the machine; only
      // the silent one waits for the short limit to pass.
      const auto limit = c.answer ? kBackendTLSHandshakeTimeout : std::chrono::milliseconds(200);
      result = co_await possiblyEncryptBackend(plain, svc.get(), "cid-1", "192.0.2.1:5000",
                                               "10.0.0.1:443", "backend", contexts, limit);
      (void)server_side->Close();
      (void)plain->Close();
    }());
    if (c.error.empty()) {
      EXPECT_TRUE(result.status) << result.status.error().message();
      EXPECT_EQ(result.session != nullptr, c.tls);
    } else {
      ASSERT_FALSE(result.status);
      // Stops at the colon because the client's port varies from run to run.
      EXPECT_THAT(result.status.error().message(), HasSubstr("failed TLS handshake 127.0.0.1:"));
      EXPECT_THAT(result.status.error().message(), HasSubstr(c.error));
    }
  }
  // One context per configuration: (system roots, no verify), (system roots, verify) and
  // (agent pool, verify).
  EXPECT_EQ(contexts.Builds(), 3u);
  auto settings = OzkBackendTLSConfig(nullptr, "x", &registry);
  EXPECT_FALSE(settings);
}

// Follows one dial through success, removal and failure, checking that the destination count, the
// recorded tuples and the decision text agree at each stage.
TEST(BackendDial, DialAndRecordKeepTheBookkeepingInStep) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const std::string backend = EndpointText(acc.local_endpoint());
  DstTrack track(io.get_executor(), std::chrono::seconds(0), nullptr);
  OZKProxiedState proxied;
  std::vector<std::string> recorded, deleted;
  BackendRecordDeps deps;
  deps.dstTrack = &track;
  deps.proxied = &proxied;
  deps.recordConn = [&](const std::string& t) {
    recorded.push_back(t);
    return true;
  };
  deps.deleteConn = [&](const std::string& t) { deleted.push_back(t); };

  BackendConnFields c;
  c.ConnectionID = "cid-1";
  c.ClientAddr = "192.0.2.1:5000";
  c.ServerAddress = "10.9.9.9:80";
  std::string decision = "allowed to 10.9.9.9:80";
  c.ReplaceInDecision = [&](const std::string& from, const std::string& to) {
    // The text must contain `from`: otherwise find returns npos and replace throws
    // std::out_of_range. After the first dial the original address is gone, so replacing it a
    // second time would throw.
    decision.replace(decision.find(from), from.size(), to);
  };
  BackendDialRequest r;
  r.ConnectionID = "cid-1";
  r.ServerAddress = c.ServerAddress;

  auto ok = testsupport::RunTask(io, DialBackendAndRecordWithBackendAddress(c, r, backend, deps));
  ASSERT_TRUE(ok.status) << ok.status.error().message();
  EXPECT_EQ(ok.tuple, backend + "/10.9.9.9:80");
  EXPECT_TRUE(ok.recorded);
  EXPECT_EQ(recorded, std::vector<std::string>{ok.tuple});
  // Counted under the original destination, not under the backend actually dialled.
  EXPECT_EQ(track.Count("10.9.9.9:80"), 1);
  EXPECT_EQ(decision, "allowed to " + backend);
  EXPECT_EQ(proxied.DumpInfo().size(), 1u);
  (void)ok.conn->Close();
  BackendRecordDel(c, ok.tuple, ok.recorded, deps);
  EXPECT_EQ(track.Count("10.9.9.9:80"), 0);
  EXPECT_EQ(deleted, std::vector<std::string>{ok.tuple});
  // Without the recorded flag no link is touched.
  track.Incr("10.9.9.9:80");
  // The count raised by hand still drops from 1 to 0, while `deleted` keeps its single entry: the
  // flag governs the link, not the count.
  BackendRecordDel(c, "other/10.9.9.9:80", false, deps);
  EXPECT_EQ(deleted.size(), 1u);
  EXPECT_EQ(track.Count("10.9.9.9:80"), 0);

  // A failed dial leaves the count as it was and records nothing.
  acc.close();
  // Starting from 1 exposes an error in either direction: a leaked increment would leave 2, a
  // surplus decrement 0.
  track.Incr("10.9.9.9:80");
  auto failed =
      testsupport::RunTask(io, DialBackendAndRecordWithBackendAddress(c, r, backend, deps));
  ASSERT_FALSE(failed.status);
  EXPECT_FALSE(failed.conn);
  EXPECT_EQ(track.Count("10.9.9.9:80"), 1);
  // The one entry is from the successful dial above.
  EXPECT_EQ(recorded.size(), 1u);
}

}  // namespace
}  // namespace tollgate::proxy
