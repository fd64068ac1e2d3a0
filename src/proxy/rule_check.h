// Layer-7 judgement of authorized connections: whether the rules a connection was granted allow
// each action and resource of one parsed request, and whether an HTTP request is exempt from
// sign-on and policy by its service's exempted paths and patterns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/messages.h"
#include "model/policy.h"
#include "model/service.h"

namespace tollgate::proxy {

class OZKConn;

// One client request as the layer-7 parsers (HTTP front, Kafka relay) hand it to the rule check.
// Only the access kinds, resources, extra roles and trust scores count for the decision.
struct QueryRequestInfo {
  // The protocol's identifier of the request (a Kafka correlation ID); -1 when unknown.
  int64_t RequestID = -1;
  std::string QueryType;
  std::vector<std::string> QueryCRUDType;
  std::vector<std::string> QueryResources;
  // The request as received (a Kafka frame with its size prefix), shared with what the parser
  // decoded from it.
  std::shared_ptr<const std::vector<uint8_t>> Request;
  std::vector<std::string> ExtraRoles;
  std::vector<model::TrustScoreInfo> UserTrustScores;
  std::vector<model::TrustScoreInfo> DeviceTrustScores;
  std::vector<model::TrustScoreInfo> AppTrustScores;
  // The parser's own state for its later steps on this request; nobody else looks inside.
  std::shared_ptr<const void> Blob;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Refused resource -> reason; empty when the request may pass as a whole.
using RuleCheckResult = std::map<std::string, std::string>;

// `reason_not_allowed` is the condition that kept the connection from every grant (empty when
// none); it is the reason given when no rules were granted at all.
RuleCheckResult ServerRuleCheck(const OZKConn& conn, const std::vector<model::policy::Rules>& rules,
                                const QueryRequestInfo* request,
                                const std::string& reason_not_allowed,
                                const WallClock& now = std::chrono::system_clock::now);

// Whether one of the rule's "!" patterns denies the resource for the action.
bool ozkRuleForbidden(const std::string& action, const std::string& resource,
                      const model::policy::Rules& rule);

// Whether the rule allows the resource for the action, and otherwise why not.
std::pair<bool, std::string> ozkRuleOK(const std::string& connection_id, const std::string& action,
                                       const std::string& resource, const QueryRequestInfo& request,
                                       const model::policy::Rules& rule,
                                       const WallClock& now = std::chrono::system_clock::now);

// What the exemption check reads of one HTTP request.
struct ExemptRequest {
  std::string method;
  // The request target as received: origin form ("/a?b"), absolute form or "*".
  std::string target;
  // The host the request names (absolute-form target, else its Host header); may be empty.
  std::string host;
  // Views into the request's own header block, which outlives the check: a signed-in request
  // carries a trust cookie of some kilobytes that no exemption rule reads.
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  // The client's "ip:port".
  std::string remoteAddr;
  // The request came over TLS.
  bool tls = false;

  // The first value of the header, its name compared without regard to case; none when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

// The path of a request target as received, still escaped (no query, no fragment; the path of
// an absolute-form target); "*" for the asterisk form.
std::string EscapedPath(std::string_view target);

// The form exempted paths are matched on: percent-encoded unreserved characters decoded, then dot
// segments resolved. An error for a malformed escape, and for a path that hides a dot segment
// behind an encoded separator ("/public/..%2fadmin"): a back end that decodes separators before
// resolving dots would serve something else than the path suggests, so no exemption may rest on
// such a path.
base::Result<std::string> NormalizePath(std::string_view escaped_path);

// `svc` is the connection's service record (none when unknown). The reason is "exempted paths",
// "exempted patterns", or empty when the request is not exempt.
std::pair<bool, std::string> ExemptPathsPatternCheck(const OZKConn& conn,
                                                     const model::service::Info* svc,
                                                     const ExemptRequest& request);

bool pathWildCardMatch(std::string_view path, std::string_view pattern);
bool hostnameWildcardMatch(std::string_view host, std::string_view pattern);

struct WebOrigin {
  std::string scheme;
  std::string host;
  std::string port;
};

bool webOriginMatch(const WebOrigin& origin, std::string_view entry);
// `failed`: the origin could not be derived; only a list whose first entry is "*" matches it.
bool webOriginMatchAnyInList(const WebOrigin& origin, const std::vector<std::string>& list,
                             bool failed);
base::Result<WebOrigin> extractWebOriginFromRequest(const ExemptRequest& request);
base::Result<WebOrigin> extractWebOriginFromOriginHdr(const ExemptRequest& request);

bool hostsMatchAny(const std::string& connection_id, const ExemptRequest& request,
                   const std::vector<model::service::Host>& hosts);
bool sourceCIDRMatchAny(const std::string& remote_addr, const std::vector<std::string>& cidrs);
bool methodMatchAny(const std::string& method, const std::vector<std::string>& methods);
bool headersMatchAll(const ExemptRequest& request, const std::vector<std::string>& headers);
// `path` is the normalised path.
bool exemptedPatternsCheck(const std::string& connection_id, const ExemptRequest& request,
                           const std::string& path,
                           const std::vector<model::service::Pattern>& patterns);

}  // namespace tollgate::proxy
