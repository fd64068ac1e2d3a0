/*
 * Keeps kernel ipsets and iptables chains in step with policies, their attachments to service
 * tunnels and the devices on those tunnels. Device changes are gathered in a Plan, which pairs
 * ipset lines with bookkeeping changes so that a refused batch can be undone in memory. A policy
 * is compiled, its sets are made, its rules go in as one iptables-restore transaction, and what
 * only the old version used is removed last. CreateChains must run before policies are attached,
 * and a policy must be installed before its attachment. Changes hold mu_ while kernel commands
 * run, whereas alias and version lookups read a separately locked snapshot. A background loop
 * resolves host names again and reinstalls policies whose addresses changed.
 */
#include "tunnelpolicy/policy_store.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <mutex>

#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "base/netutil.h"
#include "base/queue.h"
#include "model/store_core.h"
#include "model/trust_level.h"

namespace tollgate::tunnelpolicy {

namespace log = base::log;
using netfilter::RuleBatch;
using netfilter::SetBatch;

namespace {

using namespace std::chrono_literals;

std::string joined(const Argv& words) { return fmt::format("{}", fmt::join(words, " ")); }
std::string listed(const Argv& words) { return fmt::format("[{}]", fmt::join(words, " ")); }

template <class T>
std::string goText(const T& v) {
  return model::secpolicy::detail::GoText(v);
}

bool equalFold(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

// iptables -D finds a rule by its full specification, so insertion and deletion both build their
// words here. The caller must pass the same tunnel ID and the same two aliases both times, or the
// deletion matches nothing.
Argv attachmentRule(const char* op, const std::string& tunnel_id, int tunnel, int policy) {
  return {op,          std::string(kAttChain),
          "-m",        "set",
          "--match-set", TunnelSet(tunnel),
          "src",       "-m",
          "comment",   "--comment",
          "service tunnel ID " + tunnel_id, "-j",
          PolicyNames(PolicyAlias(policy)).l4};
}

// The three directions belong to the three fields of the hash:ip,port,ip set made in CreateChains:
// source address, destination port, destination address. Their number and order must stay in
// agreement with that set type.
Argv acceptedRule() {
  return {"-A",          std::string(kAcceptedChain),
          "-m",          "set",
          "--match-set", std::string(kAcceptedSet),
          "src,dst,dst", "-j",
          "ACCEPT"};
}

// AlwaysAllow shares the set of High. A level outside the four named here yields no set name, and
// lockedDesired then puts the device in no trust set while still placing it in its tunnel and role
// sets.
std::string trustSet(int32_t score) {
  const std::string_view level = model::TrustLevel(score);
  if (level == "Low") return std::string(kTrustLowSet);
  if (level == "Medium") return std::string(kTrustMediumSet);
  if (level == "High" || level == "AlwaysAllow") return std::string(kTrustHighSet);
  return "";
}

int64_t systemNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the kernel has, from a listing; everything when the listing failed, so that removal
// still tries.
struct Present {
  std::optional<std::set<std::string>> names;
  bool Has(const std::string& n) const { return !names || names->contains(n); }
};

}  // namespace

// A null resolver is replaced by the default one, so resolver_ can be used without a check during
// installation and in the host-name monitor.
PolicyStore::PolicyStore(model::secpolicy::PolicyMapInfo& policies, netfilter::IPTBLer& iptables,
                         netfilter::Manager& ipsets, std::shared_ptr<model::Resolver> resolver,
                         StoreOptions options)
    : policy_map_(policies),
      iptables_(iptables),
      ipset_mgr_(ipsets),
      resolver_(resolver ? std::move(resolver) : std::make_shared<model::DefResolver>()),
      options_(std::move(options)) {}

std::shared_ptr<Store> NewStore(model::secpolicy::PolicyMapInfo& policies,
                                netfilter::IPTBLer& iptables, netfilter::Manager& ipsets,
                                std::shared_ptr<model::Resolver> resolver, StoreOptions options) {
  // Taken out before options is moved into the store, because it is still needed afterwards.
  // Without an executor no monitor starts, and host names are then resolved again only when
  // CheckFqdnIps is called or a new version is installed. The spawned task holds its own
  // shared_ptr, so the store lives for as long as the monitor does.
  auto executor = options.monitor_executor;
  auto store = std::make_shared<PolicyStore>(policies, iptables, ipsets, std::move(resolver),
                                             std::move(options));
  if (executor) {
    base::Spawn(*executor, "tunnel policy fqdn monitor",
                [store]() -> base::Task<void> { co_await store->MonitorFqdns(); });
  }
  return store;
}

// --- commands -------------------------------------------------------------------------------

netfilter::CommandResult PolicyStore::applyRules(const RuleBatch& batch) const {
  return netfilter::ApplyRules(batch, options_.iptables_restore);
}

netfilter::CommandResult PolicyStore::applySets(const SetBatch& batch) const {
  return netfilter::ApplySets(batch, options_.ipset);
}

void PolicyStore::logRules(const RuleBatch& batch) const {
  for (const auto& rule : batch.Rules()) log::Info("created, iptables rule={}", joined(rule));
}

// --- aliases and reads ----------------------------------------------------------------------

namespace {
// Aliases {0, 1, 3} give 2, and an empty map gives 0. A released number is therefore handed out
// again soon, so an entry may be erased only once no chain in the kernel still bears the name
// built from it.
int smallestFree(const std::map<std::string, int>& taken) {
  std::set<int> used;
  for (const auto& [_, n] : taken) used.insert(n);
  int n = 0;
  while (used.contains(n)) ++n;
  return n;
}
}  // namespace

int PolicyStore::lockedGetTunnelInteger(const std::string& id, bool& allocated) {
  allocated = false;
  if (auto it = tunnel_integer_.find(id); it != tunnel_integer_.end()) return it->second;
  const int n = smallestFree(tunnel_integer_);
  tunnel_integer_[id] = n;
  allocated = true;
  log::Info("service tunnel alias allocated: tunnel ID={}, integer alias={}", id, n);
  return n;
}

// The caller must hold mu_ exclusively. The allocated flag tells lockedInstall whether this call
// made the entry: a failed first installation gives the alias back, while a failed reinstall must
// keep it, since the old version's chains still use it.
int PolicyStore::lockedGetPolicyInteger(const std::string& id, bool& allocated) {
  allocated = false;
  if (auto it = policy_integer_.find(id); it != policy_integer_.end()) return it->second;
  const int n = smallestFree(policy_integer_);
  policy_integer_[id] = n;
  allocated = true;
  log::Info("policy alias allocated: policy ID={}, integer alias={}", id, n);
  return n;
}

// The caller must hold mu_, since the three maps are read here without further locking.
// published_mu_ covers only the pointer swap, so readers are not held up while the copy is built.
// A reader that took the previous snapshot keeps it alive through its shared_ptr and sees aliases
// and versions of one moment.
void PolicyStore::lockedPublish() {
  auto next = std::make_shared<Published>();
  next->tunnel_integer = tunnel_integer_;
  next->policy_integer = policy_integer_;
  for (const auto& [id, installed] : installed_) next->version[id] = installed.version;
  std::lock_guard lock(published_mu_);
  published_ = std::move(next);
}

std::shared_ptr<const PolicyStore::Published> PolicyStore::published() const {
  std::lock_guard lock(published_mu_);
  return published_;
}

// Zero is a valid alias, being the first one handed out, so only the bool tells whether the tunnel
// is known. The answer comes from the last snapshot and does not wait for a change that is running
// kernel commands.
std::pair<int, bool> PolicyStore::GetTunnelInteger(const std::string& tunnel_id) {
  auto snap = published();
  auto it = snap->tunnel_integer.find(tunnel_id);
  if (it == snap->tunnel_integer.end()) return {0, false};
  return {it->second, true};
}

std::pair<std::string, bool> PolicyStore::PolicyAlias(const std::string& policy_id) {
  auto snap = published();
  auto it = snap->policy_integer.find(policy_id);
  if (it == snap->policy_integer.end()) return {"", false};
  // Inside the class the member PolicyAlias hides the free function of the same name, hence the
  // namespace qualification. lockedInstall and lockedDeletePolicy need it for the same reason.
  return {tunnelpolicy::PolicyAlias(it->second), true};
}

// This is the version whose rules were last recorded as installed, which can lag behind the one in
// the policy map while an installation is pending or after it failed.
std::pair<int64_t, bool> PolicyStore::PolicyVersion(const std::string& policy_id) {
  auto snap = published();
  auto it = snap->version.find(policy_id);
  if (it == snap->version.end()) return {0, false};
  return {it->second, true};
}

std::map<std::string, std::map<std::string, std::string>> PolicyStore::FqdnHashes() const {
  std::shared_lock lock(mu_);
  return fqdn_hash_;
}

std::vector<std::string> PolicyStore::Members(const std::string& set) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  if (auto it = members_.find(set); it != members_.end()) {
    for (const auto& [addr, _] : it->second) out.push_back(addr);
  }
  return out;
}

std::map<std::string, std::vector<std::string>> PolicyStore::IpsetRoles() const {
  std::shared_lock lock(mu_);
  return ipset_roles_;
}

// Sets are made before the rules that match on them, because iptables refuses a rule that names a
// set which does not exist. The first failure ends the call and leaves what was already made in
// place.
base::Status PolicyStore::CreateChains() {
  for (auto set : {kTrustLowSet, kTrustMediumSet, kTrustHighSet}) {
    auto r = ipset_mgr_.Create(set, "hash:ip");
    if (!r.ok()) return base::Failf("failed to create ipset: name={}, err={}", set, r.error());
  }
  if (sharedAccepts()) {
    // Emptied as well: what an earlier run recorded was decided under other rules.
    SetBatch accepted;
    // Entries lapse 30 seconds after they were added or refreshed, unless an add names another
    // timeout. With forceadd a full set evicts an entry to make room instead of refusing the new
    // one, so reaching maxelem costs a flow its shortcut but does not fail the add.
    accepted.Create(kAcceptedSet, "hash:ip,port,ip",
                    {"timeout", "30", "forceadd", "maxelem", "1048576"});
    accepted.Flush(kAcceptedSet);
    if (auto r = applySets(accepted); !r.ok()) {
      return base::Failf("failed to create ipset: name={}, err={}", kAcceptedSet, r.error());
    }
  }
  if (auto st = iptables_.CreateChain("filter", kAttChain); !st) {
    return base::Failf("failed to create chain: table=filter, chain={}, err={}", kAttChain,
                       st.error());
  }
  if (sharedAccepts()) {
    // The first rule, ahead of every attachment appended later.
    RuleBatch head;
    // Left by an earlier call that found ORWICK_TUN_ATT in place: emptied, not made again.
    const bool had = iptables_.CheckChain("filter", kAcceptedChain).has_value();
    (void)head.Add({had ? "-F" : "-N", std::string(kAcceptedChain)});
    (void)head.Add(acceptedRule());
    (void)head.Add({"-A", std::string(kAttChain), "-j", std::string(kAcceptedChain)});
    if (auto r = applyRules(head); !r.ok()) {
      return base::Failf("failed to add the accepted flows rule: chain={}, err={}, out={}",
                         kAcceptedChain, r.error(), r.output);
    }
  }
  return {};
}

// --- shared accepted flows --------------------------------------------------------------------
//
// A flow is in kAcceptedSet only while it is in the accepted-flow set of the policy that accepted
// it (both are filled by the same packet, the shared one first, with the same lifetime) and while
// that policy is still the one its source's first matching attachment leads to. Within those
// bounds the policy itself would accept the flow at once from its own set, so matching the shared
// set first decides every packet exactly as the walk would. What breaks the second bound, or
// empties a policy's set, empties the shared set in the same run or right after it: attachments
// added or removed, an address leaving a tunnel set or joining one while in another, a new
// version, a deleted policy.

netfilter::CommandResult PolicyStore::lockedRun(Plan& plan) {
  // The shared flush goes last in the batch, after the membership changes that made it necessary.
  // A run that stops at an earlier line never reaches it, although some changes may already have
  // landed, so a failure is followed by a flush in a run of its own.
  const bool forget = plan.redispatch && sharedAccepts();
  if (forget) plan.batch.Flush(kAcceptedSet);
  auto r = applySets(plan.batch);
  if (!r.ok() && forget) forgetAccepted();
  return r;
}

// Emptying the chain turns the jump at the head of the attachment chain into a no-op, so every
// flow walks the attachments. The flush belongs in the same transaction as the rules it protects;
// in a separate one, packets could meet the new rules together with old shared entries. Each
// caller must see to it that the rule returns later.
void PolicyStore::pauseAccepted(RuleBatch& rules) const {
  if (sharedAccepts()) (void)rules.Add({"-F", std::string(kAcceptedChain)});
}

// The flush before the append makes this repeatable: with the rule already present the chain still
// ends up holding it once. DeletePolicyAttachment relies on that, since lockedDeletePolicy may
// already have resumed by the time it resumes itself. Stale entries must be flushed before this
// call, because the rule accepts whatever the set holds.
void PolicyStore::resumeAccepted() {
  if (!sharedAccepts()) return;
  RuleBatch rules;
  (void)rules.Add({"-F", std::string(kAcceptedChain)});
  (void)rules.Add(acceptedRule());
  if (auto r = applyRules(rules); !r.ok()) {
    // Every flow then walks the attachments: slower, never wrong.
    log::Error("failed to restore the accepted flows rule, chain={}, err={}, out={}",
               kAcceptedChain, r.error(), r.output);
  }
}

// A flush in its own run, for changes that have no batch to carry it and for batches that failed
// before reaching theirs. A failure is only logged.
void PolicyStore::forgetAccepted() {
  if (!sharedAccepts()) return;
  SetBatch batch;
  batch.Flush(kAcceptedSet);
  if (auto r = applySets(batch); !r.ok()) {
    log::Error("failed to flush ipset, name={}, err={}, out={}", kAcceptedSet, r.error(), r.output);
  }
}

// --- set membership -------------------------------------------------------------------------

void PolicyStore::lockedJoin(const std::string& set, const std::string& addr,
                             const std::string& device, Plan& plan) {
  // members_ counts holders per address: the kernel gets an add for the first device only, and
  // later devices on the same address change the bookkeeping alone. device_sets_ is the reverse
  // index, and the two must change together. Each real change is also logged in the plan for
  // lockedUndo.
  auto& holders = members_[set][addr];
  const bool first = holders.empty();
  if (!holders.insert(device).second) return;
  device_sets_[device].insert({set, addr});
  plan.changes.push_back({set, addr, device, true});
  if (!first) return;
  plan.batch.Add(set, addr);
  if (set.starts_with(kTunnelSetPrefix)) {
    for (const auto& [other, addrs] : members_) {
      // With the address in two tunnel sets, an earlier attachment of the other tunnel or of this
      // one may now match first, so flows accepted before could lead to a different policy. An
      // address that is in no other tunnel set had no such earlier decision to overturn.
      if (other != set && other.starts_with(kTunnelSetPrefix) && addrs.contains(addr)) {
        plan.redispatch = true;
      }
    }
  }
}

// The mirror of lockedJoin. A device that does not hold the address in this set leaves no trace in
// the plan, so calling it twice does no harm. Empty inner maps are erased, which lets other code
// take the presence of a key to mean that there is a holder.
void PolicyStore::lockedLeave(const std::string& set, const std::string& addr,
                              const std::string& device, Plan& plan) {
  auto s = members_.find(set);
  if (s == members_.end()) return;
  auto a = s->second.find(addr);
  if (a == s->second.end() || a->second.erase(device) == 0) return;
  if (auto d = device_sets_.find(device); d != device_sets_.end()) {
    d->second.erase({set, addr});
    if (d->second.empty()) device_sets_.erase(d);
  }
  plan.changes.push_back({set, addr, device, false});
  // An address two devices share stays while either holds it.
  if (!a->second.empty()) return;
  s->second.erase(a);
  if (s->second.empty()) members_.erase(s);
  plan.batch.Del(set, addr);
  // Unlike a join, leaving a tunnel set needs no look at the others: the policies reached through
  // this tunnel may no longer decide for the address, so its accepted flows must be forgotten
  // either way.
  if (set.starts_with(kTunnelSetPrefix)) plan.redispatch = true;
}

void PolicyStore::lockedUndo(const std::vector<Change>& changes) {
  // Newest change first, so that a device which left a set and joined it again within one plan
  // ends where it began. Only members_ and device_sets_ are restored; devices_ and trust_scores_
  // keep what lockedAddDevice wrote.
  for (auto c = changes.rbegin(); c != changes.rend(); ++c) {
    if (c->added) {
      auto& holders = members_[c->set][c->addr];
      holders.erase(c->device);
      if (holders.empty()) members_[c->set].erase(c->addr);
      if (members_[c->set].empty()) members_.erase(c->set);
      device_sets_[c->device].erase({c->set, c->addr});
      if (device_sets_[c->device].empty()) device_sets_.erase(c->device);
    } else {
      members_[c->set][c->addr].insert(c->device);
      device_sets_[c->device].insert({c->set, c->addr});
    }
  }
}

// One shared role is enough, and case does not matter. ANY in the set's roles admits a device that
// has no roles at all, whereas a set with an empty role list admits nobody.
bool PolicyStore::roleQualifies(const std::vector<std::string>& set_roles,
                                const std::vector<std::string>& device_roles) const {
  for (const auto& role : set_roles) {
    if (equalFold(role, "ANY")) return true;
    for (const auto& mine : device_roles) {
      if (equalFold(role, mine)) return true;
    }
  }
  return false;
}

base::Result<std::set<std::string>> PolicyStore::lockedDesired(
    const model::EnduserDeviceTunnelConfigInfo& d, int32_t score) const {
  // ParseIP returns the address bytes, so asking for four of them refuses both unreadable text and
  // IPv6 addresses, neither of which belongs in these sets.
  if (base::ParseIP(d.TunnelIPAddress).size() != 4) {
    return base::Failf("invalid tunnel IP address \"{}\", enduser device tunnel config ID={}",
                       d.TunnelIPAddress, d.ID);
  }
  auto t = tunnel_integer_.find(d.ServiceTunnelID);
  // attachments_ is ordered by tunnel and then by policy, so lower_bound lands on this tunnel's
  // first attachment or on a later tunnel's, which the ID comparison below tells apart. An alias
  // alone is not enough: it outlives the last attachment, while the tunnel's set does not.
  auto att = attachments_.lower_bound({d.ServiceTunnelID, ""});
  if (t == tunnel_integer_.end() || att == attachments_.end() ||
      att->first != d.ServiceTunnelID) {
    return base::Failf("no ipset for service tunnel, ID={}, enduser device tunnel config={}",
                       d.ServiceTunnelID, goText(d));
  }
  std::set<std::string> out{TunnelSet(t->second)};
  for (const auto& [set, roles] : ipset_roles_) {
    if (roleQualifies(roles, d.Roles)) out.insert(set);
  }
  if (auto trust = trustSet(score); !trust.empty()) out.insert(trust);
  return out;
}

void PolicyStore::lockedPlace(const model::EnduserDeviceTunnelConfigInfo& d,
                              const std::set<std::string>& desired, Plan& plan) {
  const std::string& addr = d.TunnelIPAddress;
  // A copy on purpose: lockedLeave erases from device_sets_ and may remove the whole entry, which
  // would invalidate a loop over the original. It also keeps the state from before the departures
  // for the second loop to compare with.
  std::set<std::pair<std::string, std::string>> current;
  if (auto it = device_sets_.find(d.ID); it != device_sets_.end()) current = it->second;
  for (const auto& [set, held] : current) {
    // A changed tunnel address makes the device leave every set under the old address, even those
    // it should stay in, and the second loop joins them again under the new one. For example, a
    // device in sets A and B that should now be in B and C, with its address unchanged, gives one
    // del for A and one add for C.
    if (held != addr || !desired.contains(set)) lockedLeave(set, held, d.ID, plan);
  }
  for (const auto& set : desired) {
    if (!current.contains({set, addr})) lockedJoin(set, addr, d.ID, plan);
  }
}

// The record and score are stored even when the device cannot be placed. A device that arrives
// before its tunnel has an attachment thus returns an error here, yet InsertPolicyAttachment finds
// it in devices_ and places it once the set exists.
base::Status PolicyStore::lockedAddDevice(const DeviceRecord& device, int32_t score, Plan& plan) {
  const auto& d = *device;
  devices_[d.ID] = device;
  if (auto prev = trust_scores_.find(d.ID); prev != trust_scores_.end()) {
    log::Info("previous trust score={}", prev->second);
    log::Info("previous trust level={}", model::TrustLevel(prev->second));
  }
  trust_scores_[d.ID] = score;
  log::Info("new trustscore={}, trust level={}", score, model::TrustLevel(score));
  auto desired = lockedDesired(d, score);
  // A device that cannot be placed is in no set: it reaches nothing rather than something stale.
  lockedPlace(d, desired ? *desired : std::set<std::string>{}, plan);
  if (!desired) return base::Fail(desired.error());
  return {};
}

void PolicyStore::lockedDeleteDevice(const std::string& id, Plan& plan) {
  log::Debug("trying to delete enduser device tunnel config, ID={}", id);
  auto it = devices_.find(id);
  if (it == devices_.end()) {
    log::Debug("no enduser device tunnel config found, ID={}", id);
    return;
  }
  log::Info("deleting, tunnel IP={}, enduser device tunnel config ID={}",
            it->second->TunnelIPAddress, id);
  // An empty target makes the device leave every set it is in. This has to come before the erase,
  // as the record passed in belongs to the entry being removed.
  lockedPlace(*it->second, {}, plan);
  devices_.erase(it);
}

// A plan can hold changes without any batch lines, for instance when a second device joins an
// address already in the set. There is then nothing to run, and the bookkeeping stands as it is.
// After a refused run the bookkeeping returns to its state before the plan.
base::Status PolicyStore::lockedApply(Plan& plan) {
  if (plan.batch.empty()) return {};
  auto r = lockedRun(plan);
  if (r.ok()) {
    for (const auto& line : plan.batch.Lines()) {
      if (line[0] != "add" && line[0] != "del") continue;
      log::Info("{} ipset, name={}, tunnel IP={}", line[0] == "add" ? "added to" : "deleted from",
                line[1], line[2]);
    }
    return {};
  }
  lockedUndo(plan.changes);
  return base::Failf("failed to update ipsets, err={}, out={}", r.error(), r.output);
}

// A null record is accepted and does nothing. When both steps fail, the kernel's error is the one
// returned, ahead of the reason the device could not be placed.
base::Status PolicyStore::AddEnduserDevice(DeviceRecord device, int32_t trust_score) {
  if (!device) return {};
  std::unique_lock lock(mu_);
  Plan plan;
  auto placed = lockedAddDevice(device, trust_score, plan);
  if (auto st = lockedApply(plan); !st) return st;
  return placed;
}

// All devices share one batch, so the usual case costs a single ipset run. A device that cannot be
// placed does not stop the others; the first such error is returned after the rest have been
// applied. Null records are skipped.
base::Status PolicyStore::AddEnduserDevices(std::vector<DevicePlacement> devices) {
  std::unique_lock lock(mu_);
  base::Status first;
  Plan plan;
  for (const auto& p : devices) {
    if (!p.device) continue;
    if (auto st = lockedAddDevice(p.device, p.trust_score, plan); !st && first) first = st;
  }
  auto applied = lockedApply(plan);
  if (applied) return first;
  // With a single device another attempt would only repeat the same lines.
  if (devices.size() <= 1) return applied;
  // One device's line stopped the run: place them one by one so that the others still land
  // and each failure is told apart.
  log::Error("batched placement failed, placing one device at a time: {}", applied.error());
  first = {};
  for (const auto& p : devices) {
    if (!p.device) continue;
    // lockedApply has already undone the batched bookkeeping, so each device is planned again from
    // the state before the call. A fresh plan per device keeps one failure from undoing the
    // memberships of the others.
    Plan one;
    auto st = lockedAddDevice(p.device, p.trust_score, one);
    if (auto ap = lockedApply(one); !ap) st = ap;
    if (!st && first) first = st;
  }
  return first;
}

// Succeeds for an unknown ID as well, and kernel errors are logged rather than returned, so the
// result says nothing about whether the addresses have left the sets.
base::Status PolicyStore::DeleteEnduserDevice(const std::string& device_id) {
  std::unique_lock lock(mu_);
  Plan plan;
  lockedDeleteDevice(device_id, plan);
  // The device is gone from the bookkeeping whether or not the kernel took the deletions.
  if (auto r = lockedRun(plan); !r.ok()) {
    log::Error("failed to delete from ipsets, ID={}, err={}, out={}", device_id, r.error(),
               r.output);
  }
  return {};
}

base::Status PolicyStore::RemoveExpiredEnduserDevices() {
  std::unique_lock lock(mu_);
  // ExpirationTime is compared with nanoseconds since the Unix epoch, and a device whose time
  // equals now already counts as expired. The clock in the options, when set, replaces the system
  // clock.
  const int64_t now = options_.now_ns ? options_.now_ns() : systemNowNs();
  // The IDs are collected first because lockedDeleteDevice erases from devices_, which must not
  // happen to the element a range loop stands on. All removals then go to the kernel in one run.
  std::vector<std::string> expired;
  for (const auto& [id, d] : devices_) {
    if (d->ExpirationTime <= now) expired.push_back(id);
  }
  Plan plan;
  for (const auto& id : expired) lockedDeleteDevice(id, plan);
  if (auto r = lockedRun(plan); !r.ok()) {
    log::Error("failed to delete expired devices from ipsets, err={}, out={}", r.error(), r.output);
  }
  return {};
}

// --- policies -------------------------------------------------------------------------------

base::Task<base::Status> PolicyStore::InsertPolicy(std::string policy_id) {
  co_return co_await insertPolicy(std::move(policy_id), false);
}

// Works in two stages: lookup, decoding, checks and DNS without the exclusive lock, then
// lockedInstall under it. The version test here only saves work; it is made again under the lock,
// because another installation may finish while names resolve. With force, a policy whose version
// has not changed is rebuilt, which the host-name monitor needs.
base::Task<base::Status> PolicyStore::insertPolicy(std::string id, bool force) {
  log::Info("inserting policy, forceIpTableRules: {}", force);
  auto record = policy_map_.Get(id);
  if (!record) co_return base::Failf("policy lookup failed, policy ID={}", id);
  {
    std::shared_lock lock(mu_);
    auto it = installed_.find(id);
    if (it != installed_.end() && it->second.version == record->PolicyVersion && !force) {
      log::Info("policy is already converted to layer 4 rules, skipping, ID={}", id);
      co_return base::Status{};
    }
  }
  model::policy::Object doc;
  if (auto st = base::json::Unmarshal(record->PolicySpec, doc); !st) {
    co_return base::Failf("failed to unmarshal policy, ID={}, spec={}, err={}", id,
                          record->PolicySpec, st.error());
  }
  doc.Metadata.ID = id;
  // Stavik's texts become command words: refused here, before any name is allocated.
  if (auto st = CheckPolicy(doc); !st) {
    co_return base::Failf("failed to compile policy, policy ID={}, err={}", id, st.error());
  }
  // Names resolve before the lock, so readers and other changes do not wait on DNS.
  Resolution resolved = co_await ResolvePolicy(doc, id, resolver_);
  const int64_t version = record->PolicyVersion;
  // The kernel commands block, so they run through Blocking and not directly in the coroutine. The
  // references captured here stay valid because the coroutine is suspended, with its locals
  // intact, until the work has ended.
  auto install = [&] {
    std::unique_lock lock(mu_);
    // Declared after the lock and therefore destroyed before it, on every return path, while mu_
    // is still held.
    Republish republish{*this};
    return lockedInstall(id, version, doc, resolved, force);
  };
  base::Status st = co_await base::Blocking(install);
  if (!st) log::Error("error occurred: {}", st.error());
  co_return st;
}

namespace {

// Refuses what the store cannot name (a chain or set name past the kernel's length) and
// compiles the rest.
base::Result<Compiled> compileForInstall(const std::string& id, const PolicyNames& names,
                                         const model::policy::Object& doc,
                                         const Resolution& resolved,
                                         const CompileSettings& settings) {
  log::Info("inserting, policy ID={}, policy alias={}, policy object={}", id, names.alias,
            goText(doc));
  // The lambda gives the length check and the compiler one common exit, so that both kinds of
  // error get the same policy details below. Lengths depend on the number of access entries, so
  // they are checked for each version and not once per alias.
  auto compiled = [&]() -> base::Result<Compiled> {
    if (auto st = names.CheckLengths(doc.Spec.Access.size()); !st) return base::Fail(st.error());
    return CompilePolicy(fmt::format("policy ID {}", id), names, doc, resolved, settings);
  }();
  if (!compiled) {
    return base::Failf("failed to compile policy, policy ID={}, policy alias={}, policy object={}, "
                       "err={}",
                       id, names.alias, goText(doc), compiled.error());
  }
  return compiled;
}

// The rules of the installation's one iptables-restore transaction.
struct RulePlan {
  RuleBatch batch;
  // The matches of the policy's accepted-flow set, held back until its old entries are gone.
  std::vector<Argv> deferred;
  // The first rule the batch refused, as an error.
  base::Status words;
};

RulePlan transactionRules(const Compiled& compiled, const PolicyNames& names,
                          const std::vector<std::string>* old_chains, bool afresh) {
  RulePlan plan;
  auto add = [&](Argv rule) {
    // Later refusals do not replace the first. lockedInstall looks at words before it runs any
    // command, so a refused rule leaves the kernel as it was.
    if (auto st = plan.batch.Add(std::move(rule)); !st && plan.words) plan.words = st;
  };
  // A new version decides every flow afresh. Its rules go in without the matches of the
  // accepted-flow sets (and with the shared one paused), so no packet is accepted by an entry
  // of the old version; the matches come back once the sets are empty.
  auto acceptedMatch = [&](const Argv& r) {
    if (r.size() < 2 || r[0] != "-A" || r[1] != names.l4) return false;
    auto at = std::find(r.begin(), r.end(), "--match-set");
    return at != r.end() && at + 1 != r.end() && at[1] == names.acc_set;
  };
  if (!old_chains) {
    for (const auto& r : compiled.rules) add(r);
    return plan;
  }
  // One transaction: every chain of the new version exists or is emptied first, the new rules
  // follow, and chains the new version no longer has go last. The layer-4 chain keeps its name,
  // so the attachment rules that jump to it stay.
  const std::set<std::string> had(old_chains->begin(), old_chains->end());
  const std::set<std::string> has(compiled.chains.begin(), compiled.chains.end());
  // If the old version had chains A and B and the new one has A and C, the order is -F A, -N C, -F
  // B, the new rules, then -X B. Emptying B early drops its jumps to other chains, since the
  // kernel refuses to delete a chain that is still referenced.
  for (const auto& c : compiled.chains) add({had.contains(c) ? "-F" : "-N", c});
  for (const auto& c : *old_chains) {
    if (!has.contains(c)) add({"-F", c});
  }
  for (const auto& r : compiled.rules) {
    if (afresh && acceptedMatch(r)) {
      plan.deferred.push_back(r);
    } else if (r.empty() || r[0] != "-N") {
      // The compiled -N lines are left out here because the loop above has already created or
      // emptied each chain; repeating one would make the whole transaction fail.
      add(r);
    }
  }
  for (auto c = old_chains->rbegin(); c != old_chains->rend(); ++c) {
    if (!has.contains(*c)) add({"-X", *c});
  }
  return plan;
}

// The old version's sets the new one no longer has, in the old version's order.
std::vector<std::string> droppedSets(const std::vector<SetSpec>& old_sets,
                                     const std::vector<SetSpec>& new_sets) {
  std::vector<std::string> dropped;
  for (const auto& s : old_sets) {
    if (std::none_of(new_sets.begin(), new_sets.end(),
                     [&](const SetSpec& c) { return c.name == s.name; })) {
      dropped.push_back(s.name);
    }
  }
  return dropped;
}

}  // namespace

// The sets' part of an installation, run before the rules that name them.
struct PolicyStore::SetPlan {
  SetBatch before;
  // Only the sets this plan makes itself, spares excluded. undoSets destroys exactly these, so a
  // set carried over from the old version survives a failed installation.
  std::vector<std::string> created;
  std::vector<std::pair<std::string, std::string>> swaps;  // (spare, set)
  // The role sets filled afresh: address to the devices holding it.
  std::map<std::string, std::map<std::string, std::set<std::string>>> refilled;
};

// The order matters: sets exist before rules name them, and old sets go only after the rules that
// used them are gone. Until applyInstall succeeds, a failure leaves the old version in force.
// After that the call returns success, because the new rules are live, and later trouble with
// cleanup or accepted flows is only logged.
base::Status PolicyStore::lockedInstall(const std::string& id, int64_t version,
                                        const model::policy::Object& doc,
                                        const Resolution& resolved, bool force) {
  auto found = installed_.find(id);
  const bool reinstall = found != installed_.end();
  if (reinstall && found->second.version == version && !force) {
    log::Info("policy is already converted to layer 4 rules, skipping, ID={}", id);
    return {};
  }
  // A forced run comes from the monitor, which works from a copy of the host names. Should the
  // policy be deleted while names resolve, this check keeps the monitor from bringing it back.
  if (!reinstall && force) return base::Failf("policy is not installed, ID={}", id);
  if (reinstall) log::Info("deleting existing policy rules");

  bool new_alias = false;
  const int n = lockedGetPolicyInteger(id, new_alias);
  auto release = [&] {
    if (new_alias) policy_integer_.erase(id);
  };
  const PolicyNames names(tunnelpolicy::PolicyAlias(n));
  auto compiled = compileForInstall(id, names, doc, resolved, options_.compile);
  if (!compiled) {
    release();
    return base::Fail(compiled.error());
  }
  const Installed* old = reinstall ? &found->second : nullptr;
  const SetPlan sets = lockedPlanSets(*compiled, old);
  // True only for a new version of an installed policy. A first installation has no old entries to
  // forget, and a forced reinstall keeps accepted flows, so neither holds back matches nor pauses
  // the shared rule.
  const bool afresh = reinstall && !force;
  RulePlan rules = transactionRules(*compiled, names, old ? &old->chains : nullptr, afresh);
  if (afresh) pauseAccepted(rules.batch);
  if (!rules.words) {
    release();
    return base::Failf("failed to compile policy, policy ID={}, policy alias={}, err={}", id,
                       names.alias, rules.words.error());
  }
  if (auto st = applyInstall(*compiled, sets, rules.batch); !st) {
    release();
    return st;
  }
  // Copied out as names, because lockedRecordInstall overwrites the record that old points to and
  // still needs the list.
  const auto dropped = old ? droppedSets(old->sets, compiled->sets) : std::vector<std::string>{};
  if (!retireOldVersion(id, names, sets, dropped, old, force)) {
    // The old entries may still be there: the policy keeps deciding every packet in full
    // (slower, never wrong) until its next version.
    rules.deferred.clear();
  }
  if (afresh) {
    restoreAccepted(names, rules.deferred);
  }
  lockedRecordInstall(id, version, *compiled, sets.refilled, dropped);
  return {};
}

// Sets, before the rules that name them. A role set whose roles changed is refilled beside its
// old self and swapped in, so that no rule ever sees it half filled.
PolicyStore::SetPlan PolicyStore::lockedPlanSets(const Compiled& compiled,
                                                 const Installed* old) const {
  // Three cases arise for each set. A new one is created and, if it is a role set, filled in
  // place, since no rule names it yet. A role set whose roles changed goes through a spare. All
  // others are left alone, so their members stay as lockedPlace keeps them.
  auto oldHasSet = [&](const std::string& set) {
    return old && std::any_of(old->sets.begin(), old->sets.end(),
                              [&](const SetSpec& s) { return s.name == set; });
  };
  SetPlan plan;
  for (const auto& spec : compiled.sets) {
    const bool existed = oldHasSet(spec.name);
    auto roles = compiled.role_sets.find(spec.name);
    const bool refill = roles != compiled.role_sets.end() &&
                        (!existed || !ipset_roles_.contains(spec.name) ||
                         ipset_roles_.at(spec.name) != roles->second);
    if (!existed) {
      plan.before.Create(spec.name, spec.typ, spec.options);
      plan.created.push_back(spec.name);
    }
    if (!refill) continue;
    auto& holders = plan.refilled[spec.name];
    holders = lockedRoleHolders(roles->second);
    std::string target = spec.name;
    if (existed) {
      target = spec.name + "_n";
      plan.before.Create(target, spec.typ, spec.options);
      // The flush ensures that the swap brings in only the addresses added below, whatever the
      // spare may have held.
      plan.before.Flush(target);
      plan.swaps.push_back({target, spec.name});
    }
    for (const auto& [addr, _] : holders) plan.before.Add(target, addr);
    // A swap exchanges the contents behind two names. Rules matching the set see the new members
    // at once, while the old ones live on under the spare's name until retireOldVersion destroys
    // it or undoSets swaps them back.
    if (existed) plan.before.Swap(target, spec.name);
  }
  return plan;
}

// Only devices in a tunnel set hold role sets.
std::map<std::string, std::set<std::string>> PolicyStore::lockedRoleHolders(
    const std::vector<std::string>& roles) const {
  // Reads devices_ and not the old role set, so devices that qualify only under the new roles are
  // found too. Two devices on one address give one address with two holders, matching the counts
  // lockedJoin keeps.
  std::map<std::string, std::set<std::string>> holders;
  for (const auto& [device_id, record] : devices_) {
    auto placed = device_sets_.find(device_id);
    const bool in_tunnel =
        placed != device_sets_.end() &&
        std::any_of(placed->second.begin(), placed->second.end(),
                    [](const auto& m) { return m.first.starts_with(kTunnelSetPrefix); });
    if (in_tunnel && roleQualifies(roles, record->Roles)) {
      holders[record->TunnelIPAddress].insert(device_id);
    }
  }
  return holders;
}

base::Status PolicyStore::applyInstall(const Compiled& compiled, const SetPlan& sets,
                                       const RuleBatch& rules) const {
  log::Info("updating ipsets");
  if (auto r = applySets(sets.before); !r.ok()) {
    auto line = netfilter::FailedSetLine(sets.before, r);
    const auto& failed = line ? sets.before.Lines()[*line] : Argv{};
    // The index of the refused line equals the number of lines that ran before it. When the line
    // cannot be told, zero is passed and no swap is reversed.
    undoSets(sets, line.value_or(0));
    return base::Failf("failed to create ipset, name={}, type={}, err={}, out={}",
                       failed.size() > 1 ? failed[1] : "", failed.size() > 2 ? failed[2] : "",
                       r.error(), r.output);
  }
  if (auto r = applyRules(rules); !r.ok()) {
    auto index = netfilter::FailedRule(rules, r);
    // The rules were refused after every set line had run, so the full size is passed and all
    // swaps are reversed. The rule transaction itself leaves nothing behind to undo.
    undoSets(sets, sets.before.size());
    return base::Failf("failed iptables rule, rule={}, err={}, out={}",
                       index ? listed(rules.Rules()[*index]) : std::string("[]"), r.error(),
                       r.output);
  }
  logRules(rules);
  for (const auto& spec : compiled.sets) {
    if (std::find(sets.created.begin(), sets.created.end(), spec.name) != sets.created.end()) {
      log::Info("created, ipset name={}, type={}", spec.name, spec.typ);
    }
  }
  return {};
}

// Takes back what the plan's sets did, as far as they got (`ran` lines of them).
void PolicyStore::undoSets(const SetPlan& sets, size_t ran) const {
  log::Info("begin cleanup");
  // The listing keeps the cleanup batch from naming sets that were never made, as one refused line
  // would stop the lines after it. If the listing fails, every destroy is attempted.
  auto present = ipset_mgr_.GetSetsByPrefix("orwick");
  Present kernel;
  if (present) kernel.names = std::set<std::string>(present->begin(), present->end());
  SetBatch back;
  size_t line = 0;
  std::map<std::string, size_t> swap_line;
  for (const auto& l : sets.before.Lines()) {
    if (l[0] == "swap") swap_line[l[2]] = line;
    ++line;
  }
  for (const auto& [spare, set] : sets.swaps) {
    if (swap_line[set] < ran) back.Swap(spare, set);
    if (kernel.Has(spare)) back.Destroy(spare);
  }
  for (const auto& set : sets.created) {
    if (kernel.Has(set)) back.Destroy(set);
  }
  if (auto r = applySets(back); !r.ok()) {
    log::Warn("failed to destroy, ipsets={}, err={}, out={}", listed(sets.created), r.error(),
              r.output);
  }
  log::Info("end cleanup");
}

// The new rules are in: what only the old ones used can go. False when the old sets may still
// hold entries.
bool PolicyStore::retireOldVersion(const std::string& id, const PolicyNames& names,
                                   const SetPlan& sets, const std::vector<std::string>& dropped,
                                   const Installed* old, bool force) {
  // Must run after the rule transaction, since the kernel refuses to destroy a set that a rule
  // still refers to. The flush ahead of each destroy empties the set even if its removal is then
  // refused.
  SetBatch after;
  for (const auto& [spare, _] : sets.swaps) after.Destroy(spare);
  if (old) {
    for (const auto& set : dropped) {
      after.Flush(set);
      after.Destroy(set);
    }
    // A new version decides every flow afresh; a forced reinstall only follows addresses.
    if (!force) {
      after.Flush(names.acc_set);
      if (sharedAccepts()) after.Flush(kAcceptedSet);
    }
  }
  if (auto r = applySets(after); !r.ok()) {
    log::Error("failed to remove ipsets of the previous version, policy ID={}, err={}, out={}", id,
               r.error(), r.output);
    // The batch may have stopped before its own shared flush, so that flush is repeated alone. The
    // policy's own set is not retried; returning false makes lockedInstall drop the deferred
    // matches instead.
    if (old && !force) forgetAccepted();
    return false;
  }
  return true;
}

// A deferred rule "-A X -m set ..." becomes "-I X 1 -m set ...". For matches M1 and M2, M2 is
// inserted first and M1 then goes above it, which gives M1, M2 and after them the rules already in
// the chain. Each rule must have its chain name as second word, which acceptedMatch has checked.
RuleBatch PolicyStore::acceptedMatches(const std::vector<Argv>& deferred) {
  RuleBatch back;
  // Inserted in reverse at the head, so they come back first and in their order.
  for (auto r = deferred.rbegin(); r != deferred.rend(); ++r) {
    Argv rule = *r;
    rule[0] = "-I";
    rule.insert(rule.begin() + 2, "1");
    (void)back.Add(std::move(rule));
  }
  return back;
}

void PolicyStore::restoreAcceptedMatches(const PolicyNames& names,
                                         const std::vector<Argv>& deferred) const {
  if (auto r = applyRules(acceptedMatches(deferred)); !r.ok()) {
    log::Error("failed to restore the accepted flows rules, chain={}, err={}, out={}", names.l4,
               r.error(), r.output);
  }
}

// The policy's accepted-flow matches and the shared accepted-flow rule come back in one run; a
// refused run is retried step by step, so that each part that can land still does and each
// failure is told on its own.
void PolicyStore::restoreAccepted(const PolicyNames& names, const std::vector<Argv>& deferred) {
  // Call this only after the old entries were flushed or the deferred list was cleared. With an
  // empty list only the shared rule, if in use, comes back.
  RuleBatch both = acceptedMatches(deferred);
  if (sharedAccepts()) {
    (void)both.Add({"-F", std::string(kAcceptedChain)});
    (void)both.Add(acceptedRule());
  }
  if (applyRules(both).ok()) return;
  restoreAcceptedMatches(names, deferred);
  resumeAccepted();
}

// Bookkeeping follows the kernel.
void PolicyStore::lockedRecordInstall(
    const std::string& id, int64_t version, const Compiled& compiled,
    const std::map<std::string, std::map<std::string, std::set<std::string>>>& refilled,
    const std::vector<std::string>& dropped) {
  // Runs only once the new rules are live, so a failed installation leaves these maps describing
  // the old version. Dropped sets go first, then refilled sets are replaced as a whole, while sets
  // in neither group keep their members.
  for (const auto& set : dropped) {
    lockedForgetMembers(set);
    ipset_roles_.erase(set);
  }
  for (const auto& [set, holders] : refilled) {
    lockedForgetMembers(set);
    for (const auto& [addr, devices] : holders) {
      for (const auto& device : devices) {
        members_[set][addr].insert(device);
        device_sets_[device].insert({set, addr});
      }
    }
  }
  for (const auto& [set, roles] : compiled.role_sets) ipset_roles_[set] = roles;
  installed_[id] = Installed{version, compiled.chains, compiled.sets};

  // A name that did not resolve now keeps its empty hash, so that the monitor reinstalls the
  // policy as soon as it resolves.
  fqdn_hash_.erase(id);
  if (!compiled.fqdn_hash.empty()) fqdn_hash_[id] = compiled.fqdn_hash;
}

// Clears both directions of the index. If device_sets_ kept the pair, lockedPlace would take the
// device for a member already and skip the add when the set is made again under the same name.
void PolicyStore::lockedForgetMembers(const std::string& set) {
  auto m = members_.find(set);
  if (m == members_.end()) return;
  for (const auto& [addr, holders] : m->second) {
    for (const auto& device : holders) {
      device_sets_[device].erase({set, addr});
      if (device_sets_[device].empty()) device_sets_.erase(device);
    }
  }
  members_.erase(m);
}

// Also removes the policy's attachments, so the caller need not detach it from its tunnels first.
base::Status PolicyStore::DeletePolicy(const std::string& policy_id) {
  std::unique_lock lock(mu_);
  Republish republish{*this};
  return lockedDeletePolicy(policy_id);
}

// Rules go before sets, and bookkeeping follows. If the rule transaction is refused, nothing has
// changed and the policy stays installed. If only the sets fail, the policy still counts as
// deleted and the error is returned.
base::Status PolicyStore::lockedDeletePolicy(const std::string& id) {
  auto found = installed_.find(id);
  if (found == installed_.end()) return base::Failf("policy is not installed, ID={}", id);
  const int n = policy_integer_.at(id);
  const PolicyNames names(tunnelpolicy::PolicyAlias(n));
  const Installed& inst = found->second;
  log::Info("removing, policy ID={}, version={}, alias={}", id, inst.version, names.alias);

  // A chain or set that is already gone counts as removed.
  Present chains, sets;
  if (auto listed_chains = iptables_.GetChains("filter", "ORWICK_TUN_"); listed_chains) {
    chains.names = std::set<std::string>(listed_chains->begin(), listed_chains->end());
  } else {
    log::Error("failed to get chains, table=filter, prefix=ORWICK_TUN_, err={}",
               listed_chains.error());
  }
  if (auto listed_sets = ipset_mgr_.GetSetsByPrefix("orwick"); listed_sets) {
    sets.names = std::set<std::string>(listed_sets->begin(), listed_sets->end());
  } else {
    log::Error("failed to get ipsets, prefix=orwick, err={}", listed_sets.error());
  }

  // One transaction: the policy's attachment rules, then its chains, emptied and then deleted in
  // the reverse of their references, the layer-4 chain last.
  RuleBatch rules;
  pauseAccepted(rules);
  // Collected now but erased from attachments_ only after the transaction succeeds, so a refused
  // one leaves the map in agreement with the kernel. A deletion that follows the last detachment
  // finds none here.
  std::vector<std::pair<std::string, std::string>> detached;
  for (const auto& [tunnel, policy] : attachments_) {
    if (policy != id) continue;
    (void)rules.Add(attachmentRule("-D", tunnel, tunnel_integer_.at(tunnel), n));
    detached.push_back({tunnel, policy});
  }
  // Chains recorded as [A, L4, B] are reversed to [B, L4, A], and the stable partition then moves
  // L4 to the end: [B, A, L4]. All flushes come before the first -X, so no jump between these
  // chains is left to block a deletion.
  std::vector<std::string> order(inst.chains.rbegin(), inst.chains.rend());
  std::stable_partition(order.begin(), order.end(),
                        [&](const std::string& c) { return c != names.l4; });
  for (const auto& c : order) {
    if (chains.Has(c)) (void)rules.Add({"-F", c});
  }
  for (const auto& c : order) {
    if (chains.Has(c)) (void)rules.Add({"-X", c});
  }
  if (auto r = applyRules(rules); !r.ok()) {
    auto index = netfilter::FailedRule(rules, r);
    return base::Failf("failed to delete, table=filter, rule={}, err={}, out={}",
                       index ? listed(rules.Rules()[*index]) : std::string("[]"), r.error(),
                       r.output);
  }
  for (const auto& a : detached) attachments_.erase(a);

  // The attachments are gone: their flows are decided afresh.
  SetBatch after;
  if (sharedAccepts()) after.Flush(kAcceptedSet);
  std::vector<std::string> gone;
  for (const auto& [tunnel, _] : detached) {
    // Looked up after the erasures above, so anything still found belongs to another policy. The
    // tunnel's set is then still in use and must stay.
    auto left = attachments_.lower_bound({tunnel, ""});
    if (left != attachments_.end() && left->first == tunnel) continue;
    gone.push_back(TunnelSet(tunnel_integer_.at(tunnel)));
  }
  for (const auto& s : inst.sets) gone.push_back(s.name);
  for (const auto& s : gone) {
    // Sets the kernel no longer has are left out of the batch, where a refused line would stop the
    // rest. The loop further down still forgets their members.
    if (!sets.Has(s)) continue;
    after.Flush(s);
    after.Destroy(s);
  }
  base::Status result;
  if (auto r = applySets(after); !r.ok()) {
    log::Error("failed to destroy, ipsets={}, err={}, out={}", listed(gone), r.error(), r.output);
    result = base::Failf("failed to destroy ipsets of policy ID={}, err={}", id, r.error());
    forgetAccepted();
  }
  // Comes after the shared set has been flushed, or its flush attempted again, so that the rule
  // returns to an emptied set.
  resumeAccepted();
  for (const auto& s : gone) {
    if (auto m = members_.find(s); m != members_.end()) {
      for (const auto& [addr, holders] : m->second) {
        for (const auto& device : holders) {
          device_sets_[device].erase({s, addr});
          if (device_sets_[device].empty()) device_sets_.erase(device);
        }
      }
      members_.erase(m);
    }
    ipset_roles_.erase(s);
  }
  // The alias is free only now that the layer-4 chain is gone.
  installed_.erase(id);
  policy_integer_.erase(id);
  policy_attach_count_.erase(id);
  fqdn_hash_.erase(id);
  return result;
}

// --- attachments ----------------------------------------------------------------------------

base::Status PolicyStore::InsertPolicyAttachment(const std::string& tunnel_id,
                                                 const std::string& policy_id) {
  // The tunnel ID becomes a word of the attachment rule, so both IDs are checked before an alias
  // is allocated or a command is built.
  if (auto st = CheckID("service tunnel", tunnel_id); !st) return st;
  if (auto st = CheckID("policy", policy_id); !st) return st;
  std::unique_lock lock(mu_);
  Republish republish{*this};
  // Attaching the same pair again succeeds without a second rule, which keeps the attachment count
  // equal to the number of pairs.
  if (attachments_.contains({tunnel_id, policy_id})) {
    log::Info("policy ID={}, number of attachments={}", policy_id, policy_attach_count_[policy_id]);
    return {};
  }
  if (!installed_.contains(policy_id)) {
    return base::Failf("failed to install, service tunnel ID={}, err=policy is not installed, "
                       "policy ID={}",
                       tunnel_id, policy_id);
  }
  bool new_tunnel = false;
  const int s = lockedGetTunnelInteger(tunnel_id, new_tunnel);
  const int p = policy_integer_.at(policy_id);
  auto others = attachments_.lower_bound({tunnel_id, ""});
  const bool first = others == attachments_.end() || others->first != tunnel_id;
  const std::string set = TunnelSet(s);

  // The tunnel's first attachment makes its set and places the devices already known for it.
  Plan plan;
  // Inserted before the kernel has the rule because lockedDesired refuses devices of a tunnel
  // without attachments. giveBack removes it if a later step fails.
  attachments_.insert({tunnel_id, policy_id});
  if (first) {
    plan.batch.Create(set, "hash:ip");
    for (const auto& [device_id, record] : devices_) {
      if (record->ServiceTunnelID != tunnel_id) continue;
      auto desired = lockedDesired(*record, trust_scores_[device_id]);
      if (desired) lockedPlace(*record, *desired, plan);
    }
  }
  auto giveBack = [&] {
    attachments_.erase({tunnel_id, policy_id});
    lockedUndo(plan.changes);
  };
  // The set has to exist before the attachment rule can match on it. Filling it beforehand also
  // means that known devices are covered from the moment the rule lands.
  if (auto r = lockedRun(plan); !r.ok()) {
    giveBack();
    if (first) (void)ipset_mgr_.Destroy(set);
    return base::Failf("failed to create ipset, name={}, err={}, out={}", set, r.error(), r.output);
  }
  RuleBatch rules;
  const Argv rule = attachmentRule("-A", tunnel_id, s, p);
  (void)rules.Add(rule);
  if (auto r = applyRules(rules); !r.ok()) {
    // Take the placements back, then the set.
    SetBatch back;
    for (auto c = plan.changes.rbegin(); c != plan.changes.rend(); ++c) {
      // Changes to the tunnel's own set need no line, as the set is destroyed whole below. Only
      // the role and trust sets get their single addresses taken back.
      if (c->set == set) continue;
      if (c->added) back.Del(c->set, c->addr);
      else back.Add(c->set, c->addr);
    }
    if (first) back.Destroy(set);
    giveBack();
    (void)applySets(back);
    return base::Failf("failed to install, rule={}, err={}, out={}", listed(rule), r.error(),
                       r.output);
  }
  logRules(rules);
  const int count = ++policy_attach_count_[policy_id];
  log::Info("policy ID={}, number of attachments={}", policy_id, count);
  return {};
}

// The steps must keep their order: pause the shared rule in the same transaction as the
// detachment, flush the shared entries, then resume. Resuming first would let flows of the removed
// attachment pass on old entries. A refused transaction changes nothing.
base::Status PolicyStore::DeletePolicyAttachment(const std::string& tunnel_id,
                                                 const std::string& policy_id) {
  std::unique_lock lock(mu_);
  Republish republish{*this};
  auto t = tunnel_integer_.find(tunnel_id);
  auto p = policy_integer_.find(policy_id);
  if (t == tunnel_integer_.end() || p == policy_integer_.end() ||
      !attachments_.contains({tunnel_id, policy_id})) {
    return base::Failf("failed to delete, err=no attachment of policy ID={} to service tunnel ID={}",
                       policy_id, tunnel_id);
  }
  const Argv rule = attachmentRule("-D", tunnel_id, t->second, p->second);
  RuleBatch rules;
  pauseAccepted(rules);
  (void)rules.Add(rule);
  if (auto r = applyRules(rules); !r.ok()) {
    return base::Failf("failed to delete, rule={}, err={}, out={}", listed(rule), r.error(),
                       r.output);
  }
  attachments_.erase({tunnel_id, policy_id});
  const int count = --policy_attach_count_[policy_id];
  log::Info("policy ID={}, number of attachments={}", policy_id, count);

  base::Status result;
  auto left = attachments_.lower_bound({tunnel_id, ""});
  if (left == attachments_.end() || left->first != tunnel_id) {
    // The tunnel's last attachment: its devices leave every set, and its set goes.
    const std::string set = TunnelSet(t->second);
    Plan plan;
    for (const auto& [device_id, record] : devices_) {
      // Role and trust sets are left as well, not only the tunnel's, because a device without an
      // attached tunnel should be in no set. The records stay in devices_, so a later attachment
      // can place them again.
      if (record->ServiceTunnelID == tunnel_id) lockedPlace(*record, {}, plan);
    }
    plan.batch.Flush(set);
    plan.batch.Destroy(set);
    // Set by hand because the tunnel may have no placed devices, in which case no departure would
    // have raised it.
    plan.redispatch = true;
    if (auto r = lockedRun(plan); !r.ok()) {
      log::Error("failed to destroy ipset, name={}, err={}, out={}", set, r.error(), r.output);
      result = base::Failf("failed to destroy ipset, name={}, err={}", set, r.error());
    }
  } else {
    // The tunnel's devices now meet its next attachment.
    forgetAccepted();
  }
  // A policy does not outlive its last attachment: its chains and sets go and its alias becomes
  // free, so it must be installed again before it can be attached. A failure here is only logged;
  // the result reports the tunnel's set alone.
  if (count <= 0) {
    policy_attach_count_.erase(policy_id);
    if (auto st = lockedDeletePolicy(policy_id); !st) {
      log::Error("failed to remove policy ID={} after its last attachment: {}", policy_id,
                 st.error());
    }
  }
  resumeAccepted();
  return result;
}

// --- host-name monitor ----------------------------------------------------------------------

base::Task<void> PolicyStore::MonitorFqdns() {
  // With quick checks the passes fall at 60, 120 and so on up to 540 seconds. The ninth finds 540
  // reached and lengthens the period, so the next comes at about 1140 seconds. The elapsed time is
  // read after a check, so slow lookups mean fewer short passes. The loop does not end by itself.
  const auto start = base::SteadyNow(options_.clock);
  std::chrono::steady_clock::duration period = 60s;
  bool lengthened = false;
  for (;;) {
    co_await base::Sleep(period, options_.clock);
    log::Info("tunnelstore cron job is checking for FQDN Changes");
    co_await CheckFqdnIps();
    if (!lengthened && base::SteadyNow(options_.clock) - start >= 540s) {
      period = 600s;
      lengthened = true;
    }
  }
}

base::Task<void> PolicyStore::CheckFqdnIps() {
  // Works on a copy so that mu_ is not held during DNS lookups. Policies may change meanwhile;
  // insertPolicy looks each one up again, and lockedInstall refuses a forced run for a policy that
  // is no longer installed.
  std::map<std::string, std::map<std::string, std::string>> copy;
  {
    std::shared_lock lock(mu_);
    copy = fqdn_hash_;
  }
  for (const auto& [policy_id, names] : copy) {
    if (names.empty()) continue;
    bool changed = false;
    for (const auto& [fqdn, hash] : names) {
      const std::string name = fqdn;
      auto lookup = [this, &name] { return resolver_->LookupIP(name); };
      auto answer = co_await base::Blocking(lookup);
      if (!answer) {
        log::Warn("error while getting IPs for fqdn: {}, err: {}", name, answer.error());
        // A failed lookup does not count as a change: the policy keeps the addresses it has, so a
        // DNS outage does not empty its rules. The other names of the policy are still checked.
        continue;
      }
      if (HashNetIPs(*answer) == hash) continue;
      std::vector<std::string> texts;
      for (const auto& ip : *answer) texts.push_back(base::IPString(ip));
      log::Info("resolved ips has changed for fqdn: {}, for policyID:{}, new ips:{}", name,
                policy_id, listed(texts));
      changed = true;
      // One changed name is enough, since the reinstall resolves all names of the policy again.
      break;
    }
    if (!changed) {
      log::Info("iptable reset is not required for policyID:{}", policy_id);
      continue;
    }
    log::Info("iptable reset is required because of changes in resolved fqdn IPs for policyID:{}",
              policy_id);
    // Forced because the version is usually the one already installed, which a plain insertion
    // would skip. An error is logged and the loop goes on with the next policy; as the stored hash
    // is then unchanged, the next pass tries again.
    if (auto st = co_await insertPolicy(policy_id, true); !st) {
      log::Error("error while resetting iptables: {}", st.error());
    }
  }
}

}  // namespace tollgate::tunnelpolicy
