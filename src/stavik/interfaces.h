// What the controller link needs from the rest of the agent. The link declares these roles;
// the agent's start-up hands it the implementations (the link registry, the container
// directory, the links' TLS table, the signing-request map and the main program's adapter).
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"
#include "model/messages.h"
#include "stavik/csr_manager.h"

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

// The link registry.
class LinkManager {
 public:
  virtual ~LinkManager() = default;
  virtual bool Exists(uint64_t link_id) const = 0;
  // True for the agent's own links that must stay silent (not its link to Stavik).
  virtual bool FilteredTollgateLink(const model::LinksInfo& link) const = 0;
  virtual std::vector<std::shared_ptr<model::LinksInfo>> GetAll() const = 0;
  // Guards the fields of every link record; taken after the registry's own lock.
  virtual std::shared_mutex& LinkMutex() const = 0;
  virtual void Silence(const std::vector<std::string>& link_ids) = 0;
  virtual std::vector<std::shared_ptr<model::LinksInfo>> UnSilence(
      const std::vector<std::string>& container_ids) = 0;
  virtual void UnSilenceAll() = 0;
};

// The container directory. A container record shares its event record with the directory, so
// the link hands those shared records around and copies them only when it writes them.
class ContainerManager {
 public:
  virtual ~ContainerManager() = default;
  virtual std::vector<std::shared_ptr<model::ContainerEventsInfo>> AllContainers() const = 0;
  // A copy of the directory's current record with the same ContainerID (or of the given one),
  // with its own PortMap. A null record gives "nil container".
  virtual base::Result<std::shared_ptr<model::ContainerEventsInfo>> CopyContainer(
      const std::shared_ptr<model::ContainerEventsInfo>& record) const = 0;
};

// The links' TLS details.
class CertManager {
 public:
  virtual ~CertManager() = default;
  virtual std::vector<std::shared_ptr<model::TLSInfo>> GetAll() const = 0;
};

}  // namespace tollgate::stavik
