// Helpers of the websocket unit tests: connected stream pairs, hand-made frames and a way to run
// a test's coroutine to its end.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "base/queue.h"
#include "base/x509_testing.h"
#include "proxy/testing.h"
#include "proxy/tls_stream.h"
#include "web/websocket.h"

namespace tollgate::web::ws::testing {

// Two connected TCP connections on `io`.
inline std::pair<proxy::ConnPtr, proxy::ConnPtr> ConnPair(asio::io_context& io) {
  auto [a, b] = proxy::testing::SocketPair(io.get_executor());
  return {std::make_shared<proxy::TcpConn>(std::move(a)),
          std::make_shared<proxy::TcpConn>(std::move(b))};
}

// Puts a TLS session on each end of a connected pair: `a` serves, `b` connects.
inline Task<void> OverTls(proxy::ConnPtr& a, proxy::ConnPtr& b, const base::testing::TestPair& id) {
  auto sctx = proxy::NewServerContext(id.cert, id.key);
  auto cctx = proxy::NewClientContext(id.cert);
  EXPECT_TRUE(sctx && cctx);
  const auto ex = co_await asio::this_coro::executor;
  auto server = std::make_shared<proxy::TlsConn>(ex, *sctx, a, proxy::TlsConn::Role::kServer);
  auto client =
      std::make_shared<proxy::TlsConn>(ex, *cctx, b, proxy::TlsConn::Role::kClient, "svc.test");
  base::Queue<Status> shaken(1);
  auto serverSide = [](auto s, auto& q) -> Task<void> { (void)q.TrySend(co_await s->Handshake()); };
  base::Spawn(ex, "handshake", serverSide(server, shaken));
  EXPECT_TRUE(co_await client->Handshake());
  auto st = co_await shaken.Receive();
  EXPECT_TRUE(st && *st);
  a = server;
  b = client;
}

// One frame as it goes on the wire; `masked` with a fixed key.
inline std::string Frame(uint8_t first, std::string_view payload, bool masked) {
  std::string f;
  f.push_back(static_cast<char>(first));
  const uint8_t m = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(m | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(key, 4);
  const size_t start = f.size();
  f.append(payload);
  if (masked) {
    for (size_t i = 0; i < payload.size(); ++i) f[start + i] ^= key[i % 4];
  }
  return f;
}

// Reads one whole frame from `conn` (first byte, unmasked payload).
inline Task<Result<std::pair<uint8_t, std::string>>> ReadFrame(proxy::Conn& conn,
                                                               std::string& buf) {
  auto need = [&](size_t n) -> Task<Status> {
    while (buf.size() < n) {
      char tmp[4096];
      auto r = co_await conn.Read(tmp);
      if (!r) co_return std::unexpected(r.error());
      buf.append(tmp, *r);
    }
    co_return Status{};
  };
  if (auto st = co_await need(2); !st) co_return std::unexpected(st.error());
  const auto b0 = static_cast<uint8_t>(buf[0]);
  const auto b1 = static_cast<uint8_t>(buf[1]);
  size_t hdr = 2;
  uint64_t len = b1 & 0x7F;
  if (len == 126) hdr += 2;
  if (len == 127) hdr += 8;
  const bool masked = (b1 & 0x80) != 0;
  if (masked) hdr += 4;
  if (auto st = co_await need(hdr); !st) co_return std::unexpected(st.error());
  if (len == 126)
    len = (uint64_t{static_cast<uint8_t>(buf[2])} << 8) | static_cast<uint8_t>(buf[3]);
  if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(buf[2 + i]);
  }
  if (auto st = co_await need(hdr + len); !st) co_return std::unexpected(st.error());
  std::string payload = buf.substr(hdr, len);
  if (masked) {
    for (size_t i = 0; i < len; ++i) payload[i] ^= buf[hdr - 4 + i % 4];
  }
  buf.erase(0, hdr + len);
  co_return std::pair<uint8_t, std::string>(b0, std::move(payload));
}

// Reads one whole message through `ws`: its type and payload.
inline Task<Result<std::pair<Opcode, std::string>>> ReadMessage(WebSocket& ws) {
  auto type = co_await ws.NextMessage();
  if (!type) co_return std::unexpected(type.error());
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = co_await ws.Read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  co_return std::pair<Opcode, std::string>(*type, std::move(out));
}

// Runs `body` on `io` until it ends, and nothing after it; fails the test when it does not end
// within the guard, two minutes: a hang detector, wide enough for a sanitized build on a busy
// machine writing a large message one byte (one TLS record) at a time.
template <class Fn>
void RunCo(asio::io_context& io, Fn body) {
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await body();
        done = true;
        // Tasks the body started may still hold its locals: they never run again.
        io.stop();
      },
      asio::detached);
  for (int i = 0; i < 1200 && !done; ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(done) << "the test's coroutine did not end";
}

}  // namespace tollgate::web::ws::testing
