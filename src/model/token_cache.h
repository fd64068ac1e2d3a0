// The process-wide caches of token work: the roles (and device facts) found for an ID token or a
// login certificate's claims name, and the identity provider's groups of an access token. Both
// only save work: a miss means "compute it", never "refuse". Records are shared with the callers
// and never changed once inserted, so a reader may keep one while the cache moves on.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/task.h"
#include "model/messages.h"

namespace tollgate::base {
class ManualClock;
}

namespace tollgate::model {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// How long found roles are trusted before a caller derives them again.
inline constexpr std::chrono::seconds kTokenRolesLifetime{300};
// How long a login certificate's entry lives once it is no longer derived again.
inline constexpr std::chrono::seconds kLoginCertLifetime{4200};
// Every insertion restarts a groups entry's life.
inline constexpr std::chrono::seconds kTokenGroupsLifetime{86400};
inline constexpr std::chrono::seconds kTokenCacheSweepPeriod{2100};

struct TokenRoles {
  std::string Audience;
  std::vector<std::string> RoleNames;
  std::vector<std::string> RoleIDs;   // parallel to RoleNames
  std::vector<int64_t> RoleVersions;  // parallel to RoleNames
  std::chrono::system_clock::time_point RolesExpire;
  std::chrono::system_clock::time_point TokenExpires;
  std::string state;
  std::string checkVal;
};
using TokenRolesPtr = std::shared_ptr<const TokenRoles>;
using DeviceInfoPtr = std::shared_ptr<const DeviceInfo>;

struct TokenGroups {
  std::vector<std::string> Groups;
  std::chrono::system_clock::time_point TokenExpires;
};
using TokenGroupsPtr = std::shared_ptr<const TokenGroups>;

struct TokenCacheOptions {
  std::chrono::nanoseconds gcInterval = kTokenCacheSweepPeriod;
  // Stamps and the sweep's idea of "now"; empty: the system clock.
  WallClock now;
  // Paces the sweep task; nullptr: the steady clock.
  base::ManualClock* clock = nullptr;
};

namespace token_cache_detail {
// Keys are long (a signed token is often a kilobyte or more), so a look-up hashes its text once,
// picks the shard and the bucket with that one hash, and compares the text once, without copying
// it into a std::string first.
struct Keyed {
  std::string_view text;
  size_t hash;
};
struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  size_t operator()(const Keyed& k) const { return k.hash; }
};
struct Equal {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  bool operator()(const Keyed& a, std::string_view b) const { return a.text == b; }
  bool operator()(std::string_view a, const Keyed& b) const { return a == b.text; }
};

// A map under reader/writer locks of its own, one per shard: every request of a signed-in user
// reads it, and readers of different keys must not contend for one lock's counter.
template <class V>
class ShardedMap {
 public:
  // The value of the key; a default V (null) when it is absent.
  V Find(std::string_view key) const {
    const Keyed k{key, Hash{}(key)};
    const Shard& s = shardOf(k.hash);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(k);
    return it == s.map.end() ? V{} : it->second;
  }
  void Put(std::string key, V value) {
    Shard& s = shardOf(Hash{}(key));
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(std::move(key), std::move(value));
  }
  // Replaces each shard's map with an empty one; the old entries are freed outside the locks.
  void Clear() {
    for (Shard& s : shards_) {
      Map old;
      std::unique_lock lock(s.mu);
      s.map.swap(old);
    }
  }
  template <class Pred>
  void EraseIf(Pred pred) {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      std::erase_if(s.map, [&](const auto& kv) { return pred(kv.second); });
    }
  }
  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  using Map = std::unordered_map<std::string, V, Hash, Equal>;
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map map;
  };
  // The top bits: the buckets inside a shard use the low ones.
  const Shard& shardOf(size_t hash) const { return shards_[hash >> (sizeof(size_t) * 8 - 4)]; }
  Shard& shardOf(size_t hash) { return shards_[hash >> (sizeof(size_t) * 8 - 4)]; }

  std::array<Shard, kShards> shards_;
};
}  // namespace token_cache_detail

class TokenRolesCache {
 public:
  explicit TokenRolesCache(TokenCacheOptions options = {});
  TokenRolesCache(const TokenRolesCache&) = delete;
  TokenRolesCache& operator=(const TokenRolesCache&) = delete;

  // Both null when the key is not cached; an entry past its TokenExpires is still answered until
  // the sweep removes it.
  std::pair<TokenRolesPtr, DeviceInfoPtr> Lookup(std::string_view key) const;
  // Stamps RolesExpire kTokenRolesLifetime from now, whatever the record held, and replaces any
  // earlier entry of the key. Returns the stored record.
  TokenRolesPtr Insert(std::string key, TokenRoles roles, DeviceInfoPtr device);
  void InvalidateAll();
  // One pass: drops every entry whose TokenExpires lies strictly before now.
  void Sweep();
  // Moves on after every change of the entries (Insert, InvalidateAll, Sweep), once the change
  // is made: a caller that read it before a Lookup and reads the same number later knows the
  // entry it found still stands.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // The sweep task's body: a pass every gcInterval, for as long as the executor runs.
  base::Task<void> GarbageCollect();
  // Starts GarbageCollect on `ex`.
  void StartSweeper(const boost::asio::any_io_executor& ex);
  size_t Size() const;

 private:
  std::chrono::system_clock::time_point now() const;
  void changed() { generation_.fetch_add(1, std::memory_order_acq_rel); }

  std::atomic<uint64_t> generation_{0};

  // The roles record and the device information found with it live in one entry, so that a
  // look-up hashes its key once and both always come and go together.
  struct Entry {
    TokenRolesPtr roles;
    DeviceInfoPtr devInfo;
  };

  TokenCacheOptions options_;
  token_cache_detail::ShardedMap<Entry> entries_;
};

class TokenGroupCache {
 public:
  explicit TokenGroupCache(TokenCacheOptions options = {});
  TokenGroupCache(const TokenGroupCache&) = delete;
  TokenGroupCache& operator=(const TokenGroupCache&) = delete;

  // Null when the access token is not cached.
  TokenGroupsPtr Lookup(std::string_view access_token) const;
  // Stamps TokenExpires kTokenGroupsLifetime from now and replaces any earlier entry.
  TokenGroupsPtr Insert(std::string access_token, TokenGroups groups);
  void Sweep();
  base::Task<void> GarbageCollect();
  void StartSweeper(const boost::asio::any_io_executor& ex);
  size_t Size() const;

 private:
  std::chrono::system_clock::time_point now() const;

  TokenCacheOptions options_;
  token_cache_detail::ShardedMap<TokenGroupsPtr> group_;
};

}  // namespace tollgate::model
