// The agent's directories of Stavik's service tunnels and end-user devices.
//
// The service tunnel directory knows, for every tunnel, whether it is active on this access tier
// and which connectors of this agent's cluster carry it. The device directory keeps the device
// records with the accepted flag (whether, as far as this agent knows, the device is a peer of
// wg0) and look-ups by e-mail, serial number and service tunnel.
//
// Each directory's lock is held inside its operations only; the stores it reads take their own
// locks inside, never the other way round.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/stores.h"
#include "model/tunnel_docs.h"
#include "tunnelpolicy/store.h"

namespace tollgate::tunnelpolicy {

using TunnelPtr = std::shared_ptr<const model::ServiceTunnelInfo>;

// The access tier stores a site-name match reads.
struct TierStores {
  const model::secpolicy::AccessTierConfigMapInfo& tiers;
  const model::secpolicy::AccessTierGroupMapInfo& groups;
  const model::secpolicy::AccessTierGroupMembershipMapInfo& memberships;
};

// Whether one of the names, joined as alternatives, selects the site name: "*x" a suffix, "x*"
// a prefix, a lone "*" every name, a "!" in front of the first name inverts; no names, nothing.
bool AccessTiersMatch(const std::vector<std::string>& names, const std::string& site);

// The active flag: a peer entry of the cluster whose access tiers (a known group's members in
// place of its list) select the site name. False without a record or a site name.
bool IsSiteNameMatchesServiceTunnel(const model::ServiceTunnelInfo* tunnel, const std::string& site,
                                    const std::string& cluster, const TierStores& stores);

class ServiceTunnelDirectory {
 public:
  ServiceTunnelDirectory(std::string site, std::function<std::string()> cluster, TierStores stores);

  // Stores the record, decides its active flag and files its connectors when active.
  void Insert(TunnelPtr tunnel);
  // Forgets the stored version's connectors, the record and its flag.
  void Delete(const std::string& id);
  bool IsActive(const std::string& id) const;
  std::optional<std::set<std::string>> ServiceTunnelIDsByConnector(
      const std::string& connector) const;

  TunnelPtr Get(std::string_view id) const;
  std::vector<TunnelPtr> GetAll() const;
  // The connectors of the first peer entry of the cluster whose own access tier list selects
  // the site name (groups are not expanded here).
  std::set<std::string> ConnectorsOf(const model::ServiceTunnelInfo& tunnel) const;
  // The same by ID; nothing for an unknown tunnel (logged).
  std::optional<std::set<std::string>> ConnectorsOfID(const std::string& id) const;

  const std::string& SiteName() const { return site_; }
  std::string ClusterName() const { return cluster_ ? cluster_() : std::string(); }

 private:
  void lockedIndex(const model::ServiceTunnelInfo& tunnel, bool active, const std::string& cluster);

  const std::string site_;
  const std::function<std::string()> cluster_;
  const TierStores stores_;

  mutable std::shared_mutex mu_;
  model::secpolicy::ServiceTunnelMapInfo tunnels_;
  std::map<std::string, bool, std::less<>> active_;
  std::map<std::string, std::set<std::string>, std::less<>> connectors_;
};

class DeviceDirectory {
 public:
  // Now as nanoseconds since the Unix epoch; unset: the system clock.
  explicit DeviceDirectory(std::function<int64_t()> now_ns = {});

  // False (nothing stored) for a missing record or one without e-mail or serial number. A record
  // that replaces another keeps its accepted flag: the flag follows the peer, not the record.
  bool Insert(DeviceRecord record);
  void Delete(const std::string& id);
  DeviceRecord Get(std::string_view id) const;
  DeviceRecord GetByIpAddress(std::string_view address) const;
  // In ID order.
  std::vector<DeviceRecord> GetByServiceTunnelID(const std::string& tunnel_id) const;
  std::vector<DeviceRecord> GetByEmail(const std::string& email) const;
  std::vector<DeviceRecord> GetBySerialNumber(const std::string& serial) const;
  bool IsAcceptedPeer(const std::string& id) const;
  void SetIsAcceptedPeer(const std::string& id, bool accepted);
  // Removes every record whose expiration time has passed; how many went.
  size_t RemoveExpiredEnduserDevices();
  int64_t NowNs() const;

 private:
  void lockedDelete(const std::string& id);
  std::vector<DeviceRecord> lockedLookUp(const std::set<std::string>* ids) const;

  const std::function<int64_t()> now_ns_;
  mutable std::shared_mutex mu_;
  model::secpolicy::EnduserDeviceTunnelConfigMapInfo store_;
  std::map<std::string, bool, std::less<>> accepted_;
  std::map<std::string, std::set<std::string>, std::less<>> by_email_;
  std::map<std::string, std::set<std::string>, std::less<>> by_serial_;
  // By ID: the e-mails and serial numbers it is filed under.
  std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> filed_;
};

}  // namespace tollgate::tunnelpolicy
