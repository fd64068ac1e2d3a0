// Test doubles for the service-discovery logs: in-memory tunnel stores, a connector
// configuration service and a connection-tracking subscription a test feeds by hand.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netfilter/conntrack.h"
#include "topology/connector_config.h"

namespace tollgate::topology::testing {

// Devices, service tunnels and the connectors each tunnel has on this tier.
class FakeTunnels {
 public:
  void AddDevice(const std::string& id, const std::string& address, const std::string& tunnel) {
    auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
    d->ID = id;
    d->Email = id + "@example.com";
    d->SerialNumber = "SN-" + id;
    d->TunnelIPAddress = address;
    d->ServiceTunnelID = tunnel;
    devices.Insert(d);
  }
  void AddTunnel(const std::string& id, std::vector<std::string> connector_names) {
    auto t = std::make_shared<model::ServiceTunnelInfo>();
    t->ID = id;
    tunnels.Insert(t);
    // Connector names are kept beside the tunnel record, and a second call with the same ID
    // replaces them.
    connectors[id] = std::move(connector_names);
  }

  model::secpolicy::EnduserDeviceTunnelConfigMapInfo devices;
  model::secpolicy::ServiceTunnelMapInfo tunnels;
  std::map<std::string, std::vector<std::string>> connectors;
  // The callback captures this, so the object must not be copied or moved while the view is in
  // use. It searches at call time: names added later are found, and an unknown tunnel gives an
  // empty list.
  StoreServiceTunnels view{devices, tunnels, [this](const model::ServiceTunnelInfo& t) {
                             auto it = connectors.find(t.ID);
                             return it == connectors.end() ? std::vector<std::string>{}
                                                           : it->second;
                           }};
};

class FakeConnectorConfigs : public ConnectorConfigService {
 public:
  void Add(const std::string& name, const std::string& id, std::vector<std::string> cidrs) {
    auto c = std::make_shared<model::SatelliteTunnelConfig>();
    c->Name = name;
    c->ID = id;
    c->CIDRs = std::move(cidrs);
    // A later Add under the same name replaces the entry, while a caller holding the earlier
    // pointer keeps its configuration.
    configs[name] = c;
  }
  ConnectorConfigPtr GetConnectorConfig(const std::string& name) const override {
    auto it = configs.find(name);
    return it == configs.end() ? nullptr : it->second;
  }
  std::map<std::string, ConnectorConfigPtr> configs;
};

// Opens no socket: the test plays the kernel by sending into the queue that Listen stored and into
// errors.
class FakeSubscription : public netfilter::ConntrackSubscription {
 public:
  base::Status Listen(std::shared_ptr<netfilter::ConntrackEvents> e) override {
    // Null before this call, so a test must wait for it before sending events.
    events = std::move(e);
    return {};
  }
  base::Status SetNoENOBUFS() override { return {}; }
  base::Status FilterOrigSource(const base::AddressRange& range) override {
    // Stays empty until a filter is asked for; a later call overwrites the range.
    filtered = range;
    return {};
  }
  base::Queue<base::Error>& Errors() override { return errors; }
  void Close() override { closed = true; }

  std::shared_ptr<netfilter::ConntrackEvents> events;
  std::optional<base::AddressRange> filtered;
  // Room for one error lets a test queue it before anything is reading.
  base::Queue<base::Error> errors{1};
  std::atomic<bool> closed{false};
};

}  // namespace tollgate::topology::testing
