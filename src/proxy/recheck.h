// The re-decision of a live proxied connection. A verdict taken at the handshake goes stale when
// the service's attachment moves to another policy, the policy document is re-decoded or its
// enforcing flag flips, or the client's trust score changes; one task beside every relay looks
// every 8 seconds and closes a connection that an enforcing policy now refuses. Every 3570
// seconds it repeats the stored verdict so the controller keeps seeing long-lived sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/queue.h"
#include "base/task.h"
#include "model/policy_attach.h"
#include "model/send_queues.h"
#include "model/trust_store.h"
#include "proxy/access_events.h"
#include "proxy/authorize.h"
#include "proxy/decoded_policy.h"
#include "proxy/ozkconn.h"

namespace tollgate::proxy {

inline constexpr std::chrono::seconds kRecheckInterval{8};
inline constexpr std::chrono::seconds kPeriodicEventInterval{3570};

struct RecheckDeps {
  const model::TrustScoreMap* trustScores = nullptr;
  model::SecurityEventQueue* events = nullptr;
  const model::AttachPolicyMapInfo* ap = nullptr;
  const DecodedPolicyMap* policies = nullptr;
  AccessEvents* accessEvents = nullptr;
  // Drives both timers; nullptr is the steady clock.
  base::ManualClock* clock = nullptr;
  // Wall time of the start stamp, of the last poll and of the events' trust records.
  EventClock now = std::chrono::system_clock::now;
  // Seconds since the process started, for the start stamp's monotonic reading.
  std::function<double()> monotonic;
};

// What a connection's re-check reads, from its listener's shared services.
RecheckDeps RecheckDepsOf(const OzkConnHelpers& h, EventClock now);

// The rule a connection runs under once its service lost every attachment: every action on
// every resource.
model::policy::Rules AllowAllRule();

// "2006-01-02 15:04:05.999999999 -0700 MST m=+0.000000000": the local time with trailing zeros
// of the fraction dropped, then the monotonic reading.
std::string PeriodicStartText(std::chrono::system_clock::time_point t, double monotonic_seconds);

class PeriodicAuth {
 public:
  PeriodicAuth(std::shared_ptr<OZKConn> conn, ConnDecision& decision, RecheckDeps deps);
  // Deps shared with the other connections of the listener: an idle relay keeps one pointer.
  PeriodicAuth(std::shared_ptr<OZKConn> conn, ConnDecision& decision,
               std::shared_ptr<const RecheckDeps> deps);

  // Follows the service's first attachment onto the connection; whether anything changed.
  bool PolicyPoller();
  // One 8-second look; true when it closed the connection (the task then ends).
  bool Poll();
  // The repeat of the stored verdict.
  void Periodic();
  // Runs until a value arrives on `stop`, `stop` is closed, or Poll closed the connection.
  base::Task<void> Run(base::Queue<bool>* stop);

  std::chrono::system_clock::time_point PolicyPolled() const { return policyPolled_; }
  // Where the looks and the periodic repeats count from.
  std::chrono::steady_clock::time_point SteadyStart() const { return steadyStart_; }
  // The hand-held clock the looks run on; null: the steady clock.
  base::ManualClock* Clock() const { return deps_->clock; }
  // "YYYY-MM-DD hh:mm:ss[.frac] ±hhmm ZONE m=±seconds" of the task's start.
  std::string StartText() const { return PeriodicStartText(start_, startMonotonic_); }

 private:
  std::shared_ptr<OZKConn> conn_;
  ConnDecision& decision_;
  std::shared_ptr<const RecheckDeps> deps_;
  // The start, rendered only for a periodic event: most connections end before their first.
  std::chrono::system_clock::time_point start_;
  double startMonotonic_ = 0;
  // The start on the steady clock (or the hand-held one): the looks count from it, also when
  // Run begins later.
  std::chrono::steady_clock::time_point steadyStart_;
  std::chrono::system_clock::time_point policyPolled_{};
};

// The task a relay starts beside itself; `decision` and `stop` outlive it.
base::Task<void> ozkServerPeriodicAuthEvent(std::shared_ptr<OZKConn> conn, ConnDecision* decision,
                                            RecheckDeps deps, base::Queue<bool>* stop);

// The re-check beside a relay: a place in its io context's deadline queue, taken again for
// whichever of the next look and the next periodic repeat comes first, and no task or timer of
// its own, so that a long idle relay holds no frame, wait or queue of its own. Its looks and its
// start are counted from Start. Runs on the relay's strand; `decision` outlives Stop.
class DeferredRecheck {
 public:
  // None: nothing to start or stop. A session keeps one in place of an optional, whose flag
  // would take a word more of it.
  DeferredRecheck() = default;
  DeferredRecheck(boost::asio::any_io_executor ex, std::shared_ptr<OZKConn> conn,
                  ConnDecision* decision, RecheckDeps deps);
  DeferredRecheck(boost::asio::any_io_executor ex, std::shared_ptr<OZKConn> conn,
                  ConnDecision* decision, std::shared_ptr<const RecheckDeps> deps);
  ~DeferredRecheck();
  DeferredRecheck(const DeferredRecheck&) = delete;
  DeferredRecheck& operator=(const DeferredRecheck&) = delete;
  DeferredRecheck(DeferredRecheck&&) noexcept = default;
  // Ends this one's re-check first, as its destruction would.
  DeferredRecheck& operator=(DeferredRecheck&& o) noexcept;

  void Start();
  // Ends the re-check: its place in the queue goes, and no look runs after it.
  base::Task<void> Stop();

 private:
  void halt();

  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace tollgate::proxy
