// The tunnel DNS server's and the tunnel name resolver's ties to the rest of the agent.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/log.h"
#include "topology/dns_logger.h"
#include "tunnel/dns_proxy.h"
#include "tunnel/provider.h"
#include "tunnelpolicy/tunnel_resolver.h"

namespace tollgate::agent {

// Connector name servers are asked through the tunnel DNS client on `ex`; the resolver starts
// without a provider.
std::shared_ptr<tunnelpolicy::tunnelResolver> newTunnelResolver(boost::asio::any_io_executor ex);
// Once the provider is built, the resolver asks its connectors.
void setTunnelResolverProvider(tunnelpolicy::tunnelResolver& resolver,
                               std::shared_ptr<tunnel::Provider> provider);

// The provider's DNS server hold: lines to `dlog` (null: the main log), answered queries to the
// service-discovery DNS logger when there is one. No private-service resolver yet: the
// registered-service look-up by TLS name is not part of the agent.
std::shared_ptr<tunnel::TunnelDns> newTunnelDns(boost::asio::any_io_executor ex,
                                                base::log::Logger* dlog,
                                                topology::ExtendedDNSLogger* query_log,
                                                bool ipv6_resolution);

}  // namespace tollgate::agent
