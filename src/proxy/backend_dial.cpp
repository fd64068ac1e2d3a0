/*
 * Opens the proxy's connection to a service's backend, in plain TCP or wrapped in TLS, and keeps
 * the records that go with it. DialBackendAndRecord picks an address, GetBackendAddrDialer turns
 * it into a dial target with an optional socket mark when the service sits behind a connector,
 * DialBackend connects under one deadline, and possiblyEncryptBackend runs the TLS handshake.
 * Names behind a connector are resolved by a DNS server at the connector's tunnel address, not by
 * the system resolver. Failures travel as values rather than exceptions. Once a dial has
 * succeeded, its records are taken back with BackendRecordDel.
 */
#include "proxy/backend_dial.h"

// ldns defines bool, true and false as macros unless the standard header came first; in a unity
// batch they would reach every source after this one. Its own block, so that sorting includes
// never puts it after ldns.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)

#include <fmt/format.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>

#include "base/log.h"
#include "proxy/backend_name.h"
#include "proxy/socket_state.h"

namespace tollgate::proxy {

namespace log = base::log;
namespace ip = asio::ip;
using namespace asio::experimental::awaitable_operators;
using udp = ip::udp;

namespace {

// Errors arrive as the first element of a tuple instead of being thrown. In the `||` races below
// this also means that an operation ending in an error still counts as finished and wins, where an
// exception would leave the race waiting for the other side.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

base::Result<uint16_t> parsePort(const std::string& port) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The whole text must be digits: "80x" stops before the end, "+80" and " 80" do not parse, and
  // "70000" parses but exceeds 65535. Port "0" passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || v > 65535) {
    return base::Fail(
        fmt::format("failed to parse port {}: strconv.Atoi: parsing \"{}\": "
                    "invalid syntax",
                    port, port));
  }
  return static_cast<uint16_t>(v);
}

std::string endpointText(const tcp::endpoint& ep) { return EndpointText(ep); }

// The first octet of an IPv4 address behind a translating connector with index n.
base::Result<ip::address_v4> natAddress(const ip::address& target, uint32_t n,
                                        const std::string& connector) {
  if (!target.is_v4())
    return base::Fail(fmt::format("remote IP {} is not ipv4", target.to_string()));
  auto bytes = target.to_v4().to_bytes();
  uint8_t first = bytes[0];
  if (first == 10) {
    bytes[0] = static_cast<uint8_t>((2 * n) & 0xff);
  } else if (first == 172 || first == 192) {
    bytes[0] = static_cast<uint8_t>((2 * n + 1) & 0xff);
  } else {
    return base::Fail(fmt::format("no nat address for target {}, byte {}, connector {}",
                                  target.to_string(), first, connector));
  }
  return ip::address_v4(bytes);
}

// One DNS exchange: the answer's addresses of `type`, or the failure.
struct DnsAnswer {
  std::vector<ip::address> addrs;
  // Makes askConnectorDNS repeat the question over TCP.
  bool truncated = false;
  // The server's response code. A refusal such as NXDOMAIN still parses as an answer; lookupHost
  // turns it into an error.
  int rcode = 0;
};

base::Result<std::vector<uint8_t>> packQuery(const std::string& fqdn, ldns_rr_type type,
                                             uint16_t id) {
  ldns_rdf* name = ldns_dname_new_frm_str(fqdn.c_str());
  if (!name) return base::Fail(fmt::format("invalid host name {}", fqdn));
  // The packet takes over `name` without copying it, so ldns_pkt_free below releases both. The
  // recursion flag asks the server to follow the name to its end itself.
  ldns_pkt* pkt = ldns_pkt_query_new(name, type, LDNS_RR_CLASS_IN, LDNS_RD);
  if (!pkt) return base::Fail("out of memory");
  ldns_pkt_set_id(pkt, id);
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_status st = ldns_pkt2wire(&wire, pkt, &size);
  ldns_pkt_free(pkt);
  if (st != LDNS_STATUS_OK) return base::Fail(ldns_get_errorstr_by_id(st));
  // ldns allocated `wire`; the bytes are copied into a vector so that the buffer can be freed here
  // and callers own plain memory.
  std::vector<uint8_t> out(wire, wire + size);
  LDNS_FREE(wire);
  return out;
}

