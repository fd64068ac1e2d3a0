#include "tunnel/dns_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <shared_mutex>
#include <vector>

#include "base/log.h"
#include "base/netutil.h"
#include "tunnel/dns_client.h"

namespace tollgate::tunnel {

namespace asio = boost::asio;
namespace log = base::log;
using asio::ip::tcp;
using asio::ip::udp;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

DnsAcceptance DefaultAcceptance(std::span<const uint8_t> wire) {
  if (wire.size() < 12) return DnsAcceptance::kIgnore;
  if (wire[2] & 0x80) return DnsAcceptance::kIgnore;  // a response
  const int opcode = (wire[2] >> 3) & 0x0f;
  if (opcode != 0 && opcode != 4) return DnsAcceptance::kNotImp;
  auto count = [&](size_t at) { return FrameLength(wire.data() + at); };
  if (count(4) != 1 || count(6) > 1 || count(8) > 1 || count(10) > 2) {
    return DnsAcceptance::kFormErr;
  }
  return DnsAcceptance::kAccept;
}

namespace {

std::string endpointText(const asio::ip::address& a, uint16_t port) {
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), port);
  return fmt::format("{}:{}", a.to_string(), port);
}

base::Result<std::pair<asio::ip::address, uint16_t>> parseListen(const std::string& addr) {
  auto hp = base::ExtractHostnamePort(addr.empty() ? ":53" : addr);
  if (!hp) return std::unexpected(hp.error());
  asio::ip::address a = asio::ip::address_v4::any();
  if (!hp->host.empty()) {
    boost::system::error_code ec;
    a = asio::ip::make_address(hp->host, ec);
    if (ec) return base::Fail(fmt::format("listen: bad address {}", hp->host));
  }
  uint16_t port = 53;
  if (hp->port != "domain") {
    int p = 0;
    for (char c : hp->port) {
      if (c < '0' || c > '9') return base::Fail(fmt::format("listen: bad port {}", hp->port));
      p = p * 10 + (c - '0');
      if (p > 65535) return base::Fail(fmt::format("listen: bad port {}", hp->port));
    }
    port = static_cast<uint16_t>(p);
  }
  return std::pair{a, port};
}

// Sockets are opened without close-on-exec; a program the agent starts later (a user-space
// WireGuard device lives as long as the agent) would otherwise keep the address bound after
// this server let it go.
void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// The UDP socket as request tasks see it: a reply racing the server's shutdown must not reach
// whatever file the descriptor's number was given to next.
struct UdpFd {
  int fd = -1;
  // Bound to one address: replies leave from it without naming their source.
  bool specific = false;
  std::shared_mutex mu;
  bool open = true;  // under mu
};

bool isUDP(const std::string& net) { return net == "udp" || net == "udp4" || net == "udp6"; }
bool isTCP(const std::string& net) { return net == "tcp" || net == "tcp4" || net == "tcp6"; }

// Runs the handler for one message under the acceptance rule; answers what the rule refuses.
base::Task<void> serveOne(const DnsHandler& handler, DnsResponseWriter& w,
                          std::span<const uint8_t> wire,
                          const std::function<void(std::vector<uint8_t>)>& raw_reply) {
  switch (DefaultAcceptance(wire)) {
    case DnsAcceptance::kIgnore:
      co_return;
    case DnsAcceptance::kNotImp:
      raw_reply(HeaderOnlyReply(wire, kRcodeNotImp));
      co_return;
    case DnsAcceptance::kFormErr:
      raw_reply(HeaderOnlyReply(wire, kRcodeFormErr));
      co_return;
    case DnsAcceptance::kAccept:
      break;
  }
  auto query = ParseDnsMsg(wire);
  if (!query) {
    raw_reply(HeaderOnlyReply(wire, kRcodeFormErr));
    co_return;
  }
  if (handler) co_await handler(w, std::move(*query));
}

// --- UDP ------------------------------------------------------------------------------------

