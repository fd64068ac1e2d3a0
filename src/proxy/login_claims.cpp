/*
 * Turns the claims text of a login certificate into roles and device facts, asking the cache
 * first. A miss and an expired entry go through the same derivation step, but they fail
 * differently: a miss returns the error, while a failed refresh succeeds with the device facts and
 * no roles. What was found is then copied into a result of the caller's own.
 */
#include "proxy/login_claims.h"

#include "base/log.h"
#include "model/login_claims.h"

namespace tollgate::proxy {

namespace log = base::log;

namespace {

struct Derived {
  model::TokenRolesPtr roles;
  model::DeviceInfoPtr device;
};

// Derives the claims' roles and files them; the filed record is the one used, so a concurrent
// InvalidateAll cannot leave the caller without it.
base::Result<Derived> derive(const std::string& claims, model::TokenRolesCache* cache,
                             const model::role::Records* records, const model::WallClock& now) {
  auto got = model::SimpleRolesFromLoginCertClaims(claims, records, now);
  if (!got.status) return std::unexpected(got.status.error());
  Derived out{got.roles, got.device};
  if (cache) out.roles = cache->Insert(claims, *got.roles, got.device);
  return out;
}

}  // namespace

// The returned function copies `cid` and `now` but holds `cache` and `records` as raw pointers, so
// both must outlive it.
std::function<base::Result<ClaimsRoles>(const std::string&)> LoginClaimsRoles(
    std::string cid, model::TokenRolesCache* cache, const model::role::Records* records,
    model::WallClock now) {
  return [cid, cache, records, now](const std::string& claims) -> base::Result<ClaimsRoles> {
    Derived found;
    // With a null cache `found` stays empty and the miss branch derives the roles.
    if (cache) std::tie(found.roles, found.device) = cache->Lookup(claims);
    if (!found.roles) {
      log::Info("PROXY [{}] token roles cache miss", cid);
      auto got = derive(claims, cache, records, now);
      if (!got) return std::unexpected(got.error());
      found = std::move(*got);
    } else if ((now ? now() : std::chrono::system_clock::now()) > found.roles->RolesExpire) {
      // The comparison is strict, so roles are still served at the exact instant of RolesExpire.
      log::Info("PROXY [{}] refresh token roles", cid);
      auto fresh = derive(claims, cache, records, now);
      if (!fresh) {
        // The device facts stay; the roles are gone until a derivation works again.
        log::Warn("PROXY [{}] Failed to refresh token roles: {}", cid, fresh.error().message());
        ClaimsRoles out;
        if (found.device) out.device = std::make_shared<model::DeviceInfo>(*found.device);
        return out;
      }
      found = std::move(*fresh);
    }
    ClaimsRoles out;
    if (found.device) out.device = std::make_shared<model::DeviceInfo>(*found.device);
    const auto& r = *found.roles;
    // RoleNames sets the count and shorter lists are padded: names {a, b} with versions {4} and no
    // IDs give {a, 4, ""} and {b, 0, ""}.
    for (size_t i = 0; i < r.RoleNames.size(); ++i) {
      out.roles.push_back({r.RoleNames[i], i < r.RoleVersions.size() ? r.RoleVersions[i] : 0,
                           i < r.RoleIDs.size() ? r.RoleIDs[i] : ""});
    }
    return out;
  };
}

}  // namespace tollgate::proxy
