// The bad-actor jail: infractions are counted per actor name and, when an actor reaches a rule's
// limit, it is imprisoned for a fixed sentence. An Action is told when an actor is jailed and
// when it is released; the jail itself knows nothing of the packet filter.
//
// Infractions come from proxy connection coroutines, so the jail never runs an action under its
// lock or on the caller's thread: actions run one at a time, in order, on a serialised worker on
// the blocking pool (so a release never overtakes the jailing it undoes).
//
// Suspects come from outside (any address that fails a handshake), so their table is bounded:
// a suspect whose last infraction is a sentence time old is forgotten, and when the table is
// full the suspect with the oldest infraction makes room for a new one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "netfilter/serial.h"

namespace tollgate::netfilter {

struct Rule {
  std::string Message;
  int64_t InfractionLimit = 0;
};

class Jail;

class Action {
 public:
  virtual ~Action() = default;
  virtual base::Status WhenJailed(const std::string& name, Jail& jail) = 0;
  virtual base::Status WhenReleased(const std::string& name, Jail& jail) = 0;
};

inline constexpr size_t kMaxSuspects = 65536;

class Jail : public std::enable_shared_from_this<Jail> {
 public:
  // Sentences are served on ex, timed by `clock` (nullptr: the steady clock); action may be
  // absent. At most `max_suspects` (at least 1) actors are suspects at once.
  static std::shared_ptr<Jail> Make(boost::asio::any_io_executor ex,
                                    std::chrono::nanoseconds sentence_time,
                                    std::shared_ptr<Action> action,
                                    base::ManualClock* clock = nullptr,
                                    size_t max_suspects = kMaxSuspects);

  // Counts one infraction; "actor [name] is jailed" for an inmate.
  base::Status Infraction(const std::string& name, const Rule& rule);
  // Forgets the actor's infractions; the same error for an inmate.
  base::Status NotInfraction(const std::string& name, const Rule& rule);
  bool IsJailed(const std::string& name) const;
  bool HasInfraction(const std::string& name) const;
  std::vector<std::string> JailInmates() const;
  std::vector<std::string> GetSuspects() const;
  // Releases an inmate before its sentence ends; nothing for other names.
  void Release(const std::string& name);
  void RemoveSuspect(const std::string& name);

 private:
  struct Passkey {};

 public:
  Jail(Passkey, boost::asio::any_io_executor ex, std::chrono::nanoseconds sentence_time,
       std::shared_ptr<Action> action, base::ManualClock* clock, size_t max_suspects);

 private:
  using Clock = std::chrono::steady_clock;

  struct actor {
    std::string name;
    int64_t infractionCount = 0;
    Clock::time_point lastInfraction;
    std::list<std::string>::iterator age;  // its place in suspectAge
  };

  bool expired(const actor& a, Clock::time_point now) const;
  // Drops the suspects whose last infraction is a sentence time old.
  void forgetExpiredLocked(Clock::time_point now);
  void removeSuspectLocked(const std::string& name);
  void imprisonLocked(const std::string& name);
  void releaseLocked(const std::string& name);
  void serveSentence(const std::string& name, Clock::time_point release_at);

  boost::asio::any_io_executor ex_;
  base::ManualClock* const clock_;
  const std::chrono::nanoseconds sentenceTime;
  const std::shared_ptr<Action> action_;
  const size_t maxSuspects_;
  SerialWorker worker_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, actor> suspectDict;
  // Suspect names, oldest last infraction first.
  std::list<std::string> suspectAge;
  std::unordered_map<std::string, Clock::time_point> jailRecordDict;  // release times
};

}  // namespace tollgate::netfilter
