/*
 * Runs H2BackendRoad over real TLS on loopback and checks both what the client would get and what
 * the backend received. A fake connection supplies the backend URL, TLS settings and dialer, while
 * a fake request and a fake writer stand in for one client stream. In the HTTP/2 tests the bytes
 * pass through a relay to an nghttpd child process, so a test can count connections, measure the
 * backend's bytes and cut the link; the HTTP/1.1 test dials an in-process server directly. The
 * helpers' coroutines run only while a test pumps its io_context, so their plain counters and
 * flags need no lock.
 */
#include "web/h2_backend.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "model/stores.h"

// A namespace of its own: the folder's unity build joins test files whose helpers share names.
namespace tollgate::web::h2road_test {
namespace {

using namespace std::chrono_literals;
using proxy::tcp;
namespace fs = std::filesystem;

// The connection as the road reads it: backend URL, TLS settings and dialer; nothing else.
class FakeL7Conn : public proxy::L7Conn {
 public:
  std::string url = "https://backend.test";
  std::optional<proxy::BackendTLSSettings> tls;
  // Starts as an error, so a test that sets no dialer gets a failed set-up and not a dial to an
  // empty address.
  Result<proxy::BackendDialer> dialer = base::Fail("no dialer");
  // The tests look for this id in the error messages and on the 503 page.
  std::string id = "cid-7";
  std::vector<std::string> tlsNames;  // server names the road asked settings for

  Task<Result<size_t>> Read(std::span<char>) override { co_return base::Fail("fake"); }
  Task<Result<size_t>> Write(std::span<const char>) override { co_return base::Fail("fake"); }
  Status Close() override { return {}; }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  void BackendRecordDel(const std::string&, bool) override {}
  std::string ClientAddress() const override { return ""; }
  void CloseRead(Conn&) override {}
  void CloseWrite(Conn&) override {}
  Task<proxy::BackendDial> DialBackendAndRecord() override { co_return proxy::BackendDial{}; }
  Task<proxy::BackendDial> DialBackendAndRecordWithBackendAddress(std::string) override {
    co_return proxy::BackendDial{};
  }
  std::pair<bool, std::string> ExemptPathsPatternCheck(const proxy::ExemptRequest&) const override {
    return {false, ""};
  }
  std::string GetAccessToken() const override { return ""; }
  // Returns a copy and keeps the member, so the road can ask again when it dials a second time.
  Task<Result<proxy::BackendDialer>> GetBackendAddrDialer() const override { co_return dialer; }
  std::optional<proxy::BackendTLSSettings> GetBackendTLSConfig(
      const std::string& server_name) const override {
    // The interface makes this method const, so recording the name needs the cast. It is well
    // defined because fakeConn creates the object non-const.
    const_cast<FakeL7Conn*>(this)->tlsNames.push_back(server_name);
    return tls;
  }
  std::string GetBackendURL() const override { return url; }
  X509* GetClientCertificate() const override { return nullptr; }
  std::vector<model::NameVersionIDInfo> GetClientRoles() const override { return {}; }
  const std::string& GetConnectionID() const override { return id; }
  std::shared_ptr<model::DeviceInfo> GetDeviceInfo() const override { return nullptr; }
  std::string GetIDToken() const override { return ""; }
  base::statsd::Client* GetStatsdClient() const override { return nullptr; }
  std::shared_ptr<model::AccessTrustScoreInfo> GetTrustScores(
      const model::TrustScoreMap&) const override {
    return nullptr;
  }
  std::optional<model::service::HTTPHealthCheck> HTTPHealthCheck() const override {
    return std::nullopt;
  }
  Result<proxy::NameParts> NameDomainParts(const std::string&) const override {
    return base::Fail("fake");
  }
  std::string PolicyAuthMsg() const override { return ""; }
  bool PolicyEnabled() const override { return true; }
  std::shared_ptr<const model::policy::Object> PolicyObj() const override { return nullptr; }
  std::optional<proxy::RuleCheckResult> PolicyRuleCheck(
      const proxy::QueryRequestInfo&) const override {
    return std::nullopt;
  }
  std::tuple<std::string, std::shared_ptr<const model::service::Info>,
             std::shared_ptr<const model::service::OIDCClientInfo>>
  ServiceInfo() const override {
    return {};
  }
  void SetDeadline(Deadline) override {}
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}
  std::shared_ptr<proxy::TlsConn> TLSConn() const override { return nullptr; }
  std::optional<proxy::TLSSessionState> TLSState() const override { return std::nullopt; }
  Result<std::string> ValidateBackendName(const model::service::Backend*,
                                          const std::string&) const override {
    return base::Fail("fake");
  }
};

// A request whose body comes in small pieces, so that it spans many reads.
class FakeRequest : public Request {
 public:
  // Sets a Host that differs from the backend's name, so a test can tell which of the two was
  // forwarded. No Content-Length is set, even with a body; a test that wants one adds it.
  FakeRequest(std::string method, std::string target, std::string body = "",
              std::string proto = "HTTP/2.0")
      : body_(std::move(body)), proto_(std::move(proto)) {
    header_.method_string(method);
    header_.target(target);
    header_.set(http::field::host, "app.example:8443");
  }
  std::string Proto() const override { return proto_; }
  Task<Result<size_t>> ReadBody(std::span<char> buf) override {
    // Gives at most 1000 bytes a call: a body of 2500 bytes read into a 4096-byte buffer comes as
    // 1000, 1000 and 500, then 0 for the end. off_ never passes the body's size, so the
    // subtraction can't wrap.
    const size_t n = std::min({buf.size(), body_.size() - off_, size_t{1000}});
    std::copy_n(body_.data() + off_, n, buf.data());
    off_ += n;
    co_return n;
  }

