/*
 * Keeps the directory of containers, the facts about the host they run on, and the constructors
 * that build and file container records. A process container is filed under its tgid with further
 * indexes by ID; a service endpoint is filed by ID alone. Records publish immutable snapshots: a
 * change copies the current one, edits the copy and swaps the pointer. The directory's public
 * methods lock mu_ themselves, helpers with Locked in their name expect it held, and a record's
 * lock is taken inside the directory's. Initialize must run before host facts and the program's
 * own container are relied on.
 */
#include "topology/container_map.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/blocking.h"
#include "base/gofmt.h"
#include "base/keypair.h"
#include "base/netutil.h"
#include "base/record_text.h"
#include "topology/topology.h"

namespace tollgate::topology {

namespace log = base::log;

namespace {

// Whether the text is "address/prefix" with a prefix length that fits the address.
bool parseCIDR(std::string_view text, base::IP& network, int& bits) {
  // The outputs may already be written when this returns false, so callers must use them only on
  // true.
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  network = base::ParseIP(text.substr(0, slash));
  if (network.empty()) return false;
  auto len = text.substr(slash + 1);
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || p != len.data() + len.size() || len.empty()) return false;
  // The limit follows from the address length: 4 bytes allow up to 32 and 16 bytes up to 128. bits
  // is signed, so "/-1" does parse as a number and is turned away here.
  return bits >= 0 && static_cast<size_t>(bits) <= network.size() * 8;
}

// The blocks of a CA text whose certificate is not self-issued.
std::string nonRootPEM(const std::string& pem) {
  // Walks the text one END line at a time. A block starts where the previous one ended, so any
  // text standing before a certificate stays with it.
  std::string result;
  size_t start = 0;
  static constexpr std::string_view kEnd = "-----END ";
  while (start < pem.size()) {
    size_t end_marker = pem.find(kEnd, start);
    if (end_marker == std::string::npos) break;
    // The search starts behind the "-----END " marker, so it finds the dashes that close the line
    // and not those that open it.
    size_t line_end = pem.find("-----", end_marker + kEnd.size());
    if (line_end == std::string::npos) break;
    size_t block_end = line_end + 5;
    if (block_end < pem.size() && pem[block_end] == '\n') ++block_end;
    std::string block = pem.substr(start, block_end - start);

    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    // An unreadable block ends the walk, and the blocks collected up to then are still returned.
    if (!cert) {
      log::Warn("failed to parse CA cert: {}", "x509: malformed certificate");
      break;
    }
    // Self-issued means that subject and issuer are the same name; the signature is not checked.
    bool root = X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
    X509_free(cert);
    if (!root) {
      result += block;
      log::Info("added PEM {} to nonRootPEM", block);
    }
    start = block_end;
  }
  // Ends the text with a newline so that more PEM can be appended without two marker lines running
  // together.
  if (!result.empty() && result.back() != '\n') result += '\n';
  return result;
}

}  // namespace

// --- the container record ---------------------------------------------------------------------

ContainerEventsInfo::ContainerEventsInfo(EventPtr info, ContainerType type)
    : ctype_(type), id_(info->ContainerID), info_(std::move(info)) {
  // A snapshot of the labels at creation. RestoreLabel goes back to it, and later label changes
  // leave it alone.
  orig_labels_ = info_->Labels;
}

// Null is refused here because the constructor reads the ID through the pointer.
std::shared_ptr<ContainerEventsInfo> ContainerEventsInfo::New(EventPtr info, ContainerType type) {
  if (!info) return nullptr;
  return std::shared_ptr<ContainerEventsInfo>(new ContainerEventsInfo(std::move(info), type));
}

// Hands out the published snapshot without copying it. A later change swaps in a new one, so the
// caller's view stays as it was.
EventPtr ContainerEventsInfo::Info() const {
  std::shared_lock lock(mu_);
  return info_;
}

model::ContainerEventsInfo ContainerEventsInfo::Copy() const {
  std::shared_lock lock(mu_);
  return *info_;
}

// The caller must hold mu_ exclusively. The change works on the labels of a private copy; if it
// returns false the copy is thrown away and the published pointer stays the same.
template <class F>
bool ContainerEventsInfo::changeLocked(F change) {
  // Holders of the published record keep reading it unchanged.
  auto next = std::make_shared<model::ContainerEventsInfo>(*info_);
  if (!change(next->Labels)) return false;
  info_ = std::move(next);
  return true;
}

// Looks for a difference first, so that adding labels already present with the same values costs
// no copy of the record. Returns true only if something changed; labels not named are kept.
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
  return changeLocked([&](auto& current) {
    for (const auto& [k, v] : labels) current[k] = v;
    return true;
  });
}

