// The policy handler's road over a real one-connection server, with a connection whose policy
// facts the case sets and a backend the case scripts.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "base/x509_testing.h"
#include "model/trust_store.h"
#include "proxy/testing.h"
#include "web/oidc_signon.h"
#include "web/policy.h"

namespace tollgate::web {
namespace {

using proxy::tcp;

// The connection the handler under test sees: client bytes go through the wrapped socket, and
// policy, service and identity questions are answered from the public fields or with fixed values.
// The fields are read at each call, so a case sets them before `Exchange` starts the server.
class RoadConn : public proxy::L7Conn {
 public:
  explicit RoadConn(ConnPtr client) : client_(std::move(client)) {}

  // Both dial overrides call this, so it must be set before a request is forwarded; an empty
  // function would throw. RoadBed's constructor fills it, and a case may wrap it to change how a
  // dial goes.
  std::function<Task<proxy::BackendDial>()> dial;
  bool enforcing = true;
  // Resource to reason, as the rule check would return it. The keys are the paths the rules judge,
  // so `/secret` here also refuses a request sent as `/a/%2e%2e/%73ecret`.
  proxy::RuleCheckResult refused;
  std::optional<model::service::HTTPHealthCheck> health;
  std::shared_ptr<const model::service::Info> svc;
  std::shared_ptr<const model::service::OIDCClientInfo> oidc;
  std::shared_ptr<const model::policy::Object> policy;
  std::shared_ptr<X509> cert;
  // Counts releases whatever their arguments. Compared with the bed's `dials`, it shows both a
  // backend connection never released and one released twice.
  int released = 0;

  Task<Result<size_t>> Read(std::span<char> b) override { return client_->Read(b); }
  Task<Result<size_t>> Write(std::span<const char> b) override { return client_->Write(b); }
  Status Close() override { return client_->Close(); }
  std::string LocalAddr() const override { return "10.0.0.2:443"; }
  std::string RemoteAddr() const override { return "10.0.0.1:5555"; }
  void Cancel() override { client_->Cancel(); }

  void BackendRecordDel(const std::string&, bool) override { ++released; }
  std::string ClientAddress() const override { return "10.0.0.1:5555"; }
  void CloseRead(proxy::Conn&) override {}
  void CloseWrite(proxy::Conn&) override {}
  Task<proxy::BackendDial> DialBackendAndRecord() override { return dial(); }
  // The address is ignored: either way of dialling ends at the one scripted backend.
  Task<proxy::BackendDial> DialBackendAndRecordWithBackendAddress(std::string) override {
    return dial();
  }
  std::pair<bool, std::string> ExemptPathsPatternCheck(
      const proxy::ExemptRequest& r) const override {
    // The prefix includes the closing slash, so `/open/x` is exempt while `/open` alone is not.
    if (r.target.starts_with("/open/")) return {true, "exempted paths"};
    return {false, ""};
  }
  std::string GetAccessToken() const override { return ""; }
  Task<Result<proxy::BackendDialer>> GetBackendAddrDialer() const override {
    co_return base::Fail("no dialer");
  }
  std::optional<proxy::BackendTLSSettings> GetBackendTLSConfig(const std::string&) const override {
    return std::nullopt;
  }
  std::string GetBackendURL() const override { return "http://10.0.0.3:80"; }
  // Lends the pointer and keeps ownership in `cert`; null unless the case sets a certificate.
  X509* GetClientCertificate() const override { return cert.get(); }
  std::vector<model::NameVersionIDInfo> GetClientRoles() const override { return {}; }
  const std::string& GetConnectionID() const override { return id_; }
  std::shared_ptr<model::DeviceInfo> GetDeviceInfo() const override { return nullptr; }
  std::string GetIDToken() const override { return ""; }
  base::statsd::Client* GetStatsdClient() const override { return nullptr; }
  std::shared_ptr<model::AccessTrustScoreInfo> GetTrustScores(
      const model::TrustScoreMap&) const override {
    return nullptr;
  }
  std::optional<model::service::HTTPHealthCheck> HTTPHealthCheck() const override { return health; }
  Result<proxy::NameParts> NameDomainParts(const std::string&) const override {
    return base::Fail("no server name");
  }
  std::string PolicyAuthMsg() const override { return ""; }
  bool PolicyEnabled() const override { return enforcing; }
  std::shared_ptr<const model::policy::Object> PolicyObj() const override { return policy; }
  // Returns the part of the request's resources that `refused` names, with their reasons; an empty
  // result means nothing is refused. With `refused` holding `/secret`, a query for `/secret` gets
  // one entry and a query for `/a` none. The query must hold at least one resource, since `at(0)`
  // throws on an empty list.
  std::optional<proxy::RuleCheckResult> PolicyRuleCheck(
      const proxy::QueryRequestInfo& q) const override {
    judged.push_back(q.QueryResources.at(0));
    proxy::RuleCheckResult out;
    for (const auto& r : q.QueryResources) {
      if (auto it = refused.find(r); it != refused.end()) out.insert(*it);
    }
    return out;
  }
  std::tuple<std::string, std::shared_ptr<const model::service::Info>,
             std::shared_ptr<const model::service::OIDCClientInfo>>
  ServiceInfo() const override {
    // The name stays on c1 even when a case changes the cluster, so a statistics key with c2 in it
    // can only come from the `clusterName` callback.
    return {"svc.c1.ozk", svc, oidc};
  }
  void SetDeadline(Deadline) override {}
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}
  std::shared_ptr<proxy::TlsConn> TLSConn() const override { return nullptr; }
  std::optional<proxy::TLSSessionState> TLSState() const override { return std::nullopt; }
  Result<std::string> ValidateBackendName(const model::service::Backend*,
                                          const std::string&) const override {
    return base::Fail("no");
  }

