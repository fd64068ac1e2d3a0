// The security-message dispatcher: Stavik sends the agent's whole state as security messages,
// applied one at a time or collected between a BEGIN and an END and applied together at the
// END, in one fixed order.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "model/snapshot.h"
#include "stavik/interfaces.h"
#include "stavik/security_context.h"

namespace tollgate::stavik {

struct RestartMetadata {
  std::string RestartMessage;
  std::string RequestID;
  std::string TriggeredBy;
};

// Stavik's order to restart the agents of some access tiers.
struct RestartRequest {
  stavik::RestartMetadata RestartMetadata;
  std::map<std::string, bool> AccessTiers;

  base::Status AddAccesstier(const std::string& name);
  std::string Message() const;
};

class SecurityDispatcher {
 public:
  // One message on its way to its kind's handler; the handlers and their table are in
  // security.cpp.
  class Step;

  explicit SecurityDispatcher(SecurityContext& ctx) : ctx_(ctx) {}

  // One security message, in arrival order. Returns once the message is applied or filed
  // (handlers that run as tasks may still be running).
  base::Task<void> handleSecurityMessageInfo(std::shared_ptr<const model::SecurityMessageInfo> msg,
                                             StatusQueue* status);

  // Applies a transaction's snapshot to the live state, in the END order.
  base::Task<void> processEndTransaction(std::shared_ptr<model::secpolicy::SecurityPtrInfo> snap);

  // Queues the "ManagedRestart" report; false when there was nothing to report on.
  base::Task<bool> handleRestartMessage(const RestartRequest& req);

  bool InTransaction() const;

 private:
  // Files the record into the open transaction (delete orders in arrival order); false when no
  // transaction is open.
  template <class Store, class Ptr>
  bool fileInTransaction(Store model::secpolicy::SecurityPtrInfo::*store, const Ptr& record) {
    std::lock_guard lock(mu_);
    if (!inTransaction_ || !transactionSnapshot_) return false;
    auto& held = transactionSnapshot_.get()->*store;
    if constexpr (requires { held.push_back(record); }) {
      held.push_back(record);
    } else {
      held.Insert(record);
    }
    return true;
  }
  base::Task<void> transaction(const model::SecurityMessageInfo& msg,
                               const model::SecurityTransactionInfo& t, StatusQueue& status);
  base::Task<void> restart(const RestartRequest& req);

  SecurityContext& ctx_;
  // A handler that outlived the receiver's time limit can run beside the next message, so the
  // transaction state is locked; never across a wait.
  mutable std::mutex mu_;
  std::shared_ptr<model::secpolicy::SecurityPtrInfo> transactionSnapshot_;
  bool inTransaction_ = false;
};

}  // namespace tollgate::stavik

TOLLGATE_RECORD(tollgate::stavik::RestartMetadata,
                TOLLGATE_FIELD(RestartMessage, "restart_message"),
                TOLLGATE_FIELD(RequestID, "request_id"),
                TOLLGATE_FIELD(TriggeredBy, "triggered_by"));
TOLLGATE_RECORD(tollgate::stavik::RestartRequest,
                TOLLGATE_FIELD(RestartMetadata, "restart_metadata"),
                TOLLGATE_FIELD(AccessTiers, "access_tiers"));
