// The organisation's access tiers, which registered services each serves, and the two
// organisation-wide error-page settings, as Stavik last sent them.
#pragma once

#include <memory>
#include <vector>

#include "model/stores.h"

namespace tollgate::stavik {

// The live access-tier store; an end of transaction replaces it in one step.
class AccessTierStore : public model::secpolicy::AccessTierConfigMapInfo {
 public:
  void Replace(const std::vector<Ptr>& records);
};

// The live access-tier registered-service store; an end of transaction replaces it in one step.
class AccessTierServiceStore : public model::secpolicy::AccessTierRegisteredServiceMapInfo {
 public:
  void Replace(const std::vector<Ptr>& records);
};

using AccessTierPtr = std::shared_ptr<const model::AccessTierInfo>;
using AccessTierServicePtr = std::shared_ptr<const model::AccessTierServiceInfoDetails>;

void processAccessTier(AccessTierStore& store, AccessTierPtr tier);
// Access tiers the transaction does not hold are gone afterwards.
void EndTransactionAccessTier(AccessTierStore& store, const std::vector<AccessTierPtr>& tiers);
void ProcessAtRegSrvcDetails(AccessTierServiceStore& store, AccessTierServicePtr details);
void EndTransactionAtRegSrvcDetails(AccessTierServiceStore& store,
                                    const std::vector<AccessTierServicePtr>& details);
void ProcessOrgErrorSupportInfo(model::secpolicy::OrgErrorSupportInfo& store,
                                std::shared_ptr<const model::OrgErrorSupportInfo> info);
void processOrgCustomBrandingInfo(model::secpolicy::OrgCustomBrandingInfo& store,
                                  std::shared_ptr<const model::OrgCustomBrandingInfo> info);

}  // namespace tollgate::stavik