// Brings one label back to its value at creation. A key that did not exist then is erased, a key
// since changed or removed gets its old value, and a key already in its original state returns
// false.
bool ContainerEventsInfo::RestoreLabel(const std::string& key) {
  std::unique_lock lock(mu_);
  auto orig = orig_labels_.find(key);
  auto cur = info_->Labels.find(key);
  if (orig == orig_labels_.end() && cur == info_->Labels.end()) return false;
  if (orig != orig_labels_.end() && cur != info_->Labels.end() && orig->second == cur->second) {
    return false;
  }
  return changeLocked([&](auto& current) {
    if (orig == orig_labels_.end()) {
      current.erase(key);
    } else {
      current[key] = orig->second;
    }
    return true;
  });
}

// Replaces the host tags as a set: labels with the host-tag prefix go first, then the given tags
// are added except the skipped keys. A tag no longer in the given map therefore disappears from
// the record.
void ContainerEventsInfo::RefreshHostTags(const std::map<std::string, std::string>& tags,
                                          const std::set<std::string>& skip) {
  std::unique_lock lock(mu_);
  changeLocked([&](auto& current) {
    auto next = current;
    std::erase_if(next, [](const auto& kv) {
      return std::string_view(kv.first).starts_with(kHostTagLabelPrefix);
    });
    for (const auto& [k, v] : tags) {
      if (!skip.contains(k)) next[k] = v;
    }
    // With an equal result the old snapshot stays published.
    if (next == current) return false;
    current = std::move(next);
    return true;
  });
}

// An unchanged action publishes nothing new.
void ContainerEventsInfo::SetAction(const std::string& action) {
  std::unique_lock lock(mu_);
  if (info_->Action == action) return;
  auto next = std::make_shared<model::ContainerEventsInfo>(*info_);
  next->Action = action;
  info_ = std::move(next);
}

// Drops the bindings that keep refuses and tells, for each port key that shrank, the count before
// and after. A key with two refused bindings gives {key, 2, 0} and is erased. keep runs with this
// record's lock held, so it must not call back into the record.
std::vector<ContainerEventsInfo::PortMapChange> ContainerEventsInfo::FilterPortMap(
    const std::function<bool(const model::PortBindingInfo&)>& keep) {
  std::unique_lock lock(mu_);
  std::vector<PortMapChange> changes;
  auto next = std::make_shared<model::ContainerEventsInfo>(*info_);
  for (auto it = next->PortMap.begin(); it != next->PortMap.end();) {
    auto& bindings = it->second;
    const size_t before = bindings.size();
    std::erase_if(bindings, [&](const auto& b) { return !keep(b); });
    if (bindings.size() < before) changes.push_back({it->first, before, bindings.size()});
    // A key goes only if this call emptied it; one that had no bindings to begin with stays. erase
    // returns the next iterator, which keeps the loop valid.
    it = bindings.empty() && before > 0 ? next->PortMap.erase(it) : std::next(it);
  }
  if (!changes.empty()) info_ = std::move(next);
  return changes;
}

// Counts port keys, not bindings: one key bound on three addresses is 1.
size_t ContainerEventsInfo::PortMapKeys() const {
  std::shared_lock lock(mu_);
  return info_->PortMap.size();
}

std::map<std::string, std::string> ContainerEventsInfo::Labels() const {
  std::shared_lock lock(mu_);
  return info_->Labels;
}

std::vector<std::string> ContainerEventsInfo::CopyContainerIPs() const {
  std::shared_lock lock(mu_);
  return info_->ContainerIPs;
}

// nullopt tells a missing label from one with an empty value.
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

