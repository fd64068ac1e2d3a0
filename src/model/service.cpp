/*
 * Checks service specs, converts the older address form to the current one, and moves redirect and
 * health-check settings in and out of labels. Validation walks the frontends, backend target,
 * allow patterns, client CIDRs and exempted paths in that order and returns the first error it
 * meets. It refuses a spec that still carries Addresses, so such a spec has to go through
 * ConvertServiceSpec first. The helpers share no state and report through their return values.
 */
#include "model/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/gofmt.h"
#include "base/gotemplate.h"
#include "base/json.h"
#include "base/netutil.h"
#include "model/service_url.h"

namespace tollgate::model::service {
namespace {

using base::Fail;
using base::Failf;
using base::Status;

// Keeps empty pieces: "a||b" gives "a", "" and "b", and an empty text gives one empty string.
// Callers count and parse the pieces, so dropping empty ones would let "80:" pass as a single
// port.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    out.emplace_back(
        s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which bytes above 127 become where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An unsigned decimal of at most `bits` bits, with the wording of the controller's number parser.
base::Result<uint64_t> parseUint(std::string_view text, int bits) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Syntax is judged before range. from_chars consumes all the digits of an overflowing number, so
  // twenty nines are reported as out of range, while the same digits followed by "x" are invalid
  // syntax. Signs are refused, as from_chars reads none into an unsigned value.
  if (text.empty() || end != text.data() + text.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Failf("strconv.ParseUint: parsing {}: invalid syntax", base::GoQuote(text));
  }
  // For 16 bits the limit is (1 << 16) - 1 = 65535. Shifting a 64-bit value by 64 would be
  // undefined, so that width takes its own branch.
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  if (ec == std::errc::result_out_of_range || v > max) {
    return Failf("strconv.ParseUint: parsing {}: value out of range", base::GoQuote(text));
  }
  return v;
}

// What net.ParseCIDR accepts: an address, "/", and a decimal prefix no longer than the address.
Status checkCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    base::IP ip = base::ParseIP(text.substr(0, slash));
    std::string_view prefix = text.substr(slash + 1);
    unsigned bits = 0;
    auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
    bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
    if (!ip.empty() && !prefix.empty() && ec == std::errc() &&
        end == prefix.data() + prefix.size() && bits <= (v4 ? 32u : 128u)) {
      return {};
    }
    return Failf("invalid CIDR address: {}", text);
  }
  // Without a slash, a bare address is enough.
  if (base::ParseIP(text).empty()) return Failf("could not parse IP {}", text);
  return {};
}

Status checkClientCIDR(std::string_view text) {
  if (text.empty()) return Fail("empty client cidr");
  return checkCIDR(text);
}

// Negative ports are refused too: no port is below zero.
Status checkPort(int64_t port) {
  if (port == 0) return Fail("invalid port number: 0");
  if (port < 0 || port > 65535) return Failf("port {} out of range", port);
  return {};
}

Status checkPortRange(const PortRange& r) {
  if (!checkPort(r.Min)) return Failf("invalid portRange min value {}", r.Min);
  if (!checkPort(r.Max)) return Failf("invalid portRange max value {}", r.Max);
  // Equal bounds pass: 80 to 80 is a range of one port.
  if (r.Max < r.Min) {
    return Failf("port-max:{} should be greater than or equal to port-min:{}", r.Max, r.Min);
  }
  return {};
}

// Letters and digits in labels, hyphens inside, at least two labels, the last starting with a
// letter and holding no hyphen, one optional trailing dot.
bool isBackendFQDN(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  auto labels = split(name, '.');
  if (labels.size() < 2) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (size_t i = 0; i < labels.size(); ++i) {
    const std::string& l = labels[i];
    // Two adjacent dots or a leading dot give an empty label. One trailing dot is already gone, so
    // "db.local." passes and "db.local.." does not.
    if (l.empty() || l.size() > 63) return false;
    bool last = i + 1 == labels.size();
    if (last ? !alpha(l[0]) : !alnum(l[0])) return false;
    for (char c : std::string_view(l).substr(1)) {
      if (!alnum(c) && (last || c != '-')) return false;
    }
  }
  return true;
}

bool backendNameValid(std::string_view name) {
  if (name.empty() || !base::ParseIP(name).empty()) return true;
  // A name with braces that does not parse as a template falls through to the domain check, which
  // refuses braces.
  if (name.find("{{") != std::string_view::npos && name.find("}}") != std::string_view::npos &&
      base::Template::Parse("backend", name)) {
    return true;
  }
  return isBackendFQDN(name);
}

