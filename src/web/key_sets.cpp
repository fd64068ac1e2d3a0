#include "web/key_sets.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/blocking.h"
#include "base/queue.h"

namespace tollgate::web {

// One download under way: the presentations that find it wait for its answer.
struct KeySetCache::Flight {
  base::Queue<bool> done{0};  // closed once `result` is set
  base::Result<KeySetPtr> result = base::Fail("key set download unfinished");
};

namespace {

bool hasKey(const model::service::JWKSet& set, const std::string& kid) {
  return std::any_of(set.keys.begin(), set.keys.end(),
                     [&](const model::service::JWK& k) { return k.kid == kid; });
}

}  // namespace

KeySetCache::KeySetCache(KeySetCacheOptions options, KeySetFetch fetch)
    : options_(std::move(options)), fetch_(std::move(fetch)) {}

base::ManualClock::time_point KeySetCache::now() const { return base::SteadyNow(options_.clock); }

uint64_t KeySetCache::Downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

std::optional<base::Result<KeySetPtr>> KeySetCache::answerLocked(
    const Entry& e, const std::optional<std::string>& kid, base::ManualClock::time_point t) const {
  if (e.set && t - e.setAt < options_.keep) {
    if (!kid || hasKey(*e.set, *kid)) return e.set;
    // A key the set lacks: the provider may have published it since, but the set is asked for
    // again only so often; until then the token is judged by the kept set (and fails).
    if (e.attempted && t - e.attemptAt < options_.refreshAtMost) return e.set;
    return std::nullopt;
  }
  if (e.failure && t - e.failedAt < options_.failureKeep) return std::unexpected(*e.failure);
  return std::nullopt;
}

base::Task<base::Result<model::service::JWKSet>> KeySetCache::download(const std::string& url) {
  if (options_.download) co_return co_await options_.download(url);
  // By reference only: the frame outlives the wait (see scripts/check_coawait).
  auto get = [&] { return model::service::GetJWKSet(url, fetch_.timeout, fetch_.caFile); };
  co_return co_await base::Blocking(get);
}

base::Task<base::Result<KeySetPtr>> KeySetCache::Get(std::string url,
                                                     std::optional<std::string> kid) {
  std::shared_ptr<Flight> flight;
  bool downloading = false;
  std::optional<base::Result<KeySetPtr>> answer;
  {
    std::lock_guard lock(mu_);
    const auto t = now();
    auto it = entries_.find(url);
    if (it == entries_.end()) {
      if (entries_.size() >= options_.maxAddresses) {
        std::erase_if(entries_, [](const auto& kv) { return !kv.second.flight; });
      }
      it = entries_.emplace(url, Entry{}).first;
    }
    Entry& e = it->second;
    if (e.flight) {
      flight = e.flight;
    } else if (answer = answerLocked(e, kid, t); !answer) {
      flight = e.flight = std::make_shared<Flight>();
      e.attemptAt = t;
      e.attempted = true;
      ++downloads_;
      downloading = true;
    }
  }
  if (answer) co_return std::move(*answer);
  if (!downloading) {
    (void)co_await flight->done.Receive();
    co_return flight->result;
  }

  // The one download of this address. Whatever it ends in, the entry is left without a flight
  // and every waiter woken: an entry left in flight would hold every later sign-on.
  auto finish = [this, &url, &flight](base::Result<model::service::JWKSet> got) {
    base::Result<KeySetPtr> out = base::Fail("");
    {
      std::lock_guard lock(mu_);
      const auto t = now();
      Entry& e = entries_[url];
      if (got) {
        e.set = std::make_shared<const model::service::JWKSet>(std::move(*got));
        e.setAt = e.attemptAt;
        e.failure.reset();
        out = e.set;
      } else {
        e.failure = got.error();
        e.failedAt = t;
        // A failed refresh leaves the kept set answering while it lasts.
        if (e.set && t - e.setAt < options_.keep) {
          out = e.set;
        } else {
          out = std::unexpected(got.error());
        }
      }
      e.flight.reset();
    }
    flight->result = out;
    flight->done.Close();
    return out;
  };
  base::Result<model::service::JWKSet> got = base::Fail("key set download unfinished");
  try {
    got = co_await download(url);
  } catch (...) {
    finish(base::Fail("key set download failed"));
    throw;
  }
  co_return finish(std::move(got));
}

std::optional<std::string> TokenKeyID(std::string_view compact) {
  const size_t dot = compact.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto header = model::service::Base64URLDecode(compact.substr(0, dot));
  if (!header) return std::nullopt;
  auto j = nlohmann::json::parse(*header, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto kid = j.find("kid");
  if (kid == j.end() || !kid->is_string()) return std::nullopt;
  return kid->get<std::string>();
}

}  // namespace tollgate::web
