/*
 * Decides two things about traffic on a proxied connection: which resources of a parsed request
 * the granted rules refuse, and whether an HTTP request is exempt from those rules. For the first,
 * ServerRuleCheck takes every action and resource pair through the rules, asking ozkRuleForbidden
 * before ozkRuleOK, and collects a reason for each refused resource. For the second,
 * ExemptPathsPatternCheck reduces the request target to a normal path, tries the plain exempted
 * paths, then the patterns, which also weigh source address, host, origin, method and headers.
 * Nothing is kept between calls; the clock is passed in, and the connection supplies only the ID
 * for log lines.
 */
#include "proxy/rule_check.h"

#include <algorithm>
#include <cctype>

#include "base/gofmt.h"
#include "base/gotime.h"
#include "base/log.h"
#include "base/netutil.h"
#include "base/record_text.h"
#include "model/trust_level.h"
#include "proxy/ozkconn.h"
#include "proxy/wildcard.h"

namespace tollgate::proxy {

namespace log = base::log;

namespace {

// These texts end up as values of the RuleCheckResult map. The deny text is used only when rules
// exist and no rule allowed the pair.
constexpr const char* kDenyReason = "Forbidden by matching blacklist DENY rule";
constexpr const char* kNoAccessReason = "No accesses are allowed for the given roles";
constexpr const char* kNoMatchReason = "no matching rule for client roles";

// substr clamps the count, so an s shorter than p yields a shorter piece and compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  // The size test has to come first: with s shorter than p the unsigned subtraction would wrap and
  // substr would throw std::out_of_range.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// `action` first, then `actions`: the two lists count as one.
std::vector<std::string> combinedActions(const model::policy::L7Access& item) {
  // Works on a copy, so the rule itself stays unchanged; duplicates between the two lists are kept
  // and do no harm to matching.
  std::vector<std::string> out = item.Action;
  out.insert(out.end(), item.Actions.begin(), item.Actions.end());
  return out;
}

// "*" in the rule stands for every action; otherwise the comparison is exact and case-sensitive.
bool actionMatches(const std::string& entry, const std::string& action) {
  return entry == "*" || entry == action;
}

// An item with both action lists empty matches no action.
bool itemMatchesAction(const model::policy::L7Access& item, const std::string& action) {
  for (const auto& a : combinedActions(item)) {
    if (actionMatches(a, action)) return true;
  }
  return false;
}

// Only a star at the end is a wildcard here: "orders.*" covers "orders.eu" and "orders." but not
// "orders", while a star anywhere else is compared as a plain character.
bool allowCovers(std::string_view pattern, std::string_view resource) {
  if (pattern == "*") return true;
  if (endsWith(pattern, "*")) return startsWith(resource, pattern.substr(0, pattern.size() - 1));
  return pattern == resource;
}

// Expects the pattern without its leading "!". Unlike allowCovers it takes a star at either end:
// "*.tmp" tests the suffix, "tmp.*" the prefix, and "*tmp*" looks for "tmp" anywhere in the
// resource. A star in the middle is a plain character.
bool denyCovers(std::string_view body, std::string_view resource) {
  if (body == resource) return true;
  if (body == "*") return false;
  const bool lead = startsWith(body, "*");
  const bool trail = endsWith(body, "*");
  if (lead && trail) {
    // "**" leaves nothing between the stars: every resource.
    return resource.find(body.substr(1, body.size() - 2)) != std::string_view::npos;
  }
  if (lead) return endsWith(resource, body.substr(1));
  if (trail) return startsWith(resource, body.substr(0, body.size() - 1));
  return false;
}

// Log text only: items in brackets with single spaces between them, "[]" when there are none.
std::string l7AccessText(const std::vector<model::policy::L7Access>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += " ";
    out += base::PlusV(items[i]);
  }
  return out + "]";
}

std::string scoresText(const std::vector<int32_t>& scores) {
  std::string out = "[";
  for (size_t i = 0; i < scores.size(); ++i) {
    if (i != 0) out += " ";
    out += std::to_string(scores[i]);
  }
  return out + "]";
}

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required, since std::toupper is undefined for negative char
  // values, which bytes above 0x7f can be.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool sameFold(std::string_view a, std::string_view b) {
  // The size test guards std::equal, which reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns -1 for anything but a hex digit, so callers must test the sign before combining two
// digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The characters that mean the same whether percent-encoded or not. "/" and "%" are not among
// them, so decoding this set can neither add a segment boundary nor start a new escape.
bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Drops "." and ".." segments the way a reference is resolved against its base.
std::string removeDotSegments(std::string_view in) {
  // The kept segments are views into the input; they are copied only when the path is joined
  // below. For "/a/b/../c" the list grows to a, b, loses b at "..", gains c, and gives "/a/c".
  std::vector<std::string_view> out;
  const bool absolute = startsWith(in, "/");
  std::string_view rest = absolute ? in.substr(1) : in;
  // True while the latest segment was a dot segment that ended the input.
  bool trailing = false;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a" and the result
      // cannot climb above the root.
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      // Empty segments are kept too, so "/a//b" keeps its double slash, and a following ".."
      // removes just the empty segment.
      out.push_back(seg);
      trailing = false;
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string path = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i != 0) path += '/';
    path += out[i];
  }
  // "/a/." and "/a/.." name a directory: the slash stays.
  if (trailing && !path.empty() && path.back() != '/') path += '/';
  return path;
}