 private:
  std::string body_;
  size_t off_ = 0;
  std::string proto_;
};

// Records the answer as the client would see it. A status of 0 means that nothing has been sent
// yet, which the tests use to detect the start of an answer.
class FakeWriter : public ResponseWriter {
 public:
  http::fields& Header() override { return fields; }
  void WriteHeader(unsigned s) override {
    // The first status stays; a later one is ignored, since a status line can't be taken back.
    if (status == 0) status = s;
  }
  Task<Status> Write(std::span<const char> data) override {
    if (status == 0) status = 200;
    // The data is recorded before the wait, so a test can see that an answer has begun while its
    // write is still blocked. The wait checks `held` again after each wake-up.
    body.append(data.data(), data.size());
    while (held) co_await gate.Receive();
    co_return Status{};
  }
  Task<Status> Flush() override {
    ++flushes;
    co_return Status{};
  }
  Result<Hijacked> Hijack() override { return base::Fail("no"); }

  http::fields fields;
  unsigned status = 0;
  std::string body;
  int flushes = 0;
  // While held, a write waits: a client that does not read.
  bool held = false;
  // Wakes a held write. Clear `held` before sending, or the writer wakes, finds it still set and
  // waits again.
  base::Queue<bool> gate{1};
};

// Between the road and the backend: counts connections and the backend's bytes. With `cut`, a
// new connection carries the TLS hello and is closed as soon as the client sends more: the
// handshake completes on the client's side, and the backend is gone when its requests come.
class Relay {
 public:
  // acc_ is already bound and listening here, because its member initializer runs before this
  // body. Port() is therefore valid at once, though nothing is accepted until the io_context runs.
  Relay(asio::io_context& io, uint16_t backend_port) : io_(io), port_(backend_port) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
  }
  uint16_t Port() const { return acc_.local_endpoint().port(); }
  // Every connection so far ends.
  void Drop() {
    // Closing a socket makes its pending read or write fail, which ends the pipe waiting on it.
    // The acceptor stays open, so the next dial gets a new connection.
    for (auto& s : sockets_) s->close();
    sockets_.clear();
  }
  void Stop() {
    // With the acceptor closed, the pending accept returns an error and acceptLoop ends.
    acc_.close();
    Drop();
  }

  int accepts = 0;
  // Counts raw bytes, TLS records and HTTP/2 framing included, so it runs somewhat above the size
  // of the bodies.
  size_t fromBackend = 0;
  // Copied into the pipe when a connection is accepted; changing it leaves existing connections as
  // they are.
  bool cut = false;

