// Delete orders from Stavik, and the clean-up of a registered service that goes away.
#pragma once

#include <memory>
#include <string>

#include "base/task.h"
#include "stavik/security_context.h"

namespace tollgate::stavik {

base::Task<void> processSecurityDelete(
    SecurityContext& ctx, std::shared_ptr<const model::SecurityDeleteMessageInfo> order);

// True when the service was known as a fronted service or as one the agent reaches as a
// client.
base::Task<bool> cleanupServiceDetails(SecurityContext& ctx, std::string service_id);

}  // namespace tollgate::stavik
