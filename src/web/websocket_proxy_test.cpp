#include "web/websocket_proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "web/websocket_testing.h"

namespace tollgate::web::websocket_proxy_test {
namespace {

using namespace std::chrono_literals;
using ws::Opcode;
using ws::Role;
using ws::WebSocket;
using ws::WebSocketPtr;
using ws::testing::ConnPair;
using ws::testing::Frame;
using ws::testing::OverTls;
using ws::testing::ReadFrame;
using ws::testing::ReadMessage;
using ws::testing::RunCo;

Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// client <-> front | fuse | back <-> backend, each pair a loopback TCP connection.
struct FuseBed {
  FuseBed() {
    std::tie(clientConn, frontConn) = ConnPair(io);
    std::tie(backConn, backendConn) = ConnPair(io);
    client = std::make_shared<WebSocket>(clientConn, "", Role::kClient);
    front = std::make_shared<WebSocket>(frontConn, "", Role::kServer);
    back = std::make_shared<WebSocket>(backConn, "", Role::kClient);
    backend = std::make_shared<WebSocket>(backendConn, "", Role::kServer);
  }
  // The client's side in TLS, as a browser's: every piece the client writes comes in a record.
  Task<void> tlsFront(const base::testing::TestPair& id) {
    co_await OverTls(frontConn, clientConn, id);
    client = std::make_shared<WebSocket>(clientConn, "", Role::kClient);
    front = std::make_shared<WebSocket>(frontConn, "", Role::kServer);
  }
  Task<void> fuse(std::chrono::nanoseconds limit = kWebSocketEndLimit) {
    co_await webSocketFuse(front, back, "cid-1", limit, &clock);
    fused = true;
  }
  void startFuse(const asio::any_io_executor& ex,
                 std::chrono::nanoseconds limit = kWebSocketEndLimit) {
    base::Spawn(ex, "fuse", fuse(limit));
  }
  Task<void> waitFused() {
    while (!fused) co_await pause(5ms);
  }

