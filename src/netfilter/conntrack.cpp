#include "netfilter/conntrack.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

// The library's header needs the fixed-width types first.
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>

#include <cstdint>

#include "base/task.h"

namespace tollgate::netfilter {

namespace asio = boost::asio;

std::string protoLookup(uint8_t proto) {
  switch (proto) {
    case 1:
      return "icmp";
    case 2:
      return "igmp";
    case 6:
      return "tcp";
    case 17:
      return "udp";
    case 33:
      return "dccp";
    case 47:
      return "gre";
    case 58:
      return "ipv6-icmp";
    case 94:
      return "ipip";
    case 115:
      return "l2tp";
    case 132:
      return "sctp";
    case 136:
      return "udplite";
    default:
      return std::to_string(proto);
  }
}

namespace {

std::optional<asio::ip::address> addressOf(const nf_conntrack* ct, uint8_t family,
                                           nf_conntrack_attr v4, nf_conntrack_attr v6) {
  if (family == AF_INET && nfct_attr_is_set(ct, v4) > 0) {
    uint32_t be = nfct_get_attr_u32(ct, v4);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &be, 4);
    return asio::ip::address(asio::ip::address_v4(b));
  }
  if (family == AF_INET6 && nfct_attr_is_set(ct, v6) > 0) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), nfct_get_attr(ct, v6), 16);
    return asio::ip::address(asio::ip::address_v6(b));
  }
  return std::nullopt;
}

uint16_t portOf(const nf_conntrack* ct, nf_conntrack_attr a) {
  return nfct_attr_is_set(ct, a) > 0 ? ntohs(nfct_get_attr_u16(ct, a)) : 0;
}

}  // namespace

std::optional<ConntrackEvent> DecodeConntrackMessage(const void* nlmsg, size_t len) {
  const auto* nlh = static_cast<const nlmsghdr*>(nlmsg);
  if (len < sizeof(nlmsghdr) || nlh->nlmsg_len > len) return std::nullopt;
  if (NFNL_SUBSYS_ID(nlh->nlmsg_type) != NFNL_SUBSYS_CTNETLINK ||
      NFNL_MSG_TYPE(nlh->nlmsg_type) != IPCTNL_MSG_CT_NEW) {
    return std::nullopt;
  }
  ConntrackEvent ev;
  // The kernel marks the first report of a connection as a creation.
  ev.type = (nlh->nlmsg_flags & (NLM_F_CREATE | NLM_F_EXCL)) != 0 ? ConntrackEvent::Type::kNew
                                                                  : ConntrackEvent::Type::kUpdate;
  std::unique_ptr<nf_conntrack, decltype(&nfct_destroy)> ct(nfct_new(), &nfct_destroy);
  if (!ct || nfct_nlmsg_parse(nlh, ct.get()) < 0) return ev;
  const nf_conntrack* c = ct.get();
  ConntrackFlow f;
  uint8_t l3 =
      nfct_attr_is_set(c, ATTR_ORIG_L3PROTO) > 0 ? nfct_get_attr_u8(c, ATTR_ORIG_L3PROTO) : 0;
  f.orig.src = addressOf(c, l3, ATTR_ORIG_IPV4_SRC, ATTR_ORIG_IPV6_SRC);
  f.orig.dst = addressOf(c, l3, ATTR_ORIG_IPV4_DST, ATTR_ORIG_IPV6_DST);
  f.orig.src_port = portOf(c, ATTR_ORIG_PORT_SRC);
  f.orig.dst_port = portOf(c, ATTR_ORIG_PORT_DST);
  f.orig.proto =
      nfct_attr_is_set(c, ATTR_ORIG_L4PROTO) > 0 ? nfct_get_attr_u8(c, ATTR_ORIG_L4PROTO) : 0;
  f.reply.src = addressOf(c, l3, ATTR_REPL_IPV4_SRC, ATTR_REPL_IPV6_SRC);
  f.reply.dst = addressOf(c, l3, ATTR_REPL_IPV4_DST, ATTR_REPL_IPV6_DST);
  f.reply.src_port = portOf(c, ATTR_REPL_PORT_SRC);
  f.reply.dst_port = portOf(c, ATTR_REPL_PORT_DST);
  f.reply.proto =
      nfct_attr_is_set(c, ATTR_REPL_L4PROTO) > 0 ? nfct_get_attr_u8(c, ATTR_REPL_L4PROTO) : 0;
  f.status = nfct_attr_is_set(c, ATTR_STATUS) > 0 ? nfct_get_attr_u32(c, ATTR_STATUS) : 0;
  if (l3 == AF_INET || l3 == AF_INET6) ev.flow = f;
  return ev;
}

