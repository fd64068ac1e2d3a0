#include "topology/container_map.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/gofmt.h"
#include "base/keypair.h"
#include "base/netutil.h"
#include "base/record_text.h"
#include "topology/topology.h"

namespace tollgate::topology {

namespace log = base::log;

namespace {

// "ip:port" for each host port binding of the container.
std::vector<std::string> hostPortBindings(const model::ContainerEventsInfo& e) {
  std::vector<std::string> out;
  for (const auto& [port, bindings] : e.PortMap) {
    for (const auto& b : bindings) {
      if (b.HostPort.empty()) continue;
      out.push_back(b.HostIP + ":" + b.HostPort);
    }
  }
  return out;
}

// Whether the text is "address/prefix" with a prefix length that fits the address.
bool parseCIDR(std::string_view text, base::IP& network, int& bits) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  network = base::ParseIP(text.substr(0, slash));
  if (network.empty()) return false;
  auto len = text.substr(slash + 1);
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || p != len.data() + len.size() || len.empty()) return false;
  return bits >= 0 && static_cast<size_t>(bits) <= network.size() * 8;
}

// The blocks of a CA text whose certificate is not self-issued.
std::string nonRootPEM(const std::string& pem) {
  std::string result;
  size_t start = 0;
  static constexpr std::string_view kEnd = "-----END ";
  while (start < pem.size()) {
    size_t end_marker = pem.find(kEnd, start);
    if (end_marker == std::string::npos) break;
    size_t line_end = pem.find("-----", end_marker + kEnd.size());
    if (line_end == std::string::npos) break;
    size_t block_end = line_end + 5;
    if (block_end < pem.size() && pem[block_end] == '\n') ++block_end;
    std::string block = pem.substr(start, block_end - start);

    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    if (!cert) {
      log::Warn("failed to parse CA cert: {}", "x509: malformed certificate");
      break;
    }
    bool root = X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
    X509_free(cert);
    if (!root) {
      result += block;
      log::Info("added PEM {} to nonRootPEM", block);
    }
    start = block_end;
  }
  if (!result.empty() && result.back() != '\n') result += '\n';
  return result;
}

}  // namespace

// --- the container record ---------------------------------------------------------------------

ContainerEventsInfo::ContainerEventsInfo(EventPtr info, ContainerType type)
    : ctype_(type), id_(info->ContainerID), info_(std::move(info)) {
  orig_labels_ = info_->Labels;
}

std::shared_ptr<ContainerEventsInfo> ContainerEventsInfo::New(EventPtr info, ContainerType type) {
  if (!info) return nullptr;
  return std::shared_ptr<ContainerEventsInfo>(new ContainerEventsInfo(std::move(info), type));
}

EventPtr ContainerEventsInfo::Info() const {
  std::shared_lock lock(mu_);
  return info_;
}

model::ContainerEventsInfo ContainerEventsInfo::Copy() const {
  std::shared_lock lock(mu_);
  return *info_;
}

bool ContainerEventsInfo::AddLabels(const std::map<std::string, std::string>& labels) {
  std::unique_lock lock(mu_);
  bool changed = false;
  for (const auto& [k, v] : labels) {
    auto it = info_->Labels.find(k);
    if (it == info_->Labels.end() || it->second != v) {
      changed = true;
      break;
    }
  }
  if (!changed) return false;
  // Holders of the published record keep reading it unchanged.
  auto next = std::make_shared<model::ContainerEventsInfo>(*info_);
  for (const auto& [k, v] : labels) next->Labels[k] = v;
  info_ = std::move(next);
  return true;
}

std::vector<std::string> ContainerEventsInfo::CopyContainerIPs() const {
  std::shared_lock lock(mu_);
  return info_->ContainerIPs;
}

