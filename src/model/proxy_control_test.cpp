/*
 * Checks the text form at both ends of the named range, 0 and 8, at 5 and 7 within it, and just
 * outside it at 9 and -1.
 */
#include "model/proxy_control.h"

#include <gtest/gtest.h>

namespace tollgate::model {
namespace {

TEST(UserProxyMsgType, TextForm) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "DUMMY_USER_PROXY_MSG_TYPE"},    {5, "USER_PROXY_POLICY_IP_INFO"},
      {7, "USER_PROXY_NAMEROLES_INFO"},    {8, "MAX_SIZE_USER_PROXY_MSG_TYPE"},
      {9, "UserProxyMsgType(9)"},          {-1, "UserProxyMsgType(-1)"},
  };
  for (const auto& [type, text] : cases) EXPECT_EQ(UserProxyMsgTypeString(type), text);
}

}  // namespace
}  // namespace tollgate::model
