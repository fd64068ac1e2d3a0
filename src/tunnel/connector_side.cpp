// The connector side of the access tier: wg1's record, the source translation of end-user
// traffic towards connectors, the route of the connector mark, and the GRE device mgre1 with
// each GRE connector's neighbour, rule and table.
#include "base/blocking.h"
#include "base/log.h"
#include "base/queue.h"
#include "netfilter/batch.h"
#include "tunnel/provider_impl.h"

namespace tollgate::tunnel::detail {

namespace log = base::log;

namespace {

// The GRE key the connectors' ends carry as well.
constexpr const char* kGreKey = "4817";
constexpr const char* kGreMTU = "1352";
// Keeps 0x10000000 + g within the low 24 bits that greMark's mask covers: the largest index gives
// 0x10fffffe.
constexpr int kMaxGreIndex = 0xfffffe;

std::string greName(int i) { return "mgre" + std::to_string(i); }

Ran runGre(const std::vector<std::string>& argv) { return runNow(argv, kGreCommandTimeout); }

// Bit 28 is common to all connector marks and the low 24 bits carry the index, so index 7 gives
// 0x10000007/0x10ffffff.
std::string greMark(int g) { return fmt::format("0x{:x}/0x10ffffff", 0x10000000 + g); }
// Index 7 gets table 1007; as indexes start at 1, these tables stay clear of table 200, which
// wg1's route uses.
std::string greTable(int g) { return std::to_string(1000 + g); }

// The rules of ORWICK_POST that send traffic towards connectors, either kind.
const char* const kSrcNatRules[] = {
    "-A ORWICK_POST -o wg1 -j MASQUERADE",
    "-A ORWICK_POST -o mgre1 -j MASQUERADE",
    "-A ORWICK_POST -o wg1 -j ORWICK_TUN_POST",
    "-A ORWICK_POST -o mgre1 -j ORWICK_TUN_POST",
};

// Splits at spaces and drops empty pieces, so a double space yields no empty argument. After the
// last word `at` is one past the size, which ends the loop.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

// --- the connector-side record ----------------------------------------------------------------

Status ProviderImpl::lockedSetAccessTierTunnelConfigSatellite(const AccessTierTunnelPtr& record) {
  // Parsed before anything is changed, so a bad key leaves the stored configuration and the device
  // as they were.
  auto key = ParseKeyBase64(record->WireguardPrivateKey);
  if (!key) return std::unexpected(key.error());
  // A missing public key is derived from the private one and written into the shared record, where
  // other holders of the pointer see it too.
  if (record->WireguardPublicKey.empty()) {
    auto pub = PublicKey(*key);
    if (!pub) return std::unexpected(pub.error());
    record->WireguardPublicKey = KeyBase64(*pub);
  }
  DeviceConfig config;
  std::string device, gre_device;
  {
    // The configuration and the device names are copied out under the lock, so that the device
    // calls and commands below run without holding mu_.
    std::unique_lock lock(mu_);
    wireguard_config_sat_.private_key = *key;
    wireguard_config_sat_.listen_port = static_cast<int>(record->UDPPortNumber);
    config = wireguard_config_sat_;
    device = device_name_sat_;
    gre_device = gre_.deviceName;
  }
  // The peers of the last push that reached the device.
  config.peers.clear();
  for (const auto& [_, p] : side_[1].sent) config.peers.push_back(p);
  config.replace_peers = true;
  if (auto st = wg_->ConfigureDevice(device, config); !st) {
    log::Error(
        "service tunnel: failed to configure wireguard device {} with config {{ListenPort:{} "
        "ReplacePeers:true Peers:{}}}: {}",
        device, record->UDPPortNumber, config.peers.size(), st.error());
    return st;
  }
  // The push replaced the whole peer list, so the device now holds exactly config.peers; the
  // record of sent peers is rebuilt from them and no peer is left unsure. A failed push returns
  // above and leaves both as they were.
  side_[1].sent.clear();
  side_[1].unsure.clear();
  for (const PeerConfig& p : config.peers) side_[1].sent[p.public_key] = p;
  log::Info("service tunnel (connector): configured device={}, access tier tunnel config ID={}",
            device, record->ID);
  if (auto st = setAddress(device, record->TunnelIPAddress); !st) return st;
  // NAT-mode connectors work where GRE does not: a missing device or GRE address leaves out
  // only the GRE steps.
  if (gre_device.empty()) {
    log::Warn("service tunnel: no GRE device, connector side set up without GRE");
  } else if (record->GreIPAddress.empty()) {
    log::Warn(
        "service tunnel: access tier tunnel config {} has no gre_ip_address, connector "
        "side set up without GRE",
        record->ID);
  } else if (auto st =
                 lockedSetAddressGre(gre_device, record->TunnelIPAddress, record->GreIPAddress);
             !st) {
    return st;
  }
  {
    std::unique_lock lock(mu_);
    // An empty range leaves the one kept before in place. The record itself is stored only at this
    // point, once the device and its addresses have been set from it.
    if (!record->ClientCIDRRange.empty()) client_cidrs_sat_ = {record->ClientCIDRRange};
    if (!record->GreCIDRRange.empty()) gre_.clientCidrs = {record->GreCIDRRange};
    attc_sat_ = record;
  }
  if (auto st = ConfigureConnectorSrcNATRules(*record); !st) {
    log::Error("failed to configure connector source NAT rules: err:{}", st.error());
    return st;
  }
  // Connectors recorded before this side was configured reach wg1 now.
  if (auto st = lockedConfigureDevice(); !st) return st;
  return logDevices();
}

// The old translation towards connectors leaves and the new one arrives in one iptables-restore
// commit: a connection whose first packet fell between separate runs would keep no translation
// for its whole life.
Status ProviderImpl::ConfigureConnectorSrcNATRules(const model::AccessTierTunnelInfo& record) {
  log::Info("Enter configureConnectorSrcNATRules");
  std::optional<model::AccessTierInfo> tier;
  // `tier` stays empty without a handler or when the lookup finds nothing; the old rules are then
  // removed and none take their place.
  if (handler_) tier = handler_->GetAccessTierInfo(record.AccessTierID);
  // Both ranges are checked before the batch is begun, so an invalid one leaves the present rules
  // in force.
  if (tier && tier->DisableSnat &&
      (!isIPv4CIDR(tier->SrcNATCIDRRange) || !isIPv4CIDR(options_.enduser_tunnel_cidr))) {
    return base::Failf("failed to add source NAT rule: chain={}, Source NAT CIDR:{}, err={}",
                       "ORWICK_TUN_POST", tier->SrcNATCIDRRange, "invalid CIDR address");
  }
  netfilter::IPTBLer& ipt = netfilter::DefaultIPTBL();
  netfilter::RuleBatch batch;
  auto add = [&batch](std::vector<std::string> rule) {
    rule.insert(rule.begin(), {"-t", "nat"});
    return batch.Add(std::move(rule));
  };
  // Every copy of the old rules goes, as many as the chain holds.
  auto listed = ipt.Do({"-t", "nat", "-S", "ORWICK_POST"});
  if (!listed.ok()) {
    log::Error("service tunnel: failed to list chain: chain={}, err={}", "ORWICK_POST",
               listed.error());
    return listed.status;
  }
  Status st;
  for (const char* rule : kSrcNatRules) {
    size_t copies = 0;
    for (size_t at = 0; (at = listed.output.find(rule, at)) != std::string::npos; at += 1) {
      const size_t end = at + std::string_view(rule).size();
      // Only a whole line counts as a copy. A longer rule that merely begins with this text, such
      // as one with a further option after MASQUERADE, must not lead to a deletion that matches
      // nothing.
      if ((at == 0 || listed.output[at - 1] == '\n') &&
          (end == listed.output.size() || listed.output[end] == '\n')) {
        ++copies;
      }
    }
    // The listing prints rules in the form that appends them, so changing the first word to -D
    // gives the deletion of the same rule: "-D ORWICK_POST -o wg1 -j MASQUERADE".
    auto deletion = words(rule);
    deletion[0] = "-D";
    // One -D removes one copy, so a rule listed twice needs two. One deletion too many would fail,
    // and with it the whole commit.
    for (size_t i = 0; i < copies && st; ++i) st = add(deletion);
  }
  const bool chain_exists = ipt.CheckChain("nat", "ORWICK_TUN_POST").has_value();
  if (!tier) {
    log::Error("failed to get access tier config by ID:{}", record.AccessTierID);
    // The order matters here and in the last branch: -X refuses a chain that is still jumped to or
    // still holds rules, so the jumps go first (deleted above), then the contents, then the chain.
    if (st && chain_exists) st = add({"-F", "ORWICK_TUN_POST"});
    if (st && chain_exists) st = add({"-X", "ORWICK_TUN_POST"});
  } else if (tier->DisableSnat) {
    log::Info("Enter disableSNAT");
    // -N refuses a chain that exists and -F one that does not, so the choice follows the check
    // above; either way the chain is empty before the NETMAP rule is added.
    if (st) st = add({chain_exists ? "-F" : "-N", "ORWICK_TUN_POST"});
    for (const char* dev : {"wg1", "mgre1"}) {
      if (st) st = add({"-A", "ORWICK_POST", "-o", dev, "-j", "ORWICK_TUN_POST"});
    }
    if (st) {
      st = add({"-A", "ORWICK_TUN_POST", "-s", options_.enduser_tunnel_cidr, "-j", "NETMAP", "--to",
                tier->SrcNATCIDRRange});
    }
  } else {
    if (st && chain_exists) st = add({"-F", "ORWICK_TUN_POST"});
    if (st && chain_exists) st = add({"-X", "ORWICK_TUN_POST"});
    for (const char* dev : {"wg1", "mgre1"}) {
      if (st) st = add({"-A", "ORWICK_POST", "-o", dev, "-j", "MASQUERADE"});
    }
  }
  // So far the changes have only been collected, so an error up to this point leaves the running
  // rules untouched.
  if (!st) return st;
  auto out = netfilter::ApplyRules(batch);
  if (!out.ok()) {
    log::Error("service tunnel: failed to replace the connector source NAT rules: {}: {}",
               out.output, out.error());
    return out.status;
  }
  log::Info("Exit configureConnectorSrcNATRules");
  return {};
}

// The mask tests bit 28 alone, so this rule also matches the marks of GRE connectors, such as
// 0x10000001. A rule added later without a priority is placed ahead of it, which is how a GRE
// connector's own table can be consulted first.
Status ProviderImpl::addConnectorRouteRule() {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"ip", "rule", "add", "fwmark", "0x10000000/0x10000000", "lookup",
                                 "200"},
        std::vector<std::string>{"ip", "route", "add", "default", "dev", "wg1", "table", "200"}}) {
    Ran r = runNow(argv);
    if (!r.status) {
      log::Error("{}: {}", joinWords(argv), r.output);
      return r.status;
    }
  }
  return {};
}