// A segment that, split at encoded slashes or backslashes, holds a "." or ".." piece.
bool hidesDotSegment(std::string_view segment) {
  std::string s(segment);
  for (auto sep : {"%2f", "%2F", "%5c", "%5C"}) {
    // Each replacement shortens the string by two characters and the inserted "/" cannot form
    // another separator escape, so the search from the start comes to an end.
    for (size_t at = s.find(sep); at != std::string::npos; at = s.find(sep)) s.replace(at, 3, "/");
  }
  // Without an encoded separator there is nothing hidden: a bare "." or ".." is an ordinary dot
  // segment and is left to removeDotSegments.
  if (s == segment) return false;
  size_t start = 0;
  for (;;) {
    size_t end = s.find('/', start);
    // "..%2fadmin" has become "../admin" here, and its first piece ".." gives true; "a%2fb" gives
    // the pieces a and b and ends with false. On the last piece end is npos, and substr clamps the
    // huge count to the end of the string.
    std::string_view piece = std::string_view(s).substr(start, end - start);
    if (piece == "." || piece == "..") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

struct ParsedURL {
  std::string scheme;
  std::string host;
  std::string port;
};

// The scheme, host and port of a URL; errors for what a strict URL parser refuses in these parts.
base::Result<ParsedURL> parseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return base::Fail("net/url: invalid control character in URL");
  }
  ParsedURL u;
  std::string_view rest = text;
  // Looks for a scheme: letters, and after the first character also digits, "+", "-" and ".", up
  // to a colon. Any other character, or the end of the text, means there is no scheme, and rest
  // stays the whole text.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      u.scheme = std::string(text.substr(0, i));
      // Lower-cased so that webOriginMatch can compare schemes exactly; the host keeps its case.
      for (auto& ch : u.scheme)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = text.substr(i + 1);
    }
    break;
  }
  // Without "//" there is no authority, so host and port stay empty. "example.com" comes back with
  // all three parts empty, and "localhost:443" as scheme "localhost" with no host.
  if (!startsWith(rest, "//")) return u;
  std::string_view authority = rest.substr(2);
  // The authority is cut off before the search for "@", so an "@" in the path or query is not
  // mistaken for the end of the user info.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last "@" ends the user info, which is thrown away.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view port_part;
  // A bracketed IPv6 address has colons of its own, so the port may only be looked for after "]":
  // "[::1]:8443" gives host "::1" and port "8443".
  if (startsWith(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    port_part = authority.substr(close + 1);
    if (!port_part.empty() && port_part[0] != ':') {
      return base::Failf("invalid port {} after host", base::GoQuote(port_part));
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(authority.substr(0, colon));
    port_part = authority.substr(colon);
  } else {
    u.host = std::string(authority);
  }
  if (!port_part.empty()) {
    std::string_view digits = port_part.substr(1);
    // An empty digit string passes, so "host:" is accepted and leaves the port empty, like a URL
    // that names none. The digits stay text and are not checked for range.
    if (!std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return base::Failf("invalid port {} after host", base::GoQuote(port_part));
    }
    u.port = std::string(digits);
  }
  return u;
}

// Empty for any other scheme; callers take that as "port unknown" and let no comparison succeed on
// it.
std::string defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

}  // namespace

