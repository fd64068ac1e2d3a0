// The kernel's connection-tracking events (new and updated connections), shared by the loggers
// that watch tunnel clients' connections, and the IP protocol names they write.
#pragma once

#include <linux/filter.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netutil.h"
#include "base/queue.h"

namespace tollgate::netfilter {

// The name of an IP protocol number; a number without one is its decimal text.
std::string protoLookup(uint8_t proto);

// The kernel's status bit set when a connection has seen traffic in the reply direction.
inline constexpr uint32_t kStatusSeenReply = 1u << 1;

struct ConntrackTuple {
  std::optional<boost::asio::ip::address> src;
  std::optional<boost::asio::ip::address> dst;
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint8_t proto = 0;
};

struct ConntrackFlow {
  ConntrackTuple orig;
  ConntrackTuple reply;
  uint32_t status = 0;
};

struct ConntrackEvent {
  enum class Type : uint8_t { kNew, kUpdate };
  Type type = Type::kNew;
  // Missing when the message carried no connection the decoder could read.
  std::optional<ConntrackFlow> flow;
};

using ConntrackEvents = base::Queue<ConntrackEvent>;

// The queue a subscriber's events go to, as the loggers make it.
inline constexpr size_t kConntrackEventCapacity = 1024;
// Decoding tasks per subscription.
inline constexpr int kConntrackDecoders = 4;

// One netlink connection for connection tracking. Listen joins the groups of new and updated
// connections and starts the reader and its decoders, which wait while `events` is full (the
// kernel then drops what its socket cannot hold). A failure of the socket after that arrives
// once on Errors(). Close ends the reader and decoders; it is safe to call more than once.
class ConntrackSubscription {
 public:
  virtual ~ConntrackSubscription() = default;
  virtual base::Status Listen(std::shared_ptr<ConntrackEvents> events) = 0;
  virtual base::Status SetNoENOBUFS() = 0;
  // Lets the kernel drop the events of connections whose original source is outside `range`
  // (and of other address families) before they are copied to the process; events it cannot
  // read an original source in still come. Best set before Listen.
  virtual base::Status FilterOrigSource(const base::AddressRange& range) = 0;
  virtual base::Queue<base::Error>& Errors() = 0;
  virtual void Close() = 0;
};

using ConntrackDialer = std::function<base::Result<std::shared_ptr<ConntrackSubscription>>(
    boost::asio::any_io_executor)>;

// Opens the kernel connection; its tasks run on `ex`.
base::Result<std::shared_ptr<ConntrackSubscription>> DialConntrack(boost::asio::any_io_executor ex);

// The socket filter FilterOrigSource attaches: it returns non-zero (keep) for a message whose
// original source is in `range` or that has no original source it can find, 0 (drop) otherwise.
std::vector<sock_filter> OrigSourceFilter(const base::AddressRange& range);

// Decodes one netlink message of the connection-tracking subsystem; nothing for other messages.
std::optional<ConntrackEvent> DecodeConntrackMessage(const void* nlmsg, size_t len);

}  // namespace tollgate::netfilter
