// ID-token validation of the sign-on: a presented token (trust cookie or CORS headers) checked
// against the identity provider's keys, this service's client, the sign-on attempt and the
// provider's groups, and turned into roles that the process-wide cache keeps.
#include <openssl/x509v3.h>

#include <algorithm>

#include "base/gotime.h"
#include "base/log.h"
#include "base/x509_names.h"
#include "model/login_claims.h"
#include "model/token.h"
#include "web/noncemgr.h"
#include "web/oidc_handler.h"
#include "web/oidc_userinfo.h"

namespace tollgate::web {

namespace log = base::log;
using base::Fail;
using base::Failf;

namespace {

std::string timeText(SystemTime t) {
  std::string s = base::Time::FromSystem(t).UTC().RFC3339Nano();
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  if (auto at = s.find('T'); at != std::string::npos) s[at] = ' ';
  return s + " +0000 UTC";
}

// The "claims." DNS names of a certificate.
std::vector<std::string> claimsNames(X509* cert) {
  std::vector<std::string> out = base::CertDNSNames(cert);
  std::erase_if(
      out, [](const std::string& name) { return !name.starts_with(model::kLoginClaimsPrefix); });
  return out;
}

model::DeviceInfo deviceOf(const model::service::TokenClaims& c,
                           const std::vector<std::string>& groups) {
  model::DeviceInfo d;
  d.DeviceID = c.device.DeviceID;
  d.SerialNumber = c.device.SerialNumber;
  d.Platform = c.device.Platform;
  d.Ownership = c.device.DeviceOwnership;
  d.MDMPresent = c.device.MDMPresent;
  if (!c.user.Email.empty()) d.Email = {c.user.Email};
  d.Groups = groups;
  return d;
}

}  // namespace

Task<Result<TokenCheck>> OIDCHandler::validateTokenGetRolesFromClaims(
    std::string id_token, std::string state, std::string check_val, bool use_userinfo,
    bool check_nonce, std::string access_token) {
  if (id_token.empty() || RoleMap == nullptr) co_return Fail(std::string(kInvalidArgument));
  const SystemTime now = Now();
  if (id_token.starts_with(model::kLoginClaimsPrefix)) {
    // A login certificate's claims carry no signature of their own: they count only as the
    // claims of the certificate this connection verified.
    const auto names = claimsNames(OZKc ? OZKc->GetClientCertificate() : nullptr);
    if (std::find(names.begin(), names.end(), id_token) == names.end()) {
      co_return Fail("bad token: claims of no certificate of this connection");
    }
    auto found = model::SimpleRolesFromLoginCertClaims(id_token, RoleMap, [now] { return now; });
    if (!found.status) co_return std::unexpected(found.status.error());
    co_return TokenCheck{found.roles, found.device};
  }
  if (check_nonce && (state.empty() || check_val.empty())) {
    co_return Fail(std::string(kInvalidArgument));
  }
  if (!OIDCClientInfo) co_return Fail(std::string(kInvalidArgument));
  if (auto st = co_await VerifyTokenSignature(id_token, OIDCClientInfo->TrustAuth,
                                              Settings.provider, Settings.keySets);
      !st) {
    co_return std::unexpected(st.error());
  }
  auto token = model::service::ParseToken(id_token);
  if (!token) co_return std::unexpected(token.error());
  auto claims = model::service::TokenGetClaims(*token, now);
  if (!claims) co_return std::unexpected(claims.error());
  const SystemTime expiry = claims->expiry.ToSystem();
  if (now > expiry) co_return Failf("expired token {}", timeText(expiry));
  // The token must have been issued to this very client: an audience that merely ends with the
  // client ID is another client's.
  if (claims->audience != OIDCClientInfo->ClientID) co_return Fail("invalid audience");
  if (check_nonce && !noncemgr::RawValidate(check_val, claims->nonce + state)) {
    co_return Fail("nonce does not match state");
  }
  if (!use_userinfo) co_return TokenCheck{};
  if (access_token.empty()) co_return Fail("invalid argument, accessToken");
  auto url = DeriveUserInfoEndPoint();
  if (!url) co_return std::unexpected(url.error());

  std::vector<std::string> groups;
  auto answer = co_await userInfo(*url, access_token, Settings.provider);
  switch (answer.failure) {
    case UserInfoFailure::kNone:
      groups = std::move(*answer.groups);
      break;
    case UserInfoFailure::kUnavailable:
      log::Info("PROXY [{}] userinfo endpoint is down or not responding", ConnectionID);
      if (TokenGroups != nullptr) {
        if (auto cached = TokenGroups->Lookup(access_token)) groups = cached->Groups;
      }
      break;
    case UserInfoFailure::kNoGroups:
      log::Info("PROXY [{}] no groups claim in userinfo endpoint response", ConnectionID);
      break;
    case UserInfoFailure::kRefused:
    case UserInfoFailure::kOther:
      co_return std::unexpected(answer.groups.error());
  }
  if (TokenGroups != nullptr) TokenGroups->Insert(access_token, model::TokenGroups{groups, {}});

  claims->user.Groups = groups;
  auto device = std::make_shared<const model::DeviceInfo>(deviceOf(*claims, groups));
  log::Info("{}", claimsText(claims->user, claims->device));
  auto roles = generateTokenRoles(claims->audience, RoleMap, std::move(state), std::move(check_val),
                                  claims->user, claims->device, expiry, now);
  if (!roles) co_return std::unexpected(roles.error());
  co_return TokenCheck{std::make_shared<const model::TokenRoles>(std::move(*roles)),
                       std::move(device)};
}

Result<model::TokenRoles> OIDCHandler::recomputeRolesFromClaims(std::string_view id_token,
                                                                std::string_view state,
                                                                std::string_view check_val,
                                                                const model::DeviceInfo* device) {
  if (id_token.empty() || device == nullptr || RoleMap == nullptr) {
    return Fail(std::string(kInvalidArgument));
  }
  const SystemTime now = Now();
  if (id_token.starts_with(model::kLoginClaimsPrefix)) {
    return recomputeSimpleRolesFromLoginCertClaims(id_token, RoleMap, device, now);
  }
  auto token = model::service::ParseToken(id_token);
  if (!token) return std::unexpected(token.error());
  auto claims = model::service::TokenGetClaims(*token, now);
  if (!claims) return std::unexpected(claims.error());
  const SystemTime expiry = claims->expiry.ToSystem();
  if (now > expiry) return Failf("expired token {}", timeText(expiry));
  claims->user.Groups = device->Groups;
  log::Info("{}", claimsText(claims->user, claims->device));
  return generateTokenRoles(claims->audience, RoleMap, std::string(state), std::string(check_val),
                            claims->user, claims->device, expiry, now);
}

namespace {

// What a presentation brought: the ID token, and for a trust cookie the sign-on attempt's state
// and check value and the access token. Views into texts that outlive the check: a trust cookie
// is some kilobytes and comes with every request, and a cached answer needs no copy of it.
struct Presented {
  std::string_view idToken;
  std::string_view state;
  std::string_view checkVal;
  std::string_view accessToken;
  bool cookie = false;
};

}  // namespace

// The roles of a presented token: the cached ones while they are fresh and were found for this
// service's client (and, for a trust cookie, for the same sign-on attempt); else validated anew.
static Task<Result<TokenCheck>> checkPresented(OIDCHandler& h, Presented p) {
  const bool login_claims = p.idToken.starts_with(model::kLoginClaimsPrefix);
  if (login_claims) {
    const auto names = claimsNames(h.OZKc ? h.OZKc->GetClientCertificate() : nullptr);
    if (std::find(names.begin(), names.end(), p.idToken) == names.end()) {
      co_return Fail("bad token: claims of no certificate of this connection");
    }
  }
  static const std::string kNoClient;
  const std::string& client_id = h.OIDCClientInfo ? h.OIDCClientInfo->ClientID : kNoClient;
  model::TokenRolesPtr roles;
  model::DeviceInfoPtr device;
  if (h.TokenRoles != nullptr) std::tie(roles, device) = h.TokenRoles->Lookup(p.idToken);
  const bool usable =
      roles != nullptr &&
      (login_claims || (roles->Audience == client_id &&
                        (!p.cookie || (roles->state == p.state && roles->checkVal == p.checkVal))));
  if (!usable) {
    log::Info("PROXY [{}] token roles cache miss", h.ConnectionID);
    auto check = co_await h.validateTokenGetRolesFromClaims(
        std::string(p.idToken), std::string(p.state), std::string(p.checkVal), true, p.cookie,
        std::string(p.accessToken));
    if (!check) co_return std::unexpected(check.error());
    if (!check->roles) co_return Fail(std::string(kInvalidArgument));
    device = check->device;
    roles = check->roles;
    if (h.TokenRoles != nullptr) {
      roles = h.TokenRoles->Insert(std::string(p.idToken), *roles, device);
    }
  }
  const SystemTime now = h.Now();
  if (now > roles->TokenExpires) co_return Failf("expired token {}", timeText(roles->TokenExpires));
  if (now > roles->RolesExpire) {
    log::Info("PROXY [{}] refresh token roles", h.ConnectionID);
    auto fresh = h.recomputeRolesFromClaims(p.idToken, p.state, p.checkVal, device.get());
    if (!fresh) co_return std::unexpected(fresh.error());
    if (h.TokenRoles != nullptr) {
      roles = h.TokenRoles->Insert(std::string(p.idToken), std::move(*fresh), device);
    } else {
      roles = std::make_shared<const model::TokenRoles>(std::move(*fresh));
    }
  }
  co_return TokenCheck{roles, device};
}

Task<Result<TokenCheck>> OIDCHandler::handleCheckToken(std::string id_token,
                                                       std::string access_token) {
  // The parameters live in this frame while the check runs.
  Presented p;
  p.idToken = id_token;
  p.accessToken = access_token;
  co_return co_await checkPresented(*this, p);
}

Task<Result<TokenCheck>> OIDCHandler::handleCheckTrustCookie(std::string_view cookie_value) {
  if (auto remembered = rememberedTrustCookie(cookie_value)) co_return std::move(*remembered);
  co_return co_await checkTrustCookieAfresh(cookie_value);
}

std::optional<TokenCheck> OIDCHandler::rememberedTrustCookie(std::string_view cookie_value) {
  log::Info("PROXY [{}] found ozk_trust cookie", ConnectionID);
  const LastTrust& last = lastTrust_;
  if (TokenRoles != nullptr && last.roles && last.cache == TokenRoles &&
      last.generation == TokenRoles->Generation() && last.cookie == cookie_value) {
    // What checkPresented would find again; its expiry checks stay. Past either time, the whole
    // check runs and answers as it does.
    const SystemTime now = Now();
    if (!(now > last.roles->TokenExpires) && !(now > last.roles->RolesExpire)) {
      return TokenCheck{last.roles, last.device};
    }
  }
  return std::nullopt;
}

Task<Result<TokenCheck>> OIDCHandler::checkTrustCookieAfresh(std::string_view cookie_value) {
  LastTrust& last = lastTrust_;
  const uint64_t generation = TokenRoles != nullptr ? TokenRoles->Generation() : 0;
  auto parts = extractTokensAndStateFromCookie(cookie_value);
  if (!parts) co_return std::unexpected(parts.error());
  const Presented presented{parts->idToken, parts->state, parts->checkVal, parts->accessToken,
                            true};
  auto checked = co_await checkPresented(*this, presented);
  if (checked && TokenRoles != nullptr) {
    last.cookie.assign(cookie_value);
    last.roles = checked->roles;
    last.device = checked->device;
    last.cache = TokenRoles;
    last.generation = generation;
  } else {
    last.roles.reset();
  }
  co_return checked;
}

}  // namespace tollgate::web