  mutable std::vector<std::string> judged;

 private:
  ConnPtr client_;
  // A member because GetConnectionID returns a reference to it.
  std::string id_ = "cid-7";
};

// Reads what reaches the backend and answers as the case scripts it.
struct ScriptedBackend {
  // What the backend sends once it has read request n (an answer may carry the next one too).
  std::map<int, std::string> answers;
  // The backend hangs up once it has sent the answer to request n.
  int hangUpAfter = 0;
  // Collected over all connections to the backend and never reset by a new dial, so a case
  // compares the whole exchange at once.
  std::string received;
  // Requests taken up so far, also counted across dials: after a redial the next request is still
  // looked up in `answers` under the next number.
  int requests = 0;
};

// One exchange on one thread: a client socket, the server with the handler, and the scripted
// backend all run on `io`. A case first adjusts `conn`, `road` and `backend`, then calls
// `Exchange`, then reads the counters. An exchange shuts down the client's sending side, so each
// bed serves for one only.
struct RoadBed {
  RoadBed() {
    // The server's end goes into the connection the handler gets; the bed keeps the other end and
    // plays the client with it.
    auto [s, c] = proxy::testing::SocketPair(io.get_executor());
    client = std::move(c);
    conn = std::make_shared<RoadConn>(std::make_shared<proxy::TcpConn>(std::move(s)));
    auto svc = std::make_shared<model::service::Info>();
    svc->Metadata.Name = "svc";
    conn->svc = svc;
    // The closure holds the bed's address, so a bed must stay where it was built. It is also a
    // coroutine that reads its captures from the closure, which therefore has to live until the
    // dial is done.
    conn->dial = [this]() -> Task<proxy::BackendDial> {
      proxy::BackendDial d;
      // A refused dial returns before the count, so `dials` holds successful ones only.
      if (!backendUp) {
        d.status = base::Fail("connection refused");
        co_return d;
      }
      ++dials;
      auto [bs, bc] = proxy::testing::SocketPair(io.get_executor());
      d.conn = std::make_shared<proxy::TcpConn>(std::move(bs));
      // The handler keeps these two beside the connection, and the cases expect one
      // BackendRecordDel for each such dial.
      d.recorded = true;
      d.tuple = "10.0.0.3:80/10.0.0.2:443";
      // The serving coroutine gets its own share of the socket, so a later dial replacing
      // `backendSock` does not destroy the one still being served.
      backendSock = std::make_shared<tcp::socket>(std::move(bc));
      asio::co_spawn(io, serveBackend(backendSock), asio::detached);
      co_return d;
    };
  }

  // Plays the backend on one connection until the peer closes or the script has nothing left to
  // say. Requests are recognised only by their heads; bodies are recorded but not waited for.
  Task<void> serveBackend(std::shared_ptr<tcp::socket> sock) {
    char buf[4096];
    for (;;) {
      auto [ec, n] =
          co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // Appended before the error is checked; on a plain end of stream `n` is 0 and nothing is
      // added.
      backend.received.append(buf, n);
      if (ec) co_return;
      // A request head ends with an empty line, and so does a chunked body: count the heads
      // complete by now.
      auto count = [&](std::string_view what) {
        int n = 0;
        for (size_t at = 0; (at = backend.received.find(what, at)) != std::string::npos;
             at += what.size()) {
          ++n;
        }
        return n;
      };
      // Counted afresh over everything received, because a terminator may be split between two
      // reads. For a POST with a sized body followed by a chunked PUT there are three empty lines,
      // one of them closing the chunked body: 3 - 1 = 2 heads. A sized body containing an empty
      // line would be taken for a head, so the scripts send none.
      const int heads = count("\r\n\r\n") - count("\r\n0\r\n\r\n");
      // A loop, since one read may complete several heads. The number is raised before the lookup,
      // which makes the first request number 1 in `answers`.
      while (backend.requests < heads) {
        ++backend.requests;
        if (auto it = backend.answers.find(backend.requests); it != backend.answers.end()) {
          auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(it->second),
                                                      asio::as_tuple(asio::use_awaitable));
          (void)wec;
          (void)wn;
          // Request numbers start at 1, so the default `hangUpAfter` of 0 never matches and the
          // connection stays open.
          if (backend.requests == backend.hangUpAfter) {
            boost::system::error_code ignored;
            sock->close(ignored);
            co_return;
          }
        } else {
          // Nothing more to say (an earlier answer may have carried this one): the backend hangs
          // up rather than keep a case waiting.
          boost::system::error_code ignored;
          sock->close(ignored);
          co_return;
        }
      }
    }
  }

