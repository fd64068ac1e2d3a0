// The policy attachment table: which policies apply to which registered service, and whether
// each is enforced. The access proxy asks it on every connection it terminates; the
// security-message handlers keep it up to date.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "model/stores.h"

namespace tollgate::model {

// The internal web-tunnel policy: its ID and its name are both this text. Transactions never
// carry it, and their sweeps keep it.
inline constexpr std::string_view kWebTunnelPolicyID = "vqe-web-tunnel-policy-for-internal-use";

struct PolicyAttachment {
  std::string PolicyID;
  std::string ServiceID;
  bool Enabled = false;  // true: enforcing; false: permissive

  friend bool operator==(const PolicyAttachment&, const PolicyAttachment&) = default;
};

struct PolicyAttachmentHash {
  size_t operator()(const PolicyAttachment& a) const {
    size_t h = std::hash<std::string>{}(a.PolicyID);
    h = h * 31 + std::hash<std::string>{}(a.ServiceID);
    return h * 2 + (a.Enabled ? 1 : 0);
  }
};

class stringSet {
 public:
  bool Has(const std::string& s) const { return set_.contains(s); }
  void Insert(const std::string& s) { set_.insert(s); }
  void Delete(const std::string& s) { set_.erase(s); }
  std::vector<std::string> Elements() const { return {set_.begin(), set_.end()}; }
  bool empty() const { return set_.empty(); }

 private:
  std::unordered_set<std::string> set_;
};

// "true" and "false" in any letter case; anything else is false with the error
// "invalid TRUE/FALSE value <text>".
base::Result<bool> toBool(std::string_view text);

class AttachPolicyMapInfo {
 public:
  struct PolicyList {
    std::vector<std::string> PolicyIDs;
    std::vector<int64_t> Versions;
    std::vector<bool> Enforcing;
  };
  struct ServiceList {
    std::vector<std::string> ServiceIDs;
    std::vector<bool> Enforcing;
  };
  // One attachment of a rebuilt table, with the policy version to record.
  struct Entry {
    PolicyAttachment Attachment;
    int64_t Version = 0;
  };

  AttachPolicyMapInfo() = default;
  AttachPolicyMapInfo(const AttachPolicyMapInfo&) = delete;
  AttachPolicyMapInfo& operator=(const AttachPolicyMapInfo&) = delete;

  void Init();
  void Insert(const std::string& policy_id, int64_t version, const std::string& service_id,
              bool enforcing);
  void Delete(const std::string& policy_id, const std::string& service_id);
  PolicyList Policies(const std::string& service_id) const;
  ServiceList ServiceIDs(const std::string& policy_id) const;
  int64_t PolicyVersion(const std::string& policy_id) const;
  std::vector<PolicyAttachment> AllAttachments() const;
  // Writes the table into `out` (the control-state dump's own log).
  void Dump(base::log::Logger& out, std::string_view prefix, bool changes_only);

  // Swaps in a whole new table in one step: a reader sees either the old or the new one, never
  // an empty table in between. Entries are filed in order, as Insert would.
  void ReplaceAll(const std::vector<Entry>& entries);

 private:
  void insertLocked(const std::string& policy_id, int64_t version, const std::string& service_id,
                    bool enforcing);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, stringSet> policyIDs_;   // by service ID
  std::unordered_map<std::string, stringSet> serviceIDs_;  // by policy ID
  std::unordered_map<std::string, int64_t> policyVersion_;
  std::unordered_set<PolicyAttachment, PolicyAttachmentHash> allAttachments_;
  bool dirty_ = false;
};

}  // namespace tollgate::model