// Only the removal of the rule decides the result. The route commands after it are run for their
// effect and their outcome is dropped, as the flush may leave nothing for the second one to
// delete.
Status ProviderImpl::delConnectorRouteRule() {
  const std::vector<std::string> rule = {"ip",     "rule", "del", "fwmark", "0x10000000/0x10000000",
                                         "lookup", "200"};
  Ran r = runNow(rule);
  if (!r.status) {
    log::Error("{}: {}", joinWords(rule), r.output);
    return r.status;
  }
  (void)runNow({"ip", "route", "flush", "table", "200"});
  (void)runNow({"ip", "route", "del", "default", "dev", "wg1", "table", "200"});
  return {};
}

// --- the GRE device ---------------------------------------------------------------------------

// Retries for a bounded time without holding the provider lock; a device that never comes
// leaves the agent running without GRE.
Task<Status> ProviderImpl::CreateGre(int index) {
  const std::string name = greName(index);
  const auto deadline = base::SteadyNow(options_.clock) + options_.gre_wait;
  // The reason returned on giving up; this first text remains if the commands succeed and yet the
  // device never shows up.
  Status last = base::Failf("{} was not created", name);
  for (;;) {
    // Checked before any command is run, so a device that already exists is adopted as it is.
    if (isIfaceExists(name)) {
      log::Info("service tunnel: found device {}", name);
      std::unique_lock lock(mu_);
      gre_.deviceName = name;
      co_return Status{};
    }
    log::Info("service tunnel: creating gre device");
    // Borrows `name` by reference, which holds because the coroutine stays suspended, with its
    // frame alive, until the job is done.
    auto job = [&name] {
      Ran add = runGre({"ip", "tunnel", "add", name, "mode", "gre", "key", kGreKey});
      if (!add.status) {
        log::Error("service tunnel: failed to add interface {}: {}", name, add.output);
        return add.status;
      }
      Ran mtu = runGre({"ip", "link", "set", "mtu", kGreMTU, "dev", name});
      if (!mtu.status) {
        log::Error("service tunnel: failed to set mtu for interface {}: {}", name, mtu.output);
        return mtu.status;
      }
      log::Info("service tunnel: created interface {}, output: {}", name, mtu.output);
      return Status{};
    };
    if (auto st = co_await base::Blocking(job); !st) {
      log::Error("service tunnel: failed to create {}: {}", name, st.error());
      last = st;
    } else if (isIfaceExists(name)) {
      continue;  // made: taken at the top, however long the making took
    }
    // Ends the loop when the next pause would run past the deadline: with 3 s left and a pause of
    // 5 s it gives up now instead of sleeping first.
    if (base::SteadyNow(options_.clock) + options_.gre_create_pause > deadline) break;
    co_await base::Sleep(options_.gre_create_pause, options_.clock);
  }
  log::Error("service tunnel: gave up creating {}; connectors in GRE mode are refused: {}", name,
             last.error());
  co_return last;
}