  // Sends `in`, ends the client's side, and reads until the server closes.
  std::string Exchange(const std::string& in) {
    // Nothing reads yet, as `io` is not running, so this blocking write relies on the whole input
    // fitting into the socket buffers. Keep the scripted requests small.
    asio::write(client, asio::buffer(in));
    // Only the sending side is closed: the server meets the end of input after the last request
    // and finishes, while the answers can still be read.
    client.shutdown(tcp::socket::shutdown_send);
    auto queues = std::make_shared<PolicyHandler::Queues>();
    // Made here rather than in the constructor because `road` is passed by value: what a case
    // changes in it must be in place by now. The statistics, roles and trust scores stay with the
    // bed, which the handler only points into.
    handler = std::make_shared<PolicyHandler>(queues, conn, auth, &roles, false, &stats, &trust,
                                              false, nullptr, road);
    std::string out;
    asio::co_spawn(
        io,
        [this]() -> Task<void> {
          const std::function<void(ConnState)> state = [](ConnState) {};
          const ServerOptions options;
          co_await ServeHTTP1(conn, *handler, options, state);
          // Ends the kept backend connection once the server is done. Without it the scripted
          // backend could wait in its read for ever and `io.run()` would not return.
          handler->CloseBackend();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          char buf[4096];
          for (;;) {
            auto [ec, n] = co_await client.async_read_some(asio::buffer(buf),
                                                           asio::as_tuple(asio::use_awaitable));
            // The last bytes are added before the loop ends. Any error counts as the end, so a
            // connection the server cuts off still yields what had arrived.
            out.append(buf, n);
            if (ec) break;
          }
        },
        asio::detached);
    // Returns when no coroutine has anything left to wait for: the server has finished, the client
    // has read to the end and the backend has stopped. Only then is `out`, which the reader holds
    // by reference, complete.
    io.run();
    return out;
  }

  // Declared first so that it is built before the sockets that need it and destroyed after them.
  asio::io_context io;
  tcp::socket client{io};
  std::shared_ptr<RoadConn> conn;
  bool backendUp = true;
  int dials = 0;
  std::shared_ptr<tcp::socket> backendSock;
  ScriptedBackend backend;
  // Must stand before `auth`, whose initialiser uses it.
  proxy::AccessEvents events{{}, {}};
  std::shared_ptr<proxy::AuthHandler> auth =
      std::make_shared<proxy::AuthHandler>(events, nullptr, nullptr, nullptr, false, false);
  model::role::Records roles;
  model::TrustScoreMap trust;
  L7HttpStatsMap stats;
  // The cluster that `roadKey` expects in the service's full name.
  RoadOptions road{.clusterName = [] { return std::string("c1"); }};
  std::shared_ptr<PolicyHandler> handler;
};

// The body is 3 bytes long, which is the 3 found in the expected byte counts.
constexpr std::string_view kRoadOK = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n";

// The key a request to the bed's service should be counted under. The path is the one received,
// still encoded but without the query: `/a?q=1` counts under `/a`, while `/a/%2e%2e/%73ecret`
// keeps its escapes even though the rules judge `/secret`.
L7HttpStatsKey roadKey(std::string_view method, std::string_view path) {
  return L7HttpStatsKey::Of("", "", {"svc", "svc.c1.ozk", std::string(method), std::string(path)});
}