base::Result<DnsAnswer> parseAnswer(const uint8_t* data, size_t size, uint16_t id,
                                    ldns_rr_type type) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, data, size) != LDNS_STATUS_OK) return base::Fail("malformed DNS answer");
  DnsAnswer out;
  if (ldns_pkt_id(pkt) != id) {
    ldns_pkt_free(pkt);
    // exchangeUDP compares this exact text to recognise a stray datagram. Changing it here alone
    // would make a stray datagram end the lookup.
    return base::Fail("DNS answer for another query");
  }
  out.truncated = ldns_pkt_tc(pkt);
  out.rcode = ldns_pkt_get_rcode(pkt);
  // The list holds copies of the matching records and is null when there are none, hence the check
  // in the loop and the deep free separate from the packet's. Filtering by type also drops the
  // CNAME records that may precede the addresses.
  ldns_rr_list* rrs = ldns_pkt_rr_list_by_type(pkt, type, LDNS_SECTION_ANSWER);
  for (size_t i = 0; rrs && i < ldns_rr_list_rr_count(rrs); ++i) {
    ldns_rdf* rdf = ldns_rr_rdf(ldns_rr_list_rr(rrs, i), 0);
    if (!rdf) continue;
    const uint8_t* b = ldns_rdf_data(rdf);
    // The size check comes before the bytes are read at fixed positions; a record of another
    // length is skipped, not reported.
    if (type == LDNS_RR_TYPE_A && ldns_rdf_size(rdf) == 4) {
      out.addrs.emplace_back(ip::address_v4({b[0], b[1], b[2], b[3]}));
    } else if (type == LDNS_RR_TYPE_AAAA && ldns_rdf_size(rdf) == 16) {
      ip::address_v6::bytes_type bytes;
      std::copy(b, b + 16, bytes.begin());
      out.addrs.emplace_back(ip::address_v6(bytes));
    }
  }
  ldns_rr_list_deep_free(rrs);
  ldns_pkt_free(pkt);
  return out;
}

uint16_t queryID() {
  uint16_t id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  return id;
}

// Connecting the socket makes the kernel deliver only datagrams from this server. There is no
// timeout here: if no answer comes, the receive loop waits until the race in
// ResolveServerHostnameWithConnector cancels it.
Task<Result<DnsAnswer>> exchangeUDP(const udp::endpoint& server, const std::vector<uint8_t>& q,
                                    uint16_t id, ldns_rr_type type) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(server.protocol(), ec);
  if (!ec) sock.connect(server, ec);
  if (ec)
    co_return base::Fail(fmt::format("dial udp {}: {}",
                                     EndpointText(tcp::endpoint(server.address(), server.port())),
                                     ec.message()));
  auto [wec, n] = co_await sock.async_send(asio::buffer(q), kTuple);
  if (wec) co_return base::Fail(fmt::format("write udp: {}", wec.message()));
  // No UDP datagram is longer than this, so a receive never cuts an answer short.
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto [rec, got] = co_await sock.async_receive(asio::buffer(buf), kTuple);
    if (rec) co_return base::Fail(fmt::format("read udp: {}", rec.message()));
    auto answer = parseAnswer(buf.data(), got, id, type);
    // Stray datagrams are not the answer; keep waiting for it.
    if (!answer && answer.error().message() == "DNS answer for another query") continue;
    co_return answer;
  }
}

Task<Result<DnsAnswer>> exchangeTCP(const tcp::endpoint& server, const std::vector<uint8_t>& q,
                                    uint16_t id, ldns_rr_type type) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto [cec] = co_await sock.async_connect(server, kTuple);
  if (cec)
    co_return base::Fail(fmt::format("dial tcp {}: {}", EndpointText(server), cec.message()));
  // DNS over TCP: the message behind its two-byte length.
  std::vector<uint8_t> msg(q.size() + 2);
  // The length goes high byte first: a query of 300 bytes is announced as 1 and 44. The answer's
  // length is read back the same way below, 1 * 256 + 44 = 300.
  msg[0] = static_cast<uint8_t>(q.size() >> 8);
  msg[1] = static_cast<uint8_t>(q.size() & 0xff);
  std::memcpy(msg.data() + 2, q.data(), q.size());
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(msg), kTuple);
  if (wec) co_return base::Fail(fmt::format("write tcp: {}", wec.message()));
  uint8_t len[2];
  auto [lec, ln] = co_await asio::async_read(sock, asio::buffer(len), kTuple);
  if (lec) co_return base::Fail(fmt::format("read tcp: {}", lec.message()));
  std::vector<uint8_t> buf((static_cast<size_t>(len[0]) << 8) | len[1]);
  auto [rec, rn] = co_await asio::async_read(sock, asio::buffer(buf), kTuple);
  if (rec) co_return base::Fail(fmt::format("read tcp: {}", rec.message()));
  co_return parseAnswer(buf.data(), buf.size(), id, type);
}