// Where a datagram came from, and where to: its reply goes back the same way.
struct ReplyAddress {
  sockaddr_storage from{};
  socklen_t from_len = 0;
  bool v4_dst = false;
  in_pktinfo pi4{};
  bool v6_dst = false;
  in6_pktinfo pi6{};
};

struct Datagram : ReplyAddress {
  std::vector<uint8_t> data;
};

struct alignas(cmsghdr) ReplyControl {
  std::array<char, CMSG_SPACE(sizeof(in6_pktinfo))> bytes{};
};

// Fills `m` to send `iov` back to where `a` came from. A socket bound to one address sends
// without naming its source: the kernel then skips checking a given source against the host's
// addresses for every reply.
// One packet-info control message of type `Info` in `c`, the whole of `m`'s control data.
template <class Info>
void putPacketInfo(msghdr& m, cmsghdr* c, int level, int type, const Info& info) {
  m.msg_controllen = CMSG_SPACE(sizeof(Info));
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof(Info));
  std::memcpy(CMSG_DATA(c), &info, sizeof(Info));
}

void addressReply(msghdr& m, iovec& iov, ReplyAddress& a, bool specific, ReplyControl& control) {
  m = msghdr{};
  m.msg_name = &a.from;
  m.msg_namelen = a.from_len;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (specific || !(a.v4_dst || a.v6_dst)) return;
  control = ReplyControl{};
  m.msg_control = control.bytes.data();
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control.bytes.data());
  if (a.v4_dst) {
    in_pktinfo pi{};
    pi.ipi_spec_dst = a.pi4.ipi_addr;
    putPacketInfo(m, c, IPPROTO_IP, IP_PKTINFO, pi);
  } else {
    in6_pktinfo pi{};
    pi.ipi6_addr = a.pi6.ipi6_addr;
    putPacketInfo(m, c, IPPROTO_IPV6, IPV6_PKTINFO, pi);
  }
}

// Replies made on the receiving thread, sent a batch per system call (sendmmsg) once the
// datagrams read with them were served.
class UdpOutbox {
 public:
  static constexpr size_t kMax = 16;
  explicit UdpOutbox(UdpFd& fd) : fd_(fd) {}

  void Add(std::vector<uint8_t>&& wire, const ReplyAddress& to,
           std::function<void(const base::Error&)>&& failed) {
    if (count_ == kMax) Flush();
    Reply& r = replies_[count_++];
    r.wire = std::move(wire);
    r.to = to;
    r.failed = std::move(failed);
  }

  // Sends what waits; a reply the kernel refused is told to its sender, each with its error.
  void Flush() {
    if (count_ == 0) return;
    for (size_t i = 0; i < count_; ++i) {
      Reply& r = replies_[i];
      iovs_[i] = iovec{r.wire.data(), r.wire.size()};
      addressReply(msgs_[i].msg_hdr, iovs_[i], r.to, fd_.specific, r.control);
      msgs_[i].msg_len = 0;
      r.err = 0;
    }
    {
      std::shared_lock lock(fd_.mu);
      for (size_t i = 0; i < count_;) {
        if (!fd_.open) {
          for (; i < count_; ++i) replies_[i].err = -1;
          break;
        }
        const int sent = ::sendmmsg(fd_.fd, msgs_.data() + i, static_cast<unsigned>(count_ - i),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
          i += static_cast<size_t>(sent);
          continue;
        }
        // The first of those left failed; the call goes on past it.
        replies_[i++].err = sent < 0 ? errno : EIO;
      }
    }
    for (size_t i = 0; i < count_; ++i) {
      Reply& r = replies_[i];
      if (r.err != 0 && r.failed) {
        r.failed(r.err < 0 ? base::Error("write udp: server shut down")
                           : base::Error(fmt::format("write udp: {}", std::strerror(r.err))));
      }
      r.failed = nullptr;
      r.wire = {};
    }
    count_ = 0;
  }

