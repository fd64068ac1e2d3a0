// The transaction snapshot: one fresh instance of every store plus the delete orders of one
// Stavik transaction. Made when a transaction begins, filled while it lasts, read with GetAll
// and applied to the live stores when it ends; nothing in it is live until then.
#pragma once

#include <memory>
#include <vector>

#include "model/stores.h"

namespace tollgate::model::secpolicy {

struct SecurityPtrInfo {
  PolicyMapInfo PSync;
  AttachPolicyMapInfo ApSync;
  RoleMapInfo RSync;
  RoleBindingMapInfo RbSync;
  RegisteredServiceMapInfo RsSync;
  TrustScoreMapInfo TsSync;
  AccessTierTunnelConfigMapInfo ATTcSync;
  EnduserDeviceTunnelConfigMapInfo EDTcSync;
  SatelliteTunnelConfigMapInfo STcSync;
  AccessTierConfigMapInfo ATSync;
  ExternalcertChallengeMapInfo EcSync;
  ExternalcertMapInfo ESync;
  ExternalcertRegisteredServiceAttachmentMapInfo ERsASync;
  ServiceTunnelMapInfo StSync;
  ServiceTunnelPolicyAttachmentMapInfo StPaSync;
  ServiceAccountMapInfo SAccSync;
  AccessTierRegisteredServiceMapInfo ATSerSync;
  OrgErrorSupportInfo OEsSync;
  OrgCustomBrandingInfo OCbSync;
  AccessTierGroupMapInfo ATGSync;
  AccessTierGroupMembershipMapInfo ATGMSync;
  AccessTierGroupServiceMapInfo ATGSerSync;
  // In arrival order; only the dispatcher's task touches it.
  std::vector<std::shared_ptr<const SecurityDeleteMessageInfo>> Dels;
};

// Every store empty (the single-record stores each holding an empty record), no delete orders.
std::unique_ptr<SecurityPtrInfo> NewSecurityPtrInfo();

}  // namespace tollgate::model::secpolicy