// One question, over UDP and again over TCP when the answer is truncated.
Task<Result<DnsAnswer>> askConnectorDNS(const std::string& cid, const ip::address& server,
                                        uint16_t port, const std::string& fqdn, ldns_rr_type type) {
  // One ID and one packed query serve both transports; parseAnswer checks either answer against
  // the same ID.
  uint16_t id = queryID();
  auto q = packQuery(fqdn, type, id);
  if (!q) co_return base::Fail(q.error());
  const std::string at = fmt::format("{}:{}", server.to_string(), port);
  log::Info("PROXY [{}] dialing DNS server at {}:53 for {},{}", cid, server.to_string(), "udp", at);
  auto answer = co_await exchangeUDP(udp::endpoint(server, port), *q, id, type);
  // Only truncation leads to TCP. A failed UDP exchange is logged and returned without a second
  // attempt.
  if (answer && !answer->truncated) co_return answer;
  if (!answer) {
    log::Error("PROXY [{}] {}", cid, answer.error().message());
    co_return answer;
  }
  log::Info("PROXY [{}] dialing DNS server at {}:53 for {},{}", cid, server.to_string(), "tcp", at);
  answer = co_await exchangeTCP(tcp::endpoint(server, port), *q, id, type);
  if (!answer) log::Error("PROXY [{}] {}", cid, answer.error().message());
  co_return answer;
}

Task<Result<std::vector<ip::address>>> lookupHost(const std::string& cid, const ip::address& server,
                                                  uint16_t port, const std::string& fqdn) {
  std::vector<ip::address> addrs;
  // AAAA is asked only when the A question was answered without error but gave no address. An
  // error or a refusing response code for A ends the lookup at once. If both answers are empty the
  // result is an empty list and not an error, which the caller must check.
  for (ldns_rr_type type : {LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA}) {
    auto answer = co_await askConnectorDNS(cid, server, port, fqdn, type);
    if (!answer) {
      co_return base::Fail(
          fmt::format("lookup {} on {}:{}: {}", fqdn, server.to_string(), port, answer.error()));
    }
    if (answer->rcode == LDNS_RCODE_NXDOMAIN) {
      co_return base::Fail(
          fmt::format("lookup {} on {}:{}: no such host", fqdn, server.to_string(), port));
    }
    if (answer->rcode != LDNS_RCODE_NOERROR) {
      co_return base::Fail(
          fmt::format("lookup {} on {}:{}: server misbehaving", fqdn, server.to_string(), port));
    }
    addrs.insert(addrs.end(), answer->addrs.begin(), answer->addrs.end());
    // IPv4 first: translating connectors take nothing else.
    if (!addrs.empty()) break;
  }
  co_return addrs;
}

// A silent peer is given up after about the idle time plus the interval times the number of
// probes. The results of the calls are not read, so an option the system refuses does not stop the
// dial.
void setKeepAlive(tcp::socket& s, std::chrono::seconds idle) {
  int fd = s.native_handle();
  int on = 1;
  int idle_s = static_cast<int>(idle.count());
  int interval = static_cast<int>(kBackendKeepAliveInterval.count());
  int probes = kBackendKeepAliveProbes;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Reads errno, so it must come directly after the failed call, before anything else can overwrite
// it.
boost::system::error_code lastError() {
  return boost::system::error_code(errno, boost::system::system_category());
}

// A socket of asio's that is non-blocking from its start and the reactor's alone, so that
// neither the first operation nor the close costs a call of its own.
void openNonBlocking(tcp::socket& sock, const tcp& protocol, boost::system::error_code& ec) {
  const int fd =
      ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec = lastError();
    return;
  }
  // The descriptor belongs to this function until assign succeeds, which is why a failure closes
  // it by hand. Afterwards `sock` owns it and closes it.
  sock.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  MarkSoleDescriptor(sock);
  MarkNonBlocking(sock);
}

// The connect of a non-blocking socket, its outcome read once the socket is writable: asio's
// own asks poll() first whether it is done, which the readiness already says.
Task<boost::system::error_code> connectSocket(tcp::socket& sock, const tcp::endpoint& ep) {
  // Needs a socket that is already non-blocking, as openNonBlocking makes it; otherwise connect
  // would hold up the thread and every coroutine on it.
  const int fd = sock.native_handle();
  if (::connect(fd, static_cast<const sockaddr*>(ep.data()), static_cast<socklen_t>(ep.size())) ==
      0) {
    co_return boost::system::error_code();
  }
  // A TCP connect short of local ports says EAGAIN; asio names it as below.
  if (errno == EAGAIN) co_return asio::error::no_buffer_space;
  // EINPROGRESS is the normal course: the handshake is under way and the socket becomes writable
  // when it ends, in success or failure.
  if (errno != EINPROGRESS) co_return lastError();
  auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, kTuple);
  if (wec) co_return wec;
  // Writability does not tell the two apart; SO_ERROR does. It is 0 for an established connection,
  // which makes the returned code false, and otherwise holds the reason, such as ECONNREFUSED.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) co_return lastError();
  co_return boost::system::error_code(err, boost::system::system_category());
}

