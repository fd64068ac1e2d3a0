// The end-user side: wg0's record, its masquerade and filter rules, and the peers of admitted
// devices, with the peer push both devices share.
#include <arpa/inet.h>

#include <chrono>
#include <set>
#include <sstream>

#include "base/blocking.h"
#include "base/log.h"
#include "base/record_text.h"
#include "netfilter/batch.h"
#include "tunnel/provider_impl.h"

namespace tollgate::tunnel::detail {

namespace log = base::log;

namespace {

// The four private ranges dropped unless a configured range or the policy chains let them by.
const char* const kPrivateRanges[] = {"10.0.0.0/8", "192.168.0.0/16", "172.16.0.0/12",
                                      "100.64.0.0/10"};

// The interfaces of the default routes, in the order of the lines.
base::Result<std::vector<std::string>> defaultRouteDevices() {
  Ran shown = runNow({"ip", "route", "show", "default"});
  if (!shown.status) return std::unexpected(shown.status.error());
  std::vector<std::string> out;
  std::istringstream lines(shown.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string prev, w;
    while (words >> w) {
      if (prev == "dev" && w != "dev") {
        out.push_back(w);
        break;
      }
      prev = w;
    }
  }
  if (out.empty()) return base::Fail("no default route device found");
  return out;
}

PeerConfig devicePeer(const Key& key, const std::string& address) {
  PeerConfig p;
  p.public_key = key;
  p.replace_allowed_ips = true;
  p.allowed_ips = {address + "/32"};
  return p;
}

}  // namespace

int64_t ProviderImpl::nowNs() const {
  if (options_.now_ns) return options_.now_ns();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Status ProviderImpl::lockedSetAccessTierTunnelConfigEnduserDevice(
    const AccessTierTunnelPtr& record) {
  auto key = ParseKeyBase64(record->WireguardPrivateKey);
  if (!key) return std::unexpected(key.error());
  if (record->WireguardPublicKey.empty()) {
    auto pub = PublicKey(*key);
    if (!pub) return std::unexpected(pub.error());
    record->WireguardPublicKey = KeyBase64(*pub);
  }
  DeviceConfig config;
  std::string device;
  {
    std::unique_lock lock(mu_);
    wireguard_config_.private_key = *key;
    wireguard_config_.listen_port = static_cast<int>(record->UDPPortNumber);
    config = wireguard_config_;
    device = device_name_;
  }
  // The device is brought to the peers of the last push that reached it. Replacing them all
  // drops every session and every endpoint the device learned, so a device that already
  // carries exactly those peers keeps them; likewise an unchanged key or port is not sent
  // again (a port rebinds the device's socket). A re-applied record then disturbs no session.
  config.peers.clear();
  std::set<Key> sent;
  for (const auto& [k, _] : side_[0].sent) sent.insert(k);
  bool carries_sent = false;
  if (auto now = wg_->DeviceByName(device); now) {
    std::set<Key> has;
    for (const Peer& p : now->peers) has.insert(p.public_key);
    carries_sent = has == sent;
    if (now->private_key && config.private_key && *now->private_key == *config.private_key) {
      config.private_key.reset();
    }
    if (config.listen_port && now->listen_port == *config.listen_port) config.listen_port.reset();
  }
  config.replace_peers = !carries_sent;
  if (!carries_sent) {
    for (const auto& [_, p] : side_[0].sent) config.peers.push_back(p);
  }
  if (config.private_key || config.listen_port || config.replace_peers) {
    if (auto st = wg_->ConfigureDevice(device, config); !st) {
      log::Error("service tunnel: failed to configure wireguard device: {}", st.error());
      return st;
    }
  }
  // The device now carries exactly the last list, whatever pushes failed before.
  if (config.replace_peers) {
    side_[0].sent.clear();
    side_[0].unsure.clear();
    for (const PeerConfig& p : config.peers) side_[0].sent[p.public_key] = p;
  }
  log::Info("service tunnel: configured device={}, access tier tunnel config ID={}", device,
            record->ID);
  if (auto st = setAddress(device, record->TunnelIPAddress); !st) return st;
  if (!record->ClientCIDRRange.empty()) {
    std::unique_lock lock(mu_);
    client_cidrs_ = {record->ClientCIDRRange};
  }
  auto devices = defaultRouteDevices();
  if (!devices) return std::unexpected(devices.error());

  // An unknown access tier leaves out only what depends on it (masquerade); the filter rules
  // still go in, so wg0 never forwards unfiltered.
  std::optional<model::AccessTierInfo> tier;
  if (handler_) tier = handler_->GetAccessTierInfo(record->AccessTierID);
  if (!tier) {
    log::Error("service tunnel: failed to get access tier config by ID:{}", record->AccessTierID);
  } else if (tier->DisableSnat && !isIfaceUp("wg1")) {
    log::Info("service tunnel: SNAT is disabled for this access tier, skipping masquerade rule");
  } else {
    // Each rule's old copy leaves and its new one arrives in one commit: a flow whose first
    // packet fell between two separate runs would keep no translation for its whole life.
    netfilter::IPTBLer& ipt = netfilter::DefaultIPTBL();
    netfilter::RuleBatch batch;
    for (const std::string& dev : *devices) {
      log::Info("service tunnel: adding masquerade rule for {}", dev);
      const std::vector<std::string> rule = {"ORWICK_POST", "-o", dev, "-j", "MASQUERADE"};
      auto with = [&rule](const char* op) {
        std::vector<std::string> argv = {"-t", "nat", op};
        argv.insert(argv.end(), rule.begin(), rule.end());
        return argv;
      };
      Status st = ipt.Do(with("-C")).ok() ? batch.Add(with("-D")) : Status{};
      if (st) st = batch.Add(with("-A"));
      if (!st) {
        log::Error("service tunnel: failed to add masquerade rule: {}: {}", dev, st.error());
        return st;
      }
    }
    auto out = netfilter::ApplyRules(batch);
    if (!out.ok()) {
      log::Error("service tunnel: failed to add masquerade rule: {}: {}", out.output, out.error());
      return out.status;
    }
  }
  if (auto st = rebuildEnduserRules(record->CIDRs); !st) return st;
  {
    std::unique_lock lock(mu_);
    attc_ = record;
  }
  // Devices admitted before the side was configured were only recorded (the records come on
  // separate queues, in no fixed order); they reach the device now, not at some later change.
  if (auto st = lockedConfigureDevice(); !st) return st;
  return logDevices();
}

// ORWICK_TUN and ORWICK_TUN_CIDRS are emptied and refilled in one restore run, so traffic never
// sees them half built.
Status ProviderImpl::rebuildEnduserRules(const std::vector<std::string>& cidrs) {
  netfilter::RuleBatch batch;
  std::vector<std::string> errors;  // the message of each rule, by index
  auto add = [&](std::vector<std::string> rule, std::string error) {
    if (auto st = batch.Add(std::move(rule)); !st) return st;
    errors.push_back(std::move(error));
    return Status{};
  };
  Status st = add({"-t", "filter", "-F", "ORWICK_TUN"},
                  "service tunnel: failed to flush chain: chain=ORWICK_TUN, err={err}");
  if (st) {
    st = add({"-t", "mangle", "-F", "ORWICK_TUN_CIDRS"},
             "service tunnel: failed to flush chain: chain=ORWICK_TUN_CIDRS, err={err}");
  }
  for (const std::string& range : cidrs) {
    if (!st) break;
    // Checked before any rule names it: a bad range would fail the whole rebuild.
    if (!adjustedPrefixCIDR(range)) {
      log::Error("service tunnel: refusing access tier CIDR {:?}: not an address range", range);
      continue;
    }
    st = add({"-t", "filter", "-A", "ORWICK_TUN", "-m", "conntrack", "--ctorigdst", range, "-j",
              "ORWICK_TUN_ATT"},
             "service tunnel: failed to add CIDR accept rule for enduser tunnel: CIDR=" + range +
                 ", err={err}, output={out}");
    if (st) {
      st = add({"-t", "mangle", "-A", "ORWICK_TUN_CIDRS", "-d", range, "-j", "ACCEPT"},
               "service tunnel: failed to add CIDR accept rule for chain:ORWICK_TUN_CIDRS CIDR=" +
                   range + ", err={err}, output={out}");
    }
  }
  if (st) {
    st = add({"-t", "filter", "-A", "ORWICK_TUN", "-m", "mark", "--mark", "0x10000000/0xff000000",
              "-j", "ORWICK_TUN_ATT"},
             "service tunnel: failed to add marked packet allow rule: chain=ORWICK_TUN, "
             "output={out}, err={err}");
  }
  for (const char* range : kPrivateRanges) {
    if (!st) break;
    st = add(
        {"-t", "filter", "-A", "ORWICK_TUN", "-m", "conntrack", "--ctorigdst", range, "-j", "DROP"},
        std::string("service tunnel: failed to add CIDR DROP rule for enduser tunnel: CIDR=") +
            range + ", err={err}, output={out}");
  }
  if (st) {
    st = add({"-t", "filter", "-A", "ORWICK_TUN", "-j", "ORWICK_TUN_ATT"},
             "service tunnel: failed to add final default rule for enduser tunnel: err={err}, "
             "output={out}");
  }
  if (st) {
    st = add({"-t", "filter", "-A", "ORWICK_TUN", "-m", "mark", "--mark", "0x01000000/0xff000000",
              "-j", "DROP"},
             "service tunnel: failed to add reject marked packet drop rule: chain=ORWICK_TUN, "
             "output={out}, err={err}");
  }
  if (st) {
    st = add({"-t", "filter", "-A", "ORWICK_TUN", "-j", "DROP"},
             "service tunnel: failed to add final drop rule for enduser tunnel: output={out} "
             "err={err}");
  }
  if (!st) return st;
  auto result = netfilter::ApplyRules(batch);
  if (result.ok()) return {};
  std::string message = "service tunnel: failed to rebuild the end-user chains: {err}: {out}";
  if (auto i = netfilter::FailedRule(batch, result)) message = errors[*i];
  auto put = [&](std::string_view mark, const std::string& value) {
    if (auto at = message.find(mark); at != std::string::npos) {
      message.replace(at, mark.size(), value);
    }
  };
  put("{err}", result.error().message());
  put("{out}", result.output);
  log::Error("{}", message);
  return result.status;
}

// --- peers ------------------------------------------------------------------------------------

// Sends the device the changed peers of `current` (those that differ from what it was last
// sent) and the removals, which go first; a removal whose key another entry still holds (`kept`)
// is not sent. Pending removals stay pending until a push carrying them succeeds.
//
// A peer carries only what changes: a replace of allowed IPs costs a user-space device work and
// a log line per peer, so a new peer (it has none) gets no replace and a known one no field it
// already holds.
Status ProviderImpl::pushSide(const std::string& device, const DeviceConfig& config, PeerSide& side,
                              const std::vector<PeerConfig>& current, const std::set<Key>& kept,
                              std::vector<PeerConfig>& removals, const char* error_format) {
  DeviceConfig delta;
  delta.private_key = config.private_key;
  delta.listen_port = config.listen_port;
  delta.replace_peers = false;
  for (PeerConfig& p : removals) {
    if (kept.contains(p.public_key)) continue;
    p.remove = true;
    delta.peers.push_back(p);
  }
  std::vector<const PeerConfig*> whole;  // what each changed peer is, for the record of sends
  for (const PeerConfig& p : current) {
    auto it = side.sent.find(p.public_key);
    if (it != side.sent.end() && it->second == p) continue;
    whole.push_back(&p);
    if (side.unsure.contains(p.public_key)) {
      delta.peers.push_back(p);
    } else if (it == side.sent.end()) {
      PeerConfig fresh = p;
      fresh.replace_allowed_ips = false;
      delta.peers.push_back(std::move(fresh));
    } else {
      delta.peers.push_back(ChangedFields(it->second, p));
    }
  }
  if (!delta.peers.empty()) {
    if (auto st = wg_->ConfigureDevice(device, delta); !st) {
      log::Error("{}{}", error_format, st.error());
      for (const PeerConfig* p : whole) side.unsure.insert(p->public_key);
      return st;
    }
  }
  for (const PeerConfig& p : delta.peers) {
    if (p.remove) {
      side.sent.erase(p.public_key);
      side.unsure.erase(p.public_key);
    }
  }
  for (const PeerConfig* p : whole) {
    side.sent[p->public_key] = *p;
    side.unsure.erase(p->public_key);
  }
  return {};
}

void ProviderImpl::lockedPut(const providerKey& key, providerConfig config) {
  auto it = prov_configs_.find(key);
  if (it != prov_configs_.end() && it->second.record) {
    auto ids = id_keys_.find(it->second.record->ID);
    if (ids != id_keys_.end() && (ids->second.erase(key), ids->second.empty())) {
      id_keys_.erase(ids);
    }
  }
  if (config.record) id_keys_[config.record->ID].insert(key);
  prov_configs_[key] = std::move(config);
  dirty_.insert(key);
}

void ProviderImpl::lockedTake(std::map<providerKey, providerConfig>::iterator it) {
  if (it->second.record) {
    auto ids = id_keys_.find(it->second.record->ID);
    if (ids != id_keys_.end() && (ids->second.erase(it->first), ids->second.empty())) {
      id_keys_.erase(ids);
    }
  }
  dirty_.erase(it->first);
  del_prov_configs_.emplace(it->first, std::move(it->second));
  prov_configs_.erase(it);
}

// Each push names only the entries changed since the last one that reached the device (and the
// pending removals), so its cost follows the change, not the size of the peer table.
Status ProviderImpl::lockedConfigureDevice() {
  auto push = [this](auto& configs, auto& dirty, auto& removed, auto peer, DeviceConfig& wg,
                     const std::string& device_name, PeerSide& side,
                     const char* failure) -> Status {
    std::vector<PeerConfig> current, removals;
    std::set<Key> kept;
    DeviceConfig config;
    std::string device;
    {
      std::shared_lock lock(mu_);
      for (const auto& k : dirty) {
        if (auto it = configs.find(k); it != configs.end()) current.push_back(it->second.*peer);
      }
      for (const auto& [_, c] : removed) removals.push_back(c.*peer);
      // A removed key may live on under another entry; only then is the whole table read.
      if (!removals.empty()) {
        for (const auto& [_, c] : configs) kept.insert((c.*peer).public_key);
      }
      config = wg;
      device = device_name;
    }
    if (auto st = pushSide(device, config, side, current, kept, removals, failure); !st) {
      return st;
    }
    std::unique_lock lock(mu_);
    dirty.clear();
    removed.clear();
    return {};
  };
  bool enduser, connector;
  {
    std::shared_lock lock(mu_);
    enduser = attc_ != nullptr;
    connector = attc_sat_ != nullptr;
  }
  if (enduser) {
    using Config = std::decay_t<decltype(prov_configs_)>::mapped_type;
    if (auto st = push(prov_configs_, dirty_, del_prov_configs_, &Config::peer, wireguard_config_,
                       device_name_, side_[0],
                       "service tunnel: failed to configure wireguard device for "
                       "enduser-devices: ");
        !st) {
      return st;
    }
  }
  if (connector) {
    using Config = std::decay_t<decltype(prov_configs_sat_)>::mapped_type;
    if (auto st = push(prov_configs_sat_, dirty_sat_, del_prov_configs_sat_, &Config::peerSat,
                       wireguard_config_sat_, device_name_sat_, side_[1],
                       "service tunnel: failed to configure wireguard device for "
                       "satellites: ");
        !st) {
      return st;
    }
  }
  return {};
}

Task<Status> ProviderImpl::AddEnduserDevices(const EnduserDeviceList& devices) {
  co_await gate_.Enter();
  Held held{gate_};
  auto job = [this, &devices]() -> Status {
    std::map<providerKey, providerConfig> batch;
    const int64_t now = nowNs();
    for (const auto& record : devices) {
      if (!record) continue;
      if (record->ExpirationTime < now) {
        log::Info("service tunnel: skipping expired enduser device {} {}", record->Email,
                  record->SerialNumber);
        continue;
      }
      // A bad record is refused alone, named by its ID: the text of a key never reaches a log.
      auto key = ParseKeyBase64(record->WireguardPublicKey);
      if (!key) {
        log::Error("service tunnel: refusing enduser device {}: malformed wireguard public key",
                   record->ID);
        continue;
      }
      log::Info("service tunnel: peer public key: {}", KeyBase64(*key));
      if (!isIPv4Address(record->TunnelIPAddress)) {
        log::Error("service tunnel: refusing enduser device {}: malformed tunnel address {:?}",
                   record->ID, record->TunnelIPAddress);
        continue;
      }
      log::Info("service tunnel: allowed IPs: {}/32", record->TunnelIPAddress);
      providerKey k{record->Email, record->SerialNumber};
      PeerConfig peer = devicePeer(*key, record->TunnelIPAddress);
      {
        std::unique_lock lock(mu_);
        auto it = prov_configs_.find(k);
        if (it != prov_configs_.end()) {
          if (it->second.peer.public_key == peer.public_key) {
            log::Info("not deleting peer, wireguard public key did not change");
          } else {
            lockedTake(it);
          }
        }
      }
      batch[k] = providerConfig{record, std::move(peer)};
    }
    if (!batch.empty()) {
      std::string keys;
      for (const auto& [k, _] : batch) {
        if (!keys.empty()) keys += ", ";
        keys += k.email;
        keys += ' ';
        keys += k.serialNumber;
      }
      log::Info("service tunnel: adding or updating {} enduser device configs: [{}]", batch.size(),
                keys);
      size_t count;
      {
        std::unique_lock lock(mu_);
        for (auto& [k, c] : batch) lockedPut(k, std::move(c));
        count = prov_configs_.size();
      }
      log::Info("service tunnel: number of enduser device configs is {}", count);
      if (auto st = lockedConfigureDevice(); !st) return st;
      // The count, not the full status: reading and printing every peer of a large device
      // would cost many times the change itself.
      log::Info("service tunnel: wireguard devices: wg0 carries {} peers", side_[0].sent.size());
    }
    for (const auto& record : devices) {
      if (record) {
        log::Info("service tunnel: successfully set enduser device tunnel config {}", record->ID);
      }
    }
    return {};
  };
  co_return co_await base::Blocking(job);
}

Task<Status> ProviderImpl::DeleteEnduserDevice(const std::string& id) {
  co_await gate_.Enter();
  Held held{gate_};
  const std::vector<std::string> ids = {id};
  co_return co_await deleteByIDs(ids);
}

Task<Status> ProviderImpl::DeleteEnduserDeviceIDs(const std::vector<std::string>& ids) {
  co_await gate_.Enter();
  Held held{gate_};
  co_return co_await deleteByIDs(ids);
}

// Through the ID index; the caller has passed the gate.
Task<Status> ProviderImpl::deleteByIDs(const std::vector<std::string>& ids) {
  bool moved = false;
  {
    std::unique_lock lock(mu_);
    for (const std::string& id : ids) {
      auto found = id_keys_.find(id);
      if (found == id_keys_.end()) continue;
      const std::set<providerKey> keys = found->second;
      for (const providerKey& k : keys) {
        if (auto it = prov_configs_.find(k); it != prov_configs_.end()) {
          lockedTake(it);
          moved = true;
        }
      }
    }
  }
  if (!moved) co_return Status{};
  auto job = [this] { return lockedConfigureDevice(); };
  co_return co_await base::Blocking(job);
}

Task<Status> ProviderImpl::DelEnduserDevices(const EnduserDeviceList& devices) {
  co_await gate_.Enter();
  Held held{gate_};
  bool moved = false;
  {
    std::unique_lock lock(mu_);
    for (const auto& record : devices) {
      if (!record) continue;
      auto it = prov_configs_.find(providerKey{record->Email, record->SerialNumber});
      if (it == prov_configs_.end()) continue;
      lockedTake(it);
      moved = true;
    }
  }
  if (!moved) co_return Status{};
  auto job = [this] { return lockedConfigureDevice(); };
  co_return co_await base::Blocking(job);
}

Task<Status> ProviderImpl::RemoveExpiredEnduserDevices() {
  co_await gate_.Enter();
  Held held{gate_};
  const int64_t now = nowNs();
  bool moved = false;
  {
    std::unique_lock lock(mu_);
    for (auto it = prov_configs_.begin(); it != prov_configs_.end();) {
      const auto& r = it->second.record;
      if (r && r->ExpirationTime < now) {
        log::Info("service tunnel: removing expired tunnel peer {}, {}, public key {}, ip {}",
                  r->Email, r->SerialNumber, r->WireguardPublicKey, r->TunnelIPAddress);
        lockedTake(it++);
        moved = true;
      } else {
        ++it;
      }
    }
  }
  if (!moved) co_return Status{};
  auto job = [this] { return lockedConfigureDevice(); };
  co_return co_await base::Blocking(job);
}

}  // namespace tollgate::tunnel::detail