Status ProviderImpl::lockedSetAddressGre(const std::string& device, const std::string& local,
                                         const std::string& address) {
  if (device.empty()) return base::Fail("empty device name");
  if (local.empty() || address.empty()) return base::Fail("empty address");
  // `local` is the outer source address of the GRE packets, the one the caller has just set on the
  // WireGuard device; `address` belongs to the GRE device itself.
  Ran change = runGre({"ip", "tunnel", "change", device, "local", local});
  if (!change.status) {
    log::Error("service tunnel: failed to set tunnel {} local address to {}: {}: {}", device, local,
               change.output, change.status.error());
    return change.status;
  }
  return setAddress(device, address);
}

Task<Status> ProviderImpl::UpGre(int index) {
  const std::string name = greName(index);
  auto job = [this, &name]() -> Status {
    Ran up = runGre({"ip", "link", "set", "dev", name, "up"});
    if (!up.status) {
      log::Error("service tunnel: failed to set interface {} up: {}", name, up.output);
      return up.status;
    }
    std::vector<std::string> cidrs;
    {
      std::shared_lock lock(mu_);
      // Copied under the shared lock so that the commands below, each of which may take up to its
      // time limit, do not hold up writers.
      cidrs = gre_.clientCidrs;
    }
    for (const std::string& cidr : cidrs) {
      auto net = adjustedPrefixCIDR(cidr);
      // A range that cannot be parsed is skipped and the others are still routed, whereas a
      // failing route command ends the whole step.
      if (!net) {
        log::Warn("failed to adjust: cidr={}, err={}", cidr, net.error());
        continue;
      }
      // "replace" rather than "add", so bringing the device up again does not fail on a route that
      // is already there.
      Ran route = runGre({"ip", "route", "replace", *net, "dev", name});
      if (!route.status) {
        log::Error("service tunnel: could not replace route for client CIDR {}: {}: {}", *net,
                   route.output, route.status.error());
        return route.status;
      }
    }
    // Mode 2 is the loose check: a source address need only be reachable through some interface.
    // The strict mode would drop packets whose way back leads through another device than the one
    // they came in on.
    Ran rp = runGre({"sysctl", "-w", "net.ipv4.conf." + name + ".rp_filter=2"});
    if (!rp.status) {
      log::Error("service tunnel: could not set reverse path filter to 2 for {}: {}: {}", name,
                 rp.output, rp.status.error());
      return rp.status;
    }
    return Status{};
  };
  co_return co_await base::Blocking(job);
}