 private:
  struct Reply {
    std::vector<uint8_t> wire;
    ReplyAddress to;
    ReplyControl control;
    std::function<void(const base::Error&)> failed;
    int err = 0;  // -1: the server had shut down
  };
  UdpFd& fd_;
  std::array<Reply, kMax> replies_{};
  std::array<iovec, kMax> iovs_{};
  std::array<mmsghdr, kMax> msgs_{};
  size_t count_ = 0;
};

class UdpWriter : public DnsResponseWriter {
 public:
  UdpWriter(std::shared_ptr<UdpFd> fd, std::shared_ptr<Datagram> d)
      : fd_(std::move(fd)), d_(std::move(d)) {}
  std::optional<std::string> RemoteAddr() const override {
    // Asked several times per request; the text is made once.
    if (!remote_) remote_ = remoteText();
    return *remote_;
  }
  std::optional<std::string> remoteText() const {
    if (d_->from.ss_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(&d_->from);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &s->sin_addr, 4);
      return base::IPv4PortText(b, ntohs(s->sin_port));
    }
    if (d_->from.ss_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(&d_->from);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s->sin6_addr, 16);
      asio::ip::address_v6 a(b);
      if (a.is_v4_mapped()) {
        return endpointText(asio::ip::make_address_v4(asio::ip::v4_mapped, a), ntohs(s->sin6_port));
      }
      return endpointText(a, ntohs(s->sin6_port));
    }
    return std::nullopt;
  }
  const std::string& Network() const override { return net_; }
  std::span<const uint8_t> QueryWire() const override { return d_->data; }
  base::Task<base::Status> WriteMsg(const ldns_pkt& reply) override {
    auto wire = PackDnsMsg(reply);
    if (!wire) co_return std::unexpected(wire.error());
    co_return Raw(*wire);
  }
  base::Task<base::Status> WriteWire(std::vector<uint8_t> reply) override { co_return Raw(reply); }
  std::optional<base::Status> WriteWireNow(const std::vector<uint8_t>& reply) override {
    return Raw(reply);
  }
  bool WriteWireBatched(std::vector<uint8_t>&& reply,
                        std::function<void(const base::Error&)> failed) override {
    if (outbox_ == nullptr) return false;
    if (!reply.empty()) outbox_->Add(std::move(reply), *d_, std::move(failed));
    return true;
  }
  // Replies written with WriteWireBatched wait in `outbox` until it is flushed.
  void BatchInto(UdpOutbox* outbox) { outbox_ = outbox; }
  base::Status Raw(const std::vector<uint8_t>& wire) const {
    if (wire.empty()) return {};
    iovec iov{const_cast<uint8_t*>(wire.data()), wire.size()};
    msghdr m;
    ReplyControl control;
    addressReply(m, iov, *d_, fd_->specific, control);
    std::shared_lock lock(fd_->mu);
    if (!fd_->open) return base::Fail("write udp: server shut down");
    if (::sendmsg(fd_->fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      return base::Fail(fmt::format("write udp: {}", std::strerror(errno)));
    }
    return {};
  }

 private:
  std::shared_ptr<UdpFd> fd_;
  std::shared_ptr<Datagram> d_;
  UdpOutbox* outbox_ = nullptr;
  mutable std::optional<std::optional<std::string>> remote_;
  const std::string net_ = "udp";
};

// --- TCP ------------------------------------------------------------------------------------

struct TcpConn {
  explicit TcpConn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  void Close() {
    boost::system::error_code ec;
    socket.close(ec);
    timer.cancel();
  }
};

base::Task<void> writeOn(std::shared_ptr<TcpConn> c, const std::vector<uint8_t>& framed,
                         boost::system::error_code& ec) {
  co_await asio::async_write(c->socket, asio::buffer(framed),
                             asio::redirect_error(asio::use_awaitable, ec));
}