// The error kind lets callers tell an expired deadline from a refused connection without reading
// the text.
base::Error dialTimeout(const BackendDialer& d) {
  return base::Error(fmt::format("dial tcp {}: i/o timeout", d.address), base::ErrorKind::kTimeout);
}

// Connects to the first endpoint that takes the connection, until `until`: the timer's
// callback cancels the attempt running then.
Task<Result<std::shared_ptr<TcpConn>>> connectEndpoints(
    const BackendDialer& d, const std::string& cid, const std::vector<tcp::endpoint>& eps,
    std::chrono::steady_clock::time_point until) {
  auto ex = co_await asio::this_coro::executor;
  struct Attempt {
    tcp::socket* sock = nullptr;  // the socket connecting now; null between attempts
    bool expired = false;
  };
  // Shared with the timer's callback, which may still be run after this coroutine's frame is gone.
  // Nothing locks it, so the callback and the coroutine must not run at the same time on different
  // threads.
  auto attempt = std::make_shared<Attempt>();
  asio::steady_timer deadline(ex, until);
  deadline.async_wait([attempt](const boost::system::error_code& ec) {
    if (ec) return;
    // The flag is needed besides the cancel: the deadline may pass between two attempts, when
    // there is no socket to cancel, and the loop must then stop before the next endpoint.
    attempt->expired = true;
    if (attempt->sock != nullptr) attempt->sock->cancel();
  });
  // However this ends, the callback finds no socket of this frame.
  struct Disarm {
    asio::steady_timer& timer;
    Attempt& attempt;
    // `disarm` is declared after the timer and the attempt, so it runs before either of them is
    // destroyed, on each co_return and also when the coroutine itself is destroyed while waiting.
    ~Disarm() {
      attempt.sock = nullptr;
      timer.cancel();
    }
  } disarm{deadline, *attempt};
  // Reported when the endpoint list is empty; otherwise each failed attempt replaces it, and the
  // final error names the last one only.
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& ep : eps) {
    if (attempt->expired) co_return base::Fail(dialTimeout(d));
    tcp::socket sock(ex);
    boost::system::error_code ec;
    openNonBlocking(sock, ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    // The mark has to be set before the connect, since it takes part in routing from the first
    // packet on. If setting it fails, that is logged and the dial goes on.
    if (d.mark) {
      int fd = sock.native_handle();
      uint32_t mark = *d.mark;
      log::Info("about to call Setsockopt with mark=0x{:x}, fd={}, int(fd)={}", mark, fd, fd);
      if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        log::Error("PROXY [{}] failed Setsockopt SO_MARK: {}", cid, std::strerror(errno));
      } else {
        log::Info("PROXY [{}] did Setsockopt SO_MARK", cid);
      }
    }
    setKeepAlive(sock, d.keepIdle);
    // Relayed writes go out as they come, never held back for the backend's acknowledgement.
    sock.set_option(tcp::no_delay(true), ec);
    // Published only while the connect is pending, so the callback can never cancel a socket that
    // has been moved into a TcpConn or destroyed at the end of the loop body.
    attempt->sock = &sock;
    auto cec = co_await connectSocket(sock, ep);
    attempt->sock = nullptr;
    // Checked before the connect's own result: a cancelled wait would otherwise be reported as an
    // aborted operation and the next endpoint tried. A connection completed just as the deadline
    // passed is dropped as well.
    if (attempt->expired) co_return base::Fail(dialTimeout(d));
    if (!cec) co_return std::make_shared<TcpConn>(std::move(sock), ep);
    last = cec;
  }
  co_return base::Fail(fmt::format("dial tcp {}: connect: {}", d.address, last.message()));
}

}  // namespace

