// OIDC sign-on of one request to a hosted web service: the relying party that recognises a
// signed-in browser by its trust cookie (or a CORS client by its token headers), serves the
// identity provider's callback on the service's own host, and sends everybody else to the
// provider. The agent keeps no sign-on state: the browser holds the nonce, return-path and trust
// cookies, and the process-wide caches only save work.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "model/messages.h"
#include "model/oidc.h"
#include "model/role.h"
#include "model/service_url.h"
#include "model/token_cache.h"
#include "proxy/l7_conn.h"
#include "web/access_log.h"
#include "web/cookies.h"
#include "web/oidc_form.h"
#include "web/server.h"
#include "web/svc_headers.h"
#include "web/trust.h"

namespace tollgate::model {
class TrustScoreMap;
}
namespace tollgate::proxy {
struct QueryRequestInfo;
}

namespace tollgate::web {

class PolicyHandler;

inline constexpr std::string_view kNoCacheValue = "no-cache, no-store, max-age=0, must-revalidate";
inline constexpr std::string_view kTrustHeader = "X-Ozk-Trust";

// Agent settings sign-on reads; the same for every connection.
struct OIDCSettings {
  // debugging.code_flow: the authorisation-code flow; off: the implicit flow.
  bool codeFlow = true;
  // hosted_web_services.disable_hsts.
  bool disableHSTS = false;
  // Every exchange with the identity provider (key set, userinfo, token endpoint) is bounded by
  // this, so a provider that never answers cannot hold a connection's server; its roots too.
  KeySetFetch provider;
  // The providers' key sets, process-wide; null: each signature check downloads its set.
  KeySetCache* keySets = nullptr;
  // The process-wide caches; null: none (every presentation is validated afresh).
  model::TokenRolesCache* tokenRoles = nullptr;
  model::TokenGroupCache* tokenGroups = nullptr;
  // "Now" for expiry checks; empty: the system clock.
  model::WallClock now;
};

// What a token check found: the roles record (none for a callback's validation, which runs
// without userinfo) and the device information made from the token.
struct TokenCheck {
  model::TokenRolesPtr roles;
  model::DeviceInfoPtr device;
};

// What sign-on of one request gives. When signedIn is false the handler has written the whole
// response; when true it has written nothing and may have set the request's service headers.
struct OIDCResult {
  model::TokenRolesPtr roles;
  model::DeviceInfoPtr device;
  bool signedIn = false;
};

class OIDCHandler {
 public:
  // None when the connection, the service document or the client settings are missing, or when
  // a callback URL does not parse (logged with the parse error).
  static std::unique_ptr<OIDCHandler> NewOIDCHandler(
      proxy::L7ConnPtr conn, std::shared_ptr<const model::service::Info> svc,
      std::shared_ptr<const model::service::OIDCClientInfo> oidc, const model::role::Records* roles,
      bool persist_cookie, const OIDCSettings& settings);

  // Settles the request's host, then serves the callback, checks CORS tokens and trust cookies,
  // or redirects to the identity provider.
  Task<OIDCResult> ServeHTTP(ResponseWriter& w, Request& r);

  // Nonce and return-path cookies, then 302 to the provider's authorisation URL; or the
  // short-circuit answers (no callback URL matched, API path, well-known files).
  Task<void> handleNoTrustCookie(ResponseWriter& w, Request& r);

