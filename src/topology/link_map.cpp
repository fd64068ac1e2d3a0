/*
 * Keeps the registry of links between clients and the containers serving them, and a table of the
 * links' TLS records. RecordServerProxyAccept ties a connection's tuples to a link and, if that
 * link is not filed, returns a record that joins the registry once the caller passes it to Add.
 * DeleteServerProxyAccept forgets one connection, while Del discards whole links with their marks.
 * mu_ guards the records and marks, link_field_mu_ guards fields inside the records, and each
 * stripe has its own mutex. Where these locks nest, mu_ comes first; the reverse order could
 * deadlock.
 */
#include "topology/link_map.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/gotime.h"
#include "base/linkhash.h"
#include "base/log.h"
#include "base/netutil.h"
#include "topology/tls_details.h"

namespace tollgate::topology {

namespace log = base::log;

namespace {

// An unsigned hexadecimal number of up to 64 bits, no prefix, either letter case.
base::Result<uint64_t> parseLinkID(std::string_view text) {
  uint64_t v = 0;
  if (text.empty()) return base::Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", text);
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  // Tested before the general error check below, which would otherwise report an overflow as a
  // syntax error. Leading zeros do not overflow, so the padded 16-digit form fits.
  if (ec == std::errc::result_out_of_range) {
    return base::Failf("strconv.ParseUint: parsing \"{}\": value out of range", text);
  }
  // The whole text must be consumed. For "0x1f", from_chars reads the 0 and stops at the x, so p
  // falls short of the end and the text is refused.
  if (ec != std::errc() || p != text.data() + text.size() || text.front() == '+' ||
      text.front() == '-') {
    return base::Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", text);
  }
  return v;
}

// Decimal counterpart of parseLinkID: "8443" gives 8443, while "https", an empty text or trailing
// characters give a syntax error.
base::Result<uint64_t> parsePort(std::string_view text) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec == std::errc::result_out_of_range) {
    return base::Failf("strconv.ParseUint: parsing \"{}\": value out of range", text);
  }
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
    return base::Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", text);
  }
  return v;
}

base::Result<std::string> systemHostname() {
  char buf[256] = {};
  // Passing one byte less than the zeroed buffer holds keeps the last byte zero, so the string
  // ends even if the name was cut short.
  if (gethostname(buf, sizeof buf - 1) != 0) return base::Failf("hostname: {}", strerror(errno));
  return std::string(buf);
}

}  // namespace

base::Result<base::HostPort> SplitHostPort(std::string_view half) {
  // This check gives a half without any colon its own message. A bracketed IPv6 host has colons of
  // its own, so its port and brackets are left to ExtractHostnamePort.
  if (half.find(':') == std::string_view::npos) {
    return base::Failf("address {}: missing port in address", half);
  }
  return base::ExtractHostnamePort(half);
}

LinkMap::LinkMap(StavikEndpoint stavik, int32_t own_tgid, HostnameSource hostname, size_t max_links)
    : stavik_(std::move(stavik)),
      own_tgid_(own_tgid != 0 ? own_tgid : static_cast<int32_t>(getpid())),
      hostname_(hostname ? std::move(hostname) : HostnameSource(systemHostname)),
      max_links_(max_links) {}

