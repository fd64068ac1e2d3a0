// Which registered service a filed container belongs to: its service-name labels, its
// container metadata and, through the metadata handling, its server certificate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "model/emit_events.h"
#include "model/messages.h"
#include "model/service.h"
#include "topology/container_map.h"

namespace tollgate::topology {

using model::EmitEventsFlag;

// The registered-service directory's answer to which service a container belongs to (the
// first service whose backend matches one of the container's host port bindings).
class ContainerMatcher {
 public:
  virtual ~ContainerMatcher() = default;
  virtual base::Result<std::shared_ptr<const model::service::Info>> ContainerMatches(
      const std::string& container_id) const = 0;
};

// The answer while no registered-service directory implements the matching: no service
// claims any container.
class NoContainerMatches : public ContainerMatcher {
 public:
  base::Result<std::shared_ptr<const model::service::Info>> ContainerMatches(
      const std::string&) const override {
    return base::Fail("no match");
  }
};

class ServiceAssignment {
 public:
  struct Deps {
    NamespaceContainerMap& containers;
    const ContainerMatcher& matcher;
    // Reports a container to Stavik (SendContainerEventsInfo).
    std::function<base::Task<void>(EventPtr)> send_container;
    // Files metadata, requests the server certificates, announces policies and roles
    // (handleContainerMDs).
    std::function<base::Task<void>(std::vector<std::shared_ptr<model::ContainerMDInfo>>,
                                   EmitEventsFlag)>
        handle_mds;
    // Drops the container's server entry at the access proxy.
    std::function<base::Task<void>(model::ContainerEventsInfo)> delete_proxy_server;
  };

  explicit ServiceAssignment(Deps deps) : d_(std::move(deps)) {}

  base::Task<void> AssignService(ContainerPtr c, EmitEventsFlag flag);
  // The container's service name; on an error the container has no service attached.
  base::Task<base::Result<std::string>> assignServicefromRegisteredServices(ContainerPtr c);
  base::Task<void> generateContainerMD(ContainerPtr c, std::string service_name,
                                       EmitEventsFlag flag);

 private:
  Deps d_;
};

}  // namespace tollgate::topology
