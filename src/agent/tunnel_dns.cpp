/*
 * Connects the tunnel DNS components to the agent's stores, provider and logger by filling their
 * option structs with callbacks and small adapters. The callbacks look records up when a query
 * needs them, so later changes to the stores take effect without rebuilding a resolver. Stores and
 * loggers are borrowed and must outlive what is built here, while the tunnel provider is shared.
 * newTunnelDns builds its private resolver through newPrivateDnsResolver; the tunnel resolver gets
 * its provider in a second step.
 */
#include "agent/tunnel_dns.h"

#include <boost/asio/co_spawn.hpp>
#include <future>

namespace tollgate::agent {

namespace {

// Shares ownership of the provider, which therefore lives at least as long as the resolver that
// holds this adapter.
class ConnectorsOf : public tunnelpolicy::ConnectorsForName {
 public:
  explicit ConnectorsOf(std::shared_ptr<tunnel::Provider> p) : p_(std::move(p)) {}
  std::vector<std::string> ConnectorTunnelIPsForFQDN(const std::string& name) const override {
    return p_->ConnectorTunnelIPsForFQDN(name);
  }

 private:
  std::shared_ptr<tunnel::Provider> p_;
};

// Holds a plain reference, so the logger has to outlive every DNS server that was given this
// adapter.
class QueryLogOf : public tunnel::DnsQueryLogger {
 public:
  explicit QueryLogOf(topology::ExtendedDNSLogger& log) : log_(log) {}
  // The parameters are taken by value so that the coroutine frame owns them while the logger's
  // task is suspended.
  base::Task<base::Status> Log(tunnel::DnsMsgPtr reply, std::string network,
                               std::string address) override {
    // A named local is used because a braced temporary inside the co_await expression could be
    // destroyed twice by GCC 12.
    const topology::ClientAddress client{network, address};
    co_return co_await log_.Log(*reply, client);
  }
  bool LogNow(const ldns_pkt& reply, const std::string& network,
              const std::string& address) override {
    log_.LogNow(reply, topology::ClientAddress{network, address});
    // This reports true in every case, as no outcome is taken from the logger.
    return true;
  }

 private:
  topology::ExtendedDNSLogger& log_;
};

}  // namespace

std::shared_ptr<tunnelpolicy::tunnelResolver> newTunnelResolver(boost::asio::any_io_executor ex) {
  tunnelpolicy::TunnelResolverOptions o;
  // Called on the blocking pool: the look-up runs on the io threads and this thread waits.
  o.connector_lookup = [ex](
                           const std::string& server, const std::string& name,
                           std::chrono::milliseconds limit) -> base::Result<std::vector<base::IP>> {
    // The promise is shared between this call and the completion handler, so it lasts until
    // whichever of them finishes later.
    auto done = std::make_shared<std::promise<base::Result<std::vector<std::string>>>>();
    auto result = done->get_future();
    // The thread blocks in result.get() until the handler has run. It must not be one that the
    // look-up needs to make progress, or neither would finish. That wait has no timeout of its own
    // and relies on LookupAt to honour the limit.
    boost::asio::co_spawn(ex, tunnel::LookupAt(server, name, limit),
                          [done](std::exception_ptr e, auto r) {
                            // An exception becomes an ordinary error result, so the waiting thread
                            // always gets a value and nothing is thrown at the caller.
                            if (e) {
                              done->set_value(base::Fail("tunnel resolver: look-up failed"));
                            } else {
                              done->set_value(std::move(r));
                            }
                          });
    auto texts = result.get();
    if (!texts) return std::unexpected(texts.error());
    std::vector<base::IP> out;
    for (const auto& t : *texts) {
      if (auto ip = base::ParseIP(t); !ip.empty()) out.push_back(ip);
    }
    return out;
  };
  return std::make_shared<tunnelpolicy::tunnelResolver>(std::move(o));
}

void setTunnelResolverProvider(tunnelpolicy::tunnelResolver& resolver,
                               std::shared_ptr<tunnel::Provider> provider) {
  // A null provider is ignored and leaves the resolver as it was.
  if (provider) resolver.SetProvider(std::make_shared<ConnectorsOf>(std::move(provider)));
}

std::shared_ptr<tunnel::PrivateDnsResolver> newPrivateDnsResolver(
    const RegisteredServiceRecords& records, const std::string& public_resolver) {
  tunnel::PrivateResolverOptions o;
  o.public_resolver = public_resolver;
  // The lambda keeps the address of the directory itself, not of records, because records may be a
  // temporary that is gone once this function returns.
  const proxy::ExpandedServiceMapInfo* directory = &records.directory;
  o.service_by_sni =
      [directory](const std::string& name) -> std::optional<tunnel::PrivateServiceInfo> {
    auto found = directory->GetServiceInfoByTLSSNI(name);
    if (!found) return std::nullopt;
    // A service without a document is still returned, with private DNS left enabled. The third
    // field starts as false and is replaced only when a document exists.
    tunnel::PrivateServiceInfo info{found->service_id, found->doc != nullptr, false};
    if (found->doc) info.disable_private_dns = found->doc->Spec.Attributes.DisablePrivateDns;
    return info;
  };
  o.access_tier_services = &records.access_tier_services;
  o.access_tiers = &records.access_tiers;
  return std::make_shared<tunnel::privateDnsResolver>(std::move(o));
}

std::shared_ptr<tunnel::ConnectorNameResolver> newConnectorNameResolver(
    const tunnelpolicy::TunnelAccess& tunnels) {
  // The lambdas copy this pointer and go through it on each call, so they see the current devices
  // and tunnels.
  const tunnelpolicy::TunnelAccess* a = &tunnels;
  tunnel::ConnectorNameSources s;
  s.device_by_ip = [a](std::string_view ip) { return a->Devices().GetByIpAddress(ip); };
  s.tunnel = [a](std::string_view id) { return a->Tunnels().Get(id); };
  s.connectors = [a](const model::ServiceTunnelInfo& t) { return a->Tunnels().ConnectorsOf(t); };
  return std::make_shared<tunnel::connectorNameResolver>(std::move(s));
}

std::shared_ptr<tunnel::TunnelDns> newTunnelDns(boost::asio::any_io_executor ex,
                                                base::log::Logger* dlog,
                                                const RegisteredServiceRecords& records,
                                                topology::ExtendedDNSLogger* query_log,
                                                bool ipv6_resolution) {
  tunnel::TunnelDnsOptions o;
  o.dlog = dlog;
  o.private_resolver = newPrivateDnsResolver(records);
  // Without a query log the option stays unset, and no adapter is made around a null pointer.
  if (query_log != nullptr) o.query_logger = std::make_shared<QueryLogOf>(*query_log);
  o.ipv6 = std::make_shared<tunnel::ipv6Service>(ipv6_resolution);
  return std::make_shared<tunnel::TunnelDns>(std::move(ex), std::move(o));
}

}  // namespace tollgate::agent
