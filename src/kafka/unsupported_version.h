// The relay's own answer to a Produce or Fetch request of a version above the highest checked
// one on an enforcing connection: every partition the request names refused with
// UNSUPPORTED_VERSION (35), in the layout of the request's version. Such a request cannot be
// judged, so it must not reach the broker; answered instead of closed, the client reports the
// refusal rather than reconnecting over and over.
//
// The broker gets an ApiVersions request under the same correlation ID in its place: its answer
// takes the refused request's turn among the broker's answers, and the relay hands the client
// the refusal instead of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kafka/wire.h"

namespace tollgate::kafka {

struct UnsupportedVersionAnswer {
  // The client's answer; null for a request that gets none (a Produce without acks).
  SharedBuffer answer;
  // What goes to the broker in the request's place; null with `answer`.
  SharedBuffer standIn;
};

// For a request frame (size prefix included) of Produce versions 3 to 13 or Fetch versions 3 to
// 17; none for any other frame, one that does not read as such a request, and one whose answer
// would take more than about twice its size (no Fetch request does).
std::optional<UnsupportedVersionAnswer> AnswerUnsupportedVersion(std::span<const uint8_t> frame);

}  // namespace tollgate::kafka
