/*
 * Opens a netlink socket for one NFLOG group, has the kernel copy the group's packets to it, and
 * hands them to hooks from a coroutine. DialNflog does the blocking part: socket, bind, buffer
 * size, then two acknowledged requests through configure. After that a KernelNflog owns the
 * descriptor. Its reader runs on a strand, receives until the socket is empty, passes the messages
 * through DecodeNflogMessage and then waits for more. Close posts its cancel to the same strand,
 * so the cancel cannot run beside the reader.
 */
#include "netfilter/nflog.h"

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

// The library's headers need the fixed-width types first.
#include <libmnl/libmnl.h>
#include <libnetfilter_log/libnetfilter_log.h>

#include <cstdint>

#include "base/task.h"

namespace tollgate::netfilter {

namespace asio = boost::asio;

std::optional<NflogPacket> DecodeNflogMessage(const void* nlmsg, size_t len) {
  const auto* nlh = static_cast<const nlmsghdr*>(nlmsg);
  // The buffer must hold a whole header before nlmsg_len may be read, so that test comes first.
  // The header takes 16 bytes and nfgenmsg 4, so a message that claims fewer than 20 is refused.
  if (len < NLMSG_HDRLEN || nlh->nlmsg_len > len ||
      nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(nfgenmsg)) {
    return std::nullopt;
  }
  // The type holds the subsystem in its high byte and the message in its low one. Both must match,
  // since configuration messages share the subsystem.
  if (NFNL_SUBSYS_ID(nlh->nlmsg_type) != NFNL_SUBSYS_ULOG ||
      NFNL_MSG_TYPE(nlh->nlmsg_type) != NFULNL_MSG_PACKET) {
    return std::nullopt;
  }
  // Indexed by attribute type, hence the extra entry. An attribute the message lacks leaves its
  // entry null, which the tests below rely on.
  nlattr* attr[NFULA_MAX + 1] = {};
  if (nflog_nlmsg_parse(nlh, attr) < 0) return std::nullopt;
  NflogPacket p;
  if (attr[NFULA_PREFIX] != nullptr) {
    // The library has checked that the text ends inside the attribute.
    p.prefix = std::string_view(mnl_attr_get_str(attr[NFULA_PREFIX]));
  }
  if (attr[NFULA_PAYLOAD] != nullptr) {
    p.payload = std::span<const uint8_t>(
        static_cast<const uint8_t*>(mnl_attr_get_payload(attr[NFULA_PAYLOAD])),
        mnl_attr_get_payload_len(attr[NFULA_PAYLOAD]));
  }
  // The mark travels in network byte order: the bytes 10 00 00 00 read as 0x10000000.
  if (attr[NFULA_MARK] != nullptr) p.mark = ntohl(mnl_attr_get_u32(attr[NFULA_MARK]));
  return p;
}

namespace {

// A longer datagram would be cut off by recv and its tail lost.
constexpr size_t kDatagramSize = 64 * 1024;
// Room for bursts while the reader writes its lines: the kernel drops what does not fit.
constexpr int kReceiveBuffer = 8 * 1024 * 1024;
// A configuration request and its acknowledgement are a few dozen bytes.
constexpr size_t kConfigBuffer = 8192;

std::string errnoText(int e) { return std::strerror(e); }

// One configuration request, answered with the kernel's acknowledgement.
base::Status configure(int fd, uint16_t group, uint32_t seq,
                       const std::function<int(nlmsghdr*)>& put) {
  alignas(nlmsghdr) char buf[kConfigBuffer];
  nlmsghdr* nlh = nflog_nlmsg_put_header(buf, NFULNL_MSG_CONFIG, AF_UNSPEC, group);
  // Without this flag the kernel stays silent on success, and the loop below would run into its
  // time-out.
  nlh->nlmsg_flags |= NLM_F_ACK;
  nlh->nlmsg_seq = seq;
  if (put(nlh) < 0) return base::Fail("nflog: cannot build the configuration message");
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) <
      0) {
    return base::Failf("netlink send: {}", errnoText(errno));
  }
  // The two seconds count for each wait, not for the whole exchange: a message that is not the
  // answer starts a new wait. The calling thread blocks meanwhile.
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, 2000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return base::Fail("netlink: no answer to the configuration request");
    alignas(nlmsghdr) char answer[kConfigBuffer];
    ssize_t n = ::recv(fd, answer, sizeof(answer), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Failf("netlink receive: {}", errnoText(errno));
    }
    size_t left = static_cast<size_t>(n);
    for (auto* m = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(m, left);
         m = NLMSG_NEXT(m, left)) {
      // Once the first request has bound the group, packets may arrive ahead of the second
      // request's answer. They are passed over here and reach no hook.
      if (m->nlmsg_type != NLMSG_ERROR || m->nlmsg_seq != seq) continue;
      if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return base::Fail("netlink: short ack");
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
      // An acknowledgement is an error message with code 0. A refusal carries a negated errno, so
      // -1 is reported as the text of errno 1.
      if (err->error == 0) return {};
      return base::Failf("netlink: {}", errnoText(-err->error));
    }
  }
}

