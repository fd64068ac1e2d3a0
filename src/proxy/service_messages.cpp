/*
 * Turns registered-service messages into directory entries and handling reports.
 * EndTransactionRegisteredServicesMap feeds a batch in order to processSecurityRegisteredService,
 * which decodes the document, has handleSecurityRegisteredService normalise and file it, then
 * stores the report whether or not that succeeded. The record, the document inside it and the
 * report are shared along that path, so each step sees what the one before it changed. The order
 * matters: access tier groups are resolved before the host tag filter runs, and the checks that
 * can fail come before the first directory write.
 */
#include "proxy/service_messages.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/record_text.h"
#include "model/selector.h"

namespace tollgate::proxy {

namespace log = base::log;

namespace {

// Renders selectors for the log, keys in std::map's sorted order: {a:1, b:2} and {c:3} give
// [map[a:1 b:2] map[c:3]], and an empty list gives [].
std::string selectorsText(const std::vector<std::map<std::string, std::string>>& selectors) {
  std::string out = "[";
  for (size_t i = 0; i < selectors.size(); ++i) {
    if (i) out += ' ';
    out += "map[";
    bool first = true;
    for (const auto& [k, v] : selectors[i]) {
      if (!first) out += ' ';
      first = false;
      out += k + ":" + v;
    }
    out += ']';
  }
  return out + "]";
}

// True only for the word null, with or without whitespace around it. Such a text decodes as JSON
// without an error, so it has to be recognised by its spelling.
bool isBlankOrNull(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s == "null";
}

}  // namespace

// An empty cluster selects nothing, while * accepts every cluster. Null records and records
// without a document are skipped without a log line.
std::vector<ExpandedServicePtr> FilterServicesByHostTagsAndCluster(
    const std::vector<ExpandedServicePtr>& records, const model::HostTagTable& host_tags,
    const std::string& cluster) {
  std::vector<ExpandedServicePtr> out;
  if (cluster.empty()) {
    log::Warn("cluster name is not yet known, cannot process services");
    return out;
  }
  const auto tags = model::normalizeHostTagTable(host_tags);
  for (const auto& r : records) {
    if (!r || !r->SvcInfo) continue;
    const auto& doc = *r->SvcInfo;
    if (cluster != "*" && doc.Metadata.ClusterName != cluster) continue;
    // Both sides are normalised before they are compared, so a selector value SITE-A fits a host
    // tagged site-a. The document keeps its own spelling.
    auto selectors = model::normalizeHostTags(doc.Spec.Attributes.HostTagSelector);
    if (selectors.empty()) {
      log::Info("Service {} has no host tag selector", doc.Metadata.Name);
      out.push_back(r);
      continue;
    }
    // Every selector in the list has to match; a single one that does not keeps the service out.
    bool all = std::all_of(selectors.begin(), selectors.end(),
                           [&](const auto& s) { return model::SelectorMatchesOR(s, tags); });
    if (!all) {
      log::Info(
          "Service {} host tag selector {} of len {} does not match this tollgate's host tags {}",
          doc.Metadata.Name, selectorsText(selectors), selectors.size(),
          selectorsText({host_tags}));
      for (size_t i = 0; i < selectors.size(); ++i) {
        log::Info("map {}", i);
        for (const auto& [k, v] : selectors[i]) log::Info("\tkey={} val={}", k, v);
      }
      continue;
    }
    log::Info("Service {} has host tag selector {} which matches the host tags {}",
              doc.Metadata.Name, selectorsText(selectors), selectorsText({host_tags}));
    out.push_back(r);
  }
  return out;
}

// Rewrites selectors that name an access tier group this host belongs to: group name to group ID,
// ID to membership, member IDs to tiers, until one bears this host's tier name. Without stores, or
// when a lookup finds nothing, the selector stays as it came.
void RegisteredServiceHandler::selectAccessTierGroups(model::service::Info& doc) const {
  if (!d_.stores) return;
  const std::string key(kAccessTierGroupHostTag);
  for (auto& selector : doc.Spec.Attributes.HostTagSelector) {
    auto it = selector.find(key);
    if (it == selector.end()) continue;
    auto group = d_.stores->AccessTierGroups.GetByName(it->second);
    if (!group) {
      log::Info("Registered Service - could not find ATG: {}", it->second);
      continue;
    }
    auto membership = d_.stores->AccessTierGroupMemberships.Get(group->ID);
    if (!membership) continue;
    for (const auto& id : membership->AccessTierIDs) {
      auto tier = d_.stores->AccessTiers.Get(id);
      if (tier && tier->Name == d_.access_tier_name) {
        // The group tag stays beside the site name, and any site name already there is
        // overwritten. The filter can then match on the site name, although the host itself
        // carries no group tag.
        selector[std::string(model::kSiteNameHostTag)] = d_.access_tier_name;
        break;
      }
    }
  }
}

base::Task<base::Result<bool>> RegisteredServiceHandler::handleSecurityRegisteredService(
    const model::RegisteredServiceInfo& service, std::shared_ptr<ExpandedServiceInfo> record,
    model::ServiceHandlingInfo& report) {
  if (!record || !record->SvcInfo) co_return false;
  auto& doc = *record->SvcInfo;
  // Must precede the filter call below, which reads the selectors from this same document.
  selectAccessTierGroups(doc);
  // A spec that does not convert is kept as it is and goes on to validation.
  if (auto converted = model::service::ConvertServiceSpec(doc.Spec))
    doc.Spec = std::move(*converted);
  doc.LowercaseDomainNames();
  if (auto st = model::service::ValidateServiceSpec(doc.Spec); !st) {
    co_return base::Failf("{}: Error in validating servicespec for servicename: {}",
                          st.error().message(), service.ServiceName);
  }
  // The message's service name wins over the one inside the document.
  if (doc.Metadata.Name != service.ServiceName) {
    log::Info("Changing service metadata.name from {} to {}", doc.Metadata.Name,
              service.ServiceName);
    doc.Metadata.Name = service.ServiceName;
  }
  auto& domain = doc.Spec.HTTPSettings.OIDCSettings.ServiceDomainName;
  while (!domain.empty() && domain.back() == '/') domain.pop_back();
  // Without a client spec the record's OIDCClient is left as the caller set it.
  if (!service.OIDCClientSpec.empty()) {
    record->OIDCClient = std::make_shared<model::service::OIDCClientInfo>();
    if (auto st = base::json::Unmarshal(service.OIDCClientSpec, *record->OIDCClient); !st) {
      co_return base::Failf("failed to decode OIDC client info for {}: {}", service.ServiceID,
                            st.error().message());
    }
  }
  // A missing callback counts as an unknown cluster.
  const std::string cluster = d_.cluster_name ? d_.cluster_name() : std::string();
  if (cluster.empty()) co_return base::Fail("cluster name is not yet known");

  auto client = model::ClientCIDRs(*record, d_.host_tags, cluster);
  if (!client) co_return std::unexpected(client.error());
  report.ClientCIDRs = client->entries;
  report.ClientCIDRReason = client->reason;
  // No error is returned from here on, so a message that fails leaves the service's earlier
  // directory entries alone. Filing as a client counts as a change even if the entries are the
  // same as before; otherwise only an actual removal does.
  bool changed;
  if (!client->entries.empty()) {
    d_.directory->InsertAsClient(service.ServiceID, record);
    changed = true;
  } else {
    changed = d_.directory->DeleteAsClient(service.ServiceID);
  }
  // Provisional: cleared again below if the service turns out not to be fronted here.
  report.ServerSNI = doc.Spec.Attributes.TLSSNI;

  // A list of one record makes the filter a yes-or-no test.
  if (!FilterServicesByHostTagsAndCluster({record}, d_.host_tags, cluster).empty()) {
    auto& oidc = doc.Spec.HTTPSettings.OIDCSettings;
    if (oidc.Enabled) {
      if (oidc.PostAuthRedirectPath.empty()) {
        log::Info("Setting OIDCSettings PostAuthRedirectPath default for {}", doc.Metadata.Name);
        oidc.PostAuthRedirectPath = "/";
      }
      if (oidc.APIPath.empty()) {
        log::Info("Setting OIDCSettings APIPath default for {}", doc.Metadata.Name);
        oidc.APIPath = "/api";
      }
    }
    d_.directory->Insert(service.ServiceID, record);
    log::Info("PCTRL Inserted Registered Service {}", service.ServiceID);
    log::Info("PCTRL Registered Service {} SvcInfo {}", service.ServiceID, base::PlusV(doc));
    // The secret is masked in a copy, because the record itself must keep the real one.
    if (record->OIDCClient) {
      auto masked = *record->OIDCClient;
      if (!masked.ClientSecret.empty()) masked.ClientSecret = "<redacted>";
      log::Info("PCTRL Registered Service {} OIDCClient {}", service.ServiceID,
                base::PlusV(masked));
    }
    // Runs after the insert, since it works from the fronted services and has to find this one
    // among them.
    if (d_.endpoint_containers) co_await d_.endpoint_containers();
    report.Backend = std::make_shared<const model::service::Backend>(doc.Spec.Backend);
    co_return true;
  }
  report.ServerCIDRReason = "host tags or cluster do not match";
  log::Info("PCTRL Registered Service {} {}", service.ServiceID, report.ServerCIDRReason);
  report.ServerSNI.clear();
  // A service that was fronted had its addresses intercepted: they must leave the interception
  // too.
  bool was_fronted = d_.cleanup_service ? co_await d_.cleanup_service(service.ServiceID)
                                        : d_.directory->Delete(service.ServiceID);
  // Either loss is enough: a service without client addresses that moves from cluster c1 to c2 has
  // changed false but was_fronted true, and the interception must still be rebuilt.
  co_return changed || was_fronted;
}

// A null message succeeds and touches nothing. For others, a failure is both returned and written
// into the report.
base::Task<base::Status> RegisteredServiceHandler::processSecurityRegisteredService(
    model::RecordPtr<model::RegisteredServiceInfo> service, bool last) {
  if (!service) co_return base::Status{};
  log::Info("PCTRL Processing Registered Service {{ServiceID:{} ServiceName:{}}}, update {}",
            service->ServiceID, service->ServiceName, last ? 1 : 0);
  model::ServiceHandlingInfo report;
  auto record = std::make_shared<ExpandedServiceInfo>();
  record->SvcInfo = std::make_shared<model::service::Info>();
  base::Status result;
  bool changed = false;
  if (auto st = base::json::Unmarshal(service->ServiceSpec, *record->SvcInfo); !st) {
    result = base::Failf("failed to decode service spec for {}: {}", service->ServiceID,
                         st.error().message());
  } else if (isBlankOrNull(service->ServiceSpec)) {
    result = base::Failf("empty service spec for {}", service->ServiceID);
  } else {
    auto handled = co_await handleSecurityRegisteredService(*service, record, report);
    if (!handled) {
      result = std::unexpected(handled.error());
    } else {
      changed = *handled;
    }
  }

  // Runs even if this last message failed, because earlier ones in the batch may have changed the
  // directory.
  if (last && d_.reassign_containers) co_await d_.reassign_containers();
  if (!result) report.Error = result.error().message();
  // Empty reasons stay empty, so the prefix never appears without a reason behind it.
  if (d_.visibility_only) {
    const std::string prefix(kVisibilityOnlyPrefix);
    if (!report.ServerCIDRReason.empty())
      report.ServerCIDRReason = prefix + report.ServerCIDRReason;
    if (!report.ClientCIDRReason.empty())
      report.ClientCIDRReason = prefix + report.ClientCIDRReason;
  }
  // Moves the report away, so anything that edits it has to come before this line.
  d_.handling->Put(service->ServiceID, std::move(report));
  // Visibility-only mode still fills the directory and the report; only the signal is held back.
  if (changed && !d_.visibility_only && d_.schedule_update) d_.schedule_update();
  co_return result;
}

// Messages run strictly one after another, and a failed one is logged without stopping the rest.
// With three services, last is true at index 2 only; an empty list does no work at all.
base::Task<void> RegisteredServiceHandler::EndTransactionRegisteredServicesMap(
    model::RecordList<model::RegisteredServiceInfo> services) {
  for (size_t i = 0; i < services.size(); ++i) {
    auto st = co_await processSecurityRegisteredService(services[i], i + 1 == services.size());
    if (!st) log::Error("{}", st.error());
  }
}

bool RegisteredServiceHandler::DeleteAsClient(const std::string& service_id) {
  return d_.directory->DeleteAsClient(service_id);
}

// Hands out the service document alone, not the OIDC client info held in the same record.
std::optional<model::RegisteredServices::Expanded> RegisteredServiceHandler::Get(
    const std::string& service_id) const {
  auto r = d_.directory->Get(service_id);
  if (!r) return std::nullopt;
  return Expanded{r->SvcInfo};
}

// Touches the directory only: the handling report stays, and no update is signalled.
bool RegisteredServiceHandler::Delete(const std::string& service_id) {
  return d_.directory->Delete(service_id);
}

void RegisteredServiceHandler::DeleteServiceHandling(const std::string& service_id) {
  d_.handling->Delete(service_id);
}

}  // namespace tollgate::proxy
