// The policy compiler: one decoded policy document to the iptables argument lists, address sets
// and chains that enforce it, with a hash of the addresses behind each host name it named. It runs
// no command; the only outside work is name resolution, which ResolvePolicy does beforehand so
// that the store is not locked while names resolve.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netutil.h"
#include "base/task.h"
#include "model/policy.h"
#include "tunnelpolicy/names.h"

namespace tollgate::tunnelpolicy {

using Argv = std::vector<std::string>;

struct CompileSettings {
  bool log = true;                     // logging.enable_service_tunnel_log
  bool only_sample_rejections = true;  // logging.only_sample_rejections
  int64_t sampling_rate = 10;          // logging.packet_sampling_rate

  bool SampleAccepts() const { return log && !only_sample_rejections; }
  bool SampleRejects() const { return log; }
  // Accepted flows also go to the shared set kAcceptedSet, which ORWICK_TUN_ATT checks first.
  bool SharedAccepts() const { return !SampleAccepts(); }
};

struct SetSpec {
  std::string name;
  std::string typ;
  std::vector<std::string> options;

  bool operator==(const SetSpec&) const = default;
};

// One layer-4 rule with its host names resolved: CIDRs extended by "<IPv4>/32" per answer.
struct ResolvedRule {
  model::policy::L4Rule rule;
  model::policy::FQDNExpansion expansion;
};
struct ResolvedBlock {
  std::vector<ResolvedRule> deny;
  std::vector<ResolvedRule> allow;
};
// One entry per access block of the document, in order.
using Resolution = std::vector<ResolvedBlock>;

// Resolves the host names of every layer-4 rule of every block at once (a null resolver: the
// system's). Never fails: a name that does not resolve adds no address and hashes empty.
base::Task<Resolution> ResolvePolicy(const model::policy::Object& doc, std::string policy_id,
                                     std::shared_ptr<model::Resolver> resolver);

struct Compiled {
  std::vector<Argv> rules;
  std::vector<SetSpec> sets;
  std::vector<std::string> chains;
  std::map<std::string, std::string> fqdn_hash;  // host name to HashNetIPs of its answer
  std::map<std::string, std::vector<std::string>> role_sets;  // role set to its block's Roles
};

// Compiles `doc` for `names` with `resolved` (from ResolvePolicy on the same document). The rule
// comment is `comment`; NFLOG prefixes carry the document's Metadata.ID. Fails for an access block
// without roles: "no iptables rules generated for access block %d".
base::Result<Compiled> CompilePolicy(std::string_view comment, const PolicyNames& names,
                                     const model::policy::Object& doc, const Resolution& resolved,
                                     const CompileSettings& settings);

// The MD5, as 32 lower-case hexadecimal digits, of the IPv4 addresses among `ips` in ascending
// byte order, each written as text and followed by ","; the empty text for an empty list (a name
// that did not resolve).
std::string HashNetIPs(std::vector<base::IP> ips);

}  // namespace tollgate::tunnelpolicy