bool ozkRuleForbidden(const std::string& action, const std::string& resource,
                      const model::policy::Rules& rule) {
  // Just the items whose actions include the requested one count, so a "!" pattern listed for
  // another action denies nothing here.
  for (const auto& item : rule.L7Access) {
    if (!itemMatchesAction(item, action)) continue;
    for (const auto& pattern : item.Resources) {
      if (startsWith(pattern, "!") && denyCovers(std::string_view(pattern).substr(1), resource)) {
        return true;
      }
    }
  }
  return false;
}

// Succeeds at the first pattern that covers the resource and whose conditions hold. It gives "!"
// no deny meaning, so ozkRuleForbidden has to be asked first, as ServerRuleCheck does.
std::pair<bool, std::string> ozkRuleOK(const std::string& id, const std::string& action,
                                       const std::string& resource, const QueryRequestInfo& request,
                                       const model::policy::Rules& rule, const WallClock& now) {
  std::vector<int32_t> scores;
  for (const auto* list :
       {&request.UserTrustScores, &request.DeviceTrustScores, &request.AppTrustScores}) {
    for (const auto& s : *list) scores.push_back(s.Score);
  }
  log::Info("PROXY [{}] trust scores are: {}", id, scoresText(scores));
  // The weakest score decides: a user at 80, a device at 55 and an app at 70 give 55. With no
  // scores at all it is 0.
  const int32_t score = scores.empty() ? 0 : *std::min_element(scores.begin(), scores.end());
  log::Info("PROXY [{}] access trust score is {}", id, score);

  const auto& cond = rule.Conditions;
  // The clock is read once, so all patterns of the rule are judged at the same instant.
  const auto at = base::Time::FromSystem(now());
  // Holds the latest condition that failed. If it is still empty after the loops, no pattern
  // covered the pair.
  std::string reason;
  for (const auto& item : rule.L7Access) {
    for (const auto& a : combinedActions(item)) {
      if (!actionMatches(a, action)) continue;
      for (const auto& pattern : item.Resources) {
        if (!allowCovers(pattern, resource)) continue;
        if (!cond.StartTime.empty()) {
          // The window includes both ends: a request exactly at the start or end time is inside
          // it.
          if (auto start = base::Time::ParseRFC3339(cond.StartTime); start && at.Before(*start)) {
            log::Info("PROXY [{}] rule start time condition violated", id);
            reason = "start time condition";
            continue;
          }
        }
        if (!cond.EndTime.empty()) {
          if (auto end = base::Time::ParseRFC3339(cond.EndTime); end && end->Before(at)) {
            log::Info("PROXY [{}] rule end time condition violated", id);
            reason = "end time condition";
            continue;
          }
        }
        if (cond.TrustLevel.empty()) return {true, ""};
        auto min = model::TrustScoreFromLevel(cond.TrustLevel);
        if (!min) {
          log::Warn("PROXY [{}] bogus trust level {}: {}", id, cond.TrustLevel,
                    min.error().message());
          return {true, ""};
        }
        if (score >= *min) {
          log::Info("PROXY [{}] trust score is high enough {} >= {}", id, score, *min);
          return {true, ""};
        }
        log::Info("PROXY [{}] trust score is too low: {} < {}", id, score, *min);
        reason = "trust level condition";
      }
    }
  }
  if (reason.empty()) reason = kNoMatchReason;
  log::Info("PROXY [{}] PCTRL query type {} query resource {} violates L7 policy rules: {} {}", id,
            action, resource, l7AccessText(rule.L7Access), reason);
  return {false, reason};
}

