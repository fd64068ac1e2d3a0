// The tunnel DNS server's and the tunnel name resolver's ties to the rest of the agent.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "base/log.h"
#include "model/stores.h"
#include "proxy/service_directory.h"
#include "topology/dns_logger.h"
#include "tunnel/dns_proxy.h"
#include "tunnel/dns_resolvers.h"
#include "tunnel/provider.h"
#include "tunnelpolicy/tunnel_resolver.h"
#include "tunnelpolicy/tunnels.h"

namespace tollgate::agent {

// Connector name servers are asked through the tunnel DNS client on `ex`; the resolver starts
// without a provider.
std::shared_ptr<tunnelpolicy::tunnelResolver> newTunnelResolver(boost::asio::any_io_executor ex);
// Once the provider is built, the resolver asks its connectors.
void setTunnelResolverProvider(tunnelpolicy::tunnelResolver& resolver,
                               std::shared_ptr<tunnel::Provider> provider);

// Where registered services are found: the directory by TLS server name, the stores for the
// access tiers that front each service and those tiers' addresses. All outlive the resolver.
struct RegisteredServiceRecords {
  const proxy::ExpandedServiceMapInfo& directory;
  const model::secpolicy::AccessTierRegisteredServiceMapInfo& access_tier_services;
  const model::secpolicy::AccessTierConfigMapInfo& access_tiers;
};

// The private-service resolver that answers registered services' names from those records;
// `public_resolver` ("host:port") is asked for access tiers the host finds only private
// addresses for.
std::shared_ptr<tunnel::PrivateDnsResolver> newPrivateDnsResolver(
    const RegisteredServiceRecords& records, const std::string& public_resolver = "8.8.8.8:53");

// Which connectors serve the device that sent a query: the device by its tunnel address, its
// service tunnel, and the connectors that carry that tunnel through this access tier, all from
// the tunnel access policy's directories (which outlive the resolver).
std::shared_ptr<tunnel::ConnectorNameResolver> newConnectorNameResolver(
    const tunnelpolicy::TunnelAccess& tunnels);

// The provider's DNS server hold: lines to `dlog` (null: the main log), registered services
// answered from `records`, answered queries to the service-discovery DNS logger when there is
// one.
std::shared_ptr<tunnel::TunnelDns> newTunnelDns(boost::asio::any_io_executor ex,
                                                base::log::Logger* dlog,
                                                const RegisteredServiceRecords& records,
                                                topology::ExtendedDNSLogger* query_log,
                                                bool ipv6_resolution);

}  // namespace tollgate::agent
