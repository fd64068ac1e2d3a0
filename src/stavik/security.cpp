/*
 * Decodes security messages and carries their records into the live state. The dispatcher picks a
 * handler from a table built at compile time and indexed by message number; the handler reads the
 * body, then files the record in the open transaction's snapshot or applies it. BEGIN opens such a
 * snapshot; END takes it away and applies its lists in a fixed order, deletes last, before a word
 * goes out on the status queue. Snapshot and flag are shared under one mutex, which is not held
 * across an await. Some kinds run as tasks of their own and may still be working after their
 * message has been handled.
 */
#include "stavik/security.h"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/record_text.h"
#include "stavik/policy_attach_handlers.h"
#include "stavik/security_delete.h"

namespace tollgate::stavik {

namespace log = base::log;
using base::PlusV;
namespace asio = boost::asio;
using model::SecurityMessageType;
using model::secpolicy::SecurityPtrInfo;

namespace {

// A message without a body reads as empty text, so the null pointer is dealt with here and the
// decoder gets a string in either case.
std::string rawBody(const model::SecurityMessageInfo& m) {
  return m.Message ? m.Message->text : std::string();
}

// The body as a record of its kind; null, with the decode error's text, when it does not read.
template <class R>
std::shared_ptr<R> decodeBody(const model::SecurityMessageInfo& m, std::string& err) {
  // Each call decodes into a record of its own, so a body that fails halfway leaves no half-filled
  // record with the caller. `err` is written only on failure.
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
  // Settled at compile time: a type with Sanitize() is sanitized in a copy, since the record
  // itself goes on to its handler and has to keep its values; other types are printed as they are.
  if constexpr (requires(R c) { c.Sanitize(); }) {
    R copy = r;
    copy.Sanitize();
    return PlusV(copy);
  } else {
    return PlusV(r);
  }
}

// Being no template, this overload wins over the one above for registered services. An empty spec
// stays empty, so the log still shows whether one was set.
std::string logText(const model::RegisteredServiceInfo& r) {
  model::RegisteredServiceInfo copy = r;
  if (!copy.OIDCClientSpec.empty()) copy.OIDCClientSpec = "<redacted>";
  return PlusV(copy);
}

// The decode-failure texts most kinds share: {0} is the decode error, {1} the body.
constexpr std::string_view kUnmarshal = "{0} : error in json unmarshaling";
constexpr std::string_view kUnmarshalRaw = "{0} : error in json unmarshaling:  {1}";

}  // namespace

base::Status RestartRequest::AddAccesstier(const std::string& name) {
  if (name.empty()) return base::Fail("accesstier name is missing");
  AccessTiers[name] = true;
  return {};
}

// For message "upgrade", trigger "ops" and request 7 this gives "upgrade, Triggered By: ops,
// RequestID: 7". The text ends up in the container report sent before a restart.
std::string RestartRequest::Message() const {
  return fmt::format("{}, Triggered By: {}, RequestID: {}", RestartMetadata.RestartMessage,
                     RestartMetadata.TriggeredBy, RestartMetadata.RequestID);
}

bool SecurityDispatcher::InTransaction() const {
  std::lock_guard lock(mu_);
  return inTransaction_;
}

// --- the message kinds ------------------------------------------------------------------------

class SecurityDispatcher::Step {
 public:
  // Holds references to the dispatcher, the message and the status queue, so a Step must not
  // outlive the call that made it. The executor is held by value, for the tasks a kind starts.
  Step(SecurityDispatcher& d, const model::SecurityMessageInfo& m, StatusQueue& status,
       asio::any_io_executor e)
      : ctx(d.ctx_), msg(m), ex(std::move(e)), d_(d), status_(status) {}

  // Files the record into the open transaction; false when none is open.
  template <class Store, class Ptr>
  bool Hold(Store SecurityPtrInfo::*store, const Ptr& record) {
    // `store` is a pointer to a member of the snapshot: the kind names where its record waits, and
    // the dispatcher supplies the snapshot.
    return d_.fileInTransaction(store, record);
  }
  base::Task<void> Transaction(const model::SecurityTransactionInfo& t) {
    return d_.transaction(msg, t, status_);
  }
  base::Task<void> Restart(const RestartRequest& req) { return d_.restart(req); }

