/*
 * Builds the Set-Cookie lines of sign-on and reads cookies back from request headers. Outgoing, a
 * setter or remover fills a Cookie, String() turns it into text, dropping what does not fit, and
 * SetCookie adds the line to the response. Incoming, ForEachCookie splits the header and calls the
 * trimming and validity checks defined here. The trust cookie is two three-part tokens and two
 * single values joined by dots, and extractTokensAndStateFromCookie takes it apart by position, so
 * writer and reader must change together. The only state kept is a small per-thread memory of long
 * values already found valid.
 */
#include "web/cookies.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "base/gofmt.h"
#include "base/log.h"
#include "model/service.h"

namespace tollgate::web {

namespace log = base::log;

namespace {

// The token characters a cookie name may use.
bool isTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower ('A' 0x41 becomes 0x61), so one range test covers
  // both; bytes from 0x80 up stay outside it.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool validCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

// Bytes a cookie value may carry: printable ASCII without the quote, ";" and the backslash. The
// blank and the comma are allowed only inside quotes, which the writer adds.
bool validValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Quoting is decided by the bytes that survive: "a;b c" loses its semicolon and comes out as "ab
// c" inside quotes, while "a;b" comes out as a bare ab.
std::string sanitizeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool quote = false;
  for (unsigned char c : v) {
    if (!validValueByte(c)) continue;
    if (c == ' ' || c == ',') quote = true;
    out += static_cast<char>(c);
  }
  if (quote) return "\"" + out + "\"";
  return out;
}

std::string sanitizePath(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7f && c != ';') out += static_cast<char>(c);
  }
  return out;
}

// A host name as a cookie domain: letters, digits, inner hyphens, labels of 1 to 63 bytes, at
// least one letter (so that a dotted number is not taken for a name), one leading dot allowed.
bool isCookieDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s.front() == '.') s.remove_prefix(1);
  // Starting as if a dot had just been read makes the first label obey the same rules as later
  // ones: a leading hyphen, or a second leading dot, is refused.
  char last = '.';
  bool letter = false;
  size_t label = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      ++label;
    } else if (c >= '0' && c <= '9') {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      ++label;
    } else if (c == '.') {
      if (last == '.' || last == '-' || label == 0 || label > 63) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot after it to trigger the checks in the loop, so its length and a
  // trailing hyphen are judged here.
  return last != '-' && label <= 63 && letter;
}