std::optional<std::string> ContainerEventsInfo::GetLabel(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = info_->Labels.find(key);
  if (it == info_->Labels.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> ContainerEventsInfo::OrigLabels() const {
  std::shared_lock lock(mu_);
  return orig_labels_;
}

std::shared_ptr<const model::service::Info> ContainerEventsInfo::ServiceInfo() const {
  std::shared_lock lock(mu_);
  return svc_info_;
}

void ContainerEventsInfo::SetServiceInfo(std::shared_ptr<const model::service::Info> info) {
  std::unique_lock lock(mu_);
  svc_info_ = std::move(info);
}

void ContainerEventsInfo::DelServiceInfo() {
  std::unique_lock lock(mu_);
  svc_info_.reset();
}

// --- the directory ----------------------------------------------------------------------------

NamespaceContainerMap::NamespaceContainerMap(ContainerMapOptions options)
    : opt_(std::move(options)) {}

void NamespaceContainerMap::Initialize(base::Queue<bool>* addr_added,
                                       base::Queue<bool>* addr_removed) {
  {
    std::unique_lock lock(mu_);
    tollgate_container_id_.clear();
    cluster_name_.clear();
    cacert_pem_.clear();
    cacert_non_root_pem_.clear();
    host_info_.reset();
    host_info_last_update_ = {};
    process_containers_.clear();
    service_endpoint_containers_.clear();
    tgid_.clear();
    nstuple_.clear();
    net_equals_host_.clear();
    containers_by_service_id_.clear();
    service_id_by_container_id_.clear();
    container_mds_.clear();
    ip_added_ = addr_added;
    ip_removed_ = addr_removed;

    tollgate_tgid_ = static_cast<int32_t>(getpid());
    auto ns = TgidNamespaces(tollgate_tgid_, opt_.proc_root);
    tollgate_ns_tuple_ = ns.tuple;
    if (!ns.status) log::Error("failed to get tollgate nstuple: {}", ns.status.error().message());
  }
  (void)HostInfo();
}

ContainerPtr NamespaceContainerMap::lookupLocked(const std::string& id) const {
  if (auto t = tgid_.find(id); t != tgid_.end()) {
    auto it = process_containers_.find(t->second);
    return it == process_containers_.end() ? nullptr : it->second;
  }
  auto it = service_endpoint_containers_.find(id);
  return it == service_endpoint_containers_.end() ? nullptr : it->second;
}

ContainerPtr NamespaceContainerMap::Lookup(const std::string& id) const {
  std::shared_lock lock(mu_);
  return lookupLocked(id);
}

base::Result<ContainerPtr> NamespaceContainerMap::ProcessContainer(int32_t tgid) const {
  // Without process discovery there is no super-process cache: a tgid stands for itself.
  std::shared_lock lock(mu_);
  auto it = process_containers_.find(tgid);
  if (it == process_containers_.end()) {
    return base::Fail("Unknown container for tgid " + std::to_string(tgid));
  }
  return it->second;
}

std::vector<ContainerPtr> NamespaceContainerMap::AllRecords() const {
  std::shared_lock lock(mu_);
  std::vector<ContainerPtr> out;
  out.reserve(process_containers_.size() + service_endpoint_containers_.size());
  for (const auto& [tgid, c] : process_containers_) out.push_back(c);
  for (const auto& [id, c] : service_endpoint_containers_) out.push_back(c);
  return out;
}

bool NamespaceContainerMap::Exists(const std::string& id) const {
  std::shared_lock lock(mu_);
  return nstuple_.contains(id) || tgid_.contains(id);
}

std::optional<NamespaceTuple> NamespaceContainerMap::NSTuple(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = nstuple_.find(id);
  if (it == nstuple_.end()) return std::nullopt;
  return it->second;
}

std::optional<int32_t> NamespaceContainerMap::Tgid(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = tgid_.find(id);
  if (it == tgid_.end()) return std::nullopt;
  return it->second;
}

bool NamespaceContainerMap::NetEqualsHost(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = net_equals_host_.find(id);
  return it != net_equals_host_.end() && it->second;
}

int32_t NamespaceContainerMap::TollgateTgid() const {
  std::shared_lock lock(mu_);
  return tollgate_tgid_;
}

NamespaceTuple NamespaceContainerMap::TollgateNSTuple() const {
  std::shared_lock lock(mu_);
  return tollgate_ns_tuple_;
}

std::string NamespaceContainerMap::TollgateContainerID() const {
  std::shared_lock lock(mu_);
  return tollgate_container_id_;
}

base::Status NamespaceContainerMap::AddProcessContainer(int32_t tgid, const NamespaceTuple& tuple,
                                                        ContainerPtr c) {
  if (!c) return base::Fail("nil container");
  std::unique_lock lock(mu_);
  // A record filed under the same process ID before gives way, with its indexes.
  if (auto old = process_containers_.find(tgid);
      old != process_containers_.end() && old->second->ID() != c->ID()) {
    tgid_.erase(old->second->ID());
    nstuple_.erase(old->second->ID());
    net_equals_host_.erase(old->second->ID());
  }
  const std::string& id = c->ID();
  process_containers_[tgid] = c;
  tgid_[id] = tgid;
  nstuple_[id] = tuple;
  net_equals_host_[id] = tuple.Net_ns == InitNSTuple().Net_ns;
  if (tgid == tollgate_tgid_ && tollgate_container_id_.empty()) tollgate_container_id_ = id;
  return {};
}

base::Status NamespaceContainerMap::AddServiceEndpointContainer(ContainerPtr c) {
  if (!c) return base::Fail("nil container");
  std::unique_lock lock(mu_);
  service_endpoint_containers_[c->ID()] = c;
  return {};
}

void NamespaceContainerMap::SetClusterName(const std::string& name) {
  std::unique_lock lock(mu_);
  cluster_name_ = name;
}

std::string NamespaceContainerMap::ClusterName() const {
  std::shared_lock lock(mu_);
  return cluster_name_;
}

void NamespaceContainerMap::SetCACertPEM(const std::string& pem) {
  std::unique_lock lock(mu_);
  cacert_pem_ = pem;
  cacert_non_root_pem_ = nonRootPEM(pem);
}

std::string NamespaceContainerMap::CACertPEM() const {
  std::shared_lock lock(mu_);
  return cacert_pem_;
}

std::string NamespaceContainerMap::CACertNonRootPEM() const {
  std::shared_lock lock(mu_);
  return cacert_non_root_pem_;
}

void NamespaceContainerMap::delContainerMDsLocked(const std::string& id) {
  container_mds_.erase(id);
}

void NamespaceContainerMap::DelContainerMDs(const std::string& id) {
  std::unique_lock lock(mu_);
  delContainerMDsLocked(id);
}

std::vector<std::string> NamespaceContainerMap::ServiceIDsOf(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = service_id_by_container_id_.find(id);
  if (it == service_id_by_container_id_.end()) return {};
  return {it->second};
}

base::Result<HostFacts> NamespaceContainerMap::HostInfo() const {
  auto now = opt_.now();
  bool changed = false;
  {
    std::shared_lock lock(mu_);
    // An address change pending on either signal forces a fresh read; the signals are taken
    // here so that the next look is served from the cache again.
    if (ip_added_ && ip_added_->TryReceive()) changed = true;
    if (ip_removed_ && ip_removed_->TryReceive()) changed = true;
    if (!changed && host_info_ && now - host_info_last_update_ < kHostInfoMaxAge) {
      return *host_info_;
    }
  }
  if (!opt_.host_facts) return base::Fail("host facts unavailable");
  auto facts = opt_.host_facts();
  if (!facts) return facts;
  std::unique_lock lock(mu_);
  host_info_ = *facts;
  host_info_last_update_ = now;
  return *facts;
}

bool NamespaceContainerMap::HostIP(const std::string& ip) const {
  auto facts = HostInfo();
  if (!facts) return false;
  return std::find(facts->ips.begin(), facts->ips.end(), ip) != facts->ips.end();
}

void NamespaceContainerMap::DumpContainersByServiceID(base::log::Logger& logger,
                                                      std::string_view prefix) const {
  // No container engine is watched.
  log::Info(logger, "Not connected to Docker");
  std::vector<std::pair<std::string, std::vector<std::string>>> services;
  {
    std::shared_lock lock(mu_);
    for (const auto& [service_id, ids] : containers_by_service_id_) {
      if (!ids.empty()) services.emplace_back(service_id, ids);
    }
  }
  for (const auto& [service_id, ids] : services) {
    log::Info(logger, "{} service ID {} matches containers:", prefix, service_id);
    for (const auto& id : ids) {
      auto c = Lookup(id);
      if (!c) continue;
      auto info = c->Info();
      log::Info(logger, "\t{} with IPs: {} {}", id, base::GoList(info->ContainerIPs),
                base::GoList(hostPortBindings(*info)));
    }
  }
}

std::vector<EventPtr> NamespaceContainerMap::AllContainers() const {
  std::vector<EventPtr> out;
  for (const auto& c : AllRecords()) out.push_back(c->Info());
  return out;
}

base::Result<EventPtr> NamespaceContainerMap::CopyContainer(const EventPtr& record) const {
  if (!record) return base::Fail("nil container");
  auto c = Lookup(record->ContainerID);
  // Maps copy deeply with the record, so changing the copy never reaches the directory.
  if (c) return std::make_shared<model::ContainerEventsInfo>(c->Copy());
  return std::make_shared<model::ContainerEventsInfo>(*record);
}

std::vector<std::string> NamespaceContainerMap::ContainerIDsByServiceID(
    const std::string& service_id) const {
  std::shared_lock lock(mu_);
  auto it = containers_by_service_id_.find(service_id);
  if (it == containers_by_service_id_.end()) return {};
  return it->second;
}

std::optional<model::ContainerEventsInfo> NamespaceContainerMap::ContainerByID(
    const std::string& id) const {
  auto c = Lookup(id);
  if (!c) return std::nullopt;
  return c->Copy();
}

void NamespaceContainerMap::Del(const std::string& id) {
  std::unique_lock lock(mu_);
  if (auto t = tgid_.find(id); t != tgid_.end()) {
    auto it = process_containers_.find(t->second);
    if (it != process_containers_.end() && it->second->ID() == id) process_containers_.erase(it);
    tgid_.erase(t);
  }
  nstuple_.erase(id);
  net_equals_host_.erase(id);
  service_endpoint_containers_.erase(id);
  delContainerMDsLocked(id);
}

std::vector<model::ServiceCSRRequest> NamespaceContainerMap::AddContainerMDs(
    std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) {
  std::vector<model::ServiceCSRRequest> out;
  if (mds.empty()) return out;
  std::unique_lock lock(mu_);
  if (cluster_name_.empty()) {
    log::Info("cluster name is not yet assigned, returning");
    return out;
  }
  for (const auto& md : mds) {
    if (!md) continue;
    log::Info("processing ContainerMD {}", base::SharpV("&common.ContainerMDInfo", *md));
    const std::string& id = md->ContainerID;
    if (md->ServiceID.empty() && md->ServiceName.empty()) {
      auto stored = container_mds_.find(id);
      if (stored == container_mds_.end()) continue;
      std::string old_service = stored->second->ServiceID;
      container_mds_.erase(stored);
      if (auto set = containers_by_service_id_.find(old_service);
          set != containers_by_service_id_.end()) {
        std::erase(set->second, id);
      }
      service_id_by_container_id_.erase(id);
      log::Info("CCTRL deleted ContainerMD for container ID={}, service ID={}", id, old_service);
      continue;
    }
    if (md->ServiceID.empty()) {
      md->ServiceID =
          model::service::GetServiceFQDN(md->ServiceName, md->ServiceVersion, cluster_name_);
    }
    container_mds_[id] = md;

    std::vector<std::string> dns_names{"OrwickService"};
    dns_names.insert(dns_names.end(), md->DNSNames.begin(), md->DNSNames.end());
    model::ServiceCSRRequest req{id, md->ServiceID, md->ServiceName, {}, {}};
    if (auto made = base::keypair::Server(md->ServiceName, {id}, dns_names, {}); made) {
      req.csr = std::move(made->csr);
      req.key = std::move(made->key);
    } else {
      log::Error("CCTRL failed to generate CSR for service name={}: {}", md->ServiceName,
                 made.error().message());
    }
    log::Info("CCTRL created CSR for service name={}, service ID={}, container ID={}, DNS names={}",
              md->ServiceName, md->ServiceID, id, base::GoList(dns_names));

    auto c = lookupLocked(id);
    if (!c) {
      log::Info("CCTRL failed to lookup container ID={}", id);
      continue;
    }
    c->AddLabels({{std::string(kServiceNameLabel), md->ServiceName},
                  {std::string(kServiceVersionLabel), md->ServiceVersion}});
    auto& set = containers_by_service_id_[md->ServiceID];
    if (std::find(set.begin(), set.end(), id) == set.end()) set.push_back(id);
    service_id_by_container_id_[id] = md->ServiceID;
    out.push_back(std::move(req));
  }
  return out;
}

std::vector<std::string> NamespaceContainerMap::FilterRole(const model::role::Info& role) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  // Engine containers come first; none are filed, so only the process containers are tested.
  for (const auto& [tgid, c] : process_containers_) {
    if (c->CType() == ContainerType::kServiceEndpoint) continue;
    auto info = c->Info();
    if (role.Matches(info.get())) out.push_back(c->ID());
  }
  return out;
}

std::vector<std::string> NamespaceContainerMap::IPsForProxy(const std::string& id) const {
  auto c = Lookup(id);
  if (!c) return {};
  return topology::IPsForProxy(*this, c);
}

// --- constructors -----------------------------------------------------------------------------

namespace {

EventPtr newEvent(std::string id, std::string name, std::string nodetype) {
  auto e = std::make_shared<model::ContainerEventsInfo>();
  e->ContainerID = std::move(id);
  e->ContainerName = std::move(name);
  e->Action = "START";
  e->Labels[std::string(kNodeTypeLabel)] = std::move(nodetype);
  e->Timestamp = base::Time::Now();
  return e;
}

std::string hexBytes(std::string_view text) {
  std::string out;
  for (unsigned char ch : text) out += fmt::format("{:02x}", ch);
  return out;
}

// The process's start time in clock ticks after boot (field 22 of its stat file).
base::Result<uint64_t> startTicks(const std::string& proc_root, int32_t tgid) {
  auto path = fmt::format("{}/{}/stat", proc_root, tgid);
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return base::Failf("open {}: {}", path, strerror(errno));
  std::string text(4096, '\0');
  size_t n = fread(text.data(), 1, text.size(), f);
  fclose(f);
  text.resize(n);
  // The command name may hold blanks and parentheses; the fields after it start at the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return base::Failf("malformed {}", path);
  std::string_view rest(text);
  rest.remove_prefix(close + 1);
  // After ')': state is field 3; start time is field 22, so 19 more fields follow state.
  int field = 2;
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    ++field;
    if (field == 22) {
      uint64_t v = 0;
      auto tok = rest.substr(pos, end - pos);
      auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
      if (ec != std::errc()) return base::Failf("malformed {}", path);
      return v;
    }
    pos = end;
  }
  return base::Failf("malformed {}", path);
}

std::string readFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

}  // namespace