// Puts the directory back to its empty state and then loads the host facts. Either queue may be
// null, in which case HostInfo gets no signal from it; otherwise the queues must outlive their use
// here.
void NamespaceContainerMap::Initialize(base::Queue<bool>* addr_added,
                                       base::Queue<bool>* addr_removed) {
  {
    // The inner block releases the lock before HostInfo is called. HostInfo locks mu_ itself, so
    // calling it from inside would deadlock.
    std::unique_lock lock(mu_);
    tollgate_container_id_.clear();
    cluster_name_.clear();
    cacert_pem_.clear();
    cacert_non_root_pem_.clear();
    host_info_.reset();
    host_ips_.clear();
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

// The caller holds mu_. An ID with a tgid is looked up among the process containers only; the
// service endpoints are tried just for IDs without one. Null means not filed.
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
  std::shared_lock lock(mu_);
  // The cache's lock is taken inside the directory's.
  if (opt_.supers) {
    // A tgid known to the cache is replaced by its super first. If the cache maps 120 to 100,
    // asking for 120 returns the container filed under 100.
    if (auto entry = opt_.supers->Val(tgid)) tgid = entry->super;
  }
  auto it = process_containers_.find(tgid);
  if (it == process_containers_.end()) {
    return base::Fail("Unknown container for tgid " + std::to_string(tgid));
  }
  return it->second;
}

// Copies the pointers under the lock, so callers can walk the list and lock single records without
// holding up the directory.
std::vector<ContainerPtr> NamespaceContainerMap::AllRecords() const {
  std::shared_lock lock(mu_);
  std::vector<ContainerPtr> out;
  out.reserve(process_containers_.size() + service_endpoint_containers_.size());
  for (const auto& [tgid, c] : process_containers_) out.push_back(c);
  for (const auto& [id, c] : service_endpoint_containers_) out.push_back(c);
  return out;
}

// Checks the process indexes. Service endpoints have no entry in either, so Lookup may find an ID
// for which this returns false.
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
  // Entries are made only for containers in the init network namespace, so a missing one means
  // false.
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

// The caller holds mu_ exclusively. The tgid index leads to the record, so the record is erased
// through it before the index entry goes. An unknown ID changes nothing.
void NamespaceContainerMap::lockedDel(const std::string& id) {
  delContainerMDsLocked(id);
  nstuple_.erase(id);
  if (auto t = tgid_.find(id); t != tgid_.end()) {
    process_containers_.erase(t->second);
    tgid_.erase(t);
  }
  service_endpoint_containers_.erase(id);
  net_equals_host_.erase(id);
}

// Files a container under its tgid and keeps ID and tgid paired one to one, removing whatever
// stood in the way on either side. Host tags are refreshed as part of filing, so a snapshot taken
// beforehand may lack them.
base::Status NamespaceContainerMap::AddProcessContainer(int32_t tgid, const NamespaceTuple& tuple,
                                                        ContainerPtr c) {
  if (!c) return base::Fail("nil container");
  std::unique_lock lock(mu_);
  const std::string& id = c->ID();
  // Covers an ID that moves: refiled from tgid 10 to tgid 20, it must leave no record behind under
  // 10.
  if (tgid_.contains(id)) lockedDel(id);
  // Another container filed under this tgid would keep indexes that point at a tgid no
  // longer its own.
  if (auto old = process_containers_.find(tgid);
      old != process_containers_.end() && old->second->ID() != id) {
    lockedDel(old->second->ID());
  }
  process_containers_[tgid] = c;
  tgid_[id] = tgid;
  nstuple_[id] = tuple;
  if (tuple.Net_ns == InitNSTuple().Net_ns) net_equals_host_[id] = true;
  // Still zero if Initialize has not run; it is set now because the next comparison depends on it.
  if (tollgate_tgid_ == 0) tollgate_tgid_ = static_cast<int32_t>(getpid());
  if (tgid == tollgate_tgid_) {
    // The first ID filed for this program is kept, even if its container is filed again under
    // another.
    if (tollgate_container_id_.empty()) {
      tollgate_container_id_ = id;
      log::Info("tollgate container ID={}", id);
    }
    c->RefreshHostTags(opt_.host_tags, {});
  } else {
    // Containers other than the program's own do not receive the reserved keys.
    c->RefreshHostTags(opt_.host_tags, opt_.reserved_host_tag_keys);
  }
  return {};
}

// Filing is by ID, and the ID depends on service and host name, so a second container for the same
// service replaces the first.
base::Status NamespaceContainerMap::AddServiceEndpointContainer(ContainerPtr c) {
  if (!c) return base::Fail("nil container");
  c->RefreshHostTags(opt_.host_tags, {});
  std::unique_lock lock(mu_);
  service_endpoint_containers_[c->ID()] = c;
  return {};
}

// The value tells whether a label changed, while an empty map or an unknown ID is an error. The
// record is locked inside the directory's lock.
base::Result<bool> NamespaceContainerMap::AddLabels(
    const std::string& id, const std::map<std::string, std::string>& labels) {
  if (labels.empty()) return base::Fail("no labels");
  std::unique_lock lock(mu_);
  auto c = lookupLocked(id);
  if (!c) return base::Fail("unknown container");
  return c->AddLabels(labels);
}

base::Result<std::pair<std::string, std::string>>
NamespaceContainerMap::ServiceEndpointContainerNameID(const std::string& service_name) const {
  auto facts = HostInfo();
  if (!facts) return base::Fail(facts.error());
  // Service "web" on host "h1" gets the name "Service web" and an ID hashed from "Service web.h1".
  // Equal names therefore lead to the same ID, and no separate index by service name is needed.
  std::string name = "Service " + service_name;
  return std::pair{name, ServiceEndpointUUID(name, facts->hostname)};
}

base::Result<ContainerPtr> NamespaceContainerMap::ServiceEndpointContainer(
    const std::string& service_name) const {
  // Worked out before the lock is taken, as it goes through HostInfo, which locks mu_ itself.
  auto name_id = ServiceEndpointContainerNameID(service_name);
  if (!name_id) return base::Fail(name_id.error());
  std::shared_lock lock(mu_);
  auto it = service_endpoint_containers_.find(name_id->second);
  if (it == service_endpoint_containers_.end()) return base::Fail("unknown container");
  return it->second;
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
  // Derived once when the text is set, so reading it needs no certificate parsing.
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
  // A list of at most one ID, because a container belongs to a single service.
  return {it->second};
}

// Serves the cached facts while they are fresh and no address signal came in. Otherwise it asks
// the background task for a refresh and still returns the old facts, or reads them on the spot if
// there is no such task or nothing is cached. The caller must not hold mu_.
base::Result<HostFacts> NamespaceContainerMap::HostInfo() const {
  {
    std::shared_lock lock(mu_);
    // One pending signal per call: any number of changes left one signal on each queue, and
    // the other stays for a later call.
    bool signalled = false;
    if (ip_added_ && ip_added_->TryReceive()) {
      log::Info("detected IP address was added");
      signalled = true;
    } else if (ip_removed_ && ip_removed_->TryReceive()) {
      log::Info("detected IP address was removed");
      signalled = true;
    }
    // Facts with neither a host name nor an address do not count as cached, so the next call reads
    // them again.
    const bool cached = host_info_ && (!host_info_->hostname.empty() || !host_info_->ips.empty());
    if (cached && !signalled && opt_.now() - host_info_last_update_ < kHostInfoMaxAge) {
      return *host_info_;
    }
    // Old facts now rather than a wait for new ones. TrySend does not wait: if the queue is full,
    // a request is pending already and this one can be dropped.
    if (cached && refresh_requests_) {
      (void)refresh_requests_->TrySend(true);
      return *host_info_;
    }
  }
  return RefreshHostInfo();
}

// Null switches back to refreshing inside HostInfo itself.
void NamespaceContainerMap::SetRefreshRequests(base::Queue<bool>* requests) {
  std::unique_lock lock(mu_);
  refresh_requests_ = requests;
}

// Runs until the queue yields no further request. The directory and the queue are held by
// reference, so both must outlive the task.
base::Task<void> RefreshHostFacts(const NamespaceContainerMap& directory,
                                  base::Queue<bool>& requests) {
  for (;;) {
    auto request = co_await requests.Receive();
    if (!request) co_return;
    // Reading the host facts can block, so it goes through base::Blocking and does not hold up the
    // other tasks.
    co_await base::Blocking([&directory] { (void)directory.RefreshHostInfo(); });
  }
}

// Reads the facts without holding mu_, so look-ups go on meanwhile, and locks only to store them.
// If the read fails, the earlier facts and their time stay in place.
base::Result<HostFacts> NamespaceContainerMap::RefreshHostInfo() const {
  if (!opt_.host_facts) return base::Fail("host facts unavailable");
  auto facts = opt_.host_facts();
  if (!facts) return facts;
  log::Info("host info: &common.HostInfo{{Hostname:\"{}\", IPs:{}}}", facts->hostname,
            base::GoValue(facts->ips));
  std::unique_lock lock(mu_);
  host_info_ = *facts;
  host_info_last_update_ = opt_.now();
  // Addresses are added and not replaced: HostIP keeps answering true for one the host had
  // earlier, until Initialize clears the set.
  host_ips_.insert(facts->ips.begin(), facts->ips.end());
  return *facts;
}

bool NamespaceContainerMap::HostIP(const std::string& ip) const {
  std::shared_lock lock(mu_);
  return host_ips_.contains(ip);
}

// nullopt means that no facts were read yet, which is different from a host with no interfaces.
std::optional<HostInterfaceMap> NamespaceContainerMap::HostInterfaces() const {
  std::shared_lock lock(mu_);
  if (!host_info_) return std::nullopt;
  return host_info_->interfaces;
}

// Three answers: nullopt without host facts, otherwise yes or no. A local_address function
// supplied with the facts decides alone; without it the text must equal one of the interface
// addresses exactly.
std::optional<bool> NamespaceContainerMap::LocalAddress(const std::string& ip) const {
  std::shared_lock lock(mu_);
  if (!host_info_) return std::nullopt;
  if (host_info_->local_address) return host_info_->local_address(ip);
  for (const auto& [name, addrs] : host_info_->interfaces) {
    if (std::find(addrs.begin(), addrs.end(), ip) != addrs.end()) return true;
  }
  return false;
}

namespace {

// "8080/tcp" becomes "8080", while "53/udp" is returned unchanged.
std::string withoutFirstTCP(std::string port) {
  if (auto at = port.find("/tcp"); at != std::string::npos) port.erase(at, 4);
  return port;
}

bool everyHostAddress(const std::string& host_ip) {
  return host_ip.empty() || host_ip.starts_with("0.");
}

}  // namespace

std::vector<std::string> NamespaceContainerMap::HostPortBindings(const std::string& id) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  auto c = lookupLocked(id);
  if (!c) return out;
  auto info = c->Info();
  for (const auto& [port, bindings] : info->PortMap) {
    for (const auto& b : bindings) {
      auto host_port = withoutFirstTCP(b.HostPort);
      if (!everyHostAddress(b.HostIP)) {
        out.push_back(b.HostIP + ":" + host_port);
      } else if (host_info_) {
        for (const auto& ip : host_info_->ips) out.push_back(ip + ":" + host_port);
      }
    }
  }
  return out;
}