RuleCheckResult ServerRuleCheck(const OZKConn& conn, const std::vector<model::policy::Rules>& rules,
                                const QueryRequestInfo* request,
                                const std::string& reason_not_allowed, const WallClock& now) {
  RuleCheckResult refused;
  if (request == nullptr) return refused;
  const std::string& id = conn.GetConnectionID();
  // Every pair is judged on its own, and one refused pair is enough to put its resource into the
  // result.
  for (const auto& action : request->QueryCRUDType) {
    for (const auto& resource : request->QueryResources) {
      bool allowed = false;
      bool denied = false;
      std::string reason;
      for (const auto& rule : rules) {
        // A rule that denies the pair is not asked for an allow; the loop goes on with the next
        // rule, and the denial is remembered for the reason.
        if (ozkRuleForbidden(action, resource, rule)) {
          denied = true;
          continue;
        }
        auto [ok, why] = ozkRuleOK(id, action, resource, *request, rule, now);
        if (ok) {
          allowed = true;
          break;
        }
        // Overwritten by each rule that does not allow, so the last such rule supplies the reason
        // unless one of the cases below replaces it.
        reason = why;
      }
      if (allowed) continue;
      if (rules.empty()) {
        reason = reason_not_allowed.empty() ? kNoAccessReason : reason_not_allowed;
      } else if (denied) {
        reason = kDenyReason;
      }
      // The key is the resource alone: when two actions on one resource are refused, a single
      // entry remains, with the reason of the later action.
      refused[resource] = reason;
    }
  }
  return refused;
}

std::optional<std::string> ExemptRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Copies the value, so the result does not depend on the header block staying alive.
    if (sameFold(k, name)) return std::string(v);
  }
  return std::nullopt;
}

std::string EscapedPath(std::string_view target) {
  if (target == "*") return "*";
  // One walk for both stops: a search for a set of characters looks each byte up in the set.
  size_t stop = 0;
  while (stop < target.size() && target[stop] != '?' && target[stop] != '#') ++stop;
  // Query and fragment go first, so a "://" inside a query cannot be taken for the one after a
  // scheme.
  std::string_view t = target.substr(0, stop);
  if (!startsWith(t, "/")) {
    // Absolute form: the path starts after the authority.
    size_t scheme_end = t.find("://");
    if (scheme_end == std::string_view::npos) return std::string(t);
    size_t slash = t.find('/', scheme_end + 3);
    return slash == std::string_view::npos ? "" : std::string(t.substr(slash));
  }
  return std::string(t);
}

