#include "proxy/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <vector>

#include "base/x509_testing.h"
#include "proxy/ozkconn.h"
#include "proxy/peek.h"
#include "proxy/relay.h"
#include "proxy/testing.h"
#include "support/log_capture.h"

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

// Whether the peer's end of the TCP stream has arrived on `c`'s socket (on loopback it arrives
// with the send).
bool StreamEnded(Conn& c) {
  const int fd = c.RawSocket()->native_handle();
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Bytes that differ from one position to the next, so that a lost, doubled or reordered piece
// shows.
std::string Pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(seed >> 16);
  }
  return out;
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
  asio::co_spawn(
      ex,
      [&]() -> Task<void> {
        server_st = co_await p.server->Handshake();
        server_done = true;
      },
      asio::detached);
  auto client_st = co_await p.client->Handshake();
  EXPECT_TRUE(client_st) << client_st.error().message();
  while (!server_done) co_await base::Sleep(std::chrono::milliseconds(1));
  EXPECT_TRUE(server_st) << server_st.error().message();
  co_return p;
}

// Two connected sockets on a strand of their own. With small buffers, a transfer fills them over
// and over; smaller ones than these make loopback TCP wait on its timers.
struct SocketBed {
  explicit SocketBed(bool small_buffers = false) {
    auto [s, c] = testing::SocketPair(strand);
    if (small_buffers) {
      for (tcp::socket* sock : {&s, &c}) {
        sock->set_option(asio::socket_base::send_buffer_size(64 * 1024));
        sock->set_option(asio::socket_base::receive_buffer_size(64 * 1024));
      }
    }
    server_tcp = std::make_shared<TcpConn>(std::move(s));
    client_tcp = std::make_shared<TcpConn>(std::move(c));
  }
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  ConnPtr server_tcp, client_tcp;
};

