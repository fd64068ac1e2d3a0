// Stavik's tunnel records taking effect: service tunnels and their policy attachments, the
// decision on each end-user device (role and trust level against the attached policy), trust
// scores, the access tier's own tunnel configuration, access tier groups and their memberships
// and services, connectors, and the internal web tunnel.
//
// Everything that reaches the tunnel task goes through `TunnelTask`, whose sends wait until the
// tunnel task takes them; the handlers hold no lock while they wait.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"
#include "model/live_stores.h"
#include "model/messages.h"
#include "model/service.h"
#include "model/tunnel_policy.h"
#include "tunnelpolicy/directory.h"
#include "tunnelpolicy/store.h"

namespace tollgate::model::policy {
struct Object;
}  // namespace tollgate::model::policy

namespace tollgate::tunnelpolicy {

using AttachmentPtr = std::shared_ptr<const model::servicetunnel::PolicyAttachmentInfo>;
using AccessTierTunnelPtr = std::shared_ptr<const model::AccessTierTunnelInfo>;
using SatellitePtr = std::shared_ptr<const model::SatelliteTunnelConfig>;

// One decision as the access-event handler reports it: "authorized" or "unauthorized".
struct ServiceTunnelEvent {
  model::ServiceAccessInfo record;
  std::string action;
};
using ServiceTunnelEventQueue = base::Queue<ServiceTunnelEvent>;
inline constexpr size_t kServiceTunnelEventCapacity = 1000;

// The tunnel task and the provider's connector rules.
class TunnelTask {
 public:
  virtual ~TunnelTask() = default;
  virtual base::Task<void> SendAccessTier(AccessTierTunnelPtr config) = 0;
  virtual base::Task<void> SendEnduserDevices(std::vector<DeviceRecord> devices) = 0;
  virtual base::Task<void> SendSatellites(std::vector<SatellitePtr> connectors) = 0;
  virtual base::Task<void> SendDeletion(model::TunnelDeletion deletion) = 0;
  // Many deletions as one message, which the tunnel task applies in one peer push.
  virtual base::Task<void> SendDeletions(std::vector<model::TunnelDeletion> deletions) {
    for (auto& d : deletions) co_await SendDeletion(std::move(d));
  }
  virtual base::Task<base::Status> AddSTunnelConnectorRules(
      const std::string& service_tunnel_id, int tunnel_integer,
      const std::set<std::string>& connectors) = 0;
  virtual base::Task<void> DelSTunnelConnectorRules(const std::string& service_tunnel_id,
                                                    int tunnel_integer) = 0;
};

// The loggers' queues of the access tier's tunnel address and ID; null: that logger does not
// run. A logger closes its queues when it ends, so a send to one that ended returns at once.
struct LoggerFeeds {
  base::Queue<std::string>* access_tier_tunnel_ip = nullptr;  // service-discovery connections
  base::Queue<std::string>* access_tier_id_ct = nullptr;
  base::Queue<std::string>* access_tier_id_dns = nullptr;
  base::Queue<std::string>* service_tunnel_at_ip = nullptr;  // the service tunnel access log
};

// Where the internal web tunnel's service, policy and attachment are applied: the handlers of
// Stavik's own records of those kinds.
class WebTunnelTargets {
 public:
  virtual ~WebTunnelTargets() = default;
  virtual base::Task<base::Status> ApplyService(
      std::shared_ptr<model::RegisteredServiceInfo> record,
      std::shared_ptr<model::service::Info> document) = 0;
  virtual base::Task<base::Status> ApplyPolicy(
      std::shared_ptr<model::SecurityPoliciesInfo> policy) = 0;
  virtual base::Task<void> ApplyAttachment(
      std::shared_ptr<model::SecurityAttachPolicyInfo> attachment) = 0;
};

struct TunnelAccessOptions {
  std::string site_name;                      // access_tier_name
  std::function<std::string()> cluster_name;  // empty until Stavik's CA message
  std::string org_name;
  // Now as nanoseconds since the Unix epoch; unset: the system clock.
  std::function<int64_t()> now_ns;
  // Devices placed in the address sets per store call when a tunnel is re-evaluated, so that
  // the store's lock is given up between batches.
  size_t placement_batch = 500;
};

// One decision.
struct Evaluation {
  bool authorized = false;
  bool enforced = false;
  model::ServiceAccessInfo record;
  base::Status status;
  // Set once the device got as far as its trust score: it goes into the address sets.
  std::optional<int32_t> trust_score;
};

class TunnelAccess final : public model::TunnelPolicy {
 public:
  TunnelAccess(model::LiveStores& stores, TunnelAccessOptions options);

