// Policy and attachment messages from Stavik: single messages, the end-of-transaction sweeps
// and the fail-open switch to permissive.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "stavik/security_context.h"

namespace tollgate::stavik {

using PolicyPtr = std::shared_ptr<const model::SecurityPoliciesInfo>;
using AttachPtr = std::shared_ptr<const model::SecurityAttachPolicyInfo>;

base::Task<void> processSecurityPolicy(SecurityContext& ctx, PolicyPtr policy);
void processSecurityAttachPolicy(SecurityContext& ctx, AttachPtr attachment);
base::Task<void> EndTransactionPolicyMap(SecurityContext& ctx, std::vector<PolicyPtr> policies);
base::Task<void> EndTransactionAttachPolicyMap(SecurityContext& ctx,
                                               std::vector<AttachPtr> attachments);
void SetAllPoliciesToPermissive(SecurityContext& ctx);
base::Task<void> sendProxyServerDeletePolicy(SecurityContext& ctx, std::string policy_id);

}  // namespace tollgate::stavik
