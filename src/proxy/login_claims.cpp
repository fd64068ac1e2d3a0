#include "proxy/login_claims.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"

namespace tollgate::proxy {

namespace log = base::log;

namespace {
constexpr std::string_view kClaimsPrefix = "claims.";
}

std::pair<TokenRolesPtr, DevicePtr> TokenRolesCache::Lookup(const std::string& key) const {
  std::shared_lock l(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) return {};
  return it->second;
}

void TokenRolesCache::Insert(const std::string& key, TokenRoles roles, DevicePtr device) {
  roles.RolesExpire = now_() + kRolesLifetime;
  auto rec = std::make_shared<const TokenRoles>(std::move(roles));
  std::unique_lock l(mu_);
  table_[key] = {std::move(rec), std::move(device)};
}

TokenRolesCache& ozkTokenRolesCache() {
  static auto* c = new TokenRolesCache;
  return *c;
}

base::Result<DerivedRoles> SimpleRolesFromLoginCertClaims(const std::string& claims,
                                                          const model::role::Records* records,
                                                          WallClock now) {
  if (claims.empty() || !records) return base::Fail("invalid argument");
  if (!claims.starts_with(kClaimsPrefix)) {
    return base::Fail(fmt::format("invalid claims argument {}", claims));
  }
  auto device = std::make_shared<model::DeviceInfo>();
  std::string encoded = claims.substr(kClaimsPrefix.size());
  log::Info("claims string {}", encoded);
  if (auto st = device->DecodeClaimsString(encoded); !st) return std::unexpected(st.error());
  log::Info("device info: {}", base::json::Marshal(*device));
  if (device->Email.empty()) return base::Fail("empty email list");
  if (device->Email.size() > 1) return base::Fail("more than one email");
  model::role::UserClaims user{device->Name, device->Email.front(), "", device->Groups};
  model::role::DeviceClaims dev{device->DeviceID,    device->SerialNumber, device->Ownership,
                                device->Platform,    device->MDMPresent,   device->IsStagedInstall,
                                device->Unregistered};
  log::Info("user claims {} {}, device claims {} {}", user.Name, user.Email, dev.DeviceID,
            dev.SerialNumber);
  DerivedRoles out;
  out.roles.roles = records->UserDeviceMatches(user, dev);
  auto t = now();
  out.roles.RolesExpire = t + kRolesLifetime;
  out.roles.TokenExpires = t + kTokenLifetime;
  out.device = std::move(device);
  return out;
}

std::function<base::Result<ClaimsRoles>(const std::string&)> LoginClaimsRoles(
    std::string cid, TokenRolesCache* cache, const model::role::Records* records, WallClock now) {
  return [cid, cache, records, now](const std::string& claims) -> base::Result<ClaimsRoles> {
    auto [roles, device] = cache->Lookup(claims);
    if (!roles) {
      log::Info("PROXY [{}] token roles cache miss", cid);
      auto got = SimpleRolesFromLoginCertClaims(claims, records, now);
      if (!got) return std::unexpected(got.error());
      cache->Insert(claims, got->roles, got->device);
      std::tie(roles, device) = cache->Lookup(claims);
    }
    ClaimsRoles out;
    if (device) out.device = std::make_shared<model::DeviceInfo>(*device);
    if (roles && now() > roles->RolesExpire) {
      log::Info("PROXY [{}] refresh token roles", cid);
      auto fresh = SimpleRolesFromLoginCertClaims(claims, records, now);
      if (!fresh) {
        // The device facts stay; the roles are gone until a derivation works again.
        log::Warn("PROXY [{}] Failed to refresh token roles: {}", cid, fresh.error().message());
        return out;
      }
      cache->Insert(claims, fresh->roles, fresh->device);
      std::tie(roles, device) = cache->Lookup(claims);
    }
    const auto& r = roles->roles;
    for (size_t i = 0; i < r.names.size(); ++i) {
      out.roles.push_back({r.names[i], i < r.versions.size() ? r.versions[i] : 0,
                           i < r.ids.size() ? r.ids[i] : ""});
    }
    return out;
  };
}

}  // namespace tollgate::proxy
