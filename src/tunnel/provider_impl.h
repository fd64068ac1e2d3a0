// The provider's state and the helpers its parts share; private to the tunnel folder. The
// parts live in provider.cpp (devices, access-tier records), enduser.cpp (end-user peers and
// filter rules), connectors.cpp (connector peers, indexes, look-ups, per-tunnel rules) and
// connector_side.cpp (wg1's record, source NAT, the connector route and the GRE device).
//
// Mutating operations pass the gate for their whole run and do their host work on the blocking
// pool; the provider lock `mu_` is taken only around reads and writes of fields, never across a
// wait, so look-ups answer while commands run.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"
#include "netfilter/iptables.h"
#include "tunnel/dns_proxy.h"
#include "tunnel/provider.h"

namespace tollgate::tunnel::detail {

using base::Status;
using base::Task;

inline constexpr const char* kEnduserDevice = "enduser_device";
inline constexpr const char* kSatellite = "satellite";
inline constexpr std::chrono::seconds kGreCommandTimeout{3};

// One program run: its combined output and whether it succeeded.
struct Ran {
  std::string output;
  Status status;
};

// Blocking: runs through the default runner; zero timeout means none.
Ran runNow(const std::vector<std::string>& argv,
           std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
// Takes a named vector: a braced temporary inside a co_await is destroyed twice by GCC 12.
Task<Ran> run(const std::vector<std::string>& argv);

std::string joinWords(const std::vector<std::string>& words);

// Serialises the operations that change devices or tables, without blocking a thread.
class Gate {
 public:
  Task<void> Enter() { co_await q_.Send(true); }
  void Leave() { (void)q_.TryReceive(); }

 private:
  base::Queue<bool> q_{1};
};

struct Held {
  Gate& gate;
  ~Held() { gate.Leave(); }
};

// End-user peers are keyed by the device owner and the device.
struct providerKey {
  std::string email;
  std::string serialNumber;
  auto operator<=>(const providerKey&) const = default;
};
struct providerConfig {
  std::shared_ptr<model::EnduserDeviceTunnelConfigInfo> record;
  PeerConfig peer;
};
struct providerConfigSat {
  std::shared_ptr<model::SatelliteTunnelConfig> satTc;
  PeerConfig peerSat;
};

struct greData {
  std::string deviceName;
  std::vector<std::string> clientCidrs;
  std::map<std::string, int> Index;
  std::map<int, std::string> Connector;
};

// One WireGuard device's side of the peer push: what it should carry, what must leave it, and
// what it was last sent, so that a push names only the peers that changed.
struct PeerSide {
  std::map<Key, PeerConfig> sent;
  // Keys of a push that failed: the device may hold any part of it, so the next push sends
  // them in full, allowed IPs replaced.
  std::set<Key> unsure;
};

class ProviderImpl : public Provider,
                     public ConnectorService,
                     public std::enable_shared_from_this<ProviderImpl> {
 public:
  ProviderImpl(TunnelPolicyStore* store, TunnelHandler* handler, bool ipv6,
               ProviderOptions options);
  ~ProviderImpl() override;

  Status Open();
  Status Initialise();

  // --- devices (provider.cpp) -----------------------------------------------------------------
  Task<Status> CreateWg(int index) override;
  Task<Status> DeleteWg(int index) override;
  Task<Status> Up(int index) override;
  Task<Status> Down(int index) override;
  Task<Status> Close() override;
  base::Result<std::vector<Device>> Devices() const override { return wg_->Devices(); }

  Task<Status> SetAccessTierTunnelConfig(const AccessTierTunnelPtr& record) override;
  std::optional<std::string> AccessTierTunnelRefusal(
      const model::AccessTierTunnelInfo& record) const override;
  Task<Status> DeleteAccessTierTunnelConfig(const std::string& id) override;
  base::Result<AccessTierTunnelPtr> GetAccessTierTunnelConfig() const override;
  void SetTunnelMode(std::string mode) override;
  std::string GetTunnelMode() const override;
  base::Result<std::vector<WgStatus>> Wg() const override;
  base::Result<WgStatus> WgDev(const std::string& name) const override;
  std::shared_ptr<base::health::Getter> Health() override;
  bool isIfaceExists(const std::string& name) const override {
    return options_.links->Exists(name);
  }
  bool isIfaceUp(const std::string& name) const override { return options_.links->IsUp(name); }

  // --- end-user peers (enduser.cpp) -----------------------------------------------------------
  Task<Status> AddEnduserDevices(const EnduserDeviceList& devices) override;
  Task<Status> DelEnduserDevices(const EnduserDeviceList& devices) override;
  Task<Status> DeleteEnduserDevice(const std::string& id) override;
  Task<Status> DeleteEnduserDeviceIDs(const std::vector<std::string>& ids) override;
  Task<Status> RemoveExpiredEnduserDevices() override;

  // --- connectors (connectors.cpp) ------------------------------------------------------------
  Task<Status> AddSatellites(const SatelliteList& satellites) override;
  Task<Status> DeleteSatellite(const std::string& id) override;
  base::Result<std::vector<std::string>> ConnectorAddresses(
      const std::string& client_ip, const std::string& domain) const override;
  std::optional<int> ConnectorGreIndex(const std::string& connector) const override;
  std::optional<int> ConnectorNatIndex(const std::string& connector) const override;
  base::Result<std::string> ConnectorTunnelIP(const std::string& connector) const override;
  std::vector<std::string> ConnectorTunnelIPsForFQDN(const std::string& host) const override;
  std::optional<model::SatelliteTunnelConfig> GetConnectorConfig(
      const std::string& connector) const override;
  Task<Status> AddSTunnelConnectorRules(const std::string& service_tunnel_id, int tunnel_integer,
                                        const std::set<std::string>& connectors) override;
  Task<void> DelSTunnelConnectorRules(const std::string& service_tunnel_id,
                                      int tunnel_integer) override;

  // --- GRE (connector_side.cpp) ---------------------------------------------------------------
  Task<Status> CreateGre(int index) override;
  Task<Status> DeleteGre(int index) override;
  Task<Status> UpGre(int index) override;
  Task<Status> DownGre(int index) override;

  // Argument lists of the per-tunnel connector rules, as they would be installed.
  std::vector<std::vector<std::string>> compileSTunnelConnectorMangleRules(
      const std::string& id, int n, const std::set<std::string>& connectors) const;
  std::vector<std::vector<std::string>> compileSTunnelConnectorNatRules(
      const std::string& id, int n, const std::set<std::string>& connectors) const;

 private:
  Task<Status> lockedCreateWg(const std::string& name);
  // A user-space device whose child ended on its own is made again, after a pause that doubles
  // with each failed try, and given back its key, port, peers, address and routes.
  void watchUserspace(int n, UserspaceDevice& device);
  Task<void> restartUserspace(int n, const UserspaceDevice* ended);
  Status lockedRestoreUserspace(int n);
  Status setAddress(const std::string& device, const std::string& wanted);
  Status logDevices();
  Task<Status> logDevicesAsync();

  // End-user side.
  Status lockedSetAccessTierTunnelConfigEnduserDevice(const AccessTierTunnelPtr& record);
  Status rebuildEnduserRules(const std::vector<std::string>& cidrs);
  // Pushes both devices' peers; the caller has passed the gate.
  Status lockedConfigureDevice();
  Task<Status> deleteByIDs(const std::vector<std::string>& ids);
  Status pushSide(const std::string& device, const DeviceConfig& config, PeerSide& side,
                  const std::vector<PeerConfig>& current, const std::set<Key>& kept,
                  std::vector<PeerConfig>& removals, const char* error_format);
  int64_t nowNs() const;

  // Connectors.
  Status addSatelliteRecord(const std::shared_ptr<model::SatelliteTunnelConfig>& record,
                            std::map<std::string, providerConfigSat>& batch,
                            std::vector<std::string>& names);
  base::Result<std::vector<std::string>> addSatellite(const model::SatelliteTunnelConfig& record,
                                                      std::vector<std::string> allowed);
  Status addGreSatellite(const model::SatelliteTunnelConfig& record);
  void delGreSatellite(const model::SatelliteTunnelConfig& record, int g);
  Status addGreRouteRule(int g, const model::SatelliteTunnelConfig& record);
  void delGreRouteRule(int g);
  void saveClonedConnectorData();
  std::set<std::string> lockedGetAllServiceTunnelIDsWithConnectors(
      const std::vector<std::string>& names);
  Status lockedRedoConnectorRules(const std::vector<std::string>& names);
  Status lockedAddSTunnelConnectorRules(const std::string& id, int n,
                                        const std::set<std::string>& connectors);
  void lockedDelSTunnelConnectorRules(const std::string& id, int n);

  // Connector side.
  Status lockedSetAccessTierTunnelConfigSatellite(const AccessTierTunnelPtr& record);
  Status ConfigureConnectorSrcNATRules(const model::AccessTierTunnelInfo& record);
  Status addConnectorRouteRule();
  Status delConnectorRouteRule();
  Status lockedSetAddressGre(const std::string& device, const std::string& local,
                             const std::string& address);

  TunnelPolicyStore* store_;
  TunnelHandler* handler_;
  const bool ipv6_resolution_;
  ProviderOptions options_;
  std::shared_ptr<WgClient> wg_;
  Gate gate_;

  struct connectorData {
    std::string tunnelIP;
    std::vector<std::string> domains;
  };
  mutable std::shared_mutex cloned_connector_data_mutex_;
  std::vector<connectorData> cloned_connector_data_;

  mutable std::shared_mutex mu_;  // the provider lock
  std::string device_name_;
  std::vector<std::string> client_cidrs_;
  AccessTierTunnelPtr attc_;
  DeviceConfig wireguard_config_;
  std::string device_name_sat_;
  std::vector<std::string> client_cidrs_sat_;
  AccessTierTunnelPtr attc_sat_;
  DeviceConfig wireguard_config_sat_;
  std::string tunnel_mode_;
  std::unique_ptr<UserspaceDevice> uswg_[2];
  // Where restarts of user-space devices run: the executor of the task that made them.
  std::optional<boost::asio::any_io_executor> executor_;
  bool closed_ = false;
  // Each device's last restart and its pause: a child that ends again soon after waits longer.
  std::chrono::steady_clock::time_point restarted_at_[2];
  std::chrono::milliseconds restart_pause_[2]{};

  // Puts an entry (the lock held): indexes its ID and marks the key for the next push.
  void lockedPut(const providerKey& key, providerConfig config);
  // Moves an entry to the pending removals (the lock held).
  void lockedTake(std::map<providerKey, providerConfig>::iterator it);

  std::map<providerKey, providerConfig> prov_configs_;
  // The keys of prov_configs_ by record ID, for deletions by ID.
  std::map<std::string, std::set<providerKey>> id_keys_;
  // Entries changed since the last push that reached the device: a push names only these.
  std::set<providerKey> dirty_;
  std::set<std::string> dirty_sat_;
  // Several entries under one key: each old key of a device leaves the device.
  std::multimap<providerKey, providerConfig> del_prov_configs_;
  std::map<std::string, providerConfigSat> prov_configs_sat_;
  std::multimap<std::string, providerConfigSat> del_prov_configs_sat_;
  std::map<std::string, int> nat_index_;
  std::map<int, std::string> nat_connector_;
  greData gre_;
  PeerSide side_[2];
};

}  // namespace tollgate::tunnel::detail
