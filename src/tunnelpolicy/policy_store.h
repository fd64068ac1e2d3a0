// The store's record. Beyond the Store interface: the host-name monitor and a few read-outs of
// what the store believes is in the kernel.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "netfilter/batch.h"
#include "tunnelpolicy/store.h"

namespace tollgate::tunnelpolicy {

class PolicyStore final : public Store {
 public:
  PolicyStore(model::secpolicy::PolicyMapInfo& policies, netfilter::IPTBLer& iptables,
              netfilter::Manager& ipsets, std::shared_ptr<model::Resolver> resolver,
              StoreOptions options);

  base::Status AddEnduserDevice(DeviceRecord device, int32_t trust_score) override;
  base::Status CreateChains() override;
  base::Status DeleteEnduserDevice(const std::string& device_id) override;
  base::Status DeletePolicy(const std::string& policy_id) override;
  base::Status DeletePolicyAttachment(const std::string& tunnel_id,
                                      const std::string& policy_id) override;
  std::pair<int, bool> GetTunnelInteger(const std::string& tunnel_id) override;
  base::Task<base::Status> InsertPolicy(std::string policy_id) override;
  base::Status InsertPolicyAttachment(const std::string& tunnel_id,
                                      const std::string& policy_id) override;
  std::pair<std::string, bool> PolicyAlias(const std::string& policy_id) override;
  std::pair<int64_t, bool> PolicyVersion(const std::string& policy_id) override;
  base::Status RemoveExpiredEnduserDevices() override;
  base::Status AddEnduserDevices(std::vector<DevicePlacement> devices) override;

  // Installation; forced: at the same version, keeping the sets and their members.
  base::Task<base::Status> insertPolicy(std::string policy_id, bool force);
  // The monitor: nine passes a minute apart, then one every ten minutes, for ever.
  base::Task<void> MonitorFqdns();
  // One pass: a forced reinstall of every policy one of whose host names now resolves to other
  // IPv4 addresses than at its installation.
  base::Task<void> CheckFqdnIps();

  // Read-outs.
  std::map<std::string, std::map<std::string, std::string>> FqdnHashes() const;
  // The addresses the store put into a set.
  std::vector<std::string> Members(const std::string& set) const;
  std::map<std::string, std::vector<std::string>> IpsetRoles() const;

 private:
  struct Installed {
    int64_t version = 0;
    std::vector<std::string> chains;
    std::vector<SetSpec> sets;
  };
  // One change of set membership, kept so that a failed batch can be taken back.
  struct Change {
    std::string set, addr, device;
    bool added;
  };
  struct Plan {
    netfilter::SetBatch batch;
    std::vector<Change> changes;
    // An address left a tunnel set or joined one while in another: the attachment deciding its
    // flows may have changed, so the shared accepted flows no longer stand.
    bool redispatch = false;
  };
  struct Compiledpolicy;

  int lockedGetTunnelInteger(const std::string& id, bool& allocated);
  int lockedGetPolicyInteger(const std::string& id, bool& allocated);

  // Set membership, one device at a time; kernel lines go to plan.batch only when an address
  // enters a set empty of it or leaves it with no holder left.
  void lockedJoin(const std::string& set, const std::string& addr, const std::string& device,
                  Plan& plan);
  void lockedLeave(const std::string& set, const std::string& addr, const std::string& device,
                   Plan& plan);
  void lockedUndo(const std::vector<Change>& changes);
  // The sets the device belongs in; an error when its tunnel has no set or its address is bad.
  base::Result<std::set<std::string>> lockedDesired(const model::EnduserDeviceTunnelConfigInfo& d,
                                                    int32_t score) const;
  // Moves the device's memberships to `desired` under its current address.
  void lockedPlace(const model::EnduserDeviceTunnelConfigInfo& d,
                   const std::set<std::string>& desired, Plan& plan);
  base::Status lockedAddDevice(const DeviceRecord& device, int32_t score, Plan& plan);
  void lockedDeleteDevice(const std::string& id, Plan& plan);
  base::Status lockedApply(Plan& plan);
  // Runs the plan's batch, ending it with the emptying of the shared accepted flows when the plan
  // moved addresses between attachments; when the run fails, that emptying is tried alone.
  netfilter::CommandResult lockedRun(Plan& plan);
  // Empties the shared accepted flows in a run of its own, logging a failure.
  void forgetAccepted();
  // A change that takes attachments away runs with the shared accepted flows out of use, added to
  // its own transaction, and puts them back once they were emptied: no flow passes on a decision
  // of the removed attachment after its removal, not even for the time between the two runs.
  void pauseAccepted(netfilter::RuleBatch& rules) const;
  void resumeAccepted();
  bool sharedAccepts() const { return options_.compile.SharedAccepts(); }

