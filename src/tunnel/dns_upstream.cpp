/*
 * Sends one DNS query to every name server in a list and settles on one reply; separately, counts
 * repeated queries so that a caller can tell which come too often. QueryUpstreamInParallel packs
 * the query once and runs doWithBackoff for each server, which tries an exchange and may wait and
 * try again. Results come back through a success and a failure queue, and the first reply with a
 * success code wins. A lone server is awaited directly, without queues, tasks or cancel.
 * DuplicateRequestFlowControl shares nothing with the exchanges: it keeps a hit count per name and
 * type under its own mutex.
 */
#include "tunnel/dns_upstream.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include "base/gofmt.h"
#include "base/netutil.h"
#include "base/queue.h"

namespace tollgate::tunnel {

namespace log = base::log;
namespace asio = boost::asio;

namespace {

// Err decides how to read the rest: when it is set, Response is null and Wire is empty; otherwise
// both come from the exchange. The address travels along because the queues do not tell which
// server's task delivered.
struct ExchangeResult {
  std::string NameServerAddress;
  DnsMsg Response;
  std::chrono::nanoseconds Rtt{0};
  std::optional<base::Error> Err;
  std::vector<uint8_t> Wire;
};

using Results = base::Queue<ExchangeResult>;

std::string durationText(std::chrono::nanoseconds d) { return base::GoDuration(d); }

// Milliseconds to wait after an attempt counted from 0: (2^attempt - 1) seconds, shifted by up to
// a second either way, sign dropped. Attempt 0 has a base of 0, so a jitter of -400 gives 400 ms;
// attempt 1 falls between 0 and 2000 ms. The generator is per thread, so concurrent calls need no
// lock.
double backoffMs(int attempt) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(-1000.0, 1000.0);
  return std::fabs(jitter(rng) + (std::pow(2.0, attempt) - 1) * 1000.0);
}

// Every server's task holds this through a shared pointer to const, so a task that outlives the
// call can still read the bytes.
struct PackedQuery {
  uint16_t id = 0;
  std::vector<uint8_t> wire;
  // The questions for a failure's log line, read back from the wire only then.
  std::string Questions() const {
    auto msg = ParseDnsMsg(wire);
    return msg ? QuestionsText(**msg) : std::string("[]");
  }
};

// One server's exchanges. The result carries Err when the server failed; nothing comes back
// once `cancel` (null: none) has ended the call.
base::Task<std::optional<ExchangeResult>> doWithBackoff(std::shared_ptr<DnsCancel> cancel,
                                                        DnsClient client, std::string server,
                                                        std::shared_ptr<const PackedQuery> packed,
                                                        bool try_once) {
  const int attempts = try_once ? 1 : 2;
  auto cancelled = [&cancel] { return cancel && cancel->Cancelled(); };
  DnsMsg last;
  std::chrono::nanoseconds rtt{0};
  base::Error last_error;
  for (int i = 0; i < attempts; ++i) {
    auto got = co_await ExchangeDnsWire(client, packed->wire, packed->id, server, cancel);
    if (got) {
      // A reply that arrives after the cancel is dropped: the caller has stopped receiving by
      // then.
      if (cancelled()) co_return std::nullopt;
      co_return ExchangeResult{server, std::move(got->reply), got->rtt, std::nullopt,
                               std::move(got->wire)};
    }
    last_error = got.error();
    if (skipRetry(last.get(), &last_error)) {
      log::Warn("dns request failed w/ question: {}, code: {}, error: {}, skip retry",
                packed->Questions(), last ? Rcode(*last) : 0, last_error);
      break;
    }
    // Checked before the backoff so that a cancelled call neither sleeps nor logs. A cancel during
    // the sleep is left to the next ExchangeDnsWire, which is handed the same object.
    if (cancelled()) co_return std::nullopt;
    if (i + 1 == attempts) break;
    const double wait = backoffMs(i);
    co_await base::Sleep(std::chrono::milliseconds(static_cast<int64_t>(wait)), client.clock);
    log::Warn(
        "dns request failed w/ question: {}, err: {}, attempt: {}, backoff: {:f} ms, "
        "once: {}",
        packed->Questions(), last_error, i + 1, wait, try_once);
  }
  if (cancelled()) co_return std::nullopt;
  base::Error err = base::Error::Wrap(last_error, "reached max retries ({}) with error: {}", 2,
                                      last_error.message());
  co_return ExchangeResult{server, std::move(last), rtt, std::move(err), {}};
}

}  // namespace

// Tells whether another attempt would be pointless; either argument may be null. NXDOMAIN is a
// definite answer, not a failure to reach one. The SVCB case is recognised by the error's text
// alone, so rewording that message where it is raised would bring the retries back.
bool skipRetry(const ldns_pkt* reply, const base::Error* error) {
  if (reply != nullptr && Rcode(*reply) == kRcodeNXDomain) return true;
  return error != nullptr && error->message().find("overflow unpacking SVCB") != std::string::npos;
}

