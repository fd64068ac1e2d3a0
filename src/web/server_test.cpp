#include "web/server.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/x509_testing.h"
#include "proxy/testing.h"
#include "proxy/tls_stream.h"
#include "web/wire.h"

namespace tollgate::web {
namespace {

using namespace std::chrono_literals;

// Answers "<method> <target> <body>" with the body it read, or takes the connection over when
// the target is "/take".
class EchoHandler : public Handler {
 public:
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    ++requests;
    if (r.Header().target() == "/take") {
      auto h = w.Hijack();
      if (h) {
        taken = std::move(*h);
        const std::string_view reply = "taken\n";
        (void)co_await taken->conn->Write({reply.data(), reply.size()});
        (void)taken->conn->Close();
      }
      co_return;
    }
    if (auto t = r.Header().target(); t.starts_with("/status/")) {
      w.Header().set("x-Trace", "t 1");
      w.WriteHeader(static_cast<unsigned>(std::stoul(std::string(t.substr(8)))));
      (void)co_await w.Write({"s", 1});
      co_return;
    }
    // Fields handed over whole, their framing among them; the body gathered where it can be.
    if (auto t = r.Header().target(); t.starts_with("/fields/")) {
      const FieldView fields[] = {{http::field::unknown, "X-A", " 1 "},
                                  {http::field::content_length, "Content-Length", "1"},
                                  {http::field::unknown, "X-B", "2"}};
      w.AppendFields(fields);
      w.WriteHeader(static_cast<unsigned>(std::stoul(std::string(t.substr(8)))));
      if (!w.Gather({"f", 1})) (void)co_await w.Write({"f", 1});
      co_return;
    }
    if (r.Header().target() == "/big") {
      w.Header().set(http::field::content_length, std::to_string(kBig));
      const std::string big = Big();
      for (size_t off = 0; off < big.size(); off += 50000) {
        (void)co_await w.Write({big.data() + off, std::min<size_t>(50000, big.size() - off)});
      }
      co_return;
    }
    if (r.Header().target() == "/close") {
      w.Header().set(http::field::connection, "close");
      w.Header().set("x-After", "1");
      (void)co_await w.Write({"c", 1});
      co_return;
    }
    if (r.Header().target() == "/skip") {
      (void)co_await w.Write({"skipped", 7});
      co_return;
    }
    std::string body;
    char buf[7];  // small, so that a body comes in several reads
    for (;;) {
      auto n = co_await r.ReadBody(buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    const std::string out = std::string(r.Header().method_string()) + " " +
                            std::string(r.Header().target()) + " " + body;
    if (r.Header().target() == "/stream") {
      (void)co_await w.Write({out.data(), out.size()});
      (void)co_await w.Flush();
      (void)co_await w.Write({out.data(), out.size()});
      co_return;
    }
    (void)co_await w.Write({out.data(), out.size()});
  }
  int requests = 0;
  std::optional<Hijacked> taken;

  static constexpr size_t kBig = 3 * 1024 * 1024 + 7;
  static std::string Big() {
    std::string b(kBig, '\0');
    for (size_t i = 0; i < kBig; ++i) b[i] = static_cast<char>((i * 13 + i / 1000) & 0xFF);
    return b;
  }
};

// One served connection over a socket pair, plain or TLS; the test talks from the other end.
struct Bed {
  // `buffers`: the sockets' buffer sizes, when not the system's.
  explicit Bed(std::chrono::nanoseconds idle = 1h, bool tls = false, int buffers = 0) {
    auto [s, c] = proxy::testing::SocketPair(io.get_executor());
    if (buffers > 0) {
      for (auto* sock : {&s, &c}) {
        sock->set_option(asio::socket_base::send_buffer_size(buffers));
        sock->set_option(asio::socket_base::receive_buffer_size(buffers));
      }
    }
    conn = std::make_shared<proxy::TcpConn>(std::move(s));
    client = std::make_shared<proxy::TcpConn>(std::move(c));
    if (tls) {
      static const auto id = base::testing::MakeTestPair("svc.test");
      auto sctx = proxy::NewServerContext(id.cert, id.key);
      auto cctx = proxy::NewClientContext(id.cert);
      EXPECT_TRUE(sctx && cctx);
      conn = std::make_shared<proxy::TlsConn>(io.get_executor(), *sctx, conn,
                                              proxy::TlsConn::Role::kServer);
      client = std::make_shared<proxy::TlsConn>(io.get_executor(), *cctx, client,
                                                proxy::TlsConn::Role::kClient, "svc.test");
    }
    options.idleTimeout = idle;
    options.connState = [this](const ConnPtr&, ConnState s) { states.push_back(s); };
  }
  // Sends `in`, then reads until the server closes the connection.
  std::string Exchange(const std::string& in, bool end_after = false) {
    const std::function<void(ConnState)> state = [&](ConnState s) { options.connState(conn, s); };
    std::string out;
    bool done = false, served = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          if (auto* tls = dynamic_cast<proxy::TlsConn*>(conn.get())) {
            auto st = co_await tls->Handshake();
            EXPECT_TRUE(st) << st.error().message();
          }
          hijacked = co_await ServeHTTP1(conn, handler, options, state);
          served = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          if (auto* tls = dynamic_cast<proxy::TlsConn*>(client.get())) {
            auto st = co_await tls->Handshake();
            EXPECT_TRUE(st) << st.error().message();
          }
          auto w = co_await client->Write({in.data(), in.size()});
          EXPECT_TRUE(w);
          if (end_after) client->HalfCloseWrite();
          std::vector<char> buf(4096);
          for (;;) {
            auto n = co_await client->Read(buf);
            if (!n || *n == 0) break;
            out.append(buf.data(), *n);
          }
          done = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(done && served);
    return out;
  }