class TcpWriter : public DnsResponseWriter {
 public:
  explicit TcpWriter(std::shared_ptr<TcpConn> c) : c_(std::move(c)) {
    boost::system::error_code ec;
    auto ep = c_->socket.remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep.address(), ep.port());
  }
  std::optional<std::string> RemoteAddr() const override { return remote_; }
  const std::string& Network() const override { return net_; }
  std::span<const uint8_t> QueryWire() const override { return query_; }
  // The connection's current query.
  void SetQuery(std::span<const uint8_t> query) { query_ = query; }
  base::Task<base::Status> WriteMsg(const ldns_pkt& reply) override {
    auto wire = PackDnsMsg(reply);
    if (!wire) co_return std::unexpected(wire.error());
    co_return co_await Raw(std::move(*wire));
  }
  base::Task<base::Status> WriteWire(std::vector<uint8_t> reply) override {
    co_return co_await Raw(std::move(reply));
  }
  base::Task<base::Status> Raw(std::vector<uint8_t> wire) {
    if (wire.empty() || wire.size() > 0xffff) co_return base::Status{};
    std::vector<uint8_t> framed(2 + wire.size());
    framed[0] = static_cast<uint8_t>(wire.size() >> 8);
    framed[1] = static_cast<uint8_t>(wire.size());
    std::copy(wire.begin(), wire.end(), framed.begin() + 2);
    boost::system::error_code ec;
    // On the connection's own strand, so the write never races its reads or its closing. The
    // task is made before the co_await: GCC 12 destroys temporaries there twice.
    auto write = writeOn(c_, framed, ec);
    co_await asio::co_spawn(c_->socket.get_executor(), std::move(write), asio::use_awaitable);
    if (ec) co_return base::Fail(fmt::format("write tcp: {}", ec.message()));
    co_return base::Status{};
  }

 private:
  std::shared_ptr<TcpConn> c_;
  std::optional<std::string> remote_;
  std::span<const uint8_t> query_;
  const std::string net_ = "tcp";
};

}  // namespace

