// Roles of a signed-in end user, from the claims an end user's login certificate carries as one
// DNS name "claims.<encoded claims>". Derivations are cached by the whole claims text for a
// while, since a user opens many connections with the same certificate.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "model/messages.h"
#include "model/role.h"
#include "proxy/identity.h"

namespace tollgate::proxy {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct TokenRoles {
  model::role::RoleRefs roles;
  std::chrono::system_clock::time_point RolesExpire;
  std::chrono::system_clock::time_point TokenExpires;
};
using TokenRolesPtr = std::shared_ptr<const TokenRoles>;
using DevicePtr = std::shared_ptr<const model::DeviceInfo>;

inline constexpr auto kRolesLifetime = std::chrono::seconds(300);
inline constexpr auto kTokenLifetime = std::chrono::seconds(4200);

class TokenRolesCache {
 public:
  explicit TokenRolesCache(WallClock now = std::chrono::system_clock::now) : now_(std::move(now)) {}
  // Both null when the key is not cached.
  std::pair<TokenRolesPtr, DevicePtr> Lookup(const std::string& key) const;
  // Stamps the record to expire kRolesLifetime from now and replaces any earlier entry.
  void Insert(const std::string& key, TokenRoles roles, DevicePtr device);

 private:
  WallClock now_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::pair<TokenRolesPtr, DevicePtr>> table_;
};
TokenRolesCache& ozkTokenRolesCache();

struct DerivedRoles {
  TokenRoles roles;
  DevicePtr device;
};
// The roles whose user and device criteria match the claims of "claims.<encoded>". Exactly one
// e-mail address is required.
base::Result<DerivedRoles> SimpleRolesFromLoginCertClaims(const std::string& claims,
                                                          const model::role::Records* records,
                                                          WallClock now);

// The claims source of the roles: cached derivations, derived again once their roles expired.
std::function<base::Result<ClaimsRoles>(const std::string&)> LoginClaimsRoles(
    std::string connection_id, TokenRolesCache* cache, const model::role::Records* records,
    WallClock now = std::chrono::system_clock::now);

}  // namespace tollgate::proxy
