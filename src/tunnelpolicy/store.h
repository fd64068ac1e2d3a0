// The tunnel access policy store: the only writer of the service tunnels' packet-filter state.
// It compiles Stavik's policies into chains and address sets, links service tunnels to them with
// one rule each in ORWICK_TUN_ATT, and keeps every end-user device's tunnel address in the tunnel,
// role and trust sets those chains match. Nothing is kept on disk; start-up's host network set-up
// removes what an earlier run left.
//
// Every change reaches the kernel as one iptables-restore transaction and as few ipset restore
// runs as its order needs (sets a rule names exist before the rule; sets a rule named go after
// it), so the rules in force change from the old to the new at once, and a change that fails
// leaves the old rules deciding. A change that takes attachments away adds one more
// iptables-restore run: it puts back the check of the flows policies already accepted, which its
// transaction took out until those flows were forgotten. A new policy version does the same for
// its own accepted flows: its transaction leaves their matches out, and they come back once the
// old version's accepted flows are gone.
//
// The operations that run commands block: call them from the blocking pool, never from an io
// thread. InsertPolicy is a task: it resolves the policy's host names without the store's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/task.h"
#include "model/policy.h"
#include "model/stores.h"
#include "netfilter/ipset.h"
#include "netfilter/iptables.h"
#include "tunnelpolicy/compile.h"

namespace tollgate::tunnelpolicy {

using DeviceRecord = std::shared_ptr<const model::EnduserDeviceTunnelConfigInfo>;

// One device with its final trust score, for placing many at once.
struct DevicePlacement {
  DeviceRecord device;
  int32_t trust_score = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Puts the device's tunnel address into its service tunnel's set, the role sets its roles
  // qualify for and the trust set of its score, and takes it out of every other. Fails when the
  // service tunnel has no set ("no ipset for service tunnel, ...") or the address is no IPv4
  // address; the record is kept either way.
  virtual base::Status AddEnduserDevice(DeviceRecord device, int32_t trust_score) = 0;
  // The trust sets and ORWICK_TUN_ATT; once, at start.
  virtual base::Status CreateChains() = 0;
  virtual base::Status DeleteEnduserDevice(const std::string& device_id) = 0;
  virtual base::Status DeletePolicy(const std::string& policy_id) = 0;
  virtual base::Status DeletePolicyAttachment(const std::string& tunnel_id,
                                              const std::string& policy_id) = 0;
  virtual std::pair<int, bool> GetTunnelInteger(const std::string& tunnel_id) = 0;
  // Installs the policy, or reinstalls it when Stavik's version changed.
  virtual base::Task<base::Status> InsertPolicy(std::string policy_id) = 0;
  virtual base::Status InsertPolicyAttachment(const std::string& tunnel_id,
                                              const std::string& policy_id) = 0;
  virtual std::pair<std::string, bool> PolicyAlias(const std::string& policy_id) = 0;
  virtual std::pair<int64_t, bool> PolicyVersion(const std::string& policy_id) = 0;
  virtual base::Status RemoveExpiredEnduserDevices() = 0;

  // AddEnduserDevice for many devices in one ipset run (the re-evaluation of a tunnel's
  // devices); the first error met, after every device was tried.
  virtual base::Status AddEnduserDevices(std::vector<DevicePlacement> devices) = 0;
};

struct StoreOptions {
  CompileSettings compile;
  // Where the host-name monitor runs; none: no monitor (tests drive passes themselves).
  std::optional<base::asio::any_io_executor> monitor_executor;
  base::ManualClock* clock = nullptr;  // the monitor's; nullptr: the steady clock
  // Now as nanoseconds since the Unix epoch, for device expiry; unset: the system clock.
  std::function<int64_t()> now_ns;
  std::string iptables_restore = "iptables-restore";
  std::string ipset = "ipset";
};

// Builds the store with empty tables and starts its host-name monitor. A null resolver: the
// system's.
std::shared_ptr<Store> NewStore(model::secpolicy::PolicyMapInfo& policies,
                                      netfilter::IPTBLer& iptables, netfilter::Manager& ipsets,
                                      std::shared_ptr<model::Resolver> resolver,
                                      StoreOptions options = {});

}  // namespace tollgate::tunnelpolicy