  SecurityContext& ctx;
  const model::SecurityMessageInfo& msg;
  asio::any_io_executor ex;

 private:
  SecurityDispatcher& d_;
  StatusQueue& status_;
};

namespace {

using Step = SecurityDispatcher::Step;

// Runs a handler as a task of its own, so that the next message need not wait for it.
template <class Target, class R>
void spawnTask(const Step& s, const char* name, Target& target,
               base::Task<void> (Target::*process)(RecordPtr<R>), RecordPtr<R> record) {
  // The task takes the record by value and the target by reference, and nothing of the Step, which
  // is gone once the message has been handled. The target must therefore outlive the task. Two
  // messages started this way may overlap, and neither is sure to finish first.
  base::Spawn(s.ex, name, [&target, process, record]() -> base::Task<void> {
    co_await (target.*process)(record);
  });
}

// One struct per message kind, read by `handle` in this order:
//   kind        the number it handles;
//   before      (optional) logged before the body is read, {0} being the body;
//   Record      what the body reads as;
//   unreadable  logged when it does not: {0} is the decode error, {1} the body;
//   received    (optional) logs the record once read;
//   held        (optional) the transaction store the record waits in between BEGIN and END;
//   apply       (optional) what the record does to the live state.
namespace kinds {

struct Policy {
  static constexpr auto kind = SecurityMessageType::POLICY_TYPE;
  using Record = model::SecurityPoliciesInfo;
  static constexpr std::string_view unreadable = kUnmarshalRaw;
  static constexpr auto held = &SecurityPtrInfo::PSync;
  // Awaited rather than spawned: the message counts as handled only when the policy has been
  // processed.
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    co_await processSecurityPolicy(s.ctx, std::move(r));
  }
};

struct AttachPolicy {
  static constexpr auto kind = SecurityMessageType::ATTACH_POLICY_TYPE;
  using Record = model::SecurityAttachPolicyInfo;
  static constexpr std::string_view unreadable = kUnmarshalRaw;
  static constexpr auto held = &SecurityPtrInfo::ApSync;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    processSecurityAttachPolicy(s.ctx, std::move(r));
    // Makes this a coroutine, as its return type requires, although the work above is an ordinary
    // call without suspension.
    co_return;
  }
};

struct Role {
  static constexpr auto kind = SecurityMessageType::ROLE_TYPE;
  using Record = model::SecurityRoleInfo;
  static constexpr std::string_view unreadable = kUnmarshal;
  static void received(const Record& r) { log::Info("received role {}", PlusV(r)); }
  static constexpr auto held = &SecurityPtrInfo::RSync;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    auto st = co_await s.ctx.roles.ProcessSecurityRole(std::move(r), true);
    // A failure ends here with a log line; the caller is not told.
    if (!st) log::Error("failed to process security role: {}", st.error().message());
  }
};

// Read and logged only: no role binding reaches the live state.
struct RoleBinding {
  static constexpr auto kind = SecurityMessageType::ROLE_BINDING_TYPE;
  using Record = model::SecurityRoleBindingInfo;
  static constexpr std::string_view unreadable = kUnmarshal;
  static void received(const Record& r) { log::Info("received role binding {}", PlusV(r)); }
};

// Outside a transaction a delete acts at once. Inside one it waits in Dels until END has gone
// through every other list.
struct Delete {
  static constexpr auto kind = SecurityMessageType::DELETE_TYPE;
  using Record = model::SecurityDeleteMessageInfo;
  static constexpr std::string_view unreadable = kUnmarshal;
  static constexpr auto held = &SecurityPtrInfo::Dels;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    co_await processSecurityDelete(s.ctx, std::move(r));
  }
};