// close_notify for one direction while the other still carries bytes, also for a session that
// runs inside another session.
TEST(TlsStream, HalfCloseEachWayPlainAndStacked) {
  for (bool stacked : {false, true}) {
    SocketBed bed;
    auto& [io, strand, server_tcp, client_tcp] = bed;
    auto id = base::testing::MakeTestPair("svc.test");
    std::string at_server, at_client;
    base::Error server_end, client_end;
    bool write_after_close_failed = false;
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          Pair outer = co_await Handshaken(strand, client_tcp, server_tcp, id);
          Pair p = outer;
          if (stacked) p = co_await Handshaken(strand, outer.client, outer.server, id);
          bool server_finished = false;
          asio::co_spawn(
              strand,
              [&]() -> Task<void> {
                at_server = co_await ReadToEnd(*p.server, &server_end);
                // The client's end arrived; this direction still works.
                auto w = co_await p.server->Write(std::string_view("pong, after your end"));
                EXPECT_TRUE(w);
                p.server->CloseWrite();
                server_finished = true;
              },
              asio::detached);
          auto w = co_await p.client->Write(std::string_view("ping"));
          EXPECT_TRUE(w);
          EXPECT_EQ(p.client->CloseWrite().rfind("CloseWrite TLS connection: Local: ", 0), 0u);
          auto late = co_await p.client->Write(std::string_view("x"));
          write_after_close_failed = !late;
          at_client = co_await ReadToEnd(*p.client, &client_end);
          while (!server_finished) co_await base::Sleep(std::chrono::milliseconds(1));
          (void)outer.client->Close();
          (void)outer.server->Close();
        },
        asio::detached);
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
// many records, which the session holds before the relay reads them. With small socket buffers
// both ways carry more than the sockets hold at once, so the relay's writes of records wait for
// room while its reads of the same session go on, and the client asks for new keys midway, which
// the relay's session answers between its reads.
TEST(TlsStream, RelayPassesHalfCloseAcrossTls) {
  struct Case {
    size_t request, response;
    bool small_buffers;
    bool quiet = false;  // info lines, which name what each half-close did, are not written
  };
  for (const Case& c : {Case{7, 8, false}, Case{7, 8, false, true}, Case{300'000, 8, false},
                        Case{700'000, 900'000, true}}) {
    std::optional<testsupport::QuietLog> quiet;
    if (c.quiet) quiet.emplace();
    testsupport::LogCapture logs(c.quiet ? base::log::Level::kWarning : base::log::Level::kFinest);
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto [fs, cs] = testing::SocketPair(strand);
    auto [b, bc] = testing::SocketPair(strand);
    if (c.small_buffers) {
      for (tcp::socket* sock : {&fs, &cs, &b, &bc}) {
        sock->set_option(asio::socket_base::send_buffer_size(64 * 1024));
        sock->set_option(asio::socket_base::receive_buffer_size(64 * 1024));
      }
    }
    ConnPtr front_tcp = std::make_shared<TcpConn>(std::move(fs));
    ConnPtr client_tcp = std::make_shared<TcpConn>(std::move(cs));
    auto backend = std::make_shared<TcpConn>(std::move(b));
    auto back = std::make_shared<TcpConn>(std::move(bc));
    auto id = base::testing::MakeTestPair("svc.test");
    const std::string request = Pattern(c.request, 1), response = Pattern(c.response, 2);
    std::string at_backend, at_client;
    base::Error client_end;
    int64_t total = -1;
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          Pair p = co_await Handshaken(strand, client_tcp, front_tcp, id);
          auto rec = std::make_shared<OZKConn>("cid-7", "c:1", "tcp4", "10.1.2.3:443");
          rec->SetInner(p.server);
          EXPECT_TRUE(rec->Tls());
          asio::co_spawn(
              strand,
              [&, rec]() -> Task<void> { total = co_await fuse(rec, back, RelayOptions{}); },
              asio::detached);
          // The backend answers while the request still comes in.
          asio::co_spawn(
              strand,
              [&]() -> Task<void> {
                (void)co_await backend->Write(response);
                backend->CloseWrite();
              },
              asio::detached);
          asio::co_spawn(
              strand,
              [&]() -> Task<void> {
                at_backend = co_await ReadToEnd(*backend);
                (void)backend->Close();
              },
              asio::detached);
          bool read_all = false;
          asio::co_spawn(
              strand,
              [&]() -> Task<void> {
                at_client = co_await ReadToEnd(*p.client, &client_end);
                read_all = true;
              },
              asio::detached);
          const size_t half = request.size() / 2;
          (void)co_await p.client->Write(std::string_view(request).substr(0, half));
          EXPECT_EQ(SSL_key_update(p.client->ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
          (void)co_await p.client->Write(std::string_view(request).substr(half));
          p.client->CloseWrite();
          co_await p.client->Drain();
          while (!read_all) co_await base::Sleep(std::chrono::milliseconds(1));
          (void)p.client->Close();
        },
        asio::detached);
    io.run();
    EXPECT_EQ(at_backend.size(), request.size()) << c.request;
    EXPECT_TRUE(at_backend == request) << c.request;
    EXPECT_EQ(at_client.size(), response.size()) << c.request;
    EXPECT_TRUE(at_client == response) << c.request;
    EXPECT_TRUE(client_end.Is(base::ErrorKind::kEOF)) << client_end.message();
    EXPECT_EQ(total, static_cast<int64_t>(request.size() + response.size()));
  }
}

TEST(TlsStream, EndWithoutCloseNotifyIsAnError) {
  SocketBed bed;
  auto& [io, strand, server_tcp, client_tcp] = bed;
  auto id = base::testing::MakeTestPair("svc.test");
  base::Error end;
  asio::co_spawn(
      strand,
      [&]() -> Task<void> {
        Pair p = co_await Handshaken(strand, client_tcp, server_tcp, id);
        client_tcp->CloseWrite();  // a cut TCP stream, no alert
        co_await ReadToEnd(*p.server, &end);
      },
      asio::detached);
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
  asio::co_spawn(
      strand, [&]() -> Task<void> { (void)co_await server->Handshake(); }, asio::detached);
  asio::co_spawn(
      strand,
      [&]() -> Task<void> {
        st = co_await client->Handshake();
        (void)client->Close();
        (void)server->Close();
      },
      asio::detached);
  io.run();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("hostname mismatch"), std::string::npos)
      << st.error().message();
}