Task<Result<BackendDialer>> GetBackendAddrDialer(const BackendDialRequest& r) {
  BackendDialer d;
  d.keepIdle = r.keepIdle;
  const std::string& cid = r.ConnectionID;
  if (!r.ServerBackAddress.empty() && r.ServerBackAddress != r.ServerAddress) {
    d.address = r.ServerBackAddress;
    log::Info("PROXY [{}] service spec {} says to forward to {} instead of {}", cid, r.ServiceID,
              r.ServerBackAddress, r.ServerAddress);
  } else {
    d.address = r.ServerAddress;
    log::Info("PROXY [{}] service spec {} says to forward to {}", cid, r.ServiceID, d.address);
  }
  // Without a connector the address is passed on as written. It may still hold a host name, which
  // DialBackend then gives to the system resolver.
  if (!r.SvcInfo || r.SvcInfo->Spec.Backend.ConnectorName.empty()) co_return d;

  const std::string& connector = r.SvcInfo->Spec.Backend.ConnectorName;
  // The two kinds of connector are told apart differently. Those with a NAT index share one mark
  // and differ in the rewritten address; those with a GRE index keep the address and get a mark of
  // their own, so index 4 gives kConnectorMark + 4. A NAT index takes precedence.
  std::optional<uint32_t> nat =
      r.provider ? r.provider->ConnectorNatIndex(connector) : std::nullopt;
  if (nat) {
    d.mark = kConnectorMark;
  } else if (auto gre = r.provider ? r.provider->ConnectorGreIndex(connector) : std::nullopt) {
    d.mark = kConnectorMark + *gre;
  } else {
    co_return base::Fail(fmt::format("no index for connector {}", connector));
  }

  auto hp = SplitHostPort(d.address);
  if (!hp) co_return base::Fail(hp.error());
  log::Info("PROXY [{}] host={} port={}", cid, hp->host, hp->port);
  // `provider` cannot be null here, because an index was obtained from it above.
  auto tunnel_ip = r.provider->ConnectorTunnelIP(connector);
  if (!tunnel_ip) {
    co_return base::Fail(
        fmt::format("no tunnel IP for connector name {}: {}", connector, tunnel_ip.error()));
  }

  tcp::endpoint target;
  bool translate = false;
  boost::system::error_code ec;
  // The host can take three forms: an IP address, the connector's own name, which stands for its
  // tunnel IP, or any other name, which is looked up through the connector. In the first and last
  // the target may lie behind the connector and need translation; the tunnel IP itself never does.
  auto host_ip = ip::make_address(hp->host, ec);
  if (!ec) {
    auto port = parsePort(hp->port);
    if (!port) co_return base::Fail(fmt::format("address {}: invalid port", d.address));
    target = tcp::endpoint(host_ip, *port);
    log::Info("PROXY [{}] remote TCP address {}", cid, endpointText(target));
    if (hp->host == *tunnel_ip) {
      log::Info("PROXY [{}] does not need NAT: host equals tunnel IP", cid);
    } else {
      log::Info("PROXY [{}] needs NAT: host does not equal tunnel IP {}", cid, *tunnel_ip);
      translate = true;
    }
  } else if (hp->host == connector) {
    auto tip = ip::make_address(*tunnel_ip, ec);
    if (ec) co_return base::Fail(fmt::format("not an IP address: {}", *tunnel_ip));
    auto port = parsePort(hp->port);
    if (!port) co_return base::Fail(port.error());
    target = tcp::endpoint(tip, *port);
    log::Info("PROXY [{}] does not need NAT: remote TCP address {}", cid, endpointText(target));
  } else {
    auto resolved = co_await ResolveServerHostnameWithConnector(
        hp->host, hp->port, connector, *tunnel_ip, cid, r.provider, r.dnsPort);
    if (!resolved) co_return base::Fail(resolved.error());
    target = *resolved;
    log::Info("PROXY [{}] needs NAT: {}:{} resolved to {}", cid, hp->host, hp->port,
              endpointText(target));
    translate = true;
  }
  // From here on the address is numeric, so DialBackend does no lookup of its own for a
  // connector's target.
  d.address = endpointText(target);
  if (translate && nat) {
    auto rewritten = natAddress(target.address(), *nat, connector);
    if (!rewritten) co_return base::Fail(rewritten.error());
    std::string next = endpointText(tcp::endpoint(*rewritten, target.port()));
    log::Info("PROXY [{}] NAT-ing {} to {}, connector {}", cid, target.address().to_string(), next,
              connector);
    d.address = next;
  }
  co_return d;
}

