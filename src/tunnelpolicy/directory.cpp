/*
 * Keeps two in-memory directories, one of service tunnels and one of devices, as record stores
 * with derived indexes beside them. An inserted tunnel is matched against the site and cluster,
 * and the outcome sets both its active flag and its place in the connector index. An inserted
 * device is filed by e-mail and serial number, and a reverse map remembers those keys for
 * deletion. In each directory, writers hold the mutex exclusively so that records and indexes
 * change together, while index readers share it. Helpers named locked* expect the caller to hold
 * it already.
 */
#include "tunnelpolicy/directory.h"

#include <chrono>

#include "base/log.h"
#include "model/selector.h"

namespace tollgate::tunnelpolicy {

namespace log = base::log;

namespace {

// Puts a bar between names and none at the ends: {"a", "b"} gives "a|b", a single name stays as it
// is.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += '|';
    out += names[i];
  }
  return out;
}

// The entry's access tier names: a known group's members when its membership is known.
std::vector<std::string> getATs(const model::servicetunnel::PeerAccessTier& entry,
                                const TierStores& s) {
  // The entry's own list is the fallback in three cases: no group is named, the group is unknown,
  // or its membership is not stored yet.
  if (entry.AccessTierGroup.empty()) return entry.AccessTiers;
  auto group = s.groups.GetByName(entry.AccessTierGroup);
  if (!group) return entry.AccessTiers;
  auto membership = s.memberships.Get(group->ID);
  if (!membership) return entry.AccessTiers;
  std::vector<std::string> names;
  for (const auto& id : membership->AccessTierIDs) {
    // A member ID without a stored tier is skipped. A known membership can therefore yield no
    // names at all, which matches nothing and does not fall back to the entry's list.
    if (auto tier = s.tiers.Get(id)) names.push_back(tier->Name);
  }
  return names;
}

}  // namespace

bool AccessTiersMatch(const std::vector<std::string>& names, const std::string& site) {
  // Stops an empty list here, before it would reach the selector as an empty pattern.
  if (names.empty()) return false;
  return model::SelectorMatchesOR({{"access_tier", joined(names)}}, {{"access_tier", site}});
}

// One matching entry is enough. Entries of other clusters are passed over before their groups are
// looked up.
bool IsSiteNameMatchesServiceTunnel(const model::ServiceTunnelInfo* tunnel, const std::string& site,
                                    const std::string& cluster, const TierStores& stores) {
  if (!tunnel || site.empty()) return false;
  for (const auto& entry : tunnel->Spec.Spec.PeerAccessTiers) {
    if (entry.Cluster != cluster) continue;
    if (AccessTiersMatch(getATs(entry, stores), site)) return true;
  }
  return false;
}

// --- service tunnels --------------------------------------------------------------------------

ServiceTunnelDirectory::ServiceTunnelDirectory(std::string site,
                                               std::function<std::string()> cluster,
                                               TierStores stores)
    : site_(std::move(site)), cluster_(std::move(cluster)), stores_(stores) {}

// The flag is worked out here and then only read, so a later change of cluster name or tier stores
// shows up once the tunnel is inserted again.
void ServiceTunnelDirectory::Insert(TunnelPtr tunnel) {
  if (!tunnel || tunnel->ID.empty()) return;
  // Fetched before locking, so the cluster callback does not run under mu_. The same value then
  // serves both the match and the index.
  const std::string cluster = ClusterName();
  std::unique_lock lock(mu_);
  tunnels_.Insert(tunnel);
  const bool active = IsSiteNameMatchesServiceTunnel(tunnel.get(), site_, cluster, stores_);
  active_[tunnel->ID] = active;
  // Runs for inactive tunnels too: with active false it takes the tunnel's ID out from under the
  // connectors this record lists.
  lockedIndex(*tunnel, active, cluster);
}