  asio::io_context io;
  ConnPtr client;
  ConnPtr conn;
  EchoHandler handler;
  ServerOptions options;
  std::vector<ConnState> states;
  bool hijacked = false;
};

TEST(Server, HTTP1Table) {
  struct Case {
    std::string name;
    std::string sent;
    std::string answered;
    int requests;
  };
  const Case cases[] = {
      {"two requests kept alive, the second closes",
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n"
       "Connection: close\r\n\r\n123456789",
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nGET /a HTTP/1.1 200 OK\r\nContent-Length: "
       "17\r\n"
       "Connection: close\r\n\r\nPOST /b 123456789",
       2},
      {"chunked request body",
       "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nPUT /c abcde", 1},
      {"flushed answer goes chunked",
       "GET /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nc\r\nGET /stream "
       "\r\nc\r\nGET /stream \r\n0\r\n\r\n",
       1},
      {"HTTP/1.0 ends after one answer", "GET /d HTTP/1.0\r\n\r\nGET /e HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nGET /d ", 1},
      {"unread body is read off before the next request",
       "POST /skip HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /f HTTP/1.1\r\nConnection: "
       "close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nskippedHTTP/1.1 200 OK\r\n"
       "Content-Length: 7\r\nConnection: close\r\n\r\nGET /f ",
       2},
      {"status line and the handler's fields as written", "GET /status/404 HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404 Not Found\r\nx-Trace: t 1\r\nContent-Length: 1\r\n\r\ns", 1},
      {"a status without a name", "GET /status/299 HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 299 <unknown-status>\r\nx-Trace: t 1\r\nContent-Length: 1\r\nConnection: "
       "close\r\n\r\ns",
       1},
      {"a status without a body", "GET /status/204 HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nx-Trace: t 1\r\nConnection: close\r\n\r\n", 1},
      {"the server's own fields come behind the handler's, its Connection in place of theirs",
       "GET /close HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nx-After: 1\r\nContent-Length: 1\r\nConnection: close\r\n\r\nc", 1},
      {"fields handed over whole, their length with them",
       "GET /fields/200 HTTP/1.1\r\n\r\nGET /fields/201 HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 1\r\nX-B: 2\r\n\r\nf"
       "HTTP/1.0 201 Created\r\nX-A: 1\r\nContent-Length: 1\r\nX-B: 2\r\n\r\nf",
       2},
      {"an answer without a body goes without the framing it was handed",
       "GET /fields/304 HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nX-A: 1\r\nX-B: 2\r\nConnection: close\r\n\r\n", 1},
      {"HTTP/1.0 kept alive says so", "GET /d HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Length: 7\r\nConnection: keep-alive\r\n\r\nGET /d ", 1},
      {"malformed request line", "GET\x01/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\n\r\n400 Bad Request",
       0},
      {"bad header after a good request",
       "GET /g HTTP/1.1\r\n\r\nGET /h HTTP/1.1\r\nBad Header\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nGET /g HTTP/1.1 400 Bad "
       "Request\r\nContent-Type: "
       "text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request",
       1},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (tls ? " (tls)" : ""));
      Bed bed(1h, tls);
      EXPECT_EQ(bed.Exchange(c.sent, true), c.answered);
      EXPECT_EQ(bed.handler.requests, c.requests);
      ASSERT_FALSE(bed.states.empty());
      EXPECT_EQ(bed.states.back(), ConnState::kClosed);
    }
  }
}

// An answer far larger than the socket takes at once arrives whole before the server closes the
// connection: over TLS the session queues the records its socket did not take, and the answer
// counts as written only once they went out.
TEST(Server, LargeAnswerArrivesWholeBeforeTheClose) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Bed bed(1h, tls, 16 * 1024);
    const std::string out = bed.Exchange("GET /big HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(EchoHandler::kBig) +
        "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(out.size(), head.size() + EchoHandler::kBig);
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_TRUE(out.substr(head.size()) == EchoHandler::Big());
  }
}