base::Result<std::string> NormalizePath(std::string_view escaped) {
  // Most paths have nothing to decode and no "." or ".." segment: they are their own normal
  // form, and every request of the web front asks for one.
  if (escaped.find('%') == std::string_view::npos) {
    bool dots = false;
    // Ends at the last segment or at the first dot segment; empty segments are fine and stay as
    // they are.
    for (size_t start = 0; !dots;) {
      const size_t end = escaped.find('/', start);
      const std::string_view seg = escaped.substr(start, end - start);
      dots = seg == "." || seg == "..";
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    if (!dots) return std::string(escaped);
  }
  std::string decoded;
  decoded.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      decoded += escaped[i];
      continue;
    }
    // An escape needs two characters after the "%", so "/a%2" fails here rather than reading past
    // the end.
    if (i + 2 >= escaped.size()) {
      return base::Failf("invalid URL escape {}", base::GoQuote(escaped.substr(i)));
    }
    int hi = hexValue(escaped[i + 1]);
    int lo = hexValue(escaped[i + 2]);
    if (hi < 0 || lo < 0) {
      return base::Failf("invalid URL escape {}", base::GoQuote(escaped.substr(i, 3)));
    }
    auto c = static_cast<unsigned char>(hi * 16 + lo);
    // One pass only: "%2541" stays as it is, because "%25" is kept and the "41" behind it is
    // copied as plain text.
    if (unreserved(c)) {
      decoded += static_cast<char>(c);
    } else {
      decoded.append(escaped.substr(i, 3));
    }
    // Skips the two hex digits; the loop's own increment skips the "%".
    i += 2;
  }
  size_t start = 0;
  for (;;) {
    size_t end = decoded.find('/', start);
    // Runs after decoding, so that "%2e%2e%2fadmin", by now "..%2fadmin", is caught, and before
    // dot segments are resolved, since a later ".." could remove the segment and with it the
    // evidence.
    if (hidesDotSegment(std::string_view(decoded).substr(start, end - start))) {
      return base::Failf("dot segment behind an encoded separator in {}", base::GoQuote(escaped));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Encoded dots are plain by now: "/pub/%2e%2e/admin" arrives as "/pub/../admin" and leaves as
  // "/admin".
  return removeDotSegments(decoded);
}

bool pathWildCardMatch(std::string_view path, std::string_view pattern) {
  if (pattern == "*") return true;
  // WildcardMatch takes the pattern first, the reverse of this function's parameters.
  return WildcardMatch(pattern, path);
}

// A wildcard stands for exactly one whole label. "*.example.com" matches "a.example.com" but
// neither "example.com" nor "a.b.example.com"; "api.*.com" matches "api.eu.com". Labels are
// compared with regard to case.
bool hostnameWildcardMatch(std::string_view host, std::string_view pattern) {
  if (pattern == "*" || host == pattern) return true;
  auto count = [](std::string_view s, std::string_view sub) {
    size_t n = 0;
    for (size_t at = s.find(sub); at != std::string_view::npos; at = s.find(sub, at + 1)) ++n;
    return n;
  };
  // At most one wildcard is accepted: either the first label, with no ".*" after it, or exactly
  // one ".*" further on. A pattern with no wildcard ends here too, as equality was tested above.
  const bool leading = startsWith(pattern, "*.");
  if (leading) {
    if (count(pattern, ".*") != 0) return false;
  } else if (count(pattern, ".*") != 1) {
    return false;
  }
  auto split = [](std::string_view s) {
    std::vector<std::string_view> labels;
    size_t start = 0;
    for (;;) {
      size_t dot = s.find('.', start);
      labels.push_back(s.substr(start, dot - start));
      if (dot == std::string_view::npos) return labels;
      start = dot + 1;
    }
  };
  auto h = split(host);
  auto p = split(pattern);
  // Equal label counts keep a wildcard from spanning several labels, and make p[i] valid for each
  // i below.
  if (h.size() != p.size() || h.size() <= 1) return false;
  for (size_t i = 0; i < h.size(); ++i) {
    if (leading && i == 0) continue;
    if (h[i] == p[i]) continue;
    // Just a label that is "*" and nothing else is a wildcard; in "a.*b.com" the label "*b" has to
    // match literally.
    if (!leading && p[i] == "*") continue;
    return false;
  }
  return true;
}

bool webOriginMatch(const WebOrigin& origin, std::string_view entry) {
  auto u = parseURL(entry);
  if (!u) return false;
  if (u->scheme != origin.scheme) return false;
  std::string port = u->port.empty() ? defaultPort(u->scheme) : u->port;
  if (port.empty()) {
    log::Info("Port not specified {}", entry);
    return false;
  }
  return port == origin.port && hostnameWildcardMatch(origin.host, u->host);
}

bool webOriginMatchAnyInList(const WebOrigin& origin, const std::vector<std::string>& list,
                             bool failed) {
  if (failed) return !list.empty() && list.front() == "*";
  for (const auto& entry : list) {
    // "*" is tested before any parsing, so it matches even an empty origin, at any position in the
    // list.
    if (entry == "*" || webOriginMatch(origin, entry)) return true;
  }
  return false;
}

base::Result<WebOrigin> extractWebOriginFromRequest(const ExemptRequest& r) {
  WebOrigin o;
  o.host = base::StripHostPort(r.host);
  if (o.host.empty()) o.host = base::StripHostPort(r.Header("Host").value_or(""));
  o.scheme = r.tls ? "https" : "http";
  // A port named in the host wins over the default: "svc.example:8443" over TLS gives https and
  // 8443, plain "svc.example" gives 443.
  if (auto hp = base::ExtractHostnamePort(r.host); hp && !hp->port.empty()) {
    o.port = hp->port;
  } else {
    o.port = defaultPort(o.scheme);
  }
  return o;
}

base::Result<WebOrigin> extractWebOriginFromOriginHdr(const ExemptRequest& r) {
  auto value = r.Header("Origin");
  // A missing Origin header is not an error: the empty origin returned here satisfies only lists
  // that contain "*".
  if (!value || value->empty()) return WebOrigin{};
  auto u = parseURL(*value);
  if (!u) return std::unexpected(u.error());
  WebOrigin o{u->scheme, u->host, u->port};
  if (o.port.empty()) {
    o.port = defaultPort(o.scheme);
    // The header value "null", which browsers send for opaque origins, ends here: it parses as a
    // URL without a scheme, so no port can be derived.
    if (o.port.empty()) return base::Fail("failed to derive port from the Origin header");
  }
  return o;
}

bool hostsMatchAny(const std::string& id, const ExemptRequest& request,
                   const std::vector<model::service::Host>& hosts) {
  if (hosts.empty()) return false;
  auto target = extractWebOriginFromRequest(request);
  if (!target) {
    log::Info("[{}] extract web origin from http request failed, err: {}", id,
              target.error().message());
  }
  auto origin = extractWebOriginFromOriginHdr(request);
  if (!origin) {
    log::Info("[{}] extract web origin from origin header failed, err: {}", id,
              origin.error().message());
  }
  // Stands in for an origin that could not be derived; the list check is then told so by its last
  // argument and does not read it.
  const WebOrigin none;
  for (const auto& h : hosts) {
    // Target and origin must match within the same host entry. An empty list matches nothing, so
    // an entry meant for requests without an Origin header needs "*" in OriginHeader.
    if (webOriginMatchAnyInList(target ? *target : none, h.Target, !target) &&
        webOriginMatchAnyInList(origin ? *origin : none, h.OriginHeader, !origin)) {
      return true;
    }
  }
  return false;
}

bool sourceCIDRMatchAny(const std::string& remote_addr, const std::vector<std::string>& cidrs) {
  auto hp = base::ExtractHostnamePort(remote_addr);
  // An address without a port is treated as unusable and matches no range.
  if (!hp || hp->port.empty()) return false;
  for (const auto& c : cidrs) {
    if (base::IPMatchCIDR(hp->host, c)) return true;
  }
  return false;
}

bool methodMatchAny(const std::string& method, const std::vector<std::string>& methods) {
  if (method.empty()) return false;
  // Only the request's method is upper-cased; list entries are compared as written and so have to
  // be upper case.
  const std::string m = upper(method);
  for (const auto& entry : methods) {
    if (entry == "*" || entry == m) return true;
  }
  return false;
}

bool headersMatchAll(const ExemptRequest& request, const std::vector<std::string>& headers) {
  // "*" has this meaning only as the sole entry; next to other names it is looked up like a header
  // name.
  if (headers.size() == 1 && headers.front() == "*") return true;
  for (const auto& name : headers) {
    auto v = request.Header(name);
    // A header that is present but empty counts as missing. An empty list demands nothing and
    // passes.
    if (!v || v->empty()) return false;
  }
  return true;
}

bool exemptedPatternsCheck(const std::string& id, const ExemptRequest& request,
                           const std::string& path,
                           const std::vector<model::service::Pattern>& patterns) {
  // One pattern has to meet every condition by itself; conditions are not combined across
  // patterns. Empty SourceCIDRs or MandatoryHeaders place no restriction, whereas empty Hosts,
  // Methods or Paths keep the pattern from matching anything.
  for (const auto& p : patterns) {
    if (!p.SourceCIDRs.empty() && !sourceCIDRMatchAny(request.remoteAddr, p.SourceCIDRs)) continue;
    if (!hostsMatchAny(id, request, p.Hosts)) continue;
    if (!methodMatchAny(request.method, p.Methods)) continue;
    bool path_ok = false;
    for (const auto& pp : p.Paths) {
      if (pathWildCardMatch(path, pp)) {
        path_ok = true;
        break;
      }
    }
    if (!path_ok) continue;
    if (!headersMatchAll(request, p.MandatoryHeaders)) continue;
    return true;
  }
  return false;
}

std::pair<bool, std::string> ExemptPathsPatternCheck(const OZKConn& conn,
                                                     const model::service::Info* svc,
                                                     const ExemptRequest& request) {
  if (svc == nullptr) return {false, ""};
  const auto& ex = svc->Spec.HTTPSettings.ExemptedPaths;
  if (!ex.Enabled) return {false, ""};
  const std::string& id = conn.GetConnectionID();
  auto path = NormalizePath(EscapedPath(request.target));
  // A path that cannot be normalised ends the check before any list is read, so not even a "*"
  // entry exempts it.
  if (!path) {
    log::Info("PROXY [{}] no exemption for request path: {}", id, path.error().message());
    return {false, ""};
  }
  // A hit here exempts the request on its path alone, whatever its host, method or source; the
  // patterns are consulted only if none of these match.
  for (const auto& p : ex.Paths) {
    if (pathWildCardMatch(*path, p)) return {true, "exempted paths"};
  }
  if (exemptedPatternsCheck(id, request, *path, ex.Patterns)) return {true, "exempted patterns"};
  return {false, ""};
}

}  // namespace tollgate::proxy