void ServiceTunnelDirectory::Delete(const std::string& id) {
  const std::string cluster = ClusterName();
  std::unique_lock lock(mu_);
  // The stored record names the connectors to clean up, so it has to be read before it is deleted
  // from the store.
  if (auto stored = tunnels_.Get(id)) {
    lockedIndex(*stored, false, cluster);
    tunnels_.Delete(id);
  }
  active_.erase(id);
}

// Needs mu_ held exclusively. It covers the connectors of every entry of the cluster, not just the
// entry whose tiers matched. For an active tunnel T listing c1 and c2, T is added to the sets of
// both.
void ServiceTunnelDirectory::lockedIndex(const model::ServiceTunnelInfo& tunnel, bool active,
                                         const std::string& cluster) {
  for (const auto& entry : tunnel.Spec.Spec.PeerAccessTiers) {
    if (entry.Cluster != cluster) continue;
    for (const auto& name : entry.Connectors) {
      if (active) {
        connectors_[name].insert(tunnel.ID);
        continue;
      }
      auto it = connectors_.find(name);
      if (it == connectors_.end()) continue;
      it->second.erase(tunnel.ID);
      // Dropping an emptied set keeps the rule that a connector present in the index has at least
      // one tunnel, so look-ups answer nullopt and not an empty set.
      if (it->second.empty()) connectors_.erase(it);
    }
  }
}

bool ServiceTunnelDirectory::IsActive(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = active_.find(id);
  return it != active_.end() && it->second;
}

// Returns a copy, which the caller can go on using after the lock is released.
std::optional<std::set<std::string>> ServiceTunnelDirectory::ServiceTunnelIDsByConnector(
    const std::string& connector) const {
  std::shared_lock lock(mu_);
  auto it = connectors_.find(connector);
  if (it == connectors_.end()) return std::nullopt;
  return it->second;
}

// Reads the store without taking mu_, since neither the flag nor the connector index is involved.
TunnelPtr ServiceTunnelDirectory::Get(std::string_view id) const { return tunnels_.Get(id); }

std::vector<TunnelPtr> ServiceTunnelDirectory::GetAll() const { return tunnels_.GetAll(); }

// Works from the record passed in, whether or not it is stored or active. The first matching entry
// ends the search, so connectors of later matching entries are not merged in.
std::set<std::string> ServiceTunnelDirectory::ConnectorsOf(
    const model::ServiceTunnelInfo& tunnel) const {
  const std::string cluster = ClusterName();
  for (const auto& entry : tunnel.Spec.Spec.PeerAccessTiers) {
    if (entry.Cluster != cluster || !AccessTiersMatch(entry.AccessTiers, site_)) continue;
    return {entry.Connectors.begin(), entry.Connectors.end()};
  }
  return {};
}

// Nullopt means the tunnel is unknown; an empty set means it is known but has no matching entry,
// or a matching one without connectors.
std::optional<std::set<std::string>> ServiceTunnelDirectory::ConnectorsOfID(
    const std::string& id) const {
  auto tunnel = tunnels_.Get(id);
  if (!tunnel) {
    log::Info("failed to find the service tunnel configuration, service tunnel ID:{}", id);
    return std::nullopt;
  }
  return ConnectorsOf(*tunnel);
}

// --- devices ----------------------------------------------------------------------------------

DeviceDirectory::DeviceDirectory(std::function<int64_t()> now_ns) : now_ns_(std::move(now_ns)) {}

int64_t DeviceDirectory::NowNs() const {
  if (now_ns_) return now_ns_();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool DeviceDirectory::Insert(DeviceRecord record) {
  if (!record || record->Email.empty() || record->SerialNumber.empty()) return false;
  std::unique_lock lock(mu_);
  store_.Insert(record);
  // try_emplace leaves an existing flag alone, so a replaced record stays accepted, and a flag set
  // before the record arrived survives too.
  accepted_.try_emplace(record->ID, false);
  by_email_[record->Email].insert(record->ID);
  by_serial_[record->SerialNumber].insert(record->ID);
  // Every e-mail and serial number the ID was ever filed under (a new version leaves the old
  // entries), so that a deletion reaches its entries without walking the indexes.
  auto& filed = filed_[record->ID];
  filed.first.insert(record->Email);
  filed.second.insert(record->SerialNumber);
  return true;
}

void DeviceDirectory::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  lockedDelete(id);
}