std::string NamespaceContainerMap::InversePortMap(const ContainerPtr& c,
                                                  const std::string& host_addr) const {
  if (!c) {
    log::Error("nil container");
    return {};
  }
  std::shared_lock lock(mu_);
  auto info = c->Info();  // the record's lock, inside the directory's
  if (info->ContainerIPs.empty()) return {};
  const std::string& first_ip = info->ContainerIPs.front();
  for (const auto& [port, bindings] : info->PortMap) {
    std::string lower = port;
    // The cast matters: std::tolower is undefined for a negative char.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("tcp") == std::string::npos) continue;
    std::string candidate = first_ip + ":" + withoutFirstTCP(lower);
    for (const auto& b : bindings) {
      auto host_port = withoutFirstTCP(b.HostPort);
      if (!everyHostAddress(b.HostIP)) {
        if (b.HostIP + ":" + host_port == host_addr) return candidate;
      } else if (host_info_) {
        for (const auto& ip : host_info_->ips) {
          if (ip + ":" + host_port == host_addr) return candidate;
        }
      }
    }
  }
  return {};
}

void NamespaceContainerMap::DumpContainersByServiceID(base::log::Logger& logger,
                                                      std::string_view prefix) const {
  // No container engine is watched.
  log::Info(logger, "Not connected to Docker");
  std::vector<std::pair<std::string, std::vector<std::string>>> services;
  {
    // Copies the non-empty sets and lets the lock go, because Lookup and HostPortBindings below
    // each take it themselves.
    std::shared_lock lock(mu_);
    for (const auto& [service_id, ids] : containers_by_service_id_) {
      if (!ids.empty()) services.emplace_back(service_id, ids);
    }
  }
  for (const auto& [service_id, ids] : services) {
    log::Info(logger, "{} service ID {} matches containers:", prefix, service_id);
    for (const auto& id : ids) {
      auto c = Lookup(id);
      // The container may have been removed since the sets were copied.
      if (!c) continue;
      auto info = c->Info();
      log::Info(logger, "\t{} with IPs: {} {}", id, base::GoList(info->ContainerIPs),
                base::GoList(HostPortBindings(id)));
    }
  }
}