Task<Status> ProviderImpl::DownGre(int index) {
  const std::string name = greName(index);
  auto job = [this, &name]() -> Status {
    Ran down = runGre({"ip", "link", "set", "dev", name, "down"});
    // When the device cannot be taken down, the connectors' rules and tables are left in place and
    // the error is returned.
    if (!down.status) {
      log::Error("service tunnel: failed to set interface {} down: {}", name, down.output);
      return down.status;
    }
    std::vector<std::pair<std::string, int>> held;
    std::set<std::string> known;
    {
      // Both maps are copied under one lock, so they agree with each other and the ip commands
      // below run without mu_.
      std::shared_lock lock(mu_);
      held.assign(gre_.Index.begin(), gre_.Index.end());
      for (const auto& [n, _] : prov_configs_sat_) known.insert(n);
    }
    for (const auto& [connector, g] : held) {
      if (known.contains(connector)) {
        // Takes away the rule and the table only; the connector keeps its index in gre_.Index.
        delGreRouteRule(g);
      } else {
        log::Error("failed to find the connector config for connector:{}", connector);
      }
    }
    log::Info("service tunnel: set interface {} down, output: {}", name, down.output);
    return Status{};
  };
  co_return co_await base::Blocking(job);
}

Task<Status> ProviderImpl::DeleteGre(int index) {
  // The gate is entered before the command and kept until the coroutine ends, so the deletion does
  // not interleave with other work done under it.
  co_await gate_.Enter();
  Held held{gate_};
  const std::string name = greName(index);
  auto job = [&name] {
    Ran del = runGre({"ip", "link", "del", name});
    if (!del.status) {
      log::Error("service tunnel: failed to delete {}: {}: {}", name, del.output,
                 del.status.error());
    }
    return del.status;
  };
  co_return co_await base::Blocking(job);
}

