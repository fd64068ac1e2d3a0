#include "proxy/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>

namespace tollgate::proxy {
namespace {

TEST(ProxyEndpointText, Table) {
  struct Case {
    const char* address;
    unsigned short port;
    const char* text;
  };
  const Case cases[] = {
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"10.1.2.3", 80, "10.1.2.3:80"},
      {"255.255.255.255", 65535, "255.255.255.255:65535"},
      {"192.0.2.10", 443, "192.0.2.10:443"},
      // An IPv4 peer on a dual-stack socket reads as IPv4.
      {"::ffff:10.0.0.1", 8080, "10.0.0.1:8080"},
      {"::1", 443, "[::1]:443"},
      {"2001:db8::7", 1, "[2001:db8::7]:1"},
  };
  for (const auto& c : cases) {
    tcp::endpoint ep(asio::ip::make_address(c.address), c.port);
    EXPECT_EQ(EndpointText(ep), c.text) << c.address;
  }
}

// A loopback connection: the client's socket and the accepted side as a TcpConn.
struct Accepted {
  Accepted(asio::io_context& io, TcpConn::LocalAddress when)
      : acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), client(io) {
    client.connect(acc.local_endpoint());
    tcp::socket accepted = acc.accept();
    const auto remote = accepted.remote_endpoint();
    conn.emplace(std::move(accepted), remote, when);
  }
  tcp::acceptor acc;
  tcp::socket client;
  std::optional<TcpConn> conn;
};

// Asked at once or only when wanted, the local address is the one the peer sees, and the
// description carries it.
TEST(TcpConnAddresses, LocalAddressNowOrWhenAsked) {
  asio::io_context io;
  for (auto when : {TcpConn::LocalAddress::kNow, TcpConn::LocalAddress::kWhenAsked}) {
    Accepted a(io, when);
    TcpConn& conn = *a.conn;
    const std::string local = EndpointText(a.acc.local_endpoint());
    EXPECT_EQ(conn.LocalAddr(), local);
    EXPECT_EQ(conn.RemoteAddr(), EndpointText(a.client.local_endpoint()));
    EXPECT_EQ(conn.Description(), "Local: " + local + " Remote: " + conn.RemoteAddr());
  }
}

// The addresses outlive the socket once read; one never read before the close is unknown, as is
// the peer of a socket that never connected.
TEST(TcpConnAddresses, AfterCloseAndUnconnected) {
  asio::io_context io;
  for (auto when : {TcpConn::LocalAddress::kNow, TcpConn::LocalAddress::kWhenAsked}) {
    Accepted a(io, when);
    TcpConn& conn = *a.conn;
    (void)conn.Close();
    EXPECT_EQ(conn.LocalAddr(), when == TcpConn::LocalAddress::kNow
                                    ? EndpointText(a.acc.local_endpoint())
                                    : std::string());
    EXPECT_EQ(conn.RemoteAddr(), EndpointText(a.client.local_endpoint()));
  }
  tcp::socket unconnected(io);
  unconnected.open(tcp::v4());
  TcpConn conn(std::move(unconnected));
  EXPECT_EQ(conn.RemoteAddr(), "");
  EXPECT_EQ(conn.LocalAddr(), "0.0.0.0:0");
}

}  // namespace
}  // namespace tollgate::proxy
