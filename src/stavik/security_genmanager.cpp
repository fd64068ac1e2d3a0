/*
 * Passes security messages to the dispatcher and the permissive switch to the shared security
 * context, while container metadata and certificate answers go on to the wrapped manager. The
 * restart hooks queue a report, wait a bounded time for the queue to empty, then end the process.
 */
#include "stavik/security_genmanager.h"

#include <cstdlib>

#include "base/log.h"
#include "stavik/policy_attach_handlers.h"

namespace tollgate::stavik {

base::Task<void> SecurityGenManager::HandleSecurityMessageInfo(
    std::shared_ptr<model::SecurityMessageInfo> msg, StatusQueue& status) {
  std::shared_ptr<const model::SecurityMessageInfo> m = std::move(msg);
  co_await dispatcher_.handleSecurityMessageInfo(std::move(m), &status);
}

base::Task<void> SecurityGenManager::SetAllPoliciesToPermissive() {
  // The namespace must be spelled out: inside this method the bare name finds the member itself,
  // not the free function.
  stavik::SetAllPoliciesToPermissive(ctx_);
  co_return;
}

base::Task<void> SecurityGenManager::HandleContainerMDs(
    std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) {
  co_await inner_.HandleContainerMDs(std::move(mds));
}

base::Task<void> SecurityGenManager::ReceiveCert(std::shared_ptr<model::CASignInfo> answer) {
  co_await inner_.ReceiveCert(std::move(answer));
}

base::Task<void> LinkRestartHooks::SendContainerEventsInfo(
    std::shared_ptr<model::ContainerEventsInfo> report) {
  co_await send_(std::move(report));
}

base::Task<void> LinkRestartHooks::WaitSent() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound_;
  const auto step = std::chrono::milliseconds(50);
  while (queue_.size() > 0 && Clock::now() < deadline) co_await base::Sleep(step);
  auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The grace is cut to what is left of the bound: with 5 s in all and the queue empty after 4.6
  // s, it sleeps 400 ms, not 1 s.
  if (rest > std::chrono::milliseconds(0)) co_await base::Sleep(std::min(rest, grace_));
}

void LinkRestartHooks::Exit(int status) {
  // _Exit runs no destructors or atexit handlers, so the logs have to be closed first.
  base::log::Global().Close();
  std::_Exit(status);
}

}  // namespace tollgate::stavik
