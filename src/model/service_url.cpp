/*
 * Splits a URL text into its parts and joins the parts again. ParseURL cuts off the fragment, lets
 * parse peel off scheme, query, authority and path in that order, and decodes the fragment last.
 * The table in shouldEscape drives both directions, since unescape and escape take the same Mode.
 * A raw path or fragment is stored only when default escaping would not reproduce it, and String
 * uses it only while it still decodes to the unescaped field.
 */
#include "model/service_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/gofmt.h"

namespace tollgate::model::service {
namespace {

// The part of the URL a byte stands in, which decides whether it may appear raw: '?' is escaped in
// a path but left alone in a fragment.
enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs a character that isHex accepts, because whatever is not 0-9 or a-f is computed as A-F. 'B'
// gives 11.
uint8_t unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

bool shouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // '<', '>' and '"' stay raw as well: unescape refuses ASCII escapes such as %3C in a host, so
  // escaping them here would produce text that parse rejects.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // In a path only '?' needs escaping, as it would start the query. In the host modes '/', '?'
      // and '@' leave through the default and end up escaped.
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Works in two passes: the first checks each escape and, for hosts, each raw character; the second
// decodes and can therefore read two digits after '%' without bounds checks. '+' stays '+'.
base::Result<std::string> unescape(std::string_view s, Mode mode) {
  bool any = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      any = true;
      // Catches cut-off escapes too: in "a%4" the '%' is at 1 and 1 + 2 reaches the size 3. substr
      // clamps, so the message quotes "%4".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return base::Failf("invalid URL escape {}", base::GoQuote(s.substr(i, 3)));
      }
      // A first digit below 8 means an ASCII byte, which a host may not escape, except for "%25".
      // So "%41" fails and "%C3" passes.
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return base::Failf("invalid URL escape {}", base::GoQuote(s.substr(i, 3)));
      }
      // A zone may escape '%', a space, and whatever could stand raw in a host: "%41" passes,
      // "%2F" is refused.
      if (mode == Mode::kZone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Mode::kHost)) {
          return base::Failf("invalid URL escape {}", base::GoQuote(s.substr(i, 3)));
        }
      }
      i += 3;
      continue;
    }
    // Bytes from 0x80 up pass raw, although escape would write them as %XX.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && shouldEscape(c, mode)) {
      return base::Failf("invalid character {} in host name", base::GoQuote(s.substr(i, 1)));
    }
    ++i;
  }
  if (!any) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Writes upper-case digits, so "%c3" comes back as "%C3"; parse notices such differences and keeps
// the raw text. The unsigned cast keeps c >> 4 within 0 to 15.
std::string escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Tells whether a stored raw form may be written out unchanged. '%' passes without a look at its
// digits, because String decodes the text afterwards and drops it on failure.
bool validEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Accepts nothing, a lone ":", or ":" and digits. The number's range is not checked, so ":99999"
// passes.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// '@' is allowed because parse splits the authority at the last one: "a@b@host" has the user
// information "a@b". Escapes are checked later by unescape.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Checks the port and decodes the host; the result still carries the brackets and the port, which
// splitHostPort takes off later.
base::Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return base::Fail("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!validOptionalPort(colon_port)) {
      return base::Failf("invalid port {} after host", base::GoQuote(colon_port));
    }
    // "[fe80::1%25en0]:80" is decoded as "[fe80::1", "%25en0" and "]:80", giving
    // "[fe80::1%en0]:80". Only the middle piece gets the looser zone rules.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!validOptionalPort(colon_port)) {
      return base::Failf("invalid port {} after host", base::GoQuote(colon_port));
    }
  }
  return unescape(host, Mode::kHost);
}

void splitHostPort(std::string_view host_port, std::string* host, std::string* port) {
  std::string_view h = host_port;
  std::string_view p;
  size_t colon = h.rfind(':');
  // What follows the last colon counts as a port only if it is all digits. "[::1]:80" gives "::1"
  // and "80"; in "[::1]" the tail ":1]" fails the test, so the port stays empty.
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    p = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  if (host) *host = std::string(h);
  if (port) *port = std::string(p);
}

base::Result<URL> parse(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) {
      return base::Fail("net/url: invalid control character in URL");
    }
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      u.scheme = std::string(raw.substr(0, i));
      for (char& s : u.scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = raw.substr(i + 1);
    }
    break;
  }

  // A single '?' at the very end is remembered as a flag, since an empty raw_query could not tell
  // "a?" from "a". "a?b?" has two and gives the query "b?".
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme, a remainder without a leading slash is kept undecoded as opaque, as in
  // "mailto:x". Without one, "1a:b" is refused while "a/b:c" passes.
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::unexpected(host.error());
    u.host = std::move(*host);
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return base::Fail("net/url: invalid userinfo");
      size_t colon = userinfo.find(':');
      // Both halves are decoded only to reject bad escapes; the user field keeps the text as
      // written.
      auto name = unescape(userinfo.substr(0, colon), Mode::kUserPassword);
      if (!name) return std::unexpected(name.error());
      if (colon != std::string_view::npos) {
        auto password = unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
        if (!password) return std::unexpected(password.error());
      }
      u.user = std::string(userinfo);
      u.has_user = true;
    }
  }

  auto path = unescape(rest, Mode::kPath);
  if (!path) return std::unexpected(path.error());
  u.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", which escapes back differently, so the raw text is kept. "/a%20b"
  // comes back identical and leaves raw_path empty.
  if (escape(u.path, Mode::kPath) != rest) u.raw_path = std::string(rest);
  return u;
}

}  // namespace

std::string URL::Hostname() const {
  std::string h;
  splitHostPort(host, &h, nullptr);
  return h;
}

std::string URL::Port() const {
  std::string p;
  splitHostPort(host, nullptr, &p);
  return p;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) out += user + "@";
      if (!host.empty()) out += escape(host, Mode::kHost);
    }
    std::string escaped_path;
    if (!raw_path.empty() && validEncoded(raw_path, Mode::kPath)) {
      // If path was changed after parsing, the raw form no longer decodes to it and is ignored.
      auto p = unescape(raw_path, Mode::kPath);
      if (p && *p == path) escaped_path = raw_path;
    }
    // The lone "*" is exempt because escape would turn it into "%2A".
    if (escaped_path.empty()) escaped_path = path == "*" ? path : escape(path, Mode::kPath);
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // With nothing written before it, "a:b" would be read back as scheme "a", so it becomes
      // "./a:b".
      std::string_view segment = std::string_view(escaped_path).substr(0, escaped_path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) {
    std::string escaped;
    if (!raw_fragment.empty() && validEncoded(raw_fragment, Mode::kFragment)) {
      auto f = unescape(raw_fragment, Mode::kFragment);
      if (f && *f == fragment) escaped = raw_fragment;
    }
    out += "#" + (escaped.empty() ? escape(fragment, Mode::kFragment) : escaped);
  }
  return out;
}

base::Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view without_fragment = raw.substr(0, hash);
  auto u = parse(without_fragment);
  if (!u) {
    // Errors from this stage quote the text without its fragment; a bad fragment below quotes the
    // whole text.
    return base::Failf("parse {}: {}", base::GoQuote(without_fragment), u.error().message());
  }
  if (hash == std::string_view::npos) return u;
  std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return u;
  auto f = unescape(frag, Mode::kFragment);
  if (!f) return base::Failf("parse {}: {}", base::GoQuote(raw), f.error().message());
  u->fragment = std::move(*f);
  if (escape(u->fragment, Mode::kFragment) != frag) u->raw_fragment = std::string(frag);
  return u;
}

}  // namespace tollgate::model::service
