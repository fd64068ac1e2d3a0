// JSON web key sets: a trust provider's published signing keys, downloaded from its issuer and
// used to check identity-token signatures. Only public signature keys (RSA of 2048 bits or more,
// EC on P-256, P-384 and P-521) are kept; symmetric keys are never used to verify.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"

namespace tollgate::model::service {

struct JWK {
  std::string kid;
  std::string kty;
  // The one algorithm this key verifies: its own "alg", else ES256/ES384/ES512 by curve, else
  // RS256 for RSA. A token must name the same algorithm.
  std::string alg;
  std::shared_ptr<EVP_PKEY> key;
};

struct JWKSet {
  std::vector<JWK> keys;
};

// Base64url without "=" fill, as JOSE writes it; with allow_padding, trailing "=" is accepted
// too. Nullopt for anything else.
std::optional<std::string> Base64URLDecode(std::string_view text, bool allow_padding = false);
// The encoding Base64URLDecode reads: URL alphabet, no "=" fill.
std::string Base64URLEncode(std::string_view bytes);

// Parses {"keys": [...]}. Keys of other types or uses are skipped; a malformed RSA or EC key
// fails the whole set.
base::Result<JWKSet> ParseJWKSet(std::string_view text);

// Downloads and parses a key set: one GET, status 200 required. Blocks; the download is bounded
// by `timeout`. `ca_file` (PEM) replaces the system's roots when set.
base::Result<JWKSet> GetJWKSet(const std::string& url,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10),
                               const std::string& ca_file = {});
// The same on the blocking pool.
base::Task<base::Result<JWKSet>> GetJWKSetAsync(
    std::string url, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tollgate::model::service
