// What the token checks of sign-on share between their files: the classified userinfo exchange
// and the log text of the claims matched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "model/role.h"
#include "web/trust.h"

namespace tollgate::web {

// The error of a check called without what it needs.
inline constexpr std::string_view kInvalidArgument = "invalid argument";

// How a userinfo exchange failed, for the caller's fallback.
enum class UserInfoFailure {
  kNone,
  kRefused,      // the provider refused the access token: the user is not signed in
  kUnavailable,  // an error status: the provider is down
  kNoGroups,     // an answer without a "groups" list
  kOther,        // no answer (a transport error, the time-out) or an unreadable one: fails
};

struct UserInfoAnswer {
  Result<std::vector<std::string>> groups;
  UserInfoFailure failure = UserInfoFailure::kNone;
};

// GET of the userinfo URL with the access token, bounded by `fetch`.
Task<UserInfoAnswer> userInfo(std::string url, std::string access_token, KeySetFetch fetch);

// "user claims %+v, device claims %+v".
std::string claimsText(const model::role::UserClaims& user, const model::role::DeviceClaims& dev);

}  // namespace tollgate::web
