// The end-user side: wg0's record, its masquerade and filter rules, and the peers of admitted
// devices, with the peer push both devices share.
#include <arpa/inet.h>

#include <chrono>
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

bool isIPv4Address(const std::string& text) {
  unsigned char buf[4];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1;
}

PeerConfig devicePeer(const Key& key, const std::string& address) {
  PeerConfig p;
  p.public_key = key;
  p.replace_allowed_ips = true;
  p.allowed_ips = {address + "/32"};
  return p;
}

std::string keyText(const providerKey& k) { return k.email + " " + k.serialNumber; }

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
  config.replace_peers = true;
  if (auto st = wg_->ConfigureDevice(device, config); !st) {
    log::Error("service tunnel: failed to configure wireguard device: {}", st.error());
    return st;
  }
  // The device now carries exactly the last list, whatever pushes failed before.
  side_[0].sent.clear();
  for (const PeerConfig& p : config.peers) side_[0].sent[p.public_key] = p;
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
    netfilter::IPTBLer& ipt = netfilter::DefaultIPTBL();
    for (const std::string& dev : *devices) {
      log::Info("service tunnel: adding masquerade rule for {}", dev);
      (void)ipt.Do({"-t", "nat", "-D", "ORWICK_POST", "-o", dev, "-j", "MASQUERADE"});
      auto out = ipt.Do({"-t", "nat", "-A", "ORWICK_POST", "-o", dev, "-j", "MASQUERADE"});
      if (!out.ok()) {
        log::Error("service tunnel: failed to add masquerade rule: {}: {}", out.output,
                   out.error());
        return out.status;
      }
    }
  }
  if (auto st = rebuildEnduserRules(record->CIDRs); !st) return st;
  {
    std::unique_lock lock(mu_);
    attc_ = record;
  }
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

// Sends the device only the peers that changed since the last push and the removals, which go
// first. Pending removals stay pending until a push carrying them succeeds.
Status ProviderImpl::pushSide(const std::string& device, DeviceConfig& config, PeerSide& side,
                              const std::vector<PeerConfig>& current,
                              std::vector<PeerConfig>& removals, const char* error_format) {
  std::set<Key> wanted;
  for (const PeerConfig& p : current) wanted.insert(p.public_key);
  DeviceConfig delta;
  delta.private_key = config.private_key;
  delta.listen_port = config.listen_port;
  delta.replace_peers = false;
  for (PeerConfig& p : removals) {
    if (wanted.contains(p.public_key)) continue;  // the same key stays under another entry
    p.remove = true;
    delta.peers.push_back(p);
  }
  for (const PeerConfig& p : current) {
    auto it = side.sent.find(p.public_key);
    if (it == side.sent.end() || !(it->second == p)) delta.peers.push_back(p);
  }
  if (!delta.peers.empty()) {
    if (auto st = wg_->ConfigureDevice(device, delta); !st) {
      log::Error("{}{}", error_format, st.error());
      return st;
    }
  }
  for (const PeerConfig& p : delta.peers) {
    if (p.remove) {
      side.sent.erase(p.public_key);
    } else {
      side.sent[p.public_key] = p;
    }
  }
  config.peers = current;
  return {};
}

Status ProviderImpl::lockedConfigureDevice() {
  // One side's peers: copied under the read lock, pushed without it, then the device's peers
  // and pending removals updated under the write lock.
  auto push = [this](auto& configs, auto& removed, auto peer, DeviceConfig& wg,
                     const std::string& device_name, PeerSide& side,
                     const char* failure) -> Status {
    std::vector<PeerConfig> current, removals;
    DeviceConfig config;
    std::string device;
    {
      std::shared_lock lock(mu_);
      for (const auto& [_, c] : configs) current.push_back(c.*peer);
      for (const auto& [_, c] : removed) removals.push_back(c.*peer);
      config = wg;
      device = device_name;
    }
    if (auto st = pushSide(device, config, side, current, removals, failure); !st) return st;
    std::unique_lock lock(mu_);
    wg.peers = std::move(config.peers);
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
    if (auto st = push(prov_configs_, del_prov_configs_, &Config::peer, wireguard_config_,
                       device_name_, side_[0],
                       "service tunnel: failed to configure wireguard device for "
                       "enduser-devices: ");
        !st) {
      return st;
    }
  }
  if (connector) {
    using Config = std::decay_t<decltype(prov_configs_sat_)>::mapped_type;
    if (auto st = push(prov_configs_sat_, del_prov_configs_sat_, &Config::peerSat,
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
            del_prov_configs_.emplace(k, std::move(it->second));
            prov_configs_.erase(it);
          }
        }
      }
      batch[k] = providerConfig{record, std::move(peer)};
    }
    if (!batch.empty()) {
      std::string keys;
      for (const auto& [k, _] : batch) keys += (keys.empty() ? "" : ", ") + keyText(k);
      log::Info("service tunnel: adding or updating {} enduser device configs: [{}]", batch.size(),
                keys);
      size_t count;
      {
        std::unique_lock lock(mu_);
        for (auto& [k, c] : batch) prov_configs_[k] = std::move(c);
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
  bool moved = false;
  {
    std::unique_lock lock(mu_);
    for (auto it = prov_configs_.begin(); it != prov_configs_.end();) {
      if (it->second.record && it->second.record->ID == id) {
        del_prov_configs_.emplace(it->first, std::move(it->second));
        it = prov_configs_.erase(it);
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
      del_prov_configs_.emplace(it->first, std::move(it->second));
      prov_configs_.erase(it);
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
        del_prov_configs_.emplace(it->first, std::move(it->second));
        it = prov_configs_.erase(it);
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