bool isIPv4(std::string_view s) {
  in_addr a{};
  // inet_pton needs a terminated string, which a view does not promise, hence the copy; 1 is its
  // only result for a well-formed address.
  return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

std::string httpDate(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string_view sameSiteText(SameSite s) {
  switch (s) {
    case SameSite::kLax:
      return "Lax";
    case SameSite::kStrict:
      return "Strict";
    case SameSite::kNone:
      return "None";
    case SameSite::kDefault:
      break;
  }
  // String() takes the empty text as a sign to write no SameSite attribute.
  return "";
}

// Blanks, tabs and line ends, which a cookie header line and each of its pairs lose at both ends.
std::string_view trimCookieSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t b = s.find_first_not_of(kSpace);
  // Text made only of blanks ends here; substr would throw if given npos as its start.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

size_t countDots(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '.';
  return n;
}

}  // namespace

std::string Cookie::String() const {
  if (!validCookieName(name)) return "";
  std::string out = name;
  out += '=';
  out += sanitizeValue(value);
  if (!path.empty()) {
    out += "; Path=";
    out += sanitizePath(path);
  }
  if (!domain.empty()) {
    std::string_view d = domain;
    // A dotted number fails the name test for want of a letter, so IPv4 addresses need the second
    // test.
    if (isCookieDomainName(d) || isIPv4(d)) {
      // A leading dot is accepted but not written: ".example.com" gives Domain=example.com.
      if (d.front() == '.') d.remove_prefix(1);
      out += "; Domain=";
      out += d;
    } else {
      // Only the attribute is lost; the cookie is still written, and without Domain a browser
      // returns it just to the host that set it.
      log::Warn("invalid cookie domain {}; dropping domain attribute", base::GoQuote(domain));
    }
  }
  if (expires) {
    out += "; Expires=";
    out += httpDate(*expires);
  }
  if (maxAge > 0) {
    out += "; Max-Age=" + std::to_string(maxAge);
  } else if (maxAge < 0) {
    out += "; Max-Age=0";
  }
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  if (auto s = sameSiteText(sameSite); !s.empty()) {
    out += "; SameSite=";
    out += s;
  }
  return out;
}

void SetCookie(ResponseWriter& w, const Cookie& cookie) {
  std::string line = cookie.String();
  if (line.empty()) {
    log::Warn("invalid cookie name {}; cookie not set", base::GoQuote(cookie.name));
    return;
  }
  // Inserted rather than set, because a response may carry several Set-Cookie fields and replacing
  // would lose the earlier ones.
  w.Header().insert(http::field::set_cookie, line);
}

std::vector<std::pair<std::string, std::string>> ReadCookieHeaders(const http::fields& h,
                                                                   bool any_name,
                                                                   std::string_view filter) {
  std::vector<std::pair<std::string, std::string>> out;
  // The filter works as the `wanted` test, so values of cookies with other names are neither
  // checked nor copied.
  ForEachCookie(
      h, any_name, [&](std::string_view name) { return filter.empty() || filter == name; },
      [&](std::string_view name, std::string_view value) { out.emplace_back(name, value); });
  return out;
}

bool ValidCookieName(std::string_view name) { return validCookieName(name); }

namespace {

// Gives the same verdict as validValueByte on each byte, but restates its rules as word
// arithmetic; a change to the allowed bytes has to be made in both places.
bool scanCookieValue(std::string_view v) {
  // Eight bytes a step: a trust cookie is some kilobytes. Each test below is true when some
  // byte of the word is out of range.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Nonzero when some byte of x is zero. A borrow can mark a wrong byte only above a real zero, so
  // the yes-or-no answer holds. XOR with a repeated character turns a search for that character
  // into a search for zero.
  auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t x;
    // Copying the bytes avoids an unaligned read, and byte order does not matter since all eight
    // are tested alike.
    std::memcpy(&x, v.data() + i, 8);
    // For a tab, 0x09 - 0x20 wraps to 0xe9 and the high bit shows; a blank gives 0 and passes.
    // Bytes from 0x80 up are masked out here and caught by the next test.
    const uint64_t below_blank = (x - kOnes * 0x20) & ~x & kHigh;
    // Adding 1 lifts 0x7f to 0x80 but leaves 0x7e at 0x7f; OR-ing in x catches bytes that already
    // have the high bit. Only 0xff carries into its neighbour, and it is refused anyway.
    const uint64_t above_tilde = ((x + kOnes * (127 - 0x7e)) | x) & kHigh;
    if (below_blank | above_tilde | zeroByte(x ^ (kOnes * '"')) | zeroByte(x ^ (kOnes * ';')) |
        zeroByte(x ^ (kOnes * '\\'))) {
      return false;
    }
  }
  // The last zero to seven bytes do not fill a word and are judged singly.
  for (; i < v.size(); ++i) {
    if (!validValueByte(static_cast<unsigned char>(v[i]))) return false;
  }
  return true;
}

}  // namespace

bool ValidCookieValue(std::string_view v) {
  // A signed-in browser presents the same trust cookie on every request, and comparing its
  // bytes costs a small part of judging them: each thread remembers the last long values it
  // found valid, by their exact bytes. Short values are judged at once.
  static constexpr size_t kRememberedFrom = 256;
  static constexpr size_t kRemembered = 4;
  if (v.size() < kRememberedFrom) return scanCookieValue(v);
  // Being per thread, the slots need no lock. An unused slot is empty and cannot match, since only
  // values of 256 bytes or more get this far.
  thread_local std::array<std::string, kRemembered> valid;
  thread_local size_t next = 0;
  for (const std::string& known : valid) {
    if (known.size() == v.size() && std::memcmp(known.data(), v.data(), v.size()) == 0) {
      return true;
    }
  }
  // A refused value is never stored, so a match above is proof enough of validity.
  if (!scanCookieValue(v)) return false;
  valid[next].assign(v);
  // The slots are refilled in turn, 0 to 3 and round again, so the oldest entry goes first, even
  // if it was matched recently.
  next = (next + 1) % kRemembered;
  return true;
}

