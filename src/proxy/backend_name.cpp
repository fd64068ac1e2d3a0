/*
 * Works out the address a proxied connection is sent to and keeps it in the connection's
 * BackendConnFields. SetServerBackAddress checks the target port, has BackendName render the
 * target name and ValidateBackendName check and override it, then stores name and port in
 * ServerBackAddress. ChooseBackend and GetBackendURL only read that field, so they must run after
 * it. When there is no target name, or a step fails, the original ServerAddress fills the empty
 * field and an error is still returned to the caller.
 */
#include "proxy/backend_name.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <charconv>
#include <cstdint>

#include "base/gotemplate.h"
#include "base/log.h"
#include "proxy/wildcard.h"

namespace tollgate::proxy {

namespace log = base::log;
namespace ip = boost::asio::ip;

namespace {

// The split of SplitHostPort without copies: the reason it fails, or none with the parts set.
const char* splitHostPort(std::string_view addr, HostPortView& out) {
  // The last colon separates the port. For a bare IPv6 text such as "fd00::1:80" that leaves
  // "fd00::1" as the host, whose own colons are refused further down.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return "missing port in address";
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return "missing ']' in address";
    if (end + 1 == addr.size()) return "missing port in address";
    // The closing bracket must stand right before the last colon. In "[fd00::1]x:80" the bracket
    // is at 8 and the colon at 10, so the character at 9 picks the reason: a colon means too many
    // colons, and anything else a missing port.
    if (end + 1 != colon) {
      return addr[end + 1] == ':' ? "too many colons in address" : "missing port in address";
    }
    // The host is set before the stray bracket checks, so `out` means something only when the
    // function returns nullptr.
    out.host = addr.substr(1, end - 1);
    if (addr.find('[', 1) != std::string_view::npos) return "unexpected '[' in address";
    if (addr.find(']', end + 1) != std::string_view::npos) return "unexpected ']' in address";
  } else {
    out.host = addr.substr(0, colon);
    if (out.host.find(':') != std::string_view::npos) return "too many colons in address";
    // One pass over the text rather than a search of the pair per character.
    for (char ch : addr) {
      if (ch == '[' || ch == ']') return "unexpected '[' in address";
    }
  }
  out.port = addr.substr(colon + 1);
  return nullptr;
}

}  // namespace

base::Result<HostPort> SplitHostPort(const std::string& addr) {
  HostPortView v;
  if (const char* why = splitHostPort(addr, v)) {
    return base::Fail(fmt::format("address {}: {}", addr, why));
  }
  // The views in `v` point into `addr`, so they are copied into strings before they leave this
  // function.
  return HostPort{std::string(v.host), std::string(v.port)};
}

std::optional<HostPortView> SplitHostPortView(std::string_view addr) {
  HostPortView v;
  if (splitHostPort(addr, v) != nullptr) return std::nullopt;
  return v;
}

