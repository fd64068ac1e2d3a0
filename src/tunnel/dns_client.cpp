#include "tunnel/dns_client.h"

#include <array>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "base/netutil.h"

namespace tollgate::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

void DnsCancel::Cancel() {
  std::map<uint64_t, std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (cancelled_.exchange(true)) return;
    fns.swap(fns_);
  }
  for (auto& [id, fn] : fns) fn();
}

uint64_t DnsCancel::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_.load()) {
      fns_.emplace(++next_, std::move(fn));
      return next_;
    }
  }
  fn();
  return 0;
}

void DnsCancel::Forget(uint64_t id) {
  std::lock_guard lock(mu_);
  fns_.erase(id);
}

struct DnsSocketPool::Impl {
  size_t per_server;
  std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<udp::socket>>> idle;

  std::unique_ptr<udp::socket> Take(const std::string& server) {
    std::lock_guard lock(mu);
    auto it = idle.find(server);
    if (it == idle.end() || it->second.empty()) return nullptr;
    auto s = std::move(it->second.back());
    it->second.pop_back();
    return s;
  }
  void Give(const std::string& server, udp::socket&& s) {
    std::lock_guard lock(mu);
    auto& list = idle[server];
    if (list.size() < per_server) list.push_back(std::make_unique<udp::socket>(std::move(s)));
  }
};

DnsSocketPool::DnsSocketPool(size_t per_server) : impl(std::make_shared<Impl>()) {
  impl->per_server = per_server;
}

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// The state an exchange shares with its timer and its cancel: both run on the exchange's
// strand, so they never race the exchange's own socket calls.
template <class Socket>
struct Guarded {
  explicit Guarded(const asio::any_io_executor& s) : strand(s), socket(s), timer(s) {}
  asio::any_io_executor strand;
  Socket socket;
  asio::steady_timer timer;
  bool timed_out = false;
  bool cancelled = false;

  void Stop() {
    boost::system::error_code ec;
    socket.cancel(ec);
    socket.close(ec);
  }
};

template <class G>
void arm(const std::shared_ptr<G>& g, std::chrono::milliseconds limit) {
  g->timed_out = false;
  g->timer.expires_after(limit);
  g->timer.async_wait([g](boost::system::error_code ec) {
    if (ec) return;
    g->timed_out = true;
    g->Stop();
  });
}

template <class G>
base::Error failure(const G& g, std::string_view op, const std::string& net,
                    const std::string& server, const boost::system::error_code& ec) {
  if (g.cancelled) return base::Error("context canceled");
  if (g.timed_out) {
    return base::Error::Format(base::ErrorKind::kTimeout, "{} {} {}: i/o timeout", op, net,
                               server);
  }
  return base::Error::Format("{} {} {}: {}", op, net, server, ec.message());
}

base::Result<asio::ip::address> hostAddress(const std::string& host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return base::Fail(fmt::format("dial: unknown address {}", host));
  return a;
}

base::Result<std::pair<asio::ip::address, uint16_t>> endpointOf(const std::string& server) {
  auto hp = base::ExtractHostnamePort(server);
  if (!hp) return std::unexpected(hp.error());
  auto addr = hostAddress(hp->host);
  if (!addr) return std::unexpected(addr.error());
  int port = 0;
  for (char c : hp->port) {
    if (c < '0' || c > '9' || port > 65535) return base::Fail("dial: bad port in " + server);
    port = port * 10 + (c - '0');
  }
  if (hp->port.empty() || port > 65535) return base::Fail("dial: bad port in " + server);
  return std::pair{*addr, static_cast<uint16_t>(port)};
}

base::Task<base::Result<Exchanged>> exchangeUDP(DnsClient client, std::vector<uint8_t> wire,
                                                uint16_t id, std::string server,
                                                std::shared_ptr<DnsCancel> cancel) {
  auto ex = co_await asio::this_coro::executor;
  auto g = std::make_shared<Guarded<udp::socket>>(ex);
  uint64_t reg = 0;
  if (cancel) {
    reg = cancel->OnCancel([g] {
      asio::post(g->strand, [g] {
        g->cancelled = true;
        g->Stop();
      });
    });
  }
  struct Unregister {
    std::shared_ptr<DnsCancel> c;
    uint64_t id;
    ~Unregister() {
      if (c) c->Forget(id);
    }
  } unregister{cancel, reg};
  if (g->cancelled || (cancel && cancel->Cancelled())) co_return base::Fail("context canceled");

  auto ep = endpointOf(server);
  if (!ep) co_return std::unexpected(ep.error());
  boost::system::error_code ec;
  udp::endpoint remote(ep->first, ep->second);
  if (auto kept = client.pool ? client.pool->impl->Take(server) : nullptr) {
    g->socket = std::move(*kept);
  } else {
    g->socket.open(remote.protocol(), ec);
    if (!ec) g->socket.connect(remote, ec);
    if (ec) co_return base::Fail(fmt::format("dial udp {}: {}", server, ec.message()));
  }
  const auto start = Clock::now();
  // A datagram on a fresh socket goes out at once; only a full send buffer makes it wait.
  g->socket.non_blocking(true, ec);
  if (!ec) g->socket.send(asio::buffer(wire), 0, ec);
  if (ec == asio::error::would_block) {
    arm(g, client.write_timeout);
    co_await g->socket.async_send(asio::buffer(wire),
                                  asio::redirect_error(asio::use_awaitable, ec));
    g->timer.cancel();
  }
  if (ec) co_return std::unexpected(failure(*g, "write", "udp", server, ec));
  std::vector<uint8_t> buf(client.udp_size);
  arm(g, client.read_timeout);
  for (;;) {
    size_t n = co_await g->socket.async_receive(asio::buffer(buf),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      g->timer.cancel();
      co_return std::unexpected(failure(*g, "read", "udp", server, ec));
    }
    auto reply = ParseDnsMsg(std::span<const uint8_t>(buf.data(), n));
    // A stray or unreadable datagram is not the answer; keep waiting for it.
    if (!reply || ldns_pkt_id(reply->get()) != id) continue;
    g->timer.cancel();
    if (client.pool && !g->timed_out && !g->cancelled) {
      client.pool->impl->Give(server, std::move(g->socket));
    }
    co_return Exchanged{std::move(*reply), Clock::now() - start};
  }
}

