// Stand-ins for the subsystems the security messages reach but that do not exist yet (the
// registered-service directory, the container directory, the role table's owner, the service
// tunnels, the layer-7 front and the other message kinds' handlers). Each
// records what it was given and says in one log line that its subsystem is not built yet.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "stavik/security_deps.h"

namespace tollgate::stavik {

// Shared base that gives a subsystem class its log line and its list of received calls. Derived
// classes call record from their overrides; tests read the list back through Calls. The mutex
// makes it non-copyable, and the destructor is not virtual, so objects should not be deleted
// through a pointer to this base.
class NotBuiltRecorder {
 public:
  // The name goes into each log line, as in "role table is not built yet: role r1 ignored".
  explicit NotBuiltRecorder(std::string subsystem) : subsystem_(std::move(subsystem)) {}
  // Returns a snapshot in the order the calls were recorded; later calls do not change it.
  std::vector<std::string> Calls() const;

 protected:
  // Appends one entry and logs it at info level. Entries are not merged, so the same call made
  // twice appears twice.
  void record(std::string what);

 private:
  const std::string subsystem_;
  // Guards calls_. Mutable because Calls is const and still has to lock.
  mutable std::mutex mu_;
  // Grows with each recorded call and is not cleared, so a test that wants only new entries has to
  // filter or compare.
  std::vector<std::string> calls_;
};

// A directory that knows no containers: the lookups return empty results and leave no entry, while
// Del and AddContainerMDs are recorded. The lookups are virtual, so a test can derive from this
// class and answer just the ones it needs.
class NotBuiltContainerDirectory : public model::ContainerDirectory, public NotBuiltRecorder {
 public:
  NotBuiltContainerDirectory() : NotBuiltRecorder("container directory") {}
  std::vector<std::string> ContainerIDsByServiceID(const std::string& service_id) const override;
  // Returns nullopt for any id, so callers have to cope with an id that cannot be resolved.
  std::optional<model::ContainerEventsInfo> ContainerByID(const std::string& id) const override;
  std::string OwnContainerID() const override;
  void Del(const std::string& id) override;
  // Takes ownership of the vector and returns no signing requests, whatever it holds.
  std::vector<model::ServiceCSRRequest> AddContainerMDs(
      std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) override;
  std::vector<std::string> FilterRole(const model::role::Info& role) const override;
  std::vector<std::string> IPsForProxy(const std::string& id) const override;
};

// Records the two calls that bring in services, one by one or as a transaction's list. The lookup
// and the three deletes are not recorded, so an empty Calls does not prove that no delete came in.
class NotBuiltRegisteredServices : public model::RegisteredServices, public NotBuiltRecorder {
 public:
  NotBuiltRegisteredServices() : NotBuiltRecorder("registered-service directory") {}
  // Gives back a default-constructed status, whatever the record or the flag.
  base::Task<base::Status> processSecurityRegisteredService(
      RecordPtr<model::RegisteredServiceInfo> service, bool last) override;
  base::Task<void> EndTransactionRegisteredServicesMap(
      RecordList<model::RegisteredServiceInfo> services) override;
  bool DeleteAsClient(const std::string& service_id) override;
  std::optional<Expanded> Get(const std::string& service_id) const override;
  bool Delete(const std::string& service_id) override;
  void DeleteServiceHandling(const std::string& service_id) override;
};

// Records roles as they arrive, at a transaction's end and on deletion. It keeps no table, so a
// deleted role need not have been seen before.
class NotBuiltRoleHandler : public RoleHandler, public NotBuiltRecorder {
 public:
  NotBuiltRoleHandler() : NotBuiltRecorder("role table") {}
  base::Task<base::Status> ProcessSecurityRole(RecordPtr<model::SecurityRoleInfo> role,
                                               bool request_now) override;
  base::Task<void> EndTransactionRoles(RecordList<model::SecurityRoleInfo> roles) override;
  base::Task<void> DeleteRole(const std::string& role_id) override;
};

// Records everything the dispatcher sends towards the service tunnels. All its methods are
// coroutines and leave exactly one entry each, so tests can check from Calls which orders reached
// the tunnel side.
class NotBuiltTunnelPolicy : public TunnelPolicy, public NotBuiltRecorder {
 public:
  NotBuiltTunnelPolicy() : NotBuiltRecorder("service tunnel") {}
  base::Task<base::Status> ProcessSecurityTrustScore(
      RecordPtr<model::TrustScoreInfo> score) override;
  base::Task<void> EndTransactionTrustScoreMap(RecordList<model::TrustScoreInfo> scores) override;
  base::Task<void> processAccessTierTunnelConfig(
      RecordPtr<model::AccessTierTunnelInfo> config) override;
  base::Task<void> processEnduserDeviceTunnelConfig(
      RecordPtr<model::EnduserDeviceTunnelConfigInfo> config) override;
  base::Task<void> processSatelliteTunnelConfig(
      RecordPtr<model::SatelliteTunnelConfig> config) override;
  base::Task<void> processServiceTunnelType(RecordPtr<model::ServiceTunnelInfo> tunnel) override;
  base::Task<void> processServiceTunnelPolicyAttachmentType(
      RecordPtr<model::servicetunnel::PolicyAttachmentInfo> attachment) override;
  base::Task<void> processAccessTierGroupConfig(
      RecordPtr<model::AccessTierGroupInfo> group) override;
  base::Task<void> processAccessTierGroupMembership(
      RecordPtr<model::AccessTierGroupMembership> membership) override;
  base::Task<void> processAccessTierGroupServiceInfo(
      RecordPtr<model::AccessTierGroupServiceInfoDetails> service) override;
  base::Task<void> EndTransactionAccessTierTunnel(
      RecordList<model::AccessTierTunnelInfo> configs) override;
  base::Task<void> EndTransactionSatelliteTunnel(
      RecordList<model::SatelliteTunnelConfig> configs) override;
  base::Task<void> EndTransactionServiceTunnelMap(
      RecordList<model::ServiceTunnelInfo> tunnels) override;
  base::Task<void> EndTransactionServiceTunnelPolicyAttachmentMap(
      RecordList<model::servicetunnel::PolicyAttachmentInfo> attachments) override;
  // Takes the deletion by value, so the coroutine owns its copy and the caller may let its own go.
  base::Task<void> SendDeletion(Deletion d) override;
  base::Task<void> DeleteEnduserDeviceConfig(const std::string& id) override;
  base::Task<void> DeleteServiceTunnel(const std::string& id) override;
  // Takes the order by reference, unlike SendDeletion, so it must outlive the awaited call.
  base::Task<void> DeleteServiceTunnelPolicyAttachment(
      const model::SecurityDeleteMessageInfo& order) override;
  // Tells the tunnel side that a policy changed; a null policy is accepted and recorded without an
  // id.
  base::Task<void> PolicyChanged(RecordPtr<model::SecurityPoliciesInfo> policy) override;
  base::Task<void> configureWebTunnelPolicyAttach() override;
};

// Collects the message kinds that belong to none of the classes above. InsertChallenge and
// ProcessServiceAccount are plain calls, the rest are coroutines that have to be awaited to leave
// their entry.
class NotBuiltOtherHandlers : public OtherHandlers, public NotBuiltRecorder {
 public:
  NotBuiltOtherHandlers() : NotBuiltRecorder("handler") {}
  base::Task<void> processCACertInfo(RecordPtr<model::CACertInfo> ca) override;
  void InsertChallenge(RecordPtr<model::externalcert::Challenge> challenge) override;
  base::Task<void> ServiceConnTest(RecordPtr<model::ServiceConnTestReqInfo> req) override;
  base::Task<void> OneClickBundle(RecordPtr<model::OneClickBundleInfo> req) override;
  void ProcessServiceAccount(RecordPtr<model::service::ServiceAccount> account) override;
  base::Task<void> EndTransactionServiceAccount(
      RecordList<model::service::ServiceAccount> accounts) override;
};

}  // namespace tollgate::stavik