// A TLS session that steps and queues whatever it is given: its records go out only once its
// socket was waited on for room, which is what a full socket makes of an answer's last record.
class QueuingConn : public proxy::Conn {
 public:
  QueuingConn(proxy::tcp::socket sock, std::string request)
      : sock_(std::move(sock)), request_(std::move(request)) {}
  Task<Result<size_t>> Read(std::span<char>) override {
    co_return base::Fail("EOF", base::ErrorKind::kEOF);
  }
  Task<Result<size_t>> Write(std::span<const char> buf) override {
    sent += std::string_view(buf.data(), buf.size());
    co_return buf.size();
  }
  Status Close() override {
    atClose = sent;
    return {};
  }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  bool Tls() const override { return true; }
  bool Steppable() const override { return true; }
  proxy::IoStep TryRead(std::span<char> buf) override {
    if (request_.empty()) return proxy::IoStep::End();
    const size_t n = request_.copy(buf.data(), buf.size());
    request_.erase(0, n);
    return proxy::IoStep::Moved(n);
  }
  proxy::IoStep TryWrite(std::span<const char> buf) override {
    queued_ += std::string_view(buf.data(), buf.size());
    return proxy::IoStep::Moved(buf.size());
  }
  proxy::IoStep TryFlush() override {
    if (!queued_.empty() && !waited_) {
      waited_ = true;
      return proxy::IoStep::WaitWrite(&sock_);
    }
    sent += queued_;
    queued_.clear();
    return proxy::IoStep::Moved(0);
  }

  std::string sent;     // what left the session
  std::string atClose;  // what had left it when the server closed the connection

 private:
  proxy::tcp::socket sock_;
  std::string request_;
  std::string queued_;
  bool waited_ = false;
};

// An answer the session still queues is not written yet: the server closes the connection only
// once its records went out.
TEST(Server, ClosesOnlyOnceTheSessionSentTheAnswer) {
  asio::io_context io;
  auto [s, c] = proxy::testing::SocketPair(io.get_executor());
  auto conn =
      std::make_shared<QueuingConn>(std::move(s), "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n");
  EchoHandler handler;
  const ServerOptions options;
  const std::function<void(ConnState)> state = [](ConnState) {};
  asio::co_spawn(io, ServeHTTP1(conn, handler, options, state), asio::detached);
  io.run();
  EXPECT_EQ(conn->atClose,
            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nGET /a ");
}

// The walks by field code stand in for the library's own lookups: the first of repeated fields,
// every copy erased, the others left in their order.
TEST(Server, FieldWalksMatchTheLibrarysLookups) {
  http::fields h;
  h.insert("X-Trace", "1");
  h.insert("connection", "first");
  h.insert("Content-Length", "3");
  h.insert("X-Other", "2");
  h.insert("CONNECTION", "second");
  for (const auto name :
       {http::field::connection, http::field::content_length, http::field::transfer_encoding}) {
    SCOPED_TRACE(std::string(http::to_string(name)));
    auto mine = FindField(h, name);
    auto theirs = h.find(name);
    ASSERT_EQ(mine == h.end(), theirs == h.end());
    if (theirs != h.end()) {
      EXPECT_EQ(mine->value(), theirs->value());
    }
  }
  constexpr http::field kGone[] = {http::field::connection, http::field::content_length};
  EraseFields(h, kGone);
  std::string left;
  for (const auto& f : h) left += std::string(f.name_string()) + "=" + std::string(f.value()) + ";";
  EXPECT_EQ(left, "X-Trace=1;X-Other=2;");
}

// A quiet kept-alive connection is closed by the server once the idle time passed; the wait is
// for that event, not for a time.
TEST(Server, IdleConnectionIsClosed) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Bed bed(20ms, tls);
    EXPECT_EQ(bed.Exchange("GET /a HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nGET /a ");
    EXPECT_EQ(bed.states,
              (std::vector<ConnState>{ConnState::kActive, ConnState::kIdle, ConnState::kClosed}));
  }
}