namespace {

// A program with forward jumps to labels, which are resolved once the program is whole.
class FilterProgram {
 public:
  using Label = size_t;
  static constexpr Label kNext = 0;
  static constexpr Label kKeep = 1;
  static constexpr Label kDrop = 2;

  Label NewLabel() {
    labels_.push_back(kUnplaced);
    return labels_.size() - 1;
  }
  void Place(Label l) { labels_[l] = code_.size(); }

  void Op(uint16_t code, uint32_t k) { code_.push_back({code, 0, 0, k}); }
  void JumpIfEqual(uint32_t k, Label yes, Label no) {
    code_.push_back({static_cast<uint16_t>(BPF_JMP | BPF_JEQ | BPF_K), 0, 0, k});
    jumps_.push_back({code_.size() - 1, yes, no});
  }
  void Jump(Label to) { JumpIfEqual(0, to, to); }
  // A = the offset of the attribute of type `type` among the attributes from offset A on (or
  // inside the nested attribute at offset A); a message without it is kept.
  void FindAttribute(uint32_t type, bool nested) {
    Op(BPF_LDX | BPF_W | BPF_IMM, type);
    Op(BPF_LD | BPF_W | BPF_ABS, SKF_AD_OFF + (nested ? SKF_AD_NLATTR_NEST : SKF_AD_NLATTR));
    JumpIfEqual(0, kKeep, kNext);
  }
  // Compares the 4 bytes at offset `at` of the payload of the attribute at X with `net` under
  // `mask`; goes on when they match.
  void CompareWord(uint32_t at, uint32_t net, uint32_t mask, Label no) {
    Op(BPF_LD | BPF_W | BPF_IND, NLA_HDRLEN + at);
    if (mask != 0xffffffffu) Op(BPF_ALU | BPF_AND | BPF_K, mask);
    JumpIfEqual(net & mask, kNext, no);
  }

  std::vector<sock_filter> Finish() {
    Place(kKeep);
    Op(BPF_RET | BPF_K, 0xffffffffu);
    Place(kDrop);
    Op(BPF_RET | BPF_K, 0);
    auto offset = [&](size_t from, Label l) -> uint8_t {
      return l == kNext ? 0 : static_cast<uint8_t>(labels_[l] - from - 1);
    };
    for (const auto& j : jumps_) {
      code_[j.at].jt = offset(j.at, j.yes);
      code_[j.at].jf = offset(j.at, j.no);
    }
    return std::move(code_);
  }

 private:
  static constexpr size_t kUnplaced = ~size_t{0};
  struct Jump_ {
    size_t at;
    Label yes, no;
  };
  std::vector<sock_filter> code_;
  std::vector<Jump_> jumps_;
  std::vector<size_t> labels_{0, kUnplaced, kUnplaced};
};

uint32_t word(const std::array<uint8_t, 16>& bytes, size_t i) {
  return (uint32_t{bytes[4 * i]} << 24) | (uint32_t{bytes[4 * i + 1]} << 16) |
         (uint32_t{bytes[4 * i + 2]} << 8) | uint32_t{bytes[4 * i + 3]};
}

}  // namespace

