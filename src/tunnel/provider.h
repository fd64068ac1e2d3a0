// The service tunnel provider: the access tier's WireGuard devices and what belongs to them.
// The rest of the agent holds it through `Provider`; the tunnel task (Start) turns the tunnel
// queues into its operations one at a time.
//
// Locks: the provider lock guards its fields, the connector copy has a lock of its own, and
// neither is held across a wait. Operations that change devices or tables are serialised by a
// gate taken for their whole run, so readers (look-ups, status, health) answer while a device is
// being made.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/health.h"
#include "base/task.h"
#include "model/tunnel_docs.h"
#include "tunnel/channels.h"
#include "tunnel/status.h"
#include "tunnel/uswg.h"
#include "tunnel/wgctrl.h"

namespace tollgate::tunnel {

inline constexpr const char* kUserMode = "user_mode";
inline constexpr const char* kKernelMode = "kernel_mode";

// Look-ups into the service tunnel directory; implemented by the tunnel access policy.
class TunnelHandler {
 public:
  virtual ~TunnelHandler() = default;
  virtual std::optional<model::AccessTierInfo> GetAccessTierInfo(const std::string& id) const = 0;
  virtual std::optional<std::set<std::string>> GetConnectorsByServiceTunnelID(
      const std::string& service_tunnel_id) const = 0;
  virtual std::optional<std::set<std::string>> GetServiceTunnelIDsByConnector(
      const std::string& connector) const = 0;
};

// What the provider asks of the tunnel access policy store.
class TunnelPolicyStore {
 public:
  virtual ~TunnelPolicyStore() = default;
  virtual std::optional<int> GetTunnelInteger(const std::string& service_tunnel_id) const = 0;
};

// The interfaces of the host, looked up by name.
class HostLinks {
 public:
  virtual ~HostLinks() = default;
  virtual bool Exists(const std::string& name) const = 0;
  // Missing interfaces are not up (and say so in the log).
  virtual bool IsUp(const std::string& name) const = 0;
  // "address/prefix" of each IPv4 and IPv6 address.
  virtual base::Result<std::vector<std::string>> Addresses(const std::string& name) const = 0;
};
// The real interfaces of this network namespace.
std::shared_ptr<HostLinks> SystemLinks();

class Provider {
 public:
  virtual ~Provider() = default;

  virtual base::Task<base::Status> AddEnduserDevices(const EnduserDeviceList& devices) = 0;
  virtual base::Task<base::Status> AddSTunnelConnectorRules(
      const std::string& service_tunnel_id, int tunnel_integer,
      const std::set<std::string>& connectors) = 0;
  virtual base::Task<base::Status> AddSatellites(const SatelliteList& satellites) = 0;
  virtual base::Task<base::Status> Close() = 0;
  virtual base::Result<std::vector<std::string>> ConnectorAddresses(
      const std::string& client_ip, const std::string& domain) const = 0;
  virtual std::optional<int> ConnectorGreIndex(const std::string& connector) const = 0;
  virtual std::optional<int> ConnectorNatIndex(const std::string& connector) const = 0;
  virtual base::Result<std::string> ConnectorTunnelIP(const std::string& connector) const = 0;
  virtual std::vector<std::string> ConnectorTunnelIPsForFQDN(const std::string& host) const = 0;
  virtual base::Task<base::Status> CreateGre(int index) = 0;
  virtual base::Task<base::Status> CreateWg(int index) = 0;
  virtual base::Task<base::Status> DelEnduserDevices(const EnduserDeviceList& devices) = 0;
  virtual base::Task<void> DelSTunnelConnectorRules(const std::string& service_tunnel_id,
                                                    int tunnel_integer) = 0;
  virtual base::Task<base::Status> DeleteAccessTierTunnelConfig(const std::string& id) = 0;
  virtual base::Task<base::Status> DeleteEnduserDevice(const std::string& id) = 0;
  // DeleteEnduserDevice for many IDs, in one peer push.
  virtual base::Task<base::Status> DeleteEnduserDeviceIDs(const std::vector<std::string>& ids) = 0;
  virtual base::Task<base::Status> DeleteGre(int index) = 0;
  virtual base::Task<base::Status> DeleteSatellite(const std::string& id) = 0;
  virtual base::Task<base::Status> DeleteWg(int index) = 0;
  virtual base::Result<std::vector<Device>> Devices() const = 0;
  virtual base::Task<base::Status> Down(int index) = 0;
  virtual base::Task<base::Status> DownGre(int index) = 0;
  virtual base::Result<AccessTierTunnelPtr> GetAccessTierTunnelConfig() const = 0;
  virtual std::optional<model::SatelliteTunnelConfig> GetConnectorConfig(
      const std::string& connector) const = 0;
  virtual std::string GetTunnelMode() const = 0;
  virtual std::shared_ptr<base::health::Getter> Health() = 0;
  virtual base::Task<base::Status> RemoveExpiredEnduserDevices() = 0;
  virtual base::Task<base::Status> SetAccessTierTunnelConfig(const AccessTierTunnelPtr& record) = 0;
  // Why an access-tier record cannot be applied (a value the host's commands would fail on or
  // misread), checked before anything of it reaches a device or a rule; nothing: it can.
  virtual std::optional<std::string> AccessTierTunnelRefusal(
      const model::AccessTierTunnelInfo& record) const = 0;
  virtual void SetTunnelMode(std::string mode) = 0;
  virtual base::Task<base::Status> Up(int index) = 0;
  virtual base::Task<base::Status> UpGre(int index) = 0;
  virtual base::Result<std::vector<WgStatus>> Wg() const = 0;
  virtual base::Result<WgStatus> WgDev(const std::string& name) const = 0;

