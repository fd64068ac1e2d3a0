/*
 * Sends bytes both ways through a wrapped socket and compares the complete log with the lines
 * expected.
 */
#include "proxy/dbgconn.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <regex>

#include "proxy/testing.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace tollgate::proxy::dbgconn {
namespace {

TEST(DebugConn, LogsExactlyTheBytesCarried) {
  testsupport::LogCapture logs;
  asio::io_context io;
  auto [server, client] = testing::SocketPair(io.get_executor());
  auto conn = NewConn(std::make_shared<TcpConn>(std::move(server)));
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_TRUE(std::regex_match(
      conn->ID(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Only the ID is read here, so the null inner connection is never used.
  EXPECT_NE(NewConn(nullptr)->ID(), conn->ID());
  asio::write(client, asio::buffer(std::string("hello")));
  testsupport::RunTask(io, [&]() -> Task<void> {
    char buf[16];
    // An empty read must give 0 and log nothing; 99 keeps an error from passing as 0.
    auto none = co_await conn->Read(std::span<char>(buf, 0));
    EXPECT_EQ(none.value_or(99), 0u);
    auto n = co_await conn->Read(buf);
    EXPECT_EQ(n.value_or(0), 5u);
    auto w = co_await conn->Write(std::string_view("abc"));
    EXPECT_EQ(w.value_or(0), 3u);
  }());
  char got[3];
  asio::read(client, asio::buffer(got));
  EXPECT_EQ(std::string(got, 3), "abc");
  // The whole list is compared, so a line for the empty read would fail it.
  EXPECT_EQ(logs.Messages(), (std::vector<std::string>{
                                 "debug conn read " + conn->ID() + ": aGVsbG8=",
                                 "debug conn write " + conn->ID() + ": YWJj",
                             }));
}

}  // namespace
}  // namespace tollgate::proxy::dbgconn