Status checkPath(std::string_view path) {
  // Tested before parsing, so that a relative text gets this message and not a parser error. What
  // follows refuses URL parts beyond the path: "/a?x=1" fails for its query.
  if (!path.starts_with('/')) return Failf("path: {} must start with a /", path);
  auto u = ParseURL(path);
  if (!u) return Fail(u.error());
  std::string printed = u->String();
  if (!u->host.empty()) return Failf("path: {} should not have a host {} in it", printed, u->host);
  if (!u->raw_query.empty()) {
    return Failf("path: {} should not have a query {} in it", printed, u->raw_query);
  }
  if (!u->fragment.empty()) {
    return Failf("path: {} should not have a fragment {} in it", printed, u->fragment);
  }
  if (!u->scheme.empty()) {
    return Failf("path: {} should not have a scheme {} in it", printed, u->scheme);
  }
  return {};
}

// Counts occurrences that do not overlap. The text looked for must not be empty, since the search
// would then never advance.
size_t countOf(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t i = s.find(what); i != std::string_view::npos; i = s.find(what, i + what.size())) {
    ++n;
  }
  return n;
}

Status checkOrigin(std::string_view value) {
  if (value == "*") return {};
  auto u = ParseURL(value);
  if (!u) return Fail(u.error());
  if (u->scheme.empty()) return Failf("{} is invalid, should have a valid scheme", value);
  std::string host = u->Hostname();
  if (host.empty()) return Failf("{} is invalid, should have a valid host name in it", value);
  if (u->Port().empty()) return Failf("{} is invalid, should have a port number in it", value);
  if (!u->raw_query.empty()) {
    return Failf("{} is invalid, should not have a query {} in it", value, u->raw_query);
  }
  if (!u->fragment.empty()) {
    return Failf("{} is invalid, should not have a fragment {} in it", value, u->fragment);
  }
  bool prefix = host.starts_with("*.");
  size_t subdomain = countOf(value, ".*");
  size_t stars = countOf(value, "*");
  if (prefix && subdomain > 0) {
    return Failf("{} is invalid, should not have both prefix/subdomain wildcard", value);
  }
  if (!prefix && subdomain > 1) {
    return Failf("{} is invalid, should have only one subdomain wildcard", value);
  }
  if (stars > 1) {
    return Failf("{} is invalid, should have only one complete subdomain wildcard", value);
  }
  if (stars == 1 && !prefix && subdomain != 1) {
    return Failf("{} is invalid, should have only one complete prefix/subdomain wildcard", value);
  }
  return {};
}

Status checkMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 10> kMethods = {
      "*", "GET", "PUT", "HEAD", "POST", "PATCH", "TRACE", "DELETE", "CONNECT", "OPTIONS"};
  // The comparison is exact, so "get" is refused.
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) {
    return Failf("method {} should be one of the valid HTTP methods", method);
  }
  return {};
}

// An empty list passes, as only the entries present are checked; the first bad one ends the check.
Status checkPattern(const Pattern& p) {
  for (const auto& cidr : p.SourceCIDRs) {
    if (cidr.empty()) return Fail("empty CIDR");
    if (auto st = checkCIDR(cidr); !st) return st;
  }
  for (const auto& host : p.Hosts) {
    for (const auto& origin : host.OriginHeader) {
      if (auto st = checkOrigin(origin); !st) return st;
    }
    for (const auto& target : host.Target) {
      if (auto st = checkOrigin(target); !st) return st;
    }
  }
  for (const auto& method : p.Methods) {
    if (auto st = checkMethod(method); !st) return st;
  }
  for (const auto& path : p.Paths) {
    if (auto st = checkPath(path); !st) return st;
  }
  return {};
}

// strings.Fields: runs of ASCII white space separate fields.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    // Trailing white space leaves start at the end of the text, and this test keeps it from adding
    // an empty field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

