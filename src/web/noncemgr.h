// Nonce material of one sign-on attempt. A random check value stays in the browser (in the nonce
// cookie and later the trust cookie); its SHA-256 is split into the nonce the identity provider
// signs into the ID token and the state it hands back, so the check value proves that the
// browser presenting a token is the one that started the sign-on.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/cookies.h"
#include "web/server.h"

namespace tollgate::web::noncemgr {

inline constexpr size_t kRandomBytes = 64;
inline constexpr std::chrono::minutes kNonceLifetime = kSignOnCookieLifetime;

struct Material {
  std::string checkVal;  // 86 characters
  std::string hash;      // 43 characters: nonce (21) then state (22)
};
// Both in base64url without "=" fill; the error is the random source's.
base::Result<Material> RawGenerate();

struct NonceState {
  std::string nonce;
  std::string state;
  std::string checkVal;
};
// Makes fresh material and sets its nonce cookie; nothing is set when the random source fails.
base::Result<NonceState> GenerateNonceState(ResponseWriter& w, SameSite mode, std::string path,
                                            SystemTime now = std::chrono::system_clock::now());
// The nonce cookie "ozk_nonce_" + hash holding the check value.
void SetNonceCookie(ResponseWriter& w, SameSite mode, std::string path, std::string_view check_val,
                    std::string_view hash, SystemTime now = std::chrono::system_clock::now());
// The check value from the nonce cookie of that nonce and state: "nil request" or "missing
// cookie".
base::Result<std::string> CheckValFromRequest(const Request* r, std::string_view nonce,
                                              std::string_view state);
void RemoveNonceCookie(ResponseWriter& w, std::string_view nonce, std::string_view state,
                       SameSite mode, std::string path);
// True only when the check value decodes and its SHA-256, encoded the same way, is `hash`.
bool RawValidate(std::string_view check_val, std::string_view hash);

}  // namespace tollgate::web::noncemgr
