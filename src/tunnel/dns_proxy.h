// The tunnel DNS server: UDP and TCP port 53 on the end-user tunnel address. Every query runs
// through one pipeline: registered services from the agent's own records, then the name
// servers of the connectors serving the name, then the host's own name servers.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "model/tunnel_docs.h"
#include "tunnel/dns_client.h"
#include "tunnel/dns_message.h"
#include "tunnel/dns_server.h"
#include "tunnel/dns_upstream.h"

namespace tollgate::tunnel {

// Answers the names of registered services; a null reply without error: not such a name.
class PrivateDnsResolver {
 public:
  virtual ~PrivateDnsResolver() = default;
  virtual base::Task<base::Result<DnsMsg>> Resolve(const ldns_pkt& query) = 0;
  // The reply Resolve would give when it has answer records and needs no look-up to make
  // them, with the log lines Resolve writes, the first of them after `answering` was called;
  // none (and no line, no call) otherwise. It answers on the caller's thread, so that a busy
  // server spares a task per query for the names it serves itself.
  virtual std::optional<DnsMsg> ResolveNow(const ldns_pkt& query,
                                           const std::function<void()>& answering) {
    (void)query;
    (void)answering;
    return std::nullopt;
  }
};

// The name servers ("ip:53") of the connectors of the client's service tunnel that serve the
// domain; implemented by the tunnel provider.
class ConnectorService {
 public:
  virtual ~ConnectorService() = default;
  virtual base::Result<std::vector<std::string>> ConnectorAddresses(
      const std::string& client_ip, const std::string& domain) const = 0;
};

// Files answered queries; the server does not look at the result.
class DnsQueryLogger {
 public:
  virtual ~DnsQueryLogger() = default;
  // `network` is "udp" or "tcp", `client_address` the client's "ip:port".
  virtual base::Task<base::Status> Log(DnsMsgPtr reply, std::string network,
                                       std::string client_address) = 0;
  // Takes the reply without a task of the server's when the logger can: true when it did,
  // false when the server must run Log instead.
  virtual bool LogNow(const ldns_pkt& /*reply*/, const std::string& /*network*/,
                      const std::string& /*client_address*/) {
    return false;
  }
};

class Ipv6Service {
 public:
  virtual ~Ipv6Service() = default;
  virtual bool IsEnabled(const std::string& domain) const = 0;
};

// A hook may fail with this (or wrap it) to mark a request as timed out.
inline constexpr const char* kDnsTimeoutSentinel = "timeout error";

struct NameResolutionInfo {
  std::vector<std::string> name_servers;        // "address:53"
  std::vector<std::string> dns_search_domains;  // not used here
};

// Where the host's name servers are found.
struct NameServerSources {
  std::string resolv_conf = "/etc/resolv.conf";
  // Runs `resolvectl dns`; null: the default command runner.
  std::shared_ptr<base::Runner> runner;
};
// The host's name servers: non-loopback resolv.conf entries, else the single non-loopback
// address per line of `resolvectl dns`, else the loopback entries.
base::Task<base::Result<std::vector<std::string>>> getNameServers(const NameServerSources& src);

// The empty answer with a start-of-authority record.
DnsMsg GenEmptyMsg(const ldns_pkt& query, int rcode, uint32_t retry);
// Collapses a CNAME chain in the answer to an A query into A records of the queried name; true
// when it changed the answer.
bool modifyDNSResponse(ldns_pkt* reply, bool ipv6);

struct DnsProxyOptions {
  base::log::Logger* dlog = nullptr;  // null: the global logger
  std::string listen_address;
  NameResolutionInfo name_resolution;
  std::shared_ptr<PrivateDnsResolver> private_resolver;
  const ConnectorService* connectors = nullptr;
  std::shared_ptr<DnsQueryLogger> query_logger;
  std::shared_ptr<Ipv6Service> ipv6;
  DnsClient client{"udp",
                   1232,
                   std::chrono::milliseconds(5000),
                   std::chrono::milliseconds(5000),
                   std::chrono::milliseconds(5000),
                   nullptr};
  DnsClient tcp_client{"tcp",
                       0,
                       std::chrono::milliseconds(5000),
                       std::chrono::milliseconds(5000),
                       std::chrono::milliseconds(5000),
                       nullptr};
  int retry_counter = 5;
  std::chrono::milliseconds retry_pause{1000};
  bool try_once = true;
  // Bounds on the work clients can make: UDP queries served at once and TCP connections open
  // (see DnsServerOptions), and queries waiting on upstream servers. A query beyond the last
  // gets SERVFAIL at once, so a silent upstream ties up neither descriptors nor memory past
  // the bound, and names answered here still are.
  size_t max_requests = 4096;
  size_t max_conns = 256;
  size_t max_upstream = 1024;
};

class DnsProxy : public std::enable_shared_from_this<DnsProxy> {
 public:
  DnsProxy(boost::asio::any_io_executor ex, DnsProxyOptions options);

