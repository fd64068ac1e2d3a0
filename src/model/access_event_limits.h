// The limits every access event goes through, whoever reports it: a key that holds back a repeat
// of the same access for a while, and one credit pool. The access proxy owns both; the service
// tunnels' events draw on the same ones, so a busy tunnel and a busy proxy share one budget.
#pragma once

#include <chrono>
#include <string>

#include "model/messages.h"

namespace tollgate::model {

class AccessEventLimits {
 public:
  virtual ~AccessEventLimits() = default;
  // Whether repeats are held back at all.
  virtual bool KeyLimiting() const = 0;
  // The key of one access: the action, an extra text and the record's parts.
  virtual std::string AccessEventKey(const std::string& action, const std::string& extra,
                                     const ServiceAccessInfo& record) const = 0;
  // False for an empty key; true when the key is unknown or its expiry has passed.
  virtual bool accessEventExpired(const std::string& key) const = 0;
  virtual void accessEventRecord(const std::string& key,
                                 std::chrono::system_clock::time_point expiry) = 0;
  // One credit; false when none is left.
  virtual bool consumeAccessEventsCredit() = 0;
};

}  // namespace tollgate::model