  // Whether an interface exists and whether it is up, by name.
  virtual bool isIfaceExists(const std::string& name) const = 0;
  virtual bool isIfaceUp(const std::string& name) const = 0;
};

class TunnelDns;

struct ProviderOptions {
  // Runs the tunnel DNS server of each end-user access-tier configuration; null: none.
  std::shared_ptr<TunnelDns> dns;
  // Null: the control sockets of user-space devices.
  std::shared_ptr<WgClient> wg_client;
  // Null: the interfaces of this network namespace.
  std::shared_ptr<HostLinks> links;
  UserspaceOptions userspace;
  // The pause before a user-space device whose child ended is made again, doubled after each
  // failed try up to the second value.
  std::chrono::milliseconds userspace_restart_pause{200};
  std::chrono::milliseconds userspace_restart_max_pause{std::chrono::seconds(30)};
  // After a device was made, how long its creation waits for the control client to list it,
  // and the pause between listings.
  std::chrono::milliseconds device_wait{std::chrono::seconds(30)};
  std::chrono::milliseconds list_pause{std::chrono::seconds(1)};
  // How long CreateGre keeps trying before the agent runs without GRE, and its pauses after a
  // failed creation and after a failed listing.
  std::chrono::milliseconds gre_wait{std::chrono::seconds(15)};
  std::chrono::milliseconds gre_create_pause{std::chrono::seconds(1)};
  std::chrono::milliseconds gre_list_pause{std::chrono::seconds(5)};
  // The clock of those waits; nullptr: the steady clock.
  base::ManualClock* clock = nullptr;
  // The end-user network whose traffic to connectors is mapped when source NAT is off.
  std::string enduser_tunnel_cidr = "100.64.0.0/11";
  // The connector names that serve a client tunnel address; start-up always sets it. Null:
  // no client is served by a connector.
  std::function<base::Result<std::set<std::string>>(const std::string& client_ip)>
      connector_resolver;
  // Nanoseconds since the Unix epoch; null: the system clock.
  std::function<int64_t()> now_ns;
};

// Opens the control client and installs the base chains and marks; a failure is logged and
// no provider exists.
base::Result<std::shared_ptr<Provider>> NewProvider(TunnelPolicyStore* store,
                                                    TunnelHandler* handler, bool ipv6_resolution,
                                                    ProviderOptions options = {});

// Removes the control sockets an earlier run of the agent's devices left behind.
void USWGDeleteAllAPISock(const std::string& dir = kSocketDir);

}  // namespace tollgate::tunnel