// The caller holds mu_. A container with a tgid is taken whatever its network namespace; one
// without needs a filed tuple whose Net_ns equals host_net_ns.
std::vector<ContainerPtr> NamespaceContainerMap::hostNetContainersLocked(
    uint32_t host_net_ns) const {
  std::vector<ContainerPtr> out;
  auto consider = [&](const ContainerPtr& c) {
    if (tgid_.contains(c->ID())) {
      out.push_back(c);
      return;
    }
    auto tuple = nstuple_.find(c->ID());
    if (tuple != nstuple_.end() && tuple->second.Net_ns == host_net_ns) out.push_back(c);
  };
  for (const auto& [tgid, c] : process_containers_) consider(c);
  for (const auto& [id, c] : service_endpoint_containers_) consider(c);
  return out;
}

std::vector<ContainerPtr> NamespaceContainerMap::HostNetContainers(uint32_t host_net_ns) const {
  std::shared_lock lock(mu_);
  return hostNetContainersLocked(host_net_ns);
}

// Strips the host port bindings from containers with many port keys and returns those that
// changed, so the caller can pass the news on. As in_use is empty, the filter keeps nothing, and a
// container that reaches the limit loses all its bindings.
std::vector<ContainerPtr> NamespaceContainerMap::PruneHostPortBindings(uint32_t host_net_ns) {
  // The registry files no host-network links, so no host binding is in use by one.
  const std::set<std::pair<std::string, std::string>> in_use;
  log::Fine("active host port bindings: map[]");
  std::unique_lock lock(mu_);
  std::vector<ContainerPtr> changed;
  for (const auto& c : hostNetContainersLocked(host_net_ns)) {
    const size_t keys = c->PortMapKeys();
    // The limit itself is included: at a limit of 30, a container with 29 keys is left alone and
    // one with 30 is pruned.
    if (keys < kPruneMinKeys) continue;
    log::Info("prune host considering container ID={} with {} host port bindings", c->ID(), keys);
    auto changes = c->FilterPortMap([&in_use](const model::PortBindingInfo& b) {
      return in_use.contains({b.HostIP, b.HostPort});
    });
    for (const auto& ch : changes) {
      log::Info(
          "reduced host port bindings for container ID={}, host port {}, from length={} to "
          "length={}",
          c->ID(), ch.key, ch.before, ch.after);
    }
    // Keys without any binding produce no change, so such a container is not reported.
    if (changes.empty()) continue;
    log::Info("prune host modified container ID={} to {} host port bindings", c->ID(),
              c->PortMapKeys());
    changed.push_back(c);
  }
  return changed;
}