  // Start-up hands these over before the first message is handled; none of them: nothing is
  // sent or installed.
  void SetStore(Store* store) { store_ = store; }
  void SetTunnelTask(TunnelTask* task) { task_ = task; }
  void SetEvents(ServiceTunnelEventQueue* events) { events_ = events; }
  void SetLoggers(LoggerFeeds feeds) { loggers_ = feeds; }
  void SetWebTunnel(WebTunnelTargets* targets) { web_targets_ = targets; }

  ServiceTunnelDirectory& Tunnels() { return tunnels_; }
  const ServiceTunnelDirectory& Tunnels() const { return tunnels_; }
  DeviceDirectory& Devices() { return devices_; }
  const DeviceDirectory& Devices() const { return devices_; }
  const model::secpolicy::ServiceTunnelPolicyAttachmentMapInfo& Attachments() const {
    return attachments_;
  }

  // The tunnel provider's questions.
  std::optional<model::AccessTierInfo> GetAccessTierInfo(const std::string& id) const;
  std::optional<std::set<std::string>> GetConnectorsByServiceTunnelID(const std::string& id) const;
  std::optional<std::set<std::string>> GetServiceTunnelIDsByConnector(
      const std::string& connector) const;

  // The decision alone; nothing placed, flagged or sent.
  Evaluation Evaluate(const model::EnduserDeviceTunnelConfigInfo* config) const;
  // The decision with the device placed in the address sets (when a store is given).
  base::Task<Evaluation> ServiceTunnelPolicyEvaluation(const DeviceRecord& config, Store* store);
  // Re-decides the list and acts on every changed outcome.
  base::Task<void> RedoServiceTunnelPolicyEvaluation(std::vector<DeviceRecord> configs);
  // The expiry sweep of the device directory.
  size_t RemoveExpiredEnduserDevices() { return devices_.RemoveExpiredEnduserDevices(); }

  // model::TunnelPolicy
  base::Task<base::Status> ProcessSecurityTrustScore(
      model::RecordPtr<model::TrustScoreInfo> score) override;
  base::Task<void> EndTransactionTrustScoreMap(
      model::RecordList<model::TrustScoreInfo> scores) override;
  base::Task<void> processAccessTierTunnelConfig(
      model::RecordPtr<model::AccessTierTunnelInfo> config) override;
  base::Task<void> processEnduserDeviceTunnelConfig(
      model::RecordPtr<model::EnduserDeviceTunnelConfigInfo> config) override;
  base::Task<void> processSatelliteTunnelConfig(
      model::RecordPtr<model::SatelliteTunnelConfig> config) override;
  base::Task<void> processServiceTunnelType(
      model::RecordPtr<model::ServiceTunnelInfo> tunnel) override;
  base::Task<void> processServiceTunnelPolicyAttachmentType(
      model::RecordPtr<model::servicetunnel::PolicyAttachmentInfo> attachment) override;
  base::Task<void> processAccessTierGroupConfig(
      model::RecordPtr<model::AccessTierGroupInfo> group) override;
  base::Task<void> processAccessTierGroupMembership(
      model::RecordPtr<model::AccessTierGroupMembership> membership) override;
  base::Task<void> processAccessTierGroupServiceInfo(
      model::RecordPtr<model::AccessTierGroupServiceInfoDetails> service) override;
  base::Task<void> EndTransactionAccessTierTunnel(
      model::RecordList<model::AccessTierTunnelInfo> configs) override;
  base::Task<void> EndTransactionSatelliteTunnel(
      model::RecordList<model::SatelliteTunnelConfig> configs) override;
  base::Task<void> EndTransactionServiceTunnelMap(
      model::RecordList<model::ServiceTunnelInfo> tunnels) override;
  base::Task<void> EndTransactionServiceTunnelPolicyAttachmentMap(
      model::RecordList<model::servicetunnel::PolicyAttachmentInfo> attachments) override;
  base::Task<void> SendDeletion(model::TunnelDeletion d) override;
  base::Task<void> DeleteEnduserDeviceConfig(const std::string& id) override;
  base::Task<void> DeleteServiceTunnel(const std::string& id) override;
  base::Task<void> DeleteServiceTunnelPolicyAttachment(
      const model::SecurityDeleteMessageInfo& order) override;
  base::Task<void> PolicyChanged(model::RecordPtr<model::SecurityPoliciesInfo> policy) override;
  base::Task<void> configureWebTunnelPolicyAttach() override;

