/*
 * Keeps decoded policies by ID behind a shared mutex: lookups run side by side, changes run alone.
 * A record's JSON is decoded before the lock is taken, and Get gives out a shared pointer, so a
 * caller keeps its document through a later insert or delete.
 */
#include "proxy/decoded_policy.h"

#include "base/json.h"
#include "base/log.h"

namespace tollgate::proxy {

namespace log = base::log;

void DecodedPolicyMap::Insert(const std::string& id, PolicyPtr policy, int64_t version) {
  if (id.empty() || !policy) {
    log::Error("invalid arg");
    return;
  }
  std::unique_lock l(mu_);
  // The last insert wins, whatever its version: the number is stored, not compared.
  table_[id] = decodedPolicy{std::move(policy), version};
}

void DecodedPolicyMap::Delete(const std::string& id) {
  std::unique_lock l(mu_);
  table_.erase(id);
}

std::pair<PolicyPtr, int64_t> DecodedPolicyMap::Get(const std::string& id) const {
  std::shared_lock l(mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return {nullptr, -1};
  return {it->second.policy, it->second.policyVersion};
}

std::vector<std::string> DecodedPolicyMap::DumpInfo() const {
  std::shared_lock l(mu_);
  std::vector<std::string> out;
  out.reserve(table_.size());
  for (const auto& [id, p] : table_) {
    out.push_back(fmt::format("Decoded policy with ID {} and name {}", id,
                              p.policy ? p.policy->Metadata.Name : std::string()));
  }
  return out;
}

void DecodedPolicyMap::InsertPolicyInfo(const model::SecurityPoliciesInfo* info) {
  if (!info) return;
  auto policy = std::make_shared<model::policy::Object>();
  // Decodes into a fresh object, so a failure halfway leaves nothing half-filled in the table.
  if (auto st = base::json::Unmarshal(info->PolicySpec, *policy); !st) {
    log::Error("PROXY PCTRL failed to decode policy ID {}: {}: {}", info->PolicyID,
               st.error().message(), info->PolicySpec);
    return;
  }
  log::Info("PROXY PCTRL decoded policy {} version {}", info->PolicyID, info->PolicyVersion);
  Insert(info->PolicyID, std::move(policy), info->PolicyVersion);
}

DecodedPolicyMap& DecodedPolicies() {
  // Not deleted at exit, so it outlasts the destruction of static objects.
  static auto* m = new DecodedPolicyMap;
  return *m;
}

}  // namespace tollgate::proxy
