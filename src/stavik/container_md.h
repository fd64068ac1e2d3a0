// Container metadata: which registered service a container, process or service endpoint
// belongs to. Filing it requests the container's server certificate, announces the policies
// attached to its service and assigns its roles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "model/emit_events.h"
#include "model/messages.h"
#include "model/policy_attach.h"
#include "stavik/cert_requests.h"
#include "stavik/roles.h"
#include "stavik/security_deps.h"
#include "stavik/security_events.h"

namespace tollgate::stavik {

using model::EmitEventsFlag;

struct ContainerMDDeps {
  model::ContainerDirectory& containers;
  CertRequests& certs;
  model::AttachPolicyMapInfo& attachments;
  SecurityEvents& events;
  StavikRoles& roles;
};

base::Task<void> handleContainerMDs(ContainerMDDeps& deps,
                                    std::vector<std::shared_ptr<model::ContainerMDInfo>> mds,
                                    EmitEventsFlag flag);

}  // namespace tollgate::stavik
