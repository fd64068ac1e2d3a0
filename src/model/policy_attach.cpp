/*
 * Keeps four tables in step under one reader-writer lock: policy IDs by service, service IDs by
 * policy, a version per policy, and a set of (policy, service, enabled) triples that tells whether
 * a pair is enforced. Insert and ReplaceAll share insertLocked so that both directions are filed
 * alike. Queries hold the lock shared and return copies, which stay valid after it is released.
 * Insert, ReplaceAll and Delete set dirty_, which a changes-only Dump tests and clears.
 */
#include "model/policy_attach.h"

#include <mutex>

#include "base/gofmt.h"
#include "base/log.h"

namespace tollgate::model {

namespace log = base::log;

namespace {

// Folds only ASCII A to Z, so the result does not depend on the locale; other bytes pass through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

base::Result<bool> toBool(std::string_view text) {
  std::string l = lower(text);
  if (l == "true") return true;
  if (l == "false") return false;
  // The error carries the text as given, not its lower-case copy: "Yes" is reported as Yes.
  return base::Failf("invalid TRUE/FALSE value {}", text);
}

void AttachPolicyMapInfo::Init() {
  std::unique_lock lock(mu_);
  policyIDs_.clear();
  serviceIDs_.clear();
  policyVersion_.clear();
  allAttachments_.clear();
}

// The caller must hold mu_ exclusively. The mutex is not recursive, so locking it here would
// deadlock Insert and ReplaceAll.
void AttachPolicyMapInfo::insertLocked(const std::string& policy_id, int64_t version,
                                       const std::string& service_id, bool enforcing) {
  log::Info("PCTRL insert policy ID={}, service ID={}", policy_id, service_id);
  // The version belongs to the policy, not to the pair: filing p1 for s2 with version 5 also makes
  // Policies report 5 for p1 under s1.
  policyVersion_[policy_id] = version;
  policyIDs_[service_id].Insert(policy_id);
  serviceIDs_[policy_id].Insert(service_id);
  allAttachments_.insert({policy_id, service_id, enforcing});
  // A pair has one mode at a time. Filing (p1, s1) as permissive after enforcing adds the false
  // triple and removes the true one, so later look-ups report permissive.
  allAttachments_.erase({policy_id, service_id, !enforcing});
  dirty_ = true;
  log::Info("PCTRL after insert policy IDs={}", base::GoList(policyIDs_[service_id].Elements()));
}

void AttachPolicyMapInfo::Insert(const std::string& policy_id, int64_t version,
                                 const std::string& service_id, bool enforcing) {
  std::unique_lock lock(mu_);
  insertLocked(policy_id, version, service_id, enforcing);
}

void AttachPolicyMapInfo::ReplaceAll(const std::vector<Entry>& entries) {
  std::unique_lock lock(mu_);
  policyIDs_.clear();
  serviceIDs_.clear();
  policyVersion_.clear();
  allAttachments_.clear();
  for (const Entry& e : entries) {
    insertLocked(e.Attachment.PolicyID, e.Version, e.Attachment.ServiceID, e.Attachment.Enabled);
  }
  // Needed for an empty entry list, where insertLocked never runs but the old table has still been
  // cleared.
  dirty_ = true;
}

void AttachPolicyMapInfo::Delete(const std::string& policy_id, const std::string& service_id) {
  std::unique_lock lock(mu_);
  log::Info("PCTRL deleted policy ID={}, service ID={}", policy_id, service_id);
  if (auto it = policyIDs_.find(service_id); it != policyIDs_.end()) {
    it->second.Delete(policy_id);
    // Dropping the emptied set sends the service down the not-found path in Policies and keeps its
    // heading out of Dump.
    if (it->second.empty()) policyIDs_.erase(it);
  }
  if (auto it = serviceIDs_.find(policy_id); it != serviceIDs_.end()) {
    it->second.Delete(service_id);
    if (it->second.empty()) serviceIDs_.erase(it);
  }
  // The caller does not say which mode the pair had, so both triples are erased; erasing an absent
  // one does nothing.
  allAttachments_.erase({policy_id, service_id, true});
  allAttachments_.erase({policy_id, service_id, false});
  dirty_ = true;
}

AttachPolicyMapInfo::PolicyList AttachPolicyMapInfo::Policies(const std::string& service_id) const {
  std::shared_lock lock(mu_);
  log::Fine("service ID={}", service_id);
  PolicyList out;
  auto it = policyIDs_.find(service_id);
  if (it == policyIDs_.end()) {
    log::Fine("no policy IDs for service ID={}", service_id);
    return out;
  }
  out.PolicyIDs = it->second.Elements();
  for (const auto& p : out.PolicyIDs) {
    auto v = policyVersion_.find(p);
    // One version and one mode are pushed per ID, so index i means the same policy in all three
    // lists. A policy without a recorded version gets 0.
    out.Versions.push_back(v == policyVersion_.end() ? 0 : v->second);
    out.Enforcing.push_back(allAttachments_.contains({p, service_id, true}));
  }
  log::Debug(
      "service ID={} has the following policy ID attachments: {}, versions {}, enforcing mode: {}",
      service_id, base::GoList(out.PolicyIDs), base::GoList(out.Versions),
      base::GoList(out.Enforcing));
  return out;
}

AttachPolicyMapInfo::ServiceList AttachPolicyMapInfo::ServiceIDs(
    const std::string& policy_id) const {
  std::shared_lock lock(mu_);
  log::Fine("policy ID={}", policy_id);
  ServiceList out;
  auto it = serviceIDs_.find(policy_id);
  if (it == serviceIDs_.end()) {
    log::Fine("no service IDs for policy ID={}", policy_id);
    return out;
  }
  out.ServiceIDs = it->second.Elements();
  for (const auto& s : out.ServiceIDs) {
    out.Enforcing.push_back(allAttachments_.contains({policy_id, s, true}));
  }
  log::Debug("policy ID={} has the following service ID attachments: {}, enforcing mode: {}",
             policy_id, base::GoList(out.ServiceIDs), base::GoList(out.Enforcing));
  return out;
}

int64_t AttachPolicyMapInfo::PolicyVersion(const std::string& policy_id) const {
  std::shared_lock lock(mu_);
  auto it = policyVersion_.find(policy_id);
  return it == policyVersion_.end() ? 0 : it->second;
}

std::vector<PolicyAttachment> AttachPolicyMapInfo::AllAttachments() const {
  std::shared_lock lock(mu_);
  return {allAttachments_.begin(), allAttachments_.end()};
}

void AttachPolicyMapInfo::Dump(base::log::Logger& out, std::string_view prefix,
                               bool changes_only) {
  if (changes_only) {
    // Clearing the flag needs the exclusive lock, which must be released at the end of this block
    // because the shared lock below would otherwise wait on its own thread. A full dump leaves the
    // flag as it is.
    std::unique_lock lock(mu_);
    if (!dirty_) return;
    dirty_ = false;
  }
  std::shared_lock lock(mu_);
  for (const auto& [service, policies] : policyIDs_) {
    log::Info(out, "{} service ID {} is attached to policy IDs:", prefix, service);
    for (const auto& p : policies.Elements()) {
      bool enforcing = allAttachments_.contains({p, service, true});
      log::Info(out, "    {}", p + (enforcing ? " enforcing" : " permissive"));
    }
  }
}

}  // namespace tollgate::model