  DnsProxy& WithFlowControl(std::shared_ptr<DuplicateRequestFlowControl> control);
  // Binds both transports, each with up to retry_counter attempts a pause apart; a failed TCP
  // bind releases the UDP socket too. With port 0, TCP takes the port UDP was given.
  base::Task<base::Status> Listen();
  // The bound "ip:port" once Listen succeeded.
  std::string LocalAddr() const;
  // Queries answered with SERVFAIL because `max_upstream` were waiting upstream.
  uint64_t UpstreamRefused() const { return upstream_refused_.load(); }
  // The bound servers, once Listen succeeded.
  std::shared_ptr<DnsServer> ServerUDP() const { return serverUDP_; }
  std::shared_ptr<DnsServer> ServerTCP() const { return serverTCP_; }
  // Serves until Cancel, or until both transports gave up.
  base::Task<void> Start();
  // Start is running and Cancel was not called.
  bool Serving() const { return serving_.load() && !ctx_.closed(); }
  void Cancel();

  base::Task<void> handleUDPDnsRequest(DnsResponseWriter& w, DnsMsg query);
  base::Task<void> handleTCPDnsRequest(DnsResponseWriter& w, DnsMsg query);

  const DnsProxyOptions& options() const { return o_; }

 private:
  struct Request;
  base::Task<void> handleDnsRequest(DnsResponseWriter& w, DnsMsg query, const DnsClient& client,
                                    bool tcp);
  base::Task<void> pipeline(DnsResponseWriter& w, const ldns_pkt& query,
                            std::span<const uint8_t> query_wire, const DnsClient& client,
                            const std::string& domain, Request& r);
  base::Task<void> respond(DnsResponseWriter& w, const ldns_pkt& query, bool tcp, Request& r);
  // A UDP query answered on the receiving thread, when the private resolver can (see
  // PrivateDnsResolver::ResolveNow): the same lines and reply as the pipeline's.
  bool answerUDPNow(DnsResponseWriter& w, DnsMsg& query);
  // The lines of a successful request and the reply it sends.
  base::Result<std::vector<uint8_t>> successWire(DnsResponseWriter& w, const ldns_pkt& query,
                                                 Request& r);
  // Hands the reply to the query logger, when there is one.
  void fileQuery(DnsResponseWriter& w, Request& r);
  base::Task<void> serveTask(std::shared_ptr<DnsServer> server, std::string net,
                             std::shared_ptr<base::Queue<bool>> stop);
  base::log::Logger& dlog() const;

  boost::asio::any_io_executor ex_;
  DnsProxyOptions o_;
  std::string nameResolutionText_;
  std::shared_ptr<DuplicateRequestFlowControl> flowControl_;
  std::shared_ptr<DnsServer> serverUDP_;
  std::shared_ptr<DnsServer> serverTCP_;
  base::Queue<bool> ctx_{1};  // closed to stop this server
  base::Queue<bool> end_{2};
  std::atomic<bool> serving_{false};
  std::atomic<size_t> upstream_{0};  // queries waiting on upstream servers
  std::atomic<uint64_t> upstream_refused_{0};
  std::atomic<uint64_t> upstream_unreported_{0};
};

struct TunnelDnsOptions {
  base::log::Logger* dlog = nullptr;  // null: the global logger
  std::shared_ptr<PrivateDnsResolver> private_resolver;
  std::shared_ptr<DnsQueryLogger> query_logger;
  std::shared_ptr<Ipv6Service> ipv6;
  NameServerSources name_servers;
  uint16_t port = 53;
  std::chrono::milliseconds retry_pause{1000};
  std::chrono::milliseconds client_timeout{5000};
  size_t max_requests = 4096;
  size_t max_conns = 256;
  size_t max_upstream = 1024;
};

// The provider's hold on its DNS server: one running server at a time.
class TunnelDns {
 public:
  TunnelDns(boost::asio::any_io_executor ex, TunnelDnsOptions options);

  // Builds, binds and starts a server on the record's tunnel address and stops the previous
  // one; a running server on the same address with the same host name servers is kept. The
  // caller holds the provider's write lock; `connectors` outlives every server.
  base::Task<base::Status> lockedSetDnsProxy(const model::AccessTierTunnelInfo* attc,
                                             const ConnectorService* connectors);
  std::shared_ptr<DnsProxy> Current() const;
  // Stops the running server (the agent's end; tests).
  void Stop();

 private:
  boost::asio::any_io_executor ex_;
  TunnelDnsOptions o_;
  mutable std::mutex mu_;
  std::shared_ptr<DnsProxy> proxy_;
  // What the current server was built for.
  std::string built_listen_;
  std::vector<std::string> built_name_servers_;
};

}  // namespace tollgate::tunnel