struct DnsServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor e, DnsServerOptions o)
      : ex(std::move(e)), strand(asio::make_strand(ex)), options(std::move(o)) {}

  asio::any_io_executor ex;
  asio::any_io_executor strand;
  DnsServerOptions options;
  std::mutex mu;
  bool started = false;
  std::atomic<bool> shut{false};
  std::optional<udp::socket> udp_socket;
  std::shared_ptr<UdpFd> udp_fd;
  std::optional<tcp::acceptor> acceptor;
  std::set<std::shared_ptr<TcpConn>> conns;  // under mu
  std::atomic<size_t> active{0};             // UDP requests being served, TCP connections
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> unreported{0};  // refusals not logged yet

  base::log::Logger& logger() const {
    return options.log != nullptr ? *options.log : base::log::Global();
  }
  // Takes a place under `bound` (0: none), or counts a refusal.
  bool enter(size_t bound) {
    size_t n = active.load();
    do {
      if (bound != 0 && n >= bound) {
        refused.fetch_add(1);
        unreported.fetch_add(1);
        return false;
      }
    } while (!active.compare_exchange_weak(n, n + 1));
    return true;
  }
  // Gives the place back; the first to leave after a run of refusals reports them.
  void leave() {
    active.fetch_sub(1);
    if (unreported.load(std::memory_order_relaxed) == 0) return;
    if (const uint64_t n = unreported.exchange(0); n > 0) {
      const bool udp = options.net.starts_with("udp");
      log::Warn(logger(), "dns server {}: refused {} {} over the limit of {}", options.addr, n,
                udp ? "queries" : "connections", udp ? options.max_requests : options.max_conns);
    }
  }

  base::Status listenUDP(const asio::ip::address& a, uint16_t port) {
    boost::system::error_code ec;
    udp::socket s(strand);
    udp::endpoint ep(a, port);
    s.open(ep.protocol(), ec);
    if (ec) return base::Fail(fmt::format("listen udp {}: {}", options.addr, ec.message()));
    const int fd = s.native_handle();
    closeOnExec(fd);
    if (options.reuse_port) s.set_option(ReusePort(true), ec);
    int on = 1;
    const int v6 = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    const int v4 = ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    if (v4 < 0 && v6 < 0) {
      return base::Fail(fmt::format("listen udp {}: {}", options.addr, std::strerror(errno)));
    }
    s.bind(ep, ec);
    if (ec) return base::Fail(fmt::format("listen udp {}: {}", options.addr, ec.message()));
    udp_fd = std::make_shared<UdpFd>();
    udp_fd->fd = fd;
    udp_fd->specific = !a.is_unspecified();
    udp_socket.emplace(std::move(s));
    return {};
  }

  base::Status listenTCP(const asio::ip::address& a, uint16_t port) {
    boost::system::error_code ec;
    tcp::acceptor acc(strand);
    tcp::endpoint ep(a, port);
    acc.open(ep.protocol(), ec);
    if (!ec) closeOnExec(acc.native_handle());
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && options.reuse_port) acc.set_option(ReusePort(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail(fmt::format("listen tcp {}: {}", options.addr, ec.message()));
    acceptor.emplace(std::move(acc));
    return {};
  }

  base::Task<base::Status> serveUDP() {
    auto self = shared_from_this();
    udp::socket& s = *udp_socket;
    const int fd = s.native_handle();
    s.non_blocking(true);
    // Datagrams are taken a batch per system call: under load one call brings several, and the
    // call that finds the socket empty is skipped when a batch came short.
    constexpr size_t kBatch = 16;
    // Datagrams taken before the loop lets other work on its thread run.
    constexpr size_t kBurst = 64;
    const size_t size = std::max<size_t>(options.udp_size, 512);
    std::vector<uint8_t> bufs(kBatch * size);
    struct alignas(cmsghdr) Control {
      std::array<char, 256> bytes;
    };
    std::array<Control, kBatch> controls{};
    std::array<iovec, kBatch> iovs{};
    std::array<mmsghdr, kBatch> msgs{};
    // A query answered here leaves its datagram to the next one: its buffers are not made again.
    std::array<std::shared_ptr<Datagram>, kBatch> slots;
    UdpOutbox outbox(*udp_fd);
    bool more = false;  // the last burst stopped before the socket was empty
    for (;;) {
      boost::system::error_code ec;
      if (more) {
        // Others on this thread get their turn first; what waits in the socket is read then,
        // without a trip through the reactor.
        co_await asio::post(strand, asio::use_awaitable);
      } else {
        co_await s.async_wait(udp::socket::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
      }
      if (shut.load()) co_return base::Status{};
      if (ec) co_return base::Fail(fmt::format("read udp: {}", ec.message()));
      more = false;
      for (size_t burst = 0; burst < kBurst;) {
        for (size_t i = 0; i < kBatch; ++i) {
          auto& d = slots[i];
          if (!d || d.use_count() > 1) {
            d = std::make_shared<Datagram>();
          } else {
            d->from = {};
            d->v4_dst = d->v6_dst = false;
          }
          iovs[i] = iovec{bufs.data() + i * size, size};
          msghdr& m = msgs[i].msg_hdr;
          m = msghdr{};
          m.msg_name = &d->from;
          m.msg_namelen = sizeof(d->from);
          m.msg_iov = &iovs[i];
          m.msg_iovlen = 1;
          m.msg_control = controls[i].bytes.data();
          m.msg_controllen = controls[i].bytes.size();
          msgs[i].msg_len = 0;
        }
        const int got = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        for (int i = 0; i < got; ++i) {
          if (!enter(options.max_requests)) continue;
          takeDatagram(self, slots[i], msgs[i], iovs[i], outbox);
        }
        outbox.Flush();
        burst += static_cast<size_t>(got);
        if (static_cast<size_t>(got) < kBatch) break;
        more = burst >= kBurst;
      }
    }
  }

  // Serves one datagram the loop took; a query answered at once leaves `d` for the next one.
  void takeDatagram(const std::shared_ptr<Impl>& self, std::shared_ptr<Datagram>& d, mmsghdr& mm,
                    const iovec& iov, UdpOutbox& outbox) {
    msghdr& m = mm.msg_hdr;
    const auto* buf = static_cast<const uint8_t*>(iov.iov_base);
    d->from_len = m.msg_namelen;
    d->data.assign(buf, buf + mm.msg_len);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        std::memcpy(&d->pi4, CMSG_DATA(c), sizeof(d->pi4));
        d->v4_dst = true;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        std::memcpy(&d->pi6, CMSG_DATA(c), sizeof(d->pi6));
        d->v6_dst = true;
      }
    }
    std::optional<DnsMsg> parsed;
    if (options.answer_now && DefaultAcceptance(d->data) == DnsAcceptance::kAccept) {
      if (answeredNow(d, parsed, outbox)) {
        leave();
        return;
      }
    }
    auto mine = std::exchange(d, nullptr);
    base::SpawnRecovering(ex, "dns udp request",
                          [self, dg = std::move(mine),
                           parsed = std::move(parsed)]() mutable -> base::Task<void> {
                            struct Leave {
                              Impl* impl;
                              ~Leave() { impl->leave(); }
                            } leave{self.get()};
                            UdpWriter w(self->udp_fd, dg);
                            if (parsed) {
                              co_await self->options.handler(w, std::move(*parsed));
                              co_return;
                            }
                            // Named, not converted inside the co_await: GCC 12 destroys such
                            // temporaries twice.
                            const std::function<void(std::vector<uint8_t>)> raw =
                                [&w](std::vector<uint8_t> wire) { (void)w.Raw(wire); };
                            co_await serveOne(self->options.handler, w, dg->data, raw);
                          });
  }

  // The query answered on this thread; otherwise `parsed` holds it for the handler, when it
  // parsed. A fault while answering ends only this query, as it would in a task of its own.
  bool answeredNow(const std::shared_ptr<Datagram>& d, std::optional<DnsMsg>& parsed,
                   UdpOutbox& outbox) {
    try {
      auto query = ParseDnsMsg(d->data);
      if (!query) return false;
      UdpWriter w(udp_fd, d);
      w.BatchInto(&outbox);
      if (options.answer_now(w, *query)) return true;
      if (*query) parsed.emplace(std::move(*query));
    } catch (...) {
      base::LogRecovered("dns udp request", std::current_exception());
      return true;
    }
    return false;
  }

  base::Task<base::Status> serveTCP() {
    auto self = shared_from_this();
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(asio::make_strand(ex));
      co_await acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      if (shut.load()) co_return base::Status{};
      if (ec) {
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          co_await base::Sleep(std::chrono::milliseconds(100));
          continue;
        }
        co_return base::Fail(fmt::format("accept tcp: {}", ec.message()));
      }
      if (!enter(options.max_conns)) {
        sock.close(ec);
        continue;
      }
      closeOnExec(sock.native_handle());
      auto conn = std::make_shared<TcpConn>(std::move(sock));
      {
        std::lock_guard lock(mu);
        conns.insert(conn);
      }
      base::SpawnRecovering(conn->socket.get_executor(), "dns tcp connection",
                            [self, conn]() -> base::Task<void> {
                              struct Leave {
                                Impl* impl;
                                ~Leave() { impl->leave(); }
                              } leave{self.get()};
                              co_await self->serveConn(conn);
                              conn->Close();
                              std::lock_guard lock(self->mu);
                              self->conns.erase(conn);
                            });
    }
  }

  // Queries on one connection are answered one after the other; a cut frame ends only it.
  base::Task<void> serveConn(std::shared_ptr<TcpConn> conn) {
    TcpWriter w(conn);
    for (;;) {
      conn->timer.expires_after(options.idle_timeout);
      conn->timer.async_wait([conn](boost::system::error_code ec) {
        if (ec) return;
        boost::system::error_code ignored;
        conn->socket.close(ignored);
      });
      boost::system::error_code ec;
      std::array<uint8_t, 2> len{};
      co_await asio::async_read(conn->socket, asio::buffer(len),
                                asio::redirect_error(asio::use_awaitable, ec));
      std::vector<uint8_t> body;
      if (!ec) {
        body.resize(FrameLength(len.data()));
        co_await asio::async_read(conn->socket, asio::buffer(body),
                                  asio::redirect_error(asio::use_awaitable, ec));
      }
      conn->timer.cancel();
      if (ec || body.empty() || shut.load()) co_return;
      // Refusals of the acceptance rule are written once the rule has spoken.
      std::vector<uint8_t> refusal;
      const std::function<void(std::vector<uint8_t>)> raw = [&refusal](std::vector<uint8_t> wire) {
        refusal = std::move(wire);
      };
      w.SetQuery(body);
      co_await serveOne(options.handler, w, body, raw);
      if (!refusal.empty()) {
        if (!co_await w.Raw(std::move(refusal))) co_return;
      }
    }
  }

  void shutdownNow() {
    shut.store(true);
    asio::post(strand, [self = shared_from_this()] {
      boost::system::error_code ec;
      if (self->udp_socket) {
        std::unique_lock lock(self->udp_fd->mu);
        self->udp_fd->open = false;
        self->udp_socket->close(ec);
      }
      if (self->acceptor) self->acceptor->close(ec);
    });
    std::set<std::shared_ptr<TcpConn>> open;
    {
      std::lock_guard lock(mu);
      open = conns;
    }
    for (const auto& c : open) {
      asio::post(c->socket.get_executor(), [c] { c->Close(); });
    }
  }
};

