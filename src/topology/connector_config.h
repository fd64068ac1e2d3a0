// What the service-discovery logs ask of the service tunnels: the connector configuration
// service (the tunnel provider, set once start-up has built it), the device and service-tunnel
// look-ups and a tunnel's connectors on this access tier. Address ranges and the private-address
// test live here too.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/stores.h"
#include "model/tunnel_docs.h"

namespace tollgate::topology {

using ConnectorConfigPtr = std::shared_ptr<const model::SatelliteTunnelConfig>;
using DevicePtr = std::shared_ptr<const model::EnduserDeviceTunnelConfigInfo>;
using ServiceTunnelPtr = std::shared_ptr<const model::ServiceTunnelInfo>;

class ConnectorConfigService {
 public:
  virtual ~ConnectorConfigService() = default;
  // The connector's tunnel configuration; null when the connector is unknown.
  virtual ConnectorConfigPtr GetConnectorConfig(const std::string& connector_name) const = 0;
};

// The service tunnels' side: the end-user device holding a tunnel address, a service tunnel by
// ID, and the names of the connectors the tunnel assigns to this access tier.
class ServiceTunnels {
 public:
  virtual ~ServiceTunnels() = default;
  virtual DevicePtr DeviceByAddress(std::string_view address) const = 0;
  virtual ServiceTunnelPtr ServiceTunnel(std::string_view id) const = 0;
  virtual std::vector<std::string> ConnectorsOnThisTier(
      const model::ServiceTunnelInfo& t) const = 0;
};

// The look-ups over the device and service-tunnel stores; the connectors come from `connectors`.
class StoreServiceTunnels : public ServiceTunnels {
 public:
  using Connectors = std::function<std::vector<std::string>(const model::ServiceTunnelInfo&)>;
  StoreServiceTunnels(const model::secpolicy::EnduserDeviceTunnelConfigMapInfo& devices,
                      const model::secpolicy::ServiceTunnelMapInfo& tunnels, Connectors connectors)
      : devices_(devices), tunnels_(tunnels), connectors_(std::move(connectors)) {}

  DevicePtr DeviceByAddress(std::string_view address) const override;
  ServiceTunnelPtr ServiceTunnel(std::string_view id) const override;
  std::vector<std::string> ConnectorsOnThisTier(const model::ServiceTunnelInfo& t) const override;

 private:
  const model::secpolicy::EnduserDeviceTunnelConfigMapInfo& devices_;
  const model::secpolicy::ServiceTunnelMapInfo& tunnels_;
  Connectors connectors_;
};

// Set once by start-up, read by every task of a log.
class ConnectorConfigSlot {
 public:
  void Set(const ConnectorConfigService* s) { s_.store(s, std::memory_order_release); }
  const ConnectorConfigService* Get() const { return s_.load(std::memory_order_acquire); }

 private:
  std::atomic<const ConnectorConfigService*> s_{nullptr};
};

// An address range ("10.0.0.0/8", "fc00::/7").
struct Prefix {
  boost::asio::ip::address base;
  unsigned bits = 0;
  bool Contains(const boost::asio::ip::address& a) const;
};
std::optional<Prefix> ParsePrefix(std::string_view text);
std::optional<boost::asio::ip::address> ParseAddress(std::string_view text);

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or fc00::/7.
bool IsPrivateAddress(const boost::asio::ip::address& a);

}  // namespace tollgate::topology
