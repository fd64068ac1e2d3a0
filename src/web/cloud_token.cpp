/*
 * Validates cloud ID tokens against a cached copy of the provider's published keys. Validate reads
 * the key ID from the token's header, asks the key cache for a set that should hold it, and hands
 * token and set to Check, which does the cryptographic and claim checks without any I/O. The cache
 * downloads through downloadKeys unless the options bring their own download. Token times are
 * judged by the wall clock, while the age of the keys follows the cache's separate clock.
 */
#include "web/cloud_token.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/http.h"
#include "model/token.h"

namespace tollgate::web {

namespace {

using base::Fail;
using base::Failf;
using model::service::JWKSet;
using Clock = std::chrono::system_clock;

// A numeric date claim as a time point; nullopt when absent, an error when not a number.
base::Result<std::optional<Clock::time_point>> dateClaim(const nlohmann::json& claims,
                                                         const char* name) {
  // Absent and malformed are kept apart: a missing claim gives an empty optional, while a claim
  // that is present but null or a string is an error. Fractional seconds are accepted.
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  if (!it->is_number() || !std::isfinite(it->get<double>())) {
    return Failf("cloud ID token: \"{}\" is not a number", name);
  }
  const auto secs = std::chrono::duration<double>(it->get<double>());
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(secs));
}

// A missing claim and one of another type both read as "", so callers cannot tell them from an
// empty string.
std::string textClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // A list of one audience reads as that audience; a longer one as none.
  if (it->is_array() && it->size() == 1 && (*it)[0].is_string()) {
    return (*it)[0].get<std::string>();
  }
  return {};
}

// The arguments are taken by value because the coroutine still needs them after the caller's own
// copies may be gone.
base::Task<base::Result<JWKSet>> downloadKeys(std::string url, std::chrono::milliseconds timeout,
                                              std::string ca_file) {
  base::HttpRequest req;
  req.url = std::move(url);
  req.timeout = timeout;
  // Connecting may not take longer than the whole download is allowed to.
  req.connect_timeout = std::min(req.connect_timeout, timeout);
  req.ca_file = std::move(ca_file);
  req.max_body_bytes = 1 << 20;
  auto resp = co_await base::HttpDoAsync(std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  if (resp->status != 200) {
    co_return Failf("cloud ID-token keys gave HTTP status code {}", resp->status);
  }
  co_return model::service::ParseJWKSet(resp->body);
}

KeySetCacheOptions keySetOptions(const CloudKeysOptions& o) {
  KeySetCacheOptions k;
  k.keep = o.keysLifetime;
  k.refreshAtMost = o.refreshAtMost;
  k.failureKeep = o.failureKeep;
  k.clock = o.clock;
  k.download = o.download;
  if (!k.download) {
    // An empty `download` would leave the cache nothing to call, so the default is filled in here.
    // The lambda holds its own copies of the timeout and the CA path and does not refer back to
    // the options.
    k.download = [timeout = o.timeout, ca = o.caFile](std::string url) {
      return downloadKeys(std::move(url), timeout, ca);
    };
  }
  return k;
}

}  // namespace

// keys_ is built from options_, not from the moved-from parameter, so options_ must stay declared
// before keys_ in the class.
CloudKeysValidator::CloudKeysValidator(CloudKeysOptions options)
    : options_(std::move(options)), keys_(keySetOptions(options_)) {}

Clock::time_point CloudKeysValidator::now() const {
  return options_.now ? options_.now() : Clock::now();
}

base::Result<CloudTokenPayload> CloudKeysValidator::Check(std::string_view token, const JWKSet& set,
                                                          std::string_view audience,
                                                          Clock::time_point now) {
  auto parsed = model::service::ParseToken(token);
  if (!parsed) return std::unexpected(parsed.error());
  auto alg = parsed->header.find("alg");
  // Only these two algorithms pass, and the test comes before any key is used, so a token naming
  // "none" or "HS256" ends here.
  if (alg == parsed->header.end() || !alg->is_string() || (*alg != "RS256" && *alg != "ES256")) {
    return Fail("cloud ID token: unsupported signing algorithm");
  }
  if (auto st = model::service::TokenValidateSignature(token, &set); !st) {
    return std::unexpected(st.error());
  }
  const auto& claims = parsed->claims;
  auto exp = dateClaim(claims, "exp");
  if (!exp) return std::unexpected(exp.error());
  if (!*exp) return Fail("cloud ID token: no expiry");
  // A token is still good at the very instant of its expiry. No clock skew is granted here, unlike
  // for "nbf" and "iat" below, which may also be absent.
  if (now > **exp) return Fail("cloud ID token: token expired");
  for (const char* name : {"nbf", "iat"}) {
    auto t = dateClaim(claims, name);
    if (!t) return std::unexpected(t.error());
    if (*t && **t > now + model::service::kClockSkew) {
      return Failf("cloud ID token: \"{}\" lies in the future", name);
    }
  }
  CloudTokenPayload out;
  out.Issuer = textClaim(claims, "iss");
  out.Audience = textClaim(claims, "aud");
  out.Subject = textClaim(claims, "sub");
  // A token with two audiences reads as "" and so fails when an audience is asked for; with none
  // asked, it passes.
  if (!audience.empty() && out.Audience != audience) {
    return Fail("cloud ID token: audience does not match");
  }
  out.Claims = claims;
  return out;
}

base::Task<base::Result<CloudTokenPayload>> CloudKeysValidator::Validate(std::string token,
                                                                         std::string audience) {
  if (token.empty()) co_return Fail("cloud ID token: empty token");
  // Parsing comes before the key lookup, so a malformed token never causes a download.
  auto parsed = model::service::ParseToken(token);
  if (!parsed) co_return std::unexpected(parsed.error());
  // The provider rotates its keys: a key ID the kept set lacks may be newer than it.
  std::optional<std::string> kid;
  if (auto k = parsed->header.find("kid"); k != parsed->header.end() && k->is_string()) {
    kid = k->get<std::string>();
  }
  auto set = co_await keys_.Get(options_.keysURL, std::move(kid));
  if (!set) co_return std::unexpected(set.error());
  // The time is read after the wait for the keys, so a token that expired during a slow download
  // is refused.
  co_return Check(token, **set, audience, now());
}

}  // namespace tollgate::web
