// Roles of an end user's login certificate. The certificate carries the user's device claims as
// one DNS name "claims." followed by the padded base64url encoding of a JSON object whose members
// are DeviceInfo's fields (any letter case), with the issuer's own device claims under
// kCustomClaimsNamespace. Shared by the access proxy and the web front.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "model/messages.h"
#include "model/role.h"
#include "model/token_cache.h"

namespace tollgate::model {

inline constexpr std::string_view kLoginClaimsPrefix = "claims.";

// Reads the device claims (the text after "claims.") into `out`. The issuer's namespace object,
// when present, decides Platform, Ownership, MDMPresent and IsStagedInstall, a missing member
// giving the empty value. `out` is replaced also on failure, with what was read up to it.
base::Status DecodeCSRClaimsString(std::string_view claims, DeviceInfo& out);

struct LoginCertRoles {
  TokenRolesPtr roles;   // null on failure
  DeviceInfoPtr device;  // set once the claims were read, also when the e-mail check failed
  base::Status status;
};

// The roles whose user and device criteria match the claims name. The claims must hold exactly
// one e-mail address. The record's roles expire in kTokenRolesLifetime, the record itself in
// kLoginCertLifetime.
LoginCertRoles SimpleRolesFromLoginCertClaims(std::string_view claims_name,
                                              const role::Records* records,
                                              const WallClock& now = {});

}  // namespace tollgate::model
