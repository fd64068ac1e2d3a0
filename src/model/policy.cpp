/*
 * Checks policy rules and turns their host names into addresses. Validation works on text only:
 * small parsers for domain labels, CIDRs and port entries feed L4Rule::Validate, which stops at
 * the first error, and L4Access::Validate applies it to its lists. Expansion is separate and does
 * not call Validate: AddFQDNtoCIDRs spawns look-ups that run the resolver on the blocking pool and
 * report through a queue, and only the awaiting task changes the rule.
 */
#include "model/policy.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <optional>
#include <variant>

#include "base/blocking.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/strutil.h"

namespace tollgate::model {
namespace log = base::log;

namespace {

// Plain ASCII ranges keep the result independent of the locale, and bytes of multi-byte characters
// never match.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Labels contain no dot, so splitting at dots decides the grammar label by label.
bool labelOK(std::string_view label, bool last) {
  if (label.empty() || label.size() > 63) return false;
  if (last) {
    return isAlpha(label[0]) && std::all_of(label.begin(), label.end(), isAlnum);
  }
  // Only the first character is held to letters and digits, so "a-b" and "a_" pass while "_a"
  // fails.
  return isAlnum(label[0]) && std::all_of(label.begin(), label.end(), [](char c) {
           return isAlnum(c) || c == '_' || c == '-';
         });
}

// strconv.CanBackquote: what %#q prints between back-quotes instead of quoting.
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    auto [r, size] = base::DecodeRune(s);
    s.remove_prefix(size);
    if (size > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    // A properly encoded U+FFFD takes three bytes and has already passed above; with size 1 the
    // same rune marks a byte that is not valid UTF-8.
    if (r == base::kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

std::string sharpQuote(std::string_view s) {
  if (canBackquote(s)) return "`" + std::string(s) + "`";
  return base::GoQuote(s);
}

// What net.ParseCIDR accepts: an address, "/", and a decimal prefix no longer than the address.
bool isCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  base::IP ip = base::ParseIP(s.substr(0, slash));
  std::string_view mask = s.substr(slash + 1);
  // Seven digits at most keep std::stoi within int, since the largest value is 9,999,999.
  if (ip.empty() || mask.empty() || mask.size() > 7) return false;
  if (!std::all_of(mask.begin(), mask.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // The address width in bits is the limit: 32 for a 4-byte address, 128 for a 16-byte one.
  return std::stoi(std::string(mask)) <= static_cast<int>(ip.size() * 8);
}

// RE2's \s: tab, line feed, form feed, carriage return, space.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Reads the digits of one port number, saturating well above the largest port.
std::optional<long> readNumber(std::string_view& s) {
  size_t i = 0;
  long value = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Capping at each step means the next product is at most 10,000,009, so a digit string of any
    // length cannot overflow, and the cap still fails the port limit.
    value = std::min(value * 10 + (s[i] - '0'), 1'000'000L);
    ++i;
  }
  // No digit at all is different from the number 0, and the caller's view is left as it was.
  if (i == 0) return std::nullopt;
  s.remove_prefix(i);
  return value;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && isPatternSpace(s.front())) s.remove_prefix(1);
}

// "N" or "N-M" with blanks allowed around each part, N <= 65535, N < M <= 65535.
bool portEntryOK(std::string_view s) {
  constexpr long kMaxPort = 65535;
  skipSpace(s);
  auto first = readNumber(s);
  if (!first || *first > kMaxPort) return false;
  skipSpace(s);
  if (s.empty()) return true;
  if (s.front() != '-') return false;
  s.remove_prefix(1);
  skipSpace(s);
  auto second = readNumber(s);
  // The range must rise: "80-90" passes, "80-80" and "90-80" do not.
  if (!second || *second > kMaxPort || *second <= *first) return false;
  skipSpace(s);
  // Leftover text is refused, so "80-90-100" fails with "-100" still unread.
  return s.empty();
}

// Matched exactly, so lower-case "tcp" is an invalid protocol.
const std::vector<std::string_view> kProtocols = {"ALL", "TCP", "UDP", "ICMP"};

// An IPv4 address may come as 4 bytes or in the 16-byte mapped form ::ffff:a.b.c.d; both count.
bool isIPv4(const base::IP& ip) {
  if (ip.size() == 4) return true;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::memcmp(ip.data(), kMapped, sizeof(kMapped)) == 0;
}

}  // namespace

bool IsDomainName(std::string_view name) {
  // Drops one dot only: "a.b.." still ends in an empty label and fails.
  if (name.ends_with('.')) name.remove_suffix(1);
  size_t labels = 0;
  while (true) {
    size_t dot = name.find('.');
    bool last = dot == std::string_view::npos;
    // Without a dot, substr gets npos as its length and yields the whole rest, which is the last
    // label.
    if (!labelOK(name.substr(0, dot), last)) return false;
    ++labels;
    if (last) break;
    name.remove_prefix(dot + 1);
  }
  // A single label such as "localhost" is well formed but does not count as a domain name.
  return labels >= 2;
}

bool IsWildDomainName(std::string_view name) {
  // "*.example.com" passes as "example.com", while "*.com" fails because one label is left.
  if (name.size() > 1 && name.starts_with("*.")) name.remove_prefix(2);
  return IsDomainName(name);
}

base::Status DomainName(std::string_view name) {
  if (IsDomainName(name)) return {};
  return base::Failf("invalid domain {}", sharpQuote(name));
}

base::Result<std::vector<base::IP>> DefResolver::LookupIP(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return base::Failf("lookup {}: {}", name, rc == EAI_NONAME ? "no such host" : gai_strerror(rc));
  }
  std::vector<base::IP> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // The address is stored in network byte order, so its bytes can be copied as they lie. The
      // copy is needed because freeaddrinfo releases the list.
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      out.emplace_back(b, b + 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      out.emplace_back(b, b + 16);
    }
  }
  freeaddrinfo(res);
  return out;
}

