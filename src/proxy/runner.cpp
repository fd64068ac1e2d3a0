/*
 * Runs the proxy's serving side, from setting up its helpers to handing each accepted connection
 * to validation and then to the server mode. Run() prepares the jail, client registry, control
 * tasks and circuit breaker, waits for readiness, and passes one bundle of shared helpers down
 * through listening and accepting. That bundle is completed before the first accept and read-only
 * from then on. Accepting is done by one loop on shared threads or by one loop per connection
 * thread, each with its own share of the listening socket. The runner owns what the bundle points
 * to, so it must outlive its connections.
 */
#include "proxy/runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/blocking.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/thread_dump.h"
#include "netfilter/breaker.h"
#include "netfilter/ipset.h"
#include "netfilter/iptables.h"
#include "proxy/access_events.h"
#include "proxy/backend_dial.h"
#include "proxy/decoded_policy.h"
#include "proxy/netaddr.h"
#include "proxy/recheck.h"
#include "proxy/resolve.h"
#include "proxy/service_directory.h"
#include "proxy/socket_state.h"
#include "proxy/trial.h"

namespace tollgate::proxy {

namespace log = base::log;
namespace generic = asio::generic;
using boost::system::error_code;

namespace {

using StreamAcceptor = asio::basic_socket_acceptor<generic::stream_protocol>;

// The system's texts start lower-case in this agent's messages ("address already in use").
std::string errorText(const error_code& ec) {
  std::string text = ec.message();
  // std::tolower is undefined for negative char values, hence the cast to unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string errnoText(int err) {
  return errorText(error_code(err, boost::system::system_category()));
}

// Written by the serving code and read from elsewhere, so both sides take the lock. Get() returns
// a copy, which a later Set() cannot change under the reader.
class ListenStatus {
 public:
  void Set(std::string s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }
  std::string Get() const {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  mutable std::mutex mu_;
  std::string status_ = "CLOSED";
};

ListenStatus& listenStatus() {
  // Built on first use, so a query made before anything listens finds the initial "CLOSED".
  static ListenStatus status;
  return status;
}

// Puts the status back to "CLOSED" however the accept loop ends.
struct OpenWhileServing {
  OpenWhileServing() { listenStatus().Set("OPEN"); }
  ~OpenWhileServing() { listenStatus().Set("CLOSED"); }
};

// A connection from its accept to the end of its handling, which may outlast the task that
// accepted it: counted live all along, closed at the end.
struct LiveConnection {
  // Counted from construction, before validation, while `conn` is still null; it is filled in once
  // validation has succeeded.
  explicit LiveConnection(std::shared_ptr<healthCheck> h) : h_(std::move(h)) { h_->Inc(); }
  ~LiveConnection() {
    // Closed before the count drops, so the connection still counts as live while it is being
    // closed. A connection that failed validation has no `conn` to close.
    if (conn) (void)conn->Close();
    h_->Dec();
  }
  // A copy would lower the count twice for a single Inc().
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;
  std::shared_ptr<healthCheck> h_;
  OZKConnPtr conn;
};

// Counts the CPUs the calling thread may run on, not those of the machine: pinned to 2 of 16 it
// gives 2. If the mask cannot be read, the online count is used. The result is at least 1, since
// the rate limit is a multiple of it.
int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

// Serves the sockets that are not opened as TCP, which here are the unix ones. It keeps the
// defaults of the base class for AcceptTcp().
class AcceptorListener : public StreamListener {
 public:
  AcceptorListener(StreamAcceptor acc, std::string addr)
      : acc_(std::move(acc)), addr_(std::move(addr)) {}

  Task<std::pair<error_code, StreamSocket>> Accept(asio::any_io_executor conn_ex) override {
    // The new socket is bound to `conn_ex`, not to the acceptor's executor, and as_tuple turns a
    // failure into a value instead of an exception.
    auto [ec, sock] = co_await acc_.async_accept(conn_ex, asio::as_tuple(asio::use_awaitable));
    co_return std::pair<error_code, StreamSocket>(ec, std::move(sock));
  }
  std::string Addr() const override { return addr_; }
  void Close() override {
    error_code ec;
    acc_.close(ec);
  }

 private:
  StreamAcceptor acc_;
  std::string addr_;
};

// Sets the keep-alive options; the errno of the first the system refuses (the rest are then
// skipped), 0 when all are set.
int applyKeepalive(int fd, const KeepAliveSettings& s) {
  // With keep-alive off the socket is left as the system made it; nothing is switched off
  // explicitly.
  if (!s.keepAlive) return 0;
  // The options take whole seconds and the cast drops the rest: 1500 ms becomes 1, and anything
  // below a second becomes 0, which Linux refuses for the idle time and the interval.
  auto seconds = [](std::chrono::nanoseconds d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  const struct {
    int level;
    int name;
    int value;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, seconds(s.keepIdle)},
      {IPPROTO_TCP, TCP_KEEPINTVL, seconds(s.keepInterval)},
      {IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(s.keepCount)},
  };
  for (const auto& o : options) {
    if (::setsockopt(fd, o.level, o.name, &o.value, sizeof(o.value)) != 0) return errno;
  }
  return 0;
}

// From the accept on the connection is refused: closed at once. `logged` says that the reason
// goes to the error log as well.
template <class Socket>
std::unexpected<AcceptError> refuseAccepted(Socket& sock, std::string text, bool temporary = false,
                                            bool logged = true) {
  if (logged) log::Error("{}", text);
  log::Warn("PROXY closing connection: {}", text);
  error_code ignored;
  sock.close(ignored);
  // Moved last, because both log lines need the text. `temporary` tells acceptLoop whether to use
  // the growing back-off or the long pause.
  return std::unexpected(AcceptError{std::move(text), temporary});
}

// Accepts TCP connections straight into the sockets the connections keep.
class TcpAcceptorListener : public StreamListener {
 public:
  TcpAcceptorListener(tcp::acceptor acc, tcp protocol, std::string addr)
      : acc_(std::move(acc)), protocol_(protocol), addr_(std::move(addr)) {
    // The accept below asks without waiting; asio would do the same on its first wait.
    error_code ignored;
    acc_.native_non_blocking(true, ignored);
  }