std::vector<sock_filter> OrigSourceFilter(const base::AddressRange& range) {
  // Each event is a datagram of its own: the netlink header, the subsystem's header (whose first
  // byte is the address family), then the attributes. Attribute look-ups are the kernel's, which
  // answer 0 for anything they cannot read, and so the message is kept.
  constexpr uint32_t kFamilyAt = NLMSG_HDRLEN;
  constexpr uint32_t kAttributesAt = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  constexpr uint32_t kTupleAt = 0;  // scratch slot
  FilterProgram p;
  p.Op(BPF_LD | BPF_W | BPF_IMM, kAttributesAt);
  p.FindAttribute(CTA_TUPLE_ORIG, false);
  p.FindAttribute(CTA_TUPLE_IP, true);
  p.Op(BPF_ST, kTupleAt);
  p.Op(BPF_LD | BPF_B | BPF_ABS, kFamilyAt);
  if (range.v4) {
    const auto v6 = p.NewLabel();
    p.JumpIfEqual(AF_INET, FilterProgram::kNext, v6);
    p.Op(BPF_LD | BPF_MEM, kTupleAt);
    p.FindAttribute(CTA_IP_V4_SRC, true);
    p.Op(BPF_MISC | BPF_TAX, 0);
    p.CompareWord(0, word(range.net, 0), word(range.mask, 0), FilterProgram::kDrop);
    p.Jump(FilterProgram::kKeep);
    p.Place(v6);
  }
  p.JumpIfEqual(AF_INET6, FilterProgram::kNext, FilterProgram::kDrop);
  p.Op(BPF_LD | BPF_MEM, kTupleAt);
  p.FindAttribute(CTA_IP_V6_SRC, true);
  p.Op(BPF_MISC | BPF_TAX, 0);
  if (range.v4) {
    // An IPv4-mapped source, compared on its IPv4 address.
    p.CompareWord(0, 0, 0xffffffffu, FilterProgram::kDrop);
    p.CompareWord(4, 0, 0xffffffffu, FilterProgram::kDrop);
    p.CompareWord(8, 0xffff, 0xffffffffu, FilterProgram::kDrop);
    p.CompareWord(12, word(range.net, 0), word(range.mask, 0), FilterProgram::kDrop);
  } else {
    for (uint32_t i = 0; i < 4; ++i) {
      p.CompareWord(4 * i, word(range.net, i), word(range.mask, i), FilterProgram::kDrop);
    }
  }
  p.Jump(FilterProgram::kKeep);
  return p.Finish();
}

namespace {

using Datagram = std::vector<uint8_t>;

// Datagrams read but not yet decoded; small, so that a slow consumer holds the reader back and
// the backlog stays in the kernel's socket.
constexpr size_t kRawBacklog = 16;
constexpr size_t kDatagramSize = 64 * 1024;
// Datagrams taken by one call of the system: a busy host's pause brings some dozens.
constexpr size_t kDatagramsPerRead = 16;
// Every change of every connection through the host is an event, several per connection: a
// reader woken for each would cost two thread switches per event, more than the proxying of the
// connection itself on a busy host. After reading, it rests this long and hands what came
// meanwhile to the decoders in one batch; the loggers batch over far longer times.
constexpr auto kReadPause = std::chrono::milliseconds(5);
// What the socket may hold meanwhile: some hundred thousand events a second.
constexpr int kReceiveBuffer = 1 << 20;

class KernelSubscription : public ConntrackSubscription,
                           public std::enable_shared_from_this<KernelSubscription> {
 public:
  KernelSubscription(asio::any_io_executor ex, int fd)
      : strand_(asio::make_strand(ex)), sock_(fd), fd_(strand_), errors_(1), raw_(kRawBacklog) {}
  ~KernelSubscription() override {
    if (fd_.is_open()) (void)fd_.release();
    ::close(sock_);
  }

  base::Status Listen(std::shared_ptr<ConntrackEvents> events) override {
    for (int group : {NFNLGRP_CONNTRACK_NEW, NFNLGRP_CONNTRACK_UPDATE}) {
      if (setsockopt(sock_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
        return base::Failf("netlink join group {}: {}", group, std::strerror(errno));
      }
    }
    auto self = shared_from_this();
    base::Spawn(strand_, "conntrack reader",
                [self]() -> base::Task<void> { co_await self->read(); });
    for (int i = 0; i < kConntrackDecoders; ++i) {
      base::Spawn(strand_.get_inner_executor(), "conntrack decoder",
                  [self, events]() -> base::Task<void> { co_await self->decode(*events); });
    }
    return {};
  }

  base::Status SetNoENOBUFS() override {
    int on = 1;
    if (setsockopt(sock_, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof(on)) != 0) {
      return base::Failf("setsockopt: {}", std::strerror(errno));
    }
    return {};
  }

  base::Status FilterOrigSource(const base::AddressRange& range) override {
    std::vector<sock_filter> code = OrigSourceFilter(range);
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    if (setsockopt(sock_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) != 0) {
      return base::Failf("setsockopt: {}", std::strerror(errno));
    }
    return {};
  }

  base::Queue<base::Error>& Errors() override { return errors_; }

  void Close() override {
    if (closed_.exchange(true)) return;
    raw_.Close();
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->fd_.cancel(ec);
    });
  }