DnsServer::DnsServer(asio::any_io_executor ex, DnsServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(options))) {}

DnsServer::~DnsServer() {
  if (impl_ && !impl_->shut.load()) impl_->shutdownNow();
}

base::Status DnsServer::Listen() {
  std::lock_guard lock(impl_->mu);
  if (impl_->started) return base::Fail("server already started");
  auto where = parseListen(impl_->options.addr);
  if (!where) return std::unexpected(where.error());
  if (impl_->options.udp_size == 0) impl_->options.udp_size = 512;
  const std::string& net = impl_->options.net;
  base::Status st;
  if (isTCP(net)) {
    st = impl_->listenTCP(where->first, where->second);
  } else if (isUDP(net)) {
    st = impl_->listenUDP(where->first, where->second);
  } else {
    return base::Fail("bad network");
  }
  if (st) impl_->started = true;
  return st;
}

base::Task<base::Status> DnsServer::Serve() {
  auto impl = impl_;
  if (isTCP(impl->options.net) && impl->acceptor) {
    co_return co_await asio::co_spawn(impl->strand, impl->serveTCP(), asio::use_awaitable);
  }
  if (isUDP(impl->options.net) && impl->udp_socket) {
    co_return co_await asio::co_spawn(impl->strand, impl->serveUDP(), asio::use_awaitable);
  }
  co_return base::Fail("bad network");
}

base::Task<void> DnsServer::Shutdown() {
  auto impl = impl_;
  impl->shutdownNow();
  // Once the strand has run the close, the address is free again.
  co_await asio::co_spawn(
      impl->strand, []() -> base::Task<void> { co_return; }, asio::use_awaitable);
}

size_t DnsServer::Active() const { return impl_->active.load(); }
uint64_t DnsServer::Refused() const { return impl_->refused.load(); }

std::string DnsServer::LocalAddr() const {
  boost::system::error_code ec;
  if (impl_->udp_socket) {
    auto ep = impl_->udp_socket->local_endpoint(ec);
    if (!ec) return endpointText(ep.address(), ep.port());
  }
  if (impl_->acceptor) {
    auto ep = impl_->acceptor->local_endpoint(ec);
    if (!ec) return endpointText(ep.address(), ep.port());
  }
  return {};
}

}  // namespace tollgate::tunnel
