#include "proxy/login_claims.h"

#include <gtest/gtest.h>

namespace tollgate::proxy {
namespace {

using namespace std::chrono_literals;

std::string Claims(std::vector<std::string> emails) {
  model::DeviceInfo d;
  d.DeviceID = "dev-1";
  d.SerialNumber = "sn-1";
  d.Email = std::move(emails);
  d.Groups = {"eng"};
  return "claims." + *d.EncodeClaimsString();
}

TEST(LoginClaims, RolesCachedThenDerivedAgainAfterTheirLifetime) {
  model::role::Records table;
  model::role::Info eng;
  eng.Metadata.Name = "eng";
  eng.Spec.UserGroup = {"eng"};
  ASSERT_TRUE(table.AddInfo(eng, "r1", 4));
  auto now = std::chrono::system_clock::time_point(1'800'000'000s);
  auto clock = [&] { return now; };
  model::TokenRolesCache cache({.now = clock});
  auto source = LoginClaimsRoles("c1", &cache, &table, clock);
  const auto claims = Claims({"ann@corp.example"});

  auto got = source(claims);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->roles.size(), 1u);
  EXPECT_EQ(got->roles[0].Name, "eng");
  EXPECT_EQ(got->roles[0].Version, 4);
  EXPECT_EQ(got->roles[0].ID, "r1");
  ASSERT_TRUE(got->device);
  EXPECT_EQ(got->device->SerialNumber, "sn-1");

  // Within the lifetime the cache answers, even when the table changed meanwhile.
  table.DelRole("eng");
  now += 300s;
  got = source(claims);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->roles.size(), 1u);
  // After it the roles are derived again from the table as it is now.
  now += 1s;
  got = source(claims);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->roles.empty());
  EXPECT_TRUE(got->device);
}

}  // namespace
}  // namespace tollgate::proxy