  // Installation, in the order it runs: the sets, the rules' transaction, the retirement of
  // what only the old version used, the return of the held-back accepted-flow matches, and the
  // bookkeeping.
  struct SetPlan;
  base::Status lockedInstall(const std::string& policy_id, int64_t version,
                             const model::policy::Object& doc, const Resolution& resolved,
                             bool force);
  SetPlan lockedPlanSets(const Compiled& compiled, const Installed* old) const;
  // Address to the devices holding it, for a role set of `roles`.
  std::map<std::string, std::set<std::string>> lockedRoleHolders(
      const std::vector<std::string>& roles) const;
  base::Status applyInstall(const Compiled& compiled, const SetPlan& sets,
                            const netfilter::RuleBatch& rules) const;
  void undoSets(const SetPlan& sets, size_t ran) const;
  bool retireOldVersion(const std::string& policy_id, const PolicyNames& names, const SetPlan& sets,
                        const std::vector<std::string>& dropped, const Installed* old, bool force);
  void restoreAcceptedMatches(const PolicyNames& names, const std::vector<Argv>& deferred) const;
  void restoreAccepted(const PolicyNames& names, const std::vector<Argv>& deferred);
  static netfilter::RuleBatch acceptedMatches(const std::vector<Argv>& deferred);
  void lockedRecordInstall(
      const std::string& policy_id, int64_t version, const Compiled& compiled,
      const std::map<std::string, std::map<std::string, std::set<std::string>>>& refilled,
      const std::vector<std::string>& dropped);
  void lockedForgetMembers(const std::string& set);
  base::Status lockedDeletePolicy(const std::string& policy_id);
  bool roleQualifies(const std::vector<std::string>& set_roles,
                     const std::vector<std::string>& device_roles) const;
  netfilter::CommandResult applyRules(const netfilter::RuleBatch& batch) const;
  netfilter::CommandResult applySets(const netfilter::SetBatch& batch) const;
  void logRules(const netfilter::RuleBatch& batch) const;

  model::secpolicy::PolicyMapInfo& policy_map_;
  netfilter::IPTBLer& iptables_;
  netfilter::Manager& ipset_mgr_;
  std::shared_ptr<model::Resolver> resolver_;
  StoreOptions options_;

  // What the io threads read (tunnel and policy aliases, installed versions), published after
  // each change: a reader copies a pointer under `published_mu_` and never waits for `mu_`,
  // which writers hold across their iptables-restore and ipset runs.
  struct Published {
    std::map<std::string, int> tunnel_integer;
    std::map<std::string, int> policy_integer;
    std::map<std::string, int64_t> version;
  };
  void lockedPublish();
  // Publishes when the writer's scope ends, before its lock is let go.
  struct Republish {
    PolicyStore& store;
    ~Republish() { store.lockedPublish(); }
  };
  std::shared_ptr<const Published> published() const;
  mutable std::mutex published_mu_;
  std::shared_ptr<const Published> published_ = std::make_shared<Published>();

  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<std::string>> ipset_roles_;
  std::map<std::string, int> tunnel_integer_;
  std::map<std::string, int> policy_integer_;
  std::map<std::string, Installed> installed_;  // an entry exactly while installed
  std::set<std::pair<std::string, std::string>> attachments_;  // (tunnel, policy)
  std::map<std::string, int> policy_attach_count_;
  std::map<std::string, std::map<std::string, std::string>> fqdn_hash_;
  // Devices: their last records and scores, and who holds which address in which set.
  std::map<std::string, DeviceRecord> devices_;
  std::map<std::string, int32_t> trust_scores_;
  std::map<std::string, std::map<std::string, std::set<std::string>>> members_;
  std::map<std::string, std::set<std::pair<std::string, std::string>>> device_sets_;
};

}  // namespace tollgate::tunnelpolicy
