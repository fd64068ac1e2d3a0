/*
 * Decodes compact JSON web signatures, checks them against a key set through OpenSSL, and turns
 * their claims into typed values. ParseToken and TokenValidateSignature each split and decode the
 * same text on their own, so neither needs the other to have run, and a caller that wants verified
 * claims has to pass both the same text. TokenGetClaims sees just the parsed Token and can't tell
 * whether its signature was checked. It does rely on ParseToken's type checks, since the audience
 * list is read without testing its entries again.
 */
#include "model/token.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cmath>
#include <memory>

#include "base/log.h"
#include "model/oidc.h"

namespace tollgate::model::service {
namespace {

namespace log = base::log;
using base::Fail;
using base::Failf;
using Json = nlohmann::json;

// Views into the caller's compact text, valid only while that text lives.
struct Parts {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
};

// Demands exactly two dots: "a.b.c" has them at 1 and 3, so the payload is one character from
// offset 2. Empty parts pass here and are left for the decoding steps to refuse.
std::optional<Parts> split(std::string_view compact) {
  size_t a = compact.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = compact.find('.', a + 1);
  if (b == std::string_view::npos || compact.find('.', b + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return Parts{compact.substr(0, a), compact.substr(a + 1, b - a - 1), compact.substr(b + 1)};
}

base::Result<Json> decodeObject(std::string_view part, std::string_view what) {
  auto bytes = Base64URLDecode(part);
  if (!bytes) return Failf("invalid base64url in the token {}", what);
  // Exceptions are switched off, so malformed JSON comes back as a discarded value and ends as an
  // error result.
  Json j = Json::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Failf("the token {} is not a JSON object", what);
  return j;
}

// Goes by the suffix alone, so RS256, PS256 and ES256 share SHA-256. A name without a known
// suffix, such as "EdDSA", gives nullptr, which verifyWith treats as a failed check.
const EVP_MD* digestFor(std::string_view alg) {
  if (alg.ends_with("256")) return EVP_sha256();
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return nullptr;
}

// JOSE writes ECDSA signatures as R || S of fixed size; OpenSSL verifies the DER form.
std::optional<std::string> ecdsaToDER(const std::string& sig, size_t half) {
  // The exact length keeps both reads below inside the buffer: with half = 32 the signature must
  // be 64 bytes, R in 0-31 and S in 32-63.
  if (sig.size() != 2 * half) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(p + half, static_cast<int>(half), nullptr);
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(ECDSA_SIG_new(), ECDSA_SIG_free);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On failure they are still
  // ours to free (BN_free accepts null); after success es frees them, and freeing them here too
  // would be a double free.
  if (!r || !s || !es || ECDSA_SIG_set0(es.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  // A null der makes i2d_ECDSA_SIG allocate the buffer itself, hence the OPENSSL_free once the
  // bytes are copied.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(es.get(), &der);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool verifyWith(const JWK& key, std::string_view input, const std::string& signature) {
  const EVP_MD* md = digestFor(key.alg);
  if (md == nullptr) return false;
  std::string sig = signature;
  if (key.alg.starts_with("ES")) {
    // ES512 uses the P-521 curve, whose 521-bit numbers need 66 bytes, so its signatures are 132
    // bytes long and not 128.
    size_t half = key.alg == "ES256" ? 32 : key.alg == "ES384" ? 48 : 66;
    auto der = ecdsaToDER(signature, half);
    if (!der) return false;
    sig = std::move(*der);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Set by EVP_DigestVerifyInit and owned by ctx, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.key.get()) != 1) {
    return false;
  }
  // RSA keys default to PKCS#1 v1.5 padding, which suits the RS algorithms. PSS has to be selected
  // first because the salt length and MGF1 settings apply only to it; the salt is as long as the
  // digest, 32 bytes for PS256.
  if (key.alg.starts_with("PS") &&
      (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1)) {
    return false;
  }
  // Only 1 means a match; 0 (mismatch) and negative values (errors) both count as failure.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

// A NumericDate (seconds since the epoch, fractions allowed).
std::optional<base::Time> numericDate(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  // The bound keeps the cast to int64_t in range, which would otherwise be undefined for huge
  // values.
  if (!std::isfinite(d) || std::fabs(d) > 1e13) return std::nullopt;
  // Rounding down, not toward zero, keeps the fraction non-negative before the epoch: -1.5 becomes
  // -2 seconds plus 500000000 nanoseconds.
  double whole = std::floor(d);
  return base::Time::FromUnix(static_cast<int64_t>(whole),
                              static_cast<int32_t>(std::lround((d - whole) * 1e9) % 1000000000));
}

// time.Time's %v in UTC: "2024-05-01 08:00:00.5 +0000 UTC".
std::string goTimeText(const base::Time& t) {
  std::string s = t.UTC().RFC3339Nano();  // 2024-05-01T08:00:00.5Z
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  if (auto tpos = s.find('T'); tpos != std::string::npos) s[tpos] = ' ';
  return s + " +0000 UTC";
}

// An absent claim and one of another type both read as empty text, so callers can't tell them
// apart.
std::string textClaim(const Json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; the text "true" or the number 1 reads as false.
bool boolClaim(const Json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// A single text counts as a list of one, an absent claim as an empty list. Entries must already be
// known to be texts, as ParseToken ensures, because get throws on any other type.
std::vector<std::string> audience(const Json& claims) {
  auto it = claims.find("aud");
  if (it == claims.end()) return {};
  if (it->is_string()) return {it->get<std::string>()};
  std::vector<std::string> out;
  for (const auto& e : *it) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

base::Result<Token> ParseToken(std::string_view compact) {
  auto parts = split(compact);
  if (!parts) return Fail("invalid token: not three dot-separated parts");
  auto header = decodeObject(parts->header, "header");
  if (!header) return std::unexpected(header.error());
  auto claims = decodeObject(parts->payload, "payload");
  if (!claims) return std::unexpected(claims.error());
  // Only claims that are present are checked, so a token without "exp" passes, while "exp": null
  // is refused.
  for (const char* name : {"exp", "nbf", "iat"}) {
    auto it = claims->find(name);
    if (it != claims->end() && !numericDate(*it)) return Failf("invalid \"{}\" claim", name);
  }
  for (const char* name : {"iss", "sub", "jti"}) {
    auto it = claims->find(name);
    if (it != claims->end() && !it->is_string()) return Failf("invalid \"{}\" claim", name);
  }
  if (auto aud = claims->find("aud"); aud != claims->end() && !aud->is_string()) {
    // An empty list is accepted here; TokenGetClaims later refuses it for having length 0.
    bool ok = aud->is_array();
    for (const auto& e : *aud) ok = ok && e.is_string();
    if (!ok) return Fail("invalid \"aud\" claim");
  }
  return Token{std::move(*header), std::move(*claims)};
}

base::Status TokenValidateSignature(std::string_view compact, const JWKSet* set) {
  if (compact.empty() || set == nullptr) return Fail("empty argument");
  auto fail = [](std::string_view why) { return Failf("failed to verify with JWK set: {}", why); };

  auto parts = split(compact);
  if (!parts) return fail("invalid compact serialization");
  auto header = decodeObject(parts->header, "header");
  if (!header) return fail(header.error().message());
  // Decoded only to check the encoding; the signature covers the encoded text, so the bytes are
  // dropped.
  if (!Base64URLDecode(parts->payload)) return fail("invalid base64url in the token payload");
  auto alg_it = header->find("alg");
  if (alg_it == header->end() || !alg_it->is_string()) return fail("missing \"alg\" header");
  const std::string alg = alg_it->get<std::string>();
  if (alg == "none" || alg.empty()) return fail("algorithm \"none\" is not allowed");
  // Extensions we do not implement must not be silently ignored.
  if (header->contains("crit") || header->contains("b64")) {
    return fail("unsupported critical header");
  }
  auto signature = Base64URLDecode(parts->signature);
  if (!signature || signature->empty()) return fail("invalid signature encoding");
  std::optional<std::string> kid;
  if (auto k = header->find("kid"); k != header->end()) {
    if (!k->is_string()) return fail("invalid \"kid\" header");
    kid = k->get<std::string>();
  }

  // The signed input is the header and payload exactly as they came.
  std::string_view input = compact.substr(0, parts->header.size() + 1 + parts->payload.size());
  // These flags serve the error text. If the token names key "a" with ES256 and the set's "a" is
  // for RS256, kid_found is true and alg_found false, so the algorithm is reported and not the key
  // ID.
  bool kid_found = false;
  bool alg_found = false;
  for (const JWK& key : set->keys) {
    if (kid && key.kid != *kid) continue;
    kid_found = true;
    // The header's algorithm only selects keys; verifyWith works from key.alg. A failed key
    // doesn't end the search, since several may share an ID or the token may name none.
    if (key.alg != alg) continue;
    alg_found = true;
    if (verifyWith(key, input, *signature)) return {};
  }
  if (kid && !kid_found) return fail(fmt::format("no key with ID \"{}\" in the set", *kid));
  if (!alg_found) return fail(fmt::format("no key in the set is for algorithm \"{}\"", alg));
  return fail("could not verify message using any of the keys");
}

// Reads the clock once, so expiry and not-before are judged at the same instant.
base::Result<TokenClaims> TokenGetClaims(const Token& token) {
  return TokenGetClaims(token, std::chrono::system_clock::now());
}

base::Result<TokenClaims> TokenGetClaims(const Token& token,
                                         std::chrono::system_clock::time_point now) {
  const Json& claims = token.claims;
  TokenClaims out;
  auto aud = audience(claims);
  if (aud.size() != 1) return Failf("aud length is {} instead of 1", aud.size());
  if (aud[0].empty()) return Fail("empty audience");
  out.audience = aud[0];

  base::Time current = base::Time::FromSystem(now);
  if (auto exp = claims.find("exp"); exp != claims.end()) {
    if (auto t = numericDate(*exp)) out.expiry = *t;
  }
  // Expiry gets no clock skew allowance, unlike the not-before test below.
  if (out.expiry.Before(current)) return Failf("expired token {}", goTimeText(out.expiry));
  if (auto nbf = claims.find("nbf"); nbf != claims.end()) {
    auto t = numericDate(*nbf);
    // With a skew of 10 seconds, a token valid from 8 seconds ahead is accepted and one from 15
    // seconds ahead refused. A missing "nbf" sets no limit.
    if (t && base::Time::FromSystem(now + kClockSkew).Before(*t)) {
      return Fail("token not yet valid");
    }
  }

  out.device.DeviceID = textClaim(claims, "device_id");
  out.device.SerialNumber = textClaim(claims, "serial_number");
  // Must be read before the email check, which depends on IsStagedInstall.
  if (auto custom = claims.find(kCustomClaimsNamespace);
      custom != claims.end() && custom->is_object()) {
    out.device.DeviceOwnership = textClaim(*custom, "device_ownership");
    out.device.Platform = textClaim(*custom, "platform");
    out.device.MDMPresent = boolClaim(*custom, "mdm_present");
    out.device.IsStagedInstall = boolClaim(*custom, "is_staged_install");
  }
  auto email = claims.find("email");
  bool has_email = email != claims.end() && email->is_string();
  if (!has_email && !out.device.IsStagedInstall) {
    log::Error("no email");
    return Fail("no email");
  }
  if (has_email) out.user.Email = email->get<std::string>();
  out.user.Phone = textClaim(claims, "phone");
  out.user.Name = textClaim(claims, "name");
  if (auto groups = TokenGetStringSlice(token, "groups")) out.user.Groups = std::move(*groups);
  out.nonce = textClaim(claims, "nonce");
  return out;
}

std::optional<std::vector<std::string>> TokenGetStringSlice(const Token& token,
                                                            std::string_view name) {
  auto it = token.claims.find(name);
  if (it == token.claims.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it) {
    // Other entries are skipped without failing the claim: ["a", 1, "b"] gives two texts. An empty
    // list gives an empty vector, not nullopt.
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace tollgate::model::service