// Has no `held` member: an END filed into the snapshot would wait for itself, and the transaction
// could not close.
struct Transaction {
  static constexpr auto kind = SecurityMessageType::TRANSACTION_TYPE;
  using Record = model::SecurityTransactionInfo;
  static constexpr std::string_view unreadable = kUnmarshal;
  // The record is handed on by reference; `r` lives in this frame until the await is over, which
  // keeps it valid.
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) { co_await s.Transaction(*r); }
};

// Without `held`, so a CA certificate is processed at once, also between BEGIN and END.
struct CACert {
  static constexpr auto kind = SecurityMessageType::CACERT_TYPE;
  using Record = model::CACertInfo;
  static constexpr std::string_view unreadable = kUnmarshal;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    co_await s.ctx.others.processCACertInfo(std::move(r));
  }
};

struct RegisteredService {
  static constexpr auto kind = SecurityMessageType::REGISTERED_SERVICE_TYPE;
  using Record = model::RegisteredServiceInfo;
  static constexpr std::string_view unreadable = kUnmarshal;
  // Uses logText and not PlusV directly, because the overload for this type keeps the OIDC client
  // spec out of the line.
  static void received(const Record& r) { log::Info("received registered service {}", logText(r)); }
  static constexpr auto held = &SecurityPtrInfo::RsSync;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    auto st = co_await s.ctx.services.processSecurityRegisteredService(std::move(r), true);
    if (!st) log::Error("{}", st.error().message());
  }
};

struct TrustScore {
  static constexpr auto kind = SecurityMessageType::TRUSTSCORE_TYPE;
  using Record = model::TrustScoreInfo;
  static constexpr std::string_view unreadable = kUnmarshal;
  static void received(const Record& r) { log::Info("received trust score {}", PlusV(r)); }
  static constexpr auto held = &SecurityPtrInfo::TsSync;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    auto st = co_await s.ctx.tunnel.ProcessSecurityTrustScore(std::move(r));
    if (!st) log::Error("failed to process security trust score: {}", st.error().message());
  }
};

struct OneClickBundle {
  static constexpr auto kind = SecurityMessageType::ONE_CLICK_BUNDLE_TYPE;
  static constexpr std::string_view before = "Received message of type One_Click_Bundle";
  using Record = model::OneClickBundleInfo;
  static constexpr std::string_view unreadable = kUnmarshal;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    // Spawned, so the dispatcher is free again before the bundle is done, and the outcome does not
    // come back here.
    spawnTask(s, "one-click bundle", s.ctx.others, &OtherHandlers::OneClickBundle, std::move(r));
    co_return;
  }
};

struct AccessTierTunnel {
  static constexpr auto kind = SecurityMessageType::ACCESS_TIER_TUNNEL_TYPE;
  using Record = model::AccessTierTunnelInfo;
  static constexpr std::string_view unreadable = "cannot unmarshal access tier tunnel config: {0}";
  static void received(const Record& r) { log::Info("received access tier config {}", logText(r)); }
  // END gives the waiting configs to EndTransactionAccessTierTunnel as one list; outside a
  // transaction each goes to a task of its own.
  static constexpr auto held = &SecurityPtrInfo::ATTcSync;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    spawnTask(s, "access tier tunnel config", s.ctx.tunnel,
              &TunnelPolicy::processAccessTierTunnelConfig, std::move(r));
    co_return;
  }
};

struct EnduserDeviceTunnel {
  static constexpr auto kind = SecurityMessageType::ENDUSER_DEVICE_TUNNEL_CONFIG_TYPE;
  using Record = model::EnduserDeviceTunnelConfigInfo;
  static constexpr std::string_view unreadable =
      "cannot unmarshal enduser device tunnel config: {0}";
  static void received(const Record& r) {
    log::Info("received enduser device tunnel config {}", logText(r));
  }
  // At END these are awaited one after another, through the same method that otherwise runs as a
  // spawned task.
  static constexpr auto held = &SecurityPtrInfo::EDTcSync;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    spawnTask(s, "enduser device tunnel config", s.ctx.tunnel,
              &TunnelPolicy::processEnduserDeviceTunnelConfig, std::move(r));
    co_return;
  }
};

