#include "proxy/tls_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/x509_testing.h"
#include "proxy/ozkconn.h"
#include "proxy/relay.h"
#include "proxy/testing.h"

namespace tollgate::proxy {
namespace {

Task<std::string> ReadToEnd(Conn& c, base::Error* end = nullptr) {
  std::string out;
  char buf[7];
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) {
      if (end) *end = n.error();
      co_return out;
    }
    out.append(buf, *n);
  }
}

struct Pair {
  std::shared_ptr<TlsConn> client, server;
};

// A client and a server session over `client_inner` / `server_inner`, handshaken.
Task<Pair> Handshaken(asio::any_io_executor ex, ConnPtr client_inner, ConnPtr server_inner,
                      const base::testing::TestPair& id) {
  auto sctx = NewServerContext(id.cert, id.key);
  auto cctx = NewClientContext(id.cert);
  EXPECT_TRUE(sctx && cctx);
  Pair p{std::make_shared<TlsConn>(ex, *cctx, client_inner, TlsConn::Role::kClient, "svc.test"),
         std::make_shared<TlsConn>(ex, *sctx, server_inner, TlsConn::Role::kServer)};
  Status server_st;
  bool server_done = false;
  asio::co_spawn(ex, [&]() -> Task<void> {
    server_st = co_await p.server->Handshake();
    server_done = true;
  }, asio::detached);
  auto client_st = co_await p.client->Handshake();
  EXPECT_TRUE(client_st) << client_st.error().message();
  while (!server_done) co_await base::Sleep(std::chrono::milliseconds(1));
  EXPECT_TRUE(server_st) << server_st.error().message();
  co_return p;
}

// close_notify for one direction while the other still carries bytes, also for a session that
// runs inside another session.
TEST(TlsStream, HalfCloseEachWayPlainAndStacked) {
  for (bool stacked : {false, true}) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto [s, c] = testing::SocketPair(strand);
    ConnPtr server_tcp = std::make_shared<TcpConn>(std::move(s));
    ConnPtr client_tcp = std::make_shared<TcpConn>(std::move(c));
    auto id = base::testing::MakeTestPair("svc.test");
    std::string at_server, at_client;
    base::Error server_end, client_end;
    bool write_after_close_failed = false;
    asio::co_spawn(strand, [&]() -> Task<void> {
      Pair outer = co_await Handshaken(strand, client_tcp, server_tcp, id);
      Pair p = outer;
      if (stacked) p = co_await Handshaken(strand, outer.client, outer.server, id);
      bool server_finished = false;
      asio::co_spawn(strand, [&]() -> Task<void> {
        at_server = co_await ReadToEnd(*p.server, &server_end);
        // The client's end arrived; this direction still works.
        auto w = co_await p.server->Write(std::string_view("pong, after your end"));
        EXPECT_TRUE(w);
        p.server->CloseWrite();
        server_finished = true;
      }, asio::detached);
      auto w = co_await p.client->Write(std::string_view("ping"));
      EXPECT_TRUE(w);
      EXPECT_EQ(p.client->CloseWrite().rfind("CloseWrite TLS connection: Local: ", 0), 0u);
      auto late = co_await p.client->Write(std::string_view("x"));
      write_after_close_failed = !late;
      at_client = co_await ReadToEnd(*p.client, &client_end);
      while (!server_finished) co_await base::Sleep(std::chrono::milliseconds(1));
      (void)outer.client->Close();
      (void)outer.server->Close();
    }, asio::detached);
    io.run();
    EXPECT_EQ(at_server, "ping") << stacked;
    EXPECT_TRUE(server_end.Is(base::ErrorKind::kEOF)) << server_end.message();
    EXPECT_EQ(at_client, "pong, after your end") << stacked;
    EXPECT_TRUE(client_end.Is(base::ErrorKind::kEOF)) << client_end.message();
    EXPECT_TRUE(write_after_close_failed);
  }
}

