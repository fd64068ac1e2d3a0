/*
 * Checks the private-address test and range parsing with tables of addresses on both sides of each
 * boundary, including malformed ranges.
 */
#include "topology/connector_config.h"

#include <gtest/gtest.h>

namespace tollgate::topology {
namespace {

TEST(PrivateAddressTest, TheFourPrivateRangesAndTheirEdges) {
  struct Case {
    const char* address;
    bool want;
  } cases[] = {
      {"10.0.0.0", true},        {"10.255.255.255", true},  {"11.0.0.1", false},
      {"172.15.255.255", false}, {"172.16.0.0", true},      {"172.31.255.255", true},
      {"172.32.0.0", false},     {"192.168.0.1", true},     {"192.169.0.1", false},
      {"fc00::1", true},         {"fdff::1", true},         {"fe80::1", false},
      {"100.64.0.5", false},     {"::ffff:10.0.0.1", true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(IsPrivateAddress(*ParseAddress(tc.address)), tc.want) << tc.address;
  }
}

TEST(PrefixTest, ParsesAndContains) {
  struct Case {
    const char* range;
    const char* address;
    std::optional<bool> want;  // nothing: the range does not parse
  } cases[] = {
      {"100.64.0.0/11", "100.95.255.255", true}, {"100.64.0.0/11", "100.96.0.0", false},
      {"10.1.2.3/32", "10.1.2.3", true},         {"0.0.0.0/0", "203.0.113.9", true},
      {"10.0.0.0/8", "fd00::1", false},          {"fd00::/8", "fd12::1", true},
      {"10.0.0.0/33", "10.0.0.1", std::nullopt}, {"10.0.0.0", "10.0.0.1", std::nullopt},
      {"10.0.0.0/x", "10.0.0.1", std::nullopt},  {"not-a-range/8", "10.0.0.1", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    auto p = ParsePrefix(tc.range);
    ASSERT_EQ(p.has_value(), tc.want.has_value());
    if (p) {
      EXPECT_EQ(p->Contains(*ParseAddress(tc.address)), *tc.want) << tc.address;
    }
  }
}

}  // namespace
}  // namespace tollgate::topology
