// The browser-side state of sign-on: cookies written and read as the cookie RFC has them, and the
// return-path and trust cookies with their removals. Nothing here keeps state in the agent; every
// value comes back from the browser and is checked again where it is used.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "web/server.h"

namespace tollgate::model::service {
struct Info;
}

namespace tollgate::web {

using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kTrustCookieName = "ozk_trust";
inline constexpr std::string_view kNonceCookiePrefix = "ozk_nonce_";
inline constexpr std::string_view kReturnCookiePrefix = "ozk_return_";
// Browsers keep cookies up to about 4 KB; a longer trust cookie would be dropped silently and
// sign-on would loop.
inline constexpr size_t kMaxTrustCookieSize = 4096;
// How long one sign-on attempt may take before its nonce and return-path cookies lapse.
inline constexpr std::chrono::minutes kSignOnCookieLifetime{15};

// Numbered as log lines show the mode.
enum class SameSite { kDefault = 1, kLax = 2, kStrict = 3, kNone = 4 };

// One Set-Cookie line.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<SystemTime> expires;
  // > 0: Max-Age=<n>; < 0: Max-Age=0 (delete now); 0: no attribute.
  int maxAge = 0;
  bool secure = false;
  bool httpOnly = false;
  SameSite sameSite = SameSite::kDefault;

  // The header value; empty when the name is not a valid cookie name. Bytes of the value that a
  // cookie value cannot hold are dropped and a value holding a blank or a comma is quoted, so no
  // value can add an attribute or a second cookie; the path loses control bytes and ";"; a domain
  // that is neither a host name nor an IPv4 address is left out.
  std::string String() const;
};

// Adds the cookie's Set-Cookie header; nothing when String() is empty.
void SetCookie(ResponseWriter& w, const Cookie& cookie);

// The request's cookies in order, from every Cookie header. A pair whose name is not a valid
// token or whose value holds a byte a cookie value cannot hold is skipped; one pair of double
// quotes around a value is taken off. With a filter only cookies of that name are kept.
std::vector<std::pair<std::string, std::string>> ReadRequestCookies(const Request& r,
                                                                    std::string_view filter = {});
// The same from header fields; with `any_name` a cookie of any name is kept, as the front's own
// reader must so that no cookie the backend expects is lost on the way.
std::vector<std::pair<std::string, std::string>> ReadCookieHeaders(
    const boost::beast::http::fields& h, bool any_name, std::string_view filter = {});

// Whether a cookie name is a token, and whether every byte of a value may stand in a cookie.
bool ValidCookieName(std::string_view name);
bool ValidCookieValue(std::string_view value);
// A cookie header line, or one of its pairs, without blanks, tabs and line ends at either end.
std::string_view TrimCookieSpace(std::string_view s);

// The reading of ReadCookieHeaders without copies: `fn(name, value)` for each cookie it would
// keep, in order. `wanted(name)` is asked first, and the value of a cookie it declines is never
// checked: a trust cookie carries kilobytes of tokens that a reader looking for other names
// would otherwise scan on every request.
template <class Wanted, class Fn>
void ForEachCookie(const boost::beast::http::fields& h, bool any_name, Wanted&& wanted, Fn&& fn) {
  // A walk by the field's code: a request holds a handful of fields, which costs less than
  // finding the name in the library's tree.
  for (const auto& field : h) {
    if (field.name() != boost::beast::http::field::cookie) continue;
    std::string_view line = TrimCookieSpace(field.value());
    while (!line.empty()) {
      std::string_view part;
      if (auto semi = line.find(';'); semi != std::string_view::npos) {
        part = line.substr(0, semi);
        line.remove_prefix(semi + 1);
      } else {
        part = line;
        line = {};
      }
      part = TrimCookieSpace(part);
      if (part.empty()) continue;
      std::string_view name = part;
      std::string_view value;
      if (auto eq = part.find('='); eq != std::string_view::npos) {
        name = part.substr(0, eq);
        value = part.substr(eq + 1);
      }
      if (!any_name && !ValidCookieName(name)) continue;
      if (!wanted(name)) continue;
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (!ValidCookieValue(value)) continue;
      fn(name, value);
    }
  }
}
// The value of the request's one Cookie field; none without one or with more.
inline std::optional<std::string_view> SingleCookieField(const boost::beast::http::fields& h) {
  std::optional<std::string_view> found;
  for (const auto& field : h) {
    if (field.name() != boost::beast::http::field::cookie) continue;
    if (found) return std::nullopt;
    found = std::string_view(field.value());
  }
  return found;
}

// The first cookie of that name.
std::optional<std::string> CookieValue(const Request& r, std::string_view name);

// The cookie kinds of sign-on, as the SameSite choice tells them apart.
enum class CookieKind { kNonce = 1, kReturnPath = 2, kTrust = 3 };

// Case ignored: "lax", "none", "strict"; anything else (empty, "default", unknown) writes no
// attribute.
SameSite parseSameSite(std::string_view text);
// The service's custom_trust_cookie.same_site for that kind; "strict" holds for the trust cookie
// only, since the identity provider's redirect back must still carry the other two.
SameSite getSameSite(const model::service::Info* service, CookieKind kind);
// custom_trust_cookie.path, or "/" when it is absent or empty.
std::string getCookiePath(const model::service::Info* service);

// Removal of a cookie: same name, no value, Max-Age=0, Secure, HttpOnly.
Cookie RemovalCookie(std::string name, SameSite mode, std::string path);

// The return-path cookie of one sign-on attempt: the escaped path, and "?" with the raw query
// when there is one.
void SetReturnPathCookie(ResponseWriter& w, std::string_view connection_id, SameSite mode,
                         std::string path, std::string_view return_path, std::string_view raw_query,
                         std::string_view nonce, std::string_view state,
                         SystemTime now = std::chrono::system_clock::now());
void RemoveReturnPathCookie(ResponseWriter& w, SameSite mode, std::string path,
                            std::string_view nonce, std::string_view state);

// Sets "ozk_trust" = ID token "." state "." check value "." access token. Refused with "token is
// too large" beyond kMaxTrustCookieSize, and when the access token is not three dot-separated
// parts (an opaque token would make a cookie that fails on every request). A callback host
// "*.<domain>" gives Domain=<domain>; with persist the cookie expires with the ID token.
base::Status SetTrustCookie(ResponseWriter& w, SameSite mode, std::string path,
                            std::string_view callback_host, std::string_view id_token,
                            std::string_view state, std::string_view check_val,
                            std::string_view access_token, bool persist, SystemTime token_expiry);
// Clears the trust cookie: without Domain (for a plain callback host), then with the callback
// host's domain and no SameSite.
void RemoveTrustCookie(ResponseWriter& w, std::string_view connection_id, SameSite mode,
                       std::string path, std::string_view callback_host);

// Views into the value the parts were cut from.
struct TrustCookieParts {
  std::string_view idToken;
  std::string_view state;
  std::string_view checkVal;
  std::string_view accessToken;
};
// "empty cookie", or "invalid trust cookie" unless the value has exactly 8 dot-separated parts.
base::Result<TrustCookieParts> extractTokensAndStateFromCookie(std::string_view value);

}  // namespace tollgate::web