Task<Result<tcp::endpoint>> ResolveServerHostnameWithConnector(
    const std::string& host, const std::string& port, const std::string& /*connector*/,
    const std::string& dns_server, const std::string& connection_id,
    const ConnectorLookup* /*provider*/, uint16_t dns_port) {
  log::Info("PROXY [{}] DNS server address {}", connection_id, dns_server);
  boost::system::error_code ec;
  auto server = ip::make_address(dns_server, ec);
  if (ec) co_return base::Fail(fmt::format("not an IP address: {}", dns_server));
  // The final dot makes the name absolute: "db.corp" is asked as "db.corp.", and a name that
  // already ends in a dot is left alone.
  std::string fqdn = host.ends_with('.') ? host : host + ".";

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, kConnectorDNSTimeout);
  // One timer covers the whole lookup: the A and AAAA questions and any repeat over TCP. Index 1
  // means the timer finished first and the lookup was cancelled; a failed lookup comes back under
  // index 0 as a value.
  auto raced = co_await (lookupHost(connection_id, server, dns_port, fqdn) ||
                         timer.async_wait(kTuple));
  if (raced.index() == 1) {
    std::string err = fmt::format("lookup {} on {}:{}: i/o timeout", fqdn, dns_server, dns_port);
    log::Error("PROXY [{}] {}", connection_id, err);
    co_return base::Fail(err);
  }
  auto addrs = std::get<0>(std::move(raced));
  if (!addrs) {
    log::Error("PROXY [{}] {}", connection_id, addrs.error().message());
    co_return base::Fail(addrs.error());
  }
  log::Info("PROXY [{}] resolved {} to {}", connection_id, host, [&] {
    std::string out = "[";
    for (size_t i = 0; i < addrs->size(); ++i) out += (i ? " " : "") + (*addrs)[i].to_string();
    return out + "]";
  }());
  if (addrs->empty()) co_return base::Fail("resolver returned zero addresses for host");
  auto p = parsePort(port);
  if (!p) co_return base::Fail(p.error());
  // The first address decides and the others are not tried. It is an IPv4 one whenever the server
  // gave any.
  tcp::endpoint ep(addrs->front(), *p);
  log::Info("PROXY [{}] remote TCP address {}", connection_id, endpointText(ep));
  co_return ep;
}

Task<Result<std::shared_ptr<TcpConn>>> DialBackend(const BackendDialer& d,
                                                   const std::string& connection_id) {
  // Fixed once, before the lookup, so that resolving and all connection attempts share the same
  // allowance: with a timeout of 10 seconds, a lookup that takes 4 leaves 6 for connecting.
  const auto until = std::chrono::steady_clock::now() + d.timeout;
  auto hp = SplitHostPort(d.address);
  if (!hp) co_return base::Fail(fmt::format("dial tcp {}: {}", d.address, hp.error()));
  std::vector<tcp::endpoint> eps;
  boost::system::error_code ec;
  auto addr = ip::make_address(hp->host, ec);
  if (!ec) {
    auto port = parsePort(hp->port);
    if (!port) co_return base::Fail(fmt::format("dial tcp {}: unknown port", d.address));
    eps.emplace_back(addr, *port);
  } else {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, until);
    // The timer's wait ends cancelled after every lookup in time, as a value rather than a
    // thrown error.
    auto raced = co_await (resolver.async_resolve(hp->host, hp->port, kTuple) ||
                           timer.async_wait(kTuple));
    if (raced.index() == 1) co_return base::Fail(dialTimeout(d));
    auto [rec, results] = std::get<0>(std::move(raced));
    if (rec) co_return base::Fail(fmt::format("dial tcp: lookup {}: {}", hp->host, rec.message()));
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
  co_return co_await connectEndpoints(d, connection_id, eps, until);
}

Task<Result<std::shared_ptr<TcpConn>>> OzkDialServerBackendNonTrans(const BackendDialRequest& r) {
  // Runs once for a failed dial, whether the address or the connect failed. Without a service ID
  // the error is counted under "none".
  auto count_error = [&] {
    if (r.statsd) (void)r.statsd->ErrorsAdd(r.ServiceID.empty() ? "none" : r.ServiceID, 1);
  };
  auto d = co_await GetBackendAddrDialer(r);
  if (!d) {
    count_error();
    co_return base::Fail(d.error());
  }
  auto conn = co_await DialBackend(*d, r.ConnectionID);
  if (!conn) count_error();
  co_return conn;
}

// Rejects a null request before it is dereferenced. The request is not copied, so it must stay
// alive until the awaited dial has finished.
Task<Result<std::shared_ptr<TcpConn>>> ozkDialServerBackend(const BackendDialRequest* r) {
  if (!r) co_return base::Fail("nil OZKConn arg");
  co_return co_await OzkDialServerBackendNonTrans(*r);
}

// --- backend TLS ------------------------------------------------------------------------------

std::optional<BackendTLSSettings> OzkBackendTLSConfig(const model::service::Info* svc,
                                                      const std::string& server_name,
                                                      const ozkClientConfigMap* registry) {
  if (!svc) return std::nullopt;
  const auto& target = svc->Spec.Backend.BackendTarget;
  BackendTLSSettings s;
  s.certificate = registry ? registry->TollgateClientConfig() : nullptr;
  // Roots come from the registry only when the target asks for ClientCertificate; null roots make
  // BackendTLSContexts::Get load the default verify paths. The agent's certificate is set
  // regardless of this option.
  if (target.ClientCertificate) {
    s.roots = registry ? registry->TollgateCertPool() : nullptr;
    if (!s.roots) log::Warn("CCTRL tollgate cert pool is empty");
  }
  s.serverName = server_name;
  s.insecure = target.TLSInsecure;
  return s;
}

