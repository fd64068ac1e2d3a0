/*
 * Resolves a name by asking its connectors in parallel, then falling back to the address list kept
 * from their last success, then to the host look-up. Connector look-ups and the fallback host
 * look-up run as jobs on one bounded pool while the caller waits with a deadline. Caller and jobs
 * share a reference-counted block, so a job that finishes late still has somewhere to write. mu_
 * guards the provider and the cache and is not held during a look-up.
 */
#include "tunnelpolicy/tunnel_resolver.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/log.h"

namespace tollgate::tunnelpolicy {

namespace log = base::log;
using Addresses = base::Result<std::vector<base::IP>>;

namespace {

constexpr const char* kTooMany = "too many look-ups running";

}  // namespace

struct tunnelResolver::Jobs {
  Jobs(size_t threads, size_t limit) : limit(limit), pool(std::max<size_t>(threads, 1)) {}

  // Runs `fn` on the pool unless `limit` jobs are there already; false when refused.
  bool Post(std::function<void()> fn) {
    // A failed exchange reloads n, so the limit is checked again. With limit 64 and running at 63,
    // two racing callers may both read 63; one swaps in 64, the other then sees 64 and is refused.
    size_t n = running.load();
    do {
      if (n >= limit) {
        refused.fetch_add(1);
        return false;
      }
    } while (!running.compare_exchange_weak(n, n + 1));
    boost::asio::post(pool, [this, fn = std::move(fn)] {
      fn();
      running.fetch_sub(1);
    });
    return true;
  }

  const size_t limit;
  std::atomic<size_t> running{0};  // posted and not yet returned
  std::atomic<uint64_t> refused{0};
  boost::asio::thread_pool pool;  // last: joined before the counters go
};

tunnelResolver::tunnelResolver(TunnelResolverOptions options)
    : o_(std::move(options)), jobs_(std::make_unique<Jobs>(o_.threads, o_.max_jobs)) {
  // Filled in once here, so later calls need no null check.
  if (!o_.host_lookup) {
    o_.host_lookup = [](const std::string& name) { return model::DefResolver().LookupIP(name); };
  }
}

// Defined where Jobs is complete, as unique_ptr requires. Joining the pool blocks until look-ups
// already running return.
tunnelResolver::~tunnelResolver() = default;

uint64_t tunnelResolver::Refused() const { return jobs_->refused.load(); }

// Runs `fn` on the resolver's pool and waits for it until `limit`; a late answer is dropped.
Addresses tunnelResolver::withDeadline(std::function<Addresses()> fn,
                                       std::chrono::milliseconds limit, const std::string& name) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Addresses> out;
  };
  auto shared = std::make_shared<Shared>();
  const bool posted = jobs_->Post([shared, fn = std::move(fn)] {
    // Runs before the lock is taken: a waiter must reacquire the mutex to return, even on timeout.
    Addresses got = fn();
    std::lock_guard lock(shared->mu);
    shared->out = std::move(got);
    shared->cv.notify_all();
  });
  if (!posted) return base::Fail(fmt::format("lookup {}: {}", name, kTooMany));
  std::unique_lock lock(shared->mu);
  // Time spent queued in the pool counts towards the limit. The predicate also catches an answer
  // stored before the wait began.
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->out.has_value(); })) {
    return base::Fail(fmt::format("lookup {}: i/o timeout", name), base::ErrorKind::kTimeout);
  }
  return std::move(*shared->out);
}

void tunnelResolver::SetProvider(std::shared_ptr<const ConnectorsForName> p) {
  std::unique_lock lock(mu_);
  p_ = std::move(p);
}

Addresses tunnelResolver::queryTunnelsParallel(const std::vector<std::string>& ips,
                                               const std::string& name) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    size_t reports = 0;
    std::optional<std::vector<base::IP>> first;
  };
  auto shared = std::make_shared<Shared>();
  // One deadline for the whole group, fixed before the first job is posted.
  const auto deadline = std::chrono::steady_clock::now() + o_.connector_deadline;
  for (const std::string& ip : ips) {
    auto report = [shared, ip, name](Addresses got) {
      if (!got) log::Error("tunnel resolver: {}: error ({}) for FQDN {}", ip, got.error(), name);
      std::lock_guard lock(shared->mu);
      ++shared->reports;
      if (got && !shared->first) shared->first = std::move(*got);
      shared->cv.notify_all();
    };
    const bool posted = jobs_->Post(
        [report, lookup = o_.connector_lookup, ip, name, limit = o_.connector_deadline] {
          report(lookup ? lookup(fmt::format("{}:53", ip), name, limit)
                        : Addresses(base::Fail("no connector name look-up")));
        });
    // A refused job still reports, so each address counts once. With two addresses, one refused
    // and one failing, reports reaches 2 and the wait ends early.
    if (!posted) report(base::Fail(kTooMany));
  }
  std::unique_lock lock(shared->mu);
  shared->cv.wait_until(lock, deadline,
                        [&] { return shared->first || shared->reports == ips.size(); });
  if (shared->first) return *shared->first;
  return base::Fail("every connector failed");
}

Addresses tunnelResolver::LookupIP(const std::string& name) {
  std::shared_ptr<const ConnectorsForName> p;
  {
    std::shared_lock lock(mu_);
    // The copy keeps the provider alive if SetProvider replaces it meanwhile.
    p = p_;
  }
  if (!p) return o_.host_lookup(name);
  const std::vector<std::string> ips = p->ConnectorTunnelIPsForFQDN(name);
  if (!ips.empty()) {
    if (auto got = queryTunnelsParallel(ips, name)) {
      std::unique_lock lock(mu_);
      timeoutCache[name] = *got;
      return got;
    }
  }
  {
    std::shared_lock lock(mu_);
    if (auto it = timeoutCache.find(name); it != timeoutCache.end()) return it->second;
  }
  // With the default deadlines, a caller can wait 10 s for connectors and 10 s more here.
  auto host = o_.host_lookup;
  return withDeadline([host, name] { return host(name); }, o_.host_deadline, name);
}

}  // namespace tollgate::tunnelpolicy