 private:
  base::Task<void> read() {
    // Datagrams are gathered back to back, each at a message boundary: the decoders walk the
    // messages of a batch as of one datagram.
    std::vector<uint8_t> buf(2 * kDatagramSize);
    size_t used = 0;
    bool got = false;
    auto flush = [&]() -> base::Task<bool> {
      if (used == 0) co_return true;
      Datagram batch(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
      used = 0;
      co_return co_await raw_.Send(std::move(batch));
    };
    // Several datagrams a call, each into room for the largest: only the pages the datagrams
    // fill are ever touched.
    std::unique_ptr<uint8_t[]> room(new uint8_t[kDatagramsPerRead * kDatagramSize]);
    std::array<iovec, kDatagramsPerRead> iov{};
    std::array<mmsghdr, kDatagramsPerRead> msgs{};
    for (size_t i = 0; i < kDatagramsPerRead; ++i) {
      iov[i] = {room.get() + i * kDatagramSize, kDatagramSize};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!closed_) {
      int k = ::recvmmsg(sock_, msgs.data(), kDatagramsPerRead, MSG_DONTWAIT, nullptr);
      if (k >= 0) {
        bool sent = true;
        for (int i = 0; i < k && sent; ++i) {
          const size_t n = msgs[i].msg_len;
          if (buf.size() - used < n) sent = co_await flush();
          const size_t end = used + n;
          std::memcpy(buf.data() + used, iov[i].iov_base, n);
          used = std::min(static_cast<size_t>(NLMSG_ALIGN(end)), buf.size());
          std::fill(buf.begin() + static_cast<std::ptrdiff_t>(end),
                    buf.begin() + static_cast<std::ptrdiff_t>(used), uint8_t{0});
          got = got || n > 0;
        }
        if (!sent) break;
        if (buf.size() - used >= kDatagramSize) continue;
        if (!co_await flush()) break;
        continue;
      }
      int err = errno;
      if (err == EINTR || err == ENOBUFS) continue;
      if (!co_await flush()) break;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Only a pause that brought nothing waits for the socket again. The socket is in the
        // reactor only for that wait: registered, it would wake a thread at every event even
        // with nobody waiting for it, and taken out and put back around every pause, it would
        // cost two calls of the system each time on a busy host.
        if (std::exchange(got, false)) {
          co_await base::Sleep(kReadPause);
          continue;
        }
        // Close cancels a wait it finds; one it would come too early for is not begun.
        if (closed_) break;
        boost::system::error_code ec;
        fd_.assign(sock_, ec);
        if (ec) {
          errors_.TrySend(base::Error::Format("netlink socket: {}", ec.message()));
          break;
        }
        co_await fd_.async_wait(asio::posix::descriptor_base::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
        (void)fd_.release();
        if (ec) break;
        continue;
      }
      if (!closed_) errors_.TrySend(base::Error::Format("netlink receive: {}", std::strerror(err)));
      break;
    }
    raw_.Close();
  }

  base::Task<void> decode(ConntrackEvents& events) {
    while (auto d = co_await raw_.Receive()) {
      size_t left = d->size();
      for (auto* nlh = reinterpret_cast<const nlmsghdr*>(d->data()); NLMSG_OK(nlh, left);
           nlh = NLMSG_NEXT(nlh, left)) {
        if (nlh->nlmsg_type == NLMSG_ERROR || nlh->nlmsg_type == NLMSG_DONE) continue;
        auto ev = DecodeConntrackMessage(nlh, nlh->nlmsg_len);
        if (ev && !co_await events.Send(std::move(*ev))) {
          Close();
          co_return;
        }
      }
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  const int sock_;
  // The socket while the reader waits for it.
  asio::posix::stream_descriptor fd_;
  base::Queue<base::Error> errors_;
  base::Queue<Datagram> raw_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::shared_ptr<ConntrackSubscription>> DialConntrack(asio::any_io_executor ex) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
  if (fd < 0) return base::Failf("netlink socket: {}", std::strerror(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    int err = errno;
    ::close(fd);
    return base::Failf("netlink bind: {}", std::strerror(err));
  }
  // Above the system's cap where the process may (it runs as root); the default otherwise.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof(kReceiveBuffer)) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
  }
  return std::make_shared<KernelSubscription>(std::move(ex), fd);
}

}  // namespace tollgate::netfilter
