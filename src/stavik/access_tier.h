// The organisation's access tiers, which registered services each serves, and the two
// organisation-wide error-page settings, as Stavik last sent them.
#pragma once

#include <memory>
#include <vector>

#include "model/stores.h"

namespace tollgate::stavik {

using AccessTierPtr = std::shared_ptr<const model::AccessTierInfo>;
using AccessTierServicePtr = std::shared_ptr<const model::AccessTierServiceInfoDetails>;

void processAccessTier(model::secpolicy::AccessTierConfigMapInfo& store, AccessTierPtr tier);
// Access tiers the transaction does not hold are gone afterwards.
void EndTransactionAccessTier(model::secpolicy::AccessTierConfigMapInfo& store,
                              const std::vector<AccessTierPtr>& tiers);
void ProcessAtRegSrvcDetails(model::secpolicy::AccessTierRegisteredServiceMapInfo& store,
                             AccessTierServicePtr details);
void EndTransactionAtRegSrvcDetails(model::secpolicy::AccessTierRegisteredServiceMapInfo& store,
                                    const std::vector<AccessTierServicePtr>& details);
void ProcessOrgErrorSupportInfo(model::secpolicy::OrgErrorSupportInfo& store,
                                std::shared_ptr<const model::OrgErrorSupportInfo> info);
void processOrgCustomBrandingInfo(model::secpolicy::OrgCustomBrandingInfo& store,
                                  std::shared_ptr<const model::OrgCustomBrandingInfo> info);

}  // namespace tollgate::stavik
