// Roles of a signed-in end user, from the claims an end user's login certificate carries as one
// DNS name "claims.<encoded claims>". Derivations are kept in the process's token-roles cache by
// the whole claims text, since a user opens many connections with the same certificate.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "model/role.h"
#include "model/token_cache.h"
#include "proxy/identity.h"

namespace tollgate::proxy {

// The claims source of the roles: the cached derivation, derived again once its roles expired.
// A null cache derives every time.
std::function<base::Result<ClaimsRoles>(const std::string&)> LoginClaimsRoles(
    std::string connection_id, model::TokenRolesCache* cache, const model::role::Records* records,
    model::WallClock now = {});

}  // namespace tollgate::proxy