// Validates and parses first, then files the association, then decides whether a record is needed.
// Bad arguments and bad tuples therefore return before any table changes, whereas a hostname
// failure comes after the association is in place.
base::Result<AcceptFiling> LinkMap::RecordServerProxyAccept(const ProxyAccept& conn) {
  if (conn.dest_id.empty() || conn.link_id == 0 || conn.server_cert == nullptr) {
    return base::Fail("invalid arg");
  }
  std::string_view tuple = conn.filed_tuple;
  size_t slash = tuple.find('/');
  // Exactly one slash is allowed: "a:1/b:2" passes, "a:1" and "a:1/b:2/x" do not.
  if (slash == std::string_view::npos || tuple.find('/', slash + 1) != std::string_view::npos) {
    return base::Fail("invalid arg");
  }
  auto src = SplitHostPort(tuple.substr(0, slash));
  if (!src) return std::unexpected(src.error());
  auto dst = SplitHostPort(tuple.substr(slash + 1));
  if (!dst) return std::unexpected(dst.error());
  auto port = parsePort(dst->port);
  if (!port) return std::unexpected(port.error());

  // Pure functions of the connection: built before the lock so that filings from many
  // connections only contend for the table updates.
  AcceptFiling out;
  out.tls = NewTLSInfo(conn.link_id, conn.tls_version, conn.cipher_suite, conn.client_cert,
                       conn.server_cert, &cert_facts_);
  // The destination's name comes from the server certificate, not from the connection's own
  // fields. It is copied here so that it can be moved into the record later.
  std::string dest_name = cert_facts_.Get(conn.server_cert)->first_ou;

  {
    // A connection's two tuples share their source half, and so their stripe; the reported
    // tuple's stripe is the one its close looks in.
    AssociationStripe& filed = stripe(conn.filed_tuple);
    AssociationStripe& reported = stripe(conn.reported_tuple);
    // Both tuples usually hash to one stripe, and locking the same std::mutex twice from one
    // thread is undefined behaviour, so that case takes a single lock.
    if (&filed == &reported) {
      std::lock_guard lock(filed.mu);
      filed.fileLocked(conn.filed_tuple, conn.link_id);
      filed.tuple[conn.reported_tuple] = conn.filed_tuple;
    } else {
      // scoped_lock acquires the pair with deadlock avoidance, so two threads naming the same
      // stripes in opposite order do not block each other.
      std::scoped_lock lock(filed.mu, reported.mu);
      filed.fileLocked(conn.filed_tuple, conn.link_id);
      reported.tuple[conn.reported_tuple] = conn.filed_tuple;
    }
  }
  // The stripe locks are released by now. Del holds mu_ while it takes stripe locks, so holding a
  // stripe while waiting for mu_ could deadlock.
  std::shared_lock lock(mu_);
  // A filed link needs no second record, so only the TLS details go back. Until the caller's Add,
  // several connections of one new link can each receive a record; Add then replaces the earlier
  // one.
  if (info_.contains(conn.link_id)) return out;
  auto hostname = hostname_();
  if (!hostname) return std::unexpected(hostname.error());
  auto link = std::make_shared<model::LinksInfo>();
  link->LinkID = base::LinkIDText(conn.link_id);
  link->SrcID = conn.src_id;
  link->SrcName = conn.src_name;
  link->SrcIP = std::move(src->host);
  link->DestID = conn.dest_id;
  link->DestName = std::move(dest_name);
  link->DestIP = std::move(dst->host);
  link->DestPort = *port;
  link->Type = "ACCEPT";
  link->Hostname = std::move(*hostname);
  link->Tgid = conn.tgid;
  out.link = std::move(link);
  return out;
}

LinkMap::AssociationStripe& LinkMap::stripe(std::string_view tuple) const {
  return stripes_[std::hash<std::string_view>{}(tuple.substr(0, tuple.find('/'))) % kStripes];
}

// Requires the stripe's mutex. Filing a tuple again under the same link changes nothing; under
// another link, the old pairing is removed from both maps first, so a tuple belongs to one link at
// a time.
void LinkMap::AssociationStripe::fileLocked(const std::string& filed, uint64_t link_id) {
  auto [it, inserted] = link.try_emplace(filed, link_id);
  if (!inserted) {
    if (it->second == link_id) return;
    unfileLocked(filed);
    it = link.emplace(filed, link_id).first;
  }
  // The view points at the map's own key, not at the argument, which may die after the call. Keys
  // of an unordered_map stay in place when it rehashes, so the view holds until the entry is
  // erased.
  by_link[link_id].insert(it->first);
}

