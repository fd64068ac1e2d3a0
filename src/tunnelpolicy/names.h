// Names of the store's chains and address sets, all built from an alias: "p" and the policy's
// integer, "s" and the service tunnel's. And the checks every outside text passes before it
// becomes a word of an iptables or ipset command.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "model/policy.h"

namespace tollgate::tunnelpolicy {

inline constexpr std::string_view kAttChain = "ORWICK_TUN_ATT";
inline constexpr std::string_view kTrustLowSet = "orwicktrust_low";
inline constexpr std::string_view kTrustMediumSet = "orwicktrust_medium";
inline constexpr std::string_view kTrustHighSet = "orwicktrust_high";
inline constexpr std::string_view kTunnelSetPrefix = "orwicktunnel_";
inline constexpr std::string_view kRolesSetPrefix = "orwickroles_";
inline constexpr std::string_view kAccSetPrefix = "orwickacc_";
inline constexpr std::string_view kTrustSetPrefix = "orwicktrust_";
inline constexpr std::string_view kRulesChainPrefix = "ORWICK_TUN_RULES_";
// The flows any policy accepted, recorded beside the policy's own accepted-flow set with the same
// key and lifetime, and matched ahead of the attachment rules: a decided flow skips the walk over
// every attachment. Only while acceptances are not sampled (each accepted packet must then reach
// its policy's sampler).
inline constexpr std::string_view kAcceptedSet = "orwickacc_all";
// Holds the one rule matching kAcceptedSet; the first rule of ORWICK_TUN_ATT jumps to it.
inline constexpr std::string_view kAcceptedChain = "ORWICK_TUN_ACC_all";

// The kernel keeps chain names of at most 28 characters and set names of at most 31.
inline constexpr size_t kMaxChainName = 28;
inline constexpr size_t kMaxSetName = 31;
// Comments are cut by the kernel at 255 characters, NFLOG prefixes at 63; a policy ID is written
// into a prefix with ":A" or ":R" after it.
inline constexpr size_t kMaxComment = 255;
inline constexpr size_t kMaxNflogPrefix = 63;
inline constexpr size_t kMaxID = kMaxNflogPrefix - 2;

std::string AsciiLower(std::string_view s);

std::string PolicyAlias(int n);  // "p3"
std::string TunnelAlias(int n);  // "s2"
std::string TunnelSet(int n);    // "orwicktunnel_s2"

// The chains and sets of one policy alias A.
struct PolicyNames {
  explicit PolicyNames(std::string alias);

  std::string alias;
  std::string l4, acc, sample, low, medium, high;  // ORWICK_TUN_L4_A ...
  std::string acc_set;                             // orwickacc_A_tcpudp

  std::string Rules(size_t block) const;    // ORWICK_TUN_RULES_A_i
  std::string RoleSet(size_t block) const;  // orwickroles_A_i
  std::string RulesPrefix() const;          // ORWICK_TUN_RULES_A_
  std::string RoleSetPrefix() const;        // orwickroles_A_

  // Refuses an alias whose names for `blocks` access blocks pass the kernel's limits: the
  // kernel would cut or refuse them, leaving a policy half installed.
  base::Status CheckLengths(size_t blocks) const;
};

// An ID of Stavik's (policy, service tunnel) that goes into comments and prefixes: 1 to kMaxID
// letters, digits, "-", "_" or ".", and never a leading "-" (it would read as an option) or "!"
// (a negation).
base::Status CheckID(std::string_view kind, std::string_view id);

// The texts of one layer-4 rule: CIDRs ("*", an IPv4 address or IPv4 CIDR), protocols (empty,
// "*", all, tcp, udp, icmp, any case), ports (empty, "*", N or N-M with N <= M <= 65535) and host
// names (domain names short enough for a comment).
base::Status CheckL4Rule(const model::policy::L4Rule& rule);

// Every text of a policy document the compiler turns into words.
base::Status CheckPolicy(const model::policy::Object& doc);

}  // namespace tollgate::tunnelpolicy
