#include "topology/link_map.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "base/gotime.h"
#include "base/log.h"

namespace tollgate::topology {

namespace log = base::log;

namespace {

// An unsigned hexadecimal number of up to 64 bits, no prefix, either letter case.
base::Result<uint64_t> parseLinkID(std::string_view text) {
  uint64_t v = 0;
  if (text.empty()) return base::Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", text);
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec == std::errc::result_out_of_range) {
    return base::Failf("strconv.ParseUint: parsing \"{}\": value out of range", text);
  }
  if (ec != std::errc() || p != text.data() + text.size() || text.front() == '+' ||
      text.front() == '-') {
    return base::Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", text);
  }
  return v;
}

}  // namespace

LinkMap::LinkMap(StavikEndpoint stavik, int32_t own_tgid)
    : stavik_(std::move(stavik)),
      own_tgid_(own_tgid != 0 ? own_tgid : static_cast<int32_t>(getpid())) {}

void LinkMap::Add(uint64_t link_id, LinkPtr link) {
  if (!link) return;
  std::unique_lock lock(mu_);
  {
    std::unique_lock fields(link_field_mu_);
    link->InsertTime = base::Time::Now();
  }
  info_[link_id] = std::move(link);
  active_[link_id] = true;
}

LinkPtr LinkMap::Get(uint64_t link_id) const {
  std::shared_lock lock(mu_);
  auto it = info_.find(link_id);
  return it == info_.end() ? nullptr : it->second;
}

void LinkMap::Del(const std::vector<uint64_t>& link_ids) {
  std::unique_lock lock(mu_);
  for (uint64_t id : link_ids) {
    if (info_.erase(id) == 0) continue;
    active_.erase(id);
    silenced_.erase(id);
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
    // A link without a destination container cannot be placed by Stavik.
    if (link->DestID.empty()) {
      log::Info("not sending unresolved link {}", link->LinkID);
      continue;
    }
    if (link->Tgid == own_tgid_ && silenced_.contains(id)) continue;
    out.push_back(link);
  }
  return out;
}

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

std::vector<LinkPtr> LinkMap::UnSilence(const std::vector<std::string>& container_ids) {
  std::set<std::string> wanted(container_ids.begin(), container_ids.end());
  std::unique_lock lock(mu_);
  std::shared_lock fields(link_field_mu_);
  std::vector<LinkPtr> out;
  for (auto it = silenced_.begin(); it != silenced_.end();) {
    auto link = info_.find(*it);
    if (link != info_.end() && wanted.contains(link->second->DestID)) {
      out.push_back(link->second);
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
  std::unique_lock lock(mu_);
  if (!info) return false;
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

bool LinkCertMap::UpdateLinkClientCert(uint64_t link_id, TLSPtr info) {
  std::unique_lock lock(mu_);
  if (!info) return false;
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