// Requires the stripe's mutex. An unknown tuple is ignored, which is the normal case when a
// connection closes after Del discarded its link.
void LinkMap::AssociationStripe::unfileLocked(const std::string& filed) {
  auto it = link.find(filed);
  if (it == link.end()) return;
  if (auto b = by_link.find(it->second); b != by_link.end()) {
    // The view must leave the set before link.erase frees the key it points at, since the set
    // hashes and compares that text.
    b->second.erase(it->first);
    if (b->second.empty()) by_link.erase(b);
  }
  link.erase(it);
}

void LinkMap::DeleteServerProxyAccept(const std::string& reported_tuple) {
  std::string filed;
  AssociationStripe& reported = stripe(reported_tuple);
  {
    std::unique_lock lock(reported.mu);
    auto it = reported.tuple.find(reported_tuple);
    // A connection that was never filed, or was already forgotten, ends here without a log line.
    if (it == reported.tuple.end()) return;
    filed = std::move(it->second);
    reported.tuple.erase(it);
    AssociationStripe& other = stripe(filed);
    if (&other == &reported) {
      // Both entries go in one critical section: a connection filed meanwhile under the same
      // tuple never loses its association to this close.
      reported.unfileLocked(filed);
    } else {
      // The first lock is dropped before the second is taken, so no stripe is held here while
      // waiting for another.
      lock.unlock();
      std::lock_guard other_lock(other.mu);
      other.unfileLocked(filed);
    }
  }
  log::Info("deleted association of address tuple {} to derived ACCEPT link", filed);
}

base::Status LinkMap::ClearActive(uint64_t link_id) {
  std::unique_lock lock(mu_);
  // Without this check the assignment below would create a mark for a link that has no record.
  if (!info_.contains(link_id)) return base::Fail("unknown link");
  log::Info("clearing active for link {:x}", link_id);
  active_[link_id] = false;
  return {};
}

std::optional<uint64_t> LinkMap::Association(const std::string& filed_tuple) const {
  AssociationStripe& s = stripe(filed_tuple);
  std::lock_guard lock(s.mu);
  auto it = s.link.find(filed_tuple);
  if (it == s.link.end()) return std::nullopt;
  return it->second;
}

size_t LinkMap::Size() const {
  std::shared_lock lock(mu_);
  return info_.size();
}

// Counts reported tuples, which outlive their link's discard until the connection closes. Stripes
// are locked one after another, so under concurrent filing the sum is not a snapshot of a single
// moment.
size_t LinkMap::Associations() const {
  size_t n = 0;
  for (auto& s : stripes_) {
    std::lock_guard lock(s.mu);
    n += s.tuple.size();
  }
  return n;
}

LinkMap::ActiveSplit LinkMap::SplitByActive() const {
  ActiveSplit out;
  // Shared pointers keep the records alive for the logging below, even if Del removes them after
  // the lock is released.
  std::vector<LinkPtr> inactive;
  {
    std::shared_lock lock(mu_);
    out.active.reserve(info_.size());
    for (const auto& [id, link] : info_) {
      auto mark = active_.find(id);
      // A link without any mark counts as inactive, the same as one whose mark was cleared.
      if (mark != active_.end() && mark->second) {
        out.active.push_back(id);
      } else {
        out.inactive.push_back(id);
        inactive.push_back(link);
      }
    }
  }
  // Logged once the lock is released: filers wait for every reader.
  for (const auto& link : inactive) log::Info("garbage collect: inactive link {}", link->LinkID);
  return out;
}

std::vector<uint64_t> LinkMap::LinksOfTgid(int32_t tgid) const {
  std::shared_lock lock(mu_);
  std::vector<uint64_t> out;
  for (const auto& [id, link] : info_) {
    if (link->Tgid == tgid) out.push_back(id);
  }
  return out;
}

