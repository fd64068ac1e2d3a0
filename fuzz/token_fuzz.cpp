// The identity-token reader on arbitrary text: splitting and decoding, the claim checks, list
// claims, and the signature check against a set of one EC and one RSA key (made at start-up, so
// no input can carry a valid signature; what is exercised is everything before the verify).
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "model/jwks.h"
#include "model/token.h"

namespace {

namespace svc = tollgate::model::service;

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

const svc::JWKSet& keySet() {
  static const svc::JWKSet set = [] {
    svc::JWKSet s;
    s.keys.push_back({"ec-1", "EC", "ES256", own(EVP_EC_gen("P-256"))});
    s.keys.push_back({"rsa-1", "RSA", "RS256", own(EVP_RSA_gen(2048))});
    return s;
  }();
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)svc::TokenValidateSignature(text, &keySet());
  auto token = svc::ParseToken(text);
  if (!token) return 0;
  // A fixed "now" keeps runs repeatable.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  (void)svc::TokenGetClaims(*token, now);
  (void)svc::TokenGetStringSlice(*token, "groups");
  (void)svc::TokenGetStringSlice(*token, "aud");
  return 0;
}