// Needs mu_ held exclusively. It is separate from Delete because the expiry sweep calls it with
// the lock already taken, and a shared_mutex cannot be locked twice by one thread.
void DeviceDirectory::lockedDelete(const std::string& id) {
  store_.Delete(id);
  accepted_.erase(id);
  auto filed = filed_.find(id);
  // An ID that was never inserted may still have had a flag, erased above, but it has no index
  // entries.
  if (filed == filed_.end()) return;
  // Generic over the index so that e-mails and serial numbers share the same clean-up, including
  // the removal of keys left without IDs.
  auto unfile = [&id](auto& index, const std::set<std::string>& keys) {
    for (const auto& key : keys) {
      auto it = index.find(key);
      if (it == index.end()) continue;
      it->second.erase(id);
      if (it->second.empty()) index.erase(it);
    }
  };
  unfile(by_email_, filed->second.first);
  unfile(by_serial_, filed->second.second);
  filed_.erase(filed);
}

DeviceRecord DeviceDirectory::Get(std::string_view id) const { return store_.Get(id); }

DeviceRecord DeviceDirectory::GetByIpAddress(std::string_view address) const {
  return store_.GetByIpAddress(address);
}

// There is no index by tunnel, so this scans every record. Sorting happens after the lock is
// released, on the local list.
std::vector<DeviceRecord> DeviceDirectory::GetByServiceTunnelID(
    const std::string& tunnel_id) const {
  std::vector<DeviceRecord> out;
  {
    std::shared_lock lock(mu_);
    for (auto& r : store_.GetAll()) {
      if (r->ServiceTunnelID == tunnel_id) out.push_back(std::move(r));
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->ID < b->ID; });
  return out;
}

// A null pointer stands for a key that is not in the index. IDs are visited in set order, so the
// result is sorted by ID, and an ID without a record is skipped. The caller must keep mu_ held
// while the set is read.
std::vector<DeviceRecord> DeviceDirectory::lockedLookUp(const std::set<std::string>* ids) const {
  std::vector<DeviceRecord> out;
  if (!ids) return out;
  for (const auto& id : *ids) {
    if (auto r = store_.Get(id)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<DeviceRecord> DeviceDirectory::GetByEmail(const std::string& email) const {
  std::shared_lock lock(mu_);
  auto it = by_email_.find(email);
  return lockedLookUp(it == by_email_.end() ? nullptr : &it->second);
}

std::vector<DeviceRecord> DeviceDirectory::GetBySerialNumber(const std::string& serial) const {
  std::shared_lock lock(mu_);
  auto it = by_serial_.find(serial);
  return lockedLookUp(it == by_serial_.end() ? nullptr : &it->second);
}

bool DeviceDirectory::IsAcceptedPeer(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = accepted_.find(id);
  return it != accepted_.end() && it->second;
}

void DeviceDirectory::SetIsAcceptedPeer(const std::string& id, bool accepted) {
  std::unique_lock lock(mu_);
  // Creates the entry if needed, so a flag can be set for an ID that has no record.
  accepted_[id] = accepted;
}

size_t DeviceDirectory::RemoveExpiredEnduserDevices() {
  // One reading of the clock serves the whole sweep, taken before the lock so that an injected
  // clock does not run under it.
  const int64_t now = NowNs();
  std::unique_lock lock(mu_);
  size_t removed = 0;
  for (const auto& r : store_.GetAll()) {
    // A record expiring exactly now is kept: with now at 100, a time of 100 stays and 99 goes.
    if (r->ExpirationTime >= now) continue;
    lockedDelete(r->ID);
    ++removed;
  }
  return removed;
}

}  // namespace tollgate::tunnelpolicy
