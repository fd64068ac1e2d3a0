// The container directory as the handlers and the controller link see it. The topology
// subsystem keeps the directory; start-up hands it to the others through these interfaces.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/messages.h"
#include "model/role.h"

namespace tollgate::model {

// A server certificate request made for a container filed under a registered service. An
// empty request means making it failed (the directory logged why).
struct ServiceCSRRequest {
  std::string container_id;
  std::string service_id;
  std::string service_name;
  std::string csr;
  std::string key;  // secret: never log it
};

class ContainerDirectory {
 public:
  virtual ~ContainerDirectory() = default;
  virtual std::vector<std::string> ContainerIDsByServiceID(const std::string& service_id) const = 0;
  // A copy of the container's event record, read under the record's lock; nothing when the
  // directory does not know the container.
  virtual std::optional<ContainerEventsInfo> ContainerByID(const std::string& id) const = 0;
  // The agent's own container ID, empty when unknown.
  virtual std::string OwnContainerID() const = 0;
  virtual void Del(const std::string& id) = 0;
  // Files the metadata; returns one server request per record that names a service and whose
  // container is known, in list order (empty while the cluster name is unknown).
  virtual std::vector<ServiceCSRRequest> AddContainerMDs(
      std::vector<std::shared_ptr<ContainerMDInfo>> mds) = 0;
  // The IDs of the containers (engine and process containers, not service endpoints) that the
  // role document names.
  virtual std::vector<std::string> FilterRole(const role::Info& role) const = 0;
  // The addresses under which the access proxy knows the container's certificates.
  virtual std::vector<std::string> IPsForProxy(const std::string& id) const = 0;
};

// The container directory. A container record shares its event record with the directory, so
// the link hands those shared records around and copies them only when it writes them.
class ContainerManager {
 public:
  virtual ~ContainerManager() = default;
  virtual std::vector<std::shared_ptr<ContainerEventsInfo>> AllContainers() const = 0;
  // A copy of the directory's current record with the same ContainerID (or of the given one),
  // with its own PortMap. A null record gives "nil container".
  virtual base::Result<std::shared_ptr<ContainerEventsInfo>> CopyContainer(
      const std::shared_ptr<ContainerEventsInfo>& record) const = 0;
};

}  // namespace tollgate::model
