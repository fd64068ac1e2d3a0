// The live stores: one instance, made by start-up.
#pragma once

#include "model/external_cert_map.h"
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

 private:
  // The records behind the two external-certificate tables. Only the tables may change them:
  // a record written around a table would be missing its parsed certificate or its service's
  // entry, or, once deleted, leave a certificate the proxy still serves.
  secpolicy::ExternalcertMapInfo externalcertStore_;
  secpolicy::ExternalcertRegisteredServiceAttachmentMapInfo externalcertAttachmentStore_;

 public:
  ExternalcertMapInfo Externalcerts{externalcertStore_};
  ExternalcertAttachment ExternalcertAttachments{externalcertAttachmentStore_};
  secpolicy::ServiceAccountMapInfo ServiceAccounts;
  TrustScoreMap TrustScores;
};

}  // namespace tollgate::model