std::vector<EventPtr> NamespaceContainerMap::AllContainers() const {
  std::vector<EventPtr> out;
  for (const auto& c : AllRecords()) out.push_back(c->Info());
  return out;
}

// Prefers the record filed under the same ID, which may be newer than the one passed in, and
// copies the argument only if the directory has none.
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
  lockedDel(id);
}

// Files service metadata for containers and returns a signing request for each one whose container
// is known. It works in two passes over the same indexes: keys are generated without the lock,
// then the results are filed under it. An entry with neither service ID nor service name means
// removal.
std::vector<model::ServiceCSRRequest> NamespaceContainerMap::AddContainerMDs(
    std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) {
  std::vector<model::ServiceCSRRequest> out;
  if (mds.empty()) return out;
  if (ClusterName().empty()) {
    log::Info("cluster name is not yet assigned, returning");
    return out;
  }
  // Key generation takes far longer than filing: the requests are made before the write lock
  // so that look-ups never wait for them.
  std::vector<std::optional<base::keypair::CSRAndKey>> made(mds.size());
  std::vector<std::vector<std::string>> dns(mds.size());
  for (size_t i = 0; i < mds.size(); ++i) {
    const auto& md = mds[i];
    if (!md || (md->ServiceID.empty() && md->ServiceName.empty())) continue;
    dns[i] = {"OrwickService"};
    dns[i].insert(dns[i].end(), md->DNSNames.begin(), md->DNSNames.end());
    auto pair = base::keypair::Server(md->ServiceName, {md->ContainerID}, dns[i], {});
    if (pair) {
      made[i] = std::move(*pair);
    } else {
      // The slot stays empty, and the entry is still filed in the second pass.
      log::Error("CCTRL failed to generate CSR for service name={}: {}", md->ServiceName,
                 pair.error().message());
    }
  }

  std::unique_lock lock(mu_);
  // Checked again because the lock was not held during key generation and Initialize may have
  // cleared the name in between.
  if (cluster_name_.empty()) {
    log::Info("cluster name is not yet assigned, returning");
    return out;
  }
  for (size_t i = 0; i < mds.size(); ++i) {
    const auto& md = mds[i];
    if (!md) continue;
    log::Info("processing ContainerMD {}", base::SharpV("&common.ContainerMDInfo", *md));
    const std::string& id = md->ContainerID;
    if (md->ServiceID.empty() && md->ServiceName.empty()) {
      auto stored = container_mds_.find(id);
      if (stored == container_mds_.end()) continue;
      // The service comes from the stored metadata, as a removal entry names none. It is copied
      // out before the erase that would destroy it.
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
    // Fills in the ID on the shared entry itself, so whoever else holds it sees the derived ID as
    // well.
    if (md->ServiceID.empty()) {
      md->ServiceID =
          model::service::GetServiceFQDN(md->ServiceName, md->ServiceVersion, cluster_name_);
    }
    // Stored even if the container is not filed yet; labels, service indexes and the returned
    // request need the container and are skipped without it.
    container_mds_[id] = md;

    model::ServiceCSRRequest req{id, md->ServiceID, md->ServiceName, {}, {}};
    if (made[i]) {
      req.csr = std::move(made[i]->csr);
      req.key = std::move(made[i]->key);
    }
    log::Info("CCTRL created CSR for service name={}, service ID={}, container ID={}, DNS names={}",
              md->ServiceName, md->ServiceID, id, base::GoList(dns[i]));

    auto c = lookupLocked(id);
    if (!c) {
      log::Info("CCTRL failed to lookup container ID={}", id);
      continue;
    }
    c->AddLabels({{std::string(kServiceNameLabel), md->ServiceName},
                  {std::string(kServiceVersionLabel), md->ServiceVersion}});
    // A container belongs to one service: filing it under a new one takes it out of the old
    // one's set.
    if (auto prev = service_id_by_container_id_.find(id);
        prev != service_id_by_container_id_.end() && prev->second != md->ServiceID) {
      if (auto set = containers_by_service_id_.find(prev->second);
          set != containers_by_service_id_.end()) {
        std::erase(set->second, id);
      }
    }
    auto& set = containers_by_service_id_[md->ServiceID];
    // Keeps the ID once in the set when the same metadata arrives again.
    if (std::find(set.begin(), set.end(), id) == set.end()) set.push_back(id);
    service_id_by_container_id_[id] = md->ServiceID;
    out.push_back(std::move(req));
  }
  return out;
}

// Returns the IDs of process containers whose current snapshot matches the role. info holds the
// snapshot alive while Matches reads it through the raw pointer.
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
  // Lookup has released the lock by the time the free function runs, which matters because that
  // function calls locking methods of this directory.
  auto c = Lookup(id);
  if (!c) return {};
  return topology::IPsForProxy(*this, c);
}

// --- constructors -----------------------------------------------------------------------------

