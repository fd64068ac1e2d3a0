// What the security-message handlers reach outside the link: the access proxy's control side,
// the container directory, the registered-service directory, the role table's owner, the
// service-tunnel side (which stands for the tunnel provider, the tunnel policy store and the
// tunnel queues together), the handlers of other message kinds, and the restart hooks. Each is
// an interface; start-up hands the implementations, and the ones whose subsystem does not exist
// yet come from security_placeholders.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"
#include "model/external_cert.h"
#include "model/messages.h"
#include "model/oidc.h"
#include "model/role.h"
#include "model/service.h"
#include "model/tunnel_docs.h"

namespace tollgate::stavik {

template <class R>
using RecordPtr = std::shared_ptr<const R>;
template <class R>
using RecordList = std::vector<RecordPtr<R>>;

// --- the access proxy's control side ----------------------------------------------------------

inline constexpr int64_t USER_PROXY_SECURITY_POLICIES_INFO = 3;
inline constexpr int64_t USER_PROXY_SECURITY_DELETE_MESSAGE_INFO = 4;

struct UserProxyInfo {
  int64_t Type = 0;
  RecordPtr<model::SecurityPoliciesInfo> SecurityPoliciesInfo;
  RecordPtr<model::SecurityDeleteMessageInfo> SecurityDeleteMessageInfo;
};

class ProxyControl {
 public:
  virtual ~ProxyControl() = default;
  // Puts the message on the server-side control queue, waiting until the proxy takes it.
  virtual base::Task<void> SendServerControl(UserProxyInfo msg) = 0;
  // Drops the container's server certificate at the proxy and forgets its record.
  virtual base::Task<void> deleteProxyServer(model::ContainerEventsInfo container) = 0;
};

// --- the container directory ------------------------------------------------------------------

// A server certificate request made for a container filed under a registered service. An
// empty request means making it failed (the directory logged why).
struct ServiceCSRRequest {
  std::string container_id;
  std::string service_id;
  std::string service_name;
  std::string csr;
  std::string key;  // secret: never log it
};

class ContainerDirectory {
 public:
  virtual ~ContainerDirectory() = default;
  virtual std::vector<std::string> ContainerIDsByServiceID(const std::string& service_id) const = 0;
  // A copy of the container's event record, read under the record's lock; nothing when the
  // directory does not know the container.
  virtual std::optional<model::ContainerEventsInfo> ContainerByID(const std::string& id) const = 0;
  // The agent's own container ID, empty when unknown.
  virtual std::string OwnContainerID() const = 0;
  virtual void Del(const std::string& id) = 0;
  // Files the metadata; returns one server request per record that names a service and whose
  // container is known, in list order (empty while the cluster name is unknown).
  virtual std::vector<ServiceCSRRequest> AddContainerMDs(
      std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) = 0;
  // The IDs of the containers (engine and process containers, not service endpoints) that the
  // role document names.
  virtual std::vector<std::string> FilterRole(const model::role::Info& role) const = 0;
  // The addresses under which the access proxy knows the container's certificates.
  virtual std::vector<std::string> IPsForProxy(const std::string& id) const = 0;
};

// --- the registered-service directory ---------------------------------------------------------

class RegisteredServices {
 public:
  // What clean-up reads of a fronted service: its document, which may be absent.
  struct Expanded {
    std::shared_ptr<const model::service::Info> SvcInfo;
  };

