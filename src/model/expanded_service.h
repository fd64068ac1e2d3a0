// One registered service as the agent holds it, the interception entries it asks for, and the
// view of the registered-service directory that the interception pass reads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "model/oidc.h"
#include "model/service.h"

namespace tollgate::model {

inline constexpr std::string_view kSiteNameHostTag = "com.vorevivov.hosttag.site_name";

using HostTagTable = std::map<std::string, std::string>;

// The directory, the proxy and the interception pass share the record and its document. The
// document is normalised before the record is published and never changed afterwards.
struct ExpandedServiceInfo {
  std::shared_ptr<service::Info> SvcInfo;
  std::shared_ptr<service::OIDCClientInfo> OIDCClient;
};

using ExpandedServicePtr = std::shared_ptr<const ExpandedServiceInfo>;

// Interception entries with the reasons given for them, in the entry grammar of the
// interception map: "ADDR --dport PORT", "--dport PORT" or a bare network.
struct CIDREntries {
  std::vector<std::string> entries;
  std::string reason;
};

// The entries for the service's front-end addresses. Errors: "nil service info", "no valid
// address for service".
base::Result<CIDREntries> CIDRs(const ExpandedServiceInfo& record);

// The entries for the service's client address groups that select this host (host tags) and
// this cluster ("*" passes every cluster). Error: "nil service info".
base::Result<CIDREntries> ClientCIDRs(const ExpandedServiceInfo& record, const HostTagTable& tags,
                                      const std::string& cluster);

// The non-empty selectors, with the site-name value lower-cased (copies: neither the document
// nor the host tags are written).
std::vector<std::map<std::string, std::string>> normalizeHostTags(
    const std::vector<std::map<std::string, std::string>>& selectors);
// The host tags with the site-name value lower-cased.
HostTagTable normalizeHostTagTable(const HostTagTable& tags);

// Every registered service at one moment: fronted and as-client, IDs and records side by side.
struct ServiceSnapshot {
  std::vector<std::string> fronted_ids;
  std::vector<ExpandedServicePtr> fronted;
  std::vector<std::string> client_ids;
  std::vector<ExpandedServicePtr> clients;
};

// What the interception pass reads of the registered-service directory.
class ServiceSnapshotSource {
 public:
  virtual ~ServiceSnapshotSource() = default;
  virtual ServiceSnapshot AllServices() const = 0;
};

}  // namespace tollgate::model
