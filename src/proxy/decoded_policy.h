// The policies the proxy decides by, decoded once when their message arrives: by policy ID,
// the document and its version.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "model/messages.h"
#include "model/policy.h"

namespace tollgate::proxy {

using PolicyPtr = std::shared_ptr<const model::policy::Object>;

class DecodedPolicyMap {
 public:
  // An empty ID or no document logs "invalid arg" and stores nothing.
  void Insert(const std::string& id, PolicyPtr policy, int64_t version);
  void Delete(const std::string& id);
  // Null and -1 for an unknown ID.
  std::pair<PolicyPtr, int64_t> Get(const std::string& id) const;
  std::vector<std::string> DumpInfo() const;
  // Decodes the record's document; one that does not decode leaves the earlier version.
  void InsertPolicyInfo(const model::SecurityPoliciesInfo* info);

 private:
  struct decodedPolicy {
    PolicyPtr policy;
    int64_t policyVersion = 0;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, decodedPolicy> table_;
};

// The process's table.
DecodedPolicyMap& DecodedPolicies();

}  // namespace tollgate::proxy