namespace {

// The common start of a new record: action START, the node type label and the current time.
// Addresses and Hostname are left to the caller.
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
  // Two digits for each byte, so "h1" becomes "6831". Reading as unsigned char keeps bytes from
  // 0x80 up from turning negative.
  for (unsigned char ch : text) out += fmt::format("{:02x}", ch);
  return out;
}

// A list as "[a b c]", cut to 140 bytes and "..." when longer.
std::string listLabel(const std::vector<std::string>& items) {
  std::string text = base::GoList(items);
  // The cut falls on the finished text, so a shortened label is 143 bytes long and has no closing
  // bracket.
  if (text.size() > 140) text = text.substr(0, 140) + "...";
  return text;
}

// Loopback or link-local unicast: never an address a service endpoint is reached at.
bool localOnly(const base::IP& ip) {
  if (ip.size() == 4) return ip[0] == 127 || (ip[0] == 169 && ip[1] == 254);
  if (ip.size() != 16) return false;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(ip.begin(), ip.begin() + 12, kMapped)) {
    return ip[12] == 127 || (ip[12] == 169 && ip[13] == 254);
  }
  bool loopback = std::all_of(ip.begin(), ip.begin() + 15, [](uint8_t b) { return b == 0; }) &&
                  ip[15] == 1;
  // The mask compares the top ten bits with fe80::/10: 0x90 & 0xc0 is 0x80, so fe90::1 is inside,
  // while fec0::1 gives 0xc0 and is not.
  return loopback || (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80);
}

// The record as the creation log line shows it.
std::string eventText(const model::ContainerEventsInfo& e) {
  return fmt::format(
      "&{{ContainerID:{} ContainerName:{} Action:{} Hostname:{} Labels:{} ContainerIPs:{} "
      "Timestamp:{}}}",
      e.ContainerID, e.ContainerName, e.Action, e.Hostname, base::GoValue(e.Labels),
      base::GoList(e.ContainerIPs), e.Timestamp.RFC3339Nano());
}

}  // namespace

// A name-based UUID: the same container and host name give the same ID on every run, so an
// endpoint can be found again by recomputing it.
std::string ServiceEndpointUUID(const std::string& container_name, const std::string& hostname) {
  static const boost::uuids::uuid kNamespace =
      boost::uuids::string_generator()("6ba7b810-9dad-20df-01b3-01c440c430c7");
  boost::uuids::name_generator_sha1 gen(kNamespace);
  return boost::uuids::to_string(gen(container_name + "." + hostname));
}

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

// Builds and files the container of a running process, or returns the one already filed. The /proc
// reads come before that look-up, so a process whose entries can't be read gives an error even if
// its container is still in the directory.
base::Result<ContainerPtr> NewProcessContainer(NamespaceContainerMap* directory, int32_t tgid,
                                               const NamespaceTuple& tuple) {
  if (!directory) return base::Fail("nil directory");
  const auto& opt = directory->options();
  proc::ProcFS fs{opt.proc_root};
  auto facts = directory->HostInfo();
  if (!facts) return base::Fail(facts.error());
  std::string pid = std::to_string(tgid);
  auto comm = proc::Comm(pid, fs);
  if (!comm) return base::Fail(comm.error());
  auto cmd = proc::Command(tgid, fs);
  if (!cmd) return base::Fail(cmd.error());
  if (!cmd->cmdline_status) return base::Fail(cmd->cmdline_status.error());

  std::string name = *comm;
  // Java programs share the command name "java", so the class taken from the command line tells
  // them apart.
  if (name == "java" && !cmd->cmdline.empty()) name = proc::JavaClass(cmd->cmdline);
  if (auto c = directory->ProcessContainer(tgid)) return *c;

  // The host name in hex is part of the ID, so equal process identities on two hosts differ; on
  // host "h1" the ID ends in "6831".
  std::string id = cmd->identity + hexBytes(facts->hostname);
  auto e = newEvent(id, name, "Process");
  auto& labels = e->Labels;
  // The process's own labels become the base, replacing the node type set by newEvent. It is set
  // again below, after them, so they can't override it.
  labels.clear();
  if (auto env = proc::GetLabels(pid, fs, opt.labels)) {
    labels = std::move(*env);
  } else {
    // Unreadable labels do not stop the container from being created; it just starts without them.
    log::Error("{} : failed to read process labels, tgid {}", env.error().message(), tgid);
  }
  // Only the program's own container describes the tier: system, version and the interception
  // lists, the latter left out when empty.
  if (tgid == directory->TollgateTgid()) {
    labels["com.vorevivov.tollgate.access_tier"] = "true";
    labels["com.vorevivov.tollgate.uname"] = UTSInfo();
    labels["com.vorevivov.tollgate.version"] = opt.version;
    if (auto ex = opt.interception_exceptions ? opt.interception_exceptions()
                                              : std::vector<std::string>{};
        !ex.empty()) {
      labels["com.vorevivov.tollgate.exceptions"] = listLabel(ex);
    }
    if (auto cidrs = opt.interception_cidrs ? opt.interception_cidrs()
                                            : std::vector<std::string>{};
        !cidrs.empty()) {
      labels["com.vorevivov.tollgate.cidrs"] = listLabel(cidrs);
    }
  }
  labels["com.vorevivov.pid"] = pid;
  if (!cmd->exe.empty()) labels["com.vorevivov.exe"] = cmd->exe;
  if (!cmd->cmdline.empty()) labels["com.vorevivov.command"] = cmd->cmdline;
  labels[std::string(kNodeTypeLabel)] = "Process";
  if (!cmd->start.IsZero()) {
    labels["com.vorevivov.starttime"] = cmd->start.RFC3339Nano();
  }
  std::optional<TgidMap::Entry> cached;
  if (auto* supers = directory->Supers()) cached = supers->Val(tgid);
  if (cached) {
    // Written last, so on an equal key the cached labels win over everything set above.
    for (const auto& [k, v] : cached->labels) labels[k] = v;
  }
  e->ContainerIPs = facts->ips;
  e->Hostname = facts->hostname;
  auto c = ContainerEventsInfo::New(std::move(e), ContainerType::kProcess);
  if (!cached) {
    if (auto* supers = directory->Supers()) {
      // The cache reads the record's current labels, copied under the record's lock.
      std::weak_ptr<ContainerEventsInfo> weak = c;
      supers->Add(tgid, tgid, name, [weak] {
        auto record = weak.lock();
        return record ? record->Labels() : proc::Labels{};
      });
    }
  }
  auto st = directory->AddProcessContainer(tgid, tuple, c);
  if (!st) return base::Fail(st.error());
  // Taken after filing, because that refreshes the host tags; the logged and reported snapshot
  // then includes them.
  auto info = c->Info();
  log::Info("created process container event for tgid {}: {}", tgid, eventText(*info));
  if (opt.host_only && opt.report) opt.report(info);
  return c;
}

