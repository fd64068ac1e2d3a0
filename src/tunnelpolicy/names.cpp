/*
 * Builds the chain and set names of a policy or tunnel from its integer, and checks the texts of
 * policy documents. Fixed names are concatenated once in the PolicyNames constructor, those
 * numbered by access block on demand. The checks share no state and stop at the first bad text:
 * CheckPolicy looks at the policy's ID, then passes each layer-4 rule to CheckL4Rule, which rests
 * on the small predicates of the unnamed namespace.
 */
#include "tunnelpolicy/names.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/netutil.h"

namespace tollgate::tunnelpolicy {

// Changes only the bytes A to Z, whatever the locale, so UTF-8 bytes pass through untouched.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string PolicyAlias(int n) { return fmt::format("p{}", n); }
std::string TunnelAlias(int n) { return fmt::format("s{}", n); }
std::string TunnelSet(int n) { return fmt::format("{}s{}", kTunnelSetPrefix, n); }

// The later initialisers read the member alias, not the moved-from parameter. This works because
// alias is declared first in the struct, and members are initialised in declaration order.
PolicyNames::PolicyNames(std::string a)
    : alias(std::move(a)),
      l4("ORWICK_TUN_L4_" + alias),
      acc("ORWICK_TUN_ACC_" + alias),
      sample("ORWICK_TUN_SAMPLE_" + alias),
      low("ORWICK_TUN_TRUST_LOW_" + alias),
      medium("ORWICK_TUN_TRUST_MEDIUM_" + alias),
      high("ORWICK_TUN_TRUST_HIGH_" + alias),
      acc_set(std::string(kAccSetPrefix) + alias + "_tcpudp") {}

std::string PolicyNames::Rules(size_t block) const { return fmt::format("{}{}", RulesPrefix(), block); }
std::string PolicyNames::RoleSet(size_t block) const {
  return fmt::format("{}{}", RoleSetPrefix(), block);
}
// The underscore after the alias keeps names apart: without it, block 12 of p1 and block 2 of p11
// would both end in p112.
std::string PolicyNames::RulesPrefix() const { return std::string(kRulesChainPrefix) + alias + "_"; }
std::string PolicyNames::RoleSetPrefix() const { return std::string(kRolesSetPrefix) + alias + "_"; }

base::Status PolicyNames::CheckLengths(size_t blocks) const {
  // The medium trust chain has the longest fixed part, 24 characters, so p999 just fits at 28 and
  // p1000 is refused at 29.
  std::vector<std::string> chains{l4, acc, sample, low, medium, high};
  // The highest block index is enough, as no lower one has more digits. With zero blocks, blocks -
  // 1 would wrap.
  if (blocks > 0) chains.push_back(Rules(blocks - 1));
  for (const auto& c : chains) {
    if (c.size() > kMaxChainName) {
      return base::Failf("alias {}: chain name {} is longer than {} characters", alias, c,
                         kMaxChainName);
    }
  }
  std::vector<std::string> sets{acc_set};
  if (blocks > 0) sets.push_back(RoleSet(blocks - 1));
  for (const auto& s : sets) {
    if (s.size() > kMaxSetName) {
      return base::Failf("alias {}: set name {} is longer than {} characters", alias, s,
                         kMaxSetName);
    }
  }
  return {};
}

namespace {

bool idChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Five digits hold every port and keep std::stoi within range; 99999 passes here and is refused by
// port.
bool digits(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int> port(std::string_view s) {
  if (!digits(s)) return std::nullopt;
  int v = std::stoi(std::string(s));
  if (v > 65535) return std::nullopt;
  return v;
}

bool cidrOK(std::string_view c) {
  if (c == "*") return true;
  const size_t slash = c.find('/');
  // Without a slash, substr takes the whole text, since npos as a count means up to the end.
  const base::IP ip = base::ParseIP(c.substr(0, slash));
  if (ip.size() != 4) return false;
  if (slash == std::string_view::npos) return true;
  std::string_view bits = c.substr(slash + 1);
  if (bits.empty() || bits.size() > 2 ||
      !std::all_of(bits.begin(), bits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return false;
  }
  return std::stoi(std::string(bits)) <= 32;
}

bool portOK(std::string_view p) {
  if (p.empty() || p == "*") return true;
  const size_t dash = p.find('-');
  if (dash == std::string_view::npos) return port(p).has_value();
  // Both sides of the first dash must be whole ports: 80-443 passes, while 443-80, 80- and 1-2-3
  // are refused.
  auto lo = port(p.substr(0, dash));
  auto hi = port(p.substr(dash + 1));
  return lo && hi && *lo <= *hi;
}

bool protocolOK(std::string_view p) {
  static const std::vector<std::string> kKnown = {"", "*", "all", "tcp", "udp", "icmp"};
  return std::find(kKnown.begin(), kKnown.end(), AsciiLower(p)) != kKnown.end();
}

}  // namespace

base::Status CheckID(std::string_view kind, std::string_view id) {
  if (id.empty() || id.size() > kMaxID) {
    return base::Failf("invalid {} ID \"{}\": length must be 1 to {}", kind, id, kMaxID);
  }
  // The length check has to come first, because front() needs a non-empty string.
  if (!std::all_of(id.begin(), id.end(), idChar) || id.front() == '-') {
    return base::Failf("invalid {} ID \"{}\": characters", kind, id);
  }
  return {};
}

base::Status CheckL4Rule(const model::policy::L4Rule& rule) {
  for (const auto& c : rule.CIDRs) {
    if (!cidrOK(c)) return base::Failf("invalid CIDR \"{}\"", c);
  }
  for (const auto& p : rule.Protocols) {
    if (!protocolOK(p)) return base::Failf("invalid protocol \"{}\"", p);
  }
  for (const auto& p : rule.Ports) {
    if (!portOK(p)) return base::Failf("invalid port \"{}\"", p);
  }
  for (const auto& f : rule.FQDNs) {
    if (f.size() > kMaxComment || !model::IsDomainName(f)) {
      return base::Failf("invalid host name \"{}\"", f);
    }
  }
  return {};
}

base::Status CheckPolicy(const model::policy::Object& doc) {
  if (auto st = CheckID("policy", doc.Metadata.ID); !st) return st;
  for (size_t i = 0; i < doc.Spec.Access.size(); ++i) {
    const auto& l4 = doc.Spec.Access[i].Rules.L4Access;
    // A block without layer-4 access has no rule to check, but still counts in the zero-based
    // index of the error.
    if (!l4) continue;
    for (const auto* list : {&l4->Deny, &l4->Allow}) {
      for (const auto& rule : *list) {
        if (auto st = CheckL4Rule(rule); !st) {
          return base::Failf("access block {}: {}", i, st.error().message());
        }
      }
    }
  }
  return {};
}

}  // namespace tollgate::tunnelpolicy
