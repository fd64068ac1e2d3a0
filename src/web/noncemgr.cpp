/*
 * Ties a sign-on to one browser without keeping anything on the server. Random bytes go to the
 * browser as a cookie value, and their hash, cut in two, travels by way of the identity provider.
 * When both come back, the two halves rebuild the cookie's name, the cookie gives the check value,
 * and hashing that again must give the joined halves.
 */
#include "web/noncemgr.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/log.h"
#include "model/jwks.h"

namespace tollgate::web::noncemgr {

namespace log = base::log;

namespace {

// Hashes the bytes as given, so callers pass the raw random bytes and not their base64url text.
// The 32-byte digest becomes 43 characters.
std::string sha256Text(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return model::service::Base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Joins the halves with no separator, which gives the name SetNonceCookie made from the whole
// hash: "NN" and "SS" give "ozk_nonce_NNSS".
std::string cookieName(std::string_view nonce, std::string_view state) {
  std::string name(kNonceCookiePrefix);
  name.append(nonce).append(state);
  return name;
}

}  // namespace

base::Result<Material> RawGenerate() {
  unsigned char raw[kRandomBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return base::Failf("random source: {}", text);
  }
  const std::string_view bytes(reinterpret_cast<const char*>(raw), sizeof raw);
  Material m{model::service::Base64URLEncode(bytes), sha256Text(bytes)};
  // Must follow the building of `m`, since `bytes` is a view of this buffer. Unlike a plain
  // memset, this call is not optimised away.
  OPENSSL_cleanse(raw, sizeof raw);
  return m;
}

base::Result<NonceState> GenerateNonceState(ResponseWriter& w, SameSite mode, std::string path,
                                            SystemTime now) {
  auto m = RawGenerate();
  if (!m) return std::unexpected(m.error());
  // Comes before the check value is moved into the result, because the cookie is filled from a
  // view of it.
  SetNonceCookie(w, mode, std::move(path), m->checkVal, m->hash, now);
  // 43 / 2 = 21, so the state gets the odd character. Joining the halves restores the hash, so
  // nobody else needs the split point.
  const size_t half = m->hash.size() / 2;
  return NonceState{m->hash.substr(0, half), m->hash.substr(half), std::move(m->checkVal)};
}

void SetNonceCookie(ResponseWriter& w, SameSite mode, std::string path, std::string_view check_val,
                    std::string_view hash, SystemTime now) {
  Cookie c;
  c.name = std::string(kNonceCookiePrefix) + std::string(hash);
  c.value = check_val;
  c.path = std::move(path);
  c.expires = now + kNonceLifetime;
  // Browsers also refuse a SameSite=None cookie that is not Secure.
  c.secure = true;
  c.httpOnly = true;
  c.sameSite = mode;
  SetCookie(w, c);
  log::Info("set nonce cookie {}", c.name);
}

base::Result<std::string> CheckValFromRequest(const Request* r, std::string_view nonce,
                                              std::string_view state) {
  if (r == nullptr) return base::Fail("nil request");
  const std::string name = cookieName(nonce, state);
  auto value = CookieValue(*r, name);
  if (!value) {
    log::Warn("Missing {} Cookie", name);
    return base::Fail("missing cookie");
  }
  return std::move(*value);
}

// A browser drops a cookie only when name and path match the stored one, so the path must be the
// one it was set with.
void RemoveNonceCookie(ResponseWriter& w, std::string_view nonce, std::string_view state,
                       SameSite mode, std::string path) {
  const std::string name = cookieName(nonce, state);
  SetCookie(w, RemovalCookie(name, mode, std::move(path)));
  log::Info("Removed cookie {}", name);
}

bool RawValidate(std::string_view check_val, std::string_view hash) {
  // The empty text stands for no bytes, whose hash is a known constant, so it is refused before
  // decoding.
  if (check_val.empty()) {
    log::Warn("no cookie value");
    return false;
  }
  if (hash.empty()) {
    log::Warn("no hashVal");
    return false;
  }
  auto raw = model::service::Base64URLDecode(check_val);
  if (!raw) {
    log::Warn("illegal base64 data in check value");
    return false;
  }
  return sha256Text(*raw) == hash;
}

}  // namespace tollgate::web::noncemgr