  // Header tokens of a CORS client ("Bearer " already taken off): userinfo on, nonce check off.
  Task<Result<TokenCheck>> handleCheckToken(std::string id_token, std::string access_token);
  // One "ozk_trust" cookie value: userinfo on, nonce check on. The value is read, not kept: it
  // must outlive the check.
  Task<Result<TokenCheck>> handleCheckTrustCookie(std::string_view cookie_value);
  // Signature, claims, nonce (when check_nonce) and, with use_userinfo, groups and roles. A
  // "claims." text is a login certificate's claims and is matched without any token check.
  Task<Result<TokenCheck>> validateTokenGetRolesFromClaims(std::string id_token, std::string state,
                                                           std::string check_val, bool use_userinfo,
                                                           bool check_nonce,
                                                           std::string access_token);
  // The roles of a token whose cached roles have aged, from its claims and the groups remembered
  // in its device information; no network exchange.
  Result<model::TokenRoles> recomputeRolesFromClaims(std::string_view id_token,
                                                     std::string_view state,
                                                     std::string_view check_val,
                                                     const model::DeviceInfo* device);
  // trust_auth without its last 4 characters, then "userinfo" / "token".
  Result<std::string> DeriveUserInfoEndPoint() const;
  Result<std::string> DeriveTokenEndPoint() const;

  // The identity provider's callback: the authorisation code exchanged at the token endpoint.
  Task<void> handleCodeFlowTrustCB(ResponseWriter& w, Request& r);
  // The implicit flow: the page that sends the URL fragment back, or handleTrustCBHeader.
  Task<void> handleTrustCB(ResponseWriter& w, Request& r);
  Task<void> handleTrustCBHeader(ResponseWriter& w, Request& r, std::string value);
  // Where the browser goes after sign-on (empty when no target can be built); sends the removal
  // of the return-path cookie it read.
  std::string constructRedirectPath(ResponseWriter& w, const Request& r, std::string_view nonce,
                                    std::string_view state);

  // The time expiry checks use.
  SystemTime Now() const;

  std::string ConnectionID;
  proxy::L7ConnPtr OZKc;
  std::shared_ptr<const model::service::Info> SvcInfo;
  std::shared_ptr<const model::service::OIDCClientInfo> OIDCClientInfo;
  // trust_cb first, then every trust_callbacks value.
  std::vector<model::service::URL> TrustCBURLs;
  const model::role::Records* RoleMap = nullptr;
  model::TokenRolesCache* TokenRoles = nullptr;
  model::TokenGroupCache* TokenGroups = nullptr;
  // The first callback URL whose host matches the request's, as configured ("*." kept).
  std::optional<model::service::URL> RedirectURLWildcard;
  // That URL with the request's host (and port, when the request named one): the redirect_uri.
  std::optional<model::service::URL> RedirectURL;
  bool PersistCookie = false;
  OIDCSettings Settings;

  // The request's host and port as ServeHTTP settled them.
  std::string host;
  std::string port;