// Keeps at most four contexts, one for each combination of own or default roots and verified or
// insecure. The server name is not part of the key because it is set on the session, not on the
// context. The lock is held while building, so concurrent callers with the same settings share one
// build.
Result<SslCtxPtr> BackendTLSContexts::Get(const BackendTLSSettings& s) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[s.roots ? 1 : 0][s.insecure ? 1 : 0];
  // Certificate and roots are compared as pointers, so a replaced certificate causes a rebuild on
  // the next call. Holders of the old context keep it alive through their own references.
  if (e.ctx && e.certificate == s.certificate && e.roots == s.roots) return e.ctx;

  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return base::Fail("tls: cannot make a client context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (s.certificate && s.certificate->leaf && s.certificate->key) {
    // The order matters: the key is loaded after the leaf so that OpenSSL can check that the two
    // belong together. After the first failure `ok` skips the remaining steps.
    bool ok = SSL_CTX_use_certificate(ctx.get(), s.certificate->leaf.get()) == 1;
    for (const auto& c : s.certificate->chain) {
      ok = ok && SSL_CTX_add1_chain_cert(ctx.get(), c.get()) == 1;
    }
    ok = ok && SSL_CTX_use_PrivateKey(ctx.get(), s.certificate->key.get()) == 1;
    if (!ok) return base::Fail("tls: the agent's client certificate does not load");
  }
  if (s.roots) {
    // The set1 form takes a reference of its own, so the pool stays shared with `s.roots` and is
    // not freed with this context.
    SSL_CTX_set1_cert_store(ctx.get(), s.roots.get());
  } else {
    SSL_CTX_set_default_verify_paths(ctx.get());
  }
  SSL_CTX_set_verify(ctx.get(), s.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  // The slot is replaced only after everything has loaded; a failed build returns earlier and
  // leaves the former entry in place.
  e = Entry{s.certificate, s.roots, ctx};
  ++builds_;
  return ctx;
}

size_t BackendTLSContexts::Builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

Task<BackendTLSResult> OzkDoBackendTLSConn(ConnPtr backend, const model::service::Info* svc,
                                           const std::string& server_name,
                                           BackendTLSContexts& contexts,
                                           std::chrono::steady_clock::duration handshake_timeout) {
  if (!backend) co_return BackendTLSResult{nullptr, base::Fail("backend is nil")};
  // A null session with a good status means the service wants no TLS, and the caller goes on with
  // the plain connection. A null session with an error means the handshake never started.
  if (!svc || !svc->Spec.Backend.BackendTarget.TLS) co_return BackendTLSResult{nullptr, {}};
  auto settings = OzkBackendTLSConfig(svc, server_name, contexts.registry());
  // `settings` holds a value because `svc` was checked above. A verified handshake needs a name to
  // compare the certificate with, so an empty one is refused before any context is built.
  if (!settings->insecure && settings->serverName.empty()) {
    co_return BackendTLSResult{
        nullptr, base::Fail("tls: either ServerName or InsecureSkipVerify must be specified in the "
                            "tls.Config")};
  }
  auto ctx = contexts.Get(*settings);
  if (!ctx) co_return BackendTLSResult{nullptr, base::Fail(ctx.error())};

  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // `ec` is used below as the answer to "is this a name?": set for a host name, which goes to the
  // session, and clear for an address, for which the session gets an empty name.
  auto ip_name = ip::make_address(settings->serverName, ec);
  auto session = std::make_shared<TlsConn>(ex, *ctx, backend, TlsConn::Role::kClient,
                                           ec ? settings->serverName : std::string());
  // An address is checked against the certificate's IP names and is never sent as SNI.
  if (!ec && !settings->insecure) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session->ssl()), ip_name.to_string().c_str());
  }
  asio::steady_timer timer(ex, handshake_timeout);
  auto raced = co_await (session->Handshake() || timer.async_wait(kTuple));
  // On timeout the transport is closed, so the half-finished handshake leaves no open connection.
  // The session is still returned, next to the timeout error.
  if (raced.index() == 1) {
    (void)backend->Close();
    co_return BackendTLSResult{
        session, base::Fail(base::Error("TLS handshake timeout", base::ErrorKind::kTimeout))};
  }
  co_return BackendTLSResult{session, std::get<0>(std::move(raced))};
}

