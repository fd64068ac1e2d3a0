#include "web/cookie_strip.h"

#include <string_view>

#include "web/cookies.h"

namespace tollgate::web {

namespace http = boost::beast::http;

namespace {

void stripCookies(http::fields& h, bool keep_trust) {
  auto cookies = ozkReadCookies(h);
  h.erase(http::field::cookie);
  std::string out;
  for (const auto& c : cookies) {
    if (c.Name.starts_with("ozk_") && !(keep_trust && c.Name == "ozk_trust")) continue;
    if (!out.empty()) out += "; ";
    std::string name = c.Name;
    for (auto& ch : name) {
      if (ch == '\r' || ch == '\n') ch = '-';
    }
    out += name;
    out += '=';
    // Values with a blank or a comma travel quoted, as they may have come.
    if (c.Value.find_first_of(" ,") != std::string::npos) {
      out += '"' + c.Value + '"';
    } else {
      out += c.Value;
    }
  }
  if (!out.empty()) h.set(http::field::cookie, out);
}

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

void stripOzkCookies(http::fields& h, bool forward_trust_cookie) {
  if (forward_trust_cookie) {
    _stripOzkCookiesExceptTrust(h);
  } else {
    _stripOzkCookiesIncludingTrust(h);
  }
}

}  // namespace tollgate::web
