// The tunnel DNS server's intake on arbitrary bytes read as a TCP stream: length-prefixed frames,
// the last one possibly cut, each through the acceptance rule, the parser and the answers the
// server builds of its own.
#include <cstdint>
#include <span>

#include "tunnel/dns_message.h"
#include "tunnel/dns_proxy.h"
#include "tunnel/dns_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tunnel = tollgate::tunnel;
  std::span<const uint8_t> rest(data, size);
  while (rest.size() >= 2) {
    const size_t len = tunnel::FrameLength(rest.data());
    rest = rest.subspan(2);
    auto frame = rest.first(std::min(len, rest.size()));
    rest = rest.subspan(frame.size());
    if (frame.size() >= 12 && tunnel::HeaderOnlyReply(frame, 1).size() != 12) __builtin_trap();
    if (tunnel::DefaultAcceptance(frame) != tunnel::DnsAcceptance::kAccept) continue;
    auto query = tunnel::ParseDnsMsg(frame);
    if (!query) continue;
    (void)tunnel::QuestionsText(**query);
    if (auto wire = tunnel::PackDnsMsg(*tunnel::GenEmptyMsg(**query, 0, 600)); !wire) {
      __builtin_trap();
    }
    (void)tunnel::PackDnsMsg(*tunnel::ReplyTo(**query, 3));
    // The same bytes as an upstream reply to flatten.
    tunnel::modifyDNSResponse(query->get(), false);
    (void)tunnel::PackDnsMsg(**query);
  }
  return 0;
}