namespace {

// A decimal integer, as the allow patterns' ports have always been read.
base::Result<int64_t> atoi(const std::string& s) {
  int64_t v = 0;
  std::string_view digits = s;
  // from_chars takes no leading plus, so the sign is stepped over here and a minus is applied
  // again on return.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data() + (s.size() - digits.size()), s.data() + s.size(), v);
  // Stopping short of the end means trailing text, as in "80x". An overlong number is consumed to
  // its end and so passes this test, to be reported as out of range below.
  if (digits.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) {
    return base::Fail(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", s));
  }
  if (ec == std::errc::result_out_of_range) {
    return base::Fail(fmt::format("strconv.Atoi: parsing \"{}\": value out of range", s));
  }
  return s[0] == '-' ? -v : v;
}

base::TemplateValue emailValue(const std::optional<std::vector<std::string>>& emails) {
  std::string first = emails && !emails->empty() ? emails->front() : "";
  size_t at = first.find('@');
  std::string user = at == std::string::npos ? first : first.substr(0, at);
  std::string domain = at == std::string::npos ? "" : first.substr(at + 1);
  return base::TemplateValue::Record(
      "proxy.Email",
      {{"User", base::TemplateValue::Text(user)}, {"Domain", base::TemplateValue::Text(domain)}},
      first);
}

bool portAllowed(const std::optional<model::service::BackendAllowPorts>& ports, int64_t port) {
  // Port 0 is what CheckBackendAllowedPatterns passes for a name without a port. A pattern that
  // lists no ports puts no limit on them.
  if (port == 0 || !ports) return true;
  if (ports->PortList.empty() && ports->PortRanges.empty()) return true;
  for (int64_t p : ports->PortList) {
    if (p == port) return true;
  }
  for (const auto& r : ports->PortRanges) {
    // Both ends of a range are included: 8000 to 8100 admits 8000 and 8100.
    if (r.Min <= port && port <= r.Max) return true;
  }
  return false;
}

bool cidrMatches(const std::string& entry, const ip::address& addr) {
  // An entry without a prefix length is one address, compared as text with the form to_string
  // gives.
  if (entry.find('/') == std::string::npos) return entry == addr.to_string();
  boost::system::error_code ec;
  if (addr.is_v4()) {
    // The address decides the family. An entry of the other family does not parse here, and counts
    // as no match rather than as an error.
    auto net = ip::make_network_v4(entry, ec);
    if (ec) return false;
    auto a = addr.to_v4().to_uint();
    auto mask = net.netmask().to_uint();
    return (a & mask) == (net.network().to_uint() & mask);
  }
  auto net = ip::make_network_v6(entry, ec);
  if (ec) return false;
  auto a = addr.to_v6().to_bytes();
  auto n = net.network().to_bytes();
  unsigned bits = net.prefix_length();
  // Compares byte by byte until the prefix is used up. A /20 takes 8, 8 and then 4 bits, the last
  // with mask 0xf0; a /0 compares nothing and matches every IPv6 address.
  for (size_t i = 0; i < a.size() && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - take));
    if ((a[i] & mask) != (n[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

base::Result<NameParts> NameDomainParts(const std::string& full_server_name,
                                        const std::string& delimiter) {
  if (full_server_name.empty()) return base::Fail("no server name");
  // The first label and the rest as they stand in the name, and the parts cut straight from
  // them: a signed-in user's every request fills header templates from these.
  const std::string_view full = full_server_name;
  // Without a dot this is npos, and substr(0, npos) then takes the whole name as Name.
  const size_t dot = full.find('.');
  NameParts out;
  out.Name = full.substr(0, dot);
  // Appends the pieces of `text` between separators, keeping empty ones, so text without a
  // separator becomes one part. `sep` must not be empty: an empty one is found at 0 every time and
  // the loop would not end.
  auto add_split = [&out](std::string_view text, std::string_view sep) {
    for (size_t at; (at = text.find(sep)) != std::string_view::npos;) {
      out.Parts.emplace_back(text.substr(0, at));
      text.remove_prefix(at + sep.size());
    }
    out.Parts.emplace_back(text);
  };
  // A single label is one part as it stands, and the delimiter is not applied to it.
  if (dot == std::string_view::npos) {
    out.Parts.push_back(out.Name);
    return out;
  }
  out.Domain = full.substr(dot + 1);
  // An empty delimiter has to stay away from add_split, so the first label becomes one part. With
  // "-", "app-eu.corp.example" gives the parts app, eu, corp, example; with "" it gives app-eu,
  // corp, example.
  if (delimiter.empty()) {
    out.Parts.push_back(out.Name);
  } else {
    add_split(out.Name, delimiter);
  }
  add_split(out.Domain, ".");
  return out;
}

// Cuts at the first dot just as NameDomainParts does. The two must keep agreeing on Name and
// Domain, so a change to one cut belongs in the other.
base::Result<NameParts> NameAndDomain(std::string_view full_server_name) {
  if (full_server_name.empty()) return base::Fail("no server name");
  const size_t dot = full_server_name.find('.');
  NameParts out;
  out.Name = full_server_name.substr(0, dot);
  if (dot != std::string_view::npos) out.Domain = full_server_name.substr(dot + 1);
  return out;
}

base::Status SetServerBackAddress(BackendConnFields& c, const model::service::Info* svc) {
  // The work sits in a lambda so that each early return still reaches the fallback below it.
  auto status = [&]() -> base::Status {
    // No service, or a service without a target name, is not an error: the connection keeps its
    // original destination.
    if (!svc || svc->Spec.Backend.BackendTarget.Name.empty()) return {};
    const auto& target = svc->Spec.Backend.BackendTarget;
    if (target.Port.empty()) return base::Fail("empty port");
    uint64_t port = 0;
    auto [end, ec] =
        std::from_chars(target.Port.data(), target.Port.data() + target.Port.size(), port);
    if (ec == std::errc::invalid_argument || end != target.Port.data() + target.Port.size()) {
      return base::Fail(
          fmt::format("ParseUint strconv.ParseUint: parsing \"{}\": invalid syntax", target.Port));
    }
    if (ec == std::errc::result_out_of_range) {
      return base::Fail(fmt::format(
          "ParseUint strconv.ParseUint: parsing \"{}\": value out of range", target.Port));
    }
    // The parsed number serves this check only. The address takes the port text as written, so
    // "0443" passes as 443 and stays "0443".
    if (port < 1 || port > 65535) return base::Fail(fmt::format("port {} out of range", port));
    auto name = BackendName(c, &svc->Spec.Backend);
    if (!name) return base::Fail("BackendName: " + name.error().message());
    std::string address = *name + ":" + target.Port;
    log::Info("PROXY [{}] {}->{} set backend address {}, backend SNI='{}' if TLS", c.ConnectionID,
              c.ClientAddr, c.ServerAddress, address, c.BackendServerName);
    c.ServerBackAddress = address;
    // The callback is optional, and calling an empty std::function throws. It runs only once a new
    // address is set, so a fallback leaves the decision text alone.
    if (c.ReplaceInDecision) c.ReplaceInDecision(c.ServerAddress, c.ServerBackAddress);
    return {};
  }();
  // Fills the field only if it is still empty, whether the lambda failed or had nothing to do.
  if (c.ServerBackAddress.empty()) {
    c.ServerBackAddress = c.ServerAddress;
    log::Info("PROXY [{}] {}->{} unmodified backend address", c.ConnectionID, c.ClientAddr,
              c.ServerAddress);
  }
  return status;
}

base::Result<std::string> BackendName(BackendConnFields& c,
                                      const model::service::Backend* backend) {
  if (!backend) return base::Fail("nil backend spec arg");
  const auto& target = backend->BackendTarget;
  // The port is required although it is not part of the returned name; SetServerBackAddress
  // appends it.
  if (target.Name.empty() || target.Port.empty()) return base::Fail("invalid backend target");
  std::string name = target.Name;
  // Without a server name there is nothing to fill a template from, so the target name is used as
  // written, markup included.
  if (!c.FullServerName.empty()) {
    if (c.Emails) log::Info("updating template for Email");
    // A name without an action is its own text: only a template is parsed and run, and its data
    // made, per connection.
    if (target.Name.find("{{") != std::string::npos) {
      auto parts = NameDomainParts(c.FullServerName, target.NameDelimiter);
      if (!parts) return base::Fail(parts.error());
      auto data = base::TemplateValue::Record(
          "proxy.backendNameData", {{"Name", base::TemplateValue::Text(parts->Name)},
                                    {"Domain", base::TemplateValue::Text(parts->Domain)},
                                    {"Parts", base::TemplateValue::Strings(parts->Parts)},
                                    {"Email", emailValue(c.Emails)}});
      auto tmpl = base::Template::Parse("backend", target.Name);
      if (!tmpl) return base::Fail(tmpl.error());
      auto out = tmpl->Execute(data);
      if (!out) return base::Fail(out.error());
      name = std::move(*out);
    }
  }
  log::Info("PROXY [{}] backend name is {} for {}->{}", c.ConnectionID, name, c.ClientAddr,
            c.ServerAddress);
  auto valid = ValidateBackendName(c.ConnectionID, backend, name);
  if (!valid) return valid;
  c.BackendServerName = name;
  return valid;
}

base::Result<std::string> ValidateBackendName(const std::string& connection_id,
                                              const model::service::Backend* backend,
                                              const std::string& name) {
  if (!backend) return base::Fail(fmt::format("backend spec is not valid, backend name:{}", name));
  // A name without a colon is all host. One with a colon must split cleanly, so "a:b:c" is an
  // error.
  HostPort hp{name, ""};
  if (name.find(':') != std::string::npos) {
    auto split_name = SplitHostPort(name);
    if (!split_name) return base::Fail(split_name.error());
    hp = std::move(*split_name);
  }
  // The allow-list looks at the host alone; the port is checked only on the pattern branch.
  if (!backend->BackendWhitelist.empty()) {
    if (auto st = IsBackendWhitelisted(*backend, hp.host); !st) return base::Fail(st.error());
  } else if (auto st = CheckBackendAllowedPatterns(backend, hp.host, hp.port); !st) {
    return base::Fail(st.error());
  }
  // The override is looked up by exact host after the check, so the lists are written for the
  // original name and its replacement is not matched against them.
  if (auto it = backend->BackendDNSOverrides.find(hp.host);
      it != backend->BackendDNSOverrides.end()) {
    log::Info("PROXY [{}] backend name {} has DNS override {}", connection_id, hp.host, it->second);
    hp.host = it->second;
  }
  if (hp.port.empty()) return hp.host;
  return hp.host + ":" + hp.port;
}

base::Status IsBackendWhitelisted(const model::service::Backend& backend, const std::string& host) {
  if (backend.BackendWhitelist.empty()) return {};
  for (const auto& pattern : backend.BackendWhitelist) {
    if (MatchBackendHostName(host, pattern)) return {};
  }
  return base::Fail(fmt::format("backend name {} is not whitelisted", host));
}

base::Status CheckBackendAllowedPatterns(const model::service::Backend* backend,
                                         const std::string& host, const std::string& port) {
  if (!backend) {
    return base::Fail(
        fmt::format("backend spec is not valid, backend address:{}, backend port:{}", host, port));
  }
  // Patterns that are all blank, or an empty list, restrict nothing. A single pattern with only
  // ports ends that, and having no host entry it admits nobody itself.
  bool all_empty = true;
  for (const auto& p : backend->BackendAllowPatterns) {
    bool no_ports = !p.Ports || (p.Ports->PortList.empty() && p.Ports->PortRanges.empty());
    if (!p.Hostnames.empty() || !p.CIDRs.empty() || !no_ports) {
      all_empty = false;
      break;
    }
  }
  if (all_empty) return {};
  int64_t port_number = 0;
  if (!port.empty()) {
    // The port is read before any host is compared, so "db.corp.example:http" fails even where its
    // host would match.
    auto parsed = atoi(port);
    if (!parsed) return base::Fail(parsed.error());
    port_number = *parsed;
  }
  boost::system::error_code ec;
  // Whether the host parses as an address decides which entries apply: addresses meet only CIDRs,
  // and names meet only Hostnames.
  auto addr = ip::make_address(host, ec);
  for (const auto& p : backend->BackendAllowPatterns) {
    bool entry = false;
    if (!ec) {
      for (const auto& cidr : p.CIDRs) {
        if (cidrMatches(cidr, addr)) {
          entry = true;
          break;
        }
      }
    } else {
      for (const auto& pattern : p.Hostnames) {
        if (MatchBackendHostName(host, pattern)) {
          entry = true;
          break;
        }
      }
    }
    // Host and port must be admitted by the same pattern. If the port is refused here, the later
    // patterns still get their turn.
    if (entry && portAllowed(p.Ports, port_number)) return {};
  }
  return base::Fail(fmt::format("backend address:port {}:{} is not allowed", host, port));
}

bool MatchBackendHostName(const std::string& host, const std::string& pattern) {
  if (host == pattern) return true;
  // Administrators write plain names expecting them to be taken literally: "db.corp" must not
  // admit "dbxcorp".
  if (pattern.find('*') == std::string::npos) return false;
  return WildcardMatch(pattern, host);
}

std::string ChooseBackend(const BackendConnFields& c) {
  // After a fallback both addresses are equal, which leads to the plain ServerAddress branch.
  if (!c.ServerBackAddress.empty() && c.ServerBackAddress != c.ServerAddress) {
    log::Info("PROXY [{}] service ID {} says to forward to {} instead of {}", c.ConnectionID,
              c.ServiceID, c.ServerBackAddress, c.ServerAddress);
    return c.ServerBackAddress;
  }
  log::Info("PROXY [{}] service ID {} says to forward to {}", c.ConnectionID, c.ServiceID,
            c.ServerAddress);
  return c.ServerAddress;
}

std::string GetBackendURL(const BackendConnFields& c, const model::service::Info* svc) {
  // A missing service counts as a backend without TLS.
  bool tls = svc && svc->Spec.Backend.BackendTarget.TLS;
  return (tls ? "https://" : "http://") + ChooseBackend(c);
}

}  // namespace tollgate::proxy