// The reader coroutine and the posted cancel each hold a shared pointer to the object, so a
// shared_ptr must own it before Listen or Close is called.
class KernelNflog : public NflogReader, public std::enable_shared_from_this<KernelNflog> {
 public:
  KernelNflog(asio::any_io_executor ex, int fd)
      : strand_(asio::make_strand(ex)), fd_(strand_, fd) {}

  // Works once per object: the flag is not lowered when the reader ends. `packet` must be set, as
  // read calls it untested; the other two hooks may be empty.
  base::Status Listen(PacketHook packet, ErrorHook error, DrainedHook drained) override {
    if (listening_.exchange(true)) return base::Fail("nflog: already listening");
    base::Spawn(strand_, "nflog reader",
                [self = shared_from_this(), packet = std::move(packet), error = std::move(error),
                 drained = std::move(drained)]() -> base::Task<void> {
                  co_await self->read(packet, error, drained);
                });
    return {};
  }

  void Close() override {
    // The flag goes up before the cancel is posted. A waiting reader is woken by the cancel, and
    // one that is not waiting sees the flag on its next pass.
    if (closed_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->fd_.cancel(ec);
    });
  }

 private:
  base::Task<void> read(PacketHook packet, ErrorHook error, DrainedHook drained) {
    std::vector<uint8_t> buf(kDatagramSize);
    while (!closed_) {
      ssize_t n = ::recv(fd_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          // Also runs when nothing was read since the last call, such as on the first pass over an
          // empty socket.
          if (drained) drained();
          boost::system::error_code ec;
          co_await fd_.async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          continue;
        }
        if (error) error(base::Error::Format("netlink receive: {}", errnoText(err)));
        // The kernel dropped packets for want of room; the socket itself is fine.
        if (err == ENOBUFS) continue;
        break;
      }
      size_t left = static_cast<size_t>(n);
      for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(nlh, left);
           nlh = NLMSG_NEXT(nlh, left)) {
        if (nlh->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(nlh));
          // Code 0 is a plain acknowledgement and is not reported. A reported error here does not
          // end the reader, unlike a failed recv.
          if (nlh->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error != 0 && error) {
            error(base::Error::Format("netlink: {}", errnoText(-e->error)));
          }
          continue;
        }
        if (auto p = DecodeNflogMessage(nlh, nlh->nlmsg_len)) packet(*p);
      }
    }
    // Lets the hook finish what it gathered before a close or a receive error.
    if (drained) drained();
  }

  // Must stay declared before fd_, which is constructed on it.
  asio::strand<asio::any_io_executor> strand_;
  asio::posix::stream_descriptor fd_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::shared_ptr<NflogReader>> DialNflog(asio::any_io_executor ex, uint16_t group,
                                                     uint32_t copy_range) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
  if (fd < 0) return base::Failf("netlink socket: {}", errnoText(errno));
  // Until KernelNflog takes the descriptor over, each failure must leave through here or it would
  // leak. The error text is made before the call, so close cannot disturb errno.
  auto fail = [fd](base::Error e) {
    ::close(fd);
    return base::Fail(std::move(e));
  };
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    return fail(base::Error::Format("netlink bind: {}", errnoText(errno)));
  }
  // Best effort: without the privilege to exceed the system's limit the default stays.
  int size = kReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  // The group is bound before its copy mode is set. The sequence numbers 1 and 2 tell the two
  // answers apart.
  auto bound = configure(
      fd, group, 1, [](nlmsghdr* nlh) { return nflog_attr_put_cfg_cmd(nlh, NFULNL_CFG_CMD_BIND); });
  if (!bound) return fail(bound.error());
  auto mode = configure(fd, group, 2, [copy_range](nlmsghdr* nlh) {
    return nflog_attr_put_cfg_mode(nlh, NFULNL_COPY_PACKET, copy_range);
  });
  if (!mode) return fail(mode.error());
  return std::make_shared<KernelNflog>(std::move(ex), fd);
}

}  // namespace tollgate::netfilter
