#include "web/paths.h"

#include <gtest/gtest.h>

namespace tollgate::web {
namespace {

TEST(Paths, AllowedTable) {
  const std::set<std::string> paths{"/healthz"};
  struct Case {
    std::string name, want, target, agent;
    bool allowed;
  };
  const Case cases[] = {
      {"path and agent", "ELB-HealthChecker", "/healthz", "ELB-HealthChecker/2.0", true},
      {"agent in another case", "ELB-HealthChecker", "/healthz", "elb-healthchecker/2.0", true},
      {"agent missing", "ELB-HealthChecker", "/healthz", "curl/8.0", false},
      {"no agent wanted", "", "/healthz", "", true},
      {"another path", "", "/other", "", false},
      {"the query is not the path", "", "/healthz?x=1", "", true},
      {"a longer path", "", "/healthz/x", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PathAllowed(paths, c.want, c.target, c.agent), c.allowed);
  }
}

}  // namespace
}  // namespace tollgate::web
