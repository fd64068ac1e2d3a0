#include "tunnel/dns_client.h"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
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
#include <mutex>
#include <random>
#include <span>
#include <vector>

#include "base/netutil.h"
#include "base/queue.h"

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

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// The state an exchange shares with its time limit and its cancel.
//
// Over TCP all three run on the exchange's strand, so they never race the exchange's own socket
// calls. Over UDP, the exchange needs no strand: a stop only shuts the socket down, under a lock
// the exchange also takes before it lets the socket go (to the pool or closed), and the woken
// exchange reads the flags.
template <class Socket>
struct Guarded {
  static constexpr bool kUdp = std::is_same_v<Socket, udp::socket>;

  Guarded(const asio::any_io_executor& s, base::ManualClock* c)
      : executor(s), socket(s), timer(s), clock(c) {}
  asio::any_io_executor executor;  // the exchange's: its strand over TCP
  Socket socket;
  asio::steady_timer timer;
  base::ManualClock* clock;
  std::shared_ptr<base::Queue<bool>> clock_limit;  // closed to call off a limit on `clock`
  std::atomic<bool> timed_out = false;
  std::atomic<bool> cancelled = false;
  // Listed on a pool's read limits (see ReadLimits) instead of running `timer`.
  class ReadLimits* limits = nullptr;
  Clock::time_point due{};
  std::shared_ptr<Guarded> listed;  // holds it while listed
  Guarded* prev = nullptr;
  Guarded* next = nullptr;
  // UDP: the descriptor a stop shuts down, from Attach until Release.
  std::mutex stop_mu;
  int fd = -1;

  bool Stopped() const { return timed_out.load() || cancelled.load(); }

  // UDP: the socket is in place; a stop from now on reaches it.
  void Attach() {
    std::lock_guard lock(stop_mu);
    fd = socket.native_handle();
  }
  // UDP: the socket is about to go; true when no stop came first, so it is fit to be kept.
  bool Release() {
    std::lock_guard lock(stop_mu);
    fd = -1;
    return !Stopped();
  }

  // Call with the reason's flag already set.
  void Stop() {
    if constexpr (kUdp) {
      // Shut down, a connected datagram socket reads as ready at once, which wakes the exchange.
      std::lock_guard lock(stop_mu);
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    } else {
      boost::system::error_code ec;
      socket.cancel(ec);
      socket.close(ec);
    }
  }
};

using UdpGuarded = Guarded<udp::socket>;

// The read limits of a pool's exchanges. They share the client's one read limit, so they end in
// the order they began: a list in that order and one task sleeping until its first entry's end
// stand in for a timer per exchange, whose arming and cancelling cost a round through the
// scheduler each. The task wakes about once per limit under a steady load.
class ReadLimits : public std::enable_shared_from_this<ReadLimits> {
 public:
  // False when `g` can't be listed in order (a shorter limit than the last one's, or another
  // clock); the caller then arms a timer of its own.
  bool Add(const std::shared_ptr<UdpGuarded>& g, std::chrono::milliseconds limit,
           const asio::any_io_executor& ex) {
    const Clock::time_point due = base::SteadyNow(g->clock) + limit;
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (last_ != nullptr && (due < last_->due || g->clock != clock_)) return false;
      clock_ = g->clock;
      g->limits = this;
      g->due = due;
      g->listed = g;
      g->prev = last_;
      g->next = nullptr;
      (last_ != nullptr ? last_->next : first_) = g.get();
      last_ = g.get();
      start = !sweeping_;
      sweeping_ = true;
    }
    if (start) {
      // On the strand's own executor: the sweep is no part of the exchange that started it.
      const auto* strand = ex.target<Strand>();
      asio::any_io_executor inner = strand != nullptr ? strand->get_inner_executor() : ex;
      base::Spawn(inner, "dns read limits", [self = shared_from_this()] { return self->sweep(); });
    }
    return true;
  }

  void Remove(UdpGuarded& g) {
    std::shared_ptr<UdpGuarded> held;
    std::lock_guard lock(mu_);
    if (!g.listed) return;
    unlink(g);
    held = std::move(g.listed);
  }

 private:
  void unlink(UdpGuarded& g) {
    (g.prev != nullptr ? g.prev->next : first_) = g.next;
    (g.next != nullptr ? g.next->prev : last_) = g.prev;
    g.prev = g.next = nullptr;
  }

  base::Task<void> sweep() {
    for (;;) {
      Clock::time_point due;
      base::ManualClock* clock = nullptr;
      {
        std::lock_guard lock(mu_);
        if (first_ == nullptr) {
          sweeping_ = false;
          co_return;
        }
        due = first_->due;
        clock = clock_;
      }
      const auto now = base::SteadyNow(clock);
      if (due > now) co_await base::Sleep(due - now, clock);
      std::vector<std::shared_ptr<UdpGuarded>> ended;
      {
        std::lock_guard lock(mu_);
        const auto at = base::SteadyNow(clock_);
        while (first_ != nullptr && first_->due <= at) {
          UdpGuarded& g = *first_;
          unlink(g);
          ended.push_back(std::move(g.listed));
        }
      }
      for (auto& g : ended) {
        g->timed_out = true;
        g->Stop();
      }
    }
  }

  base::ManualClock* clock_ = nullptr;  // the listed exchanges' clock
  std::mutex mu_;
  UdpGuarded* first_ = nullptr;
  UdpGuarded* last_ = nullptr;
  bool sweeping_ = false;
};

}  // namespace

