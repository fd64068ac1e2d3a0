// What the tunnel benchmarks that drive wireguard-go and the real packet filter share: a network
// and mount namespace of their own and the host network state the agent builds before the
// tunnel provider sees its first record.
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/exec.h"
#include "netfilter/hostnet.h"
#include "netfilter/iptables.h"
#include "tunnel/provider.h"

namespace tollgate::tunnel_bench {

// Set by Fail: the program then ends with status 1, so that the bench runner reports it.
inline bool failed = false;

// A benchmark that cannot measure says why and stops.
inline void Fail(benchmark::State& state, const char* why) {
  failed = true;
  state.SkipWithError(why);
}

inline bool Run(const std::vector<std::string>& argv) {
  auto out = base::DefaultRunner()->Run(base::Command(argv));
  return out && out->exit_code == 0;
}

// A private network namespace with a default route (the end-user side masquerades out of the
// default route's device and refuses a record without one) and a private socket directory, so
// that nothing here touches the host's devices. Call it before any thread exists: unshare
// needs a single-threaded process for the mount namespace.
inline bool Isolate() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  ::mkdir("/var/run/wireguard", 0755);
  if (::mount("tmpfs", "/var/run/wireguard", "tmpfs", 0, nullptr) != 0) return false;
  return Run({"ip", "link", "set", "lo", "up"}) &&
         Run({"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up1"}) &&
         Run({"ip", "address", "add", "10.99.0.1/24", "dev", "up0"}) &&
         Run({"ip", "link", "set", "up0", "up"}) && Run({"ip", "link", "set", "up1", "up"}) &&
         Run({"ip", "route", "add", "default", "via", "10.99.0.2"});
}

// The base chains, and ORWICK_TUN_ATT, which the end-user rules jump to: the agent has the
// tunnel policy store create it right after the provider, and StartNet removes it.
inline bool StartHostNet(const std::string& log_dir) {
  netfilter::NetOptions net;
  net.log_dir = log_dir;
  net.settle = std::chrono::milliseconds(0);
  if (!netfilter::StartNet(net)) return false;
  auto& ipt = netfilter::DefaultIPTBL();
  return ipt.CheckChain("filter", "ORWICK_TUN_ATT") || ipt.CreateChain("filter", "ORWICK_TUN_ATT");
}

// Knows one access tier with source NAT on, so an end-user record takes the agent's whole
// path, masquerade rule included.
class Handler : public tunnel::TunnelHandler {
 public:
  static constexpr const char* kAccessTier = "bench-tier";

  std::optional<model::AccessTierInfo> GetAccessTierInfo(const std::string& id) const override {
    if (id != kAccessTier) return std::nullopt;
    model::AccessTierInfo tier;
    tier.ID = id;
    tier.Name = id;
    return tier;
  }
  std::optional<std::set<std::string>> GetConnectorsByServiceTunnelID(
      const std::string&) const override {
    return std::nullopt;
  }
  std::optional<std::set<std::string>> GetServiceTunnelIDsByConnector(
      const std::string&) const override {
    return std::nullopt;
  }
};

}  // namespace tollgate::tunnel_bench
