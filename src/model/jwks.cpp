/*
 * Turns the text of a JWK set into OpenSSL public keys, and fetches such text over HTTP.
 * GetJWKSetAsync runs GetJWKSet on the blocking pool, and that hands the downloaded body to
 * ParseJWKSet, which picks the usable entries and sends them to the RSA or EC builder. Both
 * builders decode their members with Base64URLDecode, fill an OpenSSL parameter list and share one
 * last step that creates and validates the key. Nothing is kept between calls.
 */
#include "model/jwks.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "base/blocking.h"
#include "base/http.h"
#include "base/json.h"

namespace tollgate::model::service {
namespace {

using base::Fail;
using base::Failf;

constexpr int kMinRSABits = 2048;
// 1 MiB. It limits the body GetJWKSet downloads; ParseJWKSet itself sets no limit on its text.
constexpr size_t kMaxKeySetBytes = 1 << 20;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Takes over the caller's reference. EVP_PKEY is an incomplete type to this code, so the
// shared_ptr needs a deleter that calls EVP_PKEY_free.
std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* k) {
  return std::shared_ptr<EVP_PKEY>(k, [](EVP_PKEY* p) { EVP_PKEY_free(p); });
}

// Gives the 6-bit value of a URL-alphabet character and -1 for others, among them "=" and the
// standard alphabet's "+" and "/".
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Reads a member the key cannot do without, as raw bytes. An empty value is as much an error as a
// missing one, so the builders get at least one byte.
base::Result<std::string> member(const base::json::Value& key, const char* name) {
  auto it = key.find(name);
  if (it == key.end() || !it->is_string()) return Failf("missing or invalid \"{}\"", name);
  auto bytes = Base64URLDecode(it->get_ref<const std::string&>(), true);
  if (!bytes || bytes->empty()) return Failf("invalid base64url in \"{}\"", name);
  return *bytes;
}

// A member of another JSON type reads like a missing one: "alg": 7 gives an empty string, and
// ParseJWKSet then fills in the default.
std::string optionalText(const base::json::Value& key, const char* name) {
  auto it = key.find(name);
  return it != key.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Result<std::shared_ptr<EVP_PKEY>> fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return Fail("invalid public key");
  }
  // Owned before the check below, so a key that fails it is freed on return.
  auto key = ownKey(raw);
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
  // The key is handed out only once OpenSSL has validated its public part, which for EC includes
  // that the point lies on the curve.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return Fail("invalid public key");
  return key;
}

base::Result<std::shared_ptr<EVP_PKEY>> rsaKey(const base::json::Value& jwk) {
  auto n = member(jwk, "n");
  if (!n) return std::unexpected(n.error());
  auto e = member(jwk, "e");
  if (!e) return std::unexpected(e.error());
  // Reads the bytes as a big-endian number: the usual exponent "AQAB" decodes to 01 00 01, which
  // becomes 65537.
  auto bn = [](const std::string& b) {
    return std::unique_ptr<BIGNUM, BnFree>(BN_bin2bn(
        reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), nullptr));
  };
  // Both numbers must live until fromParams returns, because the builder keeps only pointers to
  // them until OSSL_PARAM_BLD_to_param copies the values.
  auto bn_n = bn(*n);
  auto bn_e = bn(*e);
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return Fail("invalid RSA key");
  }
  return fromParams("RSA", bld.get());
}

// A supported curve: its JWK name, OpenSSL's group name, the bytes in one coordinate and the
// algorithm that goes with it. P-521 needs 66 bytes, since 65 hold only 520 bits.
struct Curve {
  const char* crv;
  const char* group;
  size_t size;
  const char* alg;
};
constexpr Curve kCurves[] = {
    {"P-256", "prime256v1", 32, "ES256"},
    {"P-384", "secp384r1", 48, "ES384"},
    {"P-521", "secp521r1", 66, "ES512"},
};

base::Result<std::shared_ptr<EVP_PKEY>> ecKey(const base::json::Value& jwk, const Curve& curve) {
  auto x = member(jwk, "x");
  if (!x) return std::unexpected(x.error());
  auto y = member(jwk, "y");
  if (!y) return std::unexpected(y.error());
  // Coordinates must come at full length, leading zeros included; a shortened x would shift y
  // within the point joined below.
  if (x->size() != curve.size || y->size() != curve.size) {
    return Failf("invalid {} coordinates", curve.crv);
  }
  // The uncompressed point form: the byte 04, then x, then y. For P-256 that makes 1 + 32 + 32 =
  // 65 bytes.
  std::string point = "\x04" + *x + *y;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size())) {
    return Fail("invalid EC key");
  }
  return fromParams("EC", bld.get());
}

