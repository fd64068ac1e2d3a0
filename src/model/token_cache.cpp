#include "model/token_cache.h"

#include <mutex>

#include "base/queue.h"

namespace tollgate::model {

namespace {

std::chrono::system_clock::time_point nowOf(const WallClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

// Drops the entries of `map` that expired before `now`.
template <class V, class Expiry>
void sweepMap(token_cache_detail::Map<V>& map, std::chrono::system_clock::time_point now,
              Expiry expiry) {
  std::erase_if(map, [&](const auto& kv) { return expiry(kv.second) < now; });
}

}  // namespace

TokenRolesCache::TokenRolesCache(TokenCacheOptions options) : options_(std::move(options)) {}

std::chrono::system_clock::time_point TokenRolesCache::now() const { return nowOf(options_.now); }

std::pair<TokenRolesPtr, DeviceInfoPtr> TokenRolesCache::Lookup(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  return {it->second.roles, it->second.devInfo};
}

TokenRolesPtr TokenRolesCache::Insert(std::string key, TokenRoles roles, DeviceInfoPtr device) {
  roles.RolesExpire = now() + kTokenRolesLifetime;
  auto record = std::make_shared<const TokenRoles>(std::move(roles));
  std::unique_lock lock(mu_);
  entries_.insert_or_assign(std::move(key), Entry{record, std::move(device)});
  return record;
}

void TokenRolesCache::InvalidateAll() {
  // A new map rather than clear(): the old entries are freed after the lock is let go.
  token_cache_detail::Map<Entry> old;
  std::unique_lock lock(mu_);
  entries_.swap(old);
}

void TokenRolesCache::Sweep() {
  const auto t = now();
  std::unique_lock lock(mu_);
  sweepMap(entries_, t, [](const Entry& e) { return e.roles->TokenExpires; });
}

base::Task<void> TokenRolesCache::GarbageCollect() {
  for (;;) {
    co_await base::Sleep(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.gcInterval),
        options_.clock);
    Sweep();
  }
}

void TokenRolesCache::StartSweeper(const boost::asio::any_io_executor& ex) {
  base::Spawn(ex, "token roles cache sweep", [this] { return GarbageCollect(); });
}

size_t TokenRolesCache::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

TokenGroupCache::TokenGroupCache(TokenCacheOptions options) : options_(std::move(options)) {}

std::chrono::system_clock::time_point TokenGroupCache::now() const { return nowOf(options_.now); }

TokenGroupsPtr TokenGroupCache::Lookup(std::string_view access_token) const {
  std::shared_lock lock(mu_);
  auto it = group_.find(access_token);
  return it == group_.end() ? nullptr : it->second;
}

TokenGroupsPtr TokenGroupCache::Insert(std::string access_token, TokenGroups groups) {
  groups.TokenExpires = now() + kTokenGroupsLifetime;
  auto record = std::make_shared<const TokenGroups>(std::move(groups));
  std::unique_lock lock(mu_);
  group_.insert_or_assign(std::move(access_token), record);
  return record;
}

void TokenGroupCache::Sweep() {
  const auto t = now();
  std::unique_lock lock(mu_);
  sweepMap(group_, t, [](const TokenGroupsPtr& g) { return g->TokenExpires; });
}

base::Task<void> TokenGroupCache::GarbageCollect() {
  for (;;) {
    co_await base::Sleep(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.gcInterval),
        options_.clock);
    Sweep();
  }
}

void TokenGroupCache::StartSweeper(const boost::asio::any_io_executor& ex) {
  base::Spawn(ex, "token group cache sweep", [this] { return GarbageCollect(); });
}

size_t TokenGroupCache::Size() const {
  std::shared_lock lock(mu_);
  return group_.size();
}

}  // namespace tollgate::model
