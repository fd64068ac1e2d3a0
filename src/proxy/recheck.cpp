#include "proxy/recheck.h"

#include <fmt/format.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <ctime>
#include <optional>

#include "base/log.h"
#include "base/record_text.h"
#include "proxy/deadline_queue.h"
#include "proxy/resolve.h"

namespace tollgate::proxy {

namespace log = base::log;
using std::chrono::system_clock;

namespace {

const auto kProcessStart = std::chrono::steady_clock::now();

double SinceProcessStart() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
}

constexpr std::string_view kNoCertRequired = "Authorized Connection: No client cert was required";

std::string PolicyText(const PolicyPtr& p) {
  return p ? base::PlusV(*p) : std::string("<nil>");
}

}  // namespace

RecheckDeps RecheckDepsOf(const OzkConnHelpers& h, EventClock now) {
  RecheckDeps d;
  d.trustScores = h.trustScoreMap;
  d.events = h.eventChan;
  d.ap = h.ap;
  d.policies = h.policies;
  d.accessEvents = h.accessEvents;
  d.clock = h.clock;
  d.now = std::move(now);
  d.monotonic = h.monotonic;
  return d;
}

model::policy::Rules AllowAllRule() {
  model::policy::Rules r;
  r.L7Access.push_back({{"*"}, {"*"}, {}});
  return r;
}

std::string PeriodicStartText(system_clock::time_point t, double monotonic_seconds) {
  const auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = secs.count();
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const long off = tm.tm_gmtoff;
  const long abs_off = off < 0 ? -off : off;
  out += fmt::format(" {}{:02}{:02} {}", off < 0 ? '-' : '+', abs_off / 3600, (abs_off % 3600) / 60,
                     tm.tm_zone != nullptr ? tm.tm_zone : "UTC");
  out += fmt::format(" m={}{:.9f}", monotonic_seconds < 0 ? '-' : '+',
                     monotonic_seconds < 0 ? -monotonic_seconds : monotonic_seconds);
  return out;
}

PeriodicAuth::PeriodicAuth(std::shared_ptr<OZKConn> conn, ConnDecision& decision, RecheckDeps deps)
    : PeriodicAuth(std::move(conn), decision,
                   std::make_shared<const RecheckDeps>(std::move(deps))) {}

PeriodicAuth::PeriodicAuth(std::shared_ptr<OZKConn> conn, ConnDecision& decision,
                           std::shared_ptr<const RecheckDeps> deps)
    : conn_(std::move(conn)), decision_(decision), deps_(std::move(deps)) {
  start_ = deps_->now();
  startMonotonic_ = deps_->monotonic ? deps_->monotonic() : SinceProcessStart();
  steadyStart_ = base::SteadyNow(deps_->clock);
}

bool PeriodicAuth::PolicyPoller() {
  struct StampPoll {
    PeriodicAuth& self;
    ~StampPoll() { self.policyPolled_ = self.deps_->now(); }
  } stamp{*this};

  OZKConn& c = *conn_;
  if (c.ServiceID.empty() || deps_->ap == nullptr) return false;
  const std::string& id = c.GetConnectionID();
  const std::string& server = c.ServerAddress();
  const std::string host = server.substr(0, server.find(':'));
  const auto attached = deps_->ap->Policies(c.ServiceID);
  const std::string oldID = c.PolicyID();

  if (attached.PolicyIDs.empty()) {
    if (oldID.empty()) return false;
    log::Info("PROXY [{}] PCTRL policy ID has gone missing for {} --> {}/{}", id,
              c.ClientAddress(), host, server);
    c.SetPolicyID("");
    c.SetPolicyEnabled(false);
    c.SetAuthorizedRoles({"ANY"});
    c.SetAuthorizedRules({AllowAllRule()});
    c.SetPolicyObj(nullptr);
    return true;
  }

  const std::string& newID = attached.PolicyIDs.front();
  const bool enforcing = attached.Enforcing.front();
  if (deps_->policies == nullptr) return false;
  auto [obj, version] = deps_->policies->Get(newID);
  if (!obj) return false;
  const PolicyPtr oldObj = c.PolicyObj();
  const int64_t oldVersion = c.PolicyVersion();
  const bool oldEnforcing = c.PolicyEnabled();
  // A different ID always comes with a different document object, so this covers it too.
  if (obj == oldObj && version == oldVersion && enforcing == oldEnforcing) return false;

  bool changed = false;
  if (newID != oldID) {
    log::Info("PROXY [{}] PCTRL policy ID for {}-->{}/{} changed from {} to {}", id,
              c.ClientAddress(), host, server, oldID, newID);
    c.SetPolicyID(newID);
    changed = true;
  }
  if (version != oldVersion || obj != oldObj) {
    log::Info(
        "PROXY [{}] PCTRL for existing connections {} --> {} detected policy object changed from "
        "version {} to version {}, pointers {} to {}, values {} to {}",
        id, c.ClientAddress(), server, oldVersion, version, fmt::ptr(oldObj.get()),
        fmt::ptr(obj.get()), PolicyText(oldObj), PolicyText(obj));
    c.SetPolicyObj(obj);
    c.SetPolicyVersion(version);
    c.SetServerException(ozkServerException(c, false));
    c.SetServerExceptionTLS(ozkServerException(c, true));
    decision_.ComputeAuthorizations();
    changed = true;
  }
  if (enforcing != oldEnforcing) {
    log::Info("PROXY [{}] PCTRL connection {} --> {}/{}: enforcing mode changed from {} to {}", id,
              c.ClientAddress(), host, server, oldEnforcing, enforcing);
    c.SetPolicyEnabled(enforcing);
    changed = true;
  }
  return changed;
}