// Sends `head` at once, then `drip` one byte at a time every few milliseconds until the server
// ends the connection (or the drip runs out); what came back, and whether the drip ran out.
struct Dripped {
  std::string answer;
  bool ranOut = false;
};
Dripped drip(Bed& bed, std::string head, std::string drip_bytes) {
  const std::function<void(ConnState)> state = [&](ConnState s) {
    bed.options.connState(bed.conn, s);
  };
  Dripped out;
  bool served = false, ended = false;
  asio::co_spawn(
      bed.io,
      [&]() -> Task<void> {
        if (auto* tls = dynamic_cast<proxy::TlsConn*>(bed.conn.get()))
          (void)co_await tls->Handshake();
        (void)co_await ServeHTTP1(bed.conn, bed.handler, bed.options, state);
        served = true;
      },
      asio::detached);
  asio::co_spawn(
      bed.io,
      [&]() -> Task<void> {
        if (auto* tls = dynamic_cast<proxy::TlsConn*>(bed.client.get()))
          (void)co_await tls->Handshake();
        (void)co_await bed.client->Write({head.data(), head.size()});
        asio::steady_timer gap(co_await asio::this_coro::executor);
        for (size_t i = 0; i < drip_bytes.size() && !ended; ++i) {
          gap.expires_after(2ms);
          co_await gap.async_wait(asio::use_awaitable);
          if (!co_await bed.client->Write({drip_bytes.data() + i, 1})) break;
        }
        out.ranOut = !ended;
      },
      asio::detached);
  asio::co_spawn(
      bed.io,
      [&]() -> Task<void> {
        std::vector<char> buf(4096);
        for (;;) {
          auto n = co_await bed.client->Read(buf);
          if (!n || *n == 0) break;
          out.answer.append(buf.data(), *n);
        }
        ended = true;
      },
      asio::detached);
  bed.io.run();
  EXPECT_TRUE(served && ended);
  return out;
}

// A head that trickles in is cut off once the head time-out passed, however long the drip would
// go on; a body that stops coming likewise after the body time-out. Neither is answered.
TEST(Server, SlowHeadsAndStalledBodiesEndTheConnection) {
  const std::string endless(20000, 'a');  // 40 s of drip at the least
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    {
      Bed bed(1h, tls);
      bed.options.headTimeout = 50ms;
      const Dripped got = drip(bed, "GET /slow HTTP/1.1\r\nX-Long: ", endless);
      EXPECT_FALSE(got.ranOut);
      EXPECT_EQ(got.answer, "");
      EXPECT_EQ(bed.handler.requests, 0);
    }
    {
      // The body keeps the connection only while it keeps coming.
      Bed bed(1h, tls);
      bed.options.bodyTimeout = 50ms;
      const Dripped got =
          drip(bed, "POST /b HTTP/1.1\r\nContent-Length: 100000\r\n\r\nfirst bytes", "");
      EXPECT_EQ(got.answer.find("POST /b first bytes"), std::string::npos) << got.answer;
      EXPECT_EQ(bed.handler.requests, 1);
    }
  }
}

// A chunk size line that never ends is refused once it passed the bound, not held.
TEST(Server, EndlessChunkFramingIsRefused) {
  struct Endless {
    std::string buf;
    size_t most = 0;
    std::string_view Buffered() const { return buf; }
    void Consume(size_t n) { buf.erase(0, n); }
    Task<Status> Fill() {
      buf.append(16 * 1024, 'a');
      most = std::max(most, buf.size());
      co_return Status{};
    }
  } in;
  in.buf = "1;";
  http::request_parser<http::buffer_body> parser;
  boost::system::error_code ec;
  const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  parser.put(asio::buffer(head), ec);
  ASSERT_TRUE(parser.is_header_done());
  asio::io_context io;
  std::optional<Result<size_t>> got;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        char out[64];
        got = co_await ReadParsedBody(parser, in, std::span<char>(out), false);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_LE(in.most, kMaxBodyFraming + 16 * 1024);
}

// The handler that takes the connection over gets the bytes read beyond its request; the server
// never reports the connection closed.
TEST(Server, TakeOverHandsOnReadAheadBytes) {
  Bed bed;
  EXPECT_EQ(bed.Exchange("GET /take HTTP/1.1\r\n\r\nleft over"), "taken\n");
  EXPECT_TRUE(bed.hijacked);
  ASSERT_TRUE(bed.handler.taken.has_value());
  EXPECT_EQ(bed.handler.taken->readAhead, "left over");
  EXPECT_EQ(bed.states.back(), ConnState::kHijacked);
}

// The second Accept waits until the listener is closed.
TEST(Server, ListenerYieldsOneConnectionThenWaitsForClose) {
  asio::io_context io;
  auto l = NewListener();
  auto [s, c] = proxy::testing::SocketPair(io.get_executor());
  auto conn = std::make_shared<proxy::TcpConn>(std::move(s));
  l->Put(conn);
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (int i = 0; i < 2; ++i) {
          auto r = co_await l->Accept();
          got.push_back(r ? "conn" : r.error().message());
        }
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(got, std::vector<std::string>{"conn"});
  l->Close();
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"conn", std::string(kServerClosed)}));
  EXPECT_EQ(l->Addr(), "none");
}

}  // namespace
}  // namespace tollgate::web