Status ValidateServiceSpec(const Spec& spec) {
  const Attributes& attrs = spec.Attributes;
  if (!attrs.Addresses.empty()) return Fail("using deprecated addresses field");
  if (attrs.FrontendAddresses.empty()) return Fail("no frontend addresses given");
  for (const auto& fa : attrs.FrontendAddresses) {
    // An empty CIDR is accepted when the spec has a host tag selector; the port is required either
    // way.
    if (fa.CIDR.empty() && attrs.HostTagSelector.empty()) {
      return Fail("no frontend CIDR and no host tag selector");
    }
    if (fa.Port.empty()) return Fail("missing frontend port");
    if (!fa.CIDR.empty()) {
      if (auto st = checkCIDR(fa.CIDR); !st) return st;
    }
    if (auto p = parseUint(fa.Port, 16); !p) return Fail(p.error());
  }

  const BackendTarget& target = spec.Backend.BackendTarget;
  // Without a name the target is skipped, its port included.
  if (!target.Name.empty()) {
    if (!backendNameValid(target.Name)) return Failf("invalid backend name: {}", target.Name);
    if (target.Port.empty()) return Fail("backend port is empty");
    // Parsed at 64 bits so that "70000" reaches the range test below and gets its message; "abc"
    // or a number beyond 64 bits is reported as invalid here.
    auto port = parseUint(target.Port, 64);
    if (!port) return Failf("invalid port {}", target.Port);
    if (*port == 0) return Fail("invalid port number: 0");
    if (*port > 65535) return Failf("port {} out of range", target.Port);
  }

  for (const auto& pattern : spec.Backend.BackendAllowPatterns) {
    for (const auto& cidr : pattern.CIDRs) {
      if (auto st = checkClientCIDR(cidr); !st) return st;
    }
    if (pattern.Ports) {
      for (int64_t port : pattern.Ports->PortList) {
        if (auto st = checkPort(port); !st) return st;
      }
      for (const auto& range : pattern.Ports->PortRanges) {
        if (auto st = checkPortRange(range); !st) return st;
      }
    }
  }

  for (const auto& client : spec.ClientCIDRs) {
    for (const auto& addr : client.Addresses) {
      if (auto st = checkClientCIDR(addr.CIDR); !st) return st;
      // Caught before the split, which would turn an empty text into one empty piece and fail with
      // a number-parsing error instead.
      if (addr.Ports.empty()) return Fail("empty client cidr ports");
      auto parts = split(addr.Ports, ':');
      // One port or two joined by a colon: "80" and "80:443" pass, "80:90:100" does not.
      if (parts.size() > 2) return Failf("invalid client cidr ports {}", addr.Ports);
      for (const auto& part : parts) {
        auto port = parseUint(part, 64);
        if (!port) return Fail(port.error());
        if (*port > 65535) return Failf("port number {} is too big", part);
      }
    }
  }

  const ExemptedPaths& exempted = spec.HTTPSettings.ExemptedPaths;
  for (const auto& path : exempted.Paths) {
    if (auto st = checkPath(path); !st) return st;
  }
  for (const auto& pattern : exempted.Patterns) {
    if (auto st = checkPattern(pattern); !st) return st;
  }
  return {};
}

base::Result<Spec> ConvertServiceSpec(const Spec& spec) {
  // A spec with nothing to convert, or one already holding frontend addresses, is reported as an
  // error and not returned as a copy.
  if (spec.Attributes.Addresses.empty() || !spec.Attributes.FrontendAddresses.empty()) {
    return Fail("no conversion needed");
  }
  // Works on a copy, so the input stays as it was and an error partway returns no half-converted
  // spec.
  Spec out = spec;
  out.Attributes.Addresses.clear();
  for (const auto& entry : spec.Attributes.Addresses) {
    auto f = fields(entry);
    if (f.size() > 2) return Fail("invalid address " + entry);
    // Blank entries are skipped. If all are blank the result has no frontend, which
    // ValidateServiceSpec refuses.
    if (f.empty()) continue;
    auto front = split(f[0], ':');
    if (front.size() != 2) return Fail("invalid address: " + std::string(f[0]));
    out.Attributes.FrontendAddresses.push_back({front[0], front[1]});
    if (f.size() == 2) {
      auto back = split(f[1], ':');
      if (back.size() != 2) return Fail("invalid backend address " + std::string(f[1]));
      // There is one backend target for the whole spec, so the last entry that names a backend
      // decides it.
      out.Backend.BackendTarget.Name = back[0];
      auto port = parseUint(back[1], 16);
      if (!port) return Fail(port.error());
      // Printing the parsed number drops leading zeros: "0080" becomes "80".
      out.Backend.BackendTarget.Port = std::to_string(*port);
    }
  }
  return out;
}

// Builds "qualifier:name.cluster.ozk": name "web", qualifier "team" and cluster "prod" give
// "team:web.prod.ozk". An empty name gives "UnknownSvc.prod.ozk", without the qualifier.
std::string GetServiceFQDN(std::string_view name, std::string_view qualifier,
                           std::string_view cluster) {
  std::string suffix = std::string(cluster) + ".ozk";
  if (name.empty()) return "UnknownSvc." + suffix;
  std::string full(name);
  // A name that already holds a colon is left alone, so "team:web" does not gain a second
  // qualifier. "unknown" in whatever ASCII case counts as no qualifier.
  if (!qualifier.empty() && !base::json::EqualFoldASCII(qualifier, "unknown") &&
      name.find(':') == std::string_view::npos) {
    full = std::string(qualifier) + ":" + full;
  }
  // A name that already ends in the suffix does not get it twice.
  if (full.ends_with(suffix)) return full;
  return full + "." + suffix;
}

