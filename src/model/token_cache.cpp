/*
 * Stamps token records as they enter the two caches and removes them by age in a periodic sweep.
 * Lookups don't look at the time, so judging a record's age is left to the caller. Stamps and
 * expiry follow the `now` option, while the pause between sweeps follows the separate `clock`
 * option. Nothing leaves by age until Sweep runs, directly or through StartSweeper.
 */
#include "model/token_cache.h"

#include "base/queue.h"

namespace tollgate::model {

namespace {

std::chrono::system_clock::time_point nowOf(const WallClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

}  // namespace

TokenRolesCache::TokenRolesCache(TokenCacheOptions options) : options_(std::move(options)) {}

std::chrono::system_clock::time_point TokenRolesCache::now() const { return nowOf(options_.now); }

std::pair<TokenRolesPtr, DeviceInfoPtr> TokenRolesCache::Lookup(std::string_view key) const {
  // One Find yields both pointers, so they come from the same insertion.
  Entry e = entries_.Find(key);
  return {std::move(e.roles), std::move(e.devInfo)};
}

TokenRolesPtr TokenRolesCache::Insert(std::string key, TokenRoles roles, DeviceInfoPtr device) {
  // Stamped before the record becomes const and shared; TokenExpires stays as the caller set it.
  roles.RolesExpire = now() + kTokenRolesLifetime;
  auto record = std::make_shared<const TokenRoles>(std::move(roles));
  entries_.Put(std::move(key), Entry{record, std::move(device)});
  // Must follow Put: moved earlier, a reader could pair the new generation with the old entry and
  // take it as current.
  changed();
  return record;
}

void TokenRolesCache::InvalidateAll() {
  entries_.Clear();
  changed();
}

void TokenRolesCache::Sweep() {
  const auto t = now();
  // Goes by TokenExpires, so an entry whose roles lapsed after 300 seconds stays until its token
  // expires.
  entries_.EraseIf([t](const Entry& e) { return e.roles->TokenExpires < t; });
  // Moves the generation on even if nothing was erased.
  changed();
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
  // The task holds a bare `this` and its loop has no exit, so the cache must outlive the task.
  base::Spawn(ex, "token roles cache sweep", [this] { return GarbageCollect(); });
}

size_t TokenRolesCache::Size() const { return entries_.Size(); }

TokenGroupCache::TokenGroupCache(TokenCacheOptions options) : options_(std::move(options)) {}

std::chrono::system_clock::time_point TokenGroupCache::now() const { return nowOf(options_.now); }

TokenGroupsPtr TokenGroupCache::Lookup(std::string_view access_token) const {
  return group_.Find(access_token);
}

TokenGroupsPtr TokenGroupCache::Insert(std::string access_token, TokenGroups groups) {
  // Replaces whatever expiry the caller set; a Lookup doesn't extend it.
  groups.TokenExpires = now() + kTokenGroupsLifetime;
  auto record = std::make_shared<const TokenGroups>(std::move(groups));
  group_.Put(std::move(access_token), record);
  return record;
}

void TokenGroupCache::Sweep() {
  const auto t = now();
  group_.EraseIf([t](const TokenGroupsPtr& g) { return g->TokenExpires < t; });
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

size_t TokenGroupCache::Size() const { return group_.Size(); }

}  // namespace tollgate::model