struct SatelliteTunnel {
  static constexpr auto kind = SecurityMessageType::SATELLITE_TUNNEL_CONFIG_TYPE;
  using Record = model::SatelliteTunnelConfig;
  static constexpr std::string_view unreadable = "cannot unmarshal satellite tunnel config: {0}";
  static void received(const Record& r) {
    log::Info("received satellite tunnel config {}", logText(r));
  }
  static constexpr auto held = &SecurityPtrInfo::STcSync;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    spawnTask(s, "satellite tunnel config", s.ctx.tunnel,
              &TunnelPolicy::processSatelliteTunnelConfig, std::move(r));
    co_return;
  }
};

struct AccessTier {
  static constexpr auto kind = SecurityMessageType::ACCESS_TIER_TYPE;
  using Record = model::AccessTierInfo;
  static constexpr std::string_view unreadable = "cannot unmarshal access tier info: {0}";
  static constexpr auto held = &SecurityPtrInfo::ATSync;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    processAccessTier(s.ctx.stores.AccessTiers, std::move(r));
    co_return;
  }
};

// Has no `held`, unlike the certificate and its attachments, so a challenge is passed on without
// waiting for END.
struct ExternalcertChallenge {
  static constexpr auto kind = SecurityMessageType::EXTERNALCERT_CHALLENGE_TYPE;
  using Record = model::externalcert::Challenge;
  static constexpr std::string_view unreadable =
      "{0}: failed to unmarshal external cert challenge message";
  static void received(const Record& r) {
    log::Info("received external cert challenge {}", PlusV(r));
  }
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    s.ctx.others.InsertChallenge(std::move(r));
    co_return;
  }
};

struct Externalcert {
  static constexpr auto kind = SecurityMessageType::EXTERNALCERT_INFO_TYPE;
  using Record = model::externalcert::Info;
  static constexpr std::string_view unreadable = "{0}: failed to unmarshal external cert message";
  static void received(const Record& r) {
    // Only the ID goes to the log, not the rest of the record.
    log::Info("received external cert info with ID {}", r.ID);
  }
  static constexpr auto held = &SecurityPtrInfo::ESync;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    s.ctx.stores.Externalcerts.Insert(std::move(r));
    co_return;
  }
};

struct ExternalcertAttachment {
  static constexpr auto kind = SecurityMessageType::EXTERNALCERT_REGISTERED_SERVICE_ATTACHMENT_TYPE;
  using Record = model::externalcert::RegisteredServiceAttachmentInfo;
  static constexpr std::string_view unreadable =
      "{0}: failed to unmarshal external cert registered service attachment message";
  static void received(const Record& r) {
    log::Info("received external cert attachment info {}", PlusV(r));
  }
  // At END the attachments follow the certificates, so those of the same transaction have been
  // dealt with first.
  static constexpr auto held = &SecurityPtrInfo::ERsASync;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    s.ctx.stores.ExternalcertAttachments.Insert(std::move(r));
    co_return;
  }
};

struct ServiceConnTest {
  static constexpr auto kind = SecurityMessageType::SERVICE_CONN_TEST_TYPE;
  static constexpr std::string_view before =
      "Received message of type service connection test type";
  using Record = model::ServiceConnTestReqInfo;
  static constexpr std::string_view unreadable = kUnmarshal;
  // Runs beside the message flow and is started even while a transaction is open, as the kind
  // names no store.
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    spawnTask(s, "service connection test", s.ctx.others, &OtherHandlers::ServiceConnTest,
              std::move(r));
    co_return;
  }
};

struct ServiceTunnel {
  static constexpr auto kind = SecurityMessageType::SERVICE_TUNNEL_INFO_TYPE;
  using Record = model::ServiceTunnelInfo;
  static constexpr std::string_view unreadable = "{0}: failed to unmarshal service tunnel message";
  static void received(const Record& r) {
    log::Info("received service tunnel info {}", logText(r));
  }
  static constexpr auto held = &SecurityPtrInfo::StSync;
  // A task of its own outside a transaction; at END the tunnels go as one list, ahead of their
  // policy attachments.
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    spawnTask(s, "service tunnel", s.ctx.tunnel, &TunnelPolicy::processServiceTunnelType,
              std::move(r));
    co_return;
  }
};