std::string_view TrimCookieSpace(std::string_view s) { return trimCookieSpace(s); }

std::vector<std::pair<std::string, std::string>> ReadRequestCookies(const Request& r,
                                                                    std::string_view filter) {
  return ReadCookieHeaders(r.Header(), false, filter);
}

std::optional<std::string> CookieValue(const Request& r, std::string_view name) {
  auto found = ReadRequestCookies(r, name);
  // With several cookies of the name, the first valid one in header order wins; one with an
  // invalid value has already been skipped.
  if (found.empty()) return std::nullopt;
  return std::move(found.front().second);
}

SameSite parseSameSite(std::string_view text) {
  const std::string l = lower(text);
  if (l == "lax") return SameSite::kLax;
  if (l == "none") return SameSite::kNone;
  if (l == "strict") return SameSite::kStrict;
  return SameSite::kDefault;
}

SameSite getSameSite(const model::service::Info* service, CookieKind kind) {
  std::string text;
  if (service && service->Spec.HTTPSettings.CustomTrustCookie) {
    text = service->Spec.HTTPSettings.CustomTrustCookie->SameSite;
  }
  // Clearing the text makes the mode kDefault, not kLax: with "Strict" configured, the nonce and
  // return-path cookies carry no SameSite at all, while "lax" or "none" applies to each kind.
  if (lower(text) == "strict" && kind != CookieKind::kTrust) text.clear();
  return parseSameSite(text);
}

std::string getCookiePath(const model::service::Info* service) {
  if (service && service->Spec.HTTPSettings.CustomTrustCookie &&
      !service->Spec.HTTPSettings.CustomTrustCookie->Path.empty()) {
    return service->Spec.HTTPSettings.CustomTrustCookie->Path;
  }
  return "/";
}

Cookie RemovalCookie(std::string name, SameSite mode, std::string path) {
  Cookie c;
  c.name = std::move(name);
  c.path = std::move(path);
  // Negative, because zero would write no Max-Age and leave a session cookie instead of deleting
  // one. Browsers match a removal by name, domain and path, so the caller must pass the path used
  // when setting and add any domain itself.
  c.maxAge = -1;
  c.secure = true;
  c.httpOnly = true;
  c.sameSite = mode;
  return c;
}

void SetReturnPathCookie(ResponseWriter& w, std::string_view connection_id, SameSite mode,
                         std::string path, std::string_view return_path, std::string_view raw_query,
                         std::string_view nonce, std::string_view state, SystemTime now) {
  Cookie c;
  // The nonce and state are part of the name, so sign-on attempts running side by side in one
  // browser keep separate return paths. RemoveReturnPathCookie must build the identical name.
  c.name = std::string(kReturnCookiePrefix) + std::string(nonce) + std::string(state);
  c.value = return_path;
  // "/a" with the query "x=1" is stored as "/a?x=1"; without a query no trailing "?" is added.
  if (!raw_query.empty()) {
    c.value += '?';
    c.value += raw_query;
  }
  c.path = std::move(path);
  c.expires = now + kSignOnCookieLifetime;
  c.secure = true;
  c.httpOnly = true;
  c.sameSite = mode;
  SetCookie(w, c);
  // A query may carry an API key or an application secret: the line shows the path only.
  Cookie shown = c;
  shown.value = return_path;
  log::Info("PROXY [{}] set cookie {}={}", connection_id, c.name, shown.String());
}

