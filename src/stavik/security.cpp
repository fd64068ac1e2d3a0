#include "stavik/security.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "stavik/policy_attach_handlers.h"
#include "stavik/security_delete.h"
#include "stavik/security_text.h"

namespace tollgate::stavik {

namespace log = base::log;
namespace asio = boost::asio;
using model::SecurityMessageType;
using model::secpolicy::SecurityPtrInfo;

namespace {

std::string rawBody(const model::SecurityMessageInfo& m) {
  return m.Message ? m.Message->text : std::string();
}

// The body as a record of its kind; null, with the decode error's text, when it does not read.
template <class R>
std::shared_ptr<R> decodeBody(const model::SecurityMessageInfo& m, std::string& err) {
  auto r = std::make_shared<R>();
  if (auto st = base::json::Unmarshal(rawBody(m), *r); !st) {
    err = st.error().message();
    return nullptr;
  }
  return r;
}

// A record as a log line may show it: secrets dropped first.
template <class R>
std::string logText(const R& r) {
  if constexpr (requires(R c) { c.Sanitize(); }) {
    R copy = r;
    copy.Sanitize();
    return PlusV(copy);
  } else {
    return PlusV(r);
  }
}

std::string logText(const model::RegisteredServiceInfo& r) {
  model::RegisteredServiceInfo copy = r;
  if (!copy.OIDCClientSpec.empty()) copy.OIDCClientSpec = "<redacted>";
  return PlusV(copy);
}

// The error-value forms of the decode-failure lines.
void failValue(const std::string& err, std::string_view what) { log::Error("{} {}", err, what); }
void failValueRaw(const std::string& err, std::string_view what, const std::string& raw) {
  log::Error("{} {} {}", err, what, raw);
}

constexpr std::string_view kUnmarshal = ": error in json unmarshaling";
constexpr std::string_view kUnmarshalRaw = ": error in json unmarshaling: ";

}  // namespace

base::Status RestartRequest::AddAccesstier(const std::string& name) {
  if (name.empty()) return base::Fail("accesstier name is missing");
  AccessTiers[name] = true;
  return {};
}

std::string RestartRequest::Message() const {
  return fmt::format("{}, Triggered By: {}, RequestID: {}", RestartMetadata.RestartMessage,
                     RestartMetadata.TriggeredBy, RestartMetadata.RequestID);
}

bool SecurityDispatcher::InTransaction() const {
  std::lock_guard lock(mu_);
  return inTransaction_;
}

bool SecurityDispatcher::fileDelete(std::shared_ptr<const model::SecurityDeleteMessageInfo> order) {
  std::lock_guard lock(mu_);
  if (!inTransaction_ || !transactionSnapshot_) return false;
  transactionSnapshot_->Dels.push_back(std::move(order));
  return true;
}

base::Task<void> SecurityDispatcher::handleSecurityMessageInfo(
    std::shared_ptr<const model::SecurityMessageInfo> msg, StatusQueue* status) {
  if (!msg) {
    log::Error("security message is nil");
    co_return;
  }
  if (!status) {
    log::Error("status chan is nil");
    co_return;
  }
  const model::SecurityMessageInfo& m = *msg;
  log::Info("received security message of type {}", model::String(m.MsgType));
  auto ex = co_await asio::this_coro::executor;
  SecurityContext& ctx = ctx_;
  std::string err;

  switch (m.MsgType) {
    case SecurityMessageType::POLICY_TYPE: {
      auto r = decodeBody<model::SecurityPoliciesInfo>(m, err);
      if (!r) {
        failValueRaw(err, kUnmarshalRaw, rawBody(m));
        co_return;
      }
      PolicyPtr p = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::PSync, p)) co_return;
      co_await processSecurityPolicy(ctx, std::move(p));
      co_return;
    }
    case SecurityMessageType::ATTACH_POLICY_TYPE: {
      auto r = decodeBody<model::SecurityAttachPolicyInfo>(m, err);
      if (!r) {
        failValueRaw(err, kUnmarshalRaw, rawBody(m));
        co_return;
      }
      AttachPtr a = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::ApSync, a)) co_return;
      processSecurityAttachPolicy(ctx, std::move(a));
      co_return;
    }
    case SecurityMessageType::ROLE_TYPE: {
      auto r = decodeBody<model::SecurityRoleInfo>(m, err);
      if (!r) {
        failValue(err, kUnmarshal);
        co_return;
      }
      log::Info("received role {}", PlusV(*r));
      RecordPtr<model::SecurityRoleInfo> role = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::RSync, role)) co_return;
      auto st = co_await ctx.roles.ProcessSecurityRole(std::move(role), true);
      if (!st) log::Error("failed to process security role: {}", st.error().message());
      co_return;
    }
    case SecurityMessageType::ROLE_BINDING_TYPE: {
      auto r = decodeBody<model::SecurityRoleBindingInfo>(m, err);
      if (!r) {
        failValue(err, kUnmarshal);
        co_return;
      }
      log::Info("received role binding {}", PlusV(*r));
      co_return;
    }
    case SecurityMessageType::DELETE_TYPE: {
      auto r = decodeBody<model::SecurityDeleteMessageInfo>(m, err);
      if (!r) {
        failValue(err, kUnmarshal);
        co_return;
      }
      RecordPtr<model::SecurityDeleteMessageInfo> order = std::move(r);
      if (fileDelete(order)) co_return;
      co_await processSecurityDelete(ctx, std::move(order));
      co_return;
    }
    case SecurityMessageType::TRANSACTION_TYPE: {
      auto r = decodeBody<model::SecurityTransactionInfo>(m, err);
      if (!r) {
        failValue(err, kUnmarshal);
        co_return;
      }
      co_await transaction(m, *r, *status);
      co_return;
    }
    case SecurityMessageType::CACERT_TYPE: {
      auto r = decodeBody<model::CACertInfo>(m, err);
      if (!r) {
        failValue(err, kUnmarshal);
        co_return;
      }
      co_await ctx.others.processCACertInfo(std::move(r));
      co_return;
    }
    case SecurityMessageType::REGISTERED_SERVICE_TYPE: {
      auto r = decodeBody<model::RegisteredServiceInfo>(m, err);
      if (!r) {
        failValue(err, kUnmarshal);
        co_return;
      }
      log::Info("received registered service {}", logText(*r));
      RecordPtr<model::RegisteredServiceInfo> s = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::RsSync, s)) co_return;
      auto st = co_await ctx.services.processSecurityRegisteredService(std::move(s), true);
      if (!st) log::Error("{}", st.error().message());
      co_return;
    }
    case SecurityMessageType::TRUSTSCORE_TYPE: {
      auto r = decodeBody<model::TrustScoreInfo>(m, err);
      if (!r) {
        failValue(err, kUnmarshal);
        co_return;
      }
      log::Info("received trust score {}", PlusV(*r));
      RecordPtr<model::TrustScoreInfo> t = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::TsSync, t)) co_return;
      auto st = co_await ctx.tunnel.ProcessSecurityTrustScore(std::move(t));
      if (!st) log::Error("failed to process security trust score: {}", st.error().message());
      co_return;
    }
    case SecurityMessageType::ONE_CLICK_BUNDLE_TYPE: {
      log::Info("Received message of type One_Click_Bundle");
      auto r = decodeBody<model::OneClickBundleInfo>(m, err);
      if (!r) {
        failValue(err, kUnmarshal);
        co_return;
      }
      RecordPtr<model::OneClickBundleInfo> b = std::move(r);
      base::Spawn(ex, "one-click bundle",
                  [&ctx, b]() -> base::Task<void> { co_await ctx.others.OneClickBundle(b); });
      co_return;
    }
    case SecurityMessageType::ACCESS_TIER_TUNNEL_TYPE: {
      auto r = decodeBody<model::AccessTierTunnelInfo>(m, err);
      if (!r) {
        log::Error("cannot unmarshal access tier tunnel config: {}", err);
        co_return;
      }
      log::Info("received access tier config {}", logText(*r));
      RecordPtr<model::AccessTierTunnelInfo> c = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::ATTcSync, c)) co_return;
      base::Spawn(ex, "access tier tunnel config", [&ctx, c]() -> base::Task<void> {
        co_await ctx.tunnel.processAccessTierTunnelConfig(c);
      });
      co_return;
    }
    case SecurityMessageType::ENDUSER_DEVICE_TUNNEL_CONFIG_TYPE: {
      auto r = decodeBody<model::EnduserDeviceTunnelConfigInfo>(m, err);
      if (!r) {
        log::Error("cannot unmarshal enduser device tunnel config: {}", err);
        co_return;
      }
      log::Info("received enduser device tunnel config {}", logText(*r));
      RecordPtr<model::EnduserDeviceTunnelConfigInfo> c = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::EDTcSync, c)) co_return;
      base::Spawn(ex, "enduser device tunnel config", [&ctx, c]() -> base::Task<void> {
        co_await ctx.tunnel.processEnduserDeviceTunnelConfig(c);
      });
      co_return;
    }
    case SecurityMessageType::SATELLITE_TUNNEL_CONFIG_TYPE: {
      auto r = decodeBody<model::SatelliteTunnelConfig>(m, err);
      if (!r) {
        log::Error("cannot unmarshal satellite tunnel config: {}", err);
        co_return;
      }
      log::Info("received satellite tunnel config {}", logText(*r));
      RecordPtr<model::SatelliteTunnelConfig> c = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::STcSync, c)) co_return;
      base::Spawn(ex, "satellite tunnel config", [&ctx, c]() -> base::Task<void> {
        co_await ctx.tunnel.processSatelliteTunnelConfig(c);
      });
      co_return;
    }
    case SecurityMessageType::ACCESS_TIER_TYPE: {
      auto r = decodeBody<model::AccessTierInfo>(m, err);
      if (!r) {
        log::Error("cannot unmarshal access tier info: {}", err);
        co_return;
      }
      AccessTierPtr t = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::ATSync, t)) co_return;
      processAccessTier(ctx.stores.AccessTiers, std::move(t));
      co_return;
    }
    case SecurityMessageType::EXTERNALCERT_CHALLENGE_TYPE: {
      auto r = decodeBody<model::externalcert::Challenge>(m, err);
      if (!r) {
        log::Error("{}: failed to unmarshal external cert challenge message", err);
        co_return;
      }
      log::Info("received external cert challenge {}", PlusV(*r));
      ctx.others.InsertChallenge(std::move(r));
      co_return;
    }
    case SecurityMessageType::EXTERNALCERT_INFO_TYPE: {
      auto r = decodeBody<model::externalcert::Info>(m, err);
      if (!r) {
        log::Error("{}: failed to unmarshal external cert message", err);
        co_return;
      }
      log::Info("received external cert info with ID {}", r->ID);
      RecordPtr<model::externalcert::Info> c = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::ESync, c)) co_return;
      ctx.stores.Externalcerts.Insert(std::move(c));
      co_return;
    }
    case SecurityMessageType::EXTERNALCERT_REGISTERED_SERVICE_ATTACHMENT_TYPE: {
      auto r = decodeBody<model::externalcert::RegisteredServiceAttachmentInfo>(m, err);
      if (!r) {
        log::Error("{}: failed to unmarshal external cert registered service attachment message",
                   err);
        co_return;
      }
      log::Info("received external cert attachment info {}", PlusV(*r));
      RecordPtr<model::externalcert::RegisteredServiceAttachmentInfo> a = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::ERsASync, a)) co_return;
      ctx.stores.ExternalcertAttachments.Insert(std::move(a));
      co_return;
    }
    case SecurityMessageType::SERVICE_CONN_TEST_TYPE: {
      log::Info("Received message of type service connection test type");
      auto r = decodeBody<model::ServiceConnTestReqInfo>(m, err);
      if (!r) {
        failValue(err, kUnmarshal);
        co_return;
      }
      RecordPtr<model::ServiceConnTestReqInfo> req = std::move(r);
      base::Spawn(ex, "service connection test",
                  [&ctx, req]() -> base::Task<void> { co_await ctx.others.ServiceConnTest(req); });
      co_return;
    }
    case SecurityMessageType::SERVICE_TUNNEL_INFO_TYPE: {
      auto r = decodeBody<model::ServiceTunnelInfo>(m, err);
      if (!r) {
        log::Error("{}: failed to unmarshal service tunnel message", err);
        co_return;
      }
      log::Info("received service tunnel info {}", logText(*r));
      RecordPtr<model::ServiceTunnelInfo> t = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::StSync, t)) co_return;
      base::Spawn(ex, "service tunnel", [&ctx, t]() -> base::Task<void> {
        co_await ctx.tunnel.processServiceTunnelType(t);
      });
      co_return;
    }
    case SecurityMessageType::SERVICE_TUNNEL_POLICY_ATTACHMENT_TYPE: {
      auto r = decodeBody<model::servicetunnel::PolicyAttachmentInfo>(m, err);
      if (!r) {
        failValueRaw(err, kUnmarshalRaw, rawBody(m));
        co_return;
      }
      RecordPtr<model::servicetunnel::PolicyAttachmentInfo> a = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::StPaSync, a)) co_return;
      co_await ctx.tunnel.processServiceTunnelPolicyAttachmentType(std::move(a));
      co_return;
    }
    case SecurityMessageType::SERVICE_ACCOUNT_TYPE: {
      auto r = decodeBody<model::service::ServiceAccount>(m, err);
      if (!r) {
        failValueRaw(err, kUnmarshalRaw, rawBody(m));
        co_return;
      }
      RecordPtr<model::service::ServiceAccount> a = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::SAccSync, a)) co_return;
      ctx.others.ProcessServiceAccount(std::move(a));
      co_return;
    }
    case SecurityMessageType::ACCESS_TIER_REGISTERED_SERVICE_TYPE: {
      log::Info("processing common.ACCESS_TIER_REGISTERED_SERVICE_TYPE {}", rawBody(m));
      auto r = decodeBody<model::AccessTierServiceInfoDetails>(m, err);
      if (!r) {
        failValueRaw(err,
                     ": error in json unmarshaling AccessTierServiceInfoDetails: ", rawBody(m));
        co_return;
      }
      AccessTierServicePtr d = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::ATSerSync, d)) co_return;
      ProcessAtRegSrvcDetails(ctx.stores.AccessTierServices, std::move(d));
      co_return;
    }
    case SecurityMessageType::ORG_ERROR_SUPPORT_TYPE: {
      auto r = decodeBody<model::OrgErrorSupportInfo>(m, err);
      if (!r) {
        failValue(err, kUnmarshal);
        co_return;
      }
      log::Info("received error support info {}", PlusV(*r));
      ProcessOrgErrorSupportInfo(ctx.stores.OrgErrorSupport, std::move(r));
      co_return;
    }
    case SecurityMessageType::ORG_CUSTOM_BRANDING_TYPE: {
      auto r = decodeBody<model::OrgCustomBrandingInfo>(m, err);
      if (!r) {
        log::Error("{}: error in json unmarshaling: {}", err, rawBody(m));
        co_return;
      }
      log::Info("received custom branding info");
      processOrgCustomBrandingInfo(ctx.stores.OrgCustomBranding, std::move(r));
      co_return;
    }
    case SecurityMessageType::ACCESS_TIER_GROUP_TYPE: {
      auto r = decodeBody<model::AccessTierGroupInfo>(m, err);
      if (!r) {
        log::Error("cannot unmarshal access tier group config: {}", err);
        co_return;
      }
      log::Info("received access tier group config {}", logText(*r));
      RecordPtr<model::AccessTierGroupInfo> g = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::ATGSync, g)) co_return;
      base::Spawn(ex, "access tier group config", [&ctx, g]() -> base::Task<void> {
        co_await ctx.tunnel.processAccessTierGroupConfig(g);
      });
      co_return;
    }
    case SecurityMessageType::ACCESS_TIER_GROUP_MEMBERSHIP_TYPE: {
      auto r = decodeBody<model::AccessTierGroupMembership>(m, err);
      if (!r) {
        log::Error("cannot unmarshal access tier group membership: {}", err);
        co_return;
      }
      log::Info("received access tier group membership {}", PlusV(*r));
      RecordPtr<model::AccessTierGroupMembership> g = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::ATGMSync, g)) co_return;
      base::Spawn(ex, "access tier group membership", [&ctx, g]() -> base::Task<void> {
        co_await ctx.tunnel.processAccessTierGroupMembership(g);
      });
      co_return;
    }
    case SecurityMessageType::ACCESS_TIER_GROUP_SERVICE_TYPE: {
      auto r = decodeBody<model::AccessTierGroupServiceInfoDetails>(m, err);
      if (!r) {
        log::Error("cannot unmarshal access tier group service info: {}", err);
        co_return;
      }
      log::Info("received access tier group service info {}", PlusV(*r));
      RecordPtr<model::AccessTierGroupServiceInfoDetails> s = std::move(r);
      if (fileInTransaction(&SecurityPtrInfo::ATGSerSync, s)) co_return;
      base::Spawn(ex, "access tier group service", [&ctx, s]() -> base::Task<void> {
        co_await ctx.tunnel.processAccessTierGroupServiceInfo(s);
      });
      co_return;
    }
    case SecurityMessageType::ACCESS_TIER_RESTART: {
      auto r = decodeBody<RestartRequest>(m, err);
      if (!r) {
        log::Error("cannot unmarshal access tier restart request: {}", err);
        co_return;
      }
      log::Info("received access tier restart request: {}", PlusV(*r));
      co_await restart(*r);
      co_return;
    }
    default:
      // Kinds without a handler, and numbers outside the table: the receipt line only.
      co_return;
  }
}

