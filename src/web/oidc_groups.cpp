// The pieces of the token checks that need no request: the identity provider's groups of a
// user, the userinfo endpoint and the roles records.
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/http.h"
#include "base/log.h"
#include "model/login_claims.h"
#include "web/oidc_handler.h"
#include "web/oidc_userinfo.h"

namespace tollgate::web {

namespace log = base::log;
using base::Fail;
using base::Failf;

namespace {

// Applies the limits shared by provider calls. The connect timeout is lowered to the overall one
// when that is shorter, so connecting cannot outlast the request, and an answer may hold at most 1
// << 20 = 1,048,576 bytes.
base::HttpRequest providerRequest(std::string url, const KeySetFetch& fetch) {
  base::HttpRequest req;
  req.url = std::move(url);
  req.timeout = fetch.timeout;
  req.connect_timeout = std::min(req.connect_timeout, fetch.timeout);
  req.ca_file = fetch.caFile;
  req.max_body_bytes = 1 << 20;
  return req;
}

}  // namespace

// Takes its arguments by value so that they live in the coroutine across the await. The failure
// kind next to the error lets a caller tell a refusal from an outage or an answer without groups.
Task<UserInfoAnswer> userInfo(std::string url, std::string access_token, KeySetFetch fetch) {
  if (url.empty() || access_token.empty()) {
    co_return UserInfoAnswer{Fail("invalid params"), UserInfoFailure::kOther};
  }
  base::HttpRequest req = providerRequest(std::move(url), fetch);
  req.headers.emplace_back("Authorization", "Bearer " + access_token);
  auto resp = co_await base::HttpDoAsync(std::move(req));
  // No answer in time is no verdict on the user: the groups remembered for the token may be
  // stale or granted by a provider that has since refused them, so sign-on fails.
  if (!resp) co_return UserInfoAnswer{std::unexpected(resp.error()), UserInfoFailure::kOther};
  // Must come before the general status test, which would otherwise report a refused token as
  // kUnavailable.
  if (resp->status == 401 || resp->status == 403) {
    co_return UserInfoAnswer{Failf("userinfo refused the access token: status {}", resp->status),
                             UserInfoFailure::kRefused};
  }
  if (resp->status < 200 || resp->status > 299) {
    co_return UserInfoAnswer{Fail("bad status code"), UserInfoFailure::kUnavailable};
  }
  auto body = nlohmann::json::parse(resp->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    co_return UserInfoAnswer{Fail("userinfo answer is not a JSON object"), UserInfoFailure::kOther};
  }
  auto it = body.find("groups");
  // "groups": "admins" is not an array and ends as kNoGroups. An empty array is a success with no
  // groups.
  if (it == body.end() || !it->is_array()) {
    co_return UserInfoAnswer{Fail("key is not present in claims"), UserInfoFailure::kNoGroups};
  }
  std::vector<std::string> groups;
  for (const auto& g : *it) {
    // Entries of other types are skipped without an error: ["a", 7, "b"] gives a and b.
    if (g.is_string()) groups.push_back(g.get<std::string>());
  }
  co_return UserInfoAnswer{std::move(groups), UserInfoFailure::kNone};
}

std::string claimsText(const model::role::UserClaims& user, const model::role::DeviceClaims& dev) {
  // Placeholders are filled by position, so a claim added to the text needs its argument at the
  // same place in the list. The doubled braces print as single ones.
  return fmt::format(
      "user claims {{Name:{} Email:{} Phone:{} Groups:{}}}, device claims {{DeviceID:{} "
      "SerialNumber:{} DeviceOwnership:{} Platform:{} MDMPresent:{} IsStagedInstall:{} "
      "Unregistered:{}}}",
      user.Name, user.Email, user.Phone, base::GoValue(user.Groups), dev.DeviceID, dev.SerialNumber,
      dev.DeviceOwnership, dev.Platform, dev.MDMPresent, dev.IsStagedInstall, dev.Unregistered);
}

Task<Result<std::vector<std::string>>> getGroupsByUserInfo(std::string userinfo_url,
                                                           std::string access_token,
                                                           KeySetFetch fetch) {
  // Drops the failure kind and keeps the groups or the error; a caller that must know why it
  // failed uses userInfo itself.
  auto answer = co_await userInfo(std::move(userinfo_url), std::move(access_token), fetch);
  co_return std::move(answer.groups);
}

Result<model::TokenRoles> generateTokenRoles(std::string audience,
                                             const model::role::Records* roles, std::string state,
                                             std::string check_val,
                                             const model::role::UserClaims& user,
                                             const model::role::DeviceClaims& device,
                                             SystemTime token_expiry, SystemTime now) {
  // Missing records are an error rather than a token without roles.
  if (roles == nullptr) return Fail(std::string(kInvalidArgument));
  auto refs = roles->UserDeviceMatches(user, device);
  model::TokenRoles out;
  out.Audience = std::move(audience);
  out.RoleNames = std::move(refs.names);
  out.RoleIDs = std::move(refs.ids);
  out.RoleVersions = std::move(refs.versions);
  // Roles never outlive their token: one that expires before now + kTokenRolesLifetime sets the
  // earlier limit. The time comes in as an argument, so both expiries rest on the caller's clock
  // reading.
  out.RolesExpire = std::min(now + model::kTokenRolesLifetime, token_expiry);
  out.TokenExpires = token_expiry;
  out.state = std::move(state);
  out.checkVal = std::move(check_val);
  return out;
}

Result<model::TokenRoles> recomputeSimpleRolesFromLoginCertClaims(std::string_view claims,
                                                                  const model::role::Records* roles,
                                                                  const model::DeviceInfo* device,
                                                                  SystemTime now) {
  if (claims.empty() || roles == nullptr || device == nullptr) {
    return Fail(std::string(kInvalidArgument));
  }
  // The claims text is tested for its prefix and not read further; the user and device being
  // matched come from the device record.
  if (!claims.starts_with(model::kLoginClaimsPrefix)) {
    return Failf("invalid claims argument {}", claims);
  }
  // UserClaims holds a single address, so the record must name exactly one: with none there is no
  // user to match, and with several the choice would be arbitrary.
  if (device->Email.empty()) return Fail("empty email list");
  if (device->Email.size() > 1) return Fail("more than one email");
  // Name and phone are not filled from the device record, so they reach the role match with their
  // default values.
  model::role::UserClaims user;
  user.Email = device->Email[0];
  user.Groups = device->Groups;
  model::role::DeviceClaims dev;
  dev.DeviceID = device->DeviceID;
  dev.SerialNumber = device->SerialNumber;
  dev.DeviceOwnership = device->Ownership;
  dev.Platform = device->Platform;
  dev.MDMPresent = device->MDMPresent;
  log::Info("{}", claimsText(user, dev));
  auto refs = roles->UserDeviceMatches(user, dev);
  model::TokenRoles out;
  out.RoleNames = std::move(refs.names);
  out.RoleIDs = std::move(refs.ids);
  out.RoleVersions = std::move(refs.versions);
  // There is no ID token whose expiry could cap the roles, so both limits count from now.
  // Audience, state and checkVal keep their defaults.
  out.RolesExpire = now + model::kTokenRolesLifetime;
  out.TokenExpires = now + model::kLoginCertLifetime;
  return out;
}

Result<std::string> OIDCHandler::DeriveUserInfoEndPoint() const {
  const std::string trust_auth = OIDCClientInfo ? OIDCClientInfo->TrustAuth : std::string();
  // Cuts the last four characters and appends "userinfo": a path ending in "/v1/auth" becomes
  // "/v1/userinfo". The length alone is tested, not the ending, so the configured address must end
  // in a four-letter segment. Missing client info gives an empty text and fails here too.
  if (trust_auth.size() <= 4) return Fail("failed to derive userinfo endpoint");
  return trust_auth.substr(0, trust_auth.size() - 4) + "userinfo";
}

}  // namespace tollgate::web
