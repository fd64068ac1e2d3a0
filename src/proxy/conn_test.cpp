#include "proxy/conn.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tollgate::proxy
