// What the controller link needs from the rest of the agent. The link registry, the container
// directory, the links' TLS table and the signing-request map are shared contracts of model/;
// the main program's adapter (GenManager) is the link's own role. The agent's start-up hands
// it the implementations.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"
#include "model/container_directory.h"
#include "model/csr_map.h"
#include "model/link_registry.h"
#include "model/messages.h"

namespace tollgate::stavik {

// Start-up's status queue: unbuffered, read by the main loop.
using StatusQueue = base::Queue<std::string>;

// Everything else the link asks of the agent, in the adapter's slot order. The handlers may
// run long (a security message can hold a whole transaction) and may wait on the status
// queue, so they are tasks; the accessors are plain calls.
class GenManager {
 public:
  virtual ~GenManager() = default;
  virtual base::Status AddException(const std::string& exception) = 0;
  virtual std::string ConfigDir() const = 0;
  virtual base::Status DeleteAllExceptions() = 0;
  virtual base::Task<void> HandleContainerMDs(
      std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) = 0;
  virtual base::Task<void> HandleSecurityMessageInfo(
      std::shared_ptr<model::SecurityMessageInfo> msg, StatusQueue& status) = 0;
  virtual base::Task<void> ReceiveCert(std::shared_ptr<model::CASignInfo> answer) = 0;
  virtual base::Task<void> SetAllPoliciesToPermissive() = 0;
  virtual void SetStavikIP(std::vector<std::string> ips) = 0;
  virtual std::string StavikAddr() const = 0;
  virtual std::vector<std::string> StavikIP() const = 0;
  virtual uint64_t StavikPort() const = 0;
};

}  // namespace tollgate::stavik