 private:
  // Copies bytes one way until either side fails. The sockets are taken by value so that the
  // coroutine keeps them alive after Drop has cleared the list. `count` may be null for a
  // direction that isn't measured.
  Task<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, size_t* count,
                  bool cut_after_hello) {
    char buf[16384];
    for (int reads = 0;; ++reads) {
      auto [ec, n] =
          co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // Read 0 has been passed on as usual. Read 1 is dropped and both sockets are closed, which
      // also ends the pipe of the other direction.
      if (cut_after_hello && reads > 0) {
        from->close();
        to->close();
        co_return;
      }
      // Counted on reading, before the write below completes, so bytes that the road isn't taking
      // yet are included.
      if (count) *count += n;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf, n),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    // Passes on only the end of this direction, as the other may still be sending. Drop may have
    // closed the socket already, hence the check, and an error from a vanished peer doesn't
    // matter.
    if (to->is_open()) to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  Task<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepts;
      auto down = std::make_shared<tcp::socket>(std::move(s));
      auto up = std::make_shared<tcp::socket>(io_);
      // A blocking connect is enough on loopback, as Backend::Start returns once the port accepts
      // connections.
      up->connect({asio::ip::make_address("127.0.0.1"), port_});
      sockets_.push_back(down);
      sockets_.push_back(up);
      // Only the client's direction can be cut, and only the backend's direction is counted.
      asio::co_spawn(io_, pipe(down, up, nullptr, cut), asio::detached);
      asio::co_spawn(io_, pipe(up, down, &fromBackend, false), asio::detached);
    }
  }

  asio::io_context& io_;
  uint16_t port_;
  // Port 0 lets the system choose a free port. This member must stay below io_, which it is built
  // from.
  tcp::acceptor acc_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
};

