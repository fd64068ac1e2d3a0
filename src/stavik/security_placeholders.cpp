/*
 * Answers the calls of several subsystems with neutral results and keeps a text trace of what
 * arrived. Incoming records, transaction ends and tunnel or role deletions are each turned into a
 * short text and handed to the shared recorder, which logs it and appends it to a list that Calls
 * returns. Lookups, and the deletes of the registered-service directory, answer empty or false
 * without leaving a trace. Nothing is stored beyond the texts, so a later lookup does not reflect
 * an earlier record. The coroutines here contain no co_await: once started, each runs straight to
 * its co_return.
 */
#include "stavik/security_placeholders.h"

#include <fmt/format.h>

#include "base/log.h"

namespace tollgate::stavik {

namespace log = base::log;

namespace {

// Keeps only the size of a list, not its ids: two roles at a transaction's end give "end
// transaction roles (2 records)", and an empty list gives "(0 records)".
template <class R>
std::string count(std::string_view what, const RecordList<R>& list) {
  return fmt::format("{} ({} records)", what, list.size());
}

}  // namespace

std::vector<std::string> NotBuiltRecorder::Calls() const {
  // The copy is made under the lock, so the caller can walk its list while other calls go on
  // recording.
  std::lock_guard lock(mu_);
  return calls_;
}

// Takes the text by value because it is used twice: the log line reads it first, then it is moved
// into the list. Swapping the two steps would log a moved-from string.
void NotBuiltRecorder::record(std::string what) {
  log::Info("{} is not built yet: {} ignored", subsystem_, what);
  // Taken only after logging, so the lock covers the append and not the log write.
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(what));
}

// --- container directory ---

std::vector<std::string> NotBuiltContainerDirectory::ContainerIDsByServiceID(
    const std::string&) const {
  // An empty list reads as a service without containers, so a caller looping over it has nothing
  // to do.
  return {};
}
std::optional<model::ContainerEventsInfo> NotBuiltContainerDirectory::ContainerByID(
    const std::string&) const {
  return std::nullopt;
}
// An empty id means this process has no container of its own; a managed restart then skips its
// report but still exits.
std::string NotBuiltContainerDirectory::OwnContainerID() const { return {}; }
void NotBuiltContainerDirectory::Del(const std::string& id) { record("delete container " + id); }
std::vector<model::ServiceCSRRequest> NotBuiltContainerDirectory::AddContainerMDs(
    std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) {
  // Only the number of entries is noted, so null pointers in the vector do no harm here. The empty
  // result means no signing requests come out of the metadata.
  record(fmt::format("container metadata ({} records)", mds.size()));
  return {};
}
std::vector<std::string> NotBuiltContainerDirectory::FilterRole(const model::role::Info&) const {
  return {};
}
std::vector<std::string> NotBuiltContainerDirectory::IPsForProxy(const std::string&) const {
  return {};
}

// --- registered-service directory ---

base::Task<base::Status> NotBuiltRegisteredServices::processSecurityRegisteredService(
    RecordPtr<model::RegisteredServiceInfo> service, bool) {
  // A null record is still recorded, just without an id: the text is then "registered service "
  // with its trailing space. The same guard is used for the other records passed by pointer below.
  // The unnamed bool has no effect.
  record("registered service " + (service ? service->ServiceID : std::string()));
  co_return base::Status{};
}
base::Task<void> NotBuiltRegisteredServices::EndTransactionRegisteredServicesMap(
    RecordList<model::RegisteredServiceInfo> services) {
  record(count("end transaction registered services", services));
  co_return;
}
// Answers false without recording, so this call does not show up in Calls. Delete below does the
// same.
bool NotBuiltRegisteredServices::DeleteAsClient(const std::string&) { return false; }
std::optional<model::RegisteredServices::Expanded> NotBuiltRegisteredServices::Get(
    const std::string&) const {
  // No service is ever found here, even one that processSecurityRegisteredService has just been
  // given.
  return std::nullopt;
}
bool NotBuiltRegisteredServices::Delete(const std::string&) { return false; }
// Does nothing and, having no result, gives the caller no sign of it.
void NotBuiltRegisteredServices::DeleteServiceHandling(const std::string&) {}

// --- role table ---

base::Task<base::Status> NotBuiltRoleHandler::ProcessSecurityRole(
    RecordPtr<model::SecurityRoleInfo> role, bool) {
  // The role is noted by id alone; the second argument, request_now in the header, changes
  // nothing.
  record("role " + (role ? role->RoleID : std::string()));
  co_return base::Status{};
}
base::Task<void> NotBuiltRoleHandler::EndTransactionRoles(
    RecordList<model::SecurityRoleInfo> roles) {
  record(count("end transaction roles", roles));
  co_return;
}
base::Task<void> NotBuiltRoleHandler::DeleteRole(const std::string& role_id) {
  // The coroutine holds only a reference to role_id, so the caller's string must live until the
  // awaited body has run. The other deletes that take a reference need the same.
  record("delete role " + role_id);
  co_return;
}

// --- service tunnel ---