bool rsaAlg(std::string_view alg) {
  return alg == "RS256" || alg == "RS384" || alg == "RS512" || alg == "PS256" || alg == "PS384" ||
         alg == "PS512";
}

}  // namespace

std::optional<std::string> Base64URLDecode(std::string_view text, bool allow_padding) {
  if (allow_padding) {
    while (text.ends_with('=')) text.remove_suffix(1);
  }
  // One character beyond a multiple of four carries 6 bits, too few for a byte, so no encoding has
  // this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64Value(c);
    if (v < 0) return std::nullopt;
    // acc is never cleared. Used bits drift out at the top, which is harmless for an unsigned
    // value, as only the lowest `bits` bits, at most 12, still count.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so every text decodes from exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string Base64URLEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to the exact length without fill: 1 byte gives (4 + 2) / 3 = 2 characters, 2 bytes
  // give 3, and 3 bytes give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // The last 2 or 4 bits are filled with zeros on the right. The single byte FF gives 63 and then
  // 3 << 4 = 48, so "_w".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

base::Result<JWKSet> ParseJWKSet(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc) return Failf("failed to parse JWK set: {}", doc.error().message());
  if (!doc->is_object()) return Fail("failed to parse JWK set: not an object");
  auto keys = doc->find("keys");
  if (keys == doc->end() || !keys->is_array()) {
    return Fail("failed to parse JWK set: missing \"keys\" list");
  }
  JWKSet set;
  for (size_t i = 0; i < keys->size(); ++i) {
    const auto& jwk = (*keys)[i];
    if (!jwk.is_object()) return Failf("failed to parse JWK set: key {} is not an object", i);
    JWK k;
    k.kty = optionalText(jwk, "kty");
    k.kid = optionalText(jwk, "kid");
    k.alg = optionalText(jwk, "alg");
    std::string use = optionalText(jwk, "use");
    // A key that does not state its use is taken as a signing key.
    if (!use.empty() && use != "sig") continue;

    if (k.kty == "RSA") {
      if (k.alg.empty()) k.alg = "RS256";
      if (!rsaAlg(k.alg)) continue;
      auto key = rsaKey(jwk);
      if (!key) return Failf("failed to parse JWK set: key {}: {}", i, key.error().message());
      // The size is known only once the key is built, so a short RSA key with broken numbers still
      // fails the set, while a sound one is just skipped.
      if (EVP_PKEY_get_bits(key->get()) < kMinRSABits) continue;
      k.key = std::move(*key);
    } else if (k.kty == "EC") {
      std::string crv = optionalText(jwk, "crv");
      const Curve* curve = nullptr;
      for (const auto& c : kCurves) {
        if (crv == c.crv) curve = &c;
      }
      if (curve == nullptr) continue;
      if (k.alg.empty()) k.alg = curve->alg;
      // A P-256 key that names ES384 is skipped here, before its coordinates are read.
      if (k.alg != curve->alg) continue;
      auto key = ecKey(jwk, *curve);
      if (!key) return Failf("failed to parse JWK set: key {}: {}", i, key.error().message());
      k.key = std::move(*key);
    } else {
      continue;
    }
    set.keys.push_back(std::move(k));
  }
  // The list may be empty: a set whose entries were all skipped still counts as success.
  return set;
}

base::Result<JWKSet> GetJWKSet(const std::string& url, std::chrono::milliseconds timeout,
                               const std::string& ca_file) {
  base::HttpRequest req;
  req.url = url;
  req.ca_file = ca_file;
  req.timeout = timeout;
  // Connecting may not take longer than the whole request; a longer timeout leaves the request's
  // own connect limit in place.
  req.connect_timeout = std::min(timeout, req.connect_timeout);
  req.max_body_bytes = kMaxKeySetBytes;
  auto resp = base::HttpDo(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    return Failf("trustprovider JWK set gave HTTP status code {}", resp->status);
  }
  return ParseJWKSet(resp->body);
}

// The URL is taken by value so that it lives in the coroutine frame. A reference could dangle if
// the caller's string went away while the pool works.
base::Task<base::Result<JWKSet>> GetJWKSetAsync(std::string url,
                                                std::chrono::milliseconds timeout) {
  // Captures by reference only: this frame outlives the wait, and a lambda that owns a string
  // inside a co_await expression is destroyed twice by the compiler we build with.
  co_return co_await base::Blocking([&] { return GetJWKSet(url, timeout); });
}

}  // namespace tollgate::model::service