  virtual ~RegisteredServices() = default;
  virtual base::Task<base::Status> processSecurityRegisteredService(
      RecordPtr<model::RegisteredServiceInfo> service, bool last) = 0;
  virtual base::Task<void> EndTransactionRegisteredServicesMap(
      RecordList<model::RegisteredServiceInfo> services) = 0;
  // True when the service was listed as one the agent reaches as a client; removes it.
  virtual bool DeleteAsClient(const std::string& service_id) = 0;
  virtual std::optional<Expanded> Get(const std::string& service_id) const = 0;
  // True when the fronted service was there; removes it.
  virtual bool Delete(const std::string& service_id) = 0;
  // Forgets the service's handling report.
  virtual void DeleteServiceHandling(const std::string& service_id) = 0;
};

// --- the role table's owner -------------------------------------------------------------------

class RoleHandler {
 public:
  virtual ~RoleHandler() = default;
  virtual base::Task<base::Status> ProcessSecurityRole(RecordPtr<model::SecurityRoleInfo> role,
                                                       bool request_now) = 0;
  // Rebuilds the role table from a transaction's roles and fixes up client certificates.
  virtual base::Task<void> EndTransactionRoles(RecordList<model::SecurityRoleInfo> roles) = 0;
  // A role delete order.
  virtual base::Task<void> DeleteRole(const std::string& role_id) = 0;
};

// --- the service-tunnel side (tunnel provider, tunnel policy store and tunnel queues) ---------

// A tunnel peer to take down; Type is "AccessTierTunnel", "EnduserDevice" or "Satellite".
struct Deletion {
  std::string Type;
  std::string ID;
};

class TunnelPolicy {
 public:
  virtual ~TunnelPolicy() = default;
  virtual base::Task<base::Status> ProcessSecurityTrustScore(
      RecordPtr<model::TrustScoreInfo> score) = 0;
  virtual base::Task<void> EndTransactionTrustScoreMap(
      RecordList<model::TrustScoreInfo> scores) = 0;
  virtual base::Task<void> processAccessTierTunnelConfig(
      RecordPtr<model::AccessTierTunnelInfo> config) = 0;
  virtual base::Task<void> processEnduserDeviceTunnelConfig(
      RecordPtr<model::EnduserDeviceTunnelConfigInfo> config) = 0;
  virtual base::Task<void> processSatelliteTunnelConfig(
      RecordPtr<model::SatelliteTunnelConfig> config) = 0;
  virtual base::Task<void> processServiceTunnelType(RecordPtr<model::ServiceTunnelInfo> tunnel) = 0;
  virtual base::Task<void> processServiceTunnelPolicyAttachmentType(
      RecordPtr<model::servicetunnel::PolicyAttachmentInfo> attachment) = 0;
  virtual base::Task<void> processAccessTierGroupConfig(
      RecordPtr<model::AccessTierGroupInfo> group) = 0;
  virtual base::Task<void> processAccessTierGroupMembership(
      RecordPtr<model::AccessTierGroupMembership> membership) = 0;
  virtual base::Task<void> processAccessTierGroupServiceInfo(
      RecordPtr<model::AccessTierGroupServiceInfoDetails> service) = 0;
  virtual base::Task<void> EndTransactionAccessTierTunnel(
      RecordList<model::AccessTierTunnelInfo> configs) = 0;
  virtual base::Task<void> EndTransactionSatelliteTunnel(
      RecordList<model::SatelliteTunnelConfig> configs) = 0;
  virtual base::Task<void> EndTransactionServiceTunnelMap(
      RecordList<model::ServiceTunnelInfo> tunnels) = 0;
  virtual base::Task<void> EndTransactionServiceTunnelPolicyAttachmentMap(
      RecordList<model::servicetunnel::PolicyAttachmentInfo> attachments) = 0;

  // Hands the deletion to the tunnel task; must not wait for ever when no tunnel task runs.
  virtual base::Task<void> SendDeletion(Deletion d) = 0;
  // Delete orders whose records live in the tunnel side's own maps.
  virtual base::Task<void> DeleteEnduserDeviceConfig(const std::string& id) = 0;
  virtual base::Task<void> DeleteServiceTunnel(const std::string& id) = 0;
  virtual base::Task<void> DeleteServiceTunnelPolicyAttachment(
      const model::SecurityDeleteMessageInfo& order) = 0;

  // A policy changed version: re-evaluate the service tunnels attached to it.
  virtual base::Task<void> PolicyChanged(RecordPtr<model::SecurityPoliciesInfo> policy) = 0;
  // Attaches the internal web-tunnel policy again after the attachment table was rebuilt.
  virtual base::Task<void> configureWebTunnelPolicyAttach() = 0;
};

// --- handlers of other message kinds ----------------------------------------------------------

class OtherHandlers {
 public:
  virtual ~OtherHandlers() = default;
  virtual base::Task<void> processCACertInfo(RecordPtr<model::CACertInfo> ca) = 0;
  virtual void InsertChallenge(RecordPtr<model::externalcert::Challenge> challenge) = 0;
  virtual base::Task<void> EndTransactionExternalcertMap(
      RecordList<model::externalcert::Info> certs) = 0;
  virtual base::Task<void> EndTransactionExternalcertRegisteredServiceAttachmentMap(
      RecordList<model::externalcert::RegisteredServiceAttachmentInfo> attachments) = 0;
  virtual base::Task<void> ServiceConnTest(RecordPtr<model::ServiceConnTestReqInfo> req) = 0;
  virtual base::Task<void> OneClickBundle(RecordPtr<model::OneClickBundleInfo> req) = 0;
  virtual void ProcessServiceAccount(RecordPtr<model::service::ServiceAccount> account) = 0;
  virtual base::Task<void> EndTransactionServiceAccount(
      RecordList<model::service::ServiceAccount> accounts) = 0;
};

// --- restart ----------------------------------------------------------------------------------

class RestartHooks {
 public:
  virtual ~RestartHooks() = default;
  // Queues the report towards Stavik.
  virtual base::Task<void> SendContainerEventsInfo(
      std::shared_ptr<model::ContainerEventsInfo> report) = 0;
  // Waits, for a bounded time, until the send queue has passed the report on.
  virtual base::Task<void> WaitSent() = 0;
  // Closes the log filters and ends the process.
  virtual void Exit(int status) = 0;
};

}  // namespace tollgate::stavik
