/*
 * Counts finished requests per key in a sharded table and turns the counts into per-second rates
 * on export. A key's hash picks its shard, and the shard's lock covers both the table and the
 * changes to the shared size that go with it. Export drains the shards one after another and keeps
 * the drained summaries in ExportData. It does not move the epoch's start; NewEpoch has to be
 * called for that, or the next rates are divided by the longer time. Where both locks are needed,
 * the epoch lock is taken before a shard's.
 */
#include "web/stats.h"

#include <fmt/format.h>

#include <functional>
#include <mutex>

#include "base/log.h"

namespace tollgate::web {

namespace log = base::log;

L7HttpStatsKey L7HttpStatsKey::Of(std::string device_id, std::string email, QueryInfo query) {
  return L7HttpStatsKey{std::move(device_id),
                        std::move(email),
                        std::move(query.RequestService),
                        std::move(query.RequestServiceID),
                        std::move(query.QueryType),
                        std::move(query.QueryResource)};
}

// Fields are hashed one by one and mixed in order, so the same text in another field normally
// gives another hash. Get and calculateStat must both use this function, or they would look in
// different shards.
size_t L7HttpStatsKeyHash::operator()(const L7HttpStatsKey& k) const {
  std::hash<std::string_view> h;
  size_t out = 0;
  for (std::string_view part :
       {std::string_view(k.DeviceID), std::string_view(k.Email), std::string_view(k.RequestService),
        std::string_view(k.RequestServiceID), std::string_view(k.QueryType),
        std::string_view(k.QueryResource)}) {
    out = (out ^ h(part)) * 0x100000001b3ULL + part.size();
  }
  return out;
}

std::string GenerateLinkID(const L7StatsSummary& s) {
  uint64_t h = 14695981039346656037ULL;
  for (std::string_view part :
       {std::string_view(s.UserEmail), std::string_view(s.DeviceID), std::string_view(s.QueryType),
        std::string_view(s.QueryResource), std::string_view(s.RequestServiceID)}) {
    for (char c : part) {
      // The cast keeps bytes from 0x80 up from being sign-extended, which would flip the upper
      // bits of the hash and change the ID on platforms where char is signed.
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ULL;
    }
  }
  return fmt::format("{}", h);
}

// The clock is called through the member, not the moved-from parameter. That works because now_ is
// declared before EpochStart and is therefore initialized first.
L7HttpStatsMap::L7HttpStatsMap(size_t max_keys, WallClock now)
    : max_keys_(max_keys), now_(std::move(now)), EpochStart(now_()) {}

L7HttpStatsMap::~L7HttpStatsMap() = default;

bool L7HttpStatsMap::claimPlace() {
  size_t n = size_.load(std::memory_order_relaxed);
  while (n < max_keys_) {
    // A failed exchange reloads n, so the limit is checked again against the current size. With
    // room for one more key, two threads in different shards cannot both take it.
    if (size_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void L7HttpStatsMap::calculateStat(uint64_t errors, uint64_t auth_events, uint64_t unauth_events,
                                   uint64_t responses, uint64_t response_bytes,
                                   std::string_view path, const L7HttpStatsKey& key) {
  calculateStat(errors, auth_events, unauth_events, responses, response_bytes, path,
                HashedStatsKey{key, L7HttpStatsKeyHash{}(key)});
}

void L7HttpStatsMap::calculateStat(uint64_t errors, uint64_t auth_events, uint64_t unauth_events,
                                   uint64_t responses, uint64_t response_bytes,
                                   std::string_view /*path*/, const HashedStatsKey& hashed) {
  const L7HttpStatsKey& key = hashed.key;
  const size_t hash = hashed.hash;
  Shard& shard = shards_[shardIndex(hash)];
  std::lock_guard lock(shard.mu);
  // Looks up with the hash already computed, so a request under a known key is not hashed again.
  auto it = shard.data.find(HashedStatsKey{key, hash});
  if (it == shard.data.end()) {
    // The place is claimed under the shard's lock, just before the insertion, so a concurrent
    // clear of this shard never subtracts a key that was not yet counted.
    if (!claimPlace()) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      // The exchange lets only the first skipped request log, however many follow.
      if (!full_logged_.exchange(true, std::memory_order_relaxed)) {
        log::Warn(
            "l7 statistics hold {} keys, the most they may: requests under new keys are "
            "not counted",
            max_keys_);
      }
      return;
    }
    L7StatsSummary s;
    s.UserEmail = key.Email;
    s.DeviceID = key.DeviceID;
    s.RequestService = key.RequestService;
    s.RequestServiceID = key.RequestServiceID;
    s.QueryType = key.QueryType;
    s.QueryResource = key.QueryResource;
    it = shard.data.emplace(key, std::move(s)).first;
  }
  L7StatsSummary& s = it->second;
  s.Requests += 1;
  s.Connections += 1;
  s.Errors += errors;
  s.AuthRequests += auth_events;
  s.UnauthRequests += unauth_events;
  s.Responses += responses;
  s.ResponseBytes += response_bytes;
}

size_t L7HttpStatsMap::Len() const { return size_.load(std::memory_order_relaxed); }

std::optional<L7StatsSummary> L7HttpStatsMap::Get(const L7HttpStatsKey& key) const {
  const size_t hash = L7HttpStatsKeyHash{}(key);
  const Shard& shard = shards_[shardIndex(hash)];
  std::lock_guard lock(shard.mu);
  auto it = shard.data.find(key);
  if (it == shard.data.end()) return std::nullopt;
  return it->second;
}

std::vector<model::LinkStatsInfo> L7HttpStatsMap::ExportLinkStatsInfo() {
  std::lock_guard epoch(epoch_mu_);
  const auto now = now_();
  const auto elapsed = now - EpochStart;
  // Avoids dividing by zero below. The caller gets one default record per key, and the counts stay
  // for a later export.
  if (elapsed.count() == 0) return std::vector<model::LinkStatsInfo>(Len());
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const int64_t end_time =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::vector<model::LinkStatsInfo> out;
  // Only one shard is locked at a time. A request counted in a shard already drained waits there
  // for the next export.
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (auto& [key, s] : shard.data) {
      model::LinkStatsInfo r;
      r.LinkID = GenerateLinkID(s);
      r.QueryType = s.QueryType;
      r.QueryResource = s.QueryResource;
      r.DeviceID = s.DeviceID;
      r.UserEmail = s.UserEmail;
      r.RequestServiceID = s.RequestServiceID;
      // Three responses in an epoch of two seconds give 1.5.
      r.Tput = static_cast<double>(s.Responses) / seconds;
      // Nanoseconds to milliseconds: 2500000 becomes 2.5.
      r.RTimeMean = s.Sampler.Mean / 1e6;
      r.RTime95 = s.Sampler.ComputePercentile(95) / 1e6;
      r.ErrorRate = static_cast<double>(s.Errors) / seconds;
      r.RxRate = static_cast<double>(s.ResponseBytes) / seconds;
      r.ConnRate = static_cast<double>(s.Connections) / seconds;
      r.AuthRequestRate = static_cast<double>(s.AuthRequests) / seconds;
      r.UnauthRequestRate = static_cast<double>(s.UnauthRequests) / seconds;
      r.TxRate = 0;
      r.DeltaTime = nanos;
      r.StatsEndTime = end_time;
      out.push_back(std::move(r));
      // Comes last because it moves the summary away; an older export of the same key is
      // overwritten. The shard stays locked until it is cleared, so no reader sees the emptied
      // entry.
      ExportData.insert_or_assign(key, std::move(s));
    }
    size_.fetch_sub(shard.data.size(), std::memory_order_relaxed);
    shard.data.clear();
  }
  return out;
}

void L7HttpStatsMap::NewEpoch() {
  std::lock_guard epoch(epoch_mu_);
  EpochStart = now_();
}

// Drops the counts without exporting them; the epoch's start, the export cache and the number of
// skipped requests stay as they are.
void L7HttpStatsMap::ClearData() {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    size_.fetch_sub(shard.data.size(), std::memory_order_relaxed);
    shard.data.clear();
  }
}

void L7HttpStatsMap::ClearExportCache() {
  std::lock_guard epoch(epoch_mu_);
  ExportData.clear();
}

size_t L7HttpStatsMap::ExportCacheLen() const {
  std::lock_guard epoch(epoch_mu_);
  return ExportData.size();
}

}  // namespace tollgate::web