namespace policy {

bool Object::IsWeb() const {
  std::string upper = Spec.Options.L7Protocol;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper == "HTTP" && Spec.Options.DisableTLSClientAuthentication;
}

// Web and TCP are not the only outcomes: an HTTP service that requires client certificates is
// neither.
bool Object::IsTCP() const {
  return Spec.Options.L7Protocol.empty() && !Spec.Options.DisableTLSClientAuthentication;
}

base::Status L4Rule::Validate() const {
  if (CIDRs.empty() && FQDNs.empty()) return base::Fail("cidrs or fqdns should be present");
  for (const auto& cidr : CIDRs) {
    if (cidr == "*" || !base::ParseIP(cidr).empty() || isCIDR(cidr)) continue;
    return base::Failf("invalid CIDR address: {}", cidr);
  }
  for (const auto& fqdn : FQDNs) {
    // Uses the strict rule, so a wildcard such as "*.example.com" is rejected here.
    if (auto st = DomainName(fqdn); !st) return st;
  }
  const bool only_star_port = Ports.size() == 1 && Ports[0] == "*";
  for (const auto& p : Protocols) {
    if (std::find(kProtocols.begin(), kProtocols.end(), p) == kProtocols.end()) {
      return base::Fail("invalid protocol");
    }
    if (p == "ALL" && Protocols.size() > 1) return base::Fail("invalid protocol");
    // ALL and ICMP need Ports to be exactly one "*"; an empty list fails as well.
    if ((p == "ALL" || p == "ICMP") && !only_star_port) return base::Fail("invalid port");
  }
  if (std::find(Ports.begin(), Ports.end(), "*") != Ports.end()) {
    // "*" cannot be mixed with other entries, so "*" next to "443" is an error.
    if (!only_star_port) return base::Fail("invalid port");
    return {};
  }
  for (const auto& port : Ports) {
    if (!portEntryOK(port)) return base::Fail("invalid port");
  }
  return {};
}

base::Status L4Access::Validate() const {
  for (const auto& r : Allow) {
    if (auto st = r.Validate(); !st) return st;
  }
  for (const auto& r : Deny) {
    if (auto st = r.Validate(); !st) return st;
  }
  return {};
}

namespace {

struct LookupOutcome {
  // Answers arrive in any order, so each one carries the name it belongs to.
  std::string name;
  base::Result<std::vector<base::IP>> answer;
};
using OutcomeQueue = base::Queue<LookupOutcome>;

// The queue has room for every name, so a look-up never waits to report.
base::Task<void> lookupTask(std::shared_ptr<Resolver> resolver, std::string name,
                            std::shared_ptr<OutcomeQueue> outcomes) {
  // Capturing by reference works because resolver and name are by-value parameters, kept in this
  // coroutine's frame until the look-up is done.
  auto answer = co_await base::Blocking([&] { return resolver->LookupIP(name); });
  outcomes->TrySend(LookupOutcome{std::move(name), std::move(answer)});
}

}  // namespace

base::Task<FQDNExpansion> L4Rule::AddFQDNtoCIDRs(std::string policy_id,
                                                 std::shared_ptr<Resolver> resolver) {
  FQDNExpansion out;
  if (FQDNs.empty()) co_return out;
  if (!resolver) resolver = std::make_shared<DefResolver>();

  // Look-ups get copies of everything they touch: the rule and the maps stay with this task.
  const std::vector<std::string> names = FQDNs;
  auto outcomes = std::make_shared<OutcomeQueue>(names.size());
  auto ex = co_await base::asio::this_coro::executor;
  size_t started = 0;
  auto start_next = [&] {
    base::Spawn(ex, "fqdn lookup", lookupTask(resolver, names[started], outcomes));
    ++started;
  };
  while (started < names.size() && started < kMaxParallelLookups) start_next();

  for (size_t received = 0; received < names.size(); ++received) {
    std::optional<LookupOutcome> o = co_await outcomes->Receive();
    // Each answer frees a slot for one more look-up. With 10 names, 8 start at once and the first
    // two answers start the ninth and tenth.
    if (started < names.size()) start_next();
    if (!o->answer) {
      // A failed name keeps an empty entry and the loop goes on, so one bad name does not lose the
      // others' answers.
      out.fqdn_to_ips[o->name] = {};
      log::Warn("[Service Tunnel Policy] - ID:{}, could not convert fqdn: {} to CIDRs, err={}",
                policy_id, o->name, o->answer.error());
      continue;
    }
    for (const base::IP& ip : *o->answer) {
      std::string text = base::IPString(ip);
      if (!isIPv4(ip)) {
        log::Info("[Service Tunnel Policy] - ID:{}, ignore IPv6:{} for FQDN: {}", policy_id, text,
                  o->name);
        continue;
      }
      log::Info("[Service Tunnel Policy] - ID:{}, adding IPv4: {} to CIDRs for FQDN: {}", policy_id,
                text, o->name);
      std::string cidr = text + "/32";
      CIDRs.push_back(cidr);
      // When two names share an address, CIDRs gets it twice and this map keeps the name whose
      // answer came last.
      out.cidr_to_fqdn[cidr] = o->name;
    }
    // Moved only after the loop has read it; the stored answer still includes the IPv6 addresses
    // skipped above.
    out.fqdn_to_ips[o->name] = std::move(*o->answer);
  }
  co_return out;
}

}  // namespace policy
}  // namespace tollgate::model