base::Task<base::Status> NotBuiltTunnelPolicy::ProcessSecurityTrustScore(
    RecordPtr<model::TrustScoreInfo> score) {
  // Trust scores are identified by TrustID, the field a trust score's delete order carries too.
  record("trust score " + (score ? score->TrustID : std::string()));
  co_return base::Status{};
}
base::Task<void> NotBuiltTunnelPolicy::EndTransactionTrustScoreMap(
    RecordList<model::TrustScoreInfo> scores) {
  record(count("end transaction trust scores", scores));
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::processAccessTierTunnelConfig(
    RecordPtr<model::AccessTierTunnelInfo> config) {
  record("access tier tunnel config " + (config ? config->ID : std::string()));
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::processEnduserDeviceTunnelConfig(
    RecordPtr<model::EnduserDeviceTunnelConfigInfo> config) {
  record("enduser device tunnel config " + (config ? config->ID : std::string()));
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::processSatelliteTunnelConfig(
    RecordPtr<model::SatelliteTunnelConfig> config) {
  record("satellite tunnel config " + (config ? config->ID : std::string()));
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::processServiceTunnelType(
    RecordPtr<model::ServiceTunnelInfo> tunnel) {
  record("service tunnel " + (tunnel ? tunnel->ID : std::string()));
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::processServiceTunnelPolicyAttachmentType(
    RecordPtr<model::servicetunnel::PolicyAttachmentInfo> attachment) {
  record("service tunnel policy attachment " + (attachment ? attachment->ID : std::string()));
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::processAccessTierGroupConfig(
    RecordPtr<model::AccessTierGroupInfo> group) {
  record("access tier group " + (group ? group->ID : std::string()));
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::processAccessTierGroupMembership(
    RecordPtr<model::AccessTierGroupMembership> membership) {
  record("access tier group membership " + (membership ? membership->ID : std::string()));
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::processAccessTierGroupServiceInfo(
    RecordPtr<model::AccessTierGroupServiceInfoDetails> service) {
  record("access tier group service " + (service ? service->ServiceID : std::string()));
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::EndTransactionAccessTierTunnel(
    RecordList<model::AccessTierTunnelInfo> configs) {
  record(count("end transaction access tier tunnels", configs));
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::EndTransactionSatelliteTunnel(
    RecordList<model::SatelliteTunnelConfig> configs) {
  record(count("end transaction satellite tunnels", configs));
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::EndTransactionServiceTunnelMap(
    RecordList<model::ServiceTunnelInfo> tunnels) {
  record(count("end transaction service tunnels", tunnels));
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::EndTransactionServiceTunnelPolicyAttachmentMap(
    RecordList<model::servicetunnel::PolicyAttachmentInfo> attachments) {
  record(count("end transaction service tunnel policy attachments", attachments));
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::SendDeletion(Deletion d) {
  // Type and id are joined by a space, as in "deletion AccessTierTunnel tc1". The tests pick these
  // entries out by the "deletion " prefix, so changing the wording breaks them.
  record("deletion " + d.Type + " " + d.ID);
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::DeleteEnduserDeviceConfig(const std::string& id) {
  record("delete enduser device tunnel config " + id);
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::DeleteServiceTunnel(const std::string& id) {
  record("delete service tunnel " + id);
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::DeleteServiceTunnelPolicyAttachment(
    const model::SecurityDeleteMessageInfo& order) {
  // Of the whole delete order only the attachment id is kept.
  record("delete service tunnel policy attachment " + order.ServiceTunnelPolicyAttachmentID);
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::PolicyChanged(
    RecordPtr<model::SecurityPoliciesInfo> policy) {
  // Records the id alone, so two versions of one policy leave identical entries.
  record("policy change " + (policy ? policy->PolicyID : std::string()));
  co_return;
}
base::Task<void> NotBuiltTunnelPolicy::configureWebTunnelPolicyAttach() {
  // There is no argument to tell calls apart; repeated calls can only be counted.
  record("web tunnel policy attachment");
  co_return;
}

// --- other handlers ---

base::Task<void> NotBuiltOtherHandlers::processCACertInfo(RecordPtr<model::CACertInfo> ca) {
  // Identified by cluster name, not by an id, unlike most records in this file.
  record("CA certificate of cluster " + (ca ? ca->ClusterName : std::string()));
  co_return;
}
void NotBuiltOtherHandlers::InsertChallenge(RecordPtr<model::externalcert::Challenge> c) {
  // A plain function, not a coroutine: the entry is in the list when the call returns, with
  // nothing to await.
  record("external cert challenge " + (c ? c->ID : std::string()));
}
base::Task<void> NotBuiltOtherHandlers::ServiceConnTest(
    RecordPtr<model::ServiceConnTestReqInfo> req) {
  record("service connection test " + (req ? req->ID : std::string()));
  co_return;
}
base::Task<void> NotBuiltOtherHandlers::OneClickBundle(RecordPtr<model::OneClickBundleInfo> req) {
  // Names the host the request is for.
  record("support bundle for " + (req ? req->HostName : std::string()));
  co_return;
}
void NotBuiltOtherHandlers::ProcessServiceAccount(
    RecordPtr<model::service::ServiceAccount> account) {
  record("service account " + (account ? account->ID : std::string()));
}
base::Task<void> NotBuiltOtherHandlers::EndTransactionServiceAccount(
    RecordList<model::service::ServiceAccount> accounts) {
  record(count("end transaction service accounts", accounts));
  co_return;
}

}  // namespace tollgate::stavik
