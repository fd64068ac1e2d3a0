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
  // The connector and host look-ups run on a pool of the resolver's own: a look-up's caller
  // already holds a thread of the agent's blocking pool, and look-ups queued behind their own
  // callers there would wait out their deadlines. `max_jobs` bounds the look-ups posted and not
  // yet returned (one past its deadline included); beyond it a look-up fails at once.
  size_t threads = 8;
  size_t max_jobs = 64;
};

class tunnelResolver : public model::Resolver {
 public:
  explicit tunnelResolver(TunnelResolverOptions options);
  ~tunnelResolver() override;

  // Set once by start-up after the provider is built; null: the host's resolver alone.
  void SetProvider(std::shared_ptr<const ConnectorsForName> p);
  base::Result<std::vector<base::IP>> LookupIP(const std::string& name) override;
  // Look-ups refused because `max_jobs` were running.
  uint64_t Refused() const;

 private:
  struct Jobs;
  base::Result<std::vector<base::IP>> withDeadline(
      std::function<base::Result<std::vector<base::IP>>()> fn, std::chrono::milliseconds limit,
      const std::string& name);
  base::Result<std::vector<base::IP>> queryTunnelsParallel(const std::vector<std::string>& ips,
                                                           const std::string& name);

  TunnelResolverOptions o_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<base::IP>> timeoutCache;
  std::shared_ptr<const ConnectorsForName> p_;
  std::unique_ptr<Jobs> jobs_;  // last: its threads are joined before the rest goes
};

}  // namespace tollgate::tunnelpolicy