TEST(PolicyRoadServed, RequestsTakeTheirRoad) {
  struct Case {
    std::string name;
    std::string sent;
    std::map<int, std::string> answers;
    bool enforcing = true;
    // Some rows refuse the very path they expect to pass, such as `/open/x`, `/health` and the
    // asset: the request getting through shows that the rules had no say on that road.
    proxy::RuleCheckResult refused;
    std::vector<std::string> answered;   // parts of the client's bytes, in order
    std::vector<std::string> atBackend;  // parts of the backend's bytes, in order; none: nothing
    // The numbers are Errors, AuthRequests, UnauthRequests, Responses and ResponseBytes. `{0, 0,
    // 1, 1, 3}` is a request the rules refused that a permissive policy still forwarded, with a
    // 3-byte body coming back.
    std::vector<std::pair<L7HttpStatsKey, std::array<uint64_t, 5>>> counted;
  };
  // Response bytes are body bytes without the chunk framing: the event stream's chunks of 6 and 3
  // bytes count as 9, and HEAD counts 0 although its answer announces a length of 10. Rows with
  // two requests send them back to back, so they also cover the reuse of the backend connection.
  const Case cases[] = {
      {"unknown method: answered, not counted, not forwarded",
       "BREW /pot HTTP/1.1\r\n\r\n",
       {},
       true,
       {},
       {"HTTP/1.1 400 Bad Request", "unknown method"},
       {},
       {}},
      {"allowed: forwarded with the client's address and counted",
       "GET /a?q=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       {{1, std::string(kRoadOK)}},
       true,
       {},
       {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n"},
       {"GET /a?q=1 HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 10.0.0.1\r\n\r\n"},
       {{roadKey("GET", "/a"), {0, 0, 0, 1, 3}}}},
      {"refused under an enforcing policy: the page, never the backend",
       "GET /secret HTTP/1.1\r\n\r\n",
       {},
       true,
       {{"/secret", "no matching rule for client roles"}},
       {"HTTP/1.1 401 Unauthorized", "Unauthorized Request"},
       {},
       {{roadKey("GET", "/secret"), {0, 0, 1, 0, 0}}}},
      {"refused under a permissive policy: forwarded",
       "GET /secret HTTP/1.1\r\n\r\n",
       {{1, std::string(kRoadOK)}},
       false,
       {{"/secret", ""}},
       {"ok\n"},
       {"GET /secret HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\r\n\r\n"},
       {{roadKey("GET", "/secret"), {0, 0, 1, 1, 3}}}},
      {"exempt: no identification, no X-Forwarded-For",
       "GET /open/x HTTP/1.1\r\n\r\n",
       {{1, std::string(kRoadOK)}},
       true,
       {{"/open/x", ""}},
       {"ok\n"},
       {"GET /open/x HTTP/1.1\r\n\r\n"},
       {{roadKey("GET", "/open/x"), {0, 0, 0, 1, 3}}}},
      {"health check: forwarded without trace",
       "GET /health HTTP/1.1\r\n\r\n",
       {{1, std::string(kRoadOK)}},
       true,
       {{"/health", ""}},
       {"ok\n"},
       {"GET /health HTTP/1.1\r\n\r\n"},
       {}},
      {"asset: served, never judged",
       "GET /ozk_errors/x.css HTTP/1.1\r\n\r\n",
       {},
       true,
       {{"/ozk_errors/x.css", ""}},
       {"HTTP/1.1 404 Not Found"},
       {},
       {}},
      {"the rules judge the normalised path; the backend gets it as received",
       "GET /a/%2e%2e/%73ecret HTTP/1.1\r\n\r\n",
       {},
       true,
       {{"/secret", ""}},
       {"HTTP/1.1 401 Unauthorized"},
       {},
       {{roadKey("GET", "/a/%2e%2e/%73ecret"), {0, 0, 1, 0, 0}}}},
      {"a dot segment behind an encoded separator is refused",
       "GET /a/..%2fb HTTP/1.1\r\n\r\n",
       {},
       true,
       {},
       {"HTTP/1.1 400 Bad Request", "invalid request path"},
       {},
       {}},
      {"a transfer coding not ending in chunked is refused, the connection closed",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /next HTTP/1.1\r\n\r\n",
       {},
       true,
       {},
       {"HTTP/1.1 400 Bad Request", "Connection: close"},
       {},
       {}},
      {"the body goes on with the framing the front parsed",
       "POST /p HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nhelloPUT /q HTTP/1.1\r\n"
       "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       {{1, std::string(kRoadOK)}, {2, std::string(kRoadOK)}},
       true,
       {},
       {"ok\n", "ok\n"},
       {"POST /p HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\r\nContent-Length: 5\r\n\r\nhello"
        "PUT /q HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
        "abc", "de", "\r\n0\r\n\r\n"},
       {{roadKey("POST", "/p"), {0, 0, 0, 1, 3}}, {roadKey("PUT", "/q"), {0, 0, 0, 1, 3}}}},
      {"a second answer sent with the first is read at once for the second request",
       "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n",
       {{1,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n1\nHTTP/1.1 200 OK\r\n"
         "Content-Length: 2\r\n\r\n2\n"}},
       true,
       {},
       {"\r\n\r\n1\n", "\r\n\r\n2\n"},
       {"GET /1 HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\r\n\r\n"
        "GET /2 HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\r\n\r\n"},
       {{roadKey("GET", "/1"), {0, 0, 0, 1, 2}}, {roadKey("GET", "/2"), {0, 0, 0, 1, 2}}}},
      {"HEAD: the backend's headers, no body",
       "HEAD /h HTTP/1.1\r\n\r\n",
       {{1, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-B: 1\r\n\r\n"}},
       true,
       {},
       {"HTTP/1.1 200 OK\r\nX-B: 1\r\nContent-Length: 10\r\n\r\n"},
       {"HEAD /h HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\r\n\r\n"},
       {{roadKey("HEAD", "/h"), {0, 0, 0, 1, 0}}}},
      {"an event stream goes on chunk by chunk",
       "GET /ev HTTP/1.1\r\n\r\n",
       {{1,
         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
         "Transfer-Encoding: chunked\r\n\r\n6\r\ndata: \r\n3\r\na\n\n\r\n0\r\n\r\n"}},
       true,
       {},
       {"Transfer-Encoding: chunked", "data: ", "a\n\n", "\r\n0\r\n\r\n"},
       {"GET /ev HTTP/1.1\r\n"},
       {{roadKey("GET", "/ev"), {0, 0, 0, 1, 9}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoadBed bed;
    bed.conn->enforcing = c.enforcing;
    bed.conn->refused = c.refused;
    // Set for every case, so the rows for other paths also show that an enabled health check
    // catches nothing but its own.
    model::service::HTTPHealthCheck hc;
    hc.Enabled = true;
    hc.Path = "/health";
    bed.conn->health = hc;
    bed.backend.answers = c.answers;
    const std::string out = bed.Exchange(c.sent);
    size_t at = 0;
    // Each search starts behind the previous match, so the parts must appear in order and without
    // overlap: two `ok\n` entries need two answers. A missing part ends the loop, since there is
    // no position to go on from, but the checks below still run.
    for (const auto& part : c.answered) {
      at = out.find(part, at);
      if (at == std::string::npos) {
        ADD_FAILURE() << part << " in " << out;
        break;
      }
      at += part.size();
    }
    // An empty list would pass the search below whatever had been sent, so the promise that
    // nothing reached the backend needs a check of its own.
    if (c.atBackend.empty()) {
      EXPECT_EQ(bed.backend.received, "");
    }
    at = 0;
    for (const auto& part : c.atBackend) {
      at = bed.backend.received.find(part, at);
      if (at == std::string::npos) {
        ADD_FAILURE() << part << " in " << bed.backend.received;
        break;
      }
      at += part.size();
    }
    // Pipelined requests share one backend connection, and requests the front answers itself need
    // none.
    EXPECT_LE(bed.dials, 1);
    EXPECT_EQ(bed.conn->released, bed.dials);
    // Together with the lookups below this fixes the exact set of keys: a request that should
    // leave no trace, such as the health check, would show up as one entry too many.
    EXPECT_EQ(bed.stats.Len(), c.counted.size());
    for (const auto& [key, n] : c.counted) {
      auto got = bed.stats.Get(key);
      if (!got) {
        ADD_FAILURE() << "not counted: " << key.QueryResource;
        continue;
      }
      // The outer parentheses keep the preprocessor from splitting the macro's argument at the
      // comma in the array type.
      EXPECT_EQ((std::array<uint64_t, 5>{got->Errors, got->AuthRequests, got->UnauthRequests,
                                         got->Responses, got->ResponseBytes}),
                n);
    }
  }
}

// With the backend down every request gets the page and the connection stays; once it is back,
// the next request dials it.
// The service's full name in the statistics follows the cluster the agent learnt, also between
// two requests of one connection.
TEST(PolicyRoadServed, ServiceFullNameFollowsTheCluster) {
  RoadBed bed;
  int asked = 0;
  // The first call answers c1 and each later one c2. The case passes only if the first request
  // settles its name with the first call and the second request asks again instead of reusing the
  // name kept from before.
  bed.road.clusterName = [&asked] { return std::string(++asked == 1 ? "c1" : "c2"); };
  bed.backend.answers = {{1, std::string(kRoadOK)}, {2, std::string(kRoadOK)}};
  bed.Exchange("GET /a HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n");
  for (std::string_view cluster : {"c1", "c2"}) {
    SCOPED_TRACE(cluster);
    auto got = bed.stats.Get(
        L7HttpStatsKey::Of("", "", {"svc", "svc." + std::string(cluster) + ".ozk", "GET", "/a"}));
    ASSERT_TRUE(got.has_value());
    // One request under each name; a name carried over would give one key with 2 and leave the
    // other absent.
    EXPECT_EQ(got->Requests, 1u);
  }
}

TEST(PolicyRoadServed, BackendDownThenBack) {
  RoadBed bed;
  bed.backendUp = false;
  // Answer 1 goes to `/b`: the request for `/a` never reaches the backend, so `/b` is the first
  // one it sees.
  bed.backend.answers = {{1, std::string(kRoadOK)}};
  // `up` copies the bed's own dial before the assignment replaces it, so the wrapper calls the
  // original and not itself. The first dial runs while the backend is still down and fails; only
  // then is the flag raised, and the second dial succeeds.
  bed.conn->dial = [&bed, up = bed.conn->dial]() mutable -> Task<proxy::BackendDial> {
    auto d = co_await up();
    bed.backendUp = true;  // the next dial finds it
    co_return d;
  };
  const std::string out = bed.Exchange("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  // Position 0: the page is the first thing the client gets. The 200 found further on came over
  // the same client connection, which the failed dial must not have closed.
  EXPECT_EQ(out.find("HTTP/1.1 503 Service Unavailable"), 0u) << out;
  EXPECT_NE(out.find("Orwick - Service Unavailable"), std::string::npos);
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n"), std::string::npos) << out;
  // Exactly the second request: the one that got the page is not sent later, once the backend is
  // back.
  EXPECT_EQ(bed.backend.received, "GET /b HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\r\n\r\n");
  // Two attempts, of which only the successful one is counted.
  EXPECT_EQ(bed.dials, 1);
}

// An OIDC-enabled service whose callbacks serve every host under example.com, and the real
// sign-on handler.
void signOnService(RoadBed& bed) {
  auto svc = std::make_shared<model::service::Info>();
  svc->Metadata.Name = "svc";
  svc->Spec.HTTPSettings.Enabled = true;
  svc->Spec.HTTPSettings.OIDCSettings.Enabled = true;
  // Replaces the plain service from RoadBed's constructor, so this has to run before `Exchange`.
  bed.conn->svc = svc;
  auto oidc = std::make_shared<model::service::OIDCClientInfo>();
  oidc->TrustAuth = "https://login.example.com/oidc/auth";
  oidc->TrustCB = "https://*.example.com/oidc/cb";
  oidc->ClientID = "app";
  bed.conn->oidc = oidc;
  bed.road.signOn = std::make_shared<OIDCSignOn>(OIDCSettings{});
}

// The answers of a pipelined exchange, each from its status line to the next one's.
std::vector<std::string> splitAnswers(const std::string& out) {
  std::vector<std::string> answers;
  // Stepping one character on keeps the next search from finding the same status line again.
  // Anything before the first status line is dropped, and a body containing the same text would be
  // split too.
  for (size_t at = 0; (at = out.find("HTTP/1.1 ", at)) != std::string::npos; ++at) {
    // For the last answer the inner search gives npos; npos minus `at` is still larger than what
    // remains, and `substr` cuts it at the end of the string.
    answers.push_back(out.substr(at, out.find("HTTP/1.1 ", at + 1) - at));
  }
  return answers;
}

// The sign-on handler a connection keeps from request to request settles each request's own host:
// a request naming another host gets that host's callback, and one naming a host no callback
// serves gets no callback of an earlier request.
TEST(PolicyRoadServed, SignOnSettlesEachRequestsHost) {
  RoadBed bed;
  signOnService(bed);
  // The port comes, goes and comes back, with an unserved host in between, so a callback kept from
  // any earlier request would show in the next answer.
  const std::string out = bed.Exchange(
      "GET /a HTTP/1.1\r\nHost: app.example.com:8443\r\n\r\n"
      "GET /b HTTP/1.1\r\nHost: app.example.com\r\n\r\n"
      "GET /c HTTP/1.1\r\nHost: other.test\r\n\r\n"
      "GET /d HTTP/1.1\r\nHost: app.example.com:8443\r\n\r\n");
  // The callback as it stands percent-encoded in the redirect's query. The closing `&` added below
  // marks where the value ends, so each expected string matches one whole callback only.
  const std::string cb = "&redirect_uri=https%3A%2F%2Fapp.example.com";
  const std::string with_port = cb + "%3A8443%2Foidc%2Fcb&";
  const std::string without = cb + "%2Foidc%2Fcb&";
  const std::vector<std::string> answers = splitAnswers(out);
  // Fatal, because the lines below index four answers.
  ASSERT_EQ(answers.size(), 4u) << out;
  EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 302")) << answers[0];
  EXPECT_NE(answers[0].find(with_port), std::string::npos) << answers[0];
  EXPECT_TRUE(answers[1].starts_with("HTTP/1.1 302")) << answers[1];
  EXPECT_NE(answers[1].find(without), std::string::npos) << answers[1];
  // A refusal for this request alone: the fourth answer shows that the connection and the kept
  // sign-on go on.
  EXPECT_TRUE(answers[2].starts_with("HTTP/1.1 500")) << answers[2];
  EXPECT_NE(answers[2].find("Redirect URL is nil"), std::string::npos) << answers[2];
  EXPECT_TRUE(answers[3].starts_with("HTTP/1.1 302")) << answers[3];
  EXPECT_NE(answers[3].find(with_port), std::string::npos) << answers[3];
}

// The kept handler finds each request's own trust cookies, whatever the Cookie fields of the
// request before it: a refused cookie's removal goes with exactly the requests that carried one.
TEST(PolicyRoadServed, SignOnReadsEachRequestsCookies) {
  RoadBed bed;
  signOnService(bed);
  // Raw header lines, and whether the answer must mention the trust cookie. The order matters: an
  // unchanged field, a cookie of another name, a quoted value, no field at all and a second Cookie
  // field each follow something different, which would expose a result remembered from the request
  // before.
  const std::pair<std::string_view, bool> requests[] = {
      {"Cookie: ozk_trust=a.b\r\n", true},
      {"Cookie: ozk_trust=a.b\r\n", true},
      {"Cookie: other=a.b\r\n", false},
      {"Cookie: other=1; ozk_trust=\"a.b\"\r\n", true},
      {"", false},
      {"Cookie: x=1\r\nCookie: ozk_trust=a.b\r\n", true},
      {"Cookie: x=1\r\n", false},
  };
  std::string sent;
  for (const auto& [cookies, refused] : requests) {
    // Each entry brings its own line end, so the final one closes the head; the empty entry sends
    // no Cookie field.
    sent += "GET /a HTTP/1.1\r\nHost: app.example.com\r\n" + std::string(cookies) + "\r\n";
  }
  const std::string out = bed.Exchange(sent);
  const std::vector<std::string> answers = splitAnswers(out);
  ASSERT_EQ(answers.size(), std::size(requests)) << out;
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 302")) << answers[i];
    // Compared as equal booleans, so a removal that is missing and one that is not called for both
    // fail.
    EXPECT_EQ(answers[i].find("ozk_trust=") != std::string::npos, requests[i].second)
        << i << ": " << answers[i];
  }
}

// Service accounts that admit every request.
class AdmitAll : public ServiceAccounts {
 public:
  Task<ServiceAccountOutcome> processByServiceAccounts(PolicyHandler&, Request&) override {
    co_return ServiceAccountOutcome{.handled = true, .valid = true, .roles = {{"robots", 1, "r"}}};
  }
};

// A certificate of the given common name, as the connection holds it.
std::shared_ptr<X509> certificateOf(const std::string& cn) {
  const std::string pem = base::testing::MakeTestCert(cn, {}, std::chrono::system_clock::now());
  // The BIO reads straight from the string's memory without copying it, so `pem` has to live until
  // the BIO is freed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // The caller gets ownership, with X509_free as the deleter in place of `delete`.
  return {cert, X509_free};
}

// No road but sign-on's sets the service's headers, and on none may the client's header of such
// a name reach the backend as if the service had set it.
TEST(PolicyRoadServed, ClientValuesOfServiceHeadersNeverReachTheBackend) {
  struct Case {
    std::string name;
    std::string path;
    // Turns the common bed into one that takes the road under test; it runs before `Exchange`,
    // which copies the road options.
    std::function<void(RoadBed&)> road;
  };
  const Case cases[] = {
      {"health check", "/health", [](RoadBed&) {}},
      {"exempted path", "/open/x", [](RoadBed&) {}},
      {"no sign-on for the service", "/a", [](RoadBed&) {}},
      {"service account", "/a",
       [](RoadBed& bed) { bed.road.serviceAccounts = std::make_shared<AdmitAll>(); }},
      {"workload certificate", "/a",
       [](RoadBed& bed) {
         auto policy = std::make_shared<model::policy::Object>();
         policy->Spec.Options.MixedUsersAndWorkloads = true;
         bed.conn->policy = policy;
         bed.conn->cert = certificateOf("Orwick Client 7");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoadBed bed;
    auto svc = std::make_shared<model::service::Info>();
    svc->Metadata.Name = "svc";
    // A header's name is withheld even if its template does not parse, as with `x-broken`, and
    // whatever the case of its letters. Host is the exception: it is listed here too, yet the
    // client's `Host: h` is expected at the backend.
    svc->Spec.HTTPSettings.Headers = {
        {"X-User", "{{.Email.User}}"}, {"x-broken", "{{.Email"}, {"Host", "{{.Name}}"}};
    bed.conn->svc = svc;
    model::service::HTTPHealthCheck hc;
    hc.Enabled = true;
    hc.Path = "/health";
    bed.conn->health = hc;
    c.road(bed);
    bed.backend.answers = {{1, std::string(kRoadOK)}};
    const std::string out = bed.Exchange("GET " + c.path +
                                         " HTTP/1.1\r\nHost: h\r\nX-User: admin\r\n"
                                         "X-Broken: admin\r\nx-user: root\r\nX-Other: 1\r\n\r\n");
    EXPECT_NE(out.find("ok\n"), std::string::npos) << out;
    const std::string& got = bed.backend.received;
    // Only the beginning is compared, because what follows differs by road: the health check and
    // the exempted path go on without X-Forwarded-For, for example.
    EXPECT_TRUE(got.starts_with("GET " + c.path + " HTTP/1.1\r\nHost: h\r\nX-Other: 1\r\n")) << got;
    EXPECT_EQ(got.find("admin"), std::string::npos) << got;
    EXPECT_EQ(got.find("root"), std::string::npos) << got;
  }
}

// Sign-on that lets every request on after putting a cookie on its answer.
class CookieSignOn : public SignOn {
 public:
  Task<SignOnOutcome> Run(ResponseWriter& w, Request&, SignOnRequest&) override {
    // Placed on the answer before the backend is asked, so the relayed header has to be added to
    // it rather than replace it.
    w.Header().insert(http::field::set_cookie, "s=1");
    co_return SignOnOutcome{.kind = SignOnOutcome::Kind::kSignedIn};
  }
};

// The backend's answer header reaches the client without the fields of the backend's own
// connection, after whatever the front had put on the answer before.
TEST(PolicyRoadServed, AnswerFieldsGoOnWithoutTheBackendsConnectionFields) {
  constexpr std::string_view kAnswer =
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nx-b: 1\r\nKeep-Alive: timeout=5\r\n"
      "Content-Length: 3\r\nX-B: 2\r\n\r\nok\n";
  struct Case {
    bool signOn;
    std::string answered;
  };
  // Connection and Keep-Alive are gone, the two spellings of one name keep their order and case,
  // and Content-Length moves to the end. With sign-on, the cookie comes ahead of the backend's
  // fields.
  const Case cases[] = {
      {false, "HTTP/1.1 200 OK\r\nx-b: 1\r\nX-B: 2\r\nContent-Length: 3\r\n\r\nok\n"},
      {true,
       "HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\nx-b: 1\r\nX-B: 2\r\nContent-Length: 3\r\n\r\n"
       "ok\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signOn);
    RoadBed bed;
    if (c.signOn) {
      auto svc = std::make_shared<model::service::Info>();
      svc->Metadata.Name = "svc";
      svc->Spec.HTTPSettings.Enabled = true;
      svc->Spec.HTTPSettings.OIDCSettings.Enabled = true;
      bed.conn->svc = svc;
      bed.conn->oidc = std::make_shared<model::service::OIDCClientInfo>();
      bed.road.signOn = std::make_shared<CookieSignOn>();
    }
    bed.backend.answers = {{1, std::string(kAnswer)}, {2, std::string(kAnswer)}};
    // Two answers in a row: what the first took over leaves nothing behind for the second.
    const std::string out = bed.Exchange("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
    // The whole output is compared, so one extra field, or the first answer's cookie repeated in
    // the second, fails the case.
    EXPECT_EQ(out, c.answered + c.answered);
  }
}

// Answers the front reads without the general parser reach the client as those it reads with it:
// the same bytes, whether whole, empty or cut short by the backend hanging up.
TEST(PolicyRoadServed, PlainAndGeneralAnswersReachTheClientAlike) {
  // A field the plain reader leaves to the general parser; the client gets it as it is.
  const std::string general_only = "X-Name: caf\xc3\xa9\r\n";
  struct Case {
    std::string name;
    std::string answer;  // the status line, then the rest with the general field inserted
    // Needed where the answer is shorter than announced: with 3 of 10 bytes sent, the front would
    // wait for the rest unless the backend closed.
    int hangUpAfter;
    std::string sent;
  };
  const Case cases[] = {
      {"whole", "HTTP/1.1 200 OK\r\n|Content-Length: 3\r\n\r\nok\n", 0,
       "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"},
      {"empty", "HTTP/1.1 404 Not Found\r\n|Content-Length: 0\r\n\r\n", 0,
       "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"},
      {"cut short", "HTTP/1.1 200 OK\r\n|Content-Length: 10\r\n\r\nabc", 1,
       "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"},
      {"backend closes after", "HTTP/1.0 200 OK\r\n|Content-Length: 2\r\n\r\nok", 0,
       "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"},
      // Repeated names go together, behind the first of them.
      {"repeated fields",
       "HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nX-Mid: m\r\n|Set-Cookie: b=2\r\nx-ext: 1\r\n"
       "X-Ext:  2 \r\nContent-Length: 2\r\n\r\nok",
       0, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outs[2];
    int dials[2];
    // Round 0 sends the answer without the extra field, for the plain reader; round 1 puts the
    // field in and so forces the general parser.
    for (int general = 0; general < 2; ++general) {
      std::string answer = c.answer;
      // Each answer needs exactly one bar: without it `find` gives npos and `replace` throws.
      answer.replace(answer.find('|'), 1, general ? general_only : "");
      RoadBed bed;
      // The same answer under both numbers, because request numbers run on across dials: if the
      // front has to dial again, the second request is still number 2.
      bed.backend.answers = {{1, answer}, {2, answer}};
      bed.backend.hangUpAfter = c.hangUpAfter;
      outs[general] = bed.Exchange(c.sent);
      dials[general] = bed.dials;
      // Takes the extra field out of each answer, so that only differences made by the two readers
      // remain. Round 0 stops at the first test without reading `at`.
      for (size_t at; general && (at = outs[general].find(general_only)) != std::string::npos;) {
        outs[general].erase(at, general_only.size());
      }
    }
    EXPECT_EQ(outs[0], outs[1]);
    // Both readers must also agree on whether the backend connection can be kept, which the bytes
    // alone would not show.
    EXPECT_EQ(dials[0], dials[1]);
  }
}

}  // namespace
}  // namespace tollgate::web
