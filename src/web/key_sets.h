// The identity providers' key sets as the sign-on checks them: kept a short time per key-set
// address, downloaded by one request at a time however many presentations miss them at once,
// and a failed download answered for a while instead of tried again. A presented token is not
// yet known to be anybody's, so no presentation may cost the provider, or the blocking pool
// that downloads, more than this.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "base/task.h"
#include "model/jwks.h"
#include "web/trust.h"

namespace tollgate::web {

using KeySetPtr = std::shared_ptr<const model::service::JWKSet>;

struct KeySetCacheOptions {
  // A downloaded set answers this long; after it the next presentation downloads it again, so a
  // key the provider withdrew is trusted no longer than this.
  std::chrono::milliseconds keep = std::chrono::seconds(60);
  // A token signed by a key the kept set lacks (the provider may have rotated) downloads the set
  // again, at most this often per address: made-up key IDs must not turn into downloads.
  std::chrono::milliseconds refreshAtMost = std::chrono::seconds(5);
  // A failed download is the answer for this long.
  std::chrono::milliseconds failureKeep = std::chrono::seconds(5);
  // Addresses kept; the services' providers are few.
  size_t maxAddresses = 256;
  // Steady time; null: the steady clock.
  base::ManualClock* clock = nullptr;
  // The download of one set; empty: GET with the fetch's bound and roots, on the blocking pool.
  std::function<base::Task<base::Result<model::service::JWKSet>>(std::string url)> download;
};

class KeySetCache {
 public:
  explicit KeySetCache(KeySetCacheOptions options = {}, KeySetFetch fetch = {});

  // The set at `url` for a token signed with key `kid` (nullopt: the token names none).
  base::Task<base::Result<KeySetPtr>> Get(std::string url, std::optional<std::string> kid);

  // Downloads started so far, for tests and statistics.
  uint64_t Downloads() const;

 private:
  struct Flight;
  struct Entry {
    KeySetPtr set;
    base::ManualClock::time_point setAt{};
    std::optional<base::Error> failure;
    base::ManualClock::time_point failedAt{};
    base::ManualClock::time_point attemptAt{};
    bool attempted = false;
    std::shared_ptr<Flight> flight;  // the download under way
  };

  base::ManualClock::time_point now() const;
  // What the entry answers without a download; nullopt: a download is due.
  std::optional<base::Result<KeySetPtr>> answerLocked(const Entry& e,
                                                      const std::optional<std::string>& kid,
                                                      base::ManualClock::time_point t) const;
  base::Task<base::Result<model::service::JWKSet>> download(const std::string& url);

  KeySetCacheOptions options_;
  KeySetFetch fetch_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t downloads_ = 0;
};

// The "kid" of a compact token's header; nullopt without one (or without a readable header).
std::optional<std::string> TokenKeyID(std::string_view compact);

}  // namespace tollgate::web
