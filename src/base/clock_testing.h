// Running an io_context against a hand-held clock.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>

#include "base/blocking.h"
#include "base/queue.h"

namespace tollgate::base::testing {

// Runs `io` until `done()`. Ready work runs first; once nothing is ready, time jumps to the next
// armed timer, so periods pass as fast as the code under test allows and always in order. Work
// finishing on other threads (the blocking pool) is waited for, as an event, not timed. False
// when `done()` never came true (a hang, bounded by `give_up` of real time).
template <class Done>
bool RunSimulated(boost::asio::io_context& io, ManualClock& clock, Done done,
                  std::chrono::steady_clock::duration give_up = std::chrono::seconds(60)) {
  const auto limit = std::chrono::steady_clock::now() + give_up;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    if (io.stopped()) io.restart();
    if (io.poll() > 0) continue;
    if (done()) break;
    // Time moves only once the blocking work started from here has come back.
    if (PendingBlockingWork(io) == 0 && clock.AdvanceToNext()) continue;
    // Nothing ready and nothing due: an event from another thread must come first.
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs `io` for `d` of the clock's time: every timer due by then fires, in order, and the clock
// ends exactly `d` on. Blocking work is waited for as in RunSimulated.
inline void RunSimulatedFor(boost::asio::io_context& io, ManualClock& clock,
                            ManualClock::duration d) {
  const auto end = clock.Now() + d;
  for (;;) {
    if (io.stopped()) io.restart();
    if (io.poll() > 0) continue;
    if (PendingBlockingWork(io) > 0) {
      io.run_one_for(std::chrono::milliseconds(20));
      continue;
    }
    if (clock.NextIn() <= end - clock.Now()) {
      clock.AdvanceToNext();
      continue;
    }
    clock.Advance(end - clock.Now());
    return;
  }
}

}  // namespace tollgate::base::testing
