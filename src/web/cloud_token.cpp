#include "web/cloud_token.h"

#include <algorithm>
#include <cmath>

#include "base/http.h"
#include "model/token.h"

namespace tollgate::web {

namespace {

using base::Fail;
using base::Failf;
using model::service::JWKSet;
using Clock = std::chrono::system_clock;

bool knowsKey(const JWKSet& set, const nlohmann::json& header) {
  auto kid = header.find("kid");
  if (kid == header.end() || !kid->is_string()) return true;
  const auto& want = kid->get_ref<const std::string&>();
  return std::any_of(set.keys.begin(), set.keys.end(),
                     [&](const auto& k) { return k.kid == want; });
}

// A numeric date claim as a time point; nullopt when absent, an error when not a number.
base::Result<std::optional<Clock::time_point>> dateClaim(const nlohmann::json& claims,
                                                         const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  if (!it->is_number() || !std::isfinite(it->get<double>())) {
    return Failf("cloud ID token: \"{}\" is not a number", name);
  }
  const auto secs = std::chrono::duration<double>(it->get<double>());
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(secs));
}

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

}  // namespace

CloudKeysValidator::CloudKeysValidator(CloudKeysOptions options) : options_(std::move(options)) {}

Clock::time_point CloudKeysValidator::now() const {
  return options_.now ? options_.now() : Clock::now();
}

base::Result<CloudTokenPayload> CloudKeysValidator::Check(std::string_view token, const JWKSet& set,
                                                          std::string_view audience,
                                                          Clock::time_point now) {
  auto parsed = model::service::ParseToken(token);
  if (!parsed) return std::unexpected(parsed.error());
  auto alg = parsed->header.find("alg");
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
  if (!audience.empty() && out.Audience != audience) {
    return Fail("cloud ID token: audience does not match");
  }
  out.Claims = claims;
  return out;
}

base::Task<base::Result<CloudKeysValidator::SetPtr>> CloudKeysValidator::keys(bool refresh) {
  const auto t = now();
  {
    std::lock_guard lock(mu_);
    const auto age = t - fetched_;
    if (set_ && age < options_.keysLifetime && (!refresh || age < options_.refreshAtMost)) {
      co_return set_;
    }
  }
  base::HttpRequest req;
  req.url = options_.keysURL;
  req.timeout = options_.timeout;
  req.connect_timeout = std::min(req.connect_timeout, options_.timeout);
  req.ca_file = options_.caFile;
  req.max_body_bytes = 1 << 20;
  auto resp = co_await base::HttpDoAsync(std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  if (resp->status != 200) {
    co_return Failf("cloud ID-token keys gave HTTP status code {}", resp->status);
  }
  auto set = model::service::ParseJWKSet(resp->body);
  if (!set) co_return std::unexpected(set.error());
  auto fresh = std::make_shared<const JWKSet>(std::move(*set));
  std::lock_guard lock(mu_);
  set_ = fresh;
  fetched_ = t;
  co_return fresh;
}

base::Task<base::Result<CloudTokenPayload>> CloudKeysValidator::Validate(std::string token,
                                                                         std::string audience) {
  if (token.empty()) co_return Fail("cloud ID token: empty token");
  auto parsed = model::service::ParseToken(token);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto set = co_await keys(false);
  if (!set) co_return std::unexpected(set.error());
  if (!knowsKey(**set, parsed->header)) {
    // The provider rotates its keys: a new key ID may be newer than the cached set.
    set = co_await keys(true);
    if (!set) co_return std::unexpected(set.error());
  }
  co_return Check(token, **set, audience, now());
}

}  // namespace tollgate::web
