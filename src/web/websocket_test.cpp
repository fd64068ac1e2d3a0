#include "web/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "base/x509_testing.h"
#include "web/websocket_testing.h"

namespace tollgate::web::ws {
namespace {

using testing::ConnPair;
using testing::Frame;
using testing::OverTls;
using testing::ReadMessage;
using testing::RunCo;

std::string be16(int v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// Socket buffers small enough that a writer fills them long before a message is out.
void smallBuffers(const proxy::ConnPtr& a, const proxy::ConnPtr& b, int bytes) {
  for (const auto& c : {a, b}) {
    c->RawSocket()->set_option(asio::socket_base::send_buffer_size(bytes));
    c->RawSocket()->set_option(asio::socket_base::receive_buffer_size(bytes));
  }
}

// Whatever the peer sends that breaks the framing ends reading with an error and is answered
// with close 1002; nothing aborts.
TEST(WebSocket, MalformedInputIsAnsweredWithProtocolError) {
  struct Case {
    std::string name;
    Role reader;
    std::string bytes;
  };
  const std::string longLength = std::string("\x82\xFF\x80\0\0\0\0\0\0\x01", 10) + "abcd";
  const Case cases[] = {
      {"unmasked client frame", Role::kServer, Frame(0x81, "hi", false)},
      {"masked server frame", Role::kClient, Frame(0x81, "hi", true)},
      {"reserved bit, client", Role::kServer, Frame(0xC1, "hi", true)},
      {"reserved bit, server", Role::kClient, Frame(0xA2, "hi", false)},
      {"unknown opcode", Role::kServer, Frame(0x83, "", true)},
      {"control frame over 125 bytes", Role::kServer, Frame(0x89, std::string(126, 'p'), true)},
      {"fragmented ping", Role::kServer, Frame(0x09, "p", true)},
      {"fragmented close", Role::kClient, Frame(0x08, be16(1000), false)},
      {"length with the top bit set", Role::kServer, longLength},
      {"16-bit length for a short payload", Role::kClient,
       std::string("\x82\x7E\x00\x05", 4) + "hello"},
      {"continuation without a message", Role::kServer, Frame(0x80, "x", true)},
      {"new message inside a message", Role::kServer,
       Frame(0x01, "a", true) + Frame(0x81, "b", true)},
      {"one-byte close payload", Role::kServer, Frame(0x88, "x", true)},
      {"close code 1005 on the wire", Role::kServer, Frame(0x88, be16(1005), true)},
      {"close code below 1000", Role::kClient, Frame(0x88, be16(999), false)},
      {"close reason not UTF-8", Role::kServer, Frame(0x88, be16(1000) + "\xC3\x28", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = ConnPair(io);
    auto under = std::make_shared<WebSocket>(a, "", c.reader);
    const Role other = c.reader == Role::kServer ? Role::kClient : Role::kServer;
    auto peer = std::make_shared<WebSocket>(b, "", other);
    RunCo(io, [&]() -> Task<void> {
      auto wr = co_await b->Write({c.bytes.data(), c.bytes.size()});
      EXPECT_TRUE(wr.has_value());
      auto m = co_await ReadMessage(*under);
      EXPECT_FALSE(m.has_value());
      EXPECT_FALSE(under->ReceivedClose().has_value());
      // Later calls keep failing instead of reading on in the middle of garbage.
      auto again = co_await under->NextMessage();
      EXPECT_FALSE(again.has_value());
      auto answer = co_await ReadMessage(*peer);
      EXPECT_FALSE(answer.has_value());
      EXPECT_EQ(peer->ReceivedClose().value_or(WebSocket::CloseFrame{}).code, kCloseProtocolError);
    });
  }
}

// Messages keep their type and boundaries across frames of any size; pings between the frames
// of a message are answered by the reader and never show as data.
TEST(WebSocket, MessagesPingsAndCloseBothWays) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  auto server = std::make_shared<WebSocket>(a, "", Role::kServer);
  auto client = std::make_shared<WebSocket>(b, "", Role::kClient);
  const std::string big(3 * WebSocket::kFrameSize + 17, 'z');
  RunCo(io, [&]() -> Task<void> {
    // A ping between two frames of one message, written while the message is open.
    EXPECT_TRUE(co_await client->BeginMessage(Opcode::kText));
    EXPECT_TRUE(co_await client->Write({big.data(), big.size()}));
    EXPECT_TRUE(co_await client->WriteControl(Opcode::kPing, "are you there"));
    EXPECT_TRUE(co_await client->EndMessage());
    EXPECT_TRUE(co_await client->WriteMessage(Opcode::kBinary, std::string_view("\0\1", 2)));

    auto m1 = co_await ReadMessage(*server);
    EXPECT_TRUE(m1 && m1->first == Opcode::kText && m1->second == big);
    auto m2 = co_await ReadMessage(*server);
    EXPECT_TRUE(m2 && m2->first == Opcode::kBinary && m2->second == std::string("\0\1", 2));

    // The pong reaches the client's reader, which drops it and goes on to the next message.
    EXPECT_TRUE(co_await server->WriteMessage(Opcode::kText, "after pong"));
    auto m3 = co_await ReadMessage(*client);
    EXPECT_TRUE(m3 && m3->second == "after pong");

    // A replaced close handler sees the close; nothing is answered unless it answers.
    int seen = 0;
    std::string why;
    WebSocket::CloseHandler quiet = [&](int code, std::string text) -> Task<void> {
      seen = code;
      why = text;
      co_return;
    };
    server->SetCloseHandler(quiet);
    const std::string payload = ClosePayload(4001, "bye");
    EXPECT_TRUE(co_await client->WriteControl(Opcode::kClose, payload));
    auto end = co_await server->NextMessage();
    EXPECT_FALSE(end.has_value());
    EXPECT_EQ(seen, 4001);
    EXPECT_EQ(why, "bye");
    EXPECT_TRUE(server->ReceivedClose().has_value());
    // After its close the client writes nothing more.
    auto late = co_await client->WriteMessage(Opcode::kText, "late");
    EXPECT_FALSE(late.has_value());
  });
}

// However a message's bytes are handed to Write, the peer gets exactly one final frame, at its
// end, with the message's type first and continuations after; no frame but an empty message's
// is empty, and the payload arrives whole and unmasked.
TEST(WebSocket, WritesFrameAMessageWhateverThePieces) {
  constexpr size_t kF = WebSocket::kFrameSize;
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
    bool lastFlag;  // the final piece is written as the message's last
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"empty last", {0}, true},
      {"small last", {64}, true},
      {"small then End", {64}, false},
      {"small pieces then a last one", {3, 5, 7, 64}, true},
      {"gathered pieces pass a frame", {kF - 10, 20, 30}, true},
      {"large last", {3 * kF + 17}, true},
      {"large then End", {2 * kF + 5}, false},
      {"odd sizes", {4097, 1, 8191, 5}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = ConnPair(io);
    auto writer = std::make_shared<WebSocket>(a, "", Role::kClient);
    std::string want;
    for (size_t n : c.pieces) {
      for (size_t i = 0; i < n; ++i) want.push_back(static_cast<char>((want.size() * 31) & 0xFF));
    }
    RunCo(io, [&]() -> Task<void> {
      EXPECT_TRUE(co_await writer->BeginMessage(Opcode::kBinary));
      size_t off = 0;
      for (size_t i = 0; i < c.pieces.size(); ++i) {
        const bool last = c.lastFlag && i + 1 == c.pieces.size();
        EXPECT_TRUE(co_await writer->Write({want.data() + off, c.pieces[i]}, last));
        off += c.pieces[i];
      }
      EXPECT_TRUE(co_await writer->EndMessage());
      EXPECT_TRUE(co_await writer->WriteMessage(Opcode::kText, "next"));
      std::string raw, got;
      for (int frames = 0;; ++frames) {
        auto f = co_await testing::ReadFrame(*b, raw);
        if (!f) {
          ADD_FAILURE() << f.error().message();
          co_return;
        }
        const uint8_t op = f->first & 0x0F;
        const bool fin = (f->first & 0x80) != 0;
        EXPECT_EQ(op, frames == 0 ? 2 : 0) << "frame " << frames;
        EXPECT_TRUE(!f->second.empty() || want.empty()) << "frame " << frames;
        got += f->second;
        if (fin) break;
      }
      EXPECT_EQ(got == want, true) << got.size() << " of " << want.size() << " bytes";
      auto next = co_await testing::ReadFrame(*b, raw);
      EXPECT_TRUE(next && next->first == 0x81 && next->second == "next");
    });
  }
}

// A writer whose socket fills again and again while the reader catches up, over plain TCP and
// over TLS (whose session queues what the socket does not take): every message arrives whole
// and in order, and a small one written behind them still comes after them.
TEST(WebSocket, WritesThroughASocketThatFills) {
  auto id = base::testing::MakeTestPair("svc.test");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    asio::io_context io;
    auto [a, b] = ConnPair(io);
    smallBuffers(a, b, 64 * 1024);
    constexpr size_t kMessage = 700 * 1024;
    constexpr int kMessages = 3;
    auto byteAt = [](size_t i) { return static_cast<char>((i * 13 + i / 1000) & 0xFF); };
    std::string payload(kMessage, '\0');
    for (size_t i = 0; i < kMessage; ++i) payload[i] = byteAt(i);
    RunCo(io, [&]() -> Task<void> {
      if (tls) co_await OverTls(a, b, id);
      auto writer = std::make_shared<WebSocket>(a, "", Role::kServer);
      auto reader = std::make_shared<WebSocket>(b, "", Role::kClient);
      bool written = false;
      base::Spawn(co_await asio::this_coro::executor, "writer",
                  [](auto w, std::string& p, bool& done) -> Task<void> {
                    for (int i = 0; i < kMessages; ++i) {
                      EXPECT_TRUE(co_await w->BeginMessage(Opcode::kBinary));
                      // In pieces that do not line up with frames or records.
                      for (size_t off = 0; off < p.size(); off += 50000) {
                        const size_t n = std::min<size_t>(50000, p.size() - off);
                        EXPECT_TRUE(co_await w->Write({p.data() + off, n}));
                      }
                      EXPECT_TRUE(co_await w->EndMessage(/*hold=*/true));
                    }
                    EXPECT_TRUE(co_await w->WriteMessage(Opcode::kText, "after"));
                    done = true;
                  }(writer, payload, written));
      for (int i = 0; i < kMessages; ++i) {
        auto m = co_await ReadMessage(*reader);
        EXPECT_TRUE(m && m->first == Opcode::kBinary && m->second == payload)
            << "message " << i << ": " << (m ? m->second.size() : 0) << " bytes";
      }
      auto last = co_await ReadMessage(*reader);
      EXPECT_TRUE(last && last->first == Opcode::kText && last->second == "after");
      EXPECT_TRUE(written);
    });
  }
}

// A connection that steps, whose socket the test fills and empties at will: what it takes is
// recorded in order.
class GatedConn : public proxy::Conn {
 public:
  explicit GatedConn(proxy::ConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<size_t>> Read(std::span<char> b) override { return inner_->Read(b); }
  Task<Result<size_t>> Write(std::span<const char> b) override {
    while (full) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    taken.append(b.data(), b.size());
    co_return b.size();
  }
  Status Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  bool Steppable() const override { return true; }
  proxy::IoStep TryWrite(std::span<const char> b) override {
    if (full) return proxy::IoStep::WaitWrite(inner_->RawSocket());
    taken.append(b.data(), b.size());
    return proxy::IoStep::Moved(b.size());
  }

  bool full = false;
  std::string taken;

 private:
  proxy::ConnPtr inner_;
};

// Frames held while another task's write waits for the socket stay behind that write: a FlushNow
// meanwhile writes nothing, though the socket has just made room, and both go out in order.
TEST(WebSocket, FlushNowLeavesTheSocketToAWriteUnderWay) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  auto gated = std::make_shared<GatedConn>(a);
  RunCo(io, [&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto writer = std::make_shared<WebSocket>(gated, "", Role::kServer);
    // Whole messages that arrived for the writer are held, as the relay holds them.
    auto arrive = [&](std::string_view text) {
      auto source = std::make_shared<WebSocket>(b, Frame(0x82, text, true), Role::kServer);
      EXPECT_EQ(source->RelayWhole(*writer), 1u);
    };
    arrive("first");
    gated->full = true;
    bool flushed = false;
    base::Spawn(ex, "flush", [](auto w, bool& done) -> Task<void> {
      EXPECT_TRUE(co_await w->Flush());
      done = true;
    }(writer, flushed));
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(flushed);
    arrive("second");
    gated->full = false;
    EXPECT_FALSE(writer->FlushNow());
    EXPECT_TRUE(co_await writer->Flush());
    EXPECT_TRUE(flushed);
    EXPECT_EQ(gated->taken, Frame(0x82, "first", false) + Frame(0x82, "second", false));
  });
}

// Runs of small held messages written out through FlushNow, falling back to Flush when the
// connection would wait, over a socket that fills, plain and TLS (whose session takes every byte
// and queues what its socket does not): what a FlushNow left stays first in line, and the reader
// gets every message in order.
TEST(WebSocket, FlushNowFallsBackToFlushOnAFullSocket) {
  auto id = base::testing::MakeTestPair("svc.test");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    asio::io_context io;
    auto [a, b] = ConnPair(io);
    smallBuffers(a, b, 32 * 1024);
    constexpr int kMessages = 20000;
    auto payload = [](int i) {
      return std::string(static_cast<size_t>(i % 89), static_cast<char>(i));
    };
    RunCo(io, [&]() -> Task<void> {
      const auto ex = co_await asio::this_coro::executor;
      if (tls) co_await OverTls(a, b, id);
      auto writer = std::make_shared<WebSocket>(a, "", Role::kServer);
      auto reader = std::make_shared<WebSocket>(b, "", Role::kClient);
      bool flushed = false;
      auto write = [&]() -> Task<void> {
        for (int i = 0; i < kMessages; ++i) {
          const std::string p = payload(i);
          EXPECT_TRUE(co_await writer->BeginMessage(Opcode::kBinary));
          EXPECT_TRUE(co_await writer->Write(p, /*last=*/true));
          EXPECT_TRUE(co_await writer->EndMessage(/*hold=*/true));
          if (i % 50 == 49 || i + 1 == kMessages) {
            if (!writer->FlushNow()) {
              EXPECT_TRUE(co_await writer->Flush());
            }
          }
        }
        flushed = true;
      };
      base::Spawn(ex, "writer", write());
      // The reader starts once the writer's socket has filled.
      asio::steady_timer t(ex, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
      for (int i = 0; i < kMessages; ++i) {
        auto m = co_await ReadMessage(*reader);
        if (!m || m->second != payload(i)) {
          ADD_FAILURE() << "message " << i;
          co_return;
        }
      }
      while (!flushed) {
        asio::steady_timer w(ex, std::chrono::milliseconds(1));
        co_await w.async_wait(asio::use_awaitable);
      }
    });
  }
}

// A masked message read in pieces of any size comes out unmasked, whichever byte of the mask a
// piece starts at and however its frames are cut.
TEST(WebSocket, ReadsUnmaskAtAnyOffset) {
  for (size_t readSize : {size_t{1}, size_t{7}, size_t{4099}}) {
    SCOPED_TRACE(readSize);
    asio::io_context io;
    auto [a, b] = ConnPair(io);
    auto server = std::make_shared<WebSocket>(a, "", Role::kServer);
    std::string want(3 * 4096 + 13, '\0');
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    // Frames of 4101, 4097 and the rest, each with the fixed key.
    const std::string wire = Frame(0x02, want.substr(0, 4101), true) +
                             Frame(0x00, want.substr(4101, 4097), true) +
                             Frame(0x80, want.substr(8198), true);
    RunCo(io, [&]() -> Task<void> {
      EXPECT_TRUE(co_await b->Write({wire.data(), wire.size()}));
      auto type = co_await server->NextMessage();
      EXPECT_TRUE(type && *type == Opcode::kBinary);
      std::string got;
      std::vector<char> buf(readSize);
      for (;;) {
        auto n = co_await server->Read(buf);
        if (!n || *n == 0) break;
        got.append(buf.data(), *n);
      }
      EXPECT_EQ(got == want, true) << got.size() << " of " << want.size() << " bytes";
      EXPECT_FALSE(server->InMessage());
    });
  }
}

// A request as the one-connection server would hand it to a handler.
Task<std::string> serveOne(asio::io_context& io, std::string request,
                           std::vector<std::string> subprotocols, bool end_input,
                           WebSocketPtr* out) {
  struct H : Handler {
    std::vector<std::string> protos;
    WebSocketPtr ws;
    Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
      auto a = co_await Accept(w, r, protos);
      if (a) ws = *a;
    }
  };
  auto [s, c] = ConnPair(io);
  H h;
  h.protos = subprotocols;
  (void)co_await c->Write({request.data(), request.size()});
  // A refused request is answered and the server then ends at the end of the client's input.
  if (end_input) c->HalfCloseWrite();
  const std::function<void(ConnState)> state = [](ConnState) {};
  const ServerOptions options;
  const bool hijacked = co_await ServeHTTP1(s, h, options, state);
  std::string got;
  if (!hijacked) {
    char buf[4096];
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      got.append(buf, *n);
    }
  } else {
    *out = h.ws;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      got.append(buf, *n);
    }
  }
  co_return got;
}