// Asks the system for an unused port and releases it on return. That leaves it free for nghttpd,
// which takes its port on the command line, or unused when a test wants its dial refused.
uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A throw-away certificate for "backend.test", the pool that trusts it, and an nghttpd serving
// `htdocs` with it (uploads are echoed back).
struct Backend {
  // The directory is named after the process id, so two of these objects in one process must not
  // live at the same time: they would share files, and the first destructor would remove them.
  Backend() {
    dir = fs::temp_directory_path() / ("h2backend-" + std::to_string(::getpid()));
    fs::create_directories(dir / "htdocs");
    // The certificate is self-signed, so putting it into the pool is enough for it to verify. The
    // subjectAltName carries the name that host checks compare, and -nodes leaves the key without
    // a passphrase.
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout " +
        (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() +
        " -subj /CN=backend.test -addext subjectAltName=DNS:backend.test "
        "-days 1 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ofstream(dir / "htdocs" / "index.html") << "hello from the backend\n";
    big.resize(6 << 20);
    // The pattern repeats every 26 bytes, which doesn't divide the usual block sizes: 16384 is 630
    // * 26 + 4, so a lost or swapped 16 KiB block shifts the letters and fails the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    std::ofstream(dir / "htdocs" / "big.bin", std::ios::binary) << big;

    FILE* f = fopen((dir / "cert.pem").c_str(), "r");
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    pool = proxy::CertPoolPtr(X509_STORE_new(), X509_STORE_free);
    // The store takes its own reference, so the X509_free below gives up only this function's.
    X509_STORE_add_cert(pool.get(), cert);
    X509_free(cert);
  }
  ~Backend() {
    // The server has to be gone before its document root and log are removed.
    Stop();
    fs::remove_all(dir);
  }
  void Start() {
    port = freePort();
    // The child becomes nghttpd. Its parent-death signal is set before the exec, which keeps it,
    // so a test run that dies early doesn't leave a server behind.
    pid = ::fork();
    if (pid == 0) {
      const std::string p = std::to_string(port), docs = (dir / "htdocs").string(),
                        key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // nghttpd prints its frames to stdout, which goes to the file that Log() reads. Output to a
      // file is normally block-buffered; stdbuf -oL makes it appear line by line while the server
      // still runs.
      if (!freopen((dir / "nghttpd.log").c_str(), "w", stdout)) _exit(127);
      execlp("stdbuf", "stdbuf", "-oL", "nghttpd", "-v", "-d", docs.c_str(), "--echo-upload",
             p.c_str(), key.c_str(), cert.c_str(), nullptr);
      // Reached only when the exec fails. _exit skips the exit handlers and stream flushes
      // inherited from the test process.
      _exit(127);
    }
    // Ready once it accepts.
    for (int i = 0; i < 500; ++i) {
      // Tries for about 5 s at most, 500 times with a 10 ms pause. The probe goes straight to
      // nghttpd, so it doesn't show up in a relay's count of accepts.
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "nghttpd did not start";
  }
  void Stop() {
    // Makes a second call, such as the destructor's, do nothing. It also keeps -1 away from kill,
    // where it would mean every process that may be signalled.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // What nghttpd logged so far: the frames it received, with their header fields.
  std::string Log() const {
    std::ifstream in(dir / "nghttpd.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  proxy::BackendTLSSettings Settings(const std::string& name) const {
    proxy::BackendTLSSettings s;
    s.roots = pool;
    s.serverName = name;
    return s;
  }

  fs::path dir;
  std::string big;
  proxy::CertPoolPtr pool;
  uint16_t port = 0;
  pid_t pid = -1;
};

// Builds the error pages from default support and branding data. If that fails, `pages` stays null
// and the road would answer in plain text.
struct Pages {
  Pages() {
    auto made = webHTMLFSAndHandler::Make(support, branding);
    EXPECT_TRUE(made.has_value());
    if (made) pages = *made;
  }
  model::secpolicy::OrgErrorSupportInfo support;
  model::secpolicy::OrgCustomBrandingInfo branding;
  std::shared_ptr<const webHTMLFSAndHandler> pages;
};

// One request with the answer it got. `result` is empty until the road returns, so an unfinished
// exchange differs from a failed one. `Exchange x{{"GET", "/a"}}` fills only the request.
struct Exchange {
  FakeRequest req;
  FakeWriter w;
  std::optional<Status> result;
};

// Holds references to the road and the counter, so the caller must keep both alive until `left`
// has reached 0.
Task<void> runOne(H2BackendRoad& road, Exchange* x, size_t& left) {
  x->result = co_await road.ProxyHTTP2Request(x->w, x->req);
  --left;
}

// Runs the exchanges side by side on one road until all have ended.
void runAll(asio::io_context& io, H2BackendRoad& road, std::vector<Exchange*> xs) {
  size_t left = xs.size();
  for (auto* x : xs) asio::co_spawn(io, runOne(road, x, left), asio::detached);
  while (left > 0) {
    // Runs one handler at a time, waiting up to 10 s for it, so the count is checked after every
    // step and the loop ends as soon as the last exchange does.
    io.run_one_for(10s);
    // An io_context that has run out of work stays stopped and would return at once from each
    // later run; restarting lets newly posted work be handled.
    if (io.stopped()) io.restart();
  }
}

std::shared_ptr<FakeL7Conn> fakeConn(const Backend& b, uint16_t port) {
  auto c = std::make_shared<FakeL7Conn>();
  c->url = "https://backend.test:8443";
  c->tls = b.Settings("backend.test");
  proxy::BackendDialer d;
  d.address = "127.0.0.1:" + std::to_string(port);
  c->dialer = d;
  return c;
}

TEST(H2BackendRoad, StreamsShareOneSessionWithBodiesBothWays) {
  Backend backend;
  backend.Start();
  asio::io_context io;
  Relay relay(io, backend.port);
  auto conn = fakeConn(backend, relay.Port());
  H2BackendRoad road(conn);

  // Streams that arrive together, one with an upload larger than the windows, one with an
  // answer larger than the session's window.
  std::string upload(3 << 20, 'u');
  // Each exchange has its own allocation, so the pointer given to its coroutine stays valid
  // however the vector grows.
  std::vector<std::unique_ptr<Exchange>> xs;
  for (int i = 0; i < 6; ++i)
    xs.push_back(std::make_unique<Exchange>(FakeRequest("GET", "/index.html?q=1")));
  xs.push_back(std::make_unique<Exchange>(FakeRequest("POST", "/index.html", upload)));
  xs.push_back(std::make_unique<Exchange>(FakeRequest("GET", "/big.bin")));
  // Connection names X-Hop, which makes that field hop-by-hop for this request. It must be dropped
  // together with Connection and Keep-Alive.
  xs[0]->req.Header().set(http::field::connection, "x-hop");
  xs[0]->req.Header().set("X-Hop", "1");
  xs[0]->req.Header().set(http::field::keep_alive, "timeout=5");
  std::vector<Exchange*> all;
  for (auto& x : xs) all.push_back(x.get());
  runAll(io, road, all);
  // Later requests reuse the session.
  Exchange again{{"GET", "/big.bin"}};
  // An HTTP/1.1 client request has to fit on the same HTTP/2 backend session.
  Exchange head{{"HEAD", "/index.html", "", "HTTP/1.1"}};
  runAll(io, road, {&again, &head});

  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(xs[i]->result && *xs[i]->result)
        << i << " " << xs[i]->w.status << " " << xs[i]->w.body << " "
        << (xs[i]->result ? (*xs[i]->result ? "ok" : xs[i]->result->error().message()) : "none");
    EXPECT_EQ(xs[i]->w.status, 200u);
    EXPECT_EQ(xs[i]->w.body, "hello from the backend\n");
  }
  ASSERT_TRUE(*xs[6]->result);
  EXPECT_EQ(xs[6]->w.body.size(), upload.size());
  EXPECT_EQ(xs[6]->w.body, upload);
  EXPECT_EQ(xs[7]->w.body, backend.big);
  EXPECT_EQ(again.w.body, backend.big);
  EXPECT_EQ(head.w.status, 200u);
  EXPECT_EQ(head.w.body, "");
  // A HEAD answer keeps the length of the body it leaves out: "hello from the backend" is 22
  // characters, plus the newline.
  EXPECT_EQ(head.w.fields[http::field::content_length], "23");
  // Eight requests started before a session existed, so they must have waited for the same dial
  // instead of each opening a connection.
  EXPECT_EQ(relay.accepts, 1);
  EXPECT_EQ(road.Dials(), 1u);
  // Ten requests were made: six GETs, the upload, the big file and the two later ones. A field
  // sent once per request must therefore appear ten times in the log.
  const std::string log = backend.Log();
  auto count = [&log](std::string_view what) {
    size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("The negotiated protocol: h2"), 1u);
  // The client's Host as the authority, the path and query as sent, no hop-by-hop fields.
  EXPECT_EQ(count(":authority: app.example:8443"), 10u);
  EXPECT_EQ(count(":path: /index.html?q=1"), 6u);
  EXPECT_EQ(count(":scheme: https"), 10u);
  EXPECT_EQ(count("x-hop"), 0u);
  EXPECT_EQ(count("keep-alive"), 0u);
  EXPECT_EQ(count("connection:"), 0u);
  // Settings were asked for the URL's host; the dial went to the dialer's address.
  EXPECT_EQ(conn->tlsNames.front(), "backend.test");
  relay.Stop();
}

TEST(H2BackendRoad, SlowClientHoldsTheBackendAtTheWindow) {
  Backend backend;
  backend.Start();
  asio::io_context io;
  Relay relay(io, backend.port);
  H2BackendRoad road(fakeConn(backend, relay.Port()));

  Exchange x{{"GET", "/big.bin"}};
  x.w.held = true;
  bool done = false;
  // The coroutine reaches its captures through this closure, so the closure must be a named local
  // that outlives it, not a temporary passed to co_spawn.
  auto one = [&]() -> Task<void> {
    x.result = co_await road.ProxyHTTP2Request(x.w, x.req);
    done = true;
  };
  asio::co_spawn(io, one(), asio::detached);
  // The client takes nothing: the backend sends what the windows allow, then waits.
  while (relay.fromBackend < (1u << 20)) io.run_one_for(10s);
  // Gives the backend time to send whatever the windows still allow. The file has 6 MiB, so a road
  // that kept reading without limit would pass the 2 MiB bound below.
  io.run_for(300ms);
  EXPECT_LT(relay.fromBackend, 2u << 20);
  EXPECT_FALSE(done);
  x.w.held = false;
  x.w.gate.TrySend(true);
  while (!done) {
    // Repeated on every turn because the writer may reach its wait only later; the outcome of the
    // send is not needed.
    x.w.gate.TrySend(true);
    io.run_one_for(10s);
  }
  EXPECT_TRUE(*x.result);
  EXPECT_EQ(x.w.body, backend.big);
  EXPECT_GT(x.w.flushes, 0);
  relay.Stop();
}

TEST(H2BackendRoad, BackendGoneFailsTheStreamsThenANewSessionServes) {
  Backend backend;
  backend.Start();
  Pages pages;
  asio::io_context io;
  Relay relay(io, backend.port);
  H2BackendRoad road(fakeConn(backend, relay.Port()), {pages.pages});

  Exchange first{{"GET", "/index.html"}};
  runAll(io, road, {&first});
  EXPECT_EQ(first.w.status, 200u);

  // The backend goes away while an answer is on its way: it is cut short, which is an error.
  Exchange cut{{"GET", "/big.bin"}};
  // Holding the first write keeps the 6 MiB answer unfinished when the relay drops the connection.
  cut.w.held = true;
  size_t left = 1;
  asio::co_spawn(io, runOne(road, &cut, left), asio::detached);
  while (cut.w.status == 0) io.run_one_for(10s);
  relay.Drop();
  cut.w.held = false;
  while (left > 0) {
    cut.w.gate.TrySend(true);
    io.run_one_for(10s);
  }
  // The status had already gone out, so a 503 page was no longer possible and the failure has to
  // be reported as an error.
  ASSERT_FALSE(*cut.result);
  EXPECT_LT(cut.w.body.size(), backend.big.size());

  // Streams that arrive while the next session's handshake breaks off get the page.
  relay.cut = true;
  Exchange a{{"GET", "/index.html"}}, b{{"POST", "/index.html", "data"}};
  runAll(io, road, {&a, &b});
  for (auto* x : {&a, &b}) {
    ASSERT_TRUE(x->result);
    EXPECT_TRUE(*x->result);  // answered, so the client connection stays usable
    EXPECT_EQ(x->w.status, 503u);
    EXPECT_NE(x->w.body.find("Orwick - Service Unavailable"), std::string::npos);
    EXPECT_NE(x->w.body.find("cid-7"), std::string::npos);
  }

  relay.cut = false;
  Exchange c{{"GET", "/index.html"}};
  runAll(io, road, {&c});
  EXPECT_EQ(c.w.status, 200u);
  EXPECT_EQ(c.w.body, "hello from the backend\n");
  // One connection for the first session, one shared by `a` and `b` whose handshake broke off, and
  // one for `c`.
  EXPECT_EQ(relay.accepts, 3);
  EXPECT_EQ(road.Dials(), 3u);
  relay.Stop();
}

// An HTTP/1.1-only TLS backend: it picks "http/1.1" and answers each request with what it got.
class H1Backend : public Handler {
 public:
  // Uses the certificate and key that Backend generated, so the client's pool trusts this server
  // too. nghttpd needn't be started for it.
  H1Backend(asio::io_context& io, const Backend& files) : io_(io) {
    ctx_ = proxy::SslCtxPtr(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate_chain_file(ctx_.get(), (files.dir / "cert.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_.get(), (files.dir / "key.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(
        ctx_.get(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char*, unsigned,
           void*) {
          // OpenSSL reads the chosen name after the callback has returned, so it needs static
          // storage. The length 8 leaves out the terminating zero.
          static constexpr unsigned char kH1[] = "http/1.1";
          *out = kH1;
          *outlen = 8;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    asio::co_spawn(io_, acceptLoop(), asio::detached);
  }
  uint16_t Port() const { return acc_.local_endpoint().port(); }
  void Stop() { acc_.close(); }

  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    // Echoes the request line, one line per header field, then the body with no blank line
    // between, so a test finds the body at the very end of the answer.
    std::string out =
        std::string(r.Header().method_string()) + " " + std::string(r.Header().target()) + "\n";
    for (const auto& f : r.Header()) {
      out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
    }
    char buf[4096];
    for (;;) {
      auto n = co_await r.ReadBody(buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    w.Header().set("X-Answer", "yes");
    // Marks X-Private as hop-by-hop in the answer: the road must remove it and Connection, but
    // pass X-Answer on.
    w.Header().set(http::field::connection, "X-Private");
    w.Header().set("X-Private", "1");
    (void)co_await w.Write({out.data(), out.size()});
  }

  int accepts = 0;

 private:
  Task<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepts;
      asio::co_spawn(io_, serve(std::make_shared<proxy::TcpConn>(std::move(s))), asio::detached);
    }
  }
  Task<void> serve(proxy::ConnPtr tcp) {
    auto tls = std::make_shared<proxy::TlsConn>(io_.get_executor(), ctx_, tcp,
                                                proxy::TlsConn::Role::kServer);
    if (!co_await tls->Handshake()) co_return;
    // A named local in this coroutine's frame, so it lives until ServeHTTP1 has finished.
    const std::function<void(ConnState)> state = [](ConnState) {};
    co_await ServeHTTP1(tls, *this, options_, state);
  }

  asio::io_context& io_;
  proxy::SslCtxPtr ctx_;
  ServerOptions options_;
  tcp::acceptor acc_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
};

TEST(H2BackendRoad, HTTP11WhenTheBackendDoesNotChooseH2) {
  Backend files;
  asio::io_context io;
  H1Backend backend(io, files);
  H2BackendRoad road(fakeConn(files, backend.Port()));

  Exchange get{{"GET", "/a?b=c"}};
  get.req.Header().set(http::field::connection, "X-Hop");
  get.req.Header().set("X-Hop", "1");
  get.req.Header().set("X-Kept", "2");
  // An HTTP/2 upload without a length goes chunked; a known length is kept.
  std::string big(200000, 'z');
  Exchange upload{{"POST", "/up", big}};
  Exchange sized{{"PUT", "/sized", "12345", "HTTP/1.1"}};
  sized.req.Header().set(http::field::content_length, "5");
  Exchange head{{"HEAD", "/h", "", "HTTP/1.1"}};
  // All four start together, but HTTP/1.1 carries one exchange at a time, so the others have to
  // wait for the connection.
  runAll(io, road, {&get, &upload, &sized, &head});

  for (auto* x : {&get, &upload, &sized, &head}) {
    ASSERT_TRUE(*x->result) << x->result->error().message();
    EXPECT_EQ(x->w.status, 200u);
    EXPECT_EQ(x->w.fields["X-Answer"], "yes");
    EXPECT_EQ(x->w.fields.count("X-Private"), 0u);
    EXPECT_EQ(x->w.fields.count(http::field::connection), 0u);
  }
  EXPECT_NE(get.w.body.find("GET /a?b=c\nHost: app.example:8443\n"), std::string::npos);
  EXPECT_NE(get.w.body.find("X-Kept: 2"), std::string::npos);
  EXPECT_EQ(get.w.body.find("X-Hop"), std::string::npos);
  EXPECT_NE(upload.w.body.find("Transfer-Encoding: chunked"), std::string::npos);
  // Comparing the last 200000 bytes checks the body alone, with the chunk framing already removed
  // by the server.
  EXPECT_EQ(upload.w.body.substr(upload.w.body.size() - big.size()), big);
  EXPECT_NE(sized.w.body.find("Content-Length: 5\n"), std::string::npos);
  EXPECT_EQ(sized.w.body.substr(sized.w.body.size() - 5), "12345");
  EXPECT_EQ(head.w.body, "");
  // One connection, kept alive, carried the four requests one after another.
  EXPECT_EQ(backend.accepts, 1);
  backend.Stop();
}

TEST(H2BackendRoad, SetUpFailuresTable) {
  Backend backend;  // certificates only: nothing listens
  Pages pages;
  struct Case {
    std::string name;
    std::string url;
    bool tls;
    bool dialer;
    std::string path;
    unsigned status;
    std::string error;  // empty: the request was answered, no error
    std::string body;
  };
  // The first four cases fail before any dial: the client gets an answer, yet the call still
  // returns an error. In the last case the dial itself is refused, and the 503 page counts as a
  // complete answer without an error.
  const Case cases[] = {
      {"no backend URL", "", true, true, "/", 503, "PROXY [cid-7] could not derive backend URL",
       "Orwick - Service Unavailable"},
      {"no TLS settings", "https://backend.test:1", false, true, "/", 503,
       "PROXY [cid-7] could not retrieve backend TLS config", "Orwick - Service Unavailable"},
      {"no dialer", "https://backend.test:1", true, false, "/", 503, "no dialer",
       "The service you are trying to access is currently unavailable."},
      {"asset while the set-up fails", "", true, true, "/ozk_errors/css/main.css", 200,
       "PROXY [cid-7] could not derive backend URL", "{"},
      {"backend refuses the connection", "https://backend.test:1", true, true, "/x", 503, "",
       "Orwick - Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // Nothing listens on this port, and the port in the case's URL plays no part, because the dial
    // goes to the dialer's address.
    auto conn = fakeConn(backend, freePort());
    conn->url = c.url;
    if (!c.tls) conn->tls.reset();
    if (!c.dialer) conn->dialer = base::Fail("no dialer");
    // A new road for each case, so no session or failure carries over from the one before.
    H2BackendRoad road(conn, {pages.pages});
    Exchange x{{"GET", c.path}};
    runAll(io, road, {&x});
    ASSERT_TRUE(x.result);
    if (c.error.empty()) {
      EXPECT_TRUE(*x.result);
    } else {
      ASSERT_FALSE(*x.result);
      EXPECT_EQ(x.result->error().message(), c.error);
    }
    EXPECT_EQ(x.w.status, c.status);
    EXPECT_NE(x.w.body.find(c.body), std::string::npos);
  }
}

}  // namespace
}  // namespace tollgate::web::h2road_test
