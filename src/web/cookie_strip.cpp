#include "web/cookie_strip.h"

#include <string_view>

namespace tollgate::web {

namespace http = boost::beast::http;

namespace {

std::string_view trimCookieSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool validValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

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
  for (auto [f, end] = h.equal_range(http::field::cookie); f != end; ++f) {
    std::string_view line = trimCookieSpace(f->value());
    while (!line.empty()) {
      std::string_view part;
      if (size_t semi = line.find(';'); semi != std::string_view::npos) {
        part = line.substr(0, semi);
        line.remove_prefix(semi + 1);
      } else {
        part = line;
        line = {};
      }
      part = trimCookieSpace(part);
      if (part.empty()) continue;
      std::string_view name = part, value;
      if (size_t eq = part.find('='); eq != std::string_view::npos) {
        name = part.substr(0, eq);
        value = part.substr(eq + 1);
      }
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool ok = true;
      for (unsigned char b : value) ok = ok && validValueByte(b);
      if (!ok) continue;
      out.push_back({std::string(name), std::string(value)});
    }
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