// The relay ends without a drain task when nothing waits to go out: a session says so only
// once its close alert has left. On a socket with room the alert leaves with the half-close; a
// session inside a session hands it to the outer one first.
TEST(TlsStream, DrainedOnceTheCloseAlertLeft) {
  for (bool stacked : {false, true}) {
    SocketBed bed;
    auto& [io, strand, server_tcp, client_tcp] = bed;
    auto id = base::testing::MakeTestPair("svc.test");
    std::vector<bool> drained;
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          Pair outer = co_await Handshaken(strand, client_tcp, server_tcp, id);
          Pair p = outer;
          if (stacked) p = co_await Handshaken(strand, outer.client, outer.server, id);
          drained.push_back(p.server->Drained());
          p.server->CloseWrite();
          drained.push_back(p.server->Drained());
          co_await p.server->Drain();
          drained.push_back(p.server->Drained());
          (void)outer.server->Close();
          (void)outer.client->Close();
        },
        asio::detached);
    io.run();
    EXPECT_EQ(drained, (std::vector<bool>{true, !stacked, true})) << stacked;
  }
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
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          got = co_await WithDeadline(
              server, silent ? std::chrono::milliseconds(50) : std::chrono::seconds(30),
              server->Handshake());
          char byte;
          if (silent) later = co_await server_tcp->Read({&byte, 1});
          (void)server->Close();
          (void)client->Close();
        },
        asio::detached);
    if (!silent) {
      asio::co_spawn(
          strand, [&]() -> Task<void> { (void)co_await client->Handshake(); }, asio::detached);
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

// The server session starts over a connection that replays what was peeked of the ClientHello:
// the handshake reads those bytes first and the rest from the socket, whether the peek took the
// few bytes the proxy looks at or everything the client had sent.
TEST(TlsStream, HandshakeReadsThePeekedBytesFirst) {
  for (bool whole : {false, true}) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto [s, c] = testing::SocketPair(strand);
    auto server_tcp = std::make_shared<TcpConn>(std::move(s));
    auto id = base::testing::MakeTestPair("svc.test");
    auto sctx = NewServerContext(id.cert, id.key);
    auto cctx = NewClientContext(id.cert);
    ASSERT_TRUE(sctx && cctx);
    auto client = std::make_shared<TlsConn>(strand, *cctx, std::make_shared<TcpConn>(std::move(c)),
                                            TlsConn::Role::kClient, "svc.test");
    Status client_st, server_st;
    size_t peeked_size = 0;
    std::string at_server;
    base::Error server_end;
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          client_st = co_await client->Handshake();
          (void)co_await client->Write(std::string_view("after the hello"));
          client->CloseWrite();
          co_await client->Drain();
        },
        asio::detached);
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          ConnPtr replay;
          if (whole) {
            EXPECT_TRUE(co_await server_tcp->WaitReadable());
            std::string hello(4096, '\0');
            ssize_t n = ::recv(server_tcp->socket().native_handle(), hello.data(), hello.size(), 0);
            EXPECT_GT(n, 11);
            hello.resize(n > 0 ? static_cast<size_t>(n) : 0);
            peeked_size = hello.size();
            replay = std::make_shared<peek::ReplayConn>(hello, server_tcp);
          } else {
            auto peeked = co_await peek::ClientHello("cid", server_tcp);
            EXPECT_TRUE(peeked && peeked->tls);
            if (!peeked) co_return;
            peeked_size = peeked->peeked.size();
            replay = peeked->conn;
          }
          auto server = std::make_shared<TlsConn>(strand, *sctx, replay, TlsConn::Role::kServer);
          server_st = co_await server->Handshake();
          at_server = co_await ReadToEnd(*server, &server_end);
          (void)server->Close();
          (void)client->Close();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(client_st) << whole << " " << client_st.error().message();
    EXPECT_TRUE(server_st) << whole << " " << server_st.error().message();
    EXPECT_EQ(peeked_size > 11, whole) << peeked_size;
    EXPECT_EQ(at_server, "after the hello") << whole;
    EXPECT_TRUE(server_end.Is(base::ErrorKind::kEOF)) << server_end.message();
  }
}

