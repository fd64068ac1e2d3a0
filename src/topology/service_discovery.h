// The two service-discovery logs as start-up builds them: one de-duplication filter, one rate
// limiter and one quit queue shared by both, and the access-tier queues they read.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "base/queue.h"
#include "model/send_queues.h"
#include "topology/connector_config.h"
#include "topology/ct_logger.h"
#include "topology/dns_logger.h"
#include "topology/inverse_bloom.h"
#include "topology/token_bucket.h"

namespace tollgate::topology {

inline constexpr size_t kServiceDiscoveryFilterSlots = 100000;
inline constexpr double kServiceDiscoverySendsPerSecond = 1;
inline constexpr int kServiceDiscoveryBurst = 20;

struct ServiceDiscoveryOptions {
  std::chrono::steady_clock::duration msg_timeout = std::chrono::seconds(10);
  size_t msg_limit = 100;
  std::string enduser_tunnel_cidr;
  base::Queue<model::MessagePtr>* stavik_msgs = nullptr;
  const ServiceTunnels* tunnels = nullptr;
};

class ServiceDiscovery {
 public:
  ServiceDiscovery(boost::asio::any_io_executor ex, ServiceDiscoveryOptions options);

  // The tunnel provider's queues of this access tier's ID (twice) and tunnel address, which it
  // sends on while it stores its tunnel configuration.
  base::Queue<std::string> AccessTierIDCT{0};
  base::Queue<std::string> AccessTierIDDNS{0};
  base::Queue<std::string> AccessTierTunnelIPAddress{0};
  base::Queue<bool> quit{1};

  ExtendedDNSLogger& dns() { return *dns_; }
  CTLogger& ct() { return *ct_; }
  // Both logs get the tunnel provider, or null when it could not be built.
  void SetConnectorConfigService(const ConnectorConfigService* service);

 private:
  InverseBloomFilter filter_{kServiceDiscoveryFilterSlots};
  TokenBucket limiter_{kServiceDiscoverySendsPerSecond, kServiceDiscoveryBurst};
  std::shared_ptr<ExtendedDNSLogger> dns_;
  std::shared_ptr<CTLogger> ct_;
};

// Tunnel look-ups that know nothing, until the service tunnels are part of the build.
class NoServiceTunnels : public ServiceTunnels {
 public:
  DevicePtr DeviceByAddress(std::string_view) const override { return nullptr; }
  ServiceTunnelPtr ServiceTunnel(std::string_view) const override { return nullptr; }
  std::vector<std::string> ConnectorsOnThisTier(const model::ServiceTunnelInfo&) const override {
    return {};
  }
};

}  // namespace tollgate::topology
