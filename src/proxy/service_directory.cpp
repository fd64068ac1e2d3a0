/*
 * Keeps two sets of service records in memory, fronted and client, and matches network addresses,
 * containers and TLS server names against the fronted set. Insert and Delete keep the server-name
 * index in step with the fronted records. Address queries turn each record into text candidates,
 * which candidateMatches then tests against a parsed IP and a port; backend queries first resolve
 * the target name through the callbacks in the options. The four maps share one reader-writer
 * lock: lookups take it shared, changes take it exclusively.
 */
#include "proxy/service_directory.h"

#include <algorithm>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "proxy/backend_name.h"

namespace tollgate::proxy {

namespace log = base::log;

namespace {

std::vector<std::string> splitColon(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto colon = s.find(':', start);
    out.push_back(s.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

// The words of the redirect and health-check address entries.
void appendExtensionWords(const model::service::Info& doc, std::vector<std::string>& out) {
  for (const auto* list : {&doc.Spec.HTTPSettings.HTTPRedirect.Addresses,
                           &doc.Spec.HTTPSettings.HTTPHealthCheck.Addresses}) {
    for (const auto& entry : *list) {
      std::istringstream words(entry);
      for (std::string w; words >> w;) out.push_back(w);
    }
  }
}

std::vector<std::string> frontendCandidates(const model::service::Info& doc) {
  std::vector<std::string> out;
  for (const auto& a : doc.Spec.Attributes.FrontendAddresses) {
    out.push_back(a.CIDR.empty() ? ":" + a.Port : a.CIDR + ":" + a.Port);
  }
  return out;
}

// Returns a copy, so the names stay usable after the record is moved or erased. A null record or
// one without a document has no names.
std::vector<std::string> namesOf(const ExpandedServicePtr& r) {
  if (!r || !r->SvcInfo) return {};
  return r->SvcInfo->Spec.Attributes.TLSSNI;
}

}  // namespace

// Splits the candidate on colons and treats a missing half as "any". More than two pieces match
// nothing, so "fe80::1:443" is rejected.
bool candidateMatches(const std::string& candidate, const base::IP& ip, const std::string& port) {
  auto parts = splitColon(candidate);
  if (parts.size() == 1) return base::IsMatchIPorCIDR(ip, parts[0]);
  if (parts.size() != 2) return false;
  const auto& addr = parts[0];
  const auto& ports = parts[1];
  if (addr.empty() && ports.empty()) return false;
  // Without an address the port is compared as plain text, so ":8443 " with a trailing space does
  // not match "8443". Port lists are understood only when an address is given, through IsMatchPort
  // below.
  if (addr.empty()) return port == ports;
  if (ports.empty()) return base::IsMatchIPorCIDR(ip, addr);
  return base::IsMatchIPorCIDR(ip, addr) && base::IsMatchPort(port, ports);
}

// The options are not written again after this, which is why resolveBackendAddress can read them
// without holding the lock.
ExpandedServiceMapInfo::ExpandedServiceMapInfo(DirectoryOptions options) : o_(std::move(options)) {}

ExpandedServicePtr ExpandedServiceMapInfo::Get(const std::string& service_id) const {
  std::shared_lock lock(mu_);
  auto it = services_.find(service_id);
  return it == services_.end() ? nullptr : it->second;
}

// Both pointers come from a single Get, so they belong to the same record even if the service is
// replaced meanwhile. The shared pointers keep them alive after the lock is released.
std::pair<std::shared_ptr<const model::service::Info>,
          std::shared_ptr<const model::service::OIDCClientInfo>>
ExpandedServiceMapInfo::GetSvcOIDC(const std::string& service_id) const {
  auto r = Get(service_id);
  if (!r) return {nullptr, nullptr};
  return {r->SvcInfo, r->OIDCClient};
}

void ExpandedServiceMapInfo::Insert(const std::string& service_id, ExpandedServicePtr record) {
  // Must run before the record is moved into the map below, since the moved-from pointer would
  // give no names.
  auto names = namesOf(record);
  std::unique_lock lock(mu_);
  auto it = services_.find(service_id);
  if (it != services_.end()) {
    // Old names go before new ones are added. With {a, b} replaced by {b, c}, erasing afterwards
    // would also remove the b that was just indexed.
    for (const auto& n : namesOf(it->second)) tlssnis_.erase(n);
  }
  services_[service_id] = std::move(record);
  // A name already indexed for another service is overwritten, so the latest Insert owns it.
  for (const auto& n : names) tlssnis_[n] = service_id;
}

bool ExpandedServiceMapInfo::Delete(const std::string& service_id) {
  std::unique_lock lock(mu_);
  auto it = services_.find(service_id);
  if (it == services_.end()) return false;
  // Reads the names through the iterator, so it has to come before the erase that invalidates it.
  for (const auto& n : namesOf(it->second)) tlssnis_.erase(n);
  services_.erase(it);
  // Dropping the flag makes a service registered again under this id start as not created.
  endpoint_created_.erase(service_id);
  return true;
}

void ExpandedServiceMapInfo::InsertAsClient(const std::string& service_id,
                                            ExpandedServicePtr record) {
  std::unique_lock lock(mu_);
  as_client_[service_id] = std::move(record);
}

bool ExpandedServiceMapInfo::DeleteAsClient(const std::string& service_id) {
  std::unique_lock lock(mu_);
  return as_client_.erase(service_id) > 0;
}

std::optional<ExpandedServiceMapInfo::SNIMatch> ExpandedServiceMapInfo::GetServiceInfoByTLSSNI(
    const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = tlssnis_.find(name);
  if (it == tlssnis_.end()) return std::nullopt;
  // The id is copied out, so the result stays valid once the lock is gone. The document stays null
  // when the record or its document is absent, and callers have to check it.
  SNIMatch m{it->second, nullptr};
  auto svc = services_.find(it->second);
  if (svc != services_.end() && svc->second) m.doc = svc->second->SvcInfo;
  return m;
}

// An id that was never set reads as false, the same as one set to false.
bool ExpandedServiceMapInfo::ServiceEndpointCreated(const std::string& service_id) const {
  std::shared_lock lock(mu_);
  auto it = endpoint_created_.find(service_id);
  return it != endpoint_created_.end() && it->second;
}

void ExpandedServiceMapInfo::SetServiceEndpointCreated(const std::string& service_id,
                                                       bool created) {
  std::unique_lock lock(mu_);
  endpoint_created_[service_id] = created;
}

model::ServiceSnapshot ExpandedServiceMapInfo::AllServices() const {
  model::ServiceSnapshot s;
  // One lock spans both loops, so the fronted and client halves describe the same moment. Within
  // each half, ids and records share an index and follow the id order of the map.
  std::shared_lock lock(mu_);
  for (const auto& [id, r] : services_) {
    s.fronted_ids.push_back(id);
    s.fronted.push_back(r);
  }
  for (const auto& [id, r] : as_client_) {
    s.client_ids.push_back(id);
    s.clients.push_back(r);
  }
  return s;
}

// Called with the lock already held by MatchesFrontendAddress, so it must not take it again.
bool ExpandedServiceMapInfo::isServiceFrontendAddress(const model::service::Info* doc,
                                                      const base::IP& ip,
                                                      const std::string& port) const {
  if (!doc) return false;
  auto candidates = frontendCandidates(*doc);
  appendExtensionWords(*doc, candidates);
  for (const auto& c : candidates) {
    if (candidateMatches(c, ip, port)) return true;
  }
  return false;
}

bool ExpandedServiceMapInfo::isServiceBackendAddress(const model::service::Info* doc,
                                                     const base::IP& ip,
                                                     const std::string& port) const {
  if (!doc) return false;
  std::vector<std::string> candidates;
  const auto& target = doc->Spec.Backend.BackendTarget;
  if (!target.Name.empty() && !target.Port.empty()) {
    if (auto addrs = resolveBackendAddress(&doc->Spec.Backend)) {
      for (const auto& a : *addrs) candidates.push_back(a + ":" + target.Port);
    }
  } else {
    candidates = frontendCandidates(*doc);
  }
  appendExtensionWords(*doc, candidates);
  for (const auto& c : candidates) {
    if (candidateMatches(c, ip, port)) return true;
  }
  return false;
}

// Validates the target, applies the name restrictions, then any DNS override, and finally looks
// the name up and keeps the host's own addresses. MatchesBackendAddress reaches this with the
// shared lock held, so the callbacks must not call Insert, Delete or any other method that takes
// the lock.
base::Result<std::vector<std::string>> ExpandedServiceMapInfo::resolveBackendAddress(
    const model::service::Backend* backend) const {
  if (!backend) return base::Fail("nil backend spec arg");
  const auto& name = backend->BackendTarget.Name;
  if (name.empty() || backend->BackendTarget.Port.empty()) {
    return base::Fail("invalid backend target");
  }
  if (name.find("{{ .Name }}") != std::string::npos ||
      name.find("{{ .Domain }}") != std::string::npos) {
    return base::Fail("templated backend name unresolved");
  }
  // A non-empty whitelist decides alone; the allow patterns are consulted only when it is empty.
  // With both empty, any name passes.
  if (!backend->BackendWhitelist.empty()) {
    if (auto st = IsBackendWhitelisted(*backend, name); !st) return std::unexpected(st.error());
  } else if (!backend->BackendAllowPatterns.empty()) {
    bool allowed = std::ranges::any_of(backend->BackendAllowPatterns, [&](const auto& pattern) {
      return std::ranges::any_of(pattern.Hostnames, [&](const std::string& host) {
        return MatchBackendHostName(name, host);
      });
    });
    if (!allowed) return base::Failf("backend name {} is not allowed", name);
  }
  std::string lookup_name = name;
  bool override_used = false;
  if (!backend->BackendDNSOverrides.empty()) {
    auto it = backend->BackendDNSOverrides.find(name);
    // Once overrides exist, a name missing from them is not looked up. The result is a success
    // with no addresses, not an error.
    if (it == backend->BackendDNSOverrides.end()) return std::vector<std::string>{};
    log::Info("backend name {} has DNS override {}", name, it->second);
    // An override that is itself an IP is returned as it stands, with no lookup and no check that
    // it is local.
    if (base::ParseIP(it->second).size() > 0) return std::vector<std::string>{it->second};
    lookup_name = it->second;
    override_used = true;
  }
  // Calling an empty std::function would throw, so a missing resolver is reported as an error.
  if (!o_.lookup) return base::Failf("lookup {}: no resolver", lookup_name);
  auto found = o_.lookup(lookup_name);
  if (!found) {
    // A failed lookup of an override gives the same message as finding no local address; otherwise
    // the resolver's own error is passed on.
    if (override_used) return base::Fail("no local addresses");
    return std::unexpected(found.error());
  }
  std::vector<std::string> kept;
  for (const auto& a : *found) {
    auto local = o_.local_address ? o_.local_address(a) : std::nullopt;
    if (!local) {
      // No interface table yet: the first answer stands for the name.
      return std::vector<std::string>{a};
    }
    if (*local) kept.push_back(a);
  }
  if (kept.empty()) return base::Fail("no local addresses");
  return kept;
}

base::Result<std::vector<ExpandedServiceInfo>> ExpandedServiceMapInfo::MatchesFrontendAddress(
    const std::string& ip, const std::string& port) const {
  log::Info("Looking for a service match for IP {} port {}", ip, port);
  auto parsed = base::ParseIP(ip);
  // Rejects an unparsable IP before taking the lock, so callers can tell "invalid IP" from "no
  // match".
  if (parsed.empty()) return base::Fail("invalid IP");
  std::vector<ExpandedServiceInfo> out;
  std::shared_lock lock(mu_);
  for (const auto& [id, r] : services_) {
    if (!r) continue;
    const auto* doc = r->SvcInfo.get();
    const std::string name = doc ? doc->Metadata.Name : std::string();
    if (isServiceFrontendAddress(doc, parsed, port)) {
      log::Info("service {} matches {}:{}", name, ip, port);
      // Copies the record, so the results do not depend on the map after the lock is released.
      out.push_back(*r);
    } else {
      log::Info("service {} does NOT match {}:{}", name, ip, port);
    }
  }
  if (out.empty()) return base::Fail("no match");
  return out;
}

// Stops at the first match in id order, unlike the frontend search, which collects all of them.
base::Result<ExpandedServiceInfo> ExpandedServiceMapInfo::MatchesBackendAddress(
    const std::string& ip, const std::string& port) const {
  log::Info("Looking for a service match for IP {} port {}", ip, port);
  auto parsed = base::ParseIP(ip);
  if (parsed.empty()) return base::Fail("invalid IP");
  std::shared_lock lock(mu_);
  for (const auto& [id, r] : services_) {
    if (!r) continue;
    const auto* doc = r->SvcInfo.get();
    const std::string name = doc ? doc->Metadata.Name : std::string();
    if (isServiceBackendAddress(doc, parsed, port)) {
      log::Info("Service {} matches backend {}:{}", name, ip, port);
      return *r;
    }
    log::Info("Service {} does NOT match backend {}:{}", name, ip, port);
  }
  return base::Fail("no match");
}

base::Result<ExpandedServiceInfo> ExpandedServiceMapInfo::ContainerMatches(
    const std::string& container_id) const {
  std::vector<std::string> bound =
      o_.host_port_bindings ? o_.host_port_bindings(container_id) : std::vector<std::string>{};
  for (const auto& addr : bound) {
    auto hp = base::ExtractHostnamePort(addr);
    if (!hp || hp->port.empty()) continue;
    // The lock is taken anew for each address, inside this call. An address that fails to parse or
    // matches nothing just moves the search on to the next binding.
    auto m = MatchesBackendAddress(hp->host, hp->port);
    if (!m) continue;
    log::Info("container {} with addr {}:{} matches service {}", container_id, hp->host, hp->port,
              m->SvcInfo ? m->SvcInfo->Metadata.Name : std::string());
    return m;
  }
  return base::Fail("no match");
}

std::pair<std::vector<std::shared_ptr<const model::service::Info>>,
          std::vector<std::shared_ptr<const model::service::OIDCClientInfo>>>
ExpandedServiceMapInfo::CandidateServiceInfo(const std::string& address) const {
  std::pair<std::vector<std::shared_ptr<const model::service::Info>>,
            std::vector<std::shared_ptr<const model::service::OIDCClientInfo>>>
      out;
  auto hp = base::ExtractHostnamePort(address);
  if (!hp || hp->port.empty()) return out;
  auto matches = MatchesFrontendAddress(hp->host, hp->port);
  if (!matches) return out;
  for (const auto& m : *matches) {
    out.first.push_back(m.SvcInfo);
    // Pushed even when null, so that both vectors stay the same length and an index refers to one
    // service in each.
    out.second.push_back(m.OIDCClient);
  }
  return out;
}

}  // namespace tollgate::proxy
