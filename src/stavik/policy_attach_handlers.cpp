/*
 * Applies policies and their attachments to services to the shared stores, then passes the change
 * on to the proxy, the event reporter and the tunnel. A single message inserts one record, while
 * an end-of-transaction call treats its list as the complete set, replaces the table and works out
 * what was added, changed or dropped. New records are stored before they are announced. An
 * attachment is filed with the version its policy has in the policy store at that moment, so
 * policies need to be stored ahead of the attachments that name them. The switch to permissive
 * feeds rewritten records through the single-attachment path.
 */
#include "stavik/policy_attach_handlers.h"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/record_text.h"

namespace tollgate::stavik {

namespace log = base::log;
using base::PlusV;
using base::SharpV;

namespace {

// Keeps the parsed flag beside its record, so that the sweep parses each flag once, logs a bad one
// once, and uses the same answer for comparing, storing and announcing.
struct AttachmentDecision {
  AttachPtr record;
  bool enforcing = true;
};

// An attachment whose flag Stavik garbled is enforced: failing open would hand out access
// nobody granted.
bool enforcingOf(const model::SecurityAttachPolicyInfo& a, bool with_record) {
  auto flag = model::toBool(a.Enabled);
  if (flag) return *flag;
  // The sweep asks for the record in the error line because it has not logged it yet; the
  // single-message path has just printed it.
  if (with_record) {
    log::Error("PCTRL {} {}", PlusV(a), flag.error().message());
  } else {
    log::Error("PCTRL {}", flag.error().message());
  }
  return true;
}

// Raises one attach event per container that runs the service. With no such container it logs a
// count of 0 and raises nothing; the attachment itself is filed by the caller.
void announceAttach(SecurityContext& ctx, const std::string& policy_id, int64_t version,
                    const std::string& service_id, bool enforcing) {
  auto ids = ctx.containers.ContainerIDsByServiceID(service_id);
  log::Info("{} containers match service ID={}: {}", ids.size(), service_id, base::GoList(ids));
  for (const auto& id : ids) {
    auto c = ctx.containers.ContainerByID(id);
    // The ids and the containers come from two separate lookups, so an id may no longer have a
    // container behind it.
    if (!c) continue;
    log::Info("PCTRL container ID={} is service ID={} attached to policy ID={}", id, service_id,
              policy_id);
    ctx.events.EventPolicyAttach(policy_id, version, service_id, enforcing, &*c);
  }
}

// Linear search through the stored policies. The result is 0 when the policy is not stored, which
// is how an attachment that arrives ahead of its policy gets version 0.
int64_t livePolicyVersion(SecurityContext& ctx, const std::string& policy_id) {
  for (const auto& p : ctx.stores.Policies.GetAll()) {
    if (p->PolicyID == policy_id) return p->PolicyVersion;
  }
  return 0;
}

// Steps after the store: the proxy, the attachments' containers, the service tunnels.
base::Task<void> announcePolicy(SecurityContext& ctx, PolicyPtr policy) {
  log::Info("PCTRL forwarding policy ID={} to proxy", policy->PolicyID);
  model::UserProxyInfo msg;
  msg.Type = model::USER_PROXY_SECURITY_POLICIES_INFO;
  // Copies the shared pointer, so policy stays usable after msg has been moved into the send.
  msg.SecurityPoliciesInfo = policy;
  co_await ctx.proxy.SendServerControl(std::move(msg));
  // The proxy gets the policy in any case; the rest runs when the version differs from the one
  // recorded with the attachments. With attachments recorded at version 3, a policy at version 3
  // stops here, while version 4 goes on to the containers and the tunnel.
  if (ctx.stores.Attachments.PolicyVersion(policy->PolicyID) == policy->PolicyVersion) co_return;
  auto services = ctx.stores.Attachments.ServiceIDs(policy->PolicyID);
  // ServiceIDs and Enforcing are parallel lists: entry i of one belongs to entry i of the other.
  for (size_t i = 0; i < services.ServiceIDs.size(); ++i) {
    announceAttach(ctx, policy->PolicyID, policy->PolicyVersion, services.ServiceIDs[i],
                   services.Enforcing[i]);
  }
  co_await ctx.tunnel.PolicyChanged(policy);
}

std::string policyText(const model::SecurityPoliciesInfo& p) {
  return SharpV("&common.SecurityPoliciesInfo", p);
}

}  // namespace

// The id is taken by value so that the coroutine owns it while the send is suspended. An empty id
// names no policy and sends nothing.
base::Task<void> sendProxyServerDeletePolicy(SecurityContext& ctx, std::string policy_id) {
  if (policy_id.empty()) co_return;
  log::Info("PCTRL forwarding delete policy ID={} to proxy", policy_id);
  auto order = std::make_shared<model::SecurityDeleteMessageInfo>();
  order->DelType = model::SecurityMessageType::POLICY_TYPE;
  order->PolicyID = policy_id;
  model::UserProxyInfo msg;
  msg.Type = model::USER_PROXY_SECURITY_DELETE_MESSAGE_INFO;
  msg.SecurityDeleteMessageInfo = std::move(order);
  co_await ctx.proxy.SendServerControl(std::move(msg));
}

base::Task<void> processSecurityPolicy(SecurityContext& ctx, PolicyPtr policy) {
  if (!policy) co_return;
  log::Info("PCTRL processing policy {}", policyText(*policy));
  // Stored before the first suspension, so whatever runs while the proxy send is pending already
  // finds the new version.
  ctx.stores.Policies.Insert(policy);
  co_await announcePolicy(ctx, std::move(policy));
}

void processSecurityAttachPolicy(SecurityContext& ctx, AttachPtr attachment) {
  if (!attachment) {
    log::Info("PCTRL processing attach policy <nil>");
    return;
  }
  log::Info("PCTRL processing attach policy {}",
            SharpV("&common.SecurityAttachPolicyInfo", *attachment));
  bool enforcing = enforcingOf(*attachment, false);
  int64_t version = livePolicyVersion(ctx, attachment->PolicyID);
  // Filing a policy and service pair that is already present replaces its flag instead of adding a
  // second entry, so a repeated message is harmless to the table.
  ctx.stores.Attachments.Insert(attachment->PolicyID, version, attachment->ServiceID, enforcing);
  announceAttach(ctx, attachment->PolicyID, version, attachment->ServiceID, enforcing);
}

// With A and B stored, and an unchanged A and a new C received, A is logged as existing, C is
// announced and B is deleted at the proxy. Null entries in the list are passed over.
base::Task<void> EndTransactionPolicyMap(SecurityContext& ctx, std::vector<PolicyPtr> policies) {
  // Taken before ReplaceAll below, because the comparison and the deletions need the former
  // content.
  auto old = ctx.stores.Policies.GetAll();
  std::unordered_map<std::string, PolicyPtr> old_by_id;
  for (const auto& p : old) old_by_id[p->PolicyID] = p;

  // The new content goes in whole, so readers never see the store empty or half rebuilt.
  std::vector<PolicyPtr> next;
  std::set<std::string> kept;
  for (const auto& p : policies) {
    if (!p) continue;
    next.push_back(p);
    kept.insert(p->PolicyID);
  }
  std::vector<PolicyPtr> obsolete;
  for (const auto& p : old) {
    if (kept.contains(p->PolicyID)) continue;
    if (p->PolicyName == model::kWebTunnelPolicyID) {
      next.push_back(p);
    } else {
      obsolete.push_back(p);
    }
  }
  ctx.stores.Policies.ReplaceAll(next);

  for (const auto& p : policies) {
    if (!p) continue;
    auto it = old_by_id.find(p->PolicyID);
    // Compares the whole JSON text and not just the version, so a policy whose content changed
    // under the same version is still announced again.
    if (it != old_by_id.end() && base::json::Marshal(*it->second) == base::json::Marshal(*p)) {
      log::Debug("PCTRL policy ID={} already exists", p->PolicyID);
      continue;
    }
    if (it != old_by_id.end()) {
      log::Info("PCTRL changed policy ID={}", p->PolicyID);
    } else {
      log::Info("PCTRL new policy ID={}", p->PolicyID);
    }
    log::Info("PCTRL processing policy {}", policyText(*p));
    co_await announcePolicy(ctx, p);
  }
  for (const auto& p : old) {
    if (kept.contains(p->PolicyID)) continue;
    if (p->PolicyName == model::kWebTunnelPolicyID) {
      log::Info("PCTRL insert webtunnel policy");
    }
  }
  // Deletions are sent after the new and changed policies and one at a time. The store has already
  // dropped these policies by then; the old pointers keep the records alive for this loop.
  for (const auto& p : obsolete) {
    log::Info("PCTRL end transaction policy map deleting obsolete policy ID={}", p->PolicyID);
    co_await sendProxyServerDeletePolicy(ctx, p->PolicyID);
  }
}

// Compares the stored attachments with the received list, raises detach events for those that
// vanished, then stores and announces the received ones. Unlike the policy sweep, it announces
// unchanged attachments again as well.
base::Task<void> EndTransactionAttachPolicyMap(SecurityContext& ctx,
                                               std::vector<AttachPtr> attachments) {
  std::vector<AttachmentDecision> decided;
  std::unordered_set<model::PolicyAttachment, model::PolicyAttachmentHash> fresh;
  for (const auto& a : attachments) {
    if (!a) continue;
    bool enforcing = enforcingOf(*a, true);
    decided.push_back({a, enforcing});
    // The flag is part of the key, so a lookup for a pair has to try both values of it.
    fresh.insert({a->PolicyID, a->ServiceID, enforcing});
  }

  std::vector<model::AttachPolicyMapInfo::Entry> next;
  for (const auto& old : ctx.stores.Attachments.AllAttachments()) {
    if (old.PolicyID == model::kWebTunnelPolicyID) {
      // Kept until the web-tunnel set-up files it again, so it never goes missing.
      next.push_back({old, ctx.stores.Attachments.PolicyVersion(old.PolicyID)});
      continue;
    }
    // A changed flag is not a detach. If P on S was enforcing and now arrives as permissive, the
    // second lookup finds it, no detach event is raised, and the new flag is filed below.
    if (fresh.contains({old.PolicyID, old.ServiceID, true}) ||
        fresh.contains({old.PolicyID, old.ServiceID, false})) {
      continue;
    }
    for (const auto& id : ctx.containers.ContainerIDsByServiceID(old.ServiceID)) {
      auto c = ctx.containers.ContainerByID(id);
      if (c) ctx.events.EventPolicyDetach(old.PolicyID, old.ServiceID, &*c);
    }
    log::Info("PCTRL old attachment of policy ID={} to service ID={} no longer exists, deleted",
              old.PolicyID, old.ServiceID);
  }

  std::vector<int64_t> versions;
  for (const auto& d : decided) {
    const auto& a = *d.record;
    log::Info("PCTRL processing attach policy {}", SharpV("&common.SecurityAttachPolicyInfo", a));
    // Kept in step with decided, index by index, so the announcement further down carries the same
    // version that was stored.
    versions.push_back(livePolicyVersion(ctx, a.PolicyID));
    next.push_back({{a.PolicyID, a.ServiceID, d.enforcing}, versions.back()});
  }
  ctx.stores.Attachments.ReplaceAll(next);
  for (size_t i = 0; i < decided.size(); ++i) {
    const auto& a = *decided[i].record;
    announceAttach(ctx, a.PolicyID, versions[i], a.ServiceID, decided[i].enforcing);
  }
  // Has to follow ReplaceAll, which would otherwise overwrite what the web-tunnel set-up files.
  co_await ctx.tunnel.configureWebTunnelPolicyAttach();
}

// Sends each enforcing attachment back through the normal message path with its flag turned off,
// so the store, the log and the container events are handled as for a message from Stavik.
void SetAllPoliciesToPermissive(SecurityContext& ctx) {
  for (const auto& a : ctx.stores.Attachments.AllAttachments()) {
    // An attachment that is already permissive raises no further events, which makes a repeated
    // call do nothing.
    if (!a.Enabled) continue;
    auto rec = std::make_shared<model::SecurityAttachPolicyInfo>();
    rec->PolicyID = a.PolicyID;
    rec->ServiceID = a.ServiceID;
    // The flag travels as text and is parsed again by enforcingOf. It must be a spelling that
    // toBool accepts, because an unreadable one would be taken as enforcing.
    rec->Enabled = "FALSE";
    processSecurityAttachPolicy(ctx, std::move(rec));
  }
}

}  // namespace tollgate::stavik