// A client that sends the start of its hello and then keeps quiet: the server session waits for
// the rest before OpenSSL starts (and takes its buffers), and the deadline still ends the wait.
// One that closes after the start fails at once.
TEST(TlsStream, HalfHelloStartsNothingUntilTheRestComes) {
  for (bool closes : {false, true}) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto [s, c] = testing::SocketPair(strand);
    auto server_tcp = std::make_shared<TcpConn>(std::move(s));
    auto id = base::testing::MakeTestPair("svc.test");
    auto sctx = NewServerContext(id.cert, id.key);
    ASSERT_TRUE(sctx);
    const std::string half_hello("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11);
    ASSERT_EQ(asio::write(c, asio::buffer(half_hello)), half_hello.size());
    if (closes) c.shutdown(tcp::socket::shutdown_send);
    std::shared_ptr<TlsConn> server;
    std::optional<std::pair<Status, bool>> got;
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          auto peeked = co_await peek::ClientHello("cid", server_tcp);
          EXPECT_TRUE(peeked && peeked->tls);
          if (!peeked) co_return;
          server = std::make_shared<TlsConn>(strand, *sctx, peeked->conn, TlsConn::Role::kServer);
          auto limit = closes ? std::chrono::minutes(5) : std::chrono::milliseconds(50);
          got = co_await WithDeadline(server, limit, server->Handshake());
          (void)server->Close();
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(got) << closes;
    EXPECT_EQ(got->second, !closes);
    EXPECT_FALSE(got->first) << closes;
    EXPECT_EQ(SSL_in_before(server->ssl()), closes ? 0 : 1);
  }
}