base::Result<ContainerPtr> NewUnidentifiedContainer(NamespaceContainerMap* directory) {
  if (!directory) return base::Fail("nil directory");
  auto facts = directory->HostInfo();
  if (!facts) return base::Fail(facts.error());
  if (auto c = directory->ProcessContainer(0)) return *c;
  auto e = newEvent(std::string(kUnidentified), std::string(kUnidentified), "Process");
  e->ContainerIPs = facts->ips;
  e->Hostname = facts->hostname;
  auto c = ContainerEventsInfo::New(std::move(e), ContainerType::kProcess);
  auto st = directory->AddProcessContainer(0, NamespaceTuple{}, c);
  if (!st) return base::Fail(st.error());
  log::Info("created Unidentified client container");
  return c;
}

base::Result<ContainerPtr> NewProcessContainer(NamespaceContainerMap* directory, int32_t tgid,
                                               const NamespaceTuple& tuple) {
  if (!directory) return base::Fail("nil directory");
  auto facts = directory->HostInfo();
  if (!facts) return base::Fail(facts.error());
  const std::string& proc = directory->options().proc_root;
  std::string comm = readFile(fmt::format("{}/{}/comm", proc, tgid));
  if (comm.empty()) return base::Failf("cannot read command name of tgid {}", tgid);
  if (comm.back() == '\n') comm.pop_back();
  auto ticks = startTicks(proc, tgid);
  if (!ticks) return base::Fail(ticks.error());
  if (auto c = directory->ProcessContainer(tgid)) return *c;

  std::string cmdline = readFile(fmt::format("{}/{}/cmdline", proc, tgid));
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  char exe[4096] = {};
  std::string exe_path;
  auto exe_link = fmt::format("{}/{}/exe", proc, tgid);
  if (ssize_t n = readlink(exe_link.c_str(), exe, sizeof exe - 1); n > 0) exe_path.assign(exe, n);

  // Labels from the process environment and the agent's own labels belong to process
  // discovery, which this agent does not do yet; the container carries the facts below.
  std::string id = fmt::format("{:x}{:x}", tgid, *ticks) + hexBytes(facts->hostname);
  auto e = newEvent(id, comm, "Process");
  e->Labels["com.vorevivov.pid"] = std::to_string(tgid);
  if (!exe_path.empty()) e->Labels["com.vorevivov.exe"] = exe_path;
  if (!cmdline.empty()) e->Labels["com.vorevivov.command"] = cmdline;
  e->ContainerIPs = facts->ips;
  e->Hostname = facts->hostname;
  auto c = ContainerEventsInfo::New(std::move(e), ContainerType::kProcess);
  auto st = directory->AddProcessContainer(tgid, tuple, c);
  if (!st) return base::Fail(st.error());
  auto info = c->Info();
  log::Info(
      "created process container event for tgid {}: &{{ContainerID:{} ContainerName:{} "
      "Action:{} Hostname:{} Labels:{} ContainerIPs:{}}}",
      tgid, info->ContainerID, info->ContainerName, info->Action, info->Hostname,
      base::GoValue(info->Labels), base::GoList(info->ContainerIPs));
  return c;
}

