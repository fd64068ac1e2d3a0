/*
 * Drives ServiceConnTester from request to answer and decodes the event it queues, apart from a
 * direct check of JoinHostPort. Fixture wires the tester to fakes for the service directory, the
 * reach, the tunnels and the resolver, and the fakes record what they were asked. The
 * DirectBackendReach tests remove the fake reach, so the real one runs against loopback sockets.
 * Fixture::Ask runs its io_context until no work is left, so answers and recordings can be
 * examined once it returns.
 */
#include "agent/conn_tester.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "base/x509_testing.h"
#include "stavik/security_placeholders.h"
#include "support/log_capture.h"

namespace tollgate::agent::conn_tester_test {
namespace {

namespace asio = boost::asio;
using testsupport::LogCapture;

// A loopback TCP port that accepts connections into its backlog (or, closed, refuses them).
class Listener {
 public:
  // The port is left at zero, so the system picks a free one and parallel runs don't collide. No
  // accept call is needed: the kernel completes connections into the backlog by itself.
  explicit Listener(int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    // False where the address can't be bound, for example on a machine without IPv6 loopback; a
    // test can then leave that case out.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 8) == 0;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    // getsockname has just replaced the zero with the port actually assigned. It is in network
    // byte order, so it is converted.
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Listener() { Close(); }
  // May be called more than once: the descriptor is set to -1, so the destructor doesn't close it
  // a second time.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// A directory backed by a plain map. An id that is absent gives nullopt, which the tester treats
// as an unknown service.
class FakeServices : public stavik::NotBuiltRegisteredServices {
 public:
  std::map<std::string, std::shared_ptr<const model::service::Info>> docs;
  std::optional<Expanded> Get(const std::string& id) const override {
    auto it = docs.find(id);
    if (it == docs.end()) return std::nullopt;
    return Expanded{it->second};
  }
};

// Records what the test asked of the proxy's side and answers from the fields.
class FakeReach : public BackendReach {
 public:
  std::vector<std::string> dialled, resolved;
  // The outcome of each dial: success by default, or the error a case puts here.
  base::Status dial = {};
  bool throw_on_dial = false;

  base::Task<base::Status> ResolveWithConnector(const std::string& host, const std::string& port,
                                                const std::string& connector,
                                                const std::string& tunnel_ip,
                                                const std::string& conn_id) override {
    // One string holds all five arguments in order, so a single comparison checks the whole call.
    resolved.push_back(fmt::format("{} {} {} {} {}", host, port, connector, tunnel_ip, conn_id));
    co_return base::Status{};
  }
  base::Task<base::Result<tcp::socket>> Dial(const std::string& address,
                                             const model::service::Info&) override {
    // Thrown inside the coroutine, so it surfaces where the tester awaits the dial.
    if (throw_on_dial) throw std::logic_error("dial exploded");
    // Recorded before the outcome is decided, so refused targets show up as well.
    dialled.push_back(address);
    if (!dial) co_return base::Fail(dial.error());
    auto ex = co_await asio::this_coro::executor;
    // A socket that was never opened is enough, since the fake handshake ignores it and the tester
    // closes only an open one.
    tcp::socket s(ex);
    co_return std::move(s);
  }
  base::Task<base::Status> HandshakeTLS(tcp::socket&, const model::service::Info&,
                                        const std::string&) override {
    co_return base::Status{};
  }
};

// Knows a single connector; any other name takes the error path.
class FixedTunnels : public ConnectorTunnels {
 public:
  base::Result<std::string> ConnectorTunnelIP(const std::string& name) const override {
    if (name == "conn-a") return std::string("100.64.0.1");
    return base::Fail("unknown connector");
  }
};

// The part of an answer that differs from case to case. Answer{} stands for an answer that was
// sent with both flags false and no message, which is not the same as no answer.
struct Answer {
  bool resolved = false;
  bool reachable = false;
  std::string error;
  bool operator==(const Answer&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show an Answer in a failed
// comparison.
void PrintTo(const Answer& a, std::ostream* os) {
  *os << "{" << a.resolved << " " << a.reachable << " \"" << a.error << "\"}";
}

// `deps` points at the other members and the resolver captures `this`, so a Fixture must stay
// where it was built and outlive its tests. The tester copies `deps` on each Ask, so a test may
// change them up to that call.
struct Fixture {
  HostTags tags = {{"com.vorevivov.hosttag.site_name", "eu-west"},
                   {"com.vorevivov.hosttag.hname", "gw-1"}};
  FakeServices services;
  model::SecurityEventQueue queue{100};
  stavik::SecurityEvents events{&queue};
  std::shared_ptr<FakeReach> fake = std::make_shared<FakeReach>();
  FixedTunnels tunnels;
  std::vector<std::string> lookups;
  ConnTestDeps deps;

  Fixture() {
    deps.host_tags = &tags;
    deps.services = &services;
    deps.events = &events;
    deps.reach = fake;
    // Names ending in ".invalid" fail and all others resolve, without touching real DNS. The
    // tester runs this on the blocking pool, so `lookups` is read only after Ask has returned.
    deps.resolve = [this](const std::string& host) -> base::Result<std::vector<std::string>> {
      lookups.push_back(host);
      if (host.ends_with(".invalid")) return base::Failf("lookup {}: no such host", host);
      return std::vector<std::string>{"127.0.0.1"};
    };
  }

  // Registers a service and returns it for further changes, such as TLS settings. The reference
  // stays valid as long as the map holds this document; registering the same id again would
  // replace it.
  model::service::Info& Service(const std::string& id, const std::string& name,
                                const std::string& port, const std::string& connector = "") {
    auto svc = std::make_shared<model::service::Info>();
    svc->Spec.Backend.BackendTarget.Name = name;
    svc->Spec.Backend.BackendTarget.Port = port;
    svc->Spec.Backend.ConnectorName = connector;
    services.docs[id] = svc;
    return *svc;
  }

  static model::ServiceConnTestReqInfo Request(const std::string& service_id) {
    model::ServiceConnTestReqInfo r;
    r.ID = "test-7";
    r.ServiceID = service_id;
    // Matches every site, so only tests about site names need to set patterns.
    r.SiteName = {"*"};
    r.ValidBefore = base::Time::FromUnix(1'800'000'000);
    return r;
  }

  // Runs the request and returns the answer, or nothing when none was sent.
  std::optional<Answer> Ask(const model::ServiceConnTestReqInfo& req) {
    ServiceConnTester tester(deps);
    asio::io_context io;
    asio::co_spawn(io, tester.ServiceConnTest(std::make_shared<model::ServiceConnTestReqInfo>(req)),
                   [](std::exception_ptr e) { EXPECT_FALSE(e); });
    // Returns when the test is finished. It must come before TryReceive, which doesn't wait for an
    // event.
    io.run();
    auto e = queue.TryReceive();
    if (!e) return std::nullopt;
    EXPECT_FALSE(queue.TryReceive().has_value()) << "one answer per request";
    EXPECT_EQ((*e)->EventType, "service-conn-test");
    EXPECT_EQ((*e)->EventAction, "conn-test");
    // Checks the unit: the present time in nanoseconds since 1970 is above 1.7e18, while in
    // milliseconds it would be only about 1.7e12.
    EXPECT_GT((*e)->Timestamp, 1'700'000'000'000'000'000);
    model::TollgateBackendConnStatus status;
    EXPECT_TRUE(base::json::Unmarshal((*e)->EventJSON, status));
    // The fields copied from the request and the host tags are checked here for every answer, so
    // the cases need to compare only the outcome.
    EXPECT_EQ(status.ID, "test-7");
    EXPECT_EQ(status.SiteName, "eu-west");
    EXPECT_EQ(status.TollgateHostname, "gw-1");
    EXPECT_EQ(status.ValidBefore, req.ValidBefore);
    return Answer{status.ConnStatus.DomainNameResolutionStatus, status.ConnStatus.Reachability,
                  status.ConnStatus.ErrorMsg};
  }
};

TEST(ServiceConnTest, AnswersOnlyForItsOwnSite) {
  struct Case {
    std::vector<std::string> sites;
    bool answered;
  };
  // The site is "eu-west". "EU-WEST" shows that case is ignored, "eu" that a bare prefix is no
  // match, and the empty list that no pattern means no site.
  const Case cases[] = {
      {{"*"}, true},     {{"EU-WEST"}, true}, {{"us-*", "eu-*"}, true}, {{"*-west"}, true},
      {{"us-*"}, false}, {{}, false},         {{"eu"}, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Service("svc", "10.0.0.1", "443");
    auto req = Fixture::Request("svc");
    req.SiteName = c.sites;
    // Created before Ask, so that the lines written during the run are captured.
    LogCapture logs;
    EXPECT_EQ(f.Ask(req).has_value(), c.answered) << fmt::format("{}", fmt::join(c.sites, ","));
    // The log line must appear exactly when no answer was sent, so a test that stays silent for
    // another reason would fail here.
    EXPECT_EQ(LogCapture::Has(logs.Lines(),
                              "INFO site name does not match, ignore the service connection "
                              "request"),
              !c.answered);
  }
}

TEST(ServiceConnTest, NoAnswerWithoutHostTagsOrService) {
  Fixture f;
  f.Service("svc", "10.0.0.1", "443");
  LogCapture logs;
  EXPECT_FALSE(f.Ask(Fixture::Request("svc-unknown")).has_value());
  // The tags are removed step by step. With only this one gone the site still matches, so the host
  // name error shows; once all are gone, the site name error comes first because that tag is read
  // first.
  f.tags.erase("com.vorevivov.hosttag.hname");
  EXPECT_FALSE(f.Ask(Fixture::Request("svc")).has_value());
  f.tags.clear();
  EXPECT_FALSE(f.Ask(Fixture::Request("svc")).has_value());
  auto lines = logs.Lines();
  EXPECT_TRUE(LogCapture::Has(
      lines, "INFO failed to find service info by service ID, service ID:svc-unknown"));
  EXPECT_TRUE(LogCapture::Has(lines,
                              "INFO error while processing service connection request, err:host "
                              "name missing in host tag"));
  EXPECT_TRUE(LogCapture::Has(lines,
                              "INFO error while processing service connection request, err:site "
                              "name missing in host tag"));
  // None of the three requests got as far as a connection.
  EXPECT_TRUE(f.fake->dialled.empty());
}

TEST(ServiceConnTest, FixedBackendOutcomes) {
  struct Case {
    std::string host, ip, port;
    base::Status dial;
    Answer want;
    std::vector<std::string> dialled;
    std::string log;
  };
  // The wanted Answer is written {resolved, reachable, error}. A bad port stops the test before
  // resolution, so both flags stay false. A refused dial has resolved true and reachable false,
  // with the reason in the log and not in the answer.
  const Case cases[] = {
      {"", "10.1.2.3", "8443", {}, {true, true, ""}, {"10.1.2.3:8443"}, ""},
      {"", "fd00::7", "8443", {}, {true, true, ""}, {"[fd00::7]:8443"}, ""},
      {"db.corp", "", "5432", {}, {true, true, ""}, {"db.corp:5432"}, ""},
      {"", "10.1.2.3", "0", {}, {}, {}, "INFO backend port 0 out of range"},
      {"", "10.1.2.3", "70000", {}, {}, {}, "INFO backend port 70000 out of range"},
      {"",
       "10.1.2.3",
       "https",
       {},
       {},
       {},
       "INFO failed to parse backend port:https err:strconv.ParseUint: parsing \"https\": "
       "invalid syntax"},
      {"db.invalid",
       "",
       "5432",
       {},
       {false, false, "lookup db.invalid: no such host"},
       {},
       "EROR failed service connection hostname resolution for db.invalid, err: lookup "
       "db.invalid: no such host"},
      {"",
       "10.1.2.3",
       "81",
       base::Fail("dial tcp 10.1.2.3:81: connect: connection refused"),
       {true, false, ""},
       {"10.1.2.3:81"},
       "EROR failed service connection attempt for 10.1.2.3:81, err: dial tcp 10.1.2.3:81: "
       "connect: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + c.ip + ":" + c.port);
    Fixture f;
    // Neither this name nor this port may turn up in `dialled`, as the request's own target takes
    // precedence.
    f.Service("svc", "ignored.example", "1");
    f.fake->dial = c.dial;
    auto req = Fixture::Request("svc");
    req.BackendHostName = c.host;
    req.BackendIP = c.ip;
    req.BackendPort = c.port;
    LogCapture logs;
    EXPECT_EQ(f.Ask(req), c.want);
    EXPECT_EQ(f.fake->dialled, c.dialled);
    if (!c.log.empty()) {
      EXPECT_TRUE(LogCapture::Has(logs.Lines(), c.log)) << c.log;
    }
  }
}

TEST(ServiceConnTest, ConnectorRulesForResolution) {
  {  // no service tunnel: the connector's tunnel IP is missing
    Fixture f;
    f.Service("svc", "db.internal", "5432", "conn-a");
    // An answer is still sent, with nothing set in it: the missing tunnel stops the test before
    // any dial.
    EXPECT_EQ(f.Ask(Fixture::Request("svc")), Answer{});
    EXPECT_TRUE(f.fake->dialled.empty());
    EXPECT_TRUE(f.lookups.empty());
  }
  {  // with the tunnel: resolved through the connector, never by the system resolver
    Fixture f;
    f.deps.provider = &f.tunnels;
    f.Service("svc", "db.internal", "5432", "conn-a");
    EXPECT_EQ(f.Ask(Fixture::Request("svc")), (Answer{true, true, ""}));
    EXPECT_EQ(f.fake->resolved,
              std::vector<std::string>{"db.internal 5432 conn-a 100.64.0.1 TESTID"});
    // An entry here would mean that an internal name had gone to the system resolver.
    EXPECT_TRUE(f.lookups.empty());
  }
  {  // the connector's own name is not resolved at all
    Fixture f;
    // Target and connector share a name. No provider is set, so this passes only because that
    // comparison comes before the tunnel lookup.
    f.Service("svc", "conn-a", "22", "conn-a");
    EXPECT_EQ(f.Ask(Fixture::Request("svc")), (Answer{true, true, ""}));
    EXPECT_TRUE(f.fake->resolved.empty());
    EXPECT_EQ(f.fake->dialled, std::vector<std::string>{"conn-a:22"});
  }
}

TEST(ServiceConnTest, ServiceBackendTemplateAndPorts) {
  {  // expanded for the user, and not HTML-escaped
    Fixture f;
    // The apostrophe in the address and the ampersand in the name are characters that HTML
    // escaping would change, so they show that the text passes through unaltered.
    f.Service("svc", "{{.Email.User}}-{{.Email.Domain}}.desk&co", "3389");
    auto req = Fixture::Request("svc");
    req.UserEmail = "ann.o'neil@corp.example";
    LogCapture logs;
    EXPECT_EQ(f.Ask(req), (Answer{true, true, ""}));
    EXPECT_EQ(f.lookups, std::vector<std::string>{"ann.o'neil-corp.example.desk&co"});
    EXPECT_EQ(f.fake->dialled, std::vector<std::string>{"ann.o'neil-corp.example.desk&co:3389"});
    EXPECT_TRUE(LogCapture::Has(
        logs.Lines(),
        "INFO user email template - backend target updated: ann.o'neil-corp.example.desk&co"));
  }
  {  // without a user the name is tested as written
    Fixture f;
    f.Service("svc", "{{.Email.User}}.invalid", "3389");
    // The braces reach the resolver unchanged, because no user in the request means no expansion.
    EXPECT_EQ(f.Ask(Fixture::Request("svc")),
              (Answer{false, false, "lookup {{.Email.User}}.invalid: no such host"}));
  }
  {  // a template that does not parse
    Fixture f;
    f.Service("svc", "{{.Email.User", "3389");
    auto req = Fixture::Request("svc");
    req.UserEmail = "ann@corp.example";
    LogCapture logs;
    // The test stops at the template, so the answer is sent with nothing set; the reason appears
    // only as a warning.
    EXPECT_EQ(f.Ask(req), Answer{});
    bool logged = false;
    for (const auto& l : logs.Lines())
      logged |= l.starts_with("WARN user email template parse error: ");
    EXPECT_TRUE(logged);
  }
  {  // an IP literal is not resolved; a bad port is answered with both flags false
    Fixture f;
    // The two services sit on either side of the limit: 65535 is the last valid port and 65536 the
    // first refused.
    f.Service("svc", "10.9.9.9", "65535");
    f.Service("bad", "10.9.9.9", "65536");
    EXPECT_EQ(f.Ask(Fixture::Request("svc")), (Answer{true, true, ""}));
    EXPECT_EQ(f.Ask(Fixture::Request("bad")), Answer{});
    EXPECT_TRUE(f.lookups.empty());
  }
}

TEST(ServiceConnTest, PanicEndsOnlyTheTest) {
  Fixture f;
  f.Service("svc", "10.0.0.1", "443");
  f.fake->throw_on_dial = true;
  LogCapture logs;
  // The exception leaves the test before the event is sent, so there is no answer at all, unlike a
  // dial that merely fails.
  EXPECT_FALSE(f.Ask(Fixture::Request("svc")).has_value());
  bool recovered = false;
  for (const auto& l : logs.Lines()) {
    // Both parts must be in the same line: the prefix shows that the handler ran, and the text
    // that it kept the exception's message.
    recovered |= l.starts_with("EROR recovered from panic with recover output ") &&
                 l.find("dial exploded") != std::string::npos;
  }
  EXPECT_TRUE(recovered);
}

TEST(ServiceConnTest, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
  EXPECT_EQ(JoinHostPort("db.corp", "5432"), "db.corp:5432");
  EXPECT_EQ(JoinHostPort("fd00::1", "443"), "[fd00::1]:443");
}

// --- the direct reach over real loopback sockets -----------------------------------------------

TEST(DirectBackendReach, ConnectsOverIPv4AndIPv6AndReportsRefusal) {
  Listener v4;
  Listener v6(AF_INET6);
  Listener closed;
  // The port is noted before the listener closes. Nothing listens there afterwards, so a
  // connection to it is refused.
  std::string closed_port = closed.Port();
  closed.Close();
  struct Case {
    std::string ip, port;
    Answer want;
  };
  std::vector<Case> cases = {{"127.0.0.1", v4.Port(), {true, true, ""}},
                             {"127.0.0.1", closed_port, {true, false, ""}}};
  // Left out where the machine has no IPv6 loopback, so the test still passes there.
  if (v6.ok()) cases.push_back({"::1", v6.Port(), {true, true, ""}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.port);
    Fixture f;
    // With no reach given, the tester builds a DirectBackendReach, and real sockets are used.
    f.deps.reach = nullptr;
    f.Service("svc", "unused", "1");
    auto req = Fixture::Request("svc");
    req.BackendIP = c.ip;
    req.BackendPort = c.port;
    EXPECT_EQ(f.Ask(req), c.want);
  }
}

// Serves TLS handshakes on loopback with a self-signed certificate.
class TlsBackend {
 public:
  // The thread starts last, once certificate, key and listening socket are ready, because it uses
  // them at once. Port 0 lets the system choose, and the actual port is read back after binding.
  TlsBackend() : ctx_(asio::ssl::context::tls_server), acceptor_(io_) {
    auto pair = base::testing::MakeTestPair("backend.test");
    ctx_.use_certificate_chain(asio::buffer(pair.cert));
    ctx_.use_private_key(asio::buffer(pair.key), asio::ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(io_);
        acceptor_.accept(s, ec);
        // The way out of the loop: shutting the listening socket down makes the blocked accept
        // fail.
        if (ec) return;
        asio::ssl::stream<tcp::socket> tls(std::move(s), ctx_);
        // The error is ignored, since a client that rejects the certificate breaks off the
        // handshake. The loop must go on to serve the next connection.
        tls.handshake(asio::ssl::stream_base::server, ec);
      }
    });
  }
  ~TlsBackend() {
    // Wakes the blocked accept; closing alone would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // The thread uses the acceptor, so it must have ended before the acceptor is closed and the
    // members are destroyed.
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::string Port() const { return std::to_string(port_); }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(DirectBackendReach, TlsHandshakeOutcome) {
  TlsBackend backend;
  Listener plain;  // accepts TCP, never speaks TLS
  struct Case {
    bool insecure;
    std::string port;
    Answer want;
  };
  // The same self-signed backend is used twice. TLSInsecure accepts it; with verification on, the
  // name counts as resolved but the backend as unreachable, and the certificate's fault is in the
  // message.
  const Case cases[] = {
      {true, backend.Port(), {true, true, ""}},
      {false,
       backend.Port(),
       {true, false, "tls: failed to verify certificate: self-signed certificate"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.deps.reach = nullptr;
    auto& svc = f.Service("svc", "127.0.0.1", c.port);
    // Changes the registered document through the returned reference, before Ask reads it.
    svc.Spec.Backend.BackendTarget.TLS = true;
    svc.Spec.Backend.BackendTarget.TLSInsecure = c.insecure;
    EXPECT_EQ(f.Ask(Fixture::Request("svc")), c.want);
  }
  {  // a backend that takes TCP but never answers the handshake runs into the bound
    Fixture f;
    f.deps.reach = nullptr;
    // Shortens the default of ten seconds, so the test waits only a moment for the time-out.
    f.deps.timeouts.handshake = std::chrono::milliseconds(200);
    auto& svc = f.Service("svc", "127.0.0.1", plain.Port());
    svc.Spec.Backend.BackendTarget.TLS = true;
    // The text comes from the timer's flag; without it the answer would carry the error of the
    // cancelled handshake. The name counts as resolved because the target is an IP literal.
    EXPECT_EQ(f.Ask(Fixture::Request("svc")), (Answer{true, false, "i/o timeout"}));
  }
}

}  // namespace
}  // namespace tollgate::agent::conn_tester_test
