// The tunnel DNS server's hooks that the agent provides: the private-service resolver, the
// connector name resolver and the IPv6 switch; and the two look-ups of access-tier host names
// (the host's system resolver and the public resolver).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "model/stores.h"
#include "tunnel/dns_proxy.h"

namespace tollgate::tunnel {

// What the private resolver needs of a registered service found by one of its TLS names.
struct PrivateServiceInfo {
  std::string id;
  bool has_document = false;
  bool disable_private_dns = false;
};
// The registered service, if any, listing the name among its TLS server names.
using ServiceByTLSSNI = std::function<std::optional<PrivateServiceInfo>(const std::string& name)>;
// A host name's addresses as texts, or an error; run on the blocking pool.
using HostLookup = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

// The host's own resolver configuration (getaddrinfo), IPv4 and IPv6.
base::Result<std::vector<std::string>> SystemLookup(const std::string& host);

// Looks a host name's IPv4 and IPv6 addresses up at one name server, within `limit` on `clock`
// (null: the steady clock); a look-up that ran out of time fails with a time-out error.
base::Task<base::Result<std::vector<std::string>>> LookupAt(const std::string& server,
                                                            const std::string& host,
                                                            std::chrono::milliseconds limit,
                                                            base::ManualClock* clock = nullptr);

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7.
bool IsPrivateAddress(const std::string& ip);

struct PrivateResolverOptions {
  ServiceByTLSSNI service_by_sni;
  const model::secpolicy::AccessTierRegisteredServiceMapInfo* access_tier_services = nullptr;
  const model::secpolicy::AccessTierConfigMapInfo* access_tiers = nullptr;
  HostLookup system_lookup;                    // null: SystemLookup
  std::string public_resolver = "8.8.8.8:53";  // asked when the host finds only private addresses
  std::chrono::milliseconds public_timeout{2000};
  base::ManualClock* clock = nullptr;  // the public look-up's limit runs on it; null: steady
};

class privateDnsResolver : public PrivateDnsResolver {
 public:
  explicit privateDnsResolver(PrivateResolverOptions options);
  base::Task<base::Result<DnsMsg>> Resolve(const ldns_pkt& query) override;
  std::optional<DnsMsg> ResolveNow(const ldns_pkt& query,
                                   const std::function<void()>& answering) override;
  base::Task<base::Result<std::vector<std::string>>> resolveUsingGoogle(const std::string& host);

 private:
  // The registered service the query's name (or its parent's wildcard) belongs to.
  std::optional<PrivateServiceInfo> serviceOf(const std::string& key) const;
  PrivateResolverOptions o_;
};

// Which connectors serve the end-user device holding a tunnel address.
class ConnectorNameResolver {
 public:
  virtual ~ConnectorNameResolver() = default;
  virtual base::Result<std::set<std::string>> Resolve(const std::string& client_ip) const = 0;
};

// Where the connector name resolver finds a device and its service tunnel: the agent's
// directories, which keep their stores to themselves.
struct ConnectorNameSources {
  // The end-user device holding the tunnel address, or null.
  std::function<std::shared_ptr<const model::EnduserDeviceTunnelConfigInfo>(std::string_view ip)>
      device_by_ip;
  // The service tunnel by ID, or null.
  std::function<std::shared_ptr<const model::ServiceTunnelInfo>(std::string_view id)> tunnel;
  // The connectors that carry the tunnel through this access tier.
  std::function<std::set<std::string>(const model::ServiceTunnelInfo&)> connectors;
};

class connectorNameResolver : public ConnectorNameResolver {
 public:
  explicit connectorNameResolver(ConnectorNameSources sources) : s_(std::move(sources)) {}
  base::Result<std::set<std::string>> Resolve(const std::string& client_ip) const override;

 private:
  ConnectorNameSources s_;
};

class ipv6Service : public Ipv6Service {
 public:
  explicit ipv6Service(bool enabled) : enabled_(enabled) {}
  bool IsEnabled(const std::string&) const override { return enabled_; }

 private:
  const bool enabled_;
};

}  // namespace tollgate::tunnel