base::Task<void> SecurityDispatcher::transaction(const model::SecurityMessageInfo& msg,
                                                 const model::SecurityTransactionInfo& t,
                                                 StatusQueue& status) {
  if (t.TransactionType == "BEGIN") {
    log::Info("BEGIN security transaction: {}", PlusV(t));
    std::shared_ptr<SecurityPtrInfo> fresh = model::secpolicy::NewSecurityPtrInfo();
    std::lock_guard lock(mu_);
    transactionSnapshot_ = std::move(fresh);
    inTransaction_ = true;
    co_return;
  }
  if (t.TransactionType == "END") {
    log::Info("END security transaction: {}", PlusV(t));
    // Taken out at once: a BEGIN that comes while this END runs starts a snapshot of its own.
    std::shared_ptr<SecurityPtrInfo> snap;
    {
      std::lock_guard lock(mu_);
      snap = std::exchange(transactionSnapshot_, nullptr);
      inTransaction_ = false;
    }
    co_await processEndTransaction(std::move(snap));
    std::string word = "SecurityEndTransaction";
    co_await status.Send(std::move(word));
    co_return;
  }
  log::Error("unknown security message type {}", static_cast<int64_t>(msg.MsgType));
}

base::Task<void> SecurityDispatcher::processEndTransaction(std::shared_ptr<SecurityPtrInfo> snap) {
  if (!snap) co_return;
  SecurityContext& ctx = ctx_;
  SecurityPtrInfo& s = *snap;

  // Every list is named before it is awaited on: no temporary may live across a suspension.
  log::Info("end transaction: roles");
  auto roles = s.RSync.GetAll();
  co_await ctx.roles.EndTransactionRoles(std::move(roles));
  log::Info("end transaction: policies");
  auto policies = s.PSync.GetAll();
  co_await EndTransactionPolicyMap(ctx, std::move(policies));
  log::Info("end transaction: attach policies");
  auto attachments = s.ApSync.GetAll();
  co_await EndTransactionAttachPolicyMap(ctx, std::move(attachments));
  log::Info("end transaction: access tier group configs");
  auto groups = s.ATGSync.GetAll();
  for (auto& g : groups) co_await ctx.tunnel.processAccessTierGroupConfig(g);
  log::Info("end transaction: access tier group membership configs");
  auto memberships = s.ATGMSync.GetAll();
  for (auto& g : memberships) co_await ctx.tunnel.processAccessTierGroupMembership(g);
  log::Info("end transaction: access tier configs");
  EndTransactionAccessTier(ctx.stores.AccessTiers, s.ATSync.GetAll());
  log::Info("end transaction: registered services");
  auto services = s.RsSync.GetAll();
  co_await ctx.services.EndTransactionRegisteredServicesMap(std::move(services));
  log::Info("end transaction: trust scores");
  auto scores = s.TsSync.GetAll();
  co_await ctx.tunnel.EndTransactionTrustScoreMap(std::move(scores));
  log::Info("end transaction: access tier group service info");
  auto group_services = s.ATGSerSync.GetAll();
  for (auto& g : group_services) co_await ctx.tunnel.processAccessTierGroupServiceInfo(g);
  log::Info("end transaction: access tier tunnel configs");
  auto tier_tunnels = s.ATTcSync.GetAll();
  co_await ctx.tunnel.EndTransactionAccessTierTunnel(std::move(tier_tunnels));
  log::Info("end transaction: satellite tunnel configs");
  auto satellites = s.STcSync.GetAll();
  co_await ctx.tunnel.EndTransactionSatelliteTunnel(std::move(satellites));
  log::Info("end transaction: service tunnels");
  auto tunnels = s.StSync.GetAll();
  co_await ctx.tunnel.EndTransactionServiceTunnelMap(std::move(tunnels));
  log::Info("end transaction: service tunnel policy attachments");
  auto tunnel_attachments = s.StPaSync.GetAll();
  co_await ctx.tunnel.EndTransactionServiceTunnelPolicyAttachmentMap(std::move(tunnel_attachments));
  log::Info("end transaction: enduser device tunnel configs");
  auto devices = s.EDTcSync.GetAll();
  for (auto& d : devices) co_await ctx.tunnel.processEnduserDeviceTunnelConfig(d);
  log::Info("end transaction: externalcerts");
  auto certs = s.ESync.GetAll();
  co_await ctx.others.EndTransactionExternalcertMap(std::move(certs));
  log::Info("end transaction: externalcert attachments");
  auto cert_attachments = s.ERsASync.GetAll();
  co_await ctx.others.EndTransactionExternalcertRegisteredServiceAttachmentMap(
      std::move(cert_attachments));
  log::Info("end transaction: service accounts");
  auto accounts = s.SAccSync.GetAll();
  co_await ctx.others.EndTransactionServiceAccount(std::move(accounts));
  log::Info("end transaction: accesstier registered service info");
  EndTransactionAtRegSrvcDetails(ctx.stores.AccessTierServices, s.ATSerSync.GetAll());
  log::Info("end transaction: deletes");
  for (auto& order : s.Dels) co_await processSecurityDelete(ctx, order);
  log::Info("end transaction: all done");
}

