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
#include "model/tunnel_policy.h"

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

using model::TunnelDeletion;
using model::TunnelPolicy;
using Deletion = model::TunnelDeletion;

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
