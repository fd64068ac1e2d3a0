/*
 * Resolves a process to its super process, with the super's name and current labels. Add files the
 * links, Val follows them and drops a process whose super has exited, and ExitedProcesses only
 * lists dead IDs, leaving removal to Del.
 */
#include "topology/tgid_map.h"

#include <mutex>

#include "base/gofmt.h"
#include "base/log.h"

namespace tollgate::topology {

namespace log = base::log;

void TgidMap::Add(int32_t tgid, int32_t super, const std::string& name, LabelSource labels) {
  if (tgid < 1) {
    log::Error("invalid tgid {}", tgid);
    return;
  }
  if (super < 1) {
    log::Error("invalid super tgid {}", super);
    return;
  }
  // Read before the cache's lock: the source may take a record's lock.
  proc::Labels shown = labels ? labels() : proc::Labels{};
  log::Info("tgid {} has super tgid {}, comm {}, labels {}", tgid, super, name,
            base::GoValue(shown));
  std::unique_lock lock(mu_);
  tgid_to_super_[tgid] = super;
  // The super is filed under itself too: after Add(20, 10, ...), Val(20) and Val(10) both answer
  // 10.
  tgid_to_super_[super] = super;
  super_comm_[super] = name;
  super_labels_[super] = std::move(labels);
}

// The caller must hold the lock exclusively.
void TgidMap::delLocked(int32_t tgid) {
  tgid_to_super_.erase(tgid);
  super_comm_.erase(tgid);
  super_labels_.erase(tgid);
}

std::optional<TgidMap::Entry> TgidMap::Val(int32_t tgid) {
  Entry out;
  LabelSource source;
  {
    // Exclusive even for a look-up, because a dead super leads to an erase.
    std::unique_lock lock(mu_);
    auto it = tgid_to_super_.find(tgid);
    if (it == tgid_to_super_.end()) return std::nullopt;
    if (!proc::Exists(it->second, fs_)) {
      delLocked(tgid);
      return std::nullopt;
    }
    out.super = it->second;
    if (auto c = super_comm_.find(out.super); c != super_comm_.end()) out.name = c->second;
    if (auto l = super_labels_.find(out.super); l != super_labels_.end()) source = l->second;
  }
  // Works on a copy of the source, so a Del running meanwhile cannot pull it away.
  if (source) out.labels = source();
  return out;
}

void TgidMap::Del(int32_t tgid) {
  std::unique_lock lock(mu_);
  delLocked(tgid);
}

std::vector<int32_t> TgidMap::ExitedProcesses() const {
  std::shared_lock lock(mu_);
  std::vector<int32_t> out;
  for (const auto& [tgid, super] : tgid_to_super_) {
    if (tgid != 0 && !proc::Exists(tgid, fs_)) out.push_back(tgid);
  }
  return out;
}

}  // namespace tollgate::topology