Task<BackendTLSResult> possiblyEncryptBackend(
    ConnPtr backend, const model::service::Info* svc, const std::string& connection_id,
    const std::string& client_addr, const std::string& server_addr,
    const std::string& backend_server_name, BackendTLSContexts& contexts,
    std::chrono::steady_clock::duration handshake_timeout) {
  if (!backend) co_return BackendTLSResult{nullptr, base::Fail("backend is nil")};
  auto result =
      co_await OzkDoBackendTLSConn(backend, svc, backend_server_name, contexts, handshake_timeout);
  // The message is rebuilt with both address pairs, since the inner error does not say which
  // connection it concerns. Only the inner text is carried over, and the session stays in the
  // result.
  if (!result.status) {
    result.status = base::Fail(fmt::format("failed TLS handshake {}->{} for {}->{}: {}",
                                           backend->LocalAddr(), backend->RemoteAddr(), client_addr,
                                           server_addr, result.status.error().message()));
    co_return result;
  }
  if (!result.session) co_return result;
  log::Info("PROXY [{}] backend TLS handshake succeeded {}->{} for {}->{}, SNI='{}'", connection_id,
            result.session->LocalAddr(), result.session->RemoteAddr(), client_addr, server_addr,
            backend_server_name);
  co_return result;
}

// --- dial and record ---------------------------------------------------------------------------

Task<DialRecordResult> DialBackendAndRecordWithBackendAddress(BackendConnFields& c,
                                                              BackendDialRequest r,
                                                              const std::string& backend,
                                                              BackendRecordDeps& deps) {
  DialRecordResult out;
  // Counted before the dial, so attempts still in progress are included. Each increment needs one
  // decrement: a failed dial makes it just below, and otherwise it falls to BackendRecordDel.
  if (deps.dstTrack) deps.dstTrack->Incr(c.ServerAddress);
  c.ServerBackAddress = backend;
  r.ServerBackAddress = backend;
  auto dialed = co_await OzkDialServerBackendNonTrans(r);
  if (!dialed) {
    if (deps.dstTrack) (void)deps.dstTrack->DecrNow(c.ServerAddress);
    log::Warn("PROXY [{}] failed to dial server backend {}->{}: {}", c.ConnectionID, c.ClientAddr,
              c.ServerAddress, dialed.error().message());
    out.status = base::Fail(dialed.error());
    co_return out;
  }
  out.conn = *dialed;
  if (deps.proxied) deps.proxied->AddConnection(c.ClientAddr, backend, c.ServerAddress);
  out.tuple = backend + "/" + c.ServerAddress;
  out.recorded = deps.recordConn && deps.recordConn(out.tuple);
  if (c.ReplaceInDecision) c.ReplaceInDecision(c.ServerAddress, c.ServerBackAddress);
  if (r.SvcInfo && !c.ClientAddr.empty() && deps.contexts) {
    auto tls = co_await possiblyEncryptBackend(out.conn, r.SvcInfo.get(), c.ConnectionID,
                                               c.ClientAddr, c.ServerAddress, c.BackendServerName,
                                               *deps.contexts, deps.handshakeTimeout);
    // At this point the dial has been recorded and nothing is taken back here. The result carries
    // the error along with the plain connection, the tuple and `recorded`, which the caller needs
    // for BackendRecordDel.
    if (!tls.status) {
      log::Error("PROXY [{}] {}", c.ConnectionID, tls.status.error().message());
      out.status = std::move(tls.status);
      co_return out;
    }
    // The session was built over the plain connection, so it takes that connection's place;
    // without TLS the plain one stays.
    if (tls.session) out.conn = tls.session;
  }
  co_return out;
}

Task<DialRecordResult> DialBackendAndRecord(BackendConnFields& c, BackendDialRequest r,
                                            BackendRecordDeps& deps) {
  std::string backend = ChooseBackend(c);
  co_return co_await DialBackendAndRecordWithBackendAddress(c, std::move(r), backend, deps);
}

// Meant for a dial that succeeded, also when TLS failed afterwards. After a failed dial the count
// has already been lowered, and calling this would lower it a second time. `c.ServerAddress` must
// still be the value that was counted, and the tuple is deleted only if recording it had
// succeeded.
void BackendRecordDel(const BackendConnFields& c, const std::string& tuple, bool recorded,
                      BackendRecordDeps& deps) {
  if (deps.dstTrack) (void)deps.dstTrack->DecrNow(c.ServerAddress);
  if (deps.proxied) deps.proxied->BackendClosed(c.ClientAddr);
  if (recorded && deps.deleteConn) deps.deleteConn(tuple);
}

}  // namespace tollgate::proxy
