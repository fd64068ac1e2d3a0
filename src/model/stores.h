// The state stores: one type per kind of Stavik record. Live instances hold the state the
// agent works from; the transaction snapshot (snapshot.h) holds one fresh instance of each.
#pragma once

#include "model/external_cert.h"
#include "model/messages.h"
#include "model/oidc.h"
#include "model/store_kinds.h"
#include "model/tunnel_docs.h"

namespace tollgate::model::secpolicy {

using PolicyMapInfo = KeyedStore<SecurityPoliciesInfo, PolicyTraits>;
// Snapshot only: filled during a transaction and read with GetAll when it ends.
using AttachPolicyMapInfo = KeyedStore<SecurityAttachPolicyInfo, AttachPolicyTraits>;
using RoleMapInfo = KeyedStore<SecurityRoleInfo, RoleTraits>;
using RoleBindingMapInfo = UnusedStore<SecurityRoleBindingInfo>;
using RegisteredServiceMapInfo = KeyedStore<RegisteredServiceInfo, RegisteredServiceTraits>;
using TrustScoreMapInfo = KeyedStore<TrustScoreInfo, TrustScoreTraits>;

using AccessTierTunnelConfigMapInfo = AccessTierTunnelConfigStore<AccessTierTunnelInfo>;
using EnduserDeviceTunnelConfigMapInfo =
    EnduserDeviceTunnelConfigStore<EnduserDeviceTunnelConfigInfo>;
using SatelliteTunnelConfigMapInfo = KeyedStore<SatelliteTunnelConfig, SatelliteTunnelConfigTraits>;
using AccessTierConfigMapInfo = AccessTierConfigStore<AccessTierInfo>;
using ExternalcertChallengeMapInfo = UnusedStore<externalcert::Challenge>;
using ExternalcertMapInfo = KeyedStore<externalcert::Info, ExternalcertTraits>;
using ExternalcertRegisteredServiceAttachmentMapInfo =
    KeyedStore<externalcert::RegisteredServiceAttachmentInfo, ExternalcertAttachmentTraits>;
using ServiceTunnelMapInfo = KeyedStore<ServiceTunnelInfo, ServiceTunnelTraits>;
using ServiceTunnelPolicyAttachmentMapInfo =
    KeyedStore<servicetunnel::PolicyAttachmentInfo, ServiceTunnelPolicyAttachmentTraits>;
using ServiceAccountMapInfo = ServiceAccountStore<service::ServiceAccount>;
using AccessTierRegisteredServiceMapInfo =
    AccessTierRegisteredServiceStore<AccessTierServiceInfoDetails>;
// The single-record stores share their names with the records they hold.
using OrgErrorSupportInfo = SingleRecordStore<model::OrgErrorSupportInfo>;
using OrgCustomBrandingInfo = SingleRecordStore<model::OrgCustomBrandingInfo>;
using AccessTierGroupMapInfo = AccessTierGroupStore<AccessTierGroupInfo>;
using AccessTierGroupMembershipMapInfo = AccessTierGroupMembershipStore<AccessTierGroupMembership>;
using AccessTierGroupServiceMapInfo =
    TwoLevelStore<AccessTierGroupServiceInfoDetails, AccessTierGroupServiceTraits>;

}  // namespace tollgate::model::secpolicy