void Spec::LowercaseDomainNames() {
  for (auto& n : Attributes.TLSSNI) n = lower(std::move(n));
  for (auto& n : CertSettings.DNSNames) n = lower(std::move(n));
  HTTPSettings.OIDCSettings.ServiceDomainName =
      lower(std::move(HTTPSettings.OIDCSettings.ServiceDomainName));
}

std::vector<std::string> Spec::GetFrontendAddresses() const {
  std::vector<std::string> out;
  out.reserve(Attributes.FrontendAddresses.size());
  // An entry without a CIDR comes out as ":443", so the result keeps one element per frontend, in
  // order.
  for (const auto& fa : Attributes.FrontendAddresses) out.push_back(fa.CIDR + ":" + fa.Port);
  return out;
}

std::vector<std::string> Spec::GetHostTagValues(std::string_view tag_name) const {
  std::vector<std::string> out;
  for (const auto& selector : Attributes.HostTagSelector) {
    auto it = selector.find(std::string(tag_name));
    if (it == selector.end()) continue;
    // The pieces are returned as written, duplicates included: "a||b" gives "a" and "b", and a "!"
    // or "*" is not interpreted.
    for (auto& part : split(it->second, '|')) {
      if (!part.empty()) out.push_back(std::move(part));
    }
  }
  return out;
}

void HTTPRedirect::AddLabelsFromExtensions(Labels& labels) const {
  // An empty URL means no redirect: nothing is written, and redirect labels already in the map
  // stay. Otherwise existing values are overwritten.
  if (URL.empty()) return;
  labels[std::string(kLabelRedirectURL)] = URL;
  labels[std::string(kLabelRedirectStatusCode)] = std::to_string(StatusCode);
  labels[std::string(kLabelRedirectFromAddress)] = join(FromAddress, ",");
}

void HTTPHealthCheck::AddLabelsFromExtensions(Labels& labels) const {
  // The path plays the same part here; ExtFromLabels likewise looks for the path label before it
  // reads the others.
  if (Path.empty()) return;
  labels[std::string(kLabelHealthCheckPath)] = Path;
  labels[std::string(kLabelHealthCheckMethod)] = Method;
  labels[std::string(kLabelHealthCheckUserAgent)] = UserAgent;
  labels[std::string(kLabelHealthCheckFromAddress)] = join(FromAddress, ",");
  labels[std::string(kLabelHealthCheckHTTPS)] = HTTPS ? "true" : "false";
}

Extensions ExtFromLabels(const Labels& labels) {
  // Returns a pointer so that an absent label can be told from an empty one. It points into labels
  // and needs no copy, as the map outlives this call.
  auto get = [&](std::string_view key) -> const std::string* {
    auto it = labels.find(std::string(key));
    return it == labels.end() ? nullptr : &it->second;
  };
  Extensions ext;
  if (const std::string* path = get(kLabelHealthCheckPath)) {
    HTTPHealthCheck hc;
    hc.Path = *path;
    const std::string* method = get(kLabelHealthCheckMethod);
    // GET stands in for a missing label only; a label that is present but empty leaves the method
    // empty.
    hc.Method = method ? *method : "GET";
    if (const std::string* ua = get(kLabelHealthCheckUserAgent)) hc.UserAgent = *ua;
    if (const std::string* from = get(kLabelHealthCheckFromAddress))
      hc.FromAddress = split(*from, ',');
    const std::string* https = get(kLabelHealthCheckHTTPS);
    // Only the exact text "true" turns HTTPS on; "True", "1" or a missing label leaves it off.
    hc.HTTPS = https && *https == "true";
    ext.health_check = std::move(hc);
  }
  if (const std::string* url = get(kLabelRedirectURL)) {
    HTTPRedirect r;
    r.URL = *url;
    // 302 stays when the label is missing, is not an unsigned number or exceeds the int64_t
    // maximum.
    r.StatusCode = 302;
    if (const std::string* code = get(kLabelRedirectStatusCode)) {
      auto v = parseUint(*code, 64);
      // The upper bound keeps the cast within int64_t: 9223372036854775808 fits the parser's 64
      // bits but not the field. Other numbers are taken as they are, without a check that they are
      // redirect codes.
      if (v && *v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        r.StatusCode = static_cast<int64_t>(*v);
      }
    }
    if (const std::string* from = get(kLabelRedirectFromAddress)) r.FromAddress = split(*from, ',');
    ext.redirect = std::move(r);
  }
  return ext;
}

}  // namespace tollgate::model::service