std::vector<std::string> IPsForProxy(const NamespaceContainerMap& directory,
                                     const ContainerPtr& c) {
  if (!c) return {};
  auto info = c->Info();
  std::vector<std::string> out;
  for (const auto& ip : info->ContainerIPs) {
    if (!directory.HostIP(ip)) out.push_back(ip);
  }
  auto bindings = hostPortBindings(*info);
  out.insert(out.end(), bindings.begin(), bindings.end());

  auto svc = c->ServiceInfo();
  if (!svc) return out;
  if (c->CType() != ContainerType::kServiceEndpoint) {
    // The service's endpoint container carries its frontend addresses.
    for (const auto& other : directory.AllRecords()) {
      if (other->CType() != ContainerType::kServiceEndpoint) continue;
      auto other_svc = other->ServiceInfo();
      if (other_svc && other_svc->Metadata.Name == svc->Metadata.Name) return out;
    }
  }
  auto facts = directory.HostInfo();
  if (!facts) return out;
  for (const auto& fa : svc->Spec.Attributes.FrontendAddresses) {
    if (fa.Port.empty()) continue;
    if (fa.CIDR.find('/') != std::string::npos) {
      base::IP network;
      int bits = 0;
      if (!parseCIDR(fa.CIDR, network, bits)) {
        log::Warn("invalid CIDR address: {}", fa.CIDR);
        continue;
      }
      for (const auto& ip : facts->ips) {
        if (base::ParseIP(ip).empty()) continue;
        if (base::IPMatchCIDR(ip, fa.CIDR)) out.push_back(ip + ":" + fa.Port);
      }
    } else if (!fa.CIDR.empty()) {
      if (directory.HostIP(fa.CIDR)) out.push_back(fa.CIDR + ":" + fa.Port);
    } else {
      for (const auto& ip : facts->ips) out.push_back(ip + ":" + fa.Port);
    }
  }
  log::Info("service name={}, IPs={}", svc->Metadata.Name, base::GoList(out));
  return out;
}

}  // namespace tollgate::topology
