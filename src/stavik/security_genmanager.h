// Hooks the security-message dispatcher into the link: the adapter takes the security
// messages and the fail-open switch and leaves every other slot to the adapter it wraps; the
// restart hooks queue the restart report on the link and end the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "model/send_queues.h"
#include "stavik/interfaces.h"
#include "stavik/security.h"

namespace tollgate::stavik {

class SecurityGenManager : public GenManager {
 public:
  SecurityGenManager(GenManager& inner, SecurityDispatcher& dispatcher, SecurityContext& ctx)
      : inner_(inner), dispatcher_(dispatcher), ctx_(ctx) {}

  base::Task<void> HandleSecurityMessageInfo(std::shared_ptr<model::SecurityMessageInfo> msg,
                                             StatusQueue& status) override;
  base::Task<void> SetAllPoliciesToPermissive() override;

  base::Status AddException(const std::string& e) override { return inner_.AddException(e); }
  std::string ConfigDir() const override { return inner_.ConfigDir(); }
  base::Status DeleteAllExceptions() override { return inner_.DeleteAllExceptions(); }
  base::Task<void> HandleContainerMDs(
      std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) override;
  base::Task<void> ReceiveCert(std::shared_ptr<model::CASignInfo> answer) override;
  void SetStavikIP(std::vector<std::string> ips) override { inner_.SetStavikIP(std::move(ips)); }
  std::string StavikAddr() const override { return inner_.StavikAddr(); }
  std::vector<std::string> StavikIP() const override { return inner_.StavikIP(); }
  uint64_t StavikPort() const override { return inner_.StavikPort(); }

 private:
  GenManager& inner_;
  SecurityDispatcher& dispatcher_;
  SecurityContext& ctx_;
};

// Restart through the link: the report goes out through `send` (the link client's
// SendContainerEventsInfo), and WaitSent waits until the batcher has taken everything off the
// message queue, then a short grace for the batch to be written, never longer than `bound` in
// all.
class LinkRestartHooks : public RestartHooks {
 public:
  using SendFn = std::function<base::Task<void>(std::shared_ptr<model::ContainerEventsInfo>)>;

  LinkRestartHooks(SendFn send, const base::Queue<model::MessagePtr>& queue,
                   std::chrono::milliseconds bound = std::chrono::seconds(5),
                   std::chrono::milliseconds grace = std::chrono::seconds(1))
      : send_(std::move(send)), queue_(queue), bound_(bound), grace_(grace) {}

  base::Task<void> SendContainerEventsInfo(
      std::shared_ptr<model::ContainerEventsInfo> report) override;
  base::Task<void> WaitSent() override;
  // Closes every log filter and ends the process at once.
  void Exit(int status) override;

 private:
  SendFn send_;
  const base::Queue<model::MessagePtr>& queue_;
  std::chrono::milliseconds bound_;
  std::chrono::milliseconds grace_;
};

}  // namespace tollgate::stavik