// --- GRE connectors ---------------------------------------------------------------------------

Status ProviderImpl::addGreSatellite(const model::SatelliteTunnelConfig& record) {
  // A connector that already has an index skips the allocation and the routing. In both cases its
  // NAT index is dropped at the end, so a connector that moves from NAT to GRE is not held in both
  // modes.
  bool held;
  std::string device;
  {
    std::shared_lock lock(mu_);
    held = gre_.Index.contains(record.Name);
    device = gre_.deviceName;
  }
  if (!held) {
    // The device and the address are checked before an index is taken, so a refused connector uses
    // none up.
    if (device.empty()) return base::Fail("GRE mode while the GRE device is missing");
    if (record.GreIPAddress.empty()) return base::Fail("GRE mode without gre_ip_address");
    int g = 0;
    {
      std::unique_lock lock(mu_);
      // Takes the lowest free index, so freed ones are used again: with 1 and 3 taken the result
      // is 2. Zero is never handed out and means that none was found.
      for (int i = 1; i <= kMaxGreIndex && g == 0; ++i) {
        if (!gre_.Connector.contains(i)) g = i;
      }
      if (g == 0) return base::Fail("no gre index is available");
      // Index and Connector are each other's inverse and have to change together under the same
      // lock.
      gre_.Index[record.Name] = g;
      gre_.Connector[g] = record.Name;
    }
    log::Info("service tunnel: allocated gre index {} to connector {}", g, record.Name);
    if (auto st = addGreRouteRule(g, record); !st) {
      log::Error("service tunnel: unable to add route rule for connector {}: {}", record.Name,
                 st.error());
      return st;
    }
  }
  // Reached only when the GRE steps have succeeded; an error above returns with the NAT entries
  // still in place.
  std::unique_lock lock(mu_);
  if (auto it = nat_index_.find(record.Name); it != nat_index_.end()) {
    // This entry goes first, because erasing `it` would leave it->second dangling.
    nat_connector_.erase(it->second);
    nat_index_.erase(it);
  }
  return {};
}

Status ProviderImpl::addGreRouteRule(int g, const model::SatelliteTunnelConfig& record) {
  // On a GRE device without a fixed remote end the link-layer address is an outer IP address:
  // packets for the connector's GRE address are wrapped and sent to its tunnel address.
  const std::vector<std::string> neigh = {
      "ip",  "neighbor", "replace", record.GreIPAddress, "lladdr", record.TunnelIPAddress,
      "dev", "mgre1"};
  Ran n = runGre(neigh);
  if (!n.status) {
    log::Error("service tunnel: unable to create neighbor for client IP {} and gre IP {}: {}: {}",
               record.TunnelIPAddress, record.GreIPAddress, n.output, n.status.error());
    return n.status;
  }
  // Ties the mark to the connector: for index 7, packets marked 0x10000007 look up table 1007,
  // whose default route leads to that connector's GRE address.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"ip", "rule", "add", "fwmark", greMark(g), "lookup", greTable(g)},
        std::vector<std::string>{"ip", "route", "replace", "default", "via", record.GreIPAddress,
                                 "table", greTable(g)}}) {
    Ran r = runGre(argv);
    if (!r.status) {
      log::Error("{}: {}", joinWords(argv), r.output);
      return r.status;
    }
  }
  return {};
}

// Both results are dropped, so the table is flushed even when the rule was already gone.
void ProviderImpl::delGreRouteRule(int g) {
  (void)runGre({"ip", "rule", "del", "fwmark", greMark(g), "lookup", greTable(g)});
  (void)runGre({"ip", "route", "flush", "table", greTable(g)});
}

// Undoes addGreRouteRule and needs the same two addresses to name the neighbour entry. The maps
// that hold the index are not touched here.
void ProviderImpl::delGreSatellite(const model::SatelliteTunnelConfig& record, int g) {
  (void)runGre({"ip", "neighbor", "del", record.GreIPAddress, "lladdr", record.TunnelIPAddress,
                "dev", "mgre1"});
  delGreRouteRule(g);
}

}  // namespace tollgate::tunnel::detail