  // The internal web tunnel, once: its service, attachment and policy.
  base::Task<void> ConfigureWebTunnel(int64_t port);
  bool WebTunnelDone() const;

 private:
  AttachmentPtr attachmentOf(const std::string& tunnel_id) const;
  // The steps of Evaluate, in its order.
  model::RecordPtr<model::SecurityPoliciesInfo> attachedPolicy(const std::string& tunnel_id,
                                                               bool debug, Evaluation& out) const;
  std::pair<std::shared_ptr<model::AccessTrustScoreInfo>, int32_t> trustPicture(
      const model::EnduserDeviceTunnelConfigInfo& c, bool debug) const;
  model::ServiceAccessInfo accessRecord(const model::EnduserDeviceTunnelConfigInfo& c,
                                        const model::SecurityPoliciesInfo& policy,
                                        std::shared_ptr<model::AccessTrustScoreInfo> trust,
                                        bool roles_matched, bool authorized, bool enforced) const;
  // The policy's decoded document, decoded once per version of the record: a pass over
  // thousands of devices reads the same one.
  base::Result<std::shared_ptr<const model::policy::Object>> policyDocument(
      const std::shared_ptr<const model::SecurityPoliciesInfo>& policy) const;
  bool isOwnAccessTier(const std::string& access_tier_id) const;
  base::Task<void> serviceTunnelConnectorAddDel(const std::string& tunnel_id, bool add);
  base::Task<void> serviceTunnelConnectorEvaluation(
      const model::ServiceTunnelInfo& tunnel, const std::optional<std::set<std::string>>& before);
  // Takes the tunnel's accepted devices off wg0.
  base::Task<void> refuseDevices(const std::string& tunnel_id, bool log_each);
  base::Task<void> withdrawServiceTunnel(const std::string& id);
  base::Task<void> removeAttachment(const model::servicetunnel::PolicyAttachmentInfo& a,
                                    std::string_view failure);
  base::Task<void> sendDeletion(const char* type, const std::string& id);
  base::Task<void> sendPeer(const DeviceRecord& device);
  // One message for all of a re-evaluation's or withdrawal's changes.
  base::Task<void> sendPeers(std::vector<DeviceRecord> devices);
  base::Task<void> sendDeviceDeletions(const std::vector<std::string>& ids);
  base::Task<void> sendEvent(const model::ServiceAccessInfo& record, bool authorized);
  base::Task<void> feed(base::Queue<std::string>* queue, const std::string& value);
  base::Task<void> placeDevices(std::vector<DevicePlacement> placements);
  base::Task<base::Status> configureWebTunnel(int64_t port);
  base::Task<base::Status> configureWebTunnelSpec(int64_t port);
  base::Task<base::Status> configureWebTunnelPolicy();
  int64_t nowNs() const { return devices_.NowNs(); }

  model::LiveStores& stores_;
  const TunnelAccessOptions options_;
  ServiceTunnelDirectory tunnels_;
  DeviceDirectory devices_;
  model::secpolicy::ServiceTunnelPolicyAttachmentMapInfo attachments_;

  Store* store_ = nullptr;
  TunnelTask* task_ = nullptr;
  ServiceTunnelEventQueue* events_ = nullptr;
  LoggerFeeds loggers_;
  WebTunnelTargets* web_targets_ = nullptr;

  // The (tunnel, policy) pairs attached in the store, in the order of their rules in
  // ORWICK_TUN_ATT: with several attachments of one tunnel the kernel obeys the first.
  mutable std::mutex order_mu_;
  std::vector<std::pair<std::string, std::string>> attach_order_;

  mutable std::mutex doc_mu_;
  mutable std::map<std::string, std::pair<std::shared_ptr<const model::SecurityPoliciesInfo>,
                                          std::shared_ptr<const model::policy::Object>>>
      docs_;

  mutable std::mutex web_mu_;
  bool web_done_ = false;
  bool web_busy_ = false;
};

// Fixed names of the internal web tunnel.
inline constexpr const char* kWebTunnelServiceName = "vqe-web-tunnel-for-internal-use";
inline constexpr const char* kWebTunnelPolicyID = "vqe-web-tunnel-policy-for-internal-use";

}  // namespace tollgate::tunnelpolicy