void RemoveReturnPathCookie(ResponseWriter& w, SameSite mode, std::string path,
                            std::string_view nonce, std::string_view state) {
  SetCookie(
      w, RemovalCookie(std::string(kReturnCookiePrefix) + std::string(nonce) + std::string(state),
                       mode, std::move(path)));
}

base::Status SetTrustCookie(ResponseWriter& w, SameSite mode, std::string path,
                            std::string_view callback_host, std::string_view id_token,
                            std::string_view state, std::string_view check_val,
                            std::string_view access_token, bool persist, SystemTime token_expiry) {
  Cookie c;
  c.name = kTrustCookieName;
  // The 3 is for the dots between the four pieces.
  c.value.reserve(id_token.size() + state.size() + check_val.size() + access_token.size() + 3);
  c.value.append(id_token).append(".").append(state).append(".").append(check_val);
  c.value.append(".").append(access_token);
  // The limit covers the value alone, without name or attributes, and exactly 4096 bytes still
  // pass. Both refusals come before SetCookie, so a failure leaves the response untouched.
  if (c.value.size() > kMaxTrustCookieSize) return base::Fail("token is too large");
  // Every later request splits the value into eight parts; an access token of another shape
  // would make a cookie that fails each time and sends the browser round sign-on for ever.
  if (countDots(access_token) != 2) return base::Fail("invalid access token for trust cookie");
  c.path = std::move(path);
  // "*.example.com" gives Domain=example.com, which shares the cookie with the subdomains; a plain
  // host gets no Domain and the cookie stays with the host that set it.
  if (callback_host.starts_with("*.")) c.domain = callback_host.substr(2);
  // Without an expiry the browser treats it as a session cookie.
  if (persist) c.expires = token_expiry;
  c.secure = true;
  c.httpOnly = true;
  c.sameSite = mode;
  SetCookie(w, c);
  log::Info("set trust cookie for domain={}, same site={}", callback_host, static_cast<int>(mode));
  return {};
}

void RemoveTrustCookie(ResponseWriter& w, std::string_view connection_id, SameSite mode,
                       std::string path, std::string_view callback_host) {
  // Browsers keep a cookie set without Domain apart from one set with it, so a plain host needs
  // both removals: "app.example.com" gets two lines, "*.example.com" only the one with
  // Domain=example.com.
  if (!callback_host.starts_with("*.")) {
    log::Info("PROXY [{}] remove trust cookie without domain", connection_id);
    // The path is copied here because the second removal below still needs it; only that one may
    // move it.
    SetCookie(w, RemovalCookie(std::string(kTrustCookieName), mode, path));
  }
  std::string_view domain = callback_host;
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  log::Info("PROXY [{}] remove trust cookie with domain {}", connection_id, domain);
  Cookie c = RemovalCookie(std::string(kTrustCookieName), SameSite::kDefault, std::move(path));
  c.domain = domain;
  SetCookie(w, c);
}

base::Result<TrustCookieParts> extractTokensAndStateFromCookie(std::string_view value) {
  if (value.empty()) return base::Fail("empty cookie");
  std::string_view parts[8];
  size_t n = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = value.find('.', start);
    // Tested before the store, so a ninth part is refused instead of being written past the array.
    if (n == 8) return base::Fail("invalid trust cookie");
    // With no further dot the count is npos and the part runs to the end of the value. Empty parts
    // count too: seven bare dots split into eight empty parts.
    parts[n++] = value.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Reached with fewer than eight parts, as longer values were refused in the loop.
  if (n != 8) return base::Fail("invalid trust cookie");
  // Spans three neighbouring parts together with their dots by measuring pointers back into
  // `value`, which works because each part is a view of that same buffer.
  auto join = [&](size_t from) {
    return value.substr(parts[from].data() - value.data(),
                        parts[from + 2].data() + parts[from + 2].size() - parts[from].data());
  };
  // "a.b.c.s.k.d.e.f" gives ID token "a.b.c", state "s", check value "k" and access token "d.e.f".
  // Only the shape is checked here, not the content.
  return TrustCookieParts{join(0), parts[3], parts[4], join(5)};
}

}  // namespace tollgate::web
