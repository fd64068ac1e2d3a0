/*
 * Turns a registered service's document into interception entries, together with a text saying why
 * each address or group was taken or passed over. CIDRs maps front-end addresses directly, while
 * ClientCIDRs filters address groups by content, cluster and host tags, in that order, before
 * adding their networks. The normalising helpers work on copies, so the shared document stays
 * unchanged and no lock is taken. A missing document is an error in both; a service without client
 * groups is a success with no entries.
 */
#include "model/expanded_service.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "base/strutil.h"
#include "model/selector.h"

namespace tollgate::model {

namespace log = base::log;

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

base::Result<CIDREntries> CIDRs(const ExpandedServiceInfo& record) {
  if (!record.SvcInfo) return base::Fail("nil service info");
  const auto& addrs = record.SvcInfo->Spec.Attributes.FrontendAddresses;
  if (addrs.empty()) return base::Fail("no valid address for service");
  CIDREntries out;
  std::vector<std::string> reasons;
  for (const auto& a : addrs) {
    // An address without a port yields no entry but does not fail the call, so a result can be
    // successful and still have no entries.
    if (a.Port.empty()) {
      log::Warn("Registered Service frontend address has no port number");
      reasons.emplace_back("Registered Service frontend address has no port number");
    } else if (!a.CIDR.empty()) {
      out.entries.push_back(a.CIDR + " --dport " + a.Port);
      reasons.emplace_back("added CIDR");
    } else {
      out.entries.push_back("--dport " + a.Port);
      reasons.emplace_back("added port-only CIDR");
    }
  }
  out.reason = join(reasons);
  return out;
}

std::vector<std::map<std::string, std::string>> normalizeHostTags(
    const std::vector<std::map<std::string, std::string>>& selectors) {
  std::vector<std::map<std::string, std::string>> out;
  for (auto s : selectors) {
    if (s.empty()) continue;
    auto it = s.find(std::string(kSiteNameHostTag));
    if (it != s.end()) it->second = lower(it->second);
    out.push_back(std::move(s));
  }
  return out;
}

HostTagTable normalizeHostTagTable(const HostTagTable& tags) {
  HostTagTable out = tags;
  auto it = out.find(std::string(kSiteNameHostTag));
  if (it != out.end()) it->second = lower(it->second);
  return out;
}

base::Result<CIDREntries> ClientCIDRs(const ExpandedServiceInfo& record, const HostTagTable& tags,
                                      const std::string& cluster) {
  if (!record.SvcInfo) return base::Fail("nil service info");
  const auto& doc = *record.SvcInfo;
  CIDREntries out;
  if (doc.Spec.ClientCIDRs.empty()) {
    out.reason = "no client CIDRs in service spec";
    return out;
  }
  const HostTagTable host_tags = normalizeHostTagTable(tags);
  std::vector<std::string> reasons;
  for (const auto& group : doc.Spec.ClientCIDRs) {
    if (group.Addresses.empty()) {
      reasons.emplace_back("no addresses");
      continue;
    }
    // "*" skips the cluster test altogether, including the clearing of reasons below. Otherwise a
    // group that lists no clusters counts as meant for the document's own cluster.
    if (cluster != "*") {
      if (group.Clusters.empty()) {
        if (cluster != doc.Metadata.ClusterName) {
          reasons.push_back("cluster " + cluster + " is not " + doc.Metadata.ClusterName);
          continue;
        }
      } else {
        if (std::find(group.Clusters.begin(), group.Clusters.end(), cluster) ==
            group.Clusters.end()) {
          reasons.push_back("no match for cluster " + cluster);
          continue;
        }
        // A match in an explicit cluster list drops the reasons gathered so far, so the final text
        // starts at this group. Entries already added by earlier groups stay.
        reasons.clear();
      }
    }
    auto selectors = normalizeHostTags(group.HostTagSelector);
    // Every selector must match. With none left after normalising, all_of is true and the group
    // applies to any host.
    bool all = std::all_of(selectors.begin(), selectors.end(),
                           [&](const auto& s) { return SelectorMatchesOR(s, host_tags); });
    if (!all) {
      reasons.emplace_back("host tags do not match");
      continue;
    }
    for (const auto& a : group.Addresses) {
      if (a.CIDR.empty()) continue;
      out.entries.push_back(a.Ports.empty() ? a.CIDR : a.CIDR + " --dport " + a.Ports);
    }
    // This looks at the entries of all groups so far, so a group with only empty networks still
    // reports "added cidr" when an earlier group added an entry.
    reasons.emplace_back(out.entries.empty() ? "no valid cidr" : "added cidr");
  }
  out.reason = join(reasons);
  return out;
}

}  // namespace tollgate::model
