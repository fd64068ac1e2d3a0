// Identity tokens (compact JSON web signatures): the signature check against a key set, and the
// reading of the standard and device claims into the user and device claims roles match on.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gotime.h"
#include "model/jwks.h"
#include "model/role.h"

namespace tollgate::model::service {

// How far ahead of our clock a token's not-before time may lie (clocks of issuers drift).
inline constexpr std::chrono::seconds kClockSkew{10};

// A token split and decoded, not verified.
struct Token {
  nlohmann::json header;
  nlohmann::json claims;
};

// Decodes a compact token without checking its signature. Registered claims of the wrong type
// ("exp" not a number, "aud" neither a text nor a list of texts, ...) are refused.
base::Result<Token> ParseToken(std::string_view compact);

// Verifies the token's signature with the set's keys. The algorithm is the key's own; a token
// that names another one, "none", or a key ID absent from the set fails. No key ID is needed.
base::Status TokenValidateSignature(std::string_view compact, const JWKSet* set);

struct TokenClaims {
  base::Time expiry;
  std::string audience;
  role::UserClaims user;
  role::DeviceClaims device;
  std::string nonce;
};

// Requires exactly one non-empty audience, an expiry not passed and a not-before time not in
// the future, then reads the user and device claims ("no email" unless a staged install).
base::Result<TokenClaims> TokenGetClaims(const Token& token);
base::Result<TokenClaims> TokenGetClaims(const Token& token,
                                         std::chrono::system_clock::time_point now);

// The text entries of a list claim; nullopt when the claim is absent or not a list.
std::optional<std::vector<std::string>> TokenGetStringSlice(const Token& token,
                                                            std::string_view name);

}  // namespace tollgate::model::service
