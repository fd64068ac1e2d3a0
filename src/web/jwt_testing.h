// Signing keys, published key sets and signed tokens for tests of token checks.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "model/jwks.h"

namespace tollgate::web::testing {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The key size is read from variable arguments as a size_t, so a plain int literal would not be
// valid here.
inline Key RSAKey() {
  return {EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), EVP_PKEY_free};
}
// The 32-byte widths in PublicJWK and Sign depend on this curve.
inline Key ECKey() { return {EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free}; }

// Returns the number as big-endian bytes, in its shortest form when `pad` is 0: 65537 gives 01 00
// 01. Otherwise it is filled with leading zeros to `pad` bytes.
inline std::string BNParam(EVP_PKEY* key, const char* name, int pad = 0) {
  BIGNUM* bn = nullptr;
  // Starting from null makes OpenSSL allocate the number, which is freed below.
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
  std::string out(pad ? static_cast<size_t>(pad) : static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

inline nlohmann::json PublicJWK(EVP_PKEY* key, const std::string& kid) {
  using model::service::Base64URLEncode;
  if (EVP_PKEY_is_a(key, "RSA")) {
    return {{"kty", "RSA"},
            {"kid", kid},
            {"n", Base64URLEncode(BNParam(key, OSSL_PKEY_PARAM_RSA_N))},
            {"e", Base64URLEncode(BNParam(key, OSSL_PKEY_PARAM_RSA_E))}};
  }
  // Coordinates have a fixed width in a JWK; one that starts with a zero byte would otherwise come
  // out as 31 bytes.
  return {{"kty", "EC"},
          {"kid", kid},
          {"crv", "P-256"},
          {"x", Base64URLEncode(BNParam(key, OSSL_PKEY_PARAM_EC_PUB_X, 32))},
          {"y", Base64URLEncode(BNParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
}

// SHA-256 signature as JOSE writes it (r || s for ECDSA).
inline std::string Sign(EVP_PKEY* key, const std::string& input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key), 1);
  // With no output buffer this only reports the largest possible size. A DER-encoded ECDSA
  // signature may be shorter, so the string is cut to the real length after the second call.
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  std::string sig(len, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  sig.resize(len);
  if (!EVP_PKEY_is_a(key, "EC")) return sig;
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  std::string raw(64, '\0');
  // r fills bytes 0 to 31 and s bytes 32 to 63, each with leading zeros.
  BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(es);
  return raw;
}

// A compact token of `claims` signed by `key` under `alg` and `kid`.
inline std::string SignedToken(EVP_PKEY* key, const std::string& alg, const std::string& kid,
                               const nlohmann::json& claims) {
  using model::service::Base64URLEncode;
  // `alg` is only written down here; Sign goes by the key's type and SHA-256, so a test can build
  // a token whose header doesn't match its signature.
  const nlohmann::json header = {{"alg", alg}, {"typ", "JWT"}, {"kid", kid}};
  const std::string input = Base64URLEncode(header.dump()) + "." + Base64URLEncode(claims.dump());
  return input + "." + Base64URLEncode(Sign(key, input));
}

}  // namespace tollgate::web::testing
