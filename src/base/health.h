// A health component's answer and the one-operation interface through which each subsystem
// supplies its component to the agent's health endpoint. It sits here so that the subsystems
// providing components need not depend on the agent.
#pragma once

#include <optional>
#include <string>

#include "base/gotime.h"
#include "base/record.h"

namespace tollgate::base::health {

inline constexpr const char* kStatusUp = "up";
inline constexpr const char* kStatusDown = "down";
inline constexpr const char* kStatusUnhealthy = "unhealthy";

struct Component {
  std::string Status;  // "up", "down" or "unhealthy"
  Time Timestamp;      // written in the host's local zone
  RawJSON Info;        // a component-specific object; null when empty

  // The JSON text, or "unable to parse component: <error>".
  std::string String() const;
  // The JSON text; empty when it cannot be made.
  std::string JSON() const;
};

// Safe to call from several tasks at once; nothing means the component is left out.
class Getter {
 public:
  virtual ~Getter() = default;
  virtual std::optional<Component> Get() const = 0;
};

// `t` shown in the host's local zone at that instant (UTC when the zone is UTC).
Time InLocalZone(const Time& t);

}  // namespace tollgate::base::health
