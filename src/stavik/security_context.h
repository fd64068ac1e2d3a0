// Everything the security-message handlers work on: the live stores they fill and what they
// reach outside the link. One instance, made by start-up.
#pragma once

#include <string>

#include "base/queue.h"
#include "model/stores.h"
#include "model/trust_store.h"
#include "stavik/access_tier.h"
#include "stavik/policy_attach.h"
#include "stavik/security_deps.h"
#include "stavik/security_events.h"

namespace tollgate::stavik {

// The live stores: the state the agent works from, changed only by the handlers (and read by
// every subsystem that needs Stavik's state).
struct LiveStores {
  model::secpolicy::PolicyMapInfo Policies;
  AttachPolicyMapInfo Attachments;
  model::secpolicy::AccessTierConfigMapInfo AccessTiers;
  model::secpolicy::AccessTierRegisteredServiceMapInfo AccessTierServices;
  model::secpolicy::OrgErrorSupportInfo OrgErrorSupport;
  model::secpolicy::OrgCustomBrandingInfo OrgCustomBranding;
  model::secpolicy::AccessTierTunnelConfigMapInfo AccessTierTunnels;
  model::secpolicy::SatelliteTunnelConfigMapInfo Satellites;
  model::secpolicy::AccessTierGroupMapInfo AccessTierGroups;
  model::secpolicy::AccessTierGroupMembershipMapInfo AccessTierGroupMemberships;
  model::secpolicy::AccessTierGroupServiceMapInfo AccessTierGroupServices;
  model::secpolicy::ExternalcertMapInfo Externalcerts;
  model::secpolicy::ExternalcertRegisteredServiceAttachmentMapInfo ExternalcertAttachments;
  model::secpolicy::ServiceAccountMapInfo ServiceAccounts;
  model::TrustScoreMap TrustScores;
};

struct SecurityContext {
  // `access_tier_name` of config.yaml.
  std::string access_tier_name;
  // `debugging.visibility_only`.
  bool visibility_only = false;
  LiveStores& stores;
  SecurityEvents& events;
  ProxyControl& proxy;
  ContainerDirectory& containers;
  RegisteredServices& services;
  RoleHandler& roles;
  TunnelPolicy& tunnel;
  OtherHandlers& others;
  RestartHooks& restart;
  // The interception update queue; signalled without waiting. May be null.
  base::Queue<bool>* interception_updates = nullptr;
};

}  // namespace tollgate::stavik