bool PeriodicAuth::Poll() {
  OZKConn& c = *conn_;
  const std::string& id = c.GetConnectionID();
  const std::string client = c.ClientAddress();
  log::Debug("PROXY [{}] PCTRL polling for {}", id, client);

  bool scoreChanged = false;
  const int32_t score = decision_.ComputeAccessTrustScore();
  if (const int32_t old = c.GetAccessTrustScore(); score != old) {
    log::Info(
        "PROXY [{}] PTCTRL original access trust score {} changed to new access trust score {}",
        id, old, score);
    c.SetAccessTrustScore(score);
    scoreChanged = true;
  }
  const bool policyChanged = PolicyPoller();
  if (!scoreChanged && !policyChanged) {
    log::Debug("PROXY [{}] PCTRL polling found no change", id);
    return false;
  }
  if (policyChanged) log::Info("PROXY [{}] PCTRL polling found policy change {}", id, client);
  if (scoreChanged) {
    log::Info("PROXY [{}] PCTRL access trust score changed", id);
    if (!policyChanged) decision_.ComputeAuthorizations();
  }

  const bool authorized = decision_.CheckAuthorization();
  const ClientIdentity who = decision_.Identity();
  std::shared_ptr<model::AccessTrustScoreInfo> trust;
  if (deps_->trustScores != nullptr) {
    trust = GetTrustScores(c, who, *deps_->trustScores, deps_->now);
  }
  if (authorized) {
    log::Info("PROXY [{}] PCTRL authorized", id);
    if (deps_->accessEvents != nullptr) {
      deps_->accessEvents->EventAuth(deps_->events, &c, who, c.PolicyAuthMsg(), nullptr, trust);
    }
    return false;
  }
  log::Info("PROXY [{}] PCTRL unauthorized", id);
  if (deps_->accessEvents != nullptr) {
    deps_->accessEvents->EventUnauth(deps_->events, &c, who, c.PolicyAuthMsg(), nullptr, trust);
  }
  if (!c.PolicyEnabled()) {
    log::Info("PROXY [{}] PCTRL permissive, not blocking", id);
    return false;
  }
  log::Info("PROXY [{}] PCTRL policy change requires blocking existing connection from {}", id,
            client);
  if (auto st = c.Close(); !st) {
    log::Warn("PROXY [{}] PCTRL closed OZKc {} with err {}", id, client, st.error().message());
  } else {
    log::Info("PROXY [{}] PCTRL closed OZKc {}", id, client);
  }
  return true;
}

void PeriodicAuth::Periodic() {
  OZKConn& c = *conn_;
  const ClientIdentity who = decision_.Identity();
  std::shared_ptr<model::AccessTrustScoreInfo> trust;
  if (deps_->trustScores != nullptr) {
    trust = GetTrustScores(c, who, *deps_->trustScores, deps_->now);
  }
  if (deps_->accessEvents == nullptr) return;
  const std::string msg = c.PolicyAuthMsg();
  const std::string reason = "Since " + StartText() + ": PERIODIC " + msg;
  if (c.PolicyAuthorized()) {
    if (!msg.starts_with(kNoCertRequired)) {
      deps_->accessEvents->EventAuth(deps_->events, &c, who, reason, nullptr, trust);
    }
  } else {
    deps_->accessEvents->EventUnauth(deps_->events, &c, who, reason, nullptr, trust);
  }
}

base::Task<void> PeriodicAuth::Run(base::Queue<bool>* stop) {
  if (deps_->events == nullptr || !conn_ || stop == nullptr) {
    log::Error("PROXY invalid nil arg");
    co_return;
  }
  auto nextPoll = steadyStart_ + kRecheckInterval;
  auto nextPeriodic = steadyStart_ + kPeriodicEventInterval;
  // One timer for whichever comes first: most connections end before either.
  for (;;) {
    const auto now = base::SteadyNow(deps_->clock);
    base::RecvCase<bool> stopped(*stop);
    base::After next(std::min(nextPoll, nextPeriodic) - now, deps_->clock);
    if (co_await base::Select(stopped, next) == 0) co_return;
    const auto woke = base::SteadyNow(deps_->clock);
    if (woke >= nextPoll) {
      nextPoll += kRecheckInterval;
      if (Poll()) co_return;
    }
    if (woke >= nextPeriodic) {
      nextPeriodic += kPeriodicEventInterval;
      Periodic();
    }
  }
}