bool LinkMap::Add(uint64_t link_id, LinkPtr link) {
  if (!link) return false;
  size_t filed = 0;
  {
    std::unique_lock lock(mu_);
    // The limit applies to new IDs. Replacing a filed record does not grow the map, so it succeeds
    // even when full.
    if (info_.size() < max_links_ || info_.contains(link_id)) {
      // Ends the spell of fullness once there is room again. Replacing a record at the limit
      // leaves full_ set, so it does not cause a second warning.
      if (info_.size() < max_links_) full_ = false;
      {
        // The record may already be shared with readers, for instance when it is being filed
        // again, so its field is written under the field lock.
        std::unique_lock fields(link_field_mu_);
        link->InsertTime = base::Time::Now();
      }
      info_[link_id] = std::move(link);
      active_[link_id] = true;
      return true;
    }
    refused_.fetch_add(1, std::memory_order_relaxed);
    // exchange returns the old value: the first refusal sees false and goes on to warn, later ones
    // see true and return quietly.
    if (std::exchange(full_, true)) return false;
    filed = info_.size();
  }
  log::Warn("link registry full with {} links: link {:016x} and later new links not filed", filed,
            link_id);
  return false;
}

LinkPtr LinkMap::Get(uint64_t link_id) const {
  std::shared_lock lock(mu_);
  auto it = info_.find(link_id);
  return it == info_.end() ? nullptr : it->second;
}

// Unknown and repeated IDs are skipped. Reported tuples are left in place, so a connection closing
// later still finds its entry.
void LinkMap::Del(const std::vector<uint64_t>& link_ids) {
  std::unique_lock lock(mu_);
  std::vector<uint64_t> drop;
  for (uint64_t id : link_ids) {
    auto it = info_.find(id);
    if (it == info_.end()) continue;
    // Connections of a client without a certificate keep their associations until they close.
    if (!it->second->SrcID.empty() && !it->second->DestID.empty()) drop.push_back(id);
    info_.erase(it);
    active_.erase(id);
    silenced_.erase(id);
  }
  if (drop.empty()) return;
  // Stripes follow the source host and port, so the connections of one link may be spread over all
  // of them and each has to be searched.
  for (auto& s : stripes_) {
    std::lock_guard stripe_lock(s.mu);
    if (s.by_link.empty()) continue;
    for (uint64_t id : drop) {
      auto b = s.by_link.find(id);
      if (b == s.by_link.end()) continue;
      for (std::string_view filed : b->second) {
        // Erasing the key leaves its view in the set dangling. That holds because the loop does
        // not read that view again and the whole set is dropped right after; the lookup uses a
        // copy of the text.
        if (auto it = s.link.find(std::string(filed)); it != s.link.end()) s.link.erase(it);
      }
      s.by_link.erase(b);
    }
  }
}

bool LinkMap::Silenced(uint64_t link_id) const {
  std::shared_lock lock(mu_);
  return silenced_.contains(link_id);
}

bool LinkMap::Exists(uint64_t link_id) const {
  std::shared_lock lock(mu_);
  return info_.contains(link_id);
}

// True for links of the configured process, except its CONNECT link to Stavik, which must match
// both port and a resolved address. Without a port source or any resolved address, no exception
// applies.
bool LinkMap::FilteredTollgateLink(const model::LinksInfo& link) const {
  std::shared_lock fields(link_field_mu_);
  if (link.Tgid != own_tgid_) return false;
  if (link.Type == "CONNECT" && stavik_.port && link.DestPort == stavik_.port()) {
    auto ips = stavik_.resolved_ips ? stavik_.resolved_ips() : std::vector<std::string>{};
    if (std::find(ips.begin(), ips.end(), link.DestIP) != ips.end()) return false;
  }
  return true;
}

std::vector<LinkPtr> LinkMap::GetAll() const {
  std::shared_lock lock(mu_);
  std::shared_lock fields(link_field_mu_);
  std::vector<LinkPtr> out;
  out.reserve(info_.size());
  for (const auto& [id, link] : info_) {
    // Silencing hides a link from this list only if it belongs to the own process; other silenced
    // links are still returned.
    if (link->Tgid == own_tgid_ && silenced_.contains(id)) continue;
    out.push_back(link);
  }
  return out;
}

