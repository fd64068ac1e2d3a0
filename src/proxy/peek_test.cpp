#include "proxy/peek.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "proxy/original_dst.h"
#include "proxy/testing.h"
#include "support/run_task.h"

namespace tollgate::proxy::peek {
namespace {

using namespace std::chrono_literals;

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

TEST(Peek, IsTLSClientHelloTable) {
  const std::pair<std::string, bool> cases[] = {
      {Bytes({22, 3, 1, 0, 200, 1, 0, 0, 196, 3, 3}), true},   // TLS 1.2/1.3 hello
      {Bytes({22, 3, 3, 9, 9, 1, 9, 9, 9, 3, 1}), true},       // hello version 3.1, lengths ignored
      {Bytes({22, 3, 2, 0, 200, 1, 0, 0, 196, 3, 3}), true},   // record version 3.2
      {Bytes({22, 3, 1, 0, 200, 1, 0, 0, 196, 3, 2}), false},  // hello version 3.2
      {Bytes({22, 3, 1, 0, 200, 1, 0, 0, 196, 3, 0}), false},  // hello version 3.0
      {Bytes({22, 3, 0, 0, 200, 1, 0, 0, 196, 3, 3}), false},  // record version 3.0
      {Bytes({22, 3, 4, 0, 200, 1, 0, 0, 196, 3, 3}), false},  // record version 3.4
      {Bytes({22, 3, 1, 0, 200, 2, 0, 0, 196, 3, 3}), false},  // ServerHello
      {Bytes({23, 3, 1, 0, 200, 1, 0, 0, 196, 3, 3}), false},  // application data
      {Bytes({22, 3, 1, 0, 200, 1, 0, 0, 196, 3}), false},     // 10 bytes
      {"GET / HTTP/1.1\r\n", false},
      {"", false},
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(IsTLSClientHello(bytes), want) << ::testing::PrintToString(bytes);
  }
}

// The replay is handed out in any buffer size before the inner connection is read.
TEST(Peek, ReplayFirstInAnyBufferSize) {
  const std::string peeked = Bytes({22, 3, 1, 0, 200, 1, 0, 0, 196, 3, 3});
  for (size_t bufsize : {1u, 4u, 11u, 64u}) {
    asio::io_context io;
    auto [server, client] = testing::SocketPair(io.get_executor());
    asio::write(client, asio::buffer(std::string("rest")));
    client.shutdown(tcp::socket::shutdown_send);
    auto conn = std::make_shared<ReplayConn>(peeked, std::make_shared<TcpConn>(std::move(server)));
    EXPECT_EQ(conn->RawSocket(), nullptr);
    auto got = testsupport::RunTask(io, [&]() -> Task<std::pair<std::vector<size_t>, std::string>> {
      std::vector<size_t> counts;
      std::string all;
      std::vector<char> buf(bufsize);
      for (;;) {
        auto n = co_await conn->Read(buf);
        if (!n) {
          EXPECT_TRUE(n.error().Is(base::ErrorKind::kEOF));
          break;
        }
        counts.push_back(*n);
        all.append(buf.data(), *n);
      }
      co_return std::pair{counts, all};
    }());
    EXPECT_EQ(got.second, peeked + "rest") << bufsize;
    // No read mixes the two sources: the replay's reads add up to exactly 11 bytes.
    size_t sum = 0, i = 0;
    while (sum < peeked.size()) sum += got.first.at(i++);
    EXPECT_EQ(sum, peeked.size()) << bufsize;
    if (bufsize == 4) {
      EXPECT_EQ(got.first[0], 4u);
      EXPECT_EQ(got.first[1], 4u);
      EXPECT_EQ(got.first[2], 3u);
    }
    EXPECT_NE(conn->RawSocket(), nullptr);
  }
}

struct PeekCase {
  std::string name;
  std::string sent;
  bool close_after;  // client half-closes after sending
  bool tls;
  std::string peeked;
};

TEST(Peek, ClientHelloCases) {
  const std::string hello = Bytes({22, 3, 1, 0, 200, 1, 0, 0, 196, 3, 3, 7, 7, 7});
  const std::string hello32 = Bytes({22, 3, 1, 0, 200, 1, 0, 0, 196, 3, 2, 7});
  // More than the peek takes from the socket at once: the rest stays behind it, in order.
  const std::string long_hello = hello + std::string(6000, 'h');
  const PeekCase cases[] = {
      {"tls hello", hello, false, true, hello.substr(0, 11)},
      {"hello longer than one read", long_hello, false, true, hello.substr(0, 11)},
      {"hello version 3.2", hello32, false, false, hello32.substr(0, 11)},
      {"five bytes then quiet", hello.substr(0, 5), false, false, hello.substr(0, 5)},
      {"five bytes then EOF", hello.substr(0, 5), true, false, hello.substr(0, 5)},
      {"plain http", "GET / HTTP/1.1\r\n\r\n", false, false, "G"},
      {"silent", "", false, false, ""},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [server, client] = testing::SocketPair(io.get_executor());
    if (!c.sent.empty()) asio::write(client, asio::buffer(c.sent));
    if (c.close_after) client.shutdown(tcp::socket::shutdown_send);
    auto tcp_conn = std::make_shared<TcpConn>(std::move(server));
    auto res = testsupport::RunTask(io, [&]() -> Task<Result<PeekResult>> {
      co_return co_await ClientHello("cid-1", tcp_conn, PeekTimes{100ms, 100ms});
    }());
    ASSERT_TRUE(res) << c.name << ": " << res.error().message();
    EXPECT_EQ(res->tls, c.tls) << c.name;
    EXPECT_EQ(res->peeked, c.peeked) << c.name;
    if (c.peeked.empty()) {
      EXPECT_EQ(res->conn.get(), tcp_conn.get()) << c.name;
      continue;
    }
    // Everything the client sent comes back through the returned connection, peeked bytes first.
    client.shutdown(tcp::socket::shutdown_send);
    std::string all = testsupport::RunTask(io, [&]() -> Task<std::string> {
      std::string s;
      char buf[3];
      for (;;) {
        auto n = co_await res->conn->Read(buf);
        if (!n) break;
        s.append(buf, *n);
      }
      co_return s;
    }());
    EXPECT_EQ(all, c.sent) << c.name;
  }
}

// A hello that comes only after the peek began to wait is read whole once it comes.
TEST(Peek, HelloAfterThePeekWaits) {
  const std::string hello = Bytes({22, 3, 1, 0, 200, 1, 0, 0, 196, 3, 3, 7, 7, 7});
  asio::io_context io;
  auto [server, client] = testing::SocketPair(io.get_executor());
  auto tcp_conn = std::make_shared<TcpConn>(std::move(server));
  auto res = testsupport::RunTask(io, [&]() -> Task<Result<PeekResult>> {
    // Runs once the peek is suspended: it found the socket empty.
    asio::post(io, [&] { asio::write(client, asio::buffer(hello)); });
    co_return co_await ClientHello("cid-3", tcp_conn, PeekTimes{10'000ms, 10'000ms});
  }());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->tls);
  EXPECT_EQ(res->peeked, hello.substr(0, 11));
  auto* replay = dynamic_cast<ReplayConn*>(res->conn.get());
  ASSERT_NE(replay, nullptr);
  EXPECT_EQ(replay->pending(), hello.size());
}

TEST(Peek, ClientClosingAtOnceIsRefused) {
  asio::io_context io;
  auto [server, client] = testing::SocketPair(io.get_executor());
  client.close();
  auto tcp_conn = std::make_shared<TcpConn>(std::move(server));
  auto res = testsupport::RunTask(io, [&]() -> Task<Result<PeekResult>> {
    co_return co_await ClientHello("cid-2", tcp_conn, PeekTimes{1000ms, 100ms});
  }());
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::ErrorKind::kEOF));
}

TEST(OriginalDst, DecodesIPv4AndRefusesOtherFamilies) {
  unsigned char raw[16] = {};
  uint16_t family = AF_INET;
  std::memcpy(raw, &family, 2);
  raw[2] = 1;
  raw[3] = 187;  // 443
  raw[4] = 10;
  raw[5] = 1;
  raw[6] = 2;
  raw[7] = 3;
  auto d = DecodeOriginalDst(raw);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->address, "10.1.2.3");
  EXPECT_EQ(d->port, 443);
  family = AF_INET6;
  std::memcpy(raw, &family, 2);
  auto bad = DecodeOriginalDst(raw);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported address family 10");
}

}  // namespace
}  // namespace tollgate::proxy::peek