base::Task<base::Result<Exchanged>> exchangeTCP(DnsClient client, std::vector<uint8_t> wire,
                                                uint16_t id, std::string server,
                                                std::shared_ptr<DnsCancel> cancel) {
  auto ex = co_await asio::this_coro::executor;
  auto g = std::make_shared<Guarded<tcp::socket>>(ex);
  uint64_t reg = 0;
  if (cancel) {
    reg = cancel->OnCancel([g] {
      asio::post(g->strand, [g] {
        g->cancelled = true;
        g->Stop();
      });
    });
  }
  struct Unregister {
    std::shared_ptr<DnsCancel> c;
    uint64_t id;
    ~Unregister() {
      if (c) c->Forget(id);
    }
  } unregister{cancel, reg};
  if (g->cancelled || (cancel && cancel->Cancelled())) co_return base::Fail("context canceled");

  auto ep = endpointOf(server);
  if (!ep) co_return std::unexpected(ep.error());
  boost::system::error_code ec;
  const auto start = Clock::now();
  arm(g, client.dial_timeout);
  co_await g->socket.async_connect(tcp::endpoint(ep->first, ep->second),
                                   asio::redirect_error(asio::use_awaitable, ec));
  g->timer.cancel();
  if (ec) co_return std::unexpected(failure(*g, "dial", "tcp", server, ec));
  std::vector<uint8_t> framed(2 + wire.size());
  framed[0] = static_cast<uint8_t>(wire.size() >> 8);
  framed[1] = static_cast<uint8_t>(wire.size());
  std::copy(wire.begin(), wire.end(), framed.begin() + 2);
  arm(g, client.write_timeout);
  co_await asio::async_write(g->socket, asio::buffer(framed),
                             asio::redirect_error(asio::use_awaitable, ec));
  g->timer.cancel();
  if (ec) co_return std::unexpected(failure(*g, "write", "tcp", server, ec));
  arm(g, client.read_timeout);
  for (;;) {
    std::array<uint8_t, 2> len{};
    co_await asio::async_read(g->socket, asio::buffer(len),
                              asio::redirect_error(asio::use_awaitable, ec));
    std::vector<uint8_t> body;
    if (!ec) {
      body.resize(FrameLength(len.data()));
      co_await asio::async_read(g->socket, asio::buffer(body),
                                asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      g->timer.cancel();
      co_return std::unexpected(failure(*g, "read", "tcp", server, ec));
    }
    auto reply = ParseDnsMsg(body);
    if (!reply) {
      g->timer.cancel();
      co_return std::unexpected(reply.error());
    }
    if (ldns_pkt_id(reply->get()) != id) continue;
    g->timer.cancel();
    co_return Exchanged{std::move(*reply), Clock::now() - start};
  }
}

}  // namespace

base::Task<base::Result<Exchanged>> ExchangeDns(const DnsClient& client, const ldns_pkt& query,
                                                const std::string& server,
                                                std::shared_ptr<DnsCancel> cancel) {
  auto wire = PackDnsMsg(query);
  if (!wire) co_return std::unexpected(wire.error());
  co_return co_await ExchangeDnsWire(client, *wire, ldns_pkt_id(&query), server, cancel);
}

base::Task<base::Result<Exchanged>> ExchangeDnsWire(const DnsClient& client,
                                                    const std::vector<uint8_t>& query_wire,
                                                    uint16_t id, const std::string& server,
                                                    std::shared_ptr<DnsCancel> cancel) {
  std::optional<std::vector<uint8_t>> wire(query_wire);
  auto ex = co_await asio::this_coro::executor;
  // The exchange runs on a strand of its own, where its time limit and the cancel act too.
  Strand strand(ex);
  // Built apart from the co_await: its arguments are temporaries the compiler must not see
  // there.
  auto exchange = client.net == "tcp"
                      ? exchangeTCP(client, std::move(*wire), id, server, std::move(cancel))
                      : exchangeUDP(client, std::move(*wire), id, server, std::move(cancel));
  co_return co_await asio::co_spawn(strand, std::move(exchange), asio::use_awaitable);
}

}  // namespace tollgate::tunnel