// The relay over a TLS client side: the client's close_notify reaches the backend as a TCP
// half-close, the backend's end reaches the client as close_notify. A large request arrives in
// many records, which the session holds before the relay reads them.
TEST(TlsStream, RelayPassesHalfCloseAcrossTls) {
  for (const std::string& request : {std::string("request"), std::string(300'000, 'q')}) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto [fs, c] = testing::SocketPair(strand);
    auto [b, bc] = testing::SocketPair(strand);
    ConnPtr front_tcp = std::make_shared<TcpConn>(std::move(fs));
    ConnPtr client_tcp = std::make_shared<TcpConn>(std::move(c));
    auto backend = std::make_shared<TcpConn>(std::move(b));
    auto back = std::make_shared<TcpConn>(std::move(bc));
    auto id = base::testing::MakeTestPair("svc.test");
    std::string at_backend, at_client;
    base::Error client_end;
    int64_t total = -1;
    asio::co_spawn(strand, [&]() -> Task<void> {
      Pair p = co_await Handshaken(strand, client_tcp, front_tcp, id);
      auto rec = std::make_shared<OZKConn>("cid-7", "c:1", "tcp4", "10.1.2.3:443");
      rec->SetInner(p.server);
      EXPECT_TRUE(rec->Tls());
      asio::co_spawn(strand, [&, rec]() -> Task<void> {
        total = co_await fuse(rec, back, RelayOptions{});
      }, asio::detached);
      asio::co_spawn(strand, [&]() -> Task<void> {
        at_backend = co_await ReadToEnd(*backend);
        (void)co_await backend->Write(std::string_view("response"));
        (void)backend->Close();
      }, asio::detached);
      (void)co_await p.client->Write(request);
      p.client->CloseWrite();
      at_client = co_await ReadToEnd(*p.client, &client_end);
      (void)p.client->Close();
    }, asio::detached);
    io.run();
    EXPECT_EQ(at_backend.size(), request.size());
    EXPECT_EQ(at_backend, request);
    EXPECT_EQ(at_client, "response");
    EXPECT_TRUE(client_end.Is(base::ErrorKind::kEOF)) << client_end.message();
    EXPECT_EQ(total, static_cast<int64_t>(request.size() + 8));
  }
}

TEST(TlsStream, EndWithoutCloseNotifyIsAnError) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto [s, c] = testing::SocketPair(strand);
  ConnPtr server_tcp = std::make_shared<TcpConn>(std::move(s));
  ConnPtr client_tcp = std::make_shared<TcpConn>(std::move(c));
  auto id = base::testing::MakeTestPair("svc.test");
  base::Error end;
  asio::co_spawn(strand, [&]() -> Task<void> {
    Pair p = co_await Handshaken(strand, client_tcp, server_tcp, id);
    client_tcp->CloseWrite();  // a cut TCP stream, no alert
    co_await ReadToEnd(*p.server, &end);
  }, asio::detached);
  io.run();
  EXPECT_TRUE(end.Is(base::ErrorKind::kUnexpectedEOF)) << end.message();
}

TEST(TlsStream, WrongNameFailsVerification) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto [s, c] = testing::SocketPair(strand);
  auto id = base::testing::MakeTestPair("other.test");
  auto sctx = NewServerContext(id.cert, id.key);
  auto cctx = NewClientContext(id.cert);
  ASSERT_TRUE(sctx && cctx);
  auto server = std::make_shared<TlsConn>(strand, *sctx, std::make_shared<TcpConn>(std::move(s)),
                                          TlsConn::Role::kServer);
  auto client = std::make_shared<TlsConn>(strand, *cctx, std::make_shared<TcpConn>(std::move(c)),
                                          TlsConn::Role::kClient, "svc.test");
  Status st;
  asio::co_spawn(strand, [&]() -> Task<void> { (void)co_await server->Handshake(); },
                 asio::detached);
  asio::co_spawn(strand, [&]() -> Task<void> {
    st = co_await client->Handshake();
    (void)client->Close();
    (void)server->Close();
  }, asio::detached);
  io.run();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("hostname mismatch"), std::string::npos)
      << st.error().message();
}

// The relay ends without a drain task when nothing waits to go out: a session says so only
// once its close alert has left.
TEST(TlsStream, DrainedOnceTheCloseAlertLeft) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto [s, c] = testing::SocketPair(strand);
  ConnPtr server_tcp = std::make_shared<TcpConn>(std::move(s));
  ConnPtr client_tcp = std::make_shared<TcpConn>(std::move(c));
  auto id = base::testing::MakeTestPair("svc.test");
  std::vector<bool> drained;
  asio::co_spawn(strand, [&]() -> Task<void> {
    Pair p = co_await Handshaken(strand, client_tcp, server_tcp, id);
    drained.push_back(p.server->Drained());
    p.server->CloseWrite();
    drained.push_back(p.server->Drained());
    co_await p.server->Drain();
    drained.push_back(p.server->Drained());
    (void)p.server->Close();
    (void)p.client->Close();
  }, asio::detached);
  io.run();
  EXPECT_EQ(drained, (std::vector<bool>{true, false, true}));
}

// A handshake under a deadline: a silent client is given up once the deadline passes, and the
// connection beneath stays cancelled (a later read fails at once, it does not wait); a client
// that answers in time is not touched by the deadline.
TEST(TlsStream, HandshakeUnderADeadline) {
  for (bool silent : {true, false}) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto [s, c] = testing::SocketPair(strand);
    auto server_tcp = std::make_shared<TcpConn>(std::move(s));
    auto id = base::testing::MakeTestPair("svc.test");
    auto sctx = NewServerContext(id.cert, id.key);
    auto cctx = NewClientContext(id.cert);
    ASSERT_TRUE(sctx && cctx);
    auto server = std::make_shared<TlsConn>(strand, *sctx, server_tcp, TlsConn::Role::kServer);
    auto client = std::make_shared<TlsConn>(strand, *cctx, std::make_shared<TcpConn>(std::move(c)),
                                            TlsConn::Role::kClient, "svc.test");
    std::optional<std::pair<Status, bool>> got;
    Result<size_t> later = 0;
    asio::co_spawn(strand, [&]() -> Task<void> {
      got = co_await WithDeadline(server, silent ? std::chrono::milliseconds(50)
                                                 : std::chrono::seconds(30),
                                  server->Handshake());
      char byte;
      if (silent) later = co_await server_tcp->Read({&byte, 1});
      (void)server->Close();
      (void)client->Close();
    }, asio::detached);
    if (!silent) {
      asio::co_spawn(strand, [&]() -> Task<void> { (void)co_await client->Handshake(); },
                     asio::detached);
    }
    io.run();
    ASSERT_TRUE(got) << silent;
    EXPECT_EQ(got->second, silent);
    EXPECT_EQ(static_cast<bool>(got->first), !silent)
        << (got->first ? "" : got->first.error().message());
    if (silent) {
      ASSERT_FALSE(later);
      EXPECT_TRUE(later.error().Is(base::ErrorKind::kTimeout)) << later.error().message();
    }
  }
}

}  // namespace
}  // namespace tollgate::proxy