  asio::io_context io;
  base::ManualClock clock;
  proxy::ConnPtr clientConn, frontConn, backConn, backendConn;
  WebSocketPtr client, front, back, backend;
  bool fused = false;
};

// A message far larger than any buffer of the relay reaches the backend while the client is
// still writing it: the relay streams, it never holds the message.
TEST(WebSocketFuse, StreamsAMessageOfSeveralMegabytes) {
  FuseBed bed;
  constexpr size_t kFirst = 1 << 20, kTotal = 8 << 20;
  auto byteAt = [](size_t i) { return static_cast<char>((i * 7 + i / 4096) & 0xFF); };
  RunCo(bed.io, [&]() -> Task<void> {
    bed.startFuse(co_await asio::this_coro::executor);
    base::Queue<bool> firstArrived(1);
    size_t received = 0;
    bool intact = true;
    Opcode type = Opcode::kText;
    bool ended = false;
    auto reader = [&]() -> Task<void> {
      auto t = co_await bed.backend->NextMessage();
      if (!t) co_return;
      type = *t;
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto n = co_await bed.backend->Read(buf);
        if (!n || *n == 0) break;
        for (size_t i = 0; i < *n; ++i) intact = intact && buf[i] == byteAt(received + i);
        received += *n;
        (void)firstArrived.TrySend(true);
      }
      ended = true;
    };
    base::Spawn(co_await asio::this_coro::executor, "reader", reader());
    std::vector<char> chunk(kFirst);
    EXPECT_TRUE(co_await bed.client->BeginMessage(Opcode::kBinary));
    for (size_t off = 0; off < kTotal; off += kFirst) {
      for (size_t i = 0; i < kFirst; ++i) chunk[i] = byteAt(off + i);
      EXPECT_TRUE(co_await bed.client->Write(chunk));
      // Only once part of the message is through does the client write the rest.
      if (off == 0) {
        EXPECT_TRUE((co_await firstArrived.Receive()).has_value());
      }
    }
    EXPECT_TRUE(co_await bed.client->EndMessage());
    // Until the reader saw the message's end: the backend has one reader at a time.
    while (!ended) co_await pause(5ms);
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(type, Opcode::kBinary);
    EXPECT_TRUE(intact);
    // The next message starts a new one on the backend.
    EXPECT_TRUE(co_await bed.client->WriteMessage(Opcode::kText, "next"));
    auto m = co_await ReadMessage(*bed.backend);
    EXPECT_TRUE(m && m->first == Opcode::kText && m->second == "next");
    (void)bed.backendConn->Close();
    co_await bed.waitFused();
  });
}

// Counts the writes that reach the connection beneath.
class CountingConn : public proxy::Conn {
 public:
  explicit CountingConn(proxy::ConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<size_t>> Read(std::span<char> b) override { return inner_->Read(b); }
  Task<Result<size_t>> Write(std::span<const char> b) override {
    ++writes;
    return inner_->Write(b);
  }
  Status Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  bool Steppable() const override { return inner_->Steppable(); }
  proxy::IoStep TryRead(std::span<char> b) override { return inner_->TryRead(b); }
  proxy::IoStep TryWrite(std::span<const char> b) override {
    ++writes;
    return inner_->TryWrite(b);
  }

  int writes = 0;

 private:
  proxy::ConnPtr inner_;
};

// A run of small messages that arrived together leaves together, not in a write each; every
// message still arrives whole and in order.
TEST(WebSocketFuse, ARunOfSmallMessagesLeavesInFewWrites) {
  FuseBed bed;
  auto counting = std::make_shared<CountingConn>(bed.backConn);
  bed.back = std::make_shared<WebSocket>(counting, "", Role::kClient);
  constexpr int kMessages = 100;
  RunCo(bed.io, [&]() -> Task<void> {
    bed.startFuse(co_await asio::this_coro::executor);
    std::string run;
    for (int i = 0; i < kMessages; ++i) run += Frame(0x81, "m" + std::to_string(i), true);
    EXPECT_TRUE(co_await bed.clientConn->Write(run));
    for (int i = 0; i < kMessages; ++i) {
      auto m = co_await ReadMessage(*bed.backend);
      EXPECT_TRUE(m && m->second == "m" + std::to_string(i));
    }
    EXPECT_LT(counting->writes, 5);
    (void)bed.backendConn->Close();
    co_await bed.waitFused();
  });
}

// Runs of small messages while the backend's socket is full: what the socket does not take of a
// run stays first in line, and every message arrives whole and in order once the backend reads.
TEST(WebSocketFuse, SmallMessagesThroughAFullSocketKeepOrder) {
  FuseBed bed;
  const int small = 32 * 1024;
  bed.backConn->RawSocket()->set_option(asio::socket_base::send_buffer_size(small));
  bed.backendConn->RawSocket()->set_option(asio::socket_base::receive_buffer_size(small));
  constexpr int kMessages = 20000;
  auto payload = [](int i) {
    std::string p(static_cast<size_t>(i % 97), '\0');
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<char>((i * 13 + k * 7) & 0xFF);
    return p;
  };
  RunCo(bed.io, [&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    bed.startFuse(ex);
    auto writer = [&]() -> Task<void> {
      std::string run;
      for (int i = 0; i < kMessages; ++i) {
        run += Frame(0x82, payload(i), true);
        if (run.size() >= 16 * 1024 || i + 1 == kMessages) {
          EXPECT_TRUE(co_await bed.clientConn->Write(run));
          run.clear();
        }
      }
    };
    base::Spawn(ex, "writer", writer());
    // The backend reads only once the relay's socket towards it has filled.
    co_await pause(100ms);
    for (int i = 0; i < kMessages; ++i) {
      auto m = co_await ReadMessage(*bed.backend);
      if (!m || m->second != payload(i)) {
        ADD_FAILURE() << "message " << i;
        break;
      }
    }
    (void)bed.backendConn->Close();
    co_await bed.waitFused();
  });
}

// Whole small messages, a ping between them, a message in two frames and one larger than a
// frame, as one side sends them, arriving in pieces cut anywhere (inside headers, inside
// payloads), on a plain client connection and in TLS records: the other side gets every message
// whole, in order and with its type, both ways.
TEST(WebSocketFuse, MessagesArrivingInAnyPiecesKeepOrderAndType) {
  const std::string large(40 * 1024, 'L');
  auto stream = [&](bool masked) {
    std::string s;
    for (int i = 0; i < 3; ++i) s += Frame(0x82, "s" + std::to_string(i), masked);
    s += Frame(0x89, "p", masked);
    s += Frame(0x01, "frag", masked) + Frame(0x80, "mented", masked);
    s += Frame(0x82, large, masked);
    for (int i = 3; i < 6; ++i) s += Frame(0x81, "s" + std::to_string(i), masked);
    return s;
  };
  const std::vector<std::pair<Opcode, std::string>> want = {
      {Opcode::kBinary, "s0"},       {Opcode::kBinary, "s1"},  {Opcode::kBinary, "s2"},
      {Opcode::kText, "fragmented"}, {Opcode::kBinary, large}, {Opcode::kText, "s3"},
      {Opcode::kText, "s4"},         {Opcode::kText, "s5"}};
  const auto id = base::testing::MakeTestPair("svc.test");
  for (auto [tls, cut] :
       {std::pair{false, size_t{1}}, std::pair{false, size_t{3}}, std::pair{false, size_t{7}},
        std::pair{false, size_t{1000}}, std::pair{false, size_t{1} << 20},
        std::pair{true, size_t{1}}, std::pair{true, size_t{7}}, std::pair{true, size_t{1000}},
        std::pair{true, size_t{1} << 20}}) {
    SCOPED_TRACE(::testing::Message() << (tls ? "tls " : "plain ") << cut);
    FuseBed bed;
    RunCo(bed.io, [&]() -> Task<void> {
      if (tls) co_await bed.tlsFront(id);
      bed.startFuse(co_await asio::this_coro::executor);
      for (auto [from, to, masked] : {std::tuple{bed.clientConn, bed.backend, true},
                                      std::tuple{bed.backendConn, bed.client, false}}) {
        const std::string bytes = stream(masked);
        for (size_t off = 0; off < bytes.size(); off += cut) {
          const size_t n = std::min(cut, bytes.size() - off);
          EXPECT_TRUE(co_await from->Write({bytes.data() + off, n}));
        }
        for (const auto& [type, payload] : want) {
          auto m = co_await ReadMessage(*to);
          EXPECT_TRUE(m && m->first == type && m->second == payload)
              << (m ? m->second.substr(0, 20) : m.error().message());
        }
        // The ping was answered on its own side.
        std::string buf;
        auto pong = co_await ReadFrame(*from, buf);
        EXPECT_TRUE(pong && pong->first == 0x8A && pong->second == "p");
      }
      (void)bed.backendConn->Close();
      co_await bed.waitFused();
    });
  }
}

// Messages of every length around the steps of the relay's masking (bytes one by one, words,
// vector lanes, blocks of four lanes) and of the frame header's length forms, arriving together:
// each reaches the other side byte for byte, both ways.
TEST(WebSocketFuse, WholeMessagesOfAnyLengthKeepTheirBytes) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (size_t n : {125, 126, 127, 128, 200, 4095, 4096, 4097, 65535, 65536}) lengths.push_back(n);
  auto payload = [](size_t n) {
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>((i * 131 + n * 7 + 1) & 0xFF);
    return p;
  };
  FuseBed bed;
  RunCo(bed.io, [&]() -> Task<void> {
    bed.startFuse(co_await asio::this_coro::executor);
    for (auto [from, to, masked] : {std::tuple{bed.clientConn, bed.backend, true},
                                    std::tuple{bed.backendConn, bed.client, false}}) {
      std::string wire;
      for (size_t n : lengths) wire += Frame(0x82, payload(n), masked);
      EXPECT_TRUE(co_await from->Write({wire.data(), wire.size()}));
      for (size_t n : lengths) {
        auto m = co_await ReadMessage(*to);
        EXPECT_TRUE(m && m->first == Opcode::kBinary && m->second == payload(n)) << n;
      }
    }
    (void)bed.backendConn->Close();
    co_await bed.waitFused();
  });
}

// Malformed input right behind whole messages that arrived with it: the messages go on, the
// sender gets close 1002 and the relay ends.
TEST(WebSocketFuse, MalformedFrameBehindWholeMessages) {
  FuseBed bed;
  RunCo(bed.io, [&]() -> Task<void> {
    bed.startFuse(co_await asio::this_coro::executor);
    const std::string bytes =
        Frame(0x82, "a", true) + Frame(0x82, "b", true) + Frame(0xC2, "reserved", true);
    EXPECT_TRUE(co_await bed.clientConn->Write({bytes.data(), bytes.size()}));
    for (std::string_view want : {"a", "b"}) {
      auto m = co_await ReadMessage(*bed.backend);
      EXPECT_TRUE(m && m->second == want);
    }
    std::string buf;
    auto close = co_await ReadFrame(*bed.clientConn, buf);
    EXPECT_TRUE(close && close->first == 0x88 &&
                close->second == ws::ClosePayload(ws::kCloseProtocolError, "reserved bits set"));
    co_await bed.waitFused();
    auto end = co_await ReadMessage(*bed.backend);
    EXPECT_FALSE(end.has_value());
  });
}

// Each side answers pings itself: the client gets its pong, the backend sees only the data.
TEST(WebSocketFuse, PingsAreAnsweredNotRelayed) {
  FuseBed bed;
  RunCo(bed.io, [&]() -> Task<void> {
    bed.startFuse(co_await asio::this_coro::executor);
    const std::string out = Frame(0x89, "hello?", true) + Frame(0x81, "data", true);
    EXPECT_TRUE(co_await bed.clientConn->Write({out.data(), out.size()}));
    std::string cbuf, bbuf;
    auto pong = co_await ReadFrame(*bed.clientConn, cbuf);
    EXPECT_TRUE(pong && pong->first == 0x8A && pong->second == "hello?");
    auto first = co_await ReadFrame(*bed.backendConn, bbuf);
    EXPECT_TRUE(first && first->first == 0x81 && first->second == "data");
    (void)bed.backendConn->Close();
    co_await bed.waitFused();
  });
}

// A close passes through with its code and reason and the backend's own close comes back; the
// relay then ends and closes both connections.
TEST(WebSocketFuse, CloseFramesPassBothWays) {
  struct Case {
    int code;
    std::string text;
  };
  const Case cases[] = {{1000, "bye"}, {4000, "app going away"}, {ws::kCloseNoStatus, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    FuseBed bed;
    RunCo(bed.io, [&]() -> Task<void> {
      bed.startFuse(co_await asio::this_coro::executor);
      const std::string payload = ws::ClosePayload(c.code, c.text);
      EXPECT_TRUE(co_await bed.client->WriteControl(Opcode::kClose, payload));
      // The backend's default handler answers with the same code.
      auto atBackend = co_await ReadMessage(*bed.backend);
      EXPECT_FALSE(atBackend.has_value());
      auto got = bed.backend->ReceivedClose().value_or(WebSocket::CloseFrame{0, ""});
      EXPECT_EQ(got.code, c.code);
      EXPECT_EQ(got.text, c.text);
      auto atClient = co_await ReadMessage(*bed.client);
      EXPECT_FALSE(atClient.has_value());
      EXPECT_EQ(bed.client->ReceivedClose().value_or(WebSocket::CloseFrame{0, ""}).code, c.code);
      co_await bed.waitFused();
      char b;
      auto clientEnd = co_await bed.clientConn->Read({&b, 1});
      EXPECT_FALSE(clientEnd.has_value());
      auto backendEnd = co_await bed.backendConn->Read({&b, 1});
      EXPECT_FALSE(backendEnd.has_value());
    });
  }
}

// A backend that drops its connection without a close ends the relay at once.
TEST(WebSocketFuse, BackendDropEndsTheRelay) {
  FuseBed bed;
  RunCo(bed.io, [&]() -> Task<void> {
    bed.startFuse(co_await asio::this_coro::executor);
    EXPECT_TRUE(co_await bed.backend->WriteMessage(Opcode::kText, "last words"));
    auto m = co_await ReadMessage(*bed.client);
    EXPECT_TRUE(m && m->second == "last words");
    (void)bed.backendConn->Close();
    co_await bed.waitFused();
    auto end = co_await ReadMessage(*bed.client);
    EXPECT_FALSE(end.has_value());
    EXPECT_FALSE(bed.client->ReceivedClose().has_value());
  });
}

// After the client closed cleanly, a backend that never closes keeps the relay only until the
// limit has passed.
TEST(WebSocketFuse, EndsAtTheLimitAfterTheFirstCleanEnd) {
  FuseBed bed;
  RunCo(bed.io, [&]() -> Task<void> {
    bed.startFuse(co_await asio::this_coro::executor, 10min);
    WebSocket::CloseHandler ignore = [](int, std::string) -> Task<void> { co_return; };
    bed.backend->SetCloseHandler(ignore);
    const std::string payload = ws::ClosePayload(1000, "");
    EXPECT_TRUE(co_await bed.client->WriteControl(Opcode::kClose, payload));
    auto closed = co_await ReadMessage(*bed.backend);
    EXPECT_FALSE(closed.has_value());
    // The other direction still relays.
    EXPECT_TRUE(co_await bed.backend->WriteMessage(Opcode::kText, "still talking"));
    auto m = co_await ReadMessage(*bed.client);
    EXPECT_TRUE(m && m->second == "still talking");
    while (bed.clock.Armed() == 0) co_await pause(2ms);
    EXPECT_FALSE(bed.fused);
    bed.clock.Advance(10min);
    co_await bed.waitFused();
    char b;
    auto end = co_await bed.backendConn->Read({&b, 1});
    EXPECT_FALSE(end.has_value());
  });
}

// The websocket branch as the policy handler runs it, served by the one-connection server.
struct BranchHandler : Handler {
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    out = co_await ServeWebSocket(w, r, req);
    done = true;
  }
  WebSocketRequest req;
  WebSocketOutcome out;
  bool done = false;
};

struct BranchBed {
  BranchBed() {
    std::tie(serverConn, client) = ConnPair(io);
    std::tie(backConn, backend) = ConnPair(io);
    handler.req.client = serverConn;
    handler.req.connectionID = "cid-7";
    handler.req.backendBuffered = &buffered;
    handler.req.backend = [this]() -> Task<Result<proxy::ConnPtr>> {
      if (!reachable) co_return base::Fail("dial tcp: connection refused");
      co_return backConn;
    };
    handler.req.closeBackend = [this] { (void)backConn->Close(); };
  }
  // Serves the client's connection with a one-connection server, as the front does.
  void serve(const asio::any_io_executor& ex) {
    server = std::make_shared<Server>(std::shared_ptr<Handler>(&handler, [](Handler*) {}),
                                      ServerOptions{});
    handler.req.server = server;
    base::Spawn(ex, "serve", runServer());
  }
  Task<void> runServer() {
    auto listener = NewListener();
    listener->Put(serverConn);
    (void)co_await server->Serve(listener);
    serverEnded = true;
  }
  // The backend's side: reads the request head and answers `answer(head)`.
  Task<std::string> backendHead() {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await backend->Read(buf);
      if (!n) break;
      got.append(buf, *n);
    }
    co_return got;
  }
  Task<std::string> readAll(proxy::Conn& c) {
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = co_await c.Read(buf);
      if (!n) break;
      got.append(buf, *n);
    }
    co_return got;
  }

  asio::io_context io;
  proxy::ConnPtr serverConn, client, backConn, backend;
  std::string buffered;
  bool reachable = true;
  BranchHandler handler;
  std::shared_ptr<Server> server;
  bool serverEnded = false;
};