// Each ID is handled alone: one that does not parse or is not filed is logged and skipped, and the
// rest still take effect.
void LinkMap::Silence(const std::vector<std::string>& link_ids) {
  std::unique_lock lock(mu_);
  for (const auto& text : link_ids) {
    auto id = parseLinkID(text);
    if (!id) {
      log::Warn("failed to parse link {}: {}", text, id.error().message());
      continue;
    }
    if (!info_.contains(*id)) {
      log::Warn("skipping silencing unknown link {}", text);
      continue;
    }
    silenced_.insert(*id);
    log::Info("silenced link {}", text);
  }
}

// Lifts the mark from silenced links whose destination is one of the given containers and returns
// their records. The source ID plays no part.
std::vector<LinkPtr> LinkMap::UnSilence(const std::vector<std::string>& container_ids) {
  std::set<std::string> wanted(container_ids.begin(), container_ids.end());
  std::unique_lock lock(mu_);
  std::shared_lock fields(link_field_mu_);
  std::vector<LinkPtr> out;
  for (auto it = silenced_.begin(); it != silenced_.end();) {
    auto link = info_.find(*it);
    if (link != info_.end() && wanted.contains(link->second->DestID)) {
      out.push_back(link->second);
      // erase returns the following iterator, so the loop must not advance again on this path.
      it = silenced_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void LinkMap::UnSilenceAll() {
  std::unique_lock lock(mu_);
  silenced_.clear();
}

// --- TLS details ------------------------------------------------------------------------------

bool LinkCertMap::UpdateLinkCert(uint64_t link_id, TLSPtr info) {
  if (!info) return false;
  {
    // Most connections of a link bring nothing new: decided without the exclusive lock.
    std::shared_lock lock(mu_);
    auto it = server_entry_.find(link_id);
    if (it != server_entry_.end() && !info->Updated(it->second.get())) return false;
  }
  // Another thread may have filed a record between the two locks, so the lookup and the comparison
  // are repeated here before anything is replaced.
  std::unique_lock lock(mu_);
  const model::TLSInfo* previous = nullptr;
  if (auto it = server_entry_.find(link_id); it != server_entry_.end()) {
    previous = it->second.get();
  } else {
    log::Info("superlink {:016x} had no TLS info", link_id);
  }
  if (!info->Updated(previous)) return false;
  log::Info("sniffed a new cert on link {:016x}", link_id);
  server_entry_[link_id] = std::move(info);
  return true;
}

// Follows the same two-step check as UpdateLinkCert on a separate table, so one link can hold a
// server record and a client record that change independently.
bool LinkCertMap::UpdateLinkClientCert(uint64_t link_id, TLSPtr info) {
  if (!info) return false;
  {
    // Most connections of a link bring nothing new: decided without the exclusive lock.
    std::shared_lock lock(mu_);
    auto it = client_entry_.find(link_id);
    if (it != client_entry_.end() && !info->Updated(it->second.get())) return false;
  }
  std::unique_lock lock(mu_);
  const model::TLSInfo* previous = nullptr;
  if (auto it = client_entry_.find(link_id); it != client_entry_.end()) {
    previous = it->second.get();
  } else {
    log::Info("superlink {:016x} has no client TLS info", link_id);
  }
  if (!info->Updated(previous)) return false;
  log::Info("sniffed a new client cert on link {:016x}", link_id);
  client_entry_[link_id] = std::move(info);
  return true;
}

void LinkCertMap::DeleteLinks(const std::vector<uint64_t>& link_ids) {
  std::unique_lock lock(mu_);
  for (uint64_t id : link_ids) {
    server_entry_.erase(id);
    client_entry_.erase(id);
  }
}

std::vector<TLSPtr> LinkCertMap::GetAll() const {
  std::shared_lock lock(mu_);
  std::vector<TLSPtr> out;
  out.reserve(server_entry_.size() + client_entry_.size());
  for (const auto& [id, info] : server_entry_) out.push_back(info);
  for (const auto& [id, info] : client_entry_) out.push_back(info);
  return out;
}

}  // namespace tollgate::topology
