/*
 * Carries out delete orders by switching on the order's type and removing the named record from
 * its live store, or by passing the ID to the role or tunnel side. Kinds that touch several places
 * have helpers, which are awaited before the dispatcher returns. Nothing is kept here between
 * orders: the state sits in the SecurityContext passed in. The clean-up of a registered service
 * can also be called on its own.
 */
#include "stavik/security_delete.h"

#include "base/log.h"
#include "base/record_text.h"
#include "stavik/policy_attach_handlers.h"

namespace tollgate::stavik {

namespace log = base::log;
using base::PlusV;
using model::SecurityMessageType;

namespace {

// Drops the policy and service pair first, then reports a detach for each container the directory
// lists under the service and can still look up. With no containers the store change stands and no
// event goes out.
base::Task<void> deleteAttachment(SecurityContext& ctx, const model::SecurityDeleteMessageInfo& o) {
  log::Info("PCTRL process security delete attach policy ID={} service ID={}", o.PolicyID,
            o.ServiceID);
  ctx.stores.Attachments.Delete(o.PolicyID, o.ServiceID);
  auto ids = ctx.containers.ContainerIDsByServiceID(o.ServiceID);
  if (ids.empty()) log::Info("PCTRL no containers for service ID={}", o.ServiceID);
  for (const auto& id : ids) {
    auto c = ctx.containers.ContainerByID(id);
    if (!c) {
      log::Warn("PCTRL no container ID={}", id);
      continue;
    }
    log::Info("PCTRL removing policy attachment for container ID={}", id);
    // The event code turns the container into JSON before it returns, so a pointer to this
    // iteration's local is enough.
    ctx.events.EventPolicyDetach(o.PolicyID, o.ServiceID, &*c);
  }
  co_return;
}

// The store entry goes whichever tier the order names, but the tunnel side is told only when the
// tier counts as this agent's own. An empty tier ID does; otherwise the configured name is looked
// up to get an ID to compare. If that gives t1 and the order says t2, just the store changes, as
// it does when the name isn't found.
base::Task<void> deleteAccessTierTunnel(SecurityContext& ctx,
                                        const model::SecurityDeleteMessageInfo& o) {
  log::Info("service tunnel: enqueueing deletion of access tier tunnel config to channel");
  ctx.stores.AccessTierTunnels.Delete(o.AccessTierTunnelID, o.AccessTierID);
  bool ours = o.AccessTierID.empty();
  if (!ours) {
    auto own = ctx.stores.AccessTiers.GetByName(ctx.access_tier_name);
    ours = own && own->ID == o.AccessTierID;
  }
  if (ours) {
    Deletion d{"AccessTierTunnel", o.AccessTierTunnelID};
    co_await ctx.tunnel.SendDeletion(std::move(d));
  }
}

// Removes a group and the tunnel entries stored for its member tiers. Those are keyed by the
// group's tunnel config ID and the tier ID: config c1 with tiers a and b means deleting (c1, a)
// and (c1, b). Group and membership must therefore be read before their own records go, and an
// unknown group ends the order early.
base::Task<void> deleteAccessTierGroup(SecurityContext& ctx,
                                       const model::SecurityDeleteMessageInfo& o) {
  auto group = ctx.stores.AccessTierGroups.Get(o.AccessTierGroupID);
  if (!group) {
    log::Info("GlobalAccesstierGroupInfoMap: does not have AT Group: {}", o.AccessTierGroupID);
    co_return;
  }
  if (auto membership = ctx.stores.AccessTierGroupMemberships.Get(o.AccessTierGroupID)) {
    for (const auto& tier : membership->AccessTierIDs) {
      log::Info(
          "accesstier group membership: enqueueing deletion of access tier group config to "
          "channel");
      ctx.stores.AccessTierTunnels.Delete(group->TunnelConfig.ID, tier);
    }
  }
  ctx.stores.AccessTierGroupMemberships.DeleteByID(o.AccessTierGroupID);
  ctx.stores.AccessTierGroups.Delete(o.AccessTierGroupID);
}

}  // namespace

// Takes the ID by value so that the coroutine holds its own copy across the waits. The client side
// is removed first, then the fronted one; the result is true if either was there.
base::Task<bool> cleanupServiceDetails(SecurityContext& ctx, std::string service_id) {
  log::Info("cleanup service details, ID ={}", service_id);
  bool as_client = ctx.services.DeleteAsClient(service_id);
  if (as_client && !ctx.visibility_only && ctx.interception_updates) {
    ctx.interception_updates->TrySend(true);
  }
  // Read before the deletions, because the check and the log further down need the record after
  // the directory has dropped it.
  auto expanded = ctx.services.Get(service_id);
  ctx.services.DeleteServiceHandling(service_id);
  if (!ctx.services.Delete(service_id)) co_return as_client;
  if (!expanded || !expanded->SvcInfo) {
    log::Info("registered service ID={} service info is nil", service_id);
    co_return true;
  }
  log::Info("deleted original service ID={}, service info is {}", service_id,
            PlusV(*expanded->SvcInfo));
  std::vector<std::shared_ptr<model::ContainerMDInfo>> mds;
  for (const auto& id : ctx.containers.ContainerIDsByServiceID(service_id)) {
    log::Info("removing service ID={} from container ID={}", service_id, id);
    if (auto c = ctx.containers.ContainerByID(id)) {
      // The container record is moved into the proxy call, so c must not be read after this; the
      // steps below use id.
      co_await ctx.proxy.deleteProxyServer(std::move(*c));
      ctx.containers.Del(id);
    }
    // Each listed ID gets a bare record, even one whose lookup found nothing, and the batch is
    // handed over once the old entries are gone.
    auto md = std::make_shared<model::ContainerMDInfo>();
    md->ContainerID = id;
    mds.push_back(std::move(md));
  }
  ctx.containers.AddContainerMDs(std::move(mds));
  co_return true;
}

// Holding the shared_ptr by value keeps the order alive across the waits, which the helpers rely
// on since they take it by reference. A null order is ignored.
base::Task<void> processSecurityDelete(
    SecurityContext& ctx, std::shared_ptr<const model::SecurityDeleteMessageInfo> order) {
  if (!order) co_return;
  const auto& o = *order;
  switch (o.DelType) {
    case SecurityMessageType::POLICY_TYPE:
      log::Info("PCTRL process security delete policy ID={}", o.PolicyID);
      ctx.stores.Policies.Delete(o.PolicyID);
      co_await sendProxyServerDeletePolicy(ctx, o.PolicyID);
      break;
    case SecurityMessageType::ATTACH_POLICY_TYPE:
      co_await deleteAttachment(ctx, o);
      break;
    case SecurityMessageType::ROLE_TYPE:
      log::Info("RCTRL process security delete role {}", o.RoleID);
      co_await ctx.roles.DeleteRole(o.RoleID);
      break;
    case SecurityMessageType::REGISTERED_SERVICE_TYPE:
      log::Info("PCTRL process security delete registered service ID={}", o.ServiceID);
      co_await cleanupServiceDetails(ctx, o.ServiceID);
      break;
    case SecurityMessageType::TRUSTSCORE_TYPE:
      log::Info("RCTRL process security delete trust score {}", o.TrustID);
      ctx.stores.TrustScores.Delete(o.TrustID);
      break;
    case SecurityMessageType::ACCESS_TIER_TUNNEL_TYPE:
      co_await deleteAccessTierTunnel(ctx, o);
      break;
    case SecurityMessageType::ENDUSER_DEVICE_TUNNEL_CONFIG_TYPE:
      log::Info("PCTRL process security delete enduser device tunne config: ID={}",
                o.EnduserDeviceTunnelConfigID);
      co_await ctx.tunnel.DeleteEnduserDeviceConfig(o.EnduserDeviceTunnelConfigID);
      break;
    // The braces give d its own scope; without them the later case labels would jump over its
    // initialisation, which C++ rejects.
    case SecurityMessageType::SATELLITE_TUNNEL_CONFIG_TYPE: {
      log::Info("service tunnel: enqueueing deletion of satellite peer to channel");
      ctx.stores.Satellites.Delete(o.SatelliteID);
      Deletion d{"Satellite", o.SatelliteID};
      co_await ctx.tunnel.SendDeletion(std::move(d));
      break;
    }
    case SecurityMessageType::ACCESS_TIER_TYPE:
      log::Info("deleting access tier");
      ctx.stores.AccessTiers.Delete(o.AccessTierID);
      break;
    case SecurityMessageType::EXTERNALCERT_INFO_TYPE:
      log::Info("processing delete external certificate {}", o.ExternalcertInfoID);
      ctx.stores.Externalcerts.Delete(o.ExternalcertInfoID);
      break;
    case SecurityMessageType::EXTERNALCERT_REGISTERED_SERVICE_ATTACHMENT_TYPE:
      log::Info("processing delete external certificate attachment {}",
                o.ExternalcertServiceAttachmentID);
      ctx.stores.ExternalcertAttachments.Delete(o.ExternalcertServiceAttachmentID);
      break;
    case SecurityMessageType::SERVICE_TUNNEL_INFO_TYPE:
      log::Info("processing delete service tunnel {}", o.ServiceTunnelID);
      co_await ctx.tunnel.DeleteServiceTunnel(o.ServiceTunnelID);
      break;
    case SecurityMessageType::SERVICE_TUNNEL_POLICY_ATTACHMENT_TYPE:
      log::Info(
          "PCTRL process security delete service tunnel policy attachment: policy ID={} service "
          "tunnel ID={}",
          o.PolicyID, o.ServiceTunnelID);
      co_await ctx.tunnel.DeleteServiceTunnelPolicyAttachment(o);
      break;
    case SecurityMessageType::SERVICE_ACCOUNT_TYPE:
      log::Info("RCTRL process security account delete {}", o.ServiceAccountID);
      ctx.stores.ServiceAccounts.DeleteByID(o.ServiceAccountID);
      break;
    case SecurityMessageType::ACCESS_TIER_REGISTERED_SERVICE_TYPE:
      // The two IDs are independent: an order with both runs both deletions, and an empty one is
      // skipped rather than passed on as a key.
      if (!o.ServiceID.empty()) {
        log::Info("deleting accesstier registered service mapping by ServiceID: {}", o.ServiceID);
        ctx.stores.AccessTierServices.Delete(o.ServiceID);
      }
      if (!o.AccessTierID.empty()) {
        log::Info("deleting accesstier registered service mapping by accesstierID: {}",
                  o.AccessTierID);
        ctx.stores.AccessTierServices.DeleteByAccesstierID(o.AccessTierID, o.DeletedAt);
      }
      break;
    case SecurityMessageType::ACCESS_TIER_GROUP_TYPE:
      co_await deleteAccessTierGroup(ctx, o);
      break;
    case SecurityMessageType::ACCESS_TIER_GROUP_SERVICE_TYPE:
      ctx.stores.AccessTierServices.Delete(o.ServiceID);
      ctx.stores.AccessTierGroupServices.Delete(o.ServiceID);
      break;
    default:
      log::Error("unhandled security delete type {}", model::String(o.DelType));
      break;
  }
}

}  // namespace tollgate::stavik