// Builds the endpoint container for a service from the host's addresses, leaving out loopback,
// link-local and unparsable ones. Its name and ID derive from the service name, so calling it
// again for that service replaces the earlier container.
base::Result<ContainerPtr> NewServiceEndpointContainer(
    NamespaceContainerMap* directory, std::shared_ptr<const model::service::Info> service) {
  if (!directory || !service) return base::Fail("nil arg");
  auto facts = directory->HostInfo();
  if (!facts) return base::Fail(facts.error());
  std::vector<std::string> ips;
  for (const auto& text : facts->ips) {
    auto ip = base::ParseIP(text);
    if (ip.empty() || localOnly(ip)) continue;
    ips.push_back(text);
  }
  auto name_id = directory->ServiceEndpointContainerNameID(service->Metadata.Name);
  if (!name_id) return base::Fail(name_id.error());
  auto e = newEvent(name_id->second, name_id->first, "ServiceEndpoint");
  e->ContainerIPs = std::move(ips);
  auto c = ContainerEventsInfo::New(std::move(e), ContainerType::kServiceEndpoint);
  c->SetServiceInfo(std::move(service));
  (void)directory->AddServiceEndpointContainer(c);
  return c;
}

// Collects the addresses at which a proxy may meet the container: its own IPs first, then its host
// port bindings, then the service's frontend addresses as "address:port". Null gives an empty
// list.
std::vector<std::string> IPsForProxy(const NamespaceContainerMap& directory,
                                     const ContainerPtr& c) {
  if (!c) return {};
  std::vector<std::string> out;
  for (const auto& ip : c->CopyContainerIPs()) {
    // A host address is shared with everything else on the host and would not single out this
    // container.
    if (!directory.HostIP(ip)) out.push_back(ip);
  }
  auto bindings = directory.HostPortBindings(c->ID());
  out.insert(out.end(), bindings.begin(), bindings.end());

  auto svc = c->ServiceInfo();
  if (!svc) return out;
  // The service's endpoint container carries its frontend addresses.
  if (c->CType() != ContainerType::kServiceEndpoint &&
      directory.ServiceEndpointContainer(svc->Metadata.Name)) {
    return out;
  }
  auto facts = directory.HostInfo();
  if (!facts) return out;
  for (const auto& fa : svc->Spec.Attributes.FrontendAddresses) {
    // Without a port the entry would claim a whole host address, so it is passed over.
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
      // A single address counts only if it is known as one of the host's.
      if (directory.HostIP(fa.CIDR)) out.push_back(fa.CIDR + ":" + fa.Port);
    } else {
      // No address given means every host address with this port.
      for (const auto& ip : facts->ips) out.push_back(ip + ":" + fa.Port);
    }
  }
  log::Info("service name={}, IPs={}", svc->Metadata.Name, base::GoList(out));
  return out;
}

}  // namespace tollgate::topology
