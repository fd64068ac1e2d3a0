/*
 * Checks the address helpers mostly through tables of inputs and expected results, with the input
 * streamed into the failure message so that a failing row can be told apart. The tests share no
 * state and can run in any order. Where a call returns a result or an optional, an ASSERT comes
 * before the first access to its value. The socket-address tests read the generic storage back
 * through the IPv4 or IPv6 structure, after asserting the family that makes that view valid.
 */
#include "base/netutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace tollgate::base {
namespace {

TEST(IPTest, ParseAndStandardText) {
  struct Case {
    std::string_view in;
    std::string_view text;  // "<nil>" when the text does not parse
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"10.1.2.03", "<nil>"},
      {"1.2.3", "<nil>"},
      {"256.1.1.1", "<nil>"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:0db8::0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"fe80::1:0:0:0", "fe80::1:0:0:0"},
      {"1:0:0:1::", "1:0:0:1::"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"1::2::3", "<nil>"},
      {"1:2:3:4:5:6:7:8::", "<nil>"},
      {"fe80::1%eth0", "<nil>"},
      {"web", "<nil>"},
  };
  for (const Case& c : cases) EXPECT_EQ(IPString(ParseIP(c.in)), c.text) << c.in;
}

// The digits are written by hand, so the rows cover numbers of one, two and three digits, the lone
// zero, and the longest text possible, 21 characters.
TEST(IPv4PortTextTest, EveryWidthOfNumber) {
  EXPECT_EQ(IPv4PortText({0, 0, 0, 0}, 0), "0.0.0.0:0");
  EXPECT_EQ(IPv4PortText({10, 99, 0, 9}, 53), "10.99.0.9:53");
  EXPECT_EQ(IPv4PortText({255, 255, 255, 255}, 65535), "255.255.255.255:65535");
}

TEST(IsMatchIPorCIDRTest, TextOrCidr) {
  const IP ip = {10, 1, 2, 3};
  EXPECT_TRUE(IsMatchIPorCIDR(ip, "10.0.0.0/8"));
  EXPECT_TRUE(IsMatchIPorCIDR(ip, "10.1.2.3"));
  EXPECT_TRUE(IsMatchIPorCIDR(ip, "10.1.2.3/32"));
  EXPECT_FALSE(IsMatchIPorCIDR(ip, "10.1.2.3/"));  // does not parse
  EXPECT_FALSE(IsMatchIPorCIDR(ip, "10.1.2.03"));  // a different text
  EXPECT_FALSE(IsMatchIPorCIDR(ip, "11.0.0.0/8"));
  // An IPv4 prefix has at most 32 bits, so this pattern is no CIDR and matches nothing.
  EXPECT_FALSE(IsMatchIPorCIDR(ip, "10.1.2.3/33"));
  // The IPv4-mapped form of the same address is the same address.
  const IP mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
  EXPECT_TRUE(IsMatchIPorCIDR(mapped, "10.1.2.3"));
  EXPECT_TRUE(IsMatchIPorCIDR(mapped, "10.0.0.0/8"));
  // A zero-length IPv4 prefix holds every IPv4 address, but ::1 is not IPv4-mapped and so stays
  // outside it.
  EXPECT_FALSE(IsMatchIPorCIDR(ParseIP("::1"), "0.0.0.0/0"));
  // 32 bits cover just the bytes 20 01 0d b8, so the differing third group does not matter.
  EXPECT_TRUE(IsMatchIPorCIDR(ParseIP("2001:db8:1::1"), "2001:db8::/32"));
}

