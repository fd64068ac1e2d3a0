/*
 * Builds the DNS and connection-tracking loggers from one set of options. Both are given the
 * addresses of the same filter, limiter and quit queue, while each has an access-tier ID queue to
 * itself. A connector service set later goes to both.
 */
#include "topology/service_discovery.h"

#include "base/log.h"

namespace tollgate::topology {

namespace log = base::log;

ServiceDiscovery::ServiceDiscovery(boost::asio::any_io_executor ex, ServiceDiscoveryOptions o) {
  log::Info("service discovery enabled, configuring dns and ct loggers");
  DnsLoggerOptions dns;
  // The loggers get pointers to members, so this object must stay in place while they use them.
  dns.access_tier_id = &AccessTierIDDNS;
  dns.quit = &quit;
  dns.time_tick = o.msg_timeout;
  dns.batch_size = o.msg_limit;
  dns.filter = &filter_;
  dns.limiter = &limiter_;
  dns.stavik_msgs = o.stavik_msgs;
  dns.tunnels = o.tunnels;
  dns_ = NewDnsQueryLogger(ex, std::move(dns));

  CTLoggerOptions ct;
  ct.access_tier_id = &AccessTierIDCT;
  ct.access_tier_ip = &AccessTierTunnelIPAddress;
  ct.quit = &quit;
  ct.msg_timeout = o.msg_timeout;
  ct.batch_size = o.msg_limit;
  ct.filter = &filter_;
  ct.limiter = &limiter_;
  ct.cidr = o.enduser_tunnel_cidr;
  ct.stavik_msgs = o.stavik_msgs;
  ct.tunnels = o.tunnels;
  ct_ = NewConntrackLogger(ex, std::move(ct));
}

void ServiceDiscovery::SetConnectorConfigService(const ConnectorConfigService* service) {
  dns_->SetConnectorConfigService(service);
  ct_->SetConnectorConfigService(service);
}

}  // namespace tollgate::topology
