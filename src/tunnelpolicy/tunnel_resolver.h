// The tunnel policies' name resolver: host names go first to the name servers of the connectors
// that serve them, through the connector tunnel; when none answers, the last connector answer
// stands, and only then the host's resolver.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netutil.h"
#include "model/policy.h"

namespace tollgate::tunnelpolicy {

// What the resolver asks of the tunnel provider.
class ConnectorsForName {
 public:
  virtual ~ConnectorsForName() = default;
  // The tunnel addresses of the connectors whose domains cover the name.
  virtual std::vector<std::string> ConnectorTunnelIPsForFQDN(const std::string& name) const = 0;
};

struct TunnelResolverOptions {
  // Asks one name server ("ip:53") for all addresses of a name, within the limit.
  std::function<base::Result<std::vector<base::IP>>(const std::string& server,
                                                    const std::string& name,
                                                    std::chrono::milliseconds limit)>
      connector_lookup;
  // The host's system resolver; null: getaddrinfo.
  std::function<base::Result<std::vector<base::IP>>(const std::string& name)> host_lookup;
  std::chrono::milliseconds connector_deadline{10000};
  std::chrono::milliseconds host_deadline{10000};
};

class tunnelResolver : public model::Resolver {
 public:
  explicit tunnelResolver(TunnelResolverOptions options);

  // Set once by start-up after the provider is built; null: the host's resolver alone.
  void SetProvider(std::shared_ptr<const ConnectorsForName> p);
  base::Result<std::vector<base::IP>> LookupIP(const std::string& name) override;

 private:
  base::Result<std::vector<base::IP>> queryTunnelsParallel(const std::vector<std::string>& ips,
                                                           const std::string& name);

  TunnelResolverOptions o_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<base::IP>> timeoutCache;
  std::shared_ptr<const ConnectorsForName> p_;
};

}  // namespace tollgate::tunnelpolicy
