/*
 * Checks the two address functions by comparing their results with expected texts. Two tables
 * drive the parser: one holds inputs that must give a network, address and host, the other inputs
 * that must fail with an exact message. Decoding is checked on endpoints built in place, and its
 * null case also through the captured log.
 */
#include "proxy/netaddr.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tollgate::proxy {
namespace {

TEST(ProxyAddress, ParseTable) {
  struct Case {
    const char* text;
    const char* network;
    const char* address;
    const char* host;
  };
  // An IPv4-mapped literal comes back as tcp4 with a plain dotted address, while the host keeps
  // its written form without the brackets. An empty port reads as 0, and an empty host gives tcp6
  // with no IP in the address.
  const Case cases[] = {
      {"unix:/var/run/x.sock", "unix", "/var/run/x.sock", ""},
      {"localhost:9999", "tcp4", "127.0.0.1:9999", "localhost"},
      {"10.1.2.3:80", "tcp4", "10.1.2.3:80", "10.1.2.3"},
      {"[::ffff:10.1.2.3]:80", "tcp4", "10.1.2.3:80", "::ffff:10.1.2.3"},
      {"[::1]:443", "tcp6", "[::1]:443", "::1"},
      {"127.0.0.1:", "tcp4", "127.0.0.1:0", "127.0.0.1"},
      {":9999", "tcp6", ":9999", ""},
  };
  for (const auto& c : cases) {
    auto got = parseUnixOrTCPAddress(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->network, c.network) << c.text;
    EXPECT_EQ(got->address, c.address) << c.text;
    EXPECT_EQ(got->host, c.host) << c.text;
  }
}

TEST(ProxyAddress, ParseErrors) {
  // Messages quote the whole input, except for a bad port: 70000 is above the 65535 limit and is
  // quoted alone.
  const std::pair<const char*, const char*> cases[] = {
      {"localhost", "address localhost: missing port in address"},
      {"a:b:9", "address a:b:9: too many colons in address"},
      {"[::1:9", "address [::1:9: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:9", "address [::1]x:9: missing port in address"},
      {"a]:9", "address a]:9: unexpected ']' in address"},
      {"10.1.2.3:70000", "address 70000: invalid port"},
  };
  for (const auto& [text, want] : cases) {
    auto got = parseUnixOrTCPAddress(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(ProxyAddress, Decode) {
  testsupport::LogCapture logs;
  auto none = decodeAddress(nullptr);
  EXPECT_EQ(none.network, "");
  EXPECT_EQ(none.address, "");
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{"PROXY nil arg"});

  tcp::endpoint mapped(asio::ip::make_address("::ffff:192.0.2.1"), 5);
  EXPECT_EQ(decodeAddress(&mapped).network, "tcp4");
  EXPECT_EQ(decodeAddress(&mapped).address, "192.0.2.1:5");
  tcp::endpoint v6(asio::ip::make_address("2001:db8::1"), 5);
  EXPECT_EQ(decodeAddress(&v6).network, "tcp6");
  EXPECT_EQ(decodeAddress(&v6).address, "[2001:db8::1]:5");
}

}  // namespace
}  // namespace tollgate::proxy