  // Changes the TCP socket into the generic kind by moving its descriptor from one object to the
  // other, so that there is one owner at a time.
  Task<std::pair<error_code, StreamSocket>> Accept(asio::any_io_executor conn_ex) override {
    auto [ec, sock] = co_await AcceptTcp(conn_ex);
    StreamSocket out(conn_ex);
    if (ec) co_return std::pair<error_code, StreamSocket>(ec, std::move(out));
    // If this fails, `sock` still owns the descriptor and closes it on return.
    const auto protocol = sock.local_endpoint(ec).protocol();
    if (!ec) {
      const int fd = sock.release(ec);
      if (!ec) out.assign(generic::stream_protocol(protocol.family(), IPPROTO_TCP), fd, ec);
      // After release() neither object owns the descriptor, so a failed assign has to close it by
      // hand.
      if (ec && fd >= 0) ::close(fd);
    }
    co_return std::pair<error_code, StreamSocket>(ec, std::move(out));
  }
  bool AcceptsTcp() const override { return true; }
  // accept4() makes the socket non-blocking and close-on-exec as it accepts, where asio's accept
  // leaves the first to a call of its own; the listener's readiness is waited for only when no
  // connection is queued.
  Task<std::pair<error_code, tcp::socket>> AcceptTcp(asio::any_io_executor conn_ex) override {
    tcp::socket sock(conn_ex);
    for (;;) {
      // The peer address is not asked for here; OZKListener::Accept reads it from the socket.
      const int fd =
          ::accept4(acc_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        error_code ec;
        sock.assign(protocol_, fd, ec);
        if (ec) {
          ::close(fd);
        } else {
          MarkSoleDescriptor(sock);
          MarkNonBlocking(sock);
        }
        co_return std::pair<error_code, tcp::socket>(ec, std::move(sock));
      }
      const int err = errno;
      // As asio's accept: a connection aborted in the queue is skipped, not reported.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // Just an empty queue leads to the wait. Errors such as EMFILE go back to the caller, whose
      // pause keeps this loop from spinning.
      if (err != EAGAIN && err != EWOULDBLOCK) {
        co_return std::pair<error_code, tcp::socket>(
            error_code(err, boost::system::system_category()), std::move(sock));
      }
      // Readiness is a hint and not a promise: another share of the socket may take the connection
      // first. accept4() then reports EAGAIN and the loop comes back to this wait.
      auto [wec] =
          co_await acc_.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return std::pair<error_code, tcp::socket>(wec, std::move(sock));
    }
  }
  // Linux copies these options from the listening socket to the sockets accepted from it, so
  // setting them once here saves several calls per connection. On false, OZKListener sets them on
  // each accepted socket instead.
  bool SetInheritedOptions(const KeepAliveSettings& s) override {
    const int fd = acc_.native_handle();
    const int one = 1;
    return applyKeepalive(fd, s) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
  }
  // The copy names the same listening socket, so all shares draw from one queue and closing one
  // leaves the others accepting. A null result tells the caller that sharing failed.
  std::unique_ptr<StreamListener> Share(asio::any_io_executor ex) override {
    // A descriptor of its own: each reactor registers the socket under its descriptor.
    const int fd = ::fcntl(acc_.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    tcp::acceptor acc(ex);
    error_code ec;
    acc.assign(protocol_, fd, ec);
    // A failed assign leaves the descriptor without an owner.
    if (ec) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<TcpAcceptorListener>(std::move(acc), protocol_, addr_);
  }
  std::string Addr() const override { return addr_; }
  // Taken off its reactor before it is closed: the reactor takes a closed descriptor for gone from
  // its epoll set, which holds only while no share keeps the socket open, and a registration left
  // behind would wake that reactor for every connection.
  void Close() override {
    error_code ec;
    const int fd = acc_.release(ec);
    if (fd >= 0) ::close(fd);
  }
  // May follow an explicit Close(): release() then yields no valid descriptor, so nothing is
  // closed twice.
  ~TcpAcceptorListener() override { Close(); }

 private:
  tcp::acceptor acc_;
  // A bare descriptor does not tell asio its address family, so both assign() calls above need
  // this.
  const tcp protocol_;
  std::string addr_;
};

// Splits at the last colon, because an IPv6 address has colons of its own: "[::1]:443" gives host
// "[::1]", then "::1" without the brackets, and port 443. Host names are not looked up; the host
// must be an IP literal.
base::Result<tcp::endpoint> tcpEndpoint(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return base::Failf("address {}: missing port in address", address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return base::Failf("address {}: invalid IP address", address);
  unsigned long port = 0;
  try {
    port = std::stoul(address.substr(colon + 1));
  } catch (...) {
    return base::Failf("address {}: invalid port", address);
  }
  // Checked before the value is narrowed to 16 bits, where 65536 would turn into 0 and ask the
  // system for any free port.
  if (port > 65535) return base::Failf("address {}: invalid port", address);
  return tcp::endpoint(ip, static_cast<uint16_t>(port));
}

// panic.log: the last lines of a process whose listener vanished, never rotated.
class PanicFileWriter : public log::Writer {
 public:
  // Takes over the descriptor, which is closed by Close() or at the latest by the destructor.
  PanicFileWriter(int fd, std::string format) : fd_(fd), format_(std::move(format)) {}
  ~PanicFileWriter() override { Close(); }
  void LogWrite(const log::Record& record) override {
    if (fd_ < 0) return;
    std::string line = log::FormatRecord(format_, record);
    // write() may take just part of the line, so the loop goes on from where it stopped. An
    // interrupted call is repeated; on another error the rest of the line is dropped.
    for (size_t off = 0; off < line.size();) {
      ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      off += static_cast<size_t>(n);
    }
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    // The -1 makes a second Close() harmless, such as the destructor's, and turns later writes
    // into no-ops.
    fd_ = -1;
  }

 private:
  int fd_;
  std::string format_;
};

// Returns at most kPanicDumpLimit bytes. Lines are added while the text is below the limit and the
// overshoot is cut: were the limit 10, two lines of six characters would give 7, then 14, then 10
// bytes. `o.stackDump` replaces the real dump when it is set.
std::string stackDumpText(const WatchdogOptions& o) {
  std::vector<std::string> lines = o.stackDump ? o.stackDump() : base::ThreadDump();
  std::string out;
  for (const auto& l : lines) {
    if (out.size() >= kPanicDumpLimit) break;
    out += l;
    out += '\n';
  }
  if (out.size() > kPanicDumpLimit) out.resize(kPanicDumpLimit);
  return out;
}

// Refreshes the client registry's host facts on an address change and every period, until a
// value (or the close) of `stop`.
Task<void> hostAddressRefresher(ozkClientConfigMap& registry,
                                std::shared_ptr<base::Queue<bool>> stop, base::Queue<bool>* added,
                                base::Queue<bool>* removed, std::chrono::nanoseconds period,
                                base::ManualClock* clock) {
  // Nothing is sent to this queue, so waiting on it does not complete. It stands in for a queue
  // that is absent or closed, which lets the select below keep its four cases.
  base::Queue<bool> never;
  if (added == nullptr) added = &never;
  if (removed == nullptr) removed = &never;
  // Kept across address events, so frequent changes cannot push the periodic refresh back.
  auto next = base::SteadyNow(clock) + period;
  for (;;) {
    base::RecvCase<bool> stopped(*stop);
    base::RecvCase<bool> gone(*removed);
    base::RecvCase<bool> fresh(*added);
    // An overdue refresh gives a wait of zero and not a negative one.
    base::After tick(std::max<std::chrono::steady_clock::duration>(
                         next - base::SteadyNow(clock), std::chrono::steady_clock::duration{0}),
                     clock);
    // The result is the position in this argument list, and the case numbers below must follow any
    // change of order.
    size_t fired = co_await base::Select(stopped, tick, gone, fresh);
    switch (fired) {
      case 0:
        co_return;
      case 1:
        // Counted from the planned time, so delays do not add up: with a period of 60 s, a refresh
        // due at 60 s but handled at 63 s is followed by one due at 120 s.
        next += period;
        break;
      case 2:
        // A closed queue would be ready on each turn and spin the loop, so it is swapped for
        // `never`. Its closing is no address change, hence no refresh either.
        if (gone.closed()) {
          removed = &never;
          continue;
        }
        log::Info("One IP has been removed.");
        break;
      default:
        if (fresh.closed()) {
          added = &never;
          continue;
        }
        log::Info("New IP address has been detected.");
        break;
    }
    // Run on the blocking helper, because this coroutine shares its executor with other tasks. A
    // failure is logged and the loop goes on, so the next event tries again. `registry` is a
    // reference and has to outlive this task.
    auto st = co_await base::Blocking([&registry] { return registry.RefreshHostInfo(); });
    if (!st) log::Warn("PROXY refreshing host information: {}", st.error().message());
  }
}

}  // namespace

// --- keep-alive, connection IDs, status --------------------------------------------------------

void setTCPKeepalive(int fd, const KeepAliveSettings& s) {
  // A refused option is logged and the connection carries on without it.
  if (int err = applyKeepalive(fd, s); err != 0) {
    log::Error("PROXY {}", fmt::format("setsockopt: {}", errnoText(err)));
  }
}

std::string ConnectionIDs::Next() {
  // fetch_add returns the value before the addition, so a counter at 41 yields "cid-42". Relaxed
  // order is enough: the IDs must differ, but no other data is published through the counter.
  // After 4294967295 the 32-bit number starts again at 0.
  const uint32_t n = last_.fetch_add(1, std::memory_order_relaxed) + 1u;
  // The prefix takes 4 characters and a 32-bit number at most 10, so 16 suffice. to_chars writes
  // no terminator, which is why the string is built from the end pointer.
  char buf[16] = "cid-";
  auto r = std::to_chars(buf + 4, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

std::string NewID() {
  // One counter for the whole process, so the loops on different threads do not hand out the same
  // ID side by side.
  static ConnectionIDs ids;
  return ids.Next();
}

std::string ProxyListenStatus() { return listenStatus().Get(); }

// --- jail ---------------------------------------------------------------------------------------

base::Status initPunishment(netfilter::Manager& ipset, netfilter::IPTBLer& iptables,
                            bool visibility_only) {
  // In visibility mode neither the set nor the rule is made, and PunishmentAction leaves the set
  // alone to match.
  if (visibility_only) return {};
  // The set has to exist first, as iptables refuses a rule that matches on an unknown set.
  if (auto r = ipset.Create(kJailSet, "hash:ip"); !r.ok()) {
    return base::Failf("ipset create {} {}: {}", kJailSet, "hash:ip", r.error().message());
  }
  log::Info("Created the ORWICKJAIL ipset");
  // Inserted at the head of the chain with -I, so the drop comes before rules that are already
  // there. "src" compares the packet's source address with the set.
  auto r = iptables.Do({"-t", "filter", "-I", "ORWICK_INPUT", "-p", "tcp", "-m", "set",
                        "--match-set", kJailSet, "src", "-j", "DROP"});
  if (!r.ok()) return base::Failf("failed to add iptables rule {}", r.output);
  log::Info("created the ORWICKJAIL rule for the iptable");
  return {};
}

// Adding the name to the set is enough, since the rule from initPunishment is already in place.
// The set is of type hash:ip, so `name` must be an address.
base::Status PunishmentAction::WhenJailed(const std::string& name, netfilter::Jail&) {
  log::Info("{} is a badactor and is about to be jailed", name);
  if (visibilityOnly_) return {};
  return ipset_.Add(kJailSet, name).status;
}

// Taking the address out of the set lets its packets past the rule again; the rule itself stays.
base::Status PunishmentAction::WhenReleased(const std::string& name, netfilter::Jail&) {
  log::Info("{} is a badactor and is about to be released", name);
  if (visibilityOnly_) return {};
  return ipset_.Del(kJailSet, name).status;
}

// --- listener -----------------------------------------------------------------------------------

bool temporaryAcceptError(const error_code& ec) {
  // Error numbers have meaning just within their category: another category may use the same
  // number for something else.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
    // Shortages of descriptors, buffers or memory can pass as other connections end, so a retry
    // makes sense.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

Task<std::pair<error_code, tcp::socket>> StreamListener::AcceptTcp(asio::any_io_executor conn_ex) {
  // The default for listeners that do not accept TCP sockets directly. Ask AcceptsTcp() first.
  co_return std::pair<error_code, tcp::socket>(asio::error::operation_not_supported,
                                               tcp::socket(conn_ex));
}

base::Result<std::unique_ptr<StreamListener>> ListenStream(asio::any_io_executor ex,
                                                           const std::string& network,
                                                           const std::string& address) {
  auto failed = [&](const char* op, const error_code& ec) {
    return base::Failf("listen {} {}: {}: {}", network, address, op, errorText(ec));
  };
  error_code ec;
  // Any other network name is treated as TCP and needs an address of the form host:port.
  if (network == "unix") {
    generic::stream_protocol::endpoint ep(asio::local::stream_protocol::endpoint{address});
    StreamAcceptor acc(ex);
    acc.open(ep.protocol(), ec);
    if (ec) return failed("socket", ec);
    acc.bind(ep, ec);
    if (ec) return failed("bind", ec);
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed("listen", ec);
    return std::make_unique<AcceptorListener>(std::move(acc), address);
  }
  auto ep = tcpEndpoint(address);
  if (!ep) return base::Fail(ep.error());
  tcp::acceptor acc(ex);
  acc.open(ep->protocol(), ec);
  if (ec) return failed("socket", ec);
  // Lets the proxy bind again while old connections linger in TIME_WAIT. On Linux it still does
  // not allow a second bind to an address that another socket is listening on, and monitorListener
  // relies on that refusal.
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failed("setsockopt", ec);
  acc.bind(*ep, ec);
  if (ec) return failed("bind", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen", ec);
  // The address as bound: a port 0 names the one the system chose.
  std::string bound = address;
  if (auto local = acc.local_endpoint(ec); !ec) bound = EndpointText(local);
  return std::make_unique<TcpAcceptorListener>(std::move(acc), ep->protocol(), std::move(bound));
}

OZKListener::OZKListener(std::unique_ptr<StreamListener> listener, int kind,
                         KeepAliveSettings keep_alive)
    : listener_(std::move(listener)), kind_(kind), keepAlive_(keep_alive) {
  // Remembers whether accepted sockets come with their options set. When false, Accept() sets them
  // on each one.
  inherited_ = listener_->AcceptsTcp() && listener_->SetInheritedOptions(keepAlive_);
}

// The constructor sets the inherited options once more through the share, with the same values on
// the same socket. Null means that the underlying listener could not be shared.
std::unique_ptr<OZKListener> OZKListener::Share(asio::any_io_executor ex) const {
  auto shared = listener_->Share(std::move(ex));
  if (!shared) return nullptr;
  return std::make_unique<OZKListener>(std::move(shared), kind_, keepAlive_);
}

// `client` is optional and filled on the direct TCP path alone; in the other case it is left
// untouched, and ozkHandleConn asks the socket for the address.
Task<AcceptOutcome> OZKListener::Accept(asio::any_io_executor conn_ex,
                                        std::optional<tcp::endpoint>* client) {
  if (listener_->AcceptsTcp()) {
    auto [ec, sock] = co_await listener_->AcceptTcp(conn_ex);
    if (ec) {
      co_return std::unexpected(
          AcceptError{fmt::format("accept {}: {}", listener_->Addr(), errorText(ec)),
                      temporaryAcceptError(ec)});
    }
    // Asked of the socket, not taken from accept(): accept() names the peer even of a connection
    // the client reset in the queue, which only this call tells apart.
    error_code rec;
    auto peer = sock.remote_endpoint(rec);
    if (rec) {
      // The client reset the connection before it could be handed on: its own doing, like an
      // abort before the accept, so it gets the short back-off. Counted with the listener's own
      // faults it would let any client pause every accept for a minute.
      co_return refuseAccepted(sock, "PROXY accepted connection has no client address", true);
    }
    if (!inherited_) setAcceptedOptions(sock);
    if (client != nullptr) *client = peer;
    co_return std::move(sock);
  }
  auto [ec, sock] = co_await listener_->Accept(conn_ex);
  if (ec) {
    co_return std::unexpected(AcceptError{
        fmt::format("accept {}: {}", listener_->Addr(), errorText(ec)), temporaryAcceptError(ec)});
  }
  error_code lec;
  auto local = sock.local_endpoint(lec);
  // A local address that cannot be read becomes AF_UNSPEC and is refused with the rest: from here
  // on the descriptor has to belong to an IPv4 or IPv6 socket.
  const int family = lec ? AF_UNSPEC : local.protocol().family();
  if (family != AF_INET && family != AF_INET6) {
    co_return refuseAccepted(sock, "PROXY accepted connection is not a TCP connection");
  }
  error_code rec;
  (void)sock.remote_endpoint(rec);
  if (rec) co_return refuseAccepted(sock, "PROXY accepted connection has no client address", true);
  error_code release_ec;
  const int fd = sock.release(release_ec);
  if (release_ec || fd < 0) {
    log::Error("PROXY unable to get syscallconn");
    // The line above has already written to the error log, so `logged` is false and refuseAccepted
    // adds just its warning.
    co_return refuseAccepted(sock, errnoText(EINVAL), false, false);
  }
  tcp::socket out(conn_ex);
  error_code assign_ec;
  // The family given here must be that of the descriptor, which is why it was read before the
  // release.
  out.assign(family == AF_INET ? tcp::v4() : tcp::v6(), fd, assign_ec);
  if (assign_ec) {
    ::close(fd);
    co_return std::unexpected(AcceptError{errorText(assign_ec), false});
  }
  setAcceptedOptions(out);
  co_return std::move(out);
}

void OZKListener::setAcceptedOptions(tcp::socket& sock) const {
  setTCPKeepalive(sock.native_handle(), keepAlive_);
  // A small write behind an unacknowledged one (the TLS close alert after the last relayed
  // record) must not wait for the client's delayed acknowledgement.
  error_code nodelay_ec;
  sock.set_option(tcp::no_delay(true), nodelay_ec);
}

// Checks the listener by trying to listen on the same address. A refusal is the good outcome;
// success means that nobody holds the address any more, and the process is brought down with its
// stacks on record.
Task<void> monitorListener(std::string network, std::string address, WatchdogOptions o) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    co_await base::Sleep(o.period, o.clock);
    auto probe = ListenStream(ex, network, address);
    if (!probe) continue;  // the proxy's own listener still holds the address
    (*probe)->Close();
    probe->reset();

    // Collected before anything else is logged or closed.
    std::string dump = stackDumpText(o);
    if (!o.panicLogPath.empty()) {
      int fd = ::open(o.panicLogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
      if (fd >= 0) {
        // The writer owns the descriptor from here. It is added before the two error lines below
        // so that they reach the file; if the file cannot be opened, they go to the other log
        // outputs alone.
        log::Global().AddFilter("panic", log::Level::kInfo,
                                std::make_unique<PanicFileWriter>(fd, o.panicLogFormat));
      }
    }
    log::Error("Original listener on {}:{} somehow closed!", network, address);
    if (!dump.empty()) log::Error("Stack trace: {}", dump);
    log::Global().Close();
    // When `fatal` is set it replaces the crash. Should it return, the watch ends instead of
    // reporting the same loss again after the next period.
    if (o.fatal) {
      o.fatal("The listener got closed somehow");
      co_return;
    }
    base::PanicCrash("The listener got closed somehow");
  }
}

// --- runner -------------------------------------------------------------------------------------

ProxyRunner::ProxyRunner(ProxyRunnerOptions options) : o_(std::move(options)) {}

ProxyRunner::~ProxyRunner() = default;

Task<Status> ProxyRunner::Run(std::string listen, std::vector<CACertQueue*> cacertChan,
                              std::vector<ControlQueue*> proxyDataChan,
                              std::vector<DumpQueue*> dumpChan,
                              model::SecurityEventQueue* eventChan, bool requestLevelEvents,
                              ProxyRunSettings s) {
  // Index 0 of each list serves the client side and index 1 the server side; both are read below
  // without another check.
  if (proxyDataChan.size() != 2 || dumpChan.size() != 2 || cacertChan.size() != 2) {
    co_return base::Fail("invalid length of proxyDataChan, dumpChan, or cacertChan");
  }
  // These four are used without a null check further down. Others, such as `svcInfoer`, may be
  // null and are tested where they are needed.
  if (eventChan == nullptr || s.ready == nullptr || s.callback == nullptr ||
      s.trustScoreMap == nullptr) {
    co_return base::Fail("nil arg");
  }
  auto ex = co_await asio::this_coro::executor;
  ServerConfigMap& store = o_.serverStore ? *o_.serverStore : ozkServerConfigMap();
  store.SetCertGetter(s.getCerter);
  ServerHandlerTargets targets;
  targets.store = &store;
  targets.options.use_rsa = o_.useRSA;
  targets.options.max_client_cert_age = s.maxClientCertAge;
  // One library context for each thread that keeps connections of its own, even a lone one:
  // besides keeping each thread's locks to itself, a session context reads certificates faster
  // than the default context (see TlsLibraries).
  if (!o_.connExecutors.empty()) {
    if (auto libraries = TlsLibraries::Make(o_.connExecutors.size())) {
      // Copied before the move on the next line, because acceptLoop warms each thread's context
      // through this member.
      libraries_ = *libraries;
      targets.options.libraries = std::move(*libraries);
    } else {
      log::Warn("PROXY {}: TLS sessions share the default library context",
                libraries.error().message());
    }
  }

  netfilter::Manager& ipset = o_.ipset ? *o_.ipset : netfilter::DefaultManager();
  netfilter::IPTBLer& iptables = o_.iptables ? *o_.iptables : netfilter::DefaultIPTBL();
  const bool visibility = o_.visibilityOnly;
  auto init_punishment = [&ipset, &iptables, visibility] {
    return initPunishment(ipset, iptables, visibility);
  };
  auto punished = co_await base::Blocking(init_punishment);
  // A failure here does not stop the proxy; it goes on without a working jail.
  if (!punished) log::Error("badactor initialization error:{}", punished.error().message());

  netfilter::Rule rule{kJailMessage, o_.infractionCount};
  auto jail = netfilter::Jail::Make(
      ex, o_.sentenceTime, std::make_shared<PunishmentAction>(ipset, visibility), o_.clock);

  log::Info("starting tollgate proxy");
  if (o_.accessEvents != nullptr) o_.accessEvents->InitAccessEvents(ex);

  auto host_info = o_.hostInfo;
  // Capturing by reference is fine, as this frame waits for the call to finish.
  clientTLS_ = co_await base::Blocking(
      [&host_info, &s] { return ozkClientInitialize(host_info, s.ipAdded, s.ipRemoved); });

  // The refresher holds its own pointer to the queue, so it does not matter which side ends first.
  auto stop = std::make_shared<base::Queue<bool>>(0);
  base::Spawn(
      ex, "proxy host address refresher",
      hostAddressRefresher(*clientTLS_, stop, s.ipAdded, s.ipRemoved, o_.refreshPeriod, o_.clock));
  // From here every way out stops the refresher first.
  auto stopRefresher = [stop]() -> Task<void> { co_await stop->Send(true); };

  ozkClientConfigMap& registry = *clientTLS_;
  // Both control tasks start before the wait on `ready` below, so certificates and policy data can
  // be taken in while nothing is listening yet.
  base::Spawn(ex, "proxy client control",
              ozkClientTollgateHandler(registry, cacertChan[0], proxyDataChan[0], dumpChan[0]));
  base::Spawn(ex, "proxy server control",
              ozkServerTollgateHandler(cacertChan[1], proxyDataChan[1], dumpChan[1], targets));

  (void)co_await s.ready->Receive();

  netfilter::Config config;
  config.Mark = "0x40000000/0x40000000";
  config.OzkChain = "ORWICK_BREAKER";
  config.MaxFailures = 10;
  config.MaxFailureInterval = std::chrono::seconds(60);
  config.OpenDuration = std::chrono::seconds(30);
  netfilter::BreakerOptions breaker_options;
  breaker_options.visibility_only = visibility;
  breaker_options.iptables = o_.iptables;
  breaker_options.timers = o_.clock;
  auto made = co_await netfilter::Breaker::NewBreaker(ex, config, breaker_options);
  // Both parts are checked, since the breaker can be missing although the status is good; that
  // case gets an error text of its own below.
  if (!made.breaker || !made.status) {
    log::Error("Failed to create circuit breaker");
    co_await stopRefresher();
    if (!made.status) co_return made.status;
    co_return base::Fail("invalid breaker configuration");
  }

  OzkConnHelpers shared;
  shared.eventChan = eventChan;
  shared.requestLevelEvents = requestLevelEvents;
  shared.cb = s.callback;
  shared.breaker = made.breaker;
  shared.svcInfoer = s.svcInfoer;
  shared.ap = s.ap;
  shared.roleMap = s.roleMap;
  shared.trustScoreMap = s.trustScoreMap;
  shared.tokenRoles = s.tokenRoles;
  // Without bad_actor nobody is jailed: a burst of failed handshakes must not shut out the
  // proper clients behind the same address.
  if (o_.badActor) shared.jail = jail;
  shared.rule = rule;
  shared.provider = s.provider;
  shared.statsdClient = s.statsdClient;
  shared.persistCookie = s.persistCookie;
  shared.accessEvents = o_.accessEvents;
  shared.policies = &DecodedPolicies();
  shared.orgName = o_.orgName;
  // Owned by the runner because the bundle carries a plain pointer. It is built on the client
  // registry, so `clientTLS_` has to live at least as long.
  backendTLS_ = std::make_unique<BackendTLSContexts>(clientTLS_.get());
  shared.backendTLS = backendTLS_.get();
  shared.backendKeepIdle = backendKeepIdle();
  shared.relay = o_.relay;
  shared.handOffs = o_.handOffs;
  shared.httpBackendLog = o_.httpBackendLog;
  shared.clock = o_.clock;
  shared.handshakeTimeout = o_.handshakeTimeout;
  auto serving = ozkCommonListen(listen, std::move(shared));
  auto served = co_await std::move(serving);
  if (!served)
    std::fprintf(stderr, "error from common listen: %s\n", served.error().message().c_str());
  // Reached after a failed listen as well as after serving, so the refresher is stopped on both
  // ways out.
  co_await stopRefresher();
  co_return served;
}

// Parses the address, opens the listener, starts the watchdog and the destination tracker, then
// stays in the accept loop. A failure to parse or open is logged and returned.
Task<Status> ProxyRunner::ozkCommonListen(std::string listen, OzkConnHelpers shared) {
  if (listen.empty() || shared.eventChan == nullptr || shared.cb == nullptr ||
      shared.trustScoreMap == nullptr) {
    co_return base::Fail("invalid argument");
  }
  auto parsed = co_await base::Blocking([&listen] { return parseUnixOrTCPAddress(listen); });
  if (!parsed) {
    log::Error("PROXY error parsing listen address: {}", parsed.error().message());
    co_return base::Fail(parsed.error());
  }
  auto ex = co_await asio::this_coro::executor;
  auto opened = ListenStream(ex, parsed->network, parsed->address);
  if (!opened) {
    log::Error("PROXY error opening socket: {}", opened.error().message());
    co_return base::Fail(opened.error());
  }
  log::Info("PROXY listening: {}:{}", parsed->network, parsed->address);
  // Created once the socket is listening, so the early returns above leave the status at "CLOSED".
  OpenWhileServing open;
  OZKListener listener(std::move(*opened), kProxyListenerKind, o_.keepAlive);
  // Must come after the socket is open: the watchdog takes an address it can listen on itself for
  // a lost listener.
  if (o_.watchListener) {
    base::Spawn(ex, "proxy listener watchdog",
                monitorListener(parsed->network, parsed->address, o_.watchdog));
  }
  DstTrack::Cleanup cleanup;
  // In visibility mode the callback stays empty, in line with the jail, which makes no sets
  // either. Otherwise it keeps a plain pointer, and the ipset manager has to outlive the tracker.
  if (!o_.visibilityOnly) {
    netfilter::Manager* ipset = o_.ipset ? o_.ipset : &netfilter::DefaultManager();
    cleanup = [ipset](const std::string& key) { ipsetCleanup(*ipset, key); };
  }
  dstTrack_ = std::make_unique<DstTrack>(ex, kDstRemovalDelay, std::move(cleanup));
  shared.dstTrack = dstTrack_.get();
  co_await ozkCommonAccept(listener, std::move(shared));
  co_return Status{};
}

Task<void> ProxyRunner::ozkCommonAccept(OZKListener& listener, OzkConnHelpers shared) {
  if (shared.eventChan == nullptr || shared.cb == nullptr || shared.breaker == nullptr ||
      shared.dstTrack == nullptr || shared.trustScoreMap == nullptr) {
    log::Error("invalid argument");
    co_return;
  }
  // The limit grows with the CPUs: 8 of them give 160. The limiter, like the tarpit, belongs to
  // the runner and not to this frame, as connections hold plain pointers to it.
  limiter_ = std::make_unique<RateLimiter>(20 * processors(), std::chrono::seconds(1),
                                           std::chrono::seconds(120));
  shared.limiter = limiter_.get();
  // Built on the limiter, so it has to come second.
  tarpit_ = std::make_unique<Tarpit>(*limiter_, kMaxTarpitHeld, o_.clock);
  shared.tarpit = tarpit_.get();
  // Reads the fields set so far, so it must stay after them and before the move below. Without a
  // `now` the system clock is used.
  shared.recheck = std::make_shared<const RecheckDeps>(
      RecheckDepsOf(shared, shared.now ? shared.now : EventClock(std::chrono::system_clock::now)));
  // Complete from here on: every connection reads the one bundle, none writes it.
  const auto helpers = std::make_shared<const OzkConnHelpers>(std::move(shared));
  std::vector<std::shared_ptr<OZKListener>> shares;
  // All or nothing: if one thread gets no share, those already made are dropped and the single
  // loop below takes over.
  for (const auto& core : o_.connExecutors) {
    auto share = listener.Share(core);
    if (!share) {
      log::Warn("PROXY listener {} cannot be shared: connections run on the shared threads",
                listener.Addr());
      shares.clear();
      break;
    }
    shares.push_back(std::move(share));
  }
  // Also the path taken when no connection executors are configured.
  if (shares.empty()) {
    // Not owned: the caller keeps the listener for as long as this loop runs.
    auto loop = acceptLoop(std::shared_ptr<OZKListener>(std::shared_ptr<void>(), &listener),
                           helpers, false);
    co_await std::move(loop);
    co_return;
  }
  // The shares hold the socket open; waited on here as well, it would wake this thread for every
  // connection that one of them accepts.
  listener.Close();
  // Starts at 1, because loop 0 is awaited below. The last argument is the TLS slot, one above the
  // index: three executors use slots 1, 2 and 3.
  for (size_t i = 1; i < shares.size(); ++i) {
    base::Spawn(o_.connExecutors[i], fmt::format("proxy accept loop {}", i),
                acceptLoop(std::move(shares[i]), helpers, true, i + 1));
  }
  // Waiting for the first loop keeps the callers' frames alive, and with them the "OPEN" status
  // and the client registry's refresher.
  auto first = asio::co_spawn(
      o_.connExecutors[0], acceptLoop(std::move(shares[0]), helpers, true, 1), asio::use_awaitable);
  co_await std::move(first);
}

Task<void> ProxyRunner::acceptLoop(std::shared_ptr<OZKListener> listener,
                                   std::shared_ptr<const OzkConnHelpers> helpers,
                                   bool single_threaded, size_t tls_slot) {
  auto ex = co_await asio::this_coro::executor;
  if (single_threaded) {
    // Has to run on the thread that will serve this loop's connections, before the first of them
    // is accepted. A context that cannot be warmed up gives just a warning.
    TlsLibraries::BindThread(tls_slot);
    if (libraries_ && !libraries_->Warm(tls_slot)) {
      log::Warn("PROXY TLS library context {} was not warmed up", tls_slot);
    }
  }
  for (;;) {
    // Declared inside the outer loop, so each accepted connection resets the back-off to zero.
    std::chrono::nanoseconds delay{0};
    asio::any_io_executor strand;
    std::optional<tcp::socket> sock;
    std::optional<tcp::endpoint> client;
    while (!sock) {
      // Every connection's tasks run on a strand of its own, or on the one thread of this loop.
      strand = single_threaded ? ex : base::MakeStrand(ex);
      auto got = co_await listener->Accept(strand, &client);
      if (got) {
        sock.emplace(std::move(*got));
        break;
      }
      if (got.error().temporary) {
        // The first temporary error waits kFirstAcceptBackoff, the next ones two, four and eight
        // times that, until kMaxAcceptBackoff caps it.
        delay = delay == std::chrono::nanoseconds{0}
                    ? std::chrono::nanoseconds(kFirstAcceptBackoff)
                    : std::min<std::chrono::nanoseconds>(2 * delay, kMaxAcceptBackoff);
        log::Error("PROXY Accept error: {}; retrying in {}", got.error().message,
                   base::GoDuration(delay));
        co_await base::Sleep(delay, o_.clock);
        continue;
      }
      log::Error("PROXY Accept other error, retrying in 1 minute: {}", got.error().message);
      // Leaves `delay` as it is, so a temporary error after this pause goes on doubling from the
      // earlier value.
      co_await base::Sleep(kOtherAcceptErrorPause, o_.clock);
    }
    std::string id = NewID();
    // Built before `id` is moved into the task below.
    std::string name = "proxy connection " + id;
    // The task itself, not a lambda around it: a wrapper's frame would stay for the session.
    base::Spawn(strand, std::move(name),
                ozkHandleConn(helpers, std::move(id), std::move(*sock), client));
    // A thread that accepts a queue of connections at once would keep them all while the
    // others stand idle: it takes the next only after what is already queued on it.
    if (single_threaded) co_await asio::post(ex, asio::use_awaitable);
  }
}

// Back-end connections take their idle time from the client side's keepInterval, cut to whole
// seconds. With keep-alive off for clients a fixed interval applies, so back ends get a value
// either way.
std::chrono::seconds ProxyRunner::backendKeepIdle() const {
  return o_.keepAlive.keepAlive
             ? std::chrono::duration_cast<std::chrono::seconds>(o_.keepAlive.keepInterval)
             : kBackendKeepAliveInterval;
}

IntakeDeps ProxyRunner::intakeDeps(const std::shared_ptr<const OzkConnHelpers>& h) {
  IntakeDeps d;
  // Must pick the same store as Run(), because the server control task is given that one.
  d.populate.store = o_.serverStore ? o_.serverStore : &ozkServerConfigMap();
  d.populate.policies = &DecodedPolicies();
  d.populate.ap = h->ap;
  d.populate.failCache = &ozkFailCache();
  d.populate.trialCache = &ozkTrialCache();
  // Captures the clock alone and not `this`, so a manual clock also governs the waits during
  // intake.
  d.populate.sleep = [clock = o_.clock](std::chrono::nanoseconds p) -> Task<void> {
    co_await base::Sleep(p, clock);
  };
  // Without a service directory or a destination tracker `trialDial` stays unset.
  if (h->svcInfoer != nullptr && h->dstTrack != nullptr) {
    const auto keep_idle = backendKeepIdle();
    // `h` is captured by value to keep the bundle alive. The captures live in the closure and not
    // in the coroutine's frame, so the closure must outlast each dial started through it.
    d.populate.trialDial = [h, keep_idle](OZKConn& conn) -> Task<base::Status> {
      TrialDeps t;
      t.services = h->svcInfoer;
      t.dstTrack = h->dstTrack;
      t.dial = [h,
                keep_idle](const BackendDialRequest& r) -> Task<Result<std::shared_ptr<TcpConn>>> {
        // The request arrives const, so a copy is completed with provider, statsd and idle time.
        // The copy sits in this frame, which keeps the pointer passed below valid until the dial
        // ends.
        BackendDialRequest req = r;
        req.provider = h->provider;
        req.statsd = h->statsdClient.get();
        req.keepIdle = keep_idle;
        co_return co_await ozkDialServerBackend(&req);
      };
      co_return co_await TrialDial(conn, t);
    };
  }
  d.breaker = h->breaker;
  if (h->svcInfoer != nullptr) {
    d.svc = [dir = h->svcInfoer](const std::string& id) { return dir->GetSvcOIDC(id).first; };
  }
  d.helpers = h;
  return d;
}

Task<Result<Intake>> ProxyRunner::validateConn(const std::shared_ptr<const OzkConnHelpers>& helpers,
                                               const std::string& id, tcp::socket socket,
                                               const tcp::endpoint& remote) {
  // Stays in this frame until the validation has finished, which keeps the closures inside it
  // alive for that long.
  IntakeDeps deps = intakeDeps(helpers);
  deps.client = remote;
  // `o_.validate` takes the place of the standard validation when it is set, with the same
  // arguments.
  auto validation = o_.validate ? o_.validate(id, std::move(socket), deps)
                                : ozkValidateConnection(id, std::move(socket), deps);
  co_return co_await std::move(validation);
}

Task<void> ProxyRunner::ozkHandleConn(std::shared_ptr<const OzkConnHelpers> helpers, std::string id,
                                      tcp::socket socket, std::optional<tcp::endpoint> client) {
  tcp::endpoint remote;
  // The address read at accept time is preferred; the socket is asked just when the listener did
  // not supply one. If that fails, returning closes the socket.
  if (client) {
    remote = *client;
  } else {
    error_code ec;
    remote = socket.remote_endpoint(ec);
    if (ec) {
      log::Error("[{}] client address is nil", id);
      co_return;
    }
  }
  // Tested first to spare building the address text for each connection when info lines are off.
  if (log::Global().Enabled(log::Level::kInfo)) {
    log::Info("PROXY [{}] accepted connection from {}", id, EndpointText(remote));
  }
  // Created before validation, so a connection that is still being validated already counts as
  // live.
  auto live = std::make_shared<LiveConnection>(healthCheck_);
  auto validation = validateConn(helpers, id, std::move(socket), remote);
  auto in = co_await std::move(validation);
  // The socket was moved into the validation, so there is nothing to close here. `live` goes with
  // this frame and lowers the count.
  if (!in) {
    log::Warn("PROXY [{}] validate connection: {}", id, in.error().message());
    log::Info("PROXY [{}] closed connection", id);
    co_return;
  }
  // Set before `live` is moved away. From then on the intake holds the connection: whoever drops
  // the last reference closes it and lowers the count, be it the server mode or, with none set,
  // this frame on return.
  live->conn = in->conn;
  in->hold = std::move(live);
  if (o_.serverMode) {
    // A relayed session may go on after the handling's task, holding the intake; nothing of
    // this frame waits beside it.
    auto handling = o_.serverMode(std::move(*in));
    co_await std::move(handling);
  }
}

}  // namespace tollgate::proxy