base::Result<std::string> FindIP(const std::string& text) {
  auto end = text.find_last_not_of(" \t\r\n");
  if (end != std::string::npos) {
    auto start = text.find_last_of(" \t\r\n", end);
    std::string field = text.substr(start == std::string::npos ? 0 : start + 1,
                                    end - (start == std::string::npos ? -1 : start));
    if (!base::ParseIP(field).empty()) return field;
  }
  return base::Fail("no ip found");
}

base::Task<base::Result<UpstreamAnswer>> QueryUpstreamInParallel(
    log::Logger& dlog, const ldns_pkt* query, const std::vector<std::string>& servers,
    const DnsClient* client, bool try_once, std::span<const uint8_t> query_wire) {
  if (servers.empty()) {
    log::Warn(dlog, "skip query to upstream, name servers are empty");
    co_return base::Fail("skip query to upstream, nameservers are empty");
  }
  if (query == nullptr || client == nullptr) {
    log::Error(dlog, "skip query to upstream, invalid request or client");
    co_return base::Fail("skip query to upstream, invalid request or client");
  }
  // The id is read from `query` even when `query_wire` supplies the bytes, so both must be the
  // same message.
  const uint16_t id = ldns_pkt_id(query);
  auto wire = query_wire.empty() ? PackDnsMsg(*query)
                                 : base::Result<std::vector<uint8_t>>(
                                       std::in_place, query_wire.begin(), query_wire.end());
  if (!wire) co_return std::unexpected(wire.error());
  // Packed once for every server.
  auto shared = std::make_shared<PackedQuery>(PackedQuery{id, std::move(*wire)});
  if (dlog.Enabled(log::Level::kInfo)) {
    log::Info(dlog, "querying upstreams, requestID:{}, name servers:{}", id,
              base::GoValue(servers));
  }
  // A single server's result is awaited right here; several run as tasks of their own that
  // deliver on the two queues, and the shared cancel stops those still running at the end.
  const bool single = servers.size() == 1;
  std::shared_ptr<DnsCancel> cancel;
  std::shared_ptr<Results> success, failure;
  if (!single) {
    cancel = std::make_shared<DnsCancel>();
    // Each task sends at most one result, so room for one per server means TrySend finds space
    // even if all of them land in the same queue.
    success = std::make_shared<Results>(servers.size());
    failure = std::make_shared<Results>(servers.size());
    auto ex = co_await asio::this_coro::executor;
    for (const std::string& server : servers) {
      base::Spawn(ex, "dns upstream",
                  [cancel, client = *client, server, shared, success, failure,
                   try_once]() -> base::Task<void> {
                    auto r = co_await doWithBackoff(cancel, client, server, shared, try_once);
                    // An empty result occurs only after the cancel, when the loop below has ended,
                    // so the loop can count on one result per server.
                    if (r) (r->Err ? failure : success)->TrySend(std::move(*r));
                  });
    }
  }
  // A destructor covers every way out of the coroutine, early returns and exceptions included. The
  // pointer is null for a single server.
  struct CancelOnExit {
    DnsCancel* c;
    ~CancelOnExit() {
      if (c != nullptr) c->Cancel();
    }
  } cancel_on_exit{cancel.get()};
  DnsMsg saved;
  std::chrono::nanoseconds saved_rtt{0};
  std::vector<uint8_t> saved_wire;
  std::optional<base::Error> joined;
  for (size_t received = 1; received <= servers.size(); ++received) {
    ExchangeResult r;
    if (single) {
      // With a null cancel doWithBackoff has no path that returns nothing, which is what allows
      // the unchecked dereference.
      auto one = co_await doWithBackoff(nullptr, *client, servers.front(), shared, try_once);
      r = std::move(*one);
    } else {
      base::RecvCase<ExchangeResult> ok(*success);
      base::RecvCase<ExchangeResult> bad(*failure);
      const size_t fired = co_await base::Select(ok, bad);
      r = std::move(fired == 0 ? *ok.value : *bad.value);
    }
    const bool last = received == servers.size();
    if (!r.Err) {
      const ldns_pkt& reply = *r.Response;
      if (!dlog.Enabled(log::Level::kInfo)) {
        // Nothing to say: the round-trip time's text is not worth building.
      } else if (AnswerCount(reply) > 0 || ExtraCount(reply) > 0) {
        log::Info(dlog,
                  "received response, requestID:{}, name server:{}, protocol:{}, rtt:{}, code:{}, "
                  "answers:{}, extra:{}",
                  id, r.NameServerAddress, client->net, durationText(r.Rtt),
                  RcodeName(Rcode(reply)), AnswerCount(reply), ExtraCount(reply));
      } else {
        log::Info(dlog,
                  "received response with no answers, requestID:{},  name server:{}, "
                  "protocol:{}, rtt:{}, code:{}",
                  id, r.NameServerAddress, client->net, durationText(r.Rtt),
                  RcodeName(Rcode(reply)));
      }
      if (Rcode(reply) == kRcodeSuccess) {
        co_return UpstreamAnswer{std::move(r.Response), r.Rtt, std::move(r.Wire)};
      }
      // A reply with another code, such as NXDOMAIN or SERVFAIL, is kept while a better one may
      // still come. A later one replaces it: an error, then NXDOMAIN, then SERVFAIL returns the
      // SERVFAIL.
      saved = std::move(r.Response);
      saved_rtt = r.Rtt;
      saved_wire = std::move(r.Wire);
      if (last) {
        log::Info(dlog, "returning saved non-success response, requestID:{}", id);
        co_return UpstreamAnswer{std::move(saved), saved_rtt, std::move(saved_wire)};
      }
      continue;
    }
    base::Error e =
        base::Error::Wrap(*r.Err, "name server:{} err:{}", r.NameServerAddress, r.Err->message());
    // Grows in order of arrival into "name server:A err:x, name server:B err:y", so the final
    // error names each server that failed.
    joined = joined ? base::Error::Wrap(e, "{}, {}", joined->message(), e.message()) : e;
    if (last) {
      // Any reply from a server outranks errors: NXDOMAIN followed by a timeout still returns the
      // NXDOMAIN.
      if (saved) {
        log::Info(dlog, "returning saved non-success response, requestID:{}", id);
        co_return UpstreamAnswer{std::move(saved), saved_rtt, std::move(saved_wire)};
      }
      std::string domain = QuestionName(*query);
      if (domain.ends_with('.')) domain.pop_back();
      log::Error(dlog,
                 "all upstream name servers failed, requestID:{}, name servers:{}, domain:{}, "
                 "err:{}",
                 id, base::GoValue(servers), domain, joined->message());
      co_return std::unexpected(*joined);
    }
  }
  // The last result returns from either branch above, so a non-empty list does not get here.
  co_return base::Fail("skip query to upstream, nameservers are empty");
}