TEST(WebSocket, ServerHandshake) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good =
      "GET /chat HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Key: " +
      key + "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: one, two\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::vector<std::string> protos;
    std::string expect;  // in the answer
    bool taken;
  };
  const Case cases[] = {
      {"accepted, the first offered protocol the server knows",
       good,
       {"three", "two"},
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: two\r\n\r\n",
       true},
      {"accepted without a protocol in common",
       good,
       {"four"},
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       true},
      {"no upgrade token",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {},
       "HTTP/1.1 400 Bad Request",
       false},
      {"wrong version",
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Version: 8\r\n\r\n",
       {},
       "Sec-WebSocket-Version: 13",
       false},
      {"not GET",
       "POST / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nContent-Length: 0\r\n\r\n",
       {},
       "HTTP/1.1 405",
       false},
      {"short key",
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
       "abcd\r\nSec-WebSocket-Version: 13\r\n\r\n",
       {},
       "HTTP/1.1 400",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    WebSocketPtr ws;
    std::string got;
    RunCo(io,
          [&]() -> Task<void> { got = co_await serveOne(io, c.request, c.protos, !c.taken, &ws); });
    EXPECT_NE(got.find(c.expect), std::string::npos) << got;
    EXPECT_EQ(ws != nullptr, c.taken);
  }
}

