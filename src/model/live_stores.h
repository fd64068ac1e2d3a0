// The live stores: one instance, made by start-up.
#pragma once

#include "model/policy_attach.h"
#include "model/stores.h"
#include "model/trust_store.h"

namespace tollgate::model {

// The live stores: the state the agent works from, changed only by the handlers (and read by
// every subsystem that needs Stavik's state).
struct LiveStores {
  secpolicy::PolicyMapInfo Policies;
  AttachPolicyMapInfo Attachments;
  secpolicy::AccessTierConfigMapInfo AccessTiers;
  secpolicy::AccessTierRegisteredServiceMapInfo AccessTierServices;
  secpolicy::OrgErrorSupportInfo OrgErrorSupport;
  secpolicy::OrgCustomBrandingInfo OrgCustomBranding;
  secpolicy::AccessTierTunnelConfigMapInfo AccessTierTunnels;
  secpolicy::SatelliteTunnelConfigMapInfo Satellites;
  secpolicy::AccessTierGroupMapInfo AccessTierGroups;
  secpolicy::AccessTierGroupMembershipMapInfo AccessTierGroupMemberships;
  secpolicy::AccessTierGroupServiceMapInfo AccessTierGroupServices;
  secpolicy::ExternalcertMapInfo Externalcerts;
  secpolicy::ExternalcertRegisteredServiceAttachmentMapInfo ExternalcertAttachments;
  secpolicy::ServiceAccountMapInfo ServiceAccounts;
  TrustScoreMap TrustScores;
};

}  // namespace tollgate::model
