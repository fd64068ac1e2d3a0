// Packets the kernel copies to an NFLOG group (the packet-filter rules' sampling target), read on
// an async descriptor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tollgate::netfilter {

// One copied packet. The views point into the datagram it came in and hold only during the
// hook that is given it.
struct NflogPacket {
  std::optional<std::string_view> prefix;
  std::optional<std::span<const uint8_t>> payload;
  uint32_t mark = 0;  // 0 when the message carried none
};

// Decodes one netlink message; nothing for messages that are not copied packets, and for packet
// messages whose attributes do not parse.
std::optional<NflogPacket> DecodeNflogMessage(const void* nlmsg, size_t len);

// A socket bound to one group. Listen starts the reader: it calls `packet` for each message in
// the order the kernel sent them, `error` for a receive error (it goes on receiving after the
// kernel dropped packets for want of room, and ends after any other error), and `drained` each
// time it has read everything the socket held, so that work can be gathered per run.
class NflogReader {
 public:
  using PacketHook = std::function<void(const NflogPacket&)>;
  using ErrorHook = std::function<void(const base::Error&)>;
  using DrainedHook = std::function<void()>;

  virtual ~NflogReader() = default;
  virtual base::Status Listen(PacketHook packet, ErrorHook error, DrainedHook drained) = 0;
  // Ends the reader; safe to call more than once.
  virtual void Close() = 0;
};

using NflogDialer = std::function<base::Result<std::shared_ptr<NflogReader>>(
    boost::asio::any_io_executor, uint16_t group, uint32_t copy_range)>;

// Opens the socket, binds it to `group` and asks for at most `copy_range` bytes of each packet.
base::Result<std::shared_ptr<NflogReader>> DialNflog(boost::asio::any_io_executor ex,
                                                     uint16_t group, uint32_t copy_range);

}  // namespace tollgate::netfilter