base::Task<void> ozkServerPeriodicAuthEvent(std::shared_ptr<OZKConn> conn, ConnDecision* decision,
                                            RecheckDeps deps, base::Queue<bool>* stop) {
  if (decision == nullptr || !conn) {
    log::Error("PROXY invalid nil arg");
    co_return;
  }
  PeriodicAuth task(std::move(conn), *decision, std::move(deps));
  co_await task.Run(stop);
}

struct DeferredRecheck::State {
  using Queue = DeadlineQueue<State>;

  // Empty without a decision or a connection, and once halted; in the state itself, not a
  // block of its own.
  std::optional<PeriodicAuth> auth;
  std::chrono::steady_clock::time_point nextPoll;
  // The queue of the relay's io context and clock, which holds the state while it waits.
  Queue* queue = nullptr;
  // The relay's strand, where its executor is not its context's own (on which the queue calls):
  // the looks go there. Absent for a connection run on a context's own thread, the usual case.
  std::unique_ptr<boost::asio::any_io_executor> strand;
  uint32_t queueSlot = Queue::kIdle;
  // Periodic repeats made so far: the next is due that many intervals after the first. A count
  // beside the queue's slot where a time would take a word more of every idle relay's state.
  uint32_t periodics = 0;

  // Read only while auth is there: a state is queued or fired only then.
  std::chrono::steady_clock::time_point NextPeriodic() const {
    return auth->SteadyStart() + (periodics + 1) * kPeriodicEventInterval;
  }
  std::chrono::steady_clock::time_point DueAt() const { return std::min(nextPoll, NextPeriodic()); }

  static void Due(std::shared_ptr<State> st) {
    if (st->strand) {
      boost::asio::post(*st->strand, [st]() { Fire(st); });
      return;
    }
    Fire(st);
  }

  static void Fire(const std::shared_ptr<State>& st) {
    // Halted meanwhile (a look already on its way to the strand when the relay ended).
    if (!st->auth) return;
    const auto woke = base::SteadyNow(st->auth->Clock());
    if (woke >= st->nextPoll) {
      st->nextPoll += kRecheckInterval;
      // A look that closed the connection may have halted the state as well.
      if (st->auth->Poll() || !st->auth) return;
    }
    if (woke >= st->NextPeriodic()) {
      ++st->periodics;
      st->auth->Periodic();
      if (!st->auth) return;
    }
    st->queue->Push(st);
  }
};

DeferredRecheck::DeferredRecheck(boost::asio::any_io_executor ex, std::shared_ptr<OZKConn> conn,
                                 ConnDecision* decision, RecheckDeps deps)
    : DeferredRecheck(std::move(ex), std::move(conn), decision,
                      std::make_shared<const RecheckDeps>(std::move(deps))) {}

DeferredRecheck::DeferredRecheck(boost::asio::any_io_executor ex, std::shared_ptr<OZKConn> conn,
                                 ConnDecision* decision, std::shared_ptr<const RecheckDeps> deps)
    : st_(std::make_shared<State>()) {
  if (decision == nullptr || !conn) {
    log::Error("PROXY invalid nil arg");
    return;
  }
  st_->auth.emplace(std::move(conn), *decision, std::move(deps));
  st_->queue = &State::Queue::For(ex, st_->auth->Clock());
  if (ex != st_->queue->executor()) {
    st_->strand = std::make_unique<boost::asio::any_io_executor>(std::move(ex));
  }
}

DeferredRecheck::~DeferredRecheck() { halt(); }

DeferredRecheck& DeferredRecheck::operator=(DeferredRecheck&& o) noexcept {
  if (this != &o) {
    halt();
    st_ = std::move(o.st_);
  }
  return *this;
}

void DeferredRecheck::halt() {
  if (!st_) return;
  if (st_->queue != nullptr) st_->queue->Remove(*st_);
  // The state may outlive this object in a look on its way to the strand; the decision it
  // refers to does not.
  st_->auth.reset();
}

void DeferredRecheck::Start() {
  if (!st_ || !st_->auth) return;
  const auto start = st_->auth->SteadyStart();
  st_->nextPoll = start + kRecheckInterval;
  st_->periodics = 0;
  st_->queue->Push(st_);
}

base::Task<void> DeferredRecheck::Stop() {
  halt();
  co_return;
}

}  // namespace tollgate::proxy
