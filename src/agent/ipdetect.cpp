/*
 * Turns the kernel's link and address notifications into wake-ups for the topology and proxy
 * readers. DetectNewIP opens a netlink socket, then loops: ReadMsgs waits for one datagram and
 * parses it, and HandleNetlinkMessages puts a flag in the matching queues. The flags carry no
 * address, so a reader has to look up the current state itself. Lost notifications are reported
 * separately from errors: they wake every reader, while an error ends the detection.
 */
#include "agent/ipdetect.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace tollgate::agent {

namespace asio = boost::asio;
namespace log = base::log;
using base::Fail;
using base::Failf;
using base::Result;

// Splits a datagram into messages, copying each payload so that the result does not depend on the
// buffer. One bad length fails the whole call; fewer trailing bytes than a header are ignored.
Result<std::vector<NetlinkMessage>> ParseNetlinkMessages(std::span<const uint8_t> buf) {
  std::vector<NetlinkMessage> out;
  size_t off = 0;
  // `off` never exceeds the buffer size here, so the unsigned subtraction cannot wrap.
  while (buf.size() - off >= sizeof(nlmsghdr)) {
    NetlinkMessage m;
    std::memcpy(&m.header, buf.data() + off, sizeof(nlmsghdr));
    size_t len = m.header.nlmsg_len;
    // A length below the header size must be refused: with 0 the offset would not move and the
    // loop would never end.
    if (len < sizeof(nlmsghdr) || len > buf.size() - off) return Fail("invalid argument");
    m.data.assign(buf.begin() + off + NLMSG_HDRLEN, buf.begin() + off + len);
    out.push_back(std::move(m));
    // Messages start at multiples of 4, so one of 18 bytes moves the offset by 20.
    off += NLMSG_ALIGN(len);
    // The last message may come without its padding: in an 18-byte buffer the offset becomes 20,
    // and the loop condition would wrap.
    if (off > buf.size()) break;
  }
  return out;
}

Result<std::unique_ptr<NetlinkIPListener>> IPListenNetlink(const asio::any_io_executor& ex,
                                                           uint32_t groups) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    auto e = Failf("socket: {}", std::strerror(errno));
    log::Error("{}", e.error().message());
    return e;
  }
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // With 0 the kernel assigns the port id itself.
  sa.nl_pid = 0;
  sa.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The text is built before close, which may change errno.
    auto e = Failf("bind: {}", std::strerror(errno));
    ::close(fd);
    log::Error("{}", e.error().message());
    return e;
  }
  // From here the descriptor owns the socket and closes it.
  return std::make_unique<NetlinkIPListener>(asio::posix::stream_descriptor(ex, fd), sa);
}

base::Task<Result<NetlinkIPListener::Read>> NetlinkIPListener::ReadMsgs() {
  for (;;) {
    boost::system::error_code ec;
    co_await fd_.async_wait(asio::posix::stream_descriptor::wait_read,
                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      auto e = Failf("read: {}", ec.message());
      log::Error("{}", e.error().message());
      co_return e;
    }
    iovec iov{buf_.data(), buf_.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_.native_handle(), &mh, MSG_DONTWAIT);
    if (n < 0) {
      // Readiness was only a hint or a signal interrupted the call, so wait again.
      if (errno == EAGAIN || errno == EINTR) continue;
      // The kernel's queue overflowed and dropped notifications; the socket itself is fine.
      if (errno == ENOBUFS) co_return Read{{}, true};
      auto e = Failf("read: {}", std::strerror(errno));
      log::Error("{}", e.error().message());
      co_return e;
    }
    Read r;
    size_t got = static_cast<size_t>(n);
    // The datagram was larger than the buffer, and its end is gone.
    if (mh.msg_flags & MSG_TRUNC) {
      r.lost = true;
      got = std::min(got, buf_.size());
    }
    auto msgs = ParseNetlinkMessages(std::span<const uint8_t>(buf_.data(), got));
    if (!msgs) {
      // Only a cut datagram ends in an incomplete message; keep what came whole.
      if (!r.lost) {
        auto e = Failf("parse: {}", msgs.error().message());
        log::Error("{}", e.error().message());
        co_return e;
      }
    } else {
      r.messages = std::move(*msgs);
    }
    co_return r;
  }
}

void NetlinkIPListener::Close() {
  boost::system::error_code ec;
  fd_.close(ec);
}

namespace {

// Logs only when the queue accepted the flag, so a refused one leaves no message.
void Signal(base::Queue<bool>& q, std::string_view text) {
  if (q.TrySend(true)) log::Info("{}", text);
}

}  // namespace

void HandleNetlinkMessages(const std::vector<NetlinkMessage>& msgs, AddressChangeQueues& q) {
  for (const auto& m : msgs) {
    switch (m.header.nlmsg_type) {
      case RTM_NEWLINK:
        Signal(q.topology_added, "New IP Link for topology is added");
        Signal(q.proxy_added, "New IP Link for proxy is added");
        break;
      case RTM_NEWADDR:
        Signal(q.topology_added, "New IP addrress for topology is added");
        Signal(q.proxy_added, "New IP address for proxy is added");
        break;
      case RTM_DELADDR:
        Signal(q.topology_removed, "Deleted IP Address for topoloy is detected");
        Signal(q.proxy_removed, "Deleted IP Addrress for proxy is detected");
        break;
      case RTM_DELLINK:
        Signal(q.topology_removed, "Deleted IP Link for topology is detected");
        Signal(q.proxy_removed, "Deleted IP Link for proxy is detected");
        break;
      default:
        log::Warn("IPDetect method comes an error");
    }
  }
}

// The queues are held by reference across suspensions and must outlive this coroutine.
base::Task<void> DetectNewIP(base::Queue<bool>& topology_added, base::Queue<bool>& topology_removed,
                             base::Queue<bool>& proxy_added, base::Queue<bool>& proxy_removed) {
  AddressChangeQueues q{topology_added, topology_removed, proxy_added, proxy_removed};
  auto listener = IPListenNetlink(co_await asio::this_coro::executor);
  if (!listener) {
    log::Error("IPListenNetlink comes with an error: {}", listener.error().message());
    co_return;
  }
  for (;;) {
    auto r = co_await (*listener)->ReadMsgs();
    if (!r) {
      log::Error("Could not read netlink: {}", r.error().message());
      (*listener)->Close();
      co_return;
    }
    // Messages that did arrive are handled even when others were lost.
    HandleNetlinkMessages(r->messages, q);
    if (r->lost) {
      // Whatever was missed may have added or removed addresses: have every reader look again.
      log::Warn("address-change notifications were lost; signalling every reader");
      for (auto* queue : {&topology_added, &topology_removed, &proxy_added, &proxy_removed}) {
        queue->TrySend(true);
      }
    }
  }
}

}  // namespace tollgate::agent
