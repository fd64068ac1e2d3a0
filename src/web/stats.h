// The layer-7 request statistics: one summary per user, device, service, method and path, shared
// by every connection of every hosted web service, and the per-link rate records made from them
// over an epoch.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/sampler.h"
#include "model/messages.h"

namespace tollgate::web {

struct QueryInfo {
  std::string RequestService;    // the service document's name
  std::string RequestServiceID;  // the service's full name
  std::string QueryType;         // the HTTP method
  std::string QueryResource;     // the escaped request path
};

struct L7HttpStatsKey {
  std::string DeviceID;
  std::string Email;
  std::string RequestService;
  std::string RequestServiceID;
  std::string QueryType;
  std::string QueryResource;

  bool operator==(const L7HttpStatsKey&) const = default;
  static L7HttpStatsKey Of(std::string device_id, std::string email, QueryInfo query);
};

// A key with its hash worked out once, for look-ups that need the hash before the table does.
struct HashedStatsKey {
  const L7HttpStatsKey& key;
  size_t hash;
};

struct L7HttpStatsKeyHash {
  using is_transparent = void;
  size_t operator()(const L7HttpStatsKey& k) const;
  size_t operator()(const HashedStatsKey& k) const { return k.hash; }
};

struct L7HttpStatsKeyEq {
  using is_transparent = void;
  bool operator()(const L7HttpStatsKey& a, const L7HttpStatsKey& b) const { return a == b; }
  bool operator()(const HashedStatsKey& a, const L7HttpStatsKey& b) const { return a.key == b; }
  bool operator()(const L7HttpStatsKey& a, const HashedStatsKey& b) const { return a == b.key; }
};

inline constexpr uint64_t kStatsSamplerSize = 300;

struct L7StatsSummary {
  uint64_t Requests = 0;
  uint64_t Responses = 0;
  uint64_t ResponseBytes = 0;
  uint64_t Connections = 0;
  uint64_t Errors = 0;
  uint64_t AuthRequests = 0;
  uint64_t UnauthRequests = 0;
  std::string UserEmail;
  std::string DeviceID;
  std::string RequestService;
  std::string RequestServiceID;
  std::string QueryType;
  std::string QueryResource;
  base::AlgoRSampler Sampler{kStatsSamplerSize};  // response times in nanoseconds
};

// The 64-bit FNV-1a hash of UserEmail, DeviceID, QueryType, QueryResource and RequestServiceID,
// run together, in decimal.
std::string GenerateLinkID(const L7StatsSummary& s);

// Keys a map holds unless start-up says otherwise: far more than the paths of the services an
// access tier fronts, few enough that a client walking random paths cannot grow the agent.
inline constexpr size_t kDefaultMaxStatsKeys = 100000;

// Requests of many connections are counted at once: the keys are spread over shards with a lock
// each, so that two requests wait for each other only when their keys share a shard. The map holds
// at most `max_keys` keys; a request under a new key beyond that is not counted, only the skip is.
class L7HttpStatsMap {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit L7HttpStatsMap(size_t max_keys = kDefaultMaxStatsKeys,
                          WallClock now = std::chrono::system_clock::now);
  ~L7HttpStatsMap();
  L7HttpStatsMap(const L7HttpStatsMap&) = delete;
  L7HttpStatsMap& operator=(const L7HttpStatsMap&) = delete;

  // Adds one finished request: one request and one connection, and the given counts. `path` is
  // the request's path as the handler saw it (the key carries the one that counts).
  void calculateStat(uint64_t errors, uint64_t auth_events, uint64_t unauth_events,
                     uint64_t responses, uint64_t response_bytes, std::string_view path,
                     const L7HttpStatsKey& key);
  // The same with the key's hash worked out already.
  void calculateStat(uint64_t errors, uint64_t auth_events, uint64_t unauth_events,
                     uint64_t responses, uint64_t response_bytes, std::string_view path,
                     const HashedStatsKey& key);

  size_t Len() const;
  // Requests not counted because the map was full.
  uint64_t Skipped() const { return skipped_.load(std::memory_order_relaxed); }
  size_t MaxKeys() const { return max_keys_; }
  // A copy of the key's summary as it stands; nothing for a key the map does not hold.
  std::optional<L7StatsSummary> Get(const L7HttpStatsKey& key) const;

  // The rate records of the keys counted since the epoch began, each key then taken out of the
  // map (its last summary kept in the export cache). With no time passed, empty records and
  // nothing changed.
  std::vector<model::LinkStatsInfo> ExportLinkStatsInfo();
  void NewEpoch();
  void ClearData();
  void ClearExportCache();
  size_t ExportCacheLen() const;

 private:
  static constexpr size_t kShards = 64;
  // Each on its own cache lines: a shard's lock is written by every update of its keys.
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<L7HttpStatsKey, L7StatsSummary, L7HttpStatsKeyHash, L7HttpStatsKeyEq> data;
  };

  // The low bits of a key's hash pick its bucket inside the shard's table; the high ones the shard.
  static size_t shardIndex(size_t hash) { return (hash >> 52) % kShards; }
  // Claims a place for a new key; false when the map is full.
  bool claimPlace();

  const size_t max_keys_;
  const WallClock now_;
  std::array<Shard, kShards> shards_;
  std::atomic<size_t> size_{0};
  std::atomic<uint64_t> skipped_{0};
  std::atomic<bool> full_logged_{false};

  mutable std::mutex epoch_mu_;  // EpochStart and ExportData
  std::chrono::system_clock::time_point EpochStart;
  std::unordered_map<L7HttpStatsKey, L7StatsSummary, L7HttpStatsKeyHash> ExportData;
};

}  // namespace tollgate::web
