/*
 * Counts infractions per name and moves a name from the suspects to the inmates when it reaches
 * the limit. Both tables are guarded by mu_, and methods ending in "Locked" expect the caller to
 * hold it. A name is in at most one of the tables once the lock is free. Calls to the Action are
 * posted to worker_, while each sentence is timed by a coroutine on ex_.
 */
#include "netfilter/jail.h"

#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"

namespace tollgate::netfilter {

namespace log = base::log;

std::shared_ptr<Jail> Jail::Make(boost::asio::any_io_executor ex,
                                 std::chrono::nanoseconds sentence_time,
                                 std::shared_ptr<Action> action, base::ManualClock* clock,
                                 size_t max_suspects) {
  // The jail must be owned by a shared_ptr, since shared_from_this() throws otherwise; posted
  // actions and sentence timers rely on it.
  return std::make_shared<Jail>(Passkey{}, std::move(ex), sentence_time, std::move(action), clock,
                                max_suspects);
}

// A bound of 0 is raised to 1, because Infraction would otherwise take the front of an empty list
// when evicting.
Jail::Jail(Passkey, boost::asio::any_io_executor ex, std::chrono::nanoseconds sentence_time,
           std::shared_ptr<Action> action, base::ManualClock* clock, size_t max_suspects)
    : ex_(std::move(ex)),
      clock_(clock),
      sentenceTime(sentence_time),
      action_(std::move(action)),
      maxSuspects_(max_suspects == 0 ? 1 : max_suspects) {}

// A sentence of zero would forget every suspect at once; then infractions are never forgotten.
bool Jail::expired(const actor& a, Clock::time_point now) const {
  return sentenceTime > std::chrono::nanoseconds::zero() && now - a.lastInfraction >= sentenceTime;
}

// suspectAge is ordered by last infraction, so the first suspect that has not expired ends the
// search.
void Jail::forgetExpiredLocked(Clock::time_point now) {
  while (!suspectAge.empty()) {
    auto it = suspectDict.find(suspectAge.front());
    if (!expired(it->second, now)) break;
    suspectDict.erase(it);
    suspectAge.pop_front();
  }
}

void Jail::removeSuspectLocked(const std::string& name) {
  auto it = suspectDict.find(name);
  if (it == suspectDict.end()) return;
  // The list position is stored in the map entry, so the list node has to be erased first.
  suspectAge.erase(it->second.age);
  suspectDict.erase(it);
}

// One lock guards both tables, so two first infractions of a name arriving together count twice
// and an infraction can never slip in between the count reaching the limit and the imprisonment.
base::Status Jail::Infraction(const std::string& name, const Rule& rule) {
  log::Info("The badactor Infraction for {}", name);
  std::lock_guard lock(mu_);
  if (jailRecordDict.contains(name)) return base::Failf("actor [{}] is jailed", name);
  log::Info("badactor apply");
  const auto now = base::SteadyNow(clock_);
  // Expiry comes before the lookup so that a stale count for this very name starts again from
  // zero, and before the size check so that no live suspect is evicted while expired ones fill the
  // table.
  forgetExpiredLocked(now);
  auto it = suspectDict.find(name);
  if (it == suspectDict.end()) {
    if (suspectDict.size() >= maxSuspects_) {
      // Copied because the list node holding the name is about to be erased.
      const std::string oldest = suspectAge.front();
      removeSuspectLocked(oldest);
    }
    suspectAge.push_back(name);
    it = suspectDict.emplace(name, actor{name, 0, now, std::prev(suspectAge.end())}).first;
  } else {
    // Splicing moves the node to the fresh end and keeps the stored iterator valid.
    suspectAge.splice(suspectAge.end(), suspectAge, it->second.age);
  }
  actor& suspect = it->second;
  suspect.infractionCount++;
  suspect.lastInfraction = now;
  // The count has already been raised, so a limit of 10 jails at the tenth infraction, and limits
  // of 1, 0 or -5 at the first. That call still returns success; only later ones get the error.
  if (suspect.infractionCount >= rule.InfractionLimit) {
    log::Info("badactor exceeded infractioncount");
    imprisonLocked(name);
    removeSuspectLocked(name);
  }
  return {};
}

base::Status Jail::NotInfraction(const std::string& name, const Rule&) {
  std::lock_guard lock(mu_);
  if (jailRecordDict.contains(name)) return base::Failf("actor [{}] is jailed", name);
  log::Info("badactor apply");
  removeSuspectLocked(name);
  return {};
}

void Jail::imprisonLocked(const std::string& name) {
  log::Info("badactor: Imprison");
  const auto release_at = base::SteadyNow(clock_) + sentenceTime;
  if (!jailRecordDict.try_emplace(name, release_at).second) return;
  if (action_) {
    log::Info("badactor:action");
    // The captured self keeps the jail alive until the action has run. The action's status is
    // dropped.
    worker_.Post(
        [self = shared_from_this(), name] { (void)self->action_->WhenJailed(name, *self); });
  }
  serveSentence(name, release_at);
}

void Jail::serveSentence(const std::string& name, Clock::time_point release_at) {
  // The lambda captures nothing and takes parameters instead: those are copied into the coroutine
  // frame, while captures would vanish with the temporary lambda at the first suspension.
  base::Spawn(ex_, "jail sentence " + name,
              [](std::shared_ptr<Jail> self, std::string name,
                 Clock::time_point release_at) -> base::Task<void> {
                co_await base::Sleep(self->sentenceTime, self->clock_);
                std::lock_guard lock(self->mu_);
                // Released early and jailed again: that later sentence has its own timer.
                auto it = self->jailRecordDict.find(name);
                // With 150ms sentences starting at 0 and 100ms, the first timer wakes at 150ms,
                // finds a release time of 250ms and leaves the inmate alone.
                if (it != self->jailRecordDict.end() && it->second == release_at) {
                  self->releaseLocked(name);
                }
              }(shared_from_this(), name, release_at));
}

void Jail::releaseLocked(const std::string& name) {
  // Whichever of the timer and Release comes first erases the record, so WhenReleased is posted
  // once per sentence.
  if (jailRecordDict.erase(name) == 0) return;
  if (action_) {
    worker_.Post(
        [self = shared_from_this(), name] { (void)self->action_->WhenReleased(name, *self); });
  }
}

void Jail::Release(const std::string& name) {
  std::lock_guard lock(mu_);
  releaseLocked(name);
}

bool Jail::IsJailed(const std::string& name) const {
  std::lock_guard lock(mu_);
  return jailRecordDict.contains(name);
}

bool Jail::HasInfraction(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = suspectDict.find(name);
  // Expired suspects are purged only by Infraction, so one may still be in the table and has to be
  // ruled out here.
  return it != suspectDict.end() && !expired(it->second, base::SteadyNow(clock_));
}

std::vector<std::string> Jail::JailInmates() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, release_at] : jailRecordDict) names.push_back(name);
  return names;
}

std::vector<std::string> Jail::GetSuspects() const {
  std::lock_guard lock(mu_);
  const auto now = base::SteadyNow(clock_);
  std::vector<std::string> names;
  for (const auto& [name, suspect] : suspectDict) {
    if (!expired(suspect, now)) names.push_back(name);
  }
  return names;
}

void Jail::RemoveSuspect(const std::string& name) {
  std::lock_guard lock(mu_);
  removeSuspectLocked(name);
}

}  // namespace tollgate::netfilter
