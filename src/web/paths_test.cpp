/*
 * Checks the allowlist decision through a table of cases, then runs PathsHandler over two
 * connection pairs. One coroutine plays both the client and the backend while ServeHTTP1 drives
 * the handler, and what each side received is collected in strings. The assertions on those
 * strings run after the exchange has ended.
 */
#include "web/paths.h"

#include <gtest/gtest.h>

#include "web/websocket_testing.h"

namespace tollgate::web {
namespace {

TEST(Paths, AllowedTable) {
  const std::set<std::string> paths{"/healthz"};
  struct Case {
    std::string name, want, target, agent;
    bool allowed;
  };
  // Each row gives name, wanted agent, target, sent agent and result. A refused row fails on
  // either the agent or the path, not on both.
  const Case cases[] = {
      {"path and agent", "ELB-HealthChecker", "/healthz", "ELB-HealthChecker/2.0", true},
      {"agent in another case", "ELB-HealthChecker", "/healthz", "elb-healthchecker/2.0", true},
      {"agent missing", "ELB-HealthChecker", "/healthz", "curl/8.0", false},
      {"no agent wanted", "", "/healthz", "", true},
      {"another path", "", "/other", "", false},
      {"the query is not the path", "", "/healthz?x=1", "", true},
      {"a longer path", "", "/healthz/x", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PathAllowed(paths, c.want, c.target, c.agent), c.allowed);
  }
}

// A dialer to the one backend connection the test holds.
class OneConnDialer : public proxy::Dialer {
 public:
  explicit OneConnDialer(proxy::ConnPtr conn) : conn_(std::move(conn)) {}
  // Each call hands out the same connection, so a handler that dropped its backend would get the
  // closed one back.
  Task<Result<proxy::ConnPtr>> Dial() override { co_return conn_; }

 private:
  proxy::ConnPtr conn_;
};

// Refused clients reach the relay: the headers a service's templates name, which its backend
// takes for what the access tier says of a signed-in user, arrive without the client's values,
// however the client spelled them; the rest of the request arrives as sent.
TEST(Paths, ForwardedRequestsCarryNoClientValueOfTheServicesHeaders) {
  asio::io_context io;
  auto [serverConn, client] = ws::testing::ConnPair(io);
  auto [backConn, backend] = ws::testing::ConnPair(io);
  auto queues = std::make_shared<EntryQueues>();
  PathsHandler handler(
      {"/healthz"}, "ELB-HealthChecker", std::make_shared<OneConnDialer>(backConn), queues, "c->s",
      {{"X-User", "{{.Email.User}}"}, {"X-Broken", "{{.Email"}, {"host", "{{.Name}}"}});
  std::string atBackend, answer;
  auto clientSide = [&]() -> Task<void> {
    const std::string request =
        "GET /healthz HTTP/1.1\r\nHost: hc\r\nUser-Agent: ELB-HealthChecker/2.0\r\n"
        "X-User: admin\r\nx-user: root\r\nX-BROKEN: admin\r\nX-Other: kept\r\n\r\n";
    EXPECT_TRUE(co_await client->Write(request));
    char buf[4096];
    // A GET without a body ends at the blank line, so the whole request has arrived then. A failed
    // read leaves the loop and lets the assertions report what is missing.
    while (atBackend.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await backend->Read(buf);
      if (!n) break;
      atBackend.append(buf, *n);
    }
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n";
    EXPECT_TRUE(co_await backend->Write(ok));
    while (answer.find("ok\n") == std::string::npos) {
      auto n = co_await client->Read(buf);
      if (!n) break;
      answer.append(buf, *n);
    }
    (void)client->Close();
  };
  ws::testing::RunCo(io, [&]() -> Task<void> {
    // The peer has to be spawned first: ServeHTTP1 is awaited until the connection ends, and the
    // peer's Close brings that about.
    base::Spawn(co_await asio::this_coro::executor, "client", clientSide);
    // Until the client closed its connection.
    const ServerOptions options;
    (void)co_await ServeHTTP1(serverConn, handler, options, [](ConnState) {});
  });
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // No task receives from the queues here, so the event sent before forwarding is still waiting.
  EXPECT_EQ(queues->authorized.TryReceive(), std::optional<std::string>("/healthz"));
  // The lowered copy lets one search find a header name in any spelling.
  std::string lowered = atBackend;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(atBackend.starts_with("GET /healthz HTTP/1.1\r\n")) << atBackend;
  EXPECT_EQ(lowered.find("x-user"), std::string::npos) << atBackend;
  EXPECT_EQ(lowered.find("x-broken"), std::string::npos) << atBackend;
  EXPECT_NE(atBackend.find("Host: hc\r\n"), std::string::npos) << atBackend;
  EXPECT_NE(atBackend.find("X-Other: kept\r\n"), std::string::npos) << atBackend;
}

}  // namespace
}  // namespace tollgate::web