struct ServiceTunnelPolicyAttachment {
  static constexpr auto kind = SecurityMessageType::SERVICE_TUNNEL_POLICY_ATTACHMENT_TYPE;
  using Record = model::servicetunnel::PolicyAttachmentInfo;
  static constexpr std::string_view unreadable = kUnmarshalRaw;
  static constexpr auto held = &SecurityPtrInfo::StPaSync;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    co_await s.ctx.tunnel.processServiceTunnelPolicyAttachmentType(std::move(r));
  }
};

struct ServiceAccount {
  static constexpr auto kind = SecurityMessageType::SERVICE_ACCOUNT_TYPE;
  using Record = model::service::ServiceAccount;
  static constexpr std::string_view unreadable = kUnmarshalRaw;
  // At END the accounts go as one list to EndTransactionServiceAccount and not through `apply`.
  static constexpr auto held = &SecurityPtrInfo::SAccSync;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    s.ctx.others.ProcessServiceAccount(std::move(r));
    co_return;
  }
};

struct AccessTierService {
  static constexpr auto kind = SecurityMessageType::ACCESS_TIER_REGISTERED_SERVICE_TYPE;
  // This text has a {0}, so the body is logged as it came, even if it then fails to decode.
  static constexpr std::string_view before =
      "processing common.ACCESS_TIER_REGISTERED_SERVICE_TYPE {0}";
  using Record = model::AccessTierServiceInfoDetails;
  static constexpr std::string_view unreadable =
      "{0} : error in json unmarshaling AccessTierServiceInfoDetails:  {1}";
  static constexpr auto held = &SecurityPtrInfo::ATSerSync;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    ProcessAtRegSrvcDetails(s.ctx.stores.AccessTierServices, std::move(r));
    co_return;
  }
};

// Organisation settings take effect at once, also inside a transaction.
struct OrgErrorSupport {
  static constexpr auto kind = SecurityMessageType::ORG_ERROR_SUPPORT_TYPE;
  using Record = model::OrgErrorSupportInfo;
  static constexpr std::string_view unreadable = kUnmarshal;
  static void received(const Record& r) { log::Info("received error support info {}", PlusV(r)); }
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    ProcessOrgErrorSupportInfo(s.ctx.stores.OrgErrorSupport, std::move(r));
    co_return;
  }
};

struct OrgCustomBranding {
  static constexpr auto kind = SecurityMessageType::ORG_CUSTOM_BRANDING_TYPE;
  using Record = model::OrgCustomBrandingInfo;
  static constexpr std::string_view unreadable = "{0}: error in json unmarshaling: {1}";
  static void received(const Record&) { log::Info("received custom branding info"); }
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    processOrgCustomBrandingInfo(s.ctx.stores.OrgCustomBranding, std::move(r));
    co_return;
  }
};

struct AccessTierGroup {
  static constexpr auto kind = SecurityMessageType::ACCESS_TIER_GROUP_TYPE;
  using Record = model::AccessTierGroupInfo;
  static constexpr std::string_view unreadable = "cannot unmarshal access tier group config: {0}";
  static void received(const Record& r) {
    log::Info("received access tier group config {}", logText(r));
  }
  // Group configs go before memberships at END, so a membership finds the groups of its own
  // transaction already processed.
  static constexpr auto held = &SecurityPtrInfo::ATGSync;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    spawnTask(s, "access tier group config", s.ctx.tunnel,
              &TunnelPolicy::processAccessTierGroupConfig, std::move(r));
    co_return;
  }
};

