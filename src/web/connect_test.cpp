/*
 * Runs tables of cases against the CONNECT helpers: splitting a target into host and port, judging
 * an address that must not be dialled, and matching a target against a service's backend rules.
 * The last table joins the parsed host and port back into one string before the validator sees it,
 * so it covers the two steps together. Each row is traced, so a failure names its case.
 */
#include "web/connect.h"

#include <gtest/gtest.h>

#include "proxy/backend_name.h"

namespace tollgate::web {
namespace {

namespace ip = boost::asio::ip;

TEST(Connect, AuthorityTable) {
  struct Case {
    std::string target, host, port;
  };
  // "host:44a" stays whole because its tail is not all digits, while "example.com:" loses its
  // colon although no port follows.
  const Case cases[] = {
      {"example.com:443", "example.com", "443"},
      {"10.1.2.3:8080", "10.1.2.3", "8080"},
      {"example.com", "example.com", ""},
      {"example.com:", "example.com", ""},
      {":443", "", "443"},
      {"[::1]:443", "::1", "443"},
      {"[fe80::1]", "fe80::1", ""},
      {"host:44a", "host:44a", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = ParseConnectAuthority(c.target);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
  }
}

TEST(Connect, ForbiddenAddressTable) {
  struct Case {
    std::string addr;
    bool forbidden;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.9.9.9", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"169.254.169.254", true},
      {"169.254.0.1", true},
      {"224.0.0.1", true},
      {"239.1.2.3", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"ff02::1", true},
      {"fd00:ec2::254", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.169.254", true},
      {"10.1.2.3", false},
      {"192.168.1.1", false},
      {"169.253.1.1", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"fd00:ec2::253", false},
      {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(ForbiddenConnectAddress(ip::make_address(c.addr)), c.forbidden);
  }
}

// The CONNECT target as the handler forms it, judged by the service's backend rules.
TEST(Connect, AllowRuleEdges) {
  model::service::Backend open;
  model::service::Backend listed;
  listed.BackendWhitelist = {"db.internal"};
  // Network and port must both match, and the range includes its upper bound: 8080 passes, 8081
  // fails.
  listed.BackendAllowPatterns = {
      {{}, {"10.0.0.0/8"}, model::service::BackendAllowPorts{{}, {{8000, 8080}}}}};
  model::service::Backend patterns;
  patterns.BackendAllowPatterns = listed.BackendAllowPatterns;
  struct Case {
    std::string name;
    const model::service::Backend* backend;
    std::string target;
    bool allowed;
  };
  const Case cases[] = {
      {"no lists allow everything", &open, "anything.example:1", true},
      {"a listed host on any port", &listed, "db.internal:22", true},
      {"the list is all when set", &listed, "10.1.2.3:8080", false},
      {"inside the range's top", &patterns, "10.1.2.3:8080", true},
      {"one past the range", &patterns, "10.1.2.3:8081", false},
      {"outside the network", &patterns, "11.1.2.3:8000", false},
      {"an IPv6 literal cannot be split", &open, "[2001:db8::1]:443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ParseConnectAuthority(c.target);
    // The parsed host has lost its brackets, so the IPv6 row arrives as "2001:db8::1:443" and is
    // refused even without lists.
    auto r = proxy::ValidateBackendName("cid-1", c.backend, a.host + ":" + a.port);
    EXPECT_EQ(r.has_value(), c.allowed) << (r ? *r : r.error().message());
  }
}

}  // namespace
}  // namespace tollgate::web
