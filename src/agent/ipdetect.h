// The address-change watch: routing-netlink notifications of links and IPv4 addresses become
// signals on the topology's and the proxy's address-change queues.
#pragma once

#include <linux/netlink.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"

namespace tollgate::agent {

struct NetlinkMessage {
  nlmsghdr header{};
  std::vector<uint8_t> data;  // the payload after the header
};

// Splits one datagram into its messages; a message that runs past the end is an error.
base::Result<std::vector<NetlinkMessage>> ParseNetlinkMessages(std::span<const uint8_t> buf);

// The multicast groups watched: links, IPv4 addresses and IPv4 multicast routes.
inline constexpr uint32_t kAddressChangeGroups = 0x31;
// Large enough for any notification the kernel sends; link messages exceed a few KiB.
inline constexpr size_t kNetlinkReadBuffer = 64 * 1024;

class NetlinkIPListener {
 public:
  struct Read {
    std::vector<NetlinkMessage> messages;
    // The kernel cut the datagram or dropped notifications: some changes were not seen.
    bool lost = false;
  };

  NetlinkIPListener(boost::asio::posix::stream_descriptor fd, sockaddr_nl sa)
      : fd_(std::move(fd)), sa_(sa) {}

  // Waits for one datagram and splits it.
  base::Task<base::Result<Read>> ReadMsgs();
  void Close();

 private:
  boost::asio::posix::stream_descriptor fd_;
  [[maybe_unused]] sockaddr_nl sa_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(kNetlinkReadBuffer);
};

// A routing-netlink socket bound to the watched groups, on the executor.
base::Result<std::unique_ptr<NetlinkIPListener>> IPListenNetlink(
    const boost::asio::any_io_executor& ex, uint32_t groups = kAddressChangeGroups);

struct AddressChangeQueues {
  base::Queue<bool>& topology_added;
  base::Queue<bool>& topology_removed;
  base::Queue<bool>& proxy_added;
  base::Queue<bool>& proxy_removed;
};

// Turns the messages of one datagram into signals, never waiting on a queue.
void HandleNetlinkMessages(const std::vector<NetlinkMessage>& msgs, AddressChangeQueues& q);

// Runs the watch until its socket fails.
base::Task<void> DetectNewIP(base::Queue<bool>& topology_added, base::Queue<bool>& topology_removed,
                             base::Queue<bool>& proxy_added, base::Queue<bool>& proxy_removed);

}  // namespace tollgate::agent
