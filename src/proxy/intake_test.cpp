/*
 * Checks TLSVersionName on the four versions it names and two others, which come out as bare
 * lower-case hexadecimal.
 */
#include "proxy/intake.h"

#include <gtest/gtest.h>

namespace tollgate::proxy {
namespace {

TEST(Intake, TLSVersionNames) {
  const std::pair<int, std::string> cases[] = {{0x0301, "1.0"}, {0x0302, "1.1"}, {0x0303, "1.2"},
                                               {0x0304, "1.3"}, {0x0300, "300"}, {0xfefd, "fefd"}};
  for (const auto& [v, name] : cases) EXPECT_EQ(TLSVersionName(v), name) << v;
}

}  // namespace
}  // namespace tollgate::proxy
