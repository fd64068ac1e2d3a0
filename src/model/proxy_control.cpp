/*
 * Turns a control message number into text through a table indexed by that number.
 */
#include "model/proxy_control.h"

#include <array>

#include <fmt/format.h>

namespace tollgate::model {

std::string UserProxyMsgTypeString(int64_t type) {
  // The order must follow the constants in the header, because the position is the type.
  static constexpr std::array<std::string_view, 9> kNames{
      "DUMMY_USER_PROXY_MSG_TYPE",
      "USER_PROXY_CERT_INFO",
      "USER_PROXY_DELETE_CERT_INFO",
      "USER_PROXY_SECURITY_POLICIES_INFO",
      "USER_PROXY_SECURITY_DELETE_MESSAGE_INFO",
      "USER_PROXY_POLICY_IP_INFO",
      "USER_PROXY_DUMP",
      "USER_PROXY_NAMEROLES_INFO",
      "MAX_SIZE_USER_PROXY_MSG_TYPE",
  };
  // Tested while still signed, so -1 takes the numbered form instead of becoming a huge index.
  if (type >= 0 && type < static_cast<int64_t>(kNames.size())) {
    return std::string(kNames[static_cast<size_t>(type)]);
  }
  return fmt::format("UserProxyMsgType({})", type);
}

}  // namespace tollgate::model
