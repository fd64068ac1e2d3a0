#include "stavik/container_md.h"

#include <fmt/format.h>

#include "base/log.h"

namespace tollgate::stavik {

namespace log = base::log;

base::Task<void> handleContainerMDs(ContainerMDDeps& deps,
                                    std::vector<std::shared_ptr<model::ContainerMDInfo>> mds,
                                    EmitEventsFlag flag) {
  std::vector<model::ServiceCSRRequest> requests = deps.containers.AddContainerMDs(std::move(mds));

  // Every server request of the list goes out before any announcement or role assignment.
  for (const auto& r : requests) {
    // A request the directory failed to make is refused here ("invalid arg"); nothing stays
    // pending for that container.
    (void)co_await deps.certs.sendServerCSR(r.container_id, r.service_id, r.service_name, r.csr,
                                            r.key);
  }

  for (const auto& r : requests) {
    auto container = deps.containers.ContainerByID(r.container_id);
    if (!container) {
      log::Warn("PCTRL no match for container ID={}", r.container_id);
      continue;
    }
    auto policies = deps.attachments.Policies(r.service_id);
    for (size_t i = 0; i < policies.PolicyIDs.size(); ++i) {
      bool enforcing = i < policies.Enforcing.size() && policies.Enforcing[i];
      int64_t version = i < policies.Versions.size() ? policies.Versions[i] : 0;
      log::Info("PCTRL container ID={} is service ID={} attached to policy ID={} enforcing mode={}",
                r.container_id, r.service_id, policies.PolicyIDs[i], enforcing);
      if (flag == EmitEventsFlag::kEnabled) {
        deps.events.EventPolicyAttach(policies.PolicyIDs[i], version, r.service_id, enforcing,
                                      &*container);
      }
    }
    auto record = std::make_shared<const model::ContainerEventsInfo>(std::move(*container));
    co_await deps.roles.AssignRoles(record, true);
  }
}

}  // namespace tollgate::stavik