struct AccessTierGroupMembership {
  static constexpr auto kind = SecurityMessageType::ACCESS_TIER_GROUP_MEMBERSHIP_TYPE;
  using Record = model::AccessTierGroupMembership;
  static constexpr std::string_view unreadable =
      "cannot unmarshal access tier group membership: {0}";
  static void received(const Record& r) {
    log::Info("received access tier group membership {}", PlusV(r));
  }
  static constexpr auto held = &SecurityPtrInfo::ATGMSync;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    spawnTask(s, "access tier group membership", s.ctx.tunnel,
              &TunnelPolicy::processAccessTierGroupMembership, std::move(r));
    co_return;
  }
};

struct AccessTierGroupService {
  static constexpr auto kind = SecurityMessageType::ACCESS_TIER_GROUP_SERVICE_TYPE;
  using Record = model::AccessTierGroupServiceInfoDetails;
  static constexpr std::string_view unreadable =
      "cannot unmarshal access tier group service info: {0}";
  static void received(const Record& r) {
    log::Info("received access tier group service info {}", PlusV(r));
  }
  // At END these come after the registered services and trust scores, well behind the groups and
  // memberships.
  static constexpr auto held = &SecurityPtrInfo::ATGSerSync;
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) {
    spawnTask(s, "access tier group service", s.ctx.tunnel,
              &TunnelPolicy::processAccessTierGroupServiceInfo, std::move(r));
    co_return;
  }
};

// Not held back: a restart meant for this access tier ends the process even between BEGIN and END,
// and the snapshot in memory goes with it.
struct AccessTierRestart {
  static constexpr auto kind = SecurityMessageType::ACCESS_TIER_RESTART;
  using Record = RestartRequest;
  static constexpr std::string_view unreadable =
      "cannot unmarshal access tier restart request: {0}";
  static void received(const Record& r) {
    log::Info("received access tier restart request: {}", PlusV(r));
  }
  static base::Task<void> apply(Step& s, RecordPtr<Record> r) { co_await s.Restart(*r); }
};

}  // namespace kinds

// What every kind shares: the body read, the decode failure told in the kind's words, the
// record held back while a transaction is open, else applied.
template <class K>
base::Task<void> handle(Step& step) {
  // The reference stays good across the awaits below because the dispatcher's frame shares
  // ownership of the message until the handler is done.
  const model::SecurityMessageInfo& m = step.msg;
  // For a kind without `before` this compiles to nothing. The other optional members work the same
  // way, so a misspelt member name is skipped without a build error.
  if constexpr (requires { K::before; }) log::Info(K::before, rawBody(m));
  std::string err;
  auto decoded = decodeBody<typename K::Record>(m, err);
  if (!decoded) {
    // Both values are passed to every text; one that mentions just {0} leaves the body out of the
    // log.
    log::Error(K::unreadable, err, rawBody(m));
    co_return;
  }
  // Comes before the holding check, so a record is logged when it arrives; END does not pass
  // through here again.
  if constexpr (requires { &K::received; }) K::received(*decoded);
  RecordPtr<typename K::Record> record = std::move(decoded);
  if constexpr (requires { K::held; }) {
    // Hold takes the record by const reference, so it is still there to be applied when no
    // transaction is open. Once held, the message is finished without `apply`.
    if (step.Hold(K::held, record)) co_return;
  }
  if constexpr (requires { &K::apply; }) co_await K::apply(step, std::move(record));
}

using Handler = base::Task<void> (*)(Step&);
using HandlerTable =
    std::array<Handler, static_cast<size_t>(SecurityMessageType::ACCESS_TIER_RESTART) + 1>;

template <class... Kinds>
consteval HandlerTable makeTable() {
  // Starts with null in every slot; a slot left null is how a kind without a handler is recognised
  // later.
  HandlerTable table{};
  auto add = [&table](SecurityMessageType kind, Handler h) {
    // In a consteval function an exception stops the build: at() throws for a number past
    // ACCESS_TIER_RESTART, the throw below for a number used twice. A kind with a higher number
    // therefore needs a larger HandlerTable.
    Handler& slot = table.at(static_cast<size_t>(kind));
    if (slot) throw "two handlers for one message kind";
    slot = h;
  };
  (add(Kinds::kind, &handle<Kinds>), ...);
  return table;
}