std::string upgradeRequest(std::string_view extra = "") {
  return "GET /chat?room=1 HTTP/1.1\r\nHost: svc.example\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nCookie: a=b\r\n" +
         std::string(extra) + "\r\n";
}

std::string acceptFor(const std::string& head) {
  const size_t k = head.find("Sec-WebSocket-Key: ") + 19;
  return ws::AcceptKey(head.substr(k, head.find("\r\n", k) - k));
}

TEST(WebSocketBranch, RefusedOrUnreachableBackendAnswersTheClient) {
  struct Case {
    std::string name;
    bool reachable;
    std::string backendAnswer;
    std::vector<std::string> expect;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"refused with 403",
       true,
       "HTTP/1.1 403 Forbidden\r\nX-Why: policy\r\nContent-Length: 6\r\n\r\nno way",
       {"HTTP/1.1 403 Forbidden\r\n", "X-Why: policy\r\n", "Content-Length: 6\r\n",
        "\r\n\r\nno way"},
       6},
      {"unreachable", false, "", {"HTTP/1.1 502 Bad Gateway\r\n", "Content-Length: 0\r\n"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BranchBed bed;
    bed.reachable = c.reachable;
    RunCo(bed.io, [&]() -> Task<void> {
      bed.serve(co_await asio::this_coro::executor);
      const std::string req = upgradeRequest();
      EXPECT_TRUE(co_await bed.client->Write({req.data(), req.size()}));
      if (c.reachable) {
        (void)co_await bed.backendHead();
        EXPECT_TRUE(co_await bed.backend->Write({c.backendAnswer.data(), c.backendAnswer.size()}));
      }
      // The clean-up closes the client connection after the answer.
      const std::string got = co_await bed.readAll(*bed.client);
      for (const auto& e : c.expect) EXPECT_NE(got.find(e), std::string::npos) << e << "\n" << got;
      while (!bed.handler.done) co_await pause(2ms);
      EXPECT_EQ(bed.handler.out.responseBytes, c.bytes);
      EXPECT_FALSE(bed.handler.out.established);
      // Without a websocket the server is left to the front's rule for a closed connection.
      EXPECT_FALSE(bed.serverEnded);
      bed.server->Shutdown();
      while (!bed.serverEnded) co_await pause(2ms);
    });
  }
}

// The backend sees the client's headers (not the front's handshake ones), chooses a protocol
// that reaches the client, and messages keep their types both ways.
TEST(WebSocketBranch, MessageModeRelaysTypedMessages) {
  BranchBed bed;
  RunCo(bed.io, [&]() -> Task<void> {
    bed.serve(co_await asio::this_coro::executor);
    const std::string req = upgradeRequest("Sec-WebSocket-Protocol: one, two\r\nX-Trace: 42\r\n");
    EXPECT_TRUE(co_await bed.client->Write({req.data(), req.size()}));
    const std::string head = co_await bed.backendHead();
    EXPECT_EQ(head.rfind("GET /chat?room=1 HTTP/1.1\r\nHost: svc.example\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("X-Trace: 42\r\n"), std::string::npos);
    EXPECT_EQ(head.find("dGhlIHNhbXBsZSBub25jZQ=="), std::string::npos) << head;
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptFor(head) + "\r\nSec-WebSocket-Protocol: two\r\nX-Backend: hidden\r\n\r\n";
    EXPECT_TRUE(co_await bed.backend->Write({answer.data(), answer.size()}));
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await bed.client->Read(buf);
      if (!n) break;
      got.append(buf, *n);
    }
    EXPECT_NE(got.find("HTTP/1.1 101"), std::string::npos) << got;
    EXPECT_NE(got.find("Sec-WebSocket-Protocol: two\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("X-Backend"), std::string::npos) << got;
    auto client = std::make_shared<WebSocket>(bed.client, got.substr(got.find("\r\n\r\n") + 4),
                                              Role::kClient);
    auto backend = std::make_shared<WebSocket>(bed.backend, "", Role::kServer);
    EXPECT_TRUE(co_await client->WriteMessage(Opcode::kText, "one"));
    EXPECT_TRUE(co_await client->WriteMessage(Opcode::kBinary, std::string_view("\0two", 4)));
    auto m1 = co_await ReadMessage(*backend);
    auto m2 = co_await ReadMessage(*backend);
    EXPECT_TRUE(m1 && m1->first == Opcode::kText && m1->second == "one");
    EXPECT_TRUE(m2 && m2->first == Opcode::kBinary && m2->second == std::string("\0two", 4));
    EXPECT_TRUE(co_await backend->WriteMessage(Opcode::kBinary, "back"));
    auto m3 = co_await ReadMessage(*client);
    EXPECT_TRUE(m3 && m3->first == Opcode::kBinary && m3->second == "back");
    const std::string payload = ws::ClosePayload(1001, "leaving");
    EXPECT_TRUE(co_await client->WriteControl(Opcode::kClose, payload));
    (void)co_await ReadMessage(*backend);
    (void)co_await ReadMessage(*client);
    // The clean-up shuts the server down once a websocket was established.
    while (!bed.serverEnded) co_await pause(2ms);
    EXPECT_TRUE(bed.handler.done && bed.handler.out.established);
  });
}

// Duplex: the backend's answer and the bytes right behind it reach the client first; after the
// client ends its sending side the backend sees the end and what it still sends gets through.
TEST(WebSocketBranch, DuplexCopiesRawBytesWithHalfCloses) {
  BranchBed bed;
  bed.handler.req.duplex = true;
  RunCo(bed.io, [&]() -> Task<void> {
    bed.serve(co_await asio::this_coro::executor);
    const std::string req = upgradeRequest();
    EXPECT_TRUE(co_await bed.client->Write({req.data(), req.size()}));
    const std::string head = co_await bed.backendHead();
    EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: Upgrade\r\n"), std::string::npos) << head;
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptFor(head) + "\r\n\r\nright-behind";
    EXPECT_TRUE(co_await bed.backend->Write({answer.data(), answer.size()}));
    std::string got;
    char buf[1024];
    while (got.find("right-behind") == std::string::npos) {
      auto n = co_await bed.client->Read(buf);
      if (!n) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("\r\n\r\nright-behind"), std::string::npos) << got;

    EXPECT_TRUE(co_await bed.client->Write({"up", 2}));
    bed.client->HalfCloseWrite();
    const std::string upstream = co_await bed.readAll(*bed.backend);
    EXPECT_EQ(upstream, "up");
    EXPECT_TRUE(co_await bed.backend->Write({"tail", 4}));
    (void)bed.backend->Close();
    const std::string rest = co_await bed.readAll(*bed.client);
    EXPECT_EQ(rest, "tail");
    // The clean-up shuts the server down once a websocket was established.
    while (!bed.serverEnded) co_await pause(2ms);
    EXPECT_TRUE(bed.handler.done && bed.handler.out.established);
  });
}

// Duplex: an answer that does not switch to a websocket for the client's key is relayed as an
// ordinary answer, and the server goes on with the connection (unless the answer ends its own);
// the backend connection is kept only when the answer left it ready for the next request.
TEST(WebSocketBranch, DuplexRefusalIsAnOrdinaryAnswer) {
  struct Case {
    std::string name;
    // The backend's answer; "ACCEPT" stands for the accept value of the client's key.
    std::string answer;
    std::vector<std::string> expect;
    bool clientKept;
    bool backendKept;
  };
  const Case cases[] = {
      {"404 with a body",
       "HTTP/1.1 404 Not Found\r\nX-Why: gone\r\nContent-Length: 9\r\n\r\nnot found",
       {"HTTP/1.1 404 Not Found\r\n", "X-Why: gone\r\n", "Content-Length: 9\r\n",
        "\r\n\r\nnot found"},
       true,
       true},
      {"101 without the accept value",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: bm90IHRoZSByaWdodCBvbmU=\r\n\r\n",
       {"HTTP/1.1 502 Bad Gateway\r\n", "Content-Length: 0\r\n"},
       true,
       false},
      {"101 without the upgrade's tokens",
       "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: ACCEPT\r\n\r\n",
       {"HTTP/1.1 502 Bad Gateway\r\n"},
       true,
       false},
      {"an answer that ends the backend's connection ends the client's",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nnope\r\n0\r\n\r\n",
       {"HTTP/1.1 400 Bad Request\r\n", "Connection: close\r\n", "nope"},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BranchBed bed;
    bed.handler.req.duplex = true;
    bool backendClosed = false;
    bed.handler.req.closeBackend = [&] {
      backendClosed = true;
      (void)bed.backConn->Close();
    };
    RunCo(bed.io, [&]() -> Task<void> {
      bed.serve(co_await asio::this_coro::executor);
      const std::string req = upgradeRequest();
      EXPECT_TRUE(co_await bed.client->Write({req.data(), req.size()}));
      const std::string head = co_await bed.backendHead();
      std::string answer = c.answer;
      if (auto at = answer.find("ACCEPT"); at != std::string::npos) {
        answer.replace(at, 6, acceptFor(head));
      }
      EXPECT_TRUE(co_await bed.backend->Write({answer.data(), answer.size()}));
      // A connection that goes on is ended by the client once the answer came.
      std::string got;
      char buf[4096];
      while (got.find(c.expect.back()) == std::string::npos) {
        auto n = co_await bed.client->Read(buf);
        if (!n) break;
        got.append(buf, *n);
      }
      if (c.clientKept) bed.client->HalfCloseWrite();
      got += co_await bed.readAll(*bed.client);
      for (const auto& e : c.expect) EXPECT_NE(got.find(e), std::string::npos) << e << "\n" << got;
      EXPECT_EQ(got.find("Connection: close") != std::string::npos, !c.clientKept) << got;
      EXPECT_EQ(backendClosed, !c.backendKept);
      EXPECT_TRUE(bed.handler.done && !bed.handler.out.established);
      EXPECT_FALSE(bed.handler.req.tookOver);
      bed.server->Shutdown();
      while (!bed.serverEnded) co_await pause(2ms);
    });
  }
}

// Duplex: after a refusal the next request of the connection reaches the handler again, over
// the backend connection the refusal left ready.
TEST(WebSocketBranch, DuplexConnectionGoesOnAfterARefusal) {
  BranchBed bed;
  bed.handler.req.duplex = true;
  RunCo(bed.io, [&]() -> Task<void> {
    bed.serve(co_await asio::this_coro::executor);
    const std::string req = upgradeRequest();
    EXPECT_TRUE(co_await bed.client->Write({req.data(), req.size()}));
    (void)co_await bed.backendHead();
    const std::string refusal = "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno";
    EXPECT_TRUE(co_await bed.backend->Write({refusal.data(), refusal.size()}));
    EXPECT_TRUE(co_await bed.client->Write({req.data(), req.size()}));
    const std::string second = co_await bed.backendHead();
    EXPECT_EQ(second.rfind("GET /chat?room=1 HTTP/1.1\r\n", 0), 0u) << second;
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptFor(second) + "\r\n\r\n";
    EXPECT_TRUE(co_await bed.backend->Write({answer.data(), answer.size()}));
    std::string got;
    char buf[1024];
    while (got.find("101 Switching") == std::string::npos) {
      auto n = co_await bed.client->Read(buf);
      if (!n) break;
      got.append(buf, *n);
    }
    EXPECT_NE(got.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("HTTP/1.1 101 Switching Protocols\r\n"), std::string::npos) << got;
    (void)bed.backend->Close();
    bed.client->HalfCloseWrite();
    while (!bed.serverEnded) co_await pause(2ms);
    EXPECT_TRUE(bed.handler.out.established);
  });
}

}  // namespace
}  // namespace tollgate::web::websocket_proxy_test
