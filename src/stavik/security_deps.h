// What the security-message handlers reach outside the link besides the shared contracts of
// model/ (the access proxy's control side, the container directory, the registered-service
// directory): the role table's owner, the service-tunnel side (which stands for the tunnel
// provider, the tunnel policy store and the tunnel queues together), the handlers of other
// message kinds, and the restart hooks. Each is an interface; start-up hands the
// implementations, and the ones whose subsystem does not exist yet come from
// security_placeholders.h.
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
#include "model/container_directory.h"
#include "model/external_cert.h"
#include "model/messages.h"
#include "model/oidc.h"
#include "model/proxy_control.h"
#include "model/record_ptr.h"
#include "model/registered_services.h"
#include "model/role.h"
#include "model/service.h"
#include "model/tunnel_docs.h"

namespace tollgate::stavik {

using model::RecordList;
using model::RecordPtr;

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