TEST(IPMatchCIDRTest, EqualTextOrContainingCidr) {
  struct Case {
    std::string_view ip, pattern;
    bool want;
  };
  const Case cases[] = {
      {"web", "web", true},  // equal texts need not be addresses
      {"10.1.2.3", "10.0.0.0/8", true},
      {"10.1.2.3", "10.0.0.0/08", true},
      {"10.1.2.3", "10.0.0.0", false},
      {"10.1.2.3", "10.0.0.0/+8", false},
      {"web", "10.0.0.0/8", false},
      {"10.1.2.3", "::ffff:10.0.0.0/104", true},
      {"11.1.2.3", "::ffff:10.0.0.0/104", false},
      {"1.2.3.4", "::ffff:0.0.0.0/64", false},  // the mapped prefix is masked away
      {"10.1.2.3", "::/0", false},
      {"::ffff:1.2.3.4", "0.0.0.0/0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IPMatchCIDR(c.ip, c.pattern), c.want) << c.ip << " " << c.pattern;
  }
}

// The range carries IPMatchCIDR's reading of the text: the network with host bits cleared, and
// an IPv4-mapped network under an IPv6 mask read as IPv4 on the mask's last bytes.
TEST(ParseAddressRangeTest, ReadsTheNetworkAsIPMatchCIDRDoes) {
  using Bytes = std::array<uint8_t, 16>;
  struct Case {
    std::string_view cidr;
    bool v4;
    Bytes net, mask;
  };
  // Bytes left out of an initializer are zero, so {10} is 10 followed by fifteen zeros. An IPv4
  // row therefore also requires the twelve bytes after the address to be zero. For /10 the mask is
  // eight bits (255) and two more (192); for /127 it is fifteen full bytes and seven bits (254).
  const Case cases[] = {
      {"10.1.2.3/8", true, {10}, {255}},
      {"100.64.0.0/10", true, {100, 64}, {255, 192}},
      {"0.0.0.0/0", true, {}, {}},
      {"::ffff:10.0.0.0/104", true, {10}, {255}},
      {"fd00::1/8", false, {0xfd}, {255}},
      {"2001:db8::/127",
       false,
       {0x20, 0x01, 0x0d, 0xb8},
       {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 254}},
  };
  for (const auto& tc : cases) {
    auto r = ParseAddressRange(tc.cidr);
    ASSERT_TRUE(r) << tc.cidr;
    EXPECT_EQ(r->v4, tc.v4) << tc.cidr;
    EXPECT_EQ(r->net, tc.net) << tc.cidr;
    EXPECT_EQ(r->mask, tc.mask) << tc.cidr;
  }
  // In turn: no prefix length, one past 32 bits, one past 128 bits, a network that is not an
  // address, and an empty text.
  for (std::string_view bad : {"10.0.0.0", "10.0.0.0/33", "fd00::/129", "web/8", ""}) {
    EXPECT_FALSE(ParseAddressRange(bad)) << bad;
  }
}

TEST(IsMatchPortTest, TrimmedElements) {
  EXPECT_TRUE(IsMatchPort("443", "80, 443 ,8443"));
  EXPECT_TRUE(IsMatchPort("80", "80, 443 ,8443"));
  EXPECT_TRUE(IsMatchPort("8443", "80, 443 ,8443"));
  // Elements are compared whole: neither a longer number that starts with the port nor a shorter
  // one that begins it may match.
  EXPECT_FALSE(IsMatchPort("443", "4430"));
  EXPECT_FALSE(IsMatchPort("443", "44"));
  EXPECT_TRUE(IsMatchPort("443", "\t443\n"));
  // In UTF-8 these spaces take two and three bytes, so trimming has to recognise whole characters
  // rather than single bytes.
  EXPECT_TRUE(IsMatchPort("443", "\u00A0443\u3000"));  // Unicode white space is trimmed too
  // The empty element between the two commas equals the empty port.
  EXPECT_TRUE(IsMatchPort("", "80,,443"));
  EXPECT_FALSE(IsMatchPort("443", ""));
}

TEST(StripHostPortTest, Cases) {
  struct Case {
    std::string_view in, want;
  };
  // A "]" ends the host even when no "[" opened it, as in "::1]". Without brackets the first colon
  // ends it, which is why "fe80::1" is cut to "fe80".
  const Case cases[] = {
      {"[::1]:8443", "::1"},        {"[::1]", "::1"},    {"web:80", "web"}, {"web", "web"},
      {"10.0.0.1:443", "10.0.0.1"}, {"fe80::1", "fe80"}, {"", ""},          {"::1]", "::1"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripHostPort(c.in), c.want) << c.in;
}

TEST(ExtractHostnamePortTest, Splits) {
  struct Case {
    std::string_view in, host, port;
  };
  // "web" and "web:" give the same result, so a caller cannot tell a missing port from an empty
  // one. The zone stays part of the host, and an empty host is not an error.
  const Case cases[] = {
      {"web", "web", ""},        {"web:80", "web", "80"},
      {"[::1]:80", "::1", "80"}, {"[fe80::1%eth0]:443", "fe80::1%eth0", "443"},
      {":80", "", "80"},         {"web:", "web", ""},
      {"[]:80", "", "80"},
  };
  for (const Case& c : cases) {
    auto r = ExtractHostnamePort(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
}

TEST(ExtractHostnamePortTest, Errors) {
  struct Case {
    std::string_view in, text, reason;
  };
  // What follows the closing bracket decides the error: nothing, or a character other than a
  // colon, is a missing port, while a second colon after the port is one too many.
  const Case cases[] = {
      {"::1", "address ::1: too many colons in address", "too many colons in address"},
      {"a:b:c", "address a:b:c: too many colons in address", "too many colons in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address",
       "too many colons in address"},
      {"[::1]", "address [::1]: missing port in address", "missing port in address"},
      {"[::1]x", "address [::1]x: missing port in address", "missing port in address"},
      {"[::1]]:80", "address [::1]]:80: missing port in address", "missing port in address"},
      {"[::1", "address [::1: missing ']' in address", "missing ']' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address", "unexpected '[' in address"},
      {"a]:80", "address a]:80: unexpected ']' in address", "unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto r = ExtractHostnamePort(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.text);
    // Callers can test for the bare reason without knowing the address that the message puts in
    // front of it.
    EXPECT_TRUE(r.error().Is(c.reason)) << c.in;
  }
}

TEST(NetAddrToSockAddrTest, Conversions) {
  auto non_tcp = NetAddrToSockAddr({.network = "udp", .ip = {192, 0, 2, 1}, .port = 53}, false);
  ASSERT_FALSE(non_tcp.has_value());
  EXPECT_EQ(non_tcp.error().message(), "not a TCP address");

  auto bad_len = NetAddrToSockAddr({.network = "tcp", .ip = {1, 2, 3}, .port = 80}, false);
  ASSERT_FALSE(bad_len.has_value());
  EXPECT_EQ(bad_len.error().message(), "unknown IP address format");
  // An empty IP is refused too, being neither 4 nor 16 bytes long.
  EXPECT_FALSE(NetAddrToSockAddr({.network = "tcp"}, false).has_value());

  // no_port is set here, so the 80 must not reach the socket address.
  auto v4 = NetAddrToSockAddr({.network = "tcp", .ip = {192, 0, 2, 1}, .port = 80}, true);
  ASSERT_TRUE(v4.has_value());
  ASSERT_EQ(v4->family(), AF_INET);
  ASSERT_EQ(v4->length, sizeof(sockaddr_in));
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&v4->storage);
  EXPECT_EQ(sin->sin_port, 0);
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0xC0000201u);

  // Sixteen bytes with the mapped prefix must give an AF_INET address, not an AF_INET6 one.
  const IP mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
  auto v4m = NetAddrToSockAddr({.network = "tcp", .ip = mapped, .port = 8443}, false);
  ASSERT_TRUE(v4m.has_value());
  ASSERT_EQ(v4m->family(), AF_INET);
  sin = reinterpret_cast<const sockaddr_in*>(&v4m->storage);
  EXPECT_EQ(ntohs(sin->sin_port), 8443);
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0xC0000201u);
}

TEST(NetAddrToSockAddrTest, IPv6Zones) {
  const IP ll = ParseIP("fe80::1");
  struct Case {
    std::string zone;
    uint32_t scope;
  };
  // The index of "lo" is looked up at run time because it belongs to the machine. A numeric zone
  // is used as the index itself, and an unknown name gives scope 0 instead of an error.
  const Case cases[] = {
      {"", 0},
      {"lo", if_nametoindex("lo")},
      {"7", 7},
      {"no-such-interface", 0},
  };
  for (const Case& c : cases) {
    auto r = NetAddrToSockAddr({.network = "tcp", .ip = ll, .port = 443, .zone = c.zone}, false);
    ASSERT_TRUE(r.has_value()) << c.zone;
    ASSERT_EQ(r->family(), AF_INET6);
    ASSERT_EQ(r->length, sizeof(sockaddr_in6));
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&r->storage);
    EXPECT_EQ(ntohs(sin6->sin6_port), 443);
    EXPECT_EQ(sin6->sin6_scope_id, c.scope) << c.zone;
    // IP bytes are already in network order, so they must arrive unchanged.
    EXPECT_EQ(std::memcmp(&sin6->sin6_addr, ll.data(), 16), 0);
  }
}

}  // namespace
}  // namespace tollgate::base
