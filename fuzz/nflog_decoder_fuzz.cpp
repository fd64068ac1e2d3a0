// The packet-sample decoder on arbitrary copied packet heads: a sample it gives has a length of
// zero or more and a known IP version. The first byte picks the mark and whether the rest goes
// in as one NFLOG netlink message first.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "netfilter/nflog.h"
#include "tunnelpolicy/packet_log.h"

namespace {

void check(std::span<const uint8_t> payload, std::string_view prefix, uint32_t mark) {
  auto s = tollgate::tunnelpolicy::DecodeNFLOGPacket(payload, prefix, "tier", mark, 0);
  if (!s) return;
  if (s->Length < 0 || (s->Version != "IPv4" && s->Version != "IPv6")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  const uint32_t mark = (mode & 1) != 0 ? tollgate::tunnelpolicy::kConnectorMark : 0;
  if ((mode & 2) != 0) {
    // Netlink messages arrive aligned, as the socket's buffer is.
    std::vector<uint32_t> aligned((rest.size() + 3) / 4 + 1);
    if (!rest.empty()) std::memcpy(aligned.data(), rest.data(), rest.size());
    auto p = tollgate::netfilter::DecodeNflogMessage(aligned.data(), rest.size());
    if (p && p->prefix && p->payload) check(*p->payload, *p->prefix, p->mark);
    return 0;
  }
  check(rest, "p7:A", mark);
  return 0;
}