// Kinds left out (0, CSR, SCEP, the MAX marker, service handling, OCSP, keep-alive) get the
// receipt line only.
constexpr HandlerTable kHandlers =
    makeTable<kinds::Policy, kinds::AttachPolicy, kinds::Role, kinds::RoleBinding, kinds::Delete,
              kinds::Transaction, kinds::CACert, kinds::RegisteredService, kinds::TrustScore,
              kinds::OneClickBundle, kinds::AccessTierTunnel, kinds::EnduserDeviceTunnel,
              kinds::SatelliteTunnel, kinds::AccessTier, kinds::ExternalcertChallenge,
              kinds::Externalcert, kinds::ExternalcertAttachment, kinds::ServiceConnTest,
              kinds::ServiceTunnel, kinds::ServiceTunnelPolicyAttachment, kinds::ServiceAccount,
              kinds::AccessTierService, kinds::OrgErrorSupport, kinds::OrgCustomBranding,
              kinds::AccessTierGroup, kinds::AccessTierGroupMembership,
              kinds::AccessTierGroupService, kinds::AccessTierRestart>();

// Null for numbers outside the table as for kinds without a handler.
Handler handlerFor(SecurityMessageType kind) {
  // Widened to a signed type before the range check, so a negative number is caught and not turned
  // into a huge index. With N slots, -1 and N give null, while N - 1 is looked up.
  const auto i = static_cast<int64_t>(kind);
  if (i < 0 || i >= std::ssize(kHandlers)) return nullptr;
  return kHandlers[static_cast<size_t>(i)];
}

}  // namespace

// Both pointers are checked before their first use. A kind without a handler gets no further than
// the log, and the status queue is left alone.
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
  log::Info("received security message of type {}", model::String(msg->MsgType));
  Handler handler = handlerFor(msg->MsgType);
  if (!handler) co_return;
  // The Step lives in this frame for as long as the handler runs. Tasks it spawns go to the
  // executor this coroutine is on.
  Step step(*this, *msg, *status, co_await asio::this_coro::executor);
  co_await handler(step);
}

// TransactionType is compared exactly, case included. A BEGIN while a transaction is open replaces
// the snapshot, and what the old one held is not applied. A word other than BEGIN or END is logged
// and leaves the state as it was.
base::Task<void> SecurityDispatcher::transaction(const model::SecurityMessageInfo& msg,
                                                 const model::SecurityTransactionInfo& t,
                                                 StatusQueue& status) {
  if (t.TransactionType == "BEGIN") {
    log::Info("BEGIN security transaction: {}", PlusV(t));
    std::shared_ptr<SecurityPtrInfo> fresh = model::secpolicy::NewSecurityPtrInfo();
    std::lock_guard lock(mu_);
    // Snapshot and flag change under one lock, so a reader that takes it does not see one without
    // the other.
    transactionSnapshot_ = std::move(fresh);
    inTransaction_ = true;
    co_return;
  }
  if (t.TransactionType == "END") {
    log::Info("END security transaction: {}", PlusV(t));
    // Taken out at once: a BEGIN that comes while this END runs starts a snapshot of its own.
    std::shared_ptr<SecurityPtrInfo> snap;
    {
      // The inner block gives the lock back before the long await: a std::mutex held across a
      // suspension could be unlocked on another thread, or block the one that has to resume this
      // coroutine.
      std::lock_guard lock(mu_);
      snap = std::exchange(transactionSnapshot_, nullptr);
      // From here until the next BEGIN, new records are applied directly, even while the snapshot
      // is still being worked through.
      inTransaction_ = false;
    }
    // For an END without a BEGIN `snap` is null: nothing is applied, and the status word is still
    // sent.
    co_await processEndTransaction(std::move(snap));
    std::string word = "SecurityEndTransaction";
    co_await status.Send(std::move(word));
    co_return;
  }
  log::Error("unknown security message type {}", static_cast<int64_t>(msg.MsgType));
}

