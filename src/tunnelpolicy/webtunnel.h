// The internal web tunnel's records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/messages.h"
#include "model/service.h"

namespace tollgate::tunnelpolicy {

// Declares the builders of the web tunnel's service document and policy record, which fill in
// values and apply nothing, along with constants used in those records and in the attachment.
inline constexpr const char* kWebTunnelAPIVersion = "rbac.tollgate.internal/v1";
inline constexpr const char* kWebTunnelAttacher = "webtunnel@tollgate.internal";
inline constexpr const char* kWebTunnelDomainSuffix = "tollgate";

// "*.<org>.<suffix>": the web tunnel's TLS and certificate name.
std::string WebTunnelDomainName(const std::string& org_name);
// The port is the local one that traffic is forwarded to, not the public 443.
std::shared_ptr<model::service::Info> WebTunnelServiceDocument(const std::string& cluster,
                                                               const std::string& org_name,
                                                               int64_t port);
// Takes the creation time in nanoseconds.
std::shared_ptr<model::SecurityPoliciesInfo> WebTunnelPolicyRecord(int64_t now_ns);

}  // namespace tollgate::tunnelpolicy
