// Connector peers of wg1: their table, address-translation and GRE indexes, the look-ups other
// subsystems make, and the per-service-tunnel chains that mark and translate traffic for them.
#include <arpa/inet.h>

#include <algorithm>

#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "base/record_text.h"
#include "netfilter/batch.h"
#include "tunnel/provider_impl.h"

namespace tollgate::tunnel::detail {

namespace log = base::log;

namespace {

// Each index n claims the two first octets 2n and 2n+1 in addSatellite. The top value 126 yields
// 252 and 253; 127 would yield 254 and 255, so raising this limit runs past the end of the IPv4
// range.
constexpr int kMaxNatIndex = 126;
// Used when a record's Keepalive is 0, so 0 means "take the default" here and does not switch
// keepalives off.
constexpr std::chrono::seconds kDefaultKeepalive{20};

// Works on a copy because Sanitize changes the object it is called on, while the caller still
// needs the full record. Log lines that print a whole record go through this.
std::string sanitized(const model::SatelliteTunnelConfig& record) {
  model::SatelliteTunnelConfig copy = record;
  copy.Sanitize();
  return base::PlusV(copy);
}

// A host name or a "*." pattern: labels of letters, digits, '-' and '_'.
bool isDomain(const std::string& d) {
  // The leading "*." and one trailing dot are cut off before the length is measured.
  // "*.example.com." is checked as "example.com", while "*." alone becomes empty and is refused.
  std::string_view v = d;
  if (v.starts_with("*.")) v.remove_prefix(2);
  if (v.ends_with('.')) v.remove_suffix(1);
  if (v.empty() || v.size() > 253) return false;
  size_t label = 0;
  for (char c : v) {
    if (c == '.') {
      // Catches an empty label, as in "a..b" or ".a".
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    // The counter grows only for permitted characters, and the 64th one in a label is refused. A
    // '*' anywhere but in the leading "*." fails here too.
    if (!ok || ++label > 63) return false;
  }
  // Still zero when the text ends in a dot after the trimming above, so "a.." is refused.
  return label > 0;
}

// Why a connector record cannot be applied, checked before anything of it is used.
std::optional<std::string> refusal(const model::SatelliteTunnelConfig& r) {
  // Returns the first problem found, or nullopt when the record may be used. The name comes first
  // because it is the key of the connector tables and indexes.
  if (r.Name.empty()) return "empty name";
  // addSatelliteRecord parses the same key again and dereferences the result without a test,
  // relying on this check having passed.
  if (!ParseKeyBase64(r.WireguardPublicKey)) return "malformed wireguard public key";
  if (!isIPv4Address(r.TunnelIPAddress)) {
    return fmt::format("malformed tunnel address {:?}", r.TunnelIPAddress);
  }
  // Zero is accepted and means the record brings no index; addSatellite then picks a free one.
  if (r.NATIndex < 0 || r.NATIndex > kMaxNatIndex) {
    return fmt::format("nat index {} outside 1 to {}", r.NATIndex, kMaxNatIndex);
  }
  // WireGuard keeps this interval in 16 bits, hence the upper bound of 65535 seconds.
  if (r.Keepalive < 0 || r.Keepalive > 65535) return fmt::format("keepalive {}", r.Keepalive);
  for (const std::string& c : r.CIDRs) {
    if (!isIPv4CIDR(c)) return fmt::format("not an IPv4 network {:?}", c);
  }
  if (!r.GreIPAddress.empty() && !isIPv4Address(r.GreIPAddress)) {
    return fmt::format("gre_ip_address {:?} is not an IPv4 address", r.GreIPAddress);
  }
  for (const std::string& d : r.Domains) {
    if (!isDomain(d)) return fmt::format("malformed domain {:?}", d);
  }
  return std::nullopt;
}

// Decides between the two kinds of connector: true for GRE, false for address translation. A spec
// that cannot be parsed counts as false. Adding a connector and compiling its rules both ask here,
// so a connector is treated the same way in both places.
bool checkIfIpTunneling(const model::SatelliteTunnelConfig& r) {
  model::satellite::Info doc;
  if (auto st = base::json::Unmarshal(r.Spec, doc); !st) {
    log::Error("service tunnel: failed to unmarshal connector {} spec: {}", r.Name, st.error());
    return false;
  }
  return doc.Spec.ExtendedNetworkAccess;
}

std::string allowedText(const std::vector<std::string>& allowed) { return base::GoValue(allowed); }

// The tunnel integer alone determines the set and chain names, so rules made earlier can be found
// again from that number. Tunnel 7 gives "orwicktunnel_s7" and "ORWICK_TUN_s7".
std::string setName(int n) { return "orwicktunnel_s" + std::to_string(n); }
std::string chainName(int n) { return "ORWICK_TUN_s" + std::to_string(n); }
// This text is part of the attachment rule, and iptables compares it when checking or deleting a
// rule by its specification. If the wording changes, rules installed with the earlier wording no
// longer match.
std::string commentOf(const std::string& id) { return "service tunnel ID " + id; }

}  // namespace

// --- adding and deleting ----------------------------------------------------------------------

base::Result<std::vector<std::string>> ProviderImpl::addSatellite(
    const model::SatelliteTunnelConfig& record, std::vector<std::string> allowed) {
  // Gives a translated connector its index, drops any GRE state left under its name, and returns
  // the allowed list extended by the connector's two /8 networks.
  int n = 0;
  std::optional<int> gre;
  {
    std::unique_lock lock(mu_);
    // A connector that already has an index keeps it, whatever NATIndex a later record carries.
    // DeleteSatellite releases it.
    if (auto it = nat_index_.find(record.Name); it != nat_index_.end()) {
      n = it->second;
    } else {
      if (record.NATIndex > 0) {
        n = static_cast<int>(record.NATIndex);
        // An index belongs to one connector, since two holders would share the same /8 networks.
        // The record is refused and the present holder is left alone.
        auto holder = nat_connector_.find(n);
        if (holder != nat_connector_.end() && holder->second != record.Name) {
          return base::Failf("nat index {} is held by connector {}", n, holder->second);
        }
      } else {
        log::Warn("service tunnel: configuration missing nat index for connector {}", record.Name);
        // Takes the lowest free index: with 1, 2 and 4 held, the result is 3. The loop stops once
        // n is set, and n stays 0 when all are taken.
        for (int i = 1; i <= kMaxNatIndex && n == 0; ++i) {
          if (!nat_connector_.contains(i)) n = i;
        }
        if (n == 0) return base::Fail("no nat index is available");
      }
      // The two maps mirror each other, name to index and index to name, and change under one lock
      // so that a reader never sees only half of the pair.
      nat_index_[record.Name] = n;
      nat_connector_[n] = record.Name;
      log::Info("service tunnel: allocated nat index {} to connector {}", n, record.Name);
    }
    // An entry here means the connector was a GRE one before this record. Its index is copied out
    // so the teardown can run after the lock is released.
    if (auto it = gre_.Index.find(record.Name); it != gre_.Index.end()) gre = it->second;
  }
  if (gre) {
    delGreSatellite(record, *gre);
    std::unique_lock lock(mu_);
    gre_.Index.erase(record.Name);
    gre_.Connector.erase(*gre);
  }
  allowed.push_back(std::to_string(2 * n) + ".0.0.0/8");
  allowed.push_back(std::to_string(2 * n + 1) + ".0.0.0/8");
  return allowed;
}

Status ProviderImpl::addSatelliteRecord(const std::shared_ptr<model::SatelliteTunnelConfig>& rec,
                                        std::map<std::string, providerConfigSat>& batch,
                                        std::vector<std::string>& names) {
  // Checks one record and prepares its peer in batch; the caller moves the batch into the
  // provider's table later. A failure returns before this record is added to batch or names.
  const model::SatelliteTunnelConfig& r = *rec;
  log::Info("service tunnel: trying to add satellite tunnel config : {}", sanitized(r));
  if (auto why = refusal(r)) return base::Fail(*why);
  const Key key = *ParseKeyBase64(r.WireguardPublicKey);
  log::Info("service tunnel: satellite peer public key: {}", KeyBase64(key));
  // A GRE connector keeps just this host route to its tunnel address. A translated one gets its
  // two /8 networks appended below.
  std::vector<std::string> allowed = {r.TunnelIPAddress + "/32"};
  if (checkIfIpTunneling(r)) {
    if (auto st = addGreSatellite(r); !st) return st;
  } else {
    auto got = addSatellite(r, allowed);
    if (!got) return std::unexpected(got.error());
    allowed = std::move(*got);
  }
  log::Info("service tunnel: allowed IPs: {}, keepalive: {}", allowedText(allowed), r.Keepalive);
  PeerConfig peer;
  peer.public_key = key;
  peer.persistent_keepalive =
      r.Keepalive == 0 ? kDefaultKeepalive : std::chrono::seconds(r.Keepalive);
  // The list is complete, so it is to take the place of the peer's earlier networks instead of
  // being added to them.
  peer.replace_allowed_ips = true;
  peer.allowed_ips = std::move(allowed);
  {
    std::unique_lock lock(mu_);
    auto it = prov_configs_sat_.find(r.Name);
    if (it != prov_configs_sat_.end()) {
      // With the same key, the table entry stays until AddSatellites overwrites it, and the peer
      // is updated in place.
      if (it->second.peerSat.public_key == key) {
        log::Info("not deleting peer, wireguard public key did not change");
      } else {
        // WireGuard identifies a peer by its public key, so a new key is a different peer and the
        // old one has to be removed separately. The old entry moves to the deletion table with its
        // old key, before the new configuration takes over the name.
        del_prov_configs_sat_.emplace(r.Name, std::move(it->second));
        prov_configs_sat_.erase(it);
        dirty_sat_.erase(r.Name);
      }
    }
  }
  // If a list holds two applicable records of one name, the later one wins here. The name then
  // appears twice in names, which is harmless because the tunnel IDs found from it are gathered in
  // a set.
  batch[r.Name] = providerConfigSat{rec, std::move(peer)};
  names.push_back(r.Name);
  return {};
}

// Refreshes the small copy that ConnectorTunnelIPsForFQDN reads. The two locks are held one after
// the other, never together, so a reader of the copy does not wait while the main table is walked.
void ProviderImpl::saveClonedConnectorData() {
  std::vector<connectorData> copy;
  {
    std::shared_lock lock(mu_);
    copy.reserve(prov_configs_sat_.size());
    for (const auto& [_, c] : prov_configs_sat_) {
      if (c.satTc) copy.push_back({c.satTc->TunnelIPAddress, c.satTc->Domains});
    }
  }
  std::unique_lock lock(cloned_connector_data_mutex_);
  cloned_connector_data_ = std::move(copy);
}

Task<Status> ProviderImpl::AddSatellites(const SatelliteList& satellites) {
  // The coroutines here that change connectors or their rules all enter this gate first, so their
  // multi-step work does not interleave. mu_ guards just the short accesses to the maps within
  // that work.
  co_await gate_.Enter();
  Held held{gate_};
  // Captures by reference are valid because this coroutine's frame outlives the awaited job. The
  // caller must likewise keep the list alive until the task has finished.
  auto job = [this, &satellites]() -> Status {
    std::map<std::string, providerConfigSat> batch;
    std::vector<std::string> names;
    for (const auto& record : satellites) {
      if (!record) continue;
      // A record that cannot be applied is refused alone; the others go on.
      if (auto st = addSatelliteRecord(record, batch, names); !st) {
        log::Error("service tunnel: refusing satellite tunnel config {}: {}", record->ID,
                   st.error());
      }
    }
    // With no applicable record, the device and the rules are left untouched and the result is
    // success.
    if (batch.empty()) return {};
    std::string listed;
    for (const auto& [name, _] : batch) listed += (listed.empty() ? "" : " ") + name;
    log::Info("service tunnel: adding or updating {} satellite tunnel configs: [{}]", batch.size(),
              listed);
    size_t count;
    {
      std::unique_lock lock(mu_);
      // Storing the entry and marking its name dirty happen under one lock, before the device is
      // configured.
      for (auto& [name, c] : batch) {
        prov_configs_sat_[name] = std::move(c);
        dirty_sat_.insert(name);
      }
      count = prov_configs_sat_.size();
    }
    log::Info("service tunnel: number of satellite tunnel configs is {}: [{}]", count, listed);
    // The device comes before the rules, and a failure at either of these two steps returns with
    // the connector rules not yet redone.
    if (auto st = lockedConfigureDevice(); !st) return st;
    if (auto st = logDevices(); !st) return st;
    return lockedRedoConnectorRules(names);
  };
  Status st = co_await base::Blocking(job);
  // Runs on failure as well, since the table may already have changed before the step that failed.
  saveClonedConnectorData();
  if (st) {
    for (const auto& record : satellites) {
      if (record) {
        log::Info("service tunnel: successfully set satellite tunnel config {}",
                  sanitized(*record));
      }
    }
  }
  co_return st;
}

Task<Status> ProviderImpl::DeleteSatellite(const std::string& id) {
  co_await gate_.Enter();
  Held held{gate_};
  // The table is keyed by name while callers pass the record's ID, so the entry is found by a
  // linear search. Everything the later steps need is copied out under the lock.
  auto job = [this, &id]() -> Status {
    std::shared_ptr<model::SatelliteTunnelConfig> record;
    std::optional<int> gre, nat;
    size_t count = 0;
    {
      std::unique_lock lock(mu_);
      auto it =
          std::find_if(prov_configs_sat_.begin(), prov_configs_sat_.end(),
                       [&](const auto& e) { return e.second.satTc && e.second.satTc->ID == id; });
      if (it == prov_configs_sat_.end()) return base::Fail("satellite peer not found");
      // Shares ownership of the record, which is still needed after its table entry has been moved
      // away and erased.
      record = it->second.satTc;
      dirty_sat_.erase(it->first);
      // The entry is handed to the deletion table before the erase, so the peer's key is still
      // known when the device is configured.
      del_prov_configs_sat_.emplace(it->first, std::move(it->second));
      prov_configs_sat_.erase(it);
      count = prov_configs_sat_.size();
      if (auto g = gre_.Index.find(record->Name); g != gre_.Index.end()) gre = g->second;
      if (auto n = nat_index_.find(record->Name); n != nat_index_.end()) nat = n->second;
    }
    log::Info("service tunnel: number of satellite configs is {}", count);
    if (gre) {
      // The teardown runs without mu_, which is then taken just to drop both directions of the
      // index.
      delGreSatellite(*record, *gre);
      std::unique_lock lock(mu_);
      gre_.Index.erase(record->Name);
      gre_.Connector.erase(*gre);
    } else if (nat) {
      // Frees the number for another connector; the search in addSatellite may hand it out again.
      std::unique_lock lock(mu_);
      nat_index_.erase(record->Name);
      nat_connector_.erase(*nat);
    } else {
      log::Warn("service tunnel: could not find index for {}", record->Name);
    }
    if (auto st = lockedConfigureDevice(); !st) return st;
    if (auto st = logDevices(); !st) return st;
    // The record has left the table by now, so the compile functions skip this connector and the
    // rebuilt chains hold no rules for it.
    if (auto st = lockedRedoConnectorRules({record->Name}); !st) {
      log::Error("service tunnel: could not redo connector rules: {}", st.error());
      return st;
    }
    return {};
  };
  Status st = co_await base::Blocking(job);
  saveClonedConnectorData();
  if (st) log::Info("service tunnel: successfully deleted satellite tunnel config {}", id);
  co_return st;
}

std::set<std::string> ProviderImpl::lockedGetAllServiceTunnelIDsWithConnectors(
    const std::vector<std::string>& names) {
  // A set, so a service tunnel that uses several of the named connectors is rebuilt once. A
  // missing handler or an unknown connector is logged and contributes nothing.
  std::set<std::string> out;
  for (const std::string& name : names) {
    auto ids = handler_ ? handler_->GetServiceTunnelIDsByConnector(name) : std::nullopt;
    if (!ids) {
      log::Error("failed to find service tunnel IDs for connector {}", name);
      continue;
    }
    out.insert(ids->begin(), ids->end());
  }
  return out;
}

// Rebuilds the rules of the service tunnels that use the named connectors. It must run inside the
// gate but without mu_, because the compile functions take that lock themselves. Problems with
// single tunnels are logged and the result is still success.
Status ProviderImpl::lockedRedoConnectorRules(const std::vector<std::string>& names) {
  for (const std::string& id : lockedGetAllServiceTunnelIDsWithConnectors(names)) {
    // handler_ needs no null test here: without a handler the set of IDs is empty and the loop
    // body does not run.
    auto connectors = handler_->GetConnectorsByServiceTunnelID(id);
    if (!connectors) {
      log::Error(
          "failed to get the connectors, skip connector rules configuration for service "
          "tunnel:{}",
          id);
      continue;
    }
    auto n = store_ ? store_->GetTunnelInteger(id) : std::nullopt;
    if (!n) {
      log::Error(
          "failed to get tunnel integer, skip connector rules configuration for service "
          "tunnel:{}",
          id);
      continue;
    }
    // One tunnel's failed rules (logged with the rule) leave the others' to be redone.
    (void)lockedAddSTunnelConnectorRules(id, *n, *connectors);
  }
  return {};
}

// --- look-ups ---------------------------------------------------------------------------------

base::Result<std::vector<std::string>> ProviderImpl::ConnectorAddresses(
    const std::string& client_ip, const std::string& domain) const {
  // A provider without a resolver answers with an empty list, not an error. The resolver is called
  // before mu_ is taken, so a slow one does not hold up writers.
  if (!options_.connector_resolver) return std::vector<std::string>{};
  auto names = options_.connector_resolver(client_ip);
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  for (const std::string& name : *names) {
    auto it = prov_configs_sat_.find(name);
    if (it == prov_configs_sat_.end() || !it->second.satTc) {
      log::Error("failed to get the config for connector {}", name);
      continue;
    }
    const auto& r = *it->second.satTc;
    // Port 53 is DNS: the results are the name servers reached through those connectors whose
    // domains match the queried name.
    std::string address = r.TunnelIPAddress + ":53";
    if (domainMatches(domain, r.Domains)) {
      log::Info("domain matches: domain={}  connector domains={}, address={}", domain,
                base::GoValue(r.Domains), address);
      out.push_back(std::move(address));
    }
  }
  return out;
}

std::optional<int> ProviderImpl::ConnectorGreIndex(const std::string& connector) const {
  // Empty for a translated connector as well as for an unknown one; ConnectorNatIndex is the
  // counterpart for the other kind.
  std::shared_lock lock(mu_);
  auto it = gre_.Index.find(connector);
  if (it == gre_.Index.end()) return std::nullopt;
  return it->second;
}

std::optional<int> ProviderImpl::ConnectorNatIndex(const std::string& connector) const {
  std::shared_lock lock(mu_);
  auto it = nat_index_.find(connector);
  if (it == nat_index_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::string> ProviderImpl::ConnectorTunnelIP(const std::string& connector) const {
  std::shared_lock lock(mu_);
  auto it = prov_configs_sat_.find(connector);
  // The two failures are kept apart: no entry under that name, or an entry that carries no record.
  if (it == prov_configs_sat_.end()) return base::Failf("no tunnel IP for connector {}", connector);
  if (!it->second.satTc) return base::Failf("no connector config for {}", connector);
  return it->second.satTc->TunnelIPAddress;
}

// Takes only the connector copy's lock, so it never waits for the provider.
std::vector<std::string> ProviderImpl::ConnectorTunnelIPsForFQDN(const std::string& host) const {
  // While an add or delete is running, answers come from the copy saved by the previous one.
  std::shared_lock lock(cloned_connector_data_mutex_);
  std::vector<std::string> out;
  for (const connectorData& c : cloned_connector_data_) {
    if (domainMatches(host, c.domains)) out.push_back(c.tunnelIP);
  }
  return out;
}

std::optional<model::SatelliteTunnelConfig> ProviderImpl::GetConnectorConfig(
    const std::string& connector) const {
  std::shared_lock lock(mu_);
  auto it = prov_configs_sat_.find(connector);
  if (it == prov_configs_sat_.end() || !it->second.satTc) return std::nullopt;
  // Returns a copy of the record, so the caller can go on using it after the lock is released and
  // the table changes.
  return *it->second.satTc;
}

// --- per-service-tunnel connector rules -------------------------------------------------------

std::vector<std::vector<std::string>> ProviderImpl::compileSTunnelConnectorMangleRules(
    const std::string& id, int n, const std::set<std::string>& connectors) const {
  const std::string chain = chainName(n);
  // The chain's creation has to stay the first rule, because lockedAddSTunnelConnectorRules
  // overwrites the front element with a flush when the chain already exists.
  std::vector<std::vector<std::string>> rules = {{"-t", "mangle", "-N", chain}};
  std::shared_lock lock(mu_);
  for (const std::string& name : connectors) {
    auto it = prov_configs_sat_.find(name);
    if (it == prov_configs_sat_.end() || !it->second.satTc) {
      log::Error("failed to find the connector config for connector:{}", name);
      continue;
    }
    const auto& r = *it->second.satTc;
    // The mask covers the low 24 bits: --set-xmark clears those and then sets the value, leaving
    // the top 8 bits as they were. A translated connector uses value 0.
    std::string mark = "0x0/0x00ffffff";
    if (checkIfIpTunneling(r)) {
      auto g = gre_.Index.find(name);
      if (g == gre_.Index.end()) {
        log::Error("failed to find the gre index for connector:{}", name);
        continue;
      }
      // A GRE connector with index 26 gives "0x1a/0x00ffffff".
      mark = fmt::format("0x{:x}/0x00ffffff", g->second);
    }
    // MARK does not end the traversal, so each connector sets its own mark just before its
    // networks are tested. A packet that misses the first connector's networks has its mark
    // overwritten before the second's are tried, which makes this order essential.
    rules.push_back({"-t", "mangle", "-A", chain, "-j", "MARK", "--set-xmark", mark});
    for (const std::string& cidr : r.CIDRs) {
      if (!adjustedPrefixCIDR(cidr)) {
        log::Error("failed to parse connector CIDR:{}, error:invalid CIDR address", cidr);
        continue;
      }
      rules.push_back({"-t", "mangle", "-A", chain, "-d", cidr, "-j", "ORWICK_MARK_ALLOW"});
    }
  }
  // Must follow all the allow rules, as it has no condition of its own. If no connector could be
  // resolved, it is the only rule in the chain.
  rules.push_back({"-t", "mangle", "-A", chain, "-j", "ORWICK_MARK_REJECT"});
  // The jump applies to packets whose source address is in this tunnel's set. It comes last, when
  // the chain it leads to has been filled.
  rules.push_back({"-t", "mangle", "-A", "ORWICK_TUN", "-m", "set", "--match-set", setName(n),
                   "src", "-m", "comment", "--comment", commentOf(id), "-j", chain});
  return rules;
}

std::vector<std::vector<std::string>> ProviderImpl::compileSTunnelConnectorNatRules(
    const std::string& id, int n, const std::set<std::string>& connectors) const {
  // An empty result tells lockedAddSTunnelConnectorRules to remove the chain. Non-empty connectors
  // give at least the chain and its jump, even if all of them use GRE.
  if (connectors.empty()) return {};
  const std::string chain = chainName(n);
  std::vector<std::vector<std::string>> rules = {
      {"-t", "nat", "-N", chain},
      {"-t", "nat", "-A", "ORWICK_TUN", "-m", "set", "--match-set", setName(n), "src", "-m",
       "comment", "--comment", commentOf(id), "-j", chain}};
  std::shared_lock lock(mu_);
  for (const std::string& name : connectors) {
    auto it = prov_configs_sat_.find(name);
    if (it == prov_configs_sat_.end() || !it->second.satTc) {
      log::Error("failed to find the connector config");
      continue;
    }
    const auto& r = *it->second.satTc;
    // GRE connectors are told apart by their mark, not by translated addresses, so they get no
    // NETMAP rule.
    if (checkIfIpTunneling(r)) continue;
    auto index = nat_index_.find(name);
    if (index == nat_index_.end()) {
      log::Error("configuration is missing for connector {}, skip NAT rule configuration", name);
      continue;
    }
    for (const std::string& cidr : r.CIDRs) {
      if (auto parsed = adjustedPrefixCIDR(cidr); !parsed) {
        log::Error("failed to parse connector CIDR:{}, error:{}", cidr, parsed.error());
        continue;
      }
      // The address is converted without its prefix length, which is then put back unchanged from
      // the slash on.
      const size_t slash = cidr.find('/');
      auto magic = ConvertToMagicIP(cidr.substr(0, slash), index->second);
      if (!magic) {
        log::Error("failed to convert CIDR: {} to magicIP, error:{}", cidr, magic.error());
        continue;
      }
      // NETMAP swaps the network bits and keeps the host bits, so both sides need the same prefix
      // length. With a /24, a destination ending in .7 still ends in .7 after translation.
      rules.push_back({"-t", "nat", "-A", chain, "-d", cidr, "-j", "NETMAP", "--to",
                       *magic + cidr.substr(slash)});
    }
  }
  return rules;
}

namespace {

// Runs each command directly and logs failures without stopping, so a missing jump rule does not
// prevent the chain itself from being removed.
void delRules(const std::string& id, int n, const std::string& table) {
  netfilter::IPTBLer& ipt = netfilter::DefaultIPTBL();
  const std::string chain = chainName(n), set = setName(n);
  if (table == "mangle") {
    log::Info("delete mangle table rules for service tunnel:{}", set);
  } else {
    log::Info("delete connector nat table rules for service tunnel:{}", set);
  }
  // iptables refuses to delete a chain that is still referenced or still holds rules, hence the
  // order: drop the jump, flush the chain, delete it. The arguments must equal those of the rule
  // as it was added.
  const std::vector<std::string> attach = {
      "-t",  table, "-D",      "ORWICK_TUN", "-m",          "set", "--match-set", set,
      "src", "-m",  "comment", "--comment",  commentOf(id), "-j",  chain};
  if (auto out = ipt.Do(attach); !out.ok()) {
    if (table == "mangle") {
      log::Error(
          "failed to delete the connector attachment rule, table={}, set={}, chain={}, jump={}, "
          "err={}, out={}",
          table, set, "ORWICK_TUN", chain, out.error(), out.output);
    } else {
      log::Error(
          "failed to delete the connector attachment rule, table={}, set={}, chain={}, err={}, "
          "out={}",
          table, set, "ORWICK_TUN", out.error(), out.output);
    }
  } else {
    log::Info("done: {}", joinWords(attach));
  }
  const std::vector<std::string> flush = {"-t", table, "-F", chain};
  if (auto out = ipt.Do(flush); !out.ok()) {
    log::Error(
        "failed to flush the connector service tunnel chain, table={}, chain={}, err={}, "
        "out={}",
        table, chain, out.error(), out.output);
  } else {
    log::Info("done: {}", joinWords(flush));
  }
  const std::vector<std::string> del = {"-t", table, "-X", chain};
  if (auto out = ipt.Do(del); !out.ok()) {
    log::Error(
        "failed to delete the connector service tunnel chain, table={}, set={}, chain={}, "
        "err={}, out={}",
        table, set, chain, out.error(), out.output);
  } else {
    log::Info("done: {}", joinWords(del));
  }
}

}  // namespace

// The tunnel's chains in both tables are replaced in one iptables-restore run: its old rules
// leave and the new ones arrive in one commit per table, so no flow starts while the chains are
// missing or half built (translation is fixed at a flow's first packet).
Status ProviderImpl::lockedAddSTunnelConnectorRules(const std::string& id, int n,
                                                    const std::set<std::string>& connectors) {
  // Does not return here: both rule lists stay empty, and the loop below then queues the removal
  // of whatever chains exist.
  if (connectors.empty()) {
    log::Error("connector list is empty, skip adding connector rules ID:{} tunnel integer:{}", id,
               n);
  }
  netfilter::IPTBLer& ipt = netfilter::DefaultIPTBL();
  const std::string chain = chainName(n);
  netfilter::RuleBatch batch;
  Status st;
  for (const char* table : {"mangle", "nat"}) {
    std::vector<std::vector<std::string>> rules;
    if (!connectors.empty()) {
      rules = std::string_view(table) == "mangle"
                  ? compileSTunnelConnectorMangleRules(id, n, connectors)
                  : compileSTunnelConnectorNatRules(id, n, connectors);
    }
    const std::vector<std::string> attach = {"ORWICK_TUN", "-m",          "set", "--match-set",
                                             setName(n),   "src",         "-m",  "comment",
                                             "--comment",  commentOf(id), "-j",  chain};
    // Builds the same rule for checking and for deleting, so the two cannot differ in anything but
    // the operation.
    auto with = [&](const char* op) {
      std::vector<std::string> argv = {"-t", table, op};
      argv.insert(argv.end(), attach.begin(), attach.end());
      return argv;
    };
    // The check runs at once, whereas the deletion is only queued in the batch. It is queued just
    // when the rule exists, because deleting a missing rule would make the whole restore run fail.
    if (st && ipt.Do(with("-C")).ok()) st = batch.Add(with("-D"));
    const bool exists = ipt.CheckChain(table, chain).has_value();
    if (rules.empty()) {
      // Flushed before being deleted, as a chain with rules in it cannot be removed. The jump to
      // it was queued for deletion above.
      if (st && exists) st = batch.Add({"-t", table, "-F", chain});
      if (st && exists) st = batch.Add({"-t", table, "-X", chain});
      continue;
    }
    // The compiled list makes the chain first; an existing one is emptied instead.
    if (exists) rules.front() = {"-t", table, "-F", chain};
    for (auto& rule : rules) {
      // After the first failed Add nothing more is queued, and the test below the loop returns
      // before anything is applied.
      if (st) st = batch.Add(std::move(rule));
    }
  }
  if (!st) {
    log::Error("connector rules configuration failed, err:{}", st.error());
    return st;
  }
  auto out = netfilter::ApplyRules(batch);
  if (!out.ok()) {
    std::string rule;
    // The failing rule may not be identifiable from the output; the log line then shows an empty
    // rule beside the error.
    if (auto i = netfilter::FailedRule(batch, out)) rule = joinWords(batch.Rules()[*i]);
    log::Error("connector rules configuration failed, rule={}, err={}, out={}", rule, out.error(),
               out.output);
    return out.status;
  }
  for (const auto& rule : batch.Rules()) log::Info("done: {}", joinWords(rule));
  return {};
}

// Unlike the add path, this does not use a batch, so each command takes effect separately, the
// mangle table first and then nat.
void ProviderImpl::lockedDelSTunnelConnectorRules(const std::string& id, int n) {
  delRules(id, n, "mangle");
  delRules(id, n, "nat");
}

Task<Status> ProviderImpl::AddSTunnelConnectorRules(const std::string& service_tunnel_id,
                                                    int tunnel_integer,
                                                    const std::set<std::string>& connectors) {
  co_await gate_.Enter();
  Held held{gate_};
  // The references point at the coroutine's parameters, which are references themselves, so the
  // caller's ID and connector set must live until the task completes.
  auto job = [&] {
    return lockedAddSTunnelConnectorRules(service_tunnel_id, tunnel_integer, connectors);
  };
  co_return co_await base::Blocking(job);
}

Task<void> ProviderImpl::DelSTunnelConnectorRules(const std::string& service_tunnel_id,
                                                  int tunnel_integer) {
  co_await gate_.Enter();
  Held held{gate_};
  // Failures are logged in delRules and not reported, which is why the task carries no status.
  auto job = [&] { lockedDelSTunnelConnectorRules(service_tunnel_id, tunnel_integer); };
  co_await base::Blocking(job);
}

}  // namespace tollgate::tunnel::detail