// Both ends write much more than the small socket buffers hold while they read, so that writes
// wait for room while reads of the same session go on; midway the server asks for new keys,
// which the client answers while its own writes are held up. Each side gets the other's bytes
// whole and in order, then the end. Also for a session inside a session.
TEST(TlsStream, LargeTransferBothWaysThroughSmallSocketBuffers) {
  for (bool stacked : {false, true}) {
    SocketBed bed(/*small_buffers=*/true);
    auto& [io, strand, server_tcp, client_tcp] = bed;
    auto id = base::testing::MakeTestPair("svc.test");
    const std::string to_server = Pattern(700'000, 1);
    const std::string to_client = Pattern(600'000, 2);
    std::string at_server, at_client;
    base::Error server_end, client_end;
    Status client_wrote, server_wrote;
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          Pair outer = co_await Handshaken(strand, client_tcp, server_tcp, id);
          Pair p = outer;
          if (stacked) p = co_await Handshaken(strand, outer.client, outer.server, id);
          int running = 4;
          auto write = [&](std::shared_ptr<TlsConn> conn, const std::string& data, Status& out,
                           bool rekey) -> Task<void> {
            size_t half = data.size() / 2;
            auto w = co_await conn->Write(std::string_view(data).substr(0, half));
            if (w && rekey) {
              EXPECT_EQ(SSL_key_update(conn->ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
            }
            if (w) w = co_await conn->Write(std::string_view(data).substr(half));
            if (!w) out = std::unexpected(w.error());
            conn->CloseWrite();
            co_await conn->Drain();
            --running;
          };
          auto read = [&](std::shared_ptr<TlsConn> conn, std::string& into,
                          base::Error& end) -> Task<void> {
            into = co_await ReadToEnd(*conn, &end);
            --running;
          };
          asio::co_spawn(strand, write(p.client, to_server, client_wrote, false), asio::detached);
          asio::co_spawn(strand, write(p.server, to_client, server_wrote, true), asio::detached);
          asio::co_spawn(strand, read(p.client, at_client, client_end), asio::detached);
          asio::co_spawn(strand, read(p.server, at_server, server_end), asio::detached);
          while (running > 0) co_await base::Sleep(std::chrono::milliseconds(1));
          (void)outer.client->Close();
          (void)outer.server->Close();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(client_wrote) << client_wrote.error().message();
    EXPECT_TRUE(server_wrote) << server_wrote.error().message();
    EXPECT_EQ(at_server.size(), to_server.size()) << stacked;
    EXPECT_TRUE(at_server == to_server) << stacked;
    EXPECT_EQ(at_client.size(), to_client.size()) << stacked;
    EXPECT_TRUE(at_client == to_client) << stacked;
    EXPECT_TRUE(server_end.Is(base::ErrorKind::kEOF)) << server_end.message();
    EXPECT_TRUE(client_end.Is(base::ErrorKind::kEOF)) << client_end.message();
  }
}

// A deadline that passes while a read waits for bytes, or a write for room in the socket, ends
// the wait timed out, and the session stays so.
TEST(TlsStream, CancelEndsAWaitTimedOut) {
  for (bool writing : {false, true}) {
    SocketBed bed(/*small_buffers=*/true);
    auto& [io, strand, server_tcp, client_tcp] = bed;
    auto id = base::testing::MakeTestPair("svc.test");
    std::optional<Pair> p;
    bool started = false;
    std::optional<base::Error> waited, later;
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          p = co_await Handshaken(strand, client_tcp, server_tcp, id);
          started = true;
          const std::string big = Pattern(4'000'000, 3);
          char buf[100];
          // The client reads nothing: the read finds no bytes, the write fills the socket.
          for (auto* into : {&waited, &later}) {
            Result<size_t> r = 0;
            if (writing) {
              r = co_await p->server->Write(into == &waited ? std::string_view(big) : "x");
            } else {
              r = co_await p->server->Read(buf);
            }
            if (!r) *into = r.error();
          }
          (void)p->server->Close();
          (void)p->client->Close();
        },
        asio::detached);
    while (!started) io.run_one();
    while (io.poll() > 0) {
    }
    ASSERT_FALSE(waited) << waited->message();
    p->server->Cancel();
    io.run();
    ASSERT_TRUE(waited) << writing;
    EXPECT_TRUE(waited->Is(base::ErrorKind::kTimeout)) << waited->message();
    EXPECT_EQ(waited->message(), "i/o timeout");
    ASSERT_TRUE(later) << writing;
    EXPECT_TRUE(later->Is(base::ErrorKind::kTimeout)) << later->message();
  }
}

// A read that has to wait for the peer neither fails on an error some earlier OpenSSL call left
// on the thread, nor keeps a step reader from reading what comes after the wait: the socket
// found empty once is not taken as empty for good.
TEST(TlsStream, ReadsAfterAWaitWhateverCameBefore) {
  SocketBed bed;
  auto& [io, strand, server_tcp, client_tcp] = bed;
  auto id = base::testing::MakeTestPair("svc.test");
  std::string first, stepped;
  int waits = 0;
  Status failed;
  asio::co_spawn(
      strand,
      [&]() -> Task<void> {
        Pair p = co_await Handshaken(strand, client_tcp, server_tcp, id);
        auto ping = [&]() -> Task<void> {
          auto w = co_await p.client->Write(std::string_view("ping"));
          if (!w) failed = std::unexpected(w.error());
        };
        ERR_raise(ERR_LIB_USER, 1);
        asio::co_spawn(strand, ping, asio::detached);
        char buf[64];
        auto r = co_await p.server->Read(buf);
        if (!r) {
          failed = std::unexpected(r.error());
        } else {
          first.assign(buf, *r);
        }
        IoStep s = p.server->TryRead(buf);
        EXPECT_EQ(s.kind, IoStep::Kind::kWaitRead);
        auto pong = co_await p.client->Write(std::string_view("pong"));
        EXPECT_TRUE(pong);
        while (s.kind == IoStep::Kind::kWaitRead && ++waits < 5) {
          auto [ec] = co_await s.sock->async_wait(tcp::socket::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
          EXPECT_FALSE(ec) << ec.message();
          s = p.server->TryRead(buf);
        }
        if (s.kind == IoStep::Kind::kMoved) stepped.assign(buf, s.n);
        (void)p.client->Close();
        (void)p.server->Close();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(first, "ping");
  EXPECT_EQ(stepped, "pong");
  EXPECT_EQ(waits, 1);
}

// A step reader whose read came back short does not ask the socket again before it waited for
// it: bytes that came in between are read after the wait, which they end at once.
TEST(TlsStream, StepReaderWaitsAfterAShortRead) {
  SocketBed bed;
  auto& [io, strand, server_tcp, client_tcp] = bed;
  auto id = base::testing::MakeTestPair("svc.test");
  std::string got;
  std::vector<IoStep::Kind> steps;
  asio::co_spawn(
      strand,
      [&]() -> Task<void> {
        Pair p = co_await Handshaken(strand, client_tcp, server_tcp, id);
        char buf[256];
        for (std::string_view part : {"one", "two"}) {
          EXPECT_TRUE(co_await p.client->Write(part));
          IoStep s = p.server->TryRead(buf);
          // Before the first part the session may still hold the handshake's tail.
          for (int tries = 0; s.kind == IoStep::Kind::kWaitRead && tries < 5; ++tries) {
            steps.push_back(s.kind);
            auto [ec] = co_await s.sock->async_wait(tcp::socket::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
            EXPECT_FALSE(ec) << ec.message();
            s = p.server->TryRead(buf);
          }
          steps.push_back(s.kind);
          if (s.kind == IoStep::Kind::kMoved) got.append(buf, s.n);
        }
        (void)p.client->Close();
        (void)p.server->Close();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, "onetwo");
  // "two" is there when the reader asks, but the short read of "one" said the socket had
  // nothing more: the reader is told to wait, and the wait ends at once.
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(std::vector<IoStep::Kind>(steps.end() - 3, steps.end()),
            (std::vector<IoStep::Kind>{IoStep::Kind::kMoved, IoStep::Kind::kWaitRead,
                                       IoStep::Kind::kMoved}));
}

// A step reader is told to wait only when nothing it has not read is on its way: records and the
// close alert that the session took in with one read are handed out first, though that read came
// back short, and the end, once met, stays the end.
TEST(TlsStream, StepReaderWaitsOnlyForWhatIsToCome) {
  SocketBed bed;
  auto& [io, strand, server_tcp, client_tcp] = bed;
  auto id = base::testing::MakeTestPair("svc.test");
  std::string got;
  int idleWaits = 0;
  IoStep::Kind last = IoStep::Kind::kMoved, again = IoStep::Kind::kMoved;
  asio::co_spawn(
      strand,
      [&]() -> Task<void> {
        Pair p = co_await Handshaken(strand, client_tcp, server_tcp, id);
        for (std::string_view part : {"one", "two", "three"}) {
          EXPECT_TRUE(co_await p.client->Write(part));
        }
        p.client->HalfCloseWrite();
        co_await p.client->Drain();
        char buf[256];
        for (int steps = 0; steps < 20; ++steps) {
          IoStep s = p.server->TryRead(buf);
          last = s.kind;
          if (s.kind == IoStep::Kind::kMoved) got.append(buf, s.n);
          if (s.kind != IoStep::Kind::kMoved && s.kind != IoStep::Kind::kWaitRead) break;
          if (s.kind != IoStep::Kind::kWaitRead) continue;
          // Everything was sent: a wait is right only while the socket still has some of it.
          pollfd pfd{s.sock->native_handle(), POLLIN, 0};
          if (::poll(&pfd, 1, 200) != 1) {
            ++idleWaits;
            break;
          }
        }
        again = p.server->TryRead(buf).kind;
        (void)p.client->Close();
        (void)p.server->Close();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, "onetwothree");
  EXPECT_EQ(idleWaits, 0);
  EXPECT_EQ(last, IoStep::Kind::kEnd);
  EXPECT_EQ(again, IoStep::Kind::kEnd);
}

// A close alert asked for while the socket is full goes out once the peer reads again, behind
// the bytes queued before it; until then the session is not drained.
TEST(TlsStream, CloseAlertWaitsForRoomInTheSocket) {
  SocketBed bed(/*small_buffers=*/true);
  auto& [io, strand, server_tcp, client_tcp] = bed;
  auto id = base::testing::MakeTestPair("svc.test");
  std::optional<Pair> p;
  asio::co_spawn(
      strand, [&]() -> Task<void> { p = co_await Handshaken(strand, client_tcp, server_tcp, id); },
      asio::detached);
  while (!p) io.run_one();
  // The client reads nothing: writes complete until one finds the socket full and waits.
  std::string sent;
  std::optional<bool> wrote;
  for (uint32_t i = 1; i < 10'000; ++i) {
    const std::string piece = Pattern(1000, i);
    sent += piece;
    wrote.reset();
    asio::co_spawn(
        strand,
        [&, piece]() -> Task<void> { wrote = static_cast<bool>(co_await p->server->Write(piece)); },
        asio::detached);
    io.restart();
    while (io.poll() > 0) {
    }
    if (!wrote) break;
  }
  ASSERT_FALSE(wrote);
  p->server->CloseWrite();
  io.restart();
  while (io.poll() > 0) {
  }
  EXPECT_FALSE(p->server->Drained());
  EXPECT_FALSE(p->server->DrainNow());
  bool drained = false;
  std::string at_client;
  base::Error client_end;
  asio::co_spawn(
      strand,
      [&]() -> Task<void> {
        co_await p->server->Drain();
        drained = p->server->Drained();
      },
      asio::detached);
  asio::co_spawn(
      strand,
      [&]() -> Task<void> {
        at_client = co_await ReadToEnd(*p->client, &client_end);
        (void)p->client->Close();
        (void)p->server->Close();
      },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_TRUE(wrote && *wrote);
  EXPECT_TRUE(drained);
  EXPECT_TRUE(at_client == sent) << at_client.size() << " of " << sent.size();
  EXPECT_TRUE(client_end.Is(base::ErrorKind::kEOF)) << client_end.message();
}

// A close alert ends the session's writing only: the TCP stream stays open both ways, whichever
// side sends it, and the session goes on reading what the peer sends after the alert.
TEST(TlsStream, CloseAlertLeavesTheStreamOpen) {
  for (bool server_closes : {true, false}) {
    SocketBed bed;
    auto& [io, strand, server_tcp, client_tcp] = bed;
    auto id = base::testing::MakeTestPair("svc.test");
    std::string got, after;
    base::Error end;
    bool stream_ended = false;
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          Pair p = co_await Handshaken(strand, client_tcp, server_tcp, id);
          auto closer = server_closes ? p.server : p.client;
          auto peer = server_closes ? p.client : p.server;
          (void)co_await closer->Write(std::string_view("bye"));
          closer->CloseWrite();
          got = co_await ReadToEnd(*peer, &end);
          stream_ended = StreamEnded(server_closes ? *client_tcp : *server_tcp);
          (void)co_await peer->Write(std::string_view("after"));
          peer->CloseWrite();
          after = co_await ReadToEnd(*closer);
          (void)p.client->Close();
          (void)p.server->Close();
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got, "bye") << server_closes;
    EXPECT_TRUE(end.Is(base::ErrorKind::kEOF)) << end.message();
    EXPECT_FALSE(stream_ended) << server_closes;
    EXPECT_EQ(after, "after") << server_closes;
  }
}

}  // namespace
}  // namespace tollgate::proxy