struct DnsSocketPool::Impl {
  size_t per_server;
  std::mutex mu;
  std::map<std::string, std::vector<udp::socket>, std::less<>> idle;
  const std::shared_ptr<ReadLimits> limits = std::make_shared<ReadLimits>();

  std::optional<udp::socket> Take(const std::string& server) {
    std::lock_guard lock(mu);
    auto it = idle.find(server);
    if (it == idle.end() || it->second.empty()) return std::nullopt;
    std::optional<udp::socket> s(std::move(it->second.back()));
    it->second.pop_back();
    return s;
  }
  void Give(const std::string& server, udp::socket&& s) {
    std::lock_guard lock(mu);
    auto& list = idle[server];
    if (list.size() < per_server) list.push_back(std::move(s));
  }
};

DnsSocketPool::DnsSocketPool(size_t per_server) : impl(std::make_shared<Impl>()) {
  impl->per_server = per_server;
}

namespace {

// Stops the socket once `limit` has passed, unless disarmed first.
template <class G>
void arm(const std::shared_ptr<G>& g, std::chrono::milliseconds limit) {
  g->timed_out = false;
  if (g->clock != nullptr) {
    auto off = std::make_shared<base::Queue<bool>>(1);
    g->clock_limit = off;
    base::Spawn(g->executor, "dns time limit", [g, off, limit]() -> base::Task<void> {
      base::After due(limit, g->clock);
      base::RecvCase<bool> disarmed(*off);
      if (co_await base::Select(due, disarmed) == 0) {
        g->timed_out = true;
        g->Stop();
      }
    });
    return;
  }
  g->timer.expires_after(limit);
  g->timer.async_wait([g](boost::system::error_code ec) {
    if (ec) return;
    g->timed_out = true;
    g->Stop();
  });
}

template <class G>
void disarm(G& g) {
  if constexpr (std::is_same_v<G, UdpGuarded>) {
    if (g.limits != nullptr) {
      std::exchange(g.limits, nullptr)->Remove(g);
      return;
    }
  }
  if (g.clock_limit) {
    g.clock_limit->Close();
    g.clock_limit.reset();
    return;
  }
  g.timer.cancel();
}

template <class G>
base::Error failure(const G& g, std::string_view op, const std::string& net,
                    const std::string& server, const boost::system::error_code& ec) {
  if (g.cancelled) return base::Error("context canceled");
  if (g.timed_out) {
    return base::Error::Format(base::ErrorKind::kTimeout, "{} {} {}: i/o timeout", op, net, server);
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

// A fresh query ID for every upstream query, so that a reply can't be guessed from the client's
// own ID, nor a late reply to an earlier query on a pooled socket taken for this one's.
uint16_t randomID() {
  thread_local std::array<uint16_t, 256> ids{};
  thread_local size_t next = ids.size();
  if (next == ids.size()) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(ids.data()), sizeof(ids)) != 1) {
      thread_local std::mt19937 fallback{std::random_device{}()};
      for (auto& id : ids) id = static_cast<uint16_t>(fallback());
    }
    next = 0;
  }
  return ids[next++];
}

