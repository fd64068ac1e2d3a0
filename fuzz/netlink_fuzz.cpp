// The routing-netlink datagram splitter on arbitrary bytes, and the signals its messages give.
#include <cstdint>
#include <span>

#include "agent/ipdetect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace agent = tollgate::agent;
  auto msgs = agent::ParseNetlinkMessages(std::span<const uint8_t>(data, size));
  if (!msgs) return 0;
  for (const auto& m : *msgs) {
    if (m.data.size() + NLMSG_HDRLEN > m.header.nlmsg_len) __builtin_trap();
  }
  tollgate::base::Queue<bool> ta(1), tr(1), pa(1), pr(1);
  agent::AddressChangeQueues q{ta, tr, pa, pr};
  agent::HandleNetlinkMessages(*msgs, q);
  return 0;
}