base::Task<bool> SecurityDispatcher::handleRestartMessage(const RestartRequest& req) {
  std::string own = ctx_.containers.OwnContainerID();
  if (own.empty()) co_return false;
  auto c = ctx_.containers.ContainerByID(own);
  if (!c) co_return false;
  auto report = std::make_shared<model::ContainerEventsInfo>();
  report->ContainerID = own;
  report->ContainerName = c->ContainerName;
  report->Hostname = c->Hostname;
  report->Labels = c->Labels;
  report->ContainerIPs = c->ContainerIPs;
  report->Action = "ManagedRestart";
  report->Timestamp = base::Time::Now();
  report->Message = req.Message();
  co_await ctx_.restart.SendContainerEventsInfo(std::move(report));
  co_return true;
}

base::Task<void> SecurityDispatcher::restart(const RestartRequest& req) {
  auto it = req.AccessTiers.find(ctx_.access_tier_name);
  if (it == req.AccessTiers.end() || !it->second) co_return;
  log::Info("restarting tollgate: {}, triggered by: {}, request id: {}",
            req.RestartMetadata.RestartMessage, req.RestartMetadata.TriggeredBy,
            req.RestartMetadata.RequestID);
  // The report is the only word Stavik gets about the restart, so it is given a few seconds
  // to leave before the process goes.
  if (co_await handleRestartMessage(req)) co_await ctx_.restart.WaitSent();
  ctx_.restart.Exit(1);
}

}  // namespace tollgate::stavik