 private:
  // The request's host and port, and the callback URL that serves it (host, port,
  // RedirectURLWildcard, RedirectURL); whether the answer carries HSTS.
  bool settleHost(const Request& r);
  // The CORS client's ID and access tokens, from the request's headers or the connection: none
  // when the two are not both there (the trust cookies decide), else the result of their check
  // (a failure has sent the client to the provider).
  Task<std::optional<OIDCResult>> signInByTokenHeaders(ResponseWriter& w, Request& r);
  // The first valid trust cookie of the request's signs the user in; without one, every trust
  // cookie is removed and the client sent to the provider. The first cookie is known not to be
  // the one remembered.
  Task<OIDCResult> signInByTrustCookies(ResponseWriter& w, Request& r,
                                        const std::vector<std::string_view>& cookies);
  // The user of a valid trust cookie, with the service's headers set on the request.
  OIDCResult signedInByCookie(Request& r, std::string_view cookie, const TokenCheck& checked);
  // The Host header that host, port and the redirect URLs were settled from, with the service
  // and HSTS answer of that request: a handler kept with its connection serves the next request
  // naming the same host without settling it again. Empty: nothing settled.
  struct Settled {
    std::string hostHeader;
    const model::service::Info* svc = nullptr;
    bool hsts = false;
  };
  Settled settled_;
  // The last request's target as split, for the connection's next request naming the same one.
  form::TargetMemo split_;
  // The last trust cookie this handler found valid, by its exact bytes, with what the roles
  // cache answered for it and the cache's generation before that look-up: while the cache has
  // not changed since, the same cookie finds the same entry, and only its expiry is checked
  // again.
  struct LastTrust {
    std::string cookie;
    model::TokenRolesPtr roles;
    model::DeviceInfoPtr device;
    const model::TokenRolesCache* cache = nullptr;
    uint64_t generation = 0;
  };
  LastTrust lastTrust_;
  // The service's header templates made ready, with the service they were made for (held, so
  // that the map they came from stays the one this handler serves).
  std::shared_ptr<const SvcHeaderPlan> headerPlan_;
  std::shared_ptr<const model::service::Info> headerPlanSvc_;
  const SvcHeaderPlan& headerPlan();
  // The trust cookie road's header values, kept for the connection's next request.
  SvcHeaderMemo headerValues_;
  // The parts of the connection's server name, which the TLS handshake fixed, for the plan's
  // headers: asked of the connection once, when a plan first prints them.
  std::optional<proxy::NameParts> nameParts_;
  const proxy::NameParts& nameParts(const SvcHeaderPlan& plan);
  // handleCheckTrustCookie in two steps, the first without a task: the cookie found valid last,
  // while the roles cache has not changed and neither expiry has passed (the usual request of a
  // signed-in user), else none, and the rest of the check.
  std::optional<TokenCheck> rememberedTrustCookie(std::string_view cookie_value);
  Task<Result<TokenCheck>> checkTrustCookieAfresh(std::string_view cookie_value);
  // The request's trust cookies in the order sent, as views into its header. The request's one
  // Cookie field as the last request carried it and where its trust cookies lay in it: the
  // same field (some kilobytes of it the trust cookie) is compared instead of parsed again.
  void trustCookies(const http::fields& h, std::vector<std::string_view>& out);
  struct CookiesAt {
    std::string field;
    std::vector<std::pair<size_t, size_t>> at;  // offset and size of each trust cookie's value
    bool valid = false;
  };
  CookiesAt cookiesAt_;
};

// Whether the callback URL's host (without port) is `host`, or is "*." + the rest of a host with
// the same number of labels (more than one). Exact, case included.
bool isOIDCRedirectHost(std::string_view host, const model::service::URL& callback);

// Whether a return path put behind "scheme://host" keeps the browser on that host: a path that
// begins with one "/", which no browser reads as "//".
bool isSameHostReturnPath(std::string_view path);

// The roles record of matched claims: RolesExpire the earlier of now + 300 s and the expiry.
// "invalid argument" without a role table.
Result<model::TokenRoles> generateTokenRoles(std::string audience,
                                             const model::role::Records* roles, std::string state,
                                             std::string check_val,
                                             const model::role::UserClaims& user,
                                             const model::role::DeviceClaims& device,
                                             SystemTime token_expiry,
                                             SystemTime now = std::chrono::system_clock::now());
// Roles of a login certificate's claims from the groups remembered in its device information.
Result<model::TokenRoles> recomputeSimpleRolesFromLoginCertClaims(
    std::string_view claims, const model::role::Records* roles, const model::DeviceInfo* device,
    SystemTime now = std::chrono::system_clock::now());
// The "groups" array of the userinfo answer: "invalid params", "bad status code", "key is not
// present in claims", or the transport, body and JSON errors.
Task<Result<std::vector<std::string>>> getGroupsByUserInfo(std::string userinfo_url,
                                                           std::string access_token,
                                                           KeySetFetch fetch = {});

// After sign-on: the signed-in user's access-log line (made from the request's first line, in
// its place), trust scores into the request record and the token's roles into its extra roles.
// The time of the sign-on, which the request's trust record (SignedInTrust) is made with; "OIDC
// handler not forwarding request" when the user is not signed in (sign-on has answered).
Result<SystemTime> postOIDC(PolicyHandler& h, const model::DeviceInfo* device,
                            const model::TokenRoles* roles, bool signed_in,
                            proxy::QueryRequestInfo& query, std::string_view service_id,
                            std::string_view method, l7Log& first);

}  // namespace tollgate::web
