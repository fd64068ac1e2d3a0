#include "web/cookie_strip.h"

#include <string_view>

#include "web/cookies.h"
#include "web/wire.h"

namespace tollgate::web {

namespace http = boost::beast::http;

namespace {

// The cookies `h` keeps, as one field's value; empty for none.
std::string keptCookies(const http::fields& h, bool keep_trust) {
  std::string out;
  // A cookie of the front's own is dropped by its name alone: its value (the trust cookie's
  // tokens are kilobytes) is never looked at.
  auto kept = [keep_trust](std::string_view name) {
    return !name.starts_with("ozk_") || (keep_trust && name == "ozk_trust");
  };
  ForEachCookie(h, true, kept, [&out](std::string_view name, std::string_view value) {
    if (!out.empty()) out += "; ";
    const size_t at = out.size();
    out += name;
    for (size_t i = at; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n') out[i] = '-';
    }
    out += '=';
    // Values with a blank or a comma travel quoted, as they may have come.
    if (value.find_first_of(" ,") != std::string_view::npos) {
      out += '"';
      out += value;
      out += '"';
    } else {
      out += value;
    }
  });
  return out;
}

void setCookies(http::fields& h, std::string_view kept) {
  // Dropped in a walk by the field's code rather than by its name in the library's tree; with
  // every Cookie field gone, the new one goes at the end as set() would put it.
  static constexpr http::field kCookie[] = {http::field::cookie};
  EraseFields(h, kCookie);
  if (!kept.empty()) h.insert(http::field::cookie, kept);
}

void stripCookies(http::fields& h, bool keep_trust) { setCookies(h, keptCookies(h, keep_trust)); }

}  // namespace

std::vector<RequestCookie> ozkReadCookies(const http::fields& h) {
  std::vector<RequestCookie> out;
  for (auto& [name, value] : ReadCookieHeaders(h, true)) {
    out.push_back({std::move(name), std::move(value)});
  }
  return out;
}

void _stripOzkCookiesExceptTrust(http::fields& h) { stripCookies(h, true); }

void _stripOzkCookiesIncludingTrust(http::fields& h) { stripCookies(h, false); }

void stripOzkCookies(http::fields& h, bool forward_trust_cookie, CookieStripMemo& memo) {
  const auto field = SingleCookieField(h);
  if (!field) {
    stripOzkCookies(h, forward_trust_cookie);
    return;
  }
  if (!memo.valid || memo.forwardTrust != forward_trust_cookie || memo.field != *field) {
    memo.kept = keptCookies(h, forward_trust_cookie);
    memo.field.assign(*field);
    memo.forwardTrust = forward_trust_cookie;
    memo.valid = true;
  }
  setCookies(h, memo.kept);
}

void stripOzkCookies(http::fields& h, bool forward_trust_cookie) {
  if (forward_trust_cookie) {
    _stripOzkCookiesExceptTrust(h);
  } else {
    _stripOzkCookiesIncludingTrust(h);
  }
}

}  // namespace tollgate::web
