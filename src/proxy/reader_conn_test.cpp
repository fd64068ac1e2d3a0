#include "proxy/reader_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "proxy/testing.h"
#include "support/run_task.h"

namespace tollgate::proxy {
namespace {

// Bytes peeked through the reader are read again through the connection, in any buffer size,
// and only then does the socket beneath show.
TEST(ReaderConn, PeekedBytesComeFirst) {
  for (size_t bufsize : {1u, 3u, 7u, 4096u}) {
    asio::io_context io;
    auto [server, client] = testing::SocketPair(io.get_executor());
    asio::write(client, asio::buffer(std::string("CONNECT x")));
    client.shutdown(tcp::socket::shutdown_send);
    ConnPtr inner = std::make_shared<TcpConn>(std::move(server));
    BufferedReader reader(inner);
    auto peeked = testsupport::RunTask(io, [&]() -> Task<std::string> {
      auto p = co_await reader.Peek(7);
      co_return p ? std::string(*p) : p.error().message();
    }());
    EXPECT_EQ(peeked, "CONNECT");
    auto conn = NewReaderConn(inner, std::move(reader));
    EXPECT_EQ(conn->RawSocket(), nullptr);
    auto all = testsupport::RunTask(io, [&]() -> Task<std::string> {
      std::string out;
      std::vector<char> buf(bufsize);
      for (;;) {
        auto n = co_await conn->Read(buf);
        if (!n) {
          EXPECT_TRUE(n.error().Is(base::ErrorKind::kEOF));
          co_return out;
        }
        out.append(buf.data(), *n);
      }
    }());
    EXPECT_EQ(all, "CONNECT x") << bufsize;
    EXPECT_NE(conn->RawSocket(), nullptr);
  }
}

// A peek that meets the end of the stream fails, and the bytes before the end are still read,
// then the end.
TEST(ReaderConn, ShortPeekKeepsBytesThenEnds) {
  asio::io_context io;
  auto [server, client] = testing::SocketPair(io.get_executor());
  asio::write(client, asio::buffer(std::string("GET")));
  client.shutdown(tcp::socket::shutdown_send);
  ConnPtr inner = std::make_shared<TcpConn>(std::move(server));
  BufferedReader reader(inner);
  auto [peek_failed, first, second_eof] =
      testsupport::RunTask(io, [&]() -> Task<std::tuple<bool, std::string, bool>> {
        auto p = co_await reader.Peek(7);
        char buf[16];
        auto n = co_await reader.Read(buf);
        std::string first = n ? std::string(buf, *n) : "";
        auto end = co_await reader.Read(buf);
        co_return std::tuple{!p && p.error().Is(base::ErrorKind::kEOF), first,
                             !end && end.error().Is(base::ErrorKind::kEOF)};
      }());
  EXPECT_TRUE(peek_failed);
  EXPECT_EQ(first, "GET");
  EXPECT_TRUE(second_eof);
}

}  // namespace
}  // namespace tollgate::proxy
