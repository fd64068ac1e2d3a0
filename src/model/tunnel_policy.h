// The service-tunnel side as the security-message handlers reach it: Stavik's tunnel, device,
// trust-score, access-tier and connector records, the delete orders on them, and the hooks the
// policy handling calls. The controller link holds it; the tunnel access policy implements it.
#pragma once

#include <string>

#include "base/error.h"
#include "base/task.h"
#include "model/messages.h"
#include "model/record_ptr.h"
#include "model/tunnel_docs.h"

namespace tollgate::model {

// A tunnel peer to take down; Type is "AccessTierTunnel", "EnduserDevice" or "Satellite".
struct TunnelDeletion {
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
  virtual base::Task<void> SendDeletion(TunnelDeletion d) = 0;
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

}  // namespace tollgate::model
