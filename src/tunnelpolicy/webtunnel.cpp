// The internal web tunnel: end-user devices whose network blocks the tunnel's UDP port reach
// wg0 through the access proxy on port 443. Its service, policy and attachment are made here
// once and applied through the handlers of Stavik's records of the same kinds.
#include "tunnelpolicy/webtunnel.h"

#include <chrono>

#include "base/json.h"
#include "base/log.h"
#include "model/policy.h"
#include "model/service.h"
#include "tunnelpolicy/tunnels.h"

namespace tollgate::tunnelpolicy {

namespace log = base::log;

// Builds the web tunnel's service document and policy record, then applies them and the attachment
// joining the two through web_targets_. ConfigureWebTunnel is the entry: it lets one run through
// at a time and, once a run has succeeded, turns later calls into no-ops. The run checks the port,
// then applies service, attachment and policy in that order. The flags web_done_ and web_busy_ are
// shared between calls and guarded by web_mu_.
std::string WebTunnelDomainName(const std::string& org_name) {
  return "*." + org_name + "." + kWebTunnelDomainSuffix;
}

std::shared_ptr<model::service::Info> WebTunnelServiceDocument(const std::string& cluster,
                                                               const std::string& org_name,
                                                               int64_t port) {
  auto doc = std::make_shared<model::service::Info>();
  doc->Kind = "OrwickService";
  doc->APIVersion = kWebTunnelAPIVersion;
  doc->Type = "origin";
  auto& md = doc->Metadata;
  md.Name = kWebTunnelServiceName;
  md.Description = "web tunnel spec for internal use";
  md.ClusterName = cluster;
  md.Autorun = false;
  md.Tags.Template = "TCP_USER";
  md.Tags.UserFacing = "true";
  md.Tags.Protocol = "tcp";
  md.Tags.Domain = "";
  md.Tags.Port = "443";
  md.Tags.Icon = "cog";
  md.Tags.ServiceAppType = "WEBTUNNEL";
  md.Tags.OrwickProxyMode = "TCP";
  md.Tags.AppListenPort = "";
  md.Tags.AllowUserOverride = false;
  md.Tags.DescriptionLink = "";
  auto& spec = doc->Spec;
  // One name serves as both the SNI to match and the certificate's DNS name, so the two must stay
  // equal. For an org "acme" it is "*.acme.tollgate".
  const std::string tls_name = WebTunnelDomainName(org_name);
  spec.Attributes.TLSSNI = {tls_name};
  spec.Attributes.FrontendAddresses = {{"", "443"}};
  spec.Attributes.HostTagSelector = {
      {{"com.vorevivov.hosttag.access_tier_group", ""}, {"com.vorevivov.hosttag.site_name", "*"}}};
  spec.Attributes.WebTunnel = true;
  spec.Backend.BackendTarget.Name = "127.0.0.1";
  spec.Backend.BackendTarget.Port = std::to_string(port);
  spec.CertSettings.DNSNames = {tls_name};
  return doc;
}

std::shared_ptr<model::SecurityPoliciesInfo> WebTunnelPolicyRecord(int64_t now_ns) {
  model::policy::Object doc;
  doc.Kind = "OrwickPolicy";
  doc.APIVersion = kWebTunnelAPIVersion;
  doc.Type = "USER";
  doc.Metadata.Name = kWebTunnelPolicyID;
  doc.Metadata.Description = "web tunnel policy for internal use";
  doc.Metadata.Tags.Template = "USER";
  model::policy::Access block;
  block.Roles = {"ANY"};
  doc.Spec.Access.push_back(std::move(block));
  auto policy = std::make_shared<model::SecurityPoliciesInfo>();
  policy->PolicyID = kWebTunnelPolicyID;
  policy->PolicyName = kWebTunnelPolicyID;
  // The record carries the policy document as JSON text, so every field of doc has to be set
  // before this line; later changes to doc would not reach the record.
  policy->PolicySpec = base::json::Marshal(doc);
  policy->Description = "web tunnel policy for internal use";
  policy->PolicyVersion = 1;
  policy->CreatedAt = now_ns;
  return policy;
}

// Reads the flag under the mutex that ConfigureWebTunnel sets it under. It stays false while a run
// is under way and after a failed one.
bool TunnelAccess::WebTunnelDone() const {
  std::lock_guard lock(web_mu_);
  return web_done_;
}

// A call that finds another one under way leaves the work to it: a failure there is retried
// at the next end-user tunnel configuration, as any failure is.
base::Task<void> TunnelAccess::ConfigureWebTunnel(int64_t port) {
  {
    // Testing and claiming happen under one lock, so two callers cannot both start a run. The
    // scope ends before the co_await, so the mutex is not held while the coroutine is suspended.
    std::lock_guard lock(web_mu_);
    if (web_done_ || web_busy_) co_return;
    web_busy_ = true;
  }
  const bool ok = static_cast<bool>(co_await configureWebTunnel(port));
  std::lock_guard lock(web_mu_);
  web_busy_ = false;
  // Success is kept for good, and a failure leaves the flag false so that a later call tries
  // again. After a success, a call with another port changes nothing.
  web_done_ = web_done_ || ok;
}

base::Task<base::Status> TunnelAccess::configureWebTunnel(int64_t port) {
  log::Info("WEBTUNNEL configure webtunnel spec with port:{}", port);
  if (port == 0) {
    log::Error("WEBTUNNEL failed creation, invalid wireguard listen port:{}", port);
    co_return base::Fail("invalid wireguard listen port");
  }
  if (auto st = co_await configureWebTunnelSpec(port); !st) {
    log::Error("WEBTUNNEL spec configuration failed, err:{}", st.error());
    co_return st;
  }
  // The attachment returns no status, so the service and the policy alone decide whether the run
  // counts as done.
  co_await configureWebTunnelPolicyAttach();
  if (auto st = co_await configureWebTunnelPolicy(); !st) {
    log::Error("WEBTUNNEL policy configuration failed, err:{}", st.error());
    co_return st;
  }
  co_return base::Status{};
}

base::Task<base::Status> TunnelAccess::configureWebTunnelSpec(int64_t port) {
  log::Info("org name is {}", options_.org_name);
  auto record = std::make_shared<model::RegisteredServiceInfo>();
  record->ServiceName = kWebTunnelServiceName;
  record->ServiceType = "origin";
  record->ServiceVersion = 0;
  record->Description = "web tunnel spec for internal use with service tunnel";
  record->CreatedAt = nowNs();
  record->CreatedBy = "vqe-internal";
  record->OIDCEnabled = "FALSE";
  const std::string cluster = tunnels_.ClusterName();
  // Both the document and the service ID are built from the cluster name. Failing while it is
  // empty leaves web_done_ false, and the next call starts over.
  if (cluster.empty()) co_return base::Fail("WEBTUNNEL cluster name is not yet known");
  auto doc = WebTunnelServiceDocument(cluster, options_.org_name, port);
  // Must match the ID computed in configureWebTunnelPolicyAttach, which names this service by the
  // same three arguments.
  record->ServiceID = model::service::GetServiceFQDN(kWebTunnelServiceName, "", cluster);
  if (!web_targets_) co_return base::Fail("no registered-service handling");
  auto st = co_await web_targets_->ApplyService(std::move(record), std::move(doc));
  if (!st) {
    log::Error("WEBTUNNEL failed to add internal web tunnel spec, err:{}", st.error());
  }
  co_return st;
}

base::Task<base::Status> TunnelAccess::configureWebTunnelPolicy() {
  log::Info("WEBTUNNEL configure policy");
  if (!web_targets_) co_return base::Fail("no policy handling");
  auto policy = WebTunnelPolicyRecord(nowNs());
  co_return co_await web_targets_->ApplyPolicy(std::move(policy));
}

base::Task<void> TunnelAccess::configureWebTunnelPolicyAttach() {
  log::Info("WEBTUNNEL configure policy attachment");
  const std::string cluster = tunnels_.ClusterName();
  if (cluster.empty()) {
    log::Info("WEBTUNNEL cluster name is not yet known");
    co_return;
  }
  if (!web_targets_) co_return;
  auto a = std::make_shared<model::SecurityAttachPolicyInfo>();
  // The same constant is the PolicyID in WebTunnelPolicyRecord; changing one alone would leave the
  // attachment pointing at another policy.
  a->PolicyID = kWebTunnelPolicyID;
  a->PolicyVersion = 0;
  a->ServiceID = model::service::GetServiceFQDN(kWebTunnelServiceName, "", cluster);
  a->AttachedBy = kWebTunnelAttacher;
  a->AttachedAt = nowNs();
  a->Enabled = "TRUE";
  co_await web_targets_->ApplyAttachment(std::move(a));
}

}  // namespace tollgate::tunnelpolicy
