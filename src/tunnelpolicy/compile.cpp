/*
 * Compiles a policy document into iptables argument lists, ipset descriptions, chain names and
 * host name hashes. ResolvePolicy runs first: it copies the layer-4 rules and expands their host
 * names in parallel. CompilePolicy then takes that result, matched to the access blocks by index,
 * and appends rules in the order they are to be run, so that a chain is created before anything
 * jumps to it. A packet enters at the l4 chain, goes to the rules chain of a block whose role set
 * holds its source, then through a trust chain if the block asks for one, and ends in the acc
 * chain or the final REJECT.
 */
#include "tunnelpolicy/compile.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "base/queue.h"

namespace tollgate::tunnelpolicy {

namespace {

using model::policy::L4Rule;

// An IPv4 address may come as 4 bytes or as 16 with the ::ffff: prefix; both count.
bool isIPv4(const base::IP& ip) {
  if (ip.size() == 4) return true;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::memcmp(ip.data(), kMapped, sizeof(kMapped)) == 0;
}

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Argv match(const std::string& set) { return {"-m", "set", "--match-set", set, "src"}; }

Argv cat(std::initializer_list<Argv> parts) {
  Argv out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Matches one packet in `rate`, starting with the first: with 10, packets 1, 11, 21 and so on.
// NFLOG does not end traversal, so a logged packet goes on to the next rule.
Argv nflog(const std::string& chain, int64_t rate, const std::string& prefix) {
  return {"-A",      chain,   "-m",       "statistic", "--mode",        "nth",
          "--every", fmt::format("{}", rate), "--packet", "0", "-j", "NFLOG",
          "--nflog-group", "100", "--nflog-prefix", prefix};
}

// The rules of one list of layer-4 rules for chain `chain` with target `target`.
void expandRules(const std::vector<ResolvedRule>& list, const std::string& chain,
                 const std::string& target, std::vector<Argv>& out) {
  // Writes one line for each combination of CIDR, protocol and port, in that nesting order. A rule
  // without CIDRs or without protocols therefore writes none.
  for (const auto& resolved : list) {
    const L4Rule& rule = resolved.rule;
    const auto& comments = resolved.expansion.cidr_to_fqdn;
    for (const auto& c : rule.CIDRs) {
      // Either spelling matches any destination, so the address match is left out of the line.
      const bool any = c == "0.0.0.0/0" || c == "*";
      for (const auto& p : rule.Protocols) {
        const std::string q = AsciiLower(p);
        // Ports are not looked at here, since a port match needs a definite protocol. This is also
        // the one form that carries the host name as a comment on a resolved address.
        if (q.empty() || q == "*" || q == "all") {
          Argv r{"-A", chain, "-p", "all"};
          if (!any) r = cat({r, {"-m", "conntrack", "--ctorigdst", c}});
          if (auto it = comments.find(c); it != comments.end()) {
            r = cat({r, {"-m", "comment", "--comment", it->second}});
          }
          out.push_back(cat({r, {"-j", target}}));
          continue;
        }
        const Argv plain = cat({{"-A", chain, "-p", q},
                                any ? Argv{} : Argv{"-m", "conntrack", "--ctorigdst", c},
                                {"-j", target}});
        const std::vector<std::string> none;
        // ICMP has no ports, so ports given with it are ignored and one plain line is written.
        const auto& ports = q == "icmp" ? none : rule.Ports;
        if (ports.empty()) {
          out.push_back(plain);
          continue;
        }
        for (const auto& port : ports) {
          if (port.empty() || port == "*") {
            out.push_back(plain);
            continue;
          }
          // iptables writes a port range with a colon: "80-90" becomes "80:90".
          std::string range = port;
          if (auto dash = range.find('-'); dash != std::string::npos) range[dash] = ':';
          out.push_back(cat({{"-A", chain, "-p", q, "-m", "conntrack"},
                             any ? Argv{} : Argv{"--ctorigdst", c},
                             {"--ctorigdstport", range, "-j", target}}));
        }
      }
    }
  }
}

// Assignment lets a later rule's hash replace an earlier one for the same name.
void hashList(const std::vector<ResolvedRule>& list, std::map<std::string, std::string>& table) {
  for (const auto& r : list) {
    for (const auto& [name, ips] : r.expansion.fqdn_to_ips) table[name] = HashNetIPs(ips);
  }
}

}  // namespace

// Takes the list by value in order to sort it, so the order of DNS answers does not change the
// hash. A list holding just IPv6 addresses gives the MD5 of the empty text, not the empty string.
std::string HashNetIPs(std::vector<base::IP> ips) {
  if (ips.empty()) return "";
  std::sort(ips.begin(), ips.end());
  std::string text;
  for (const auto& ip : ips) {
    if (isIPv4(ip)) text += base::IPString(ip) + ",";
  }
  return md5Hex(text);
}

base::Task<Resolution> ResolvePolicy(const model::policy::Object& doc, std::string policy_id,
                                     std::shared_ptr<model::Resolver> resolver) {
  Resolution out(doc.Spec.Access.size());
  std::vector<ResolvedRule*> pending;
  for (size_t i = 0; i < doc.Spec.Access.size(); ++i) {
    const auto& l4 = doc.Spec.Access[i].Rules.L4Access;
    // A block without layer-4 rules keeps its empty entry, so that indexes still match the
    // document.
    if (!l4) continue;
    for (const auto& r : l4->Deny) out[i].deny.push_back(ResolvedRule{r, {}});
    for (const auto& r : l4->Allow) out[i].allow.push_back(ResolvedRule{r, {}});
  }
  // Pointers are collected in a second pass, after the lists have stopped growing; a push_back
  // could move the rules and leave earlier pointers dangling. From here on `doc` is no longer
  // read, as the rules are copies.
  for (auto& block : out) {
    for (auto* list : {&block.deny, &block.allow}) {
      for (auto& r : *list) {
        if (!r.rule.FQDNs.empty()) pending.push_back(&r);
      }
    }
  }
  if (pending.empty()) co_return out;
  // Every rule expands in a task of its own; `out` stays put until the last has reported.
  auto done = std::make_shared<base::Queue<bool>>(pending.size());
  auto ex = co_await base::asio::this_coro::executor;
  for (ResolvedRule* r : pending) {
    base::Spawn(ex, "tunnel policy fqdn expansion",
                [r, policy_id, resolver, done]() -> base::Task<void> {
                  r->expansion = co_await r->rule.AddFQDNtoCIDRs(policy_id, resolver);
                  done->TrySend(true);
                });
  }
  // Waits for as many reports as there were tasks; the order in which they finish does not matter.
  for (size_t n = 0; n < pending.size(); ++n) co_await done->Receive();
  co_return out;
}

base::Result<Compiled> CompilePolicy(std::string_view comment, const PolicyNames& n,
                                     const model::policy::Object& doc, const Resolution& resolved,
                                     const CompileSettings& settings) {
  const auto& blocks = doc.Spec.Access;
  const size_t k = blocks.size();
  const std::string prefix_a = doc.Metadata.ID + ":A";
  const std::string prefix_r = doc.Metadata.ID + ":R";
  const bool sample = settings.SampleAccepts();
  Compiled out;

  // An entry is source address, destination port and destination address, and lapses after 30 s.
  // With forceadd a full set drops an entry to make room instead of refusing the new one.
  out.sets.push_back({n.acc_set, "hash:ip,port,ip", {"timeout", "30", "forceadd"}});
  for (size_t i = 0; i < k; ++i) {
    out.sets.push_back({n.RoleSet(i), "hash:ip", {}});
    out.role_sets[n.RoleSet(i)] = blocks[i].Roles;
  }
  out.chains = {n.l4, n.acc};
  if (sample) out.chains.push_back(n.sample);
  for (const auto* c : {&n.low, &n.medium, &n.high}) out.chains.push_back(*c);
  for (size_t i = 0; i < k; ++i) out.chains.push_back(n.Rules(i));

  auto& r = out.rules;
  r.push_back({"-N", n.l4});
  r.push_back({"-N", n.acc});
  if (sample) r.push_back({"-N", n.sample});
  // The shared record goes in first, so that it never outlives the policy's own.
  if (settings.SharedAccepts()) {
    for (const char* proto : {"tcp", "udp"}) {
      r.push_back({"-A", n.acc, "-p", proto, "-j", "SET", "--add-set", std::string(kAcceptedSet),
                   "src,dst,dst"});
    }
  }
  for (const char* proto : {"tcp", "udp"}) {
    r.push_back({"-A", n.acc, "-p", proto, "-j", "SET", "--add-set", n.acc_set, "src,dst,dst"});
  }
  // Has to come before ACCEPT, which ends traversal.
  if (sample) r.push_back(nflog(n.acc, settings.sampling_rate, prefix_a));
  r.push_back({"-A", n.acc, "-j", "ACCEPT"});

  const std::string low(kTrustLowSet), medium(kTrustMediumSet), high(kTrustHighSet);
  // A gate for one level also admits the levels above it. RETURN goes back to the calling rules
  // chain, so a source with too little trust can still match a later rule or block.
  auto gate = [&](const std::string& chain, std::initializer_list<std::string> sets,
                  const char* level) {
    r.push_back({"-N", chain});
    for (const auto& s : sets) r.push_back(cat({{"-A", chain}, match(s), {"-j", n.acc}}));
    r.push_back({"-A", chain, "-m", "comment", "--comment",
                 fmt::format("tunnel IP does not have at least {} trustlevel", level), "-j",
                 "RETURN"});
  };
  gate(n.low, {low, medium, high}, "Low");
  gate(n.medium, {medium, high}, "Medium");
  gate(n.high, {high}, "High");

  for (size_t i = 0; i < k; ++i) r.push_back({"-N", n.Rules(i)});
  const std::string accepted = sample ? n.sample : "ACCEPT";
  // Recorded flows are accepted ahead of the role and trust checks. They do not pass through the
  // acc chain again, so these rules do not renew the entry, and the flow is checked afresh once it
  // lapses.
  for (const char* proto : {"tcp", "udp"}) {
    r.push_back({"-A", n.l4, "-p", proto, "-m", "set", "--match-set", n.acc_set, "src,dst,dst",
                 "-j", accepted});
  }
  if (sample) {
    r.push_back(nflog(n.sample, settings.sampling_rate, prefix_a));
    r.push_back({"-A", n.sample, "-j", "ACCEPT"});
  }
  for (size_t i = 0; i < k; ++i) {
    r.push_back(cat({{"-A", n.l4},
                     match(n.RoleSet(i)),
                     {"-m", "comment", "--comment", std::string(comment), "-j", n.Rules(i)}}));
  }
  if (settings.SampleRejects()) {
    // Dropped before the log rule, so invalid packets are not sampled as rejections.
    r.push_back({"-A", n.l4, "-m", "state", "--state", "INVALID", "-j", "DROP"});
    r.push_back(nflog(n.l4, settings.sampling_rate, prefix_r));
  }
  // Reached by packets that no block accepted, including those that came back by RETURN.
  r.push_back({"-A", n.l4, "-j", "REJECT", "--reject-with", "icmp-admin-prohibited"});

  for (size_t i = 0; i < k; ++i) {
    const auto& block = blocks[i];
    // The index counts from 0. Everything compiled so far is discarded with the failure.
    if (block.Roles.empty()) return base::Failf("no iptables rules generated for access block {}", i);
    const std::string level = AsciiLower(block.Rules.Conditions.TrustLevel);
    const std::string target = level == "low"      ? n.low
                               : level == "medium" ? n.medium
                               : level == "high"   ? n.high
                                                   : n.acc;
    const std::string chain = n.Rules(i);
    std::map<std::string, std::string> table;
    if (!block.Rules.L4Access) {
      r.push_back({"-A", chain, "-j", target});
    } else if (i < resolved.size()) {
      // Deny lines come first and return, so a denied packet skips this block's allow lines. It
      // goes back to the l4 chain, where another block may still accept it.
      expandRules(resolved[i].deny, chain, "RETURN", r);
      expandRules(resolved[i].allow, chain, target, r);
      hashList(resolved[i].deny, table);
      hashList(resolved[i].allow, table);
    }
    r.push_back({"-A", chain, "-j", "RETURN"});
    // A later block overwrites the hash of a name that an earlier block also used.
    for (auto& [name, hash] : table) out.fqdn_hash[name] = hash;
  }
  return out;
}

}  // namespace tollgate::tunnelpolicy