// The client handshake writes the caller's headers beside its own, sends a protocol header only
// when it was given protocols, and keeps what came right behind the 101 for the websocket.
TEST(WebSocket, ClientHandshake) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> protos;
    std::string answer;
    std::string protoLine;  // expected in the request; empty: no such header
    bool upgraded;
  };
  const Case cases[] = {
      {"no protocols, no header", std::nullopt, "", "", true},
      {"pieces joined as they are", std::vector<std::string>{"a", " b"}, "",
       "Sec-WebSocket-Protocol: a,  b\r\n", true},
      {"one empty piece", std::vector<std::string>{""}, "", "Sec-WebSocket-Protocol: \r\n", true},
      {"refused with a body", std::nullopt,
       "HTTP/1.1 403 Forbidden\r\nX-Why: policy\r\nContent-Length: 6\r\n\r\nno way", "", false},
      {"refused, body to the end of the stream", std::nullopt,
       "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\nbroken", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [front, backend] = ConnPair(io);
    RunCo(io, [&]() -> Task<void> {
      DialRequest req;
      req.host = "svc.example";
      req.target = "/ws?x=1";
      req.headers.insert("X-Custom", "v1");
      req.subprotocols = c.protos;
      std::string buffered;
      std::optional<HandshakeAnswer> answer;
      auto dial = [&]() -> Task<Result<WebSocketPtr>> {
        co_return co_await Dial(front, buffered, req, answer);
      };
      auto peer = [&]() -> Task<void> {
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          auto n = co_await backend->Read(buf);
          if (!n) co_return;
          got.append(buf, *n);
        }
        EXPECT_EQ(got.rfind("GET /ws?x=1 HTTP/1.1\r\nHost: svc.example\r\n", 0), 0u) << got;
        EXPECT_NE(got.find("X-Custom: v1\r\n"), std::string::npos);
        if (c.protoLine.empty()) {
          EXPECT_EQ(got.find("Sec-WebSocket-Protocol"), std::string::npos) << got;
        } else {
          EXPECT_NE(got.find(c.protoLine), std::string::npos) << got;
        }
        std::string answer_text = c.answer;
        if (answer_text.empty()) {
          const size_t k = got.find("Sec-WebSocket-Key: ") + 19;
          const std::string key = got.substr(k, got.find("\r\n", k) - k);
          answer_text =
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
              "Upgrade\r\nSec-WebSocket-Accept: " +
              AcceptKey(key) + "\r\n\r\n" + Frame(0x81, "right behind", false);
        }
        (void)co_await backend->Write({answer_text.data(), answer_text.size()});
        if (!c.upgraded) (void)backend->Close();
      };
      base::Spawn(co_await asio::this_coro::executor, "peer", peer());
      auto ws = co_await dial();
      EXPECT_EQ(ws.has_value(), c.upgraded);
      if (ws) {
        auto m = co_await ReadMessage(**ws);
        EXPECT_TRUE(m && m->second == "right behind");
      } else if (answer) {
        EXPECT_EQ(answer->status, c.answer.find("403") != std::string::npos ? 403u : 500u);
        EXPECT_EQ(answer->body, c.answer.substr(c.answer.find("\r\n\r\n") + 4));
      } else {
        ADD_FAILURE() << "no answer kept";
      }
    });
  }
}

}  // namespace
}  // namespace tollgate::web::ws