// --- flow control ------------------------------------------------------------------------------

namespace {
// The name is used as given, so spellings that differ in case or in the trailing dot count
// separately. Type A of "example.org." gives "example.org.:1".
std::string flowKey(const std::string& name, uint16_t type) {
  return fmt::format("{}:{}", name, type);
}
}  // namespace

// Takes effect at once for names already counted, since IsFQDNBlocking compares with the current
// value.
DuplicateRequestFlowControl& DuplicateRequestFlowControl::WithThreshold(int v) {
  std::unique_lock lock(mu_);
  threshold_ = v;
  return *this;
}
// Applies to keys added from now on; those already in the table keep the expiry they were given.
DuplicateRequestFlowControl& DuplicateRequestFlowControl::WithExpirationPeriod(
    std::chrono::nanoseconds v) {
  std::unique_lock lock(mu_);
  expirationPeriod_ = v;
  return *this;
}
DuplicateRequestFlowControl& DuplicateRequestFlowControl::WithCheckInterval(
    std::chrono::nanoseconds v) {
  std::unique_lock lock(mu_);
  checkInterval_ = v;
  return *this;
}
// Lowering it below the present number of keys removes none; it only keeps new ones out.
DuplicateRequestFlowControl& DuplicateRequestFlowControl::WithLimit(int v) {
  std::unique_lock lock(mu_);
  limit_ = v;
  return *this;
}
int DuplicateRequestFlowControl::Threshold() const {
  std::shared_lock lock(mu_);
  return threshold_;
}
std::chrono::nanoseconds DuplicateRequestFlowControl::ExpirationPeriod() const {
  std::shared_lock lock(mu_);
  return expirationPeriod_;
}
std::chrono::nanoseconds DuplicateRequestFlowControl::CheckInterval() const {
  std::shared_lock lock(mu_);
  return checkInterval_;
}
int DuplicateRequestFlowControl::Limit() const {
  std::shared_lock lock(mu_);
  return limit_;
}

// Counts one more query for the name and type. The limit bounds distinct keys, not hits: once the
// table is full, known keys go on counting while new ones are ignored. The expiry is set by the
// first hit and later hits do not extend it.
void DuplicateRequestFlowControl::AddFQDN(const std::string& name, uint16_t type) {
  std::unique_lock lock(mu_);
  auto key = flowKey(name, type);
  if (auto it = keys_.find(key); it != keys_.end()) {
    ++it->second.hits;
  } else if (static_cast<int>(keys_.size()) < limit_) {
    keys_.emplace(key, Key{name, 1, threshold_,
                           std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   expirationPeriod_)});
  }
}

// Forgets the count, so the next AddFQDN starts again at 1; an absent key is no error.
void DuplicateRequestFlowControl::RemoveFQDN(const std::string& name, uint16_t type) {
  std::unique_lock lock(mu_);
  keys_.erase(flowKey(name, type));
}

// With a threshold of 3, the third AddFQDN makes this true. A key that is not in the table never
// blocks, even with a threshold of 0.
bool DuplicateRequestFlowControl::IsFQDNBlocking(const std::string& name, uint16_t type) const {
  std::shared_lock lock(mu_);
  auto it = keys_.find(flowKey(name, type));
  return it != keys_.end() && it->second.hits >= threshold_;
}

}  // namespace tollgate::tunnel