// The steps stand in the order in which the live state changes: roles, policies, then their
// attachments, further down certificates before certificate attachments, and deletes at the very
// end. A new `held` store needs a step of its own here, or its records are dropped with the
// snapshot.
base::Task<void> SecurityDispatcher::processEndTransaction(std::shared_ptr<SecurityPtrInfo> snap) {
  if (!snap) co_return;
  SecurityContext& ctx = ctx_;
  // `snap` is this coroutine's own parameter, so the snapshot lives through the awaits below.
  SecurityPtrInfo& s = *snap;

  // Every list is named before it is awaited on: no temporary may live across a suspension.
  log::Info("end transaction: roles");
  auto roles = s.RSync.GetAll();
  // Called even if the transaction brought no roles; the handler then gets an empty list. The same
  // holds for the other EndTransaction calls.
  co_await ctx.roles.EndTransactionRoles(std::move(roles));
  log::Info("end transaction: policies");
  auto policies = s.PSync.GetAll();
  co_await EndTransactionPolicyMap(ctx, std::move(policies));
  log::Info("end transaction: attach policies");
  auto attachments = s.ApSync.GetAll();
  co_await EndTransactionAttachPolicyMap(ctx, std::move(attachments));
  log::Info("end transaction: access tier group configs");
  auto groups = s.ATGSync.GetAll();
  // Awaited one by one, not spawned as outside a transaction, so the last group is done before the
  // first membership starts.
  for (auto& g : groups) co_await ctx.tunnel.processAccessTierGroupConfig(g);
  log::Info("end transaction: access tier group membership configs");
  auto memberships = s.ATGMSync.GetAll();
  for (auto& g : memberships) co_await ctx.tunnel.processAccessTierGroupMembership(g);
  log::Info("end transaction: access tier configs");
  // There is no await in this statement, so the list may be a temporary.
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
  model::EndTransactionExternalcertMap(ctx.stores.Externalcerts, s.ESync.GetAll());
  log::Info("end transaction: externalcert attachments");
  model::EndTransactionExternalcertRegisteredServiceAttachmentMap(
      ctx.stores.ExternalcertAttachments, s.ERsASync.GetAll());
  log::Info("end transaction: service accounts");
  auto accounts = s.SAccSync.GetAll();
  co_await ctx.others.EndTransactionServiceAccount(std::move(accounts));
  log::Info("end transaction: accesstier registered service info");
  EndTransactionAtRegSrvcDetails(ctx.stores.AccessTierServices, s.ATSerSync.GetAll());
  log::Info("end transaction: deletes");
  // A delete sent between BEGIN and END acts after the other held records of that transaction,
  // wherever it stood. With BEGIN, delete r1, role r1, END, the role is processed first and the
  // delete after it.
  for (auto& order : s.Dels) co_await processSecurityDelete(ctx, order);
  log::Info("end transaction: all done");
}

// Tells whether a report was handed to the link. With no own container ID or an unknown container
// there is nothing to report on, and false lets the caller go on without waiting.
base::Task<bool> SecurityDispatcher::handleRestartMessage(const RestartRequest& req) {
  std::string own = ctx_.containers.OwnContainerID();
  if (own.empty()) co_return false;
  auto c = ctx_.containers.ContainerByID(own);
  if (!c) co_return false;
  // A fresh record with chosen fields; whatever is not set here keeps its default in the report.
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
  // A tier that is absent or set to false is not meant, and the request ends here without a
  // restart. With {"edge": true}, only a process whose access tier name is edge goes on.
  if (it == req.AccessTiers.end() || !it->second) co_return;
  log::Info("restarting tollgate: {}, triggered by: {}, request id: {}",
            req.RestartMetadata.RestartMessage, req.RestartMetadata.TriggeredBy,
            req.RestartMetadata.RequestID);
  // The report is the only word Stavik gets about the restart, so it is given a few seconds
  // to leave before the process goes.
  if (co_await handleRestartMessage(req)) co_await ctx_.restart.WaitSent();
  // Reached also when no report could be made, so the restart does not depend on one. With a
  // report, WaitSent() has returned first.
  ctx_.restart.Exit(1);
}

}  // namespace tollgate::stavik
