/*
 * Passes what arrives over the Stavik link on to the agent's own parts. Those held by reference
 * must outlive this adapter, while the interception map and the metadata handler may be missing
 * and are tested before use.
 */
#include "agent/gm_for_stavik.h"

#include "base/log.h"
#include "stavik/policy_attach_handlers.h"

namespace tollgate::agent {

namespace log = base::log;

GmForStavik::GmForStavik(std::string config_dir, StavikInfo& stavik,
                         stavik::SecurityDispatcher& dispatcher, stavik::SecurityContext& ctx,
                         stavik::CertRequests& cert_requests, ContainerMDsHandler container_mds)
    : config_dir_(std::move(config_dir)),
      stavik_(stavik),
      dispatcher_(dispatcher),
      ctx_(ctx),
      cert_requests_(cert_requests),
      container_mds_(std::move(container_mds)) {}

// The pointer stays null until SetInterception is called; until then the caller gets an error
// naming the exception.
base::Status GmForStavik::AddException(const std::string& exception) {
  if (interception_) return interception_->AddException(exception);
  return base::Failf("cannot add interception exception {}: packet interception is not built yet",
                     exception);
}

base::Status GmForStavik::DeleteAllExceptions() {
  if (interception_) return interception_->DeleteAllExceptions();
  return base::Fail("cannot delete interception exceptions: packet interception is not built yet");
}

base::Task<void> GmForStavik::HandleContainerMDs(
    std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) {
  // Calling an empty std::function would throw, so the records are counted in the log and dropped
  // instead.
  if (!container_mds_) {
    log::Info("container metadata handler is not built yet: {} records ignored", mds.size());
    co_return;
  }
  co_await container_mds_(std::move(mds));
}

base::Task<void> GmForStavik::HandleSecurityMessageInfo(
    std::shared_ptr<model::SecurityMessageInfo> msg, stavik::StatusQueue& status) {
  // From here on the message is shared as const. The status queue goes on as a bare pointer and
  // must live until this task ends.
  std::shared_ptr<const model::SecurityMessageInfo> m = std::move(msg);
  co_await dispatcher_.handleSecurityMessageInfo(std::move(m), &status);
}

base::Task<void> GmForStavik::ReceiveCert(std::shared_ptr<model::CASignInfo> answer) {
  std::shared_ptr<const model::CASignInfo> signed_answer = std::move(answer);
  co_await cert_requests_.ReceiveCert(std::move(signed_answer));
}

base::Task<void> GmForStavik::SetAllPoliciesToPermissive() {
  // A plain call that finishes before co_return, which is there to make this function a coroutine.
  stavik::SetAllPoliciesToPermissive(ctx_);
  co_return;
}

}  // namespace tollgate::agent