void putID(std::span<uint8_t> wire, uint16_t id) {
  wire[0] = static_cast<uint8_t>(id >> 8);
  wire[1] = static_cast<uint8_t>(id);
}

// Registers the exchange's stop with its cancel for as long as the exchange runs.
template <class Socket>
class CancelHook {
 public:
  CancelHook(std::shared_ptr<DnsCancel> cancel, const std::shared_ptr<Guarded<Socket>>& g)
      : cancel_(std::move(cancel)) {
    if (!cancel_) return;
    id_ = cancel_->OnCancel([g] {
      if constexpr (Guarded<Socket>::kUdp) {
        g->cancelled = true;
        g->Stop();
      } else {
        asio::post(g->executor, [g] {
          g->cancelled = true;
          g->Stop();
        });
      }
    });
  }
  ~CancelHook() {
    if (cancel_) cancel_->Forget(id_);
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  std::shared_ptr<DnsCancel> cancel_;
  uint64_t id_ = 0;
};

// A pooled socket to the server, else a newly connected one; a stop reaches it from here on.
base::Status connectUdp(UdpGuarded& g, const DnsClient& client, const udp::endpoint& remote,
                        const std::string& server) {
  if (auto kept = client.pool ? client.pool->impl->Take(server) : std::nullopt) {
    g.socket = std::move(*kept);
  } else {
    boost::system::error_code ec;
    g.socket.open(remote.protocol(), ec);
    if (!ec) g.socket.connect(remote, ec);
    if (ec) return base::Fail(fmt::format("dial udp {}: {}", server, ec.message()));
  }
  g.Attach();
  return {};
}

// A datagram goes out at once; only a full send buffer makes it wait (would_block). A pooled
// socket is non-blocking already, and setting that again would cost a system call per query.
boost::system::error_code sendDatagram(UdpGuarded& g, const std::vector<uint8_t>& wire) {
  boost::system::error_code ec;
  if (!g.socket.non_blocking()) g.socket.non_blocking(true, ec);
  if (!ec) g.socket.send(asio::buffer(wire), 0, ec);
  return ec;
}

// The message behind its two-byte length, as TCP carries it.
std::vector<uint8_t> lengthFramed(const std::vector<uint8_t>& wire) {
  std::vector<uint8_t> framed(2 + wire.size());
  framed[0] = static_cast<uint8_t>(wire.size() >> 8);
  framed[1] = static_cast<uint8_t>(wire.size());
  std::copy(wire.begin(), wire.end(), framed.begin() + 2);
  return framed;
}

// Reads the datagram the socket is ready with into `buf` (emptied with `ec` set on failure);
// false when there was none after all and the wait goes on.
bool receiveDatagram(UdpGuarded& g, size_t udp_size, std::vector<uint8_t>& buf,
                     boost::system::error_code& ec) {
  // A stop wakes the wait with the socket shut down: nothing more will come.
  if (!ec && g.Stopped()) ec = asio::error::operation_aborted;
  size_t n = 0;
  if (!ec) {
    buf.resize(udp_size);
    n = g.socket.receive(asio::buffer(buf), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  }
  buf.resize(ec ? 0 : n);
  return true;
}

// Only a reply with this query's ID and question is its answer; over UDP a stray or unreadable
// datagram is not, and the answer may still come.
base::Result<DnsMsg> replyTo(const std::vector<uint8_t>& wire, const std::vector<uint8_t>& buf,
                             uint16_t upstream_id) {
  const bool ours =
      buf.size() >= 12 && FrameLength(buf.data()) == upstream_id && SameQuestion(wire, buf);
  if (!ours) return base::Fail("dns: reply to another query");
  return ParseDnsMsg(buf);
}

// The client gets its own ID back.
void restoreID(DnsMsg& reply, std::vector<uint8_t>& buf, uint16_t id) {
  ldns_pkt_set_id(reply.get(), id);
  putID(buf, id);
}

// One exchange over UDP (a datagram each way, on a connected socket, kept in the pool once it
// got its answer) or TCP (a dialled connection, each message behind its two-byte length).
template <class Socket>
base::Task<base::Result<Exchanged>> exchange(DnsClient client, std::vector<uint8_t> wire,
                                             uint16_t id, std::string server,
                                             std::shared_ptr<DnsCancel> cancel) {
  constexpr bool kUdp = std::is_same_v<Socket, udp::socket>;
  const std::string net = kUdp ? "udp" : "tcp";
  auto ex = co_await asio::this_coro::executor;
  auto g = std::make_shared<Guarded<Socket>>(ex, client.clock);
  const CancelHook<Socket> hook(cancel, g);
  if (g->cancelled || (cancel && cancel->Cancelled())) co_return base::Fail("context canceled");

  auto ep = endpointOf(server);
  if (!ep) co_return std::unexpected(ep.error());
  if (wire.size() < 12) co_return base::Fail("dns: query too short");
  const uint16_t upstream_id = randomID();
  putID(wire, upstream_id);
  boost::system::error_code ec;
  const auto start = Clock::now();
  if constexpr (kUdp) {
    if (auto st = connectUdp(*g, client, udp::endpoint(ep->first, ep->second), server); !st) {
      co_return std::unexpected(st.error());
    }
    // A cancel that came before the socket was in place found nothing to stop.
    if (g->cancelled) co_return base::Fail("context canceled");
    ec = sendDatagram(*g, wire);
    if (ec == asio::error::would_block) {
      arm(g, client.write_timeout);
      co_await g->socket.async_send(asio::buffer(wire),
                                    asio::redirect_error(asio::use_awaitable, ec));
      disarm(*g);
    }
  } else {
    arm(g, client.dial_timeout);
    co_await g->socket.async_connect(tcp::endpoint(ep->first, ep->second),
                                     asio::redirect_error(asio::use_awaitable, ec));
    disarm(*g);
    if (ec) co_return std::unexpected(failure(*g, "dial", net, server, ec));
    const std::vector<uint8_t> framed = lengthFramed(wire);
    arm(g, client.write_timeout);
    co_await asio::async_write(g->socket, asio::buffer(framed),
                               asio::redirect_error(asio::use_awaitable, ec));
    disarm(*g);
  }
  if (ec) co_return std::unexpected(failure(*g, "write", net, server, ec));

  std::vector<uint8_t> buf;
  bool listed = false;
  if constexpr (kUdp) {
    if (client.pool) listed = client.pool->impl->limits->Add(g, client.read_timeout, ex);
  }
  if (!listed) arm(g, client.read_timeout);
  for (;;) {
    if constexpr (kUdp) {
      // Waited for, then read: a read tried at once would only find the reply not there yet.
      co_await g->socket.async_wait(udp::socket::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (!receiveDatagram(*g, client.udp_size, buf, ec)) continue;
    } else {
      std::array<uint8_t, 2> len{};
      co_await asio::async_read(g->socket, asio::buffer(len),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        buf.resize(FrameLength(len.data()));
        co_await asio::async_read(g->socket, asio::buffer(buf),
                                  asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    if (ec) {
      disarm(*g);
      co_return std::unexpected(failure(*g, "read", net, server, ec));
    }
    auto reply = replyTo(wire, buf, upstream_id);
    if (!reply) {
      if constexpr (kUdp) continue;
      disarm(*g);
      co_return std::unexpected(reply.error());
    }
    disarm(*g);
    restoreID(*reply, buf, id);
    if constexpr (kUdp) {
      if (client.pool && g->Release()) client.pool->impl->Give(server, std::move(g->socket));
    }
    co_return Exchanged{std::move(*reply), Clock::now() - start, std::move(buf)};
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
  // Built apart from the co_await: its arguments are temporaries the compiler must not see
  // there.
  auto one = client.net == "tcp"
                 ? exchange<tcp::socket>(client, std::move(*wire), id, server, std::move(cancel))
                 : exchange<udp::socket>(client, std::move(*wire), id, server, std::move(cancel));
  // Over TCP, the exchange's time limit and cancel must not race its own socket calls. A caller
  // already on a strand (each TCP connection the server serves is) shares it with them; any other
  // caller gets a strand for the exchange alone. A UDP exchange needs none.
  if (client.net != "tcp" || ex.target<Strand>() != nullptr) co_return co_await std::move(one);
  Strand strand(ex);
  co_return co_await asio::co_spawn(strand, std::move(one), asio::use_awaitable);
}

}  // namespace tollgate::tunnel
