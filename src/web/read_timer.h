// The deadline of a server's reads from its client, one per connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "proxy/conn.h"

namespace tollgate::web {

// Ends the connection's reads once a wait for the client outlasted its limit: the quiet time
// before a request, the time its head takes to arrive whole, a pause in its body. Requests on a
// busy connection come far quicker than that: one timer runs per connection and, when it comes
// due, looks at when the present wait's limit runs out, so that a wait costs a clock reading
// rather than a timer set and cancelled (whose cancelled wait is one more handler to run). Only a
// wait whose limit runs out before the timer comes due sets it anew.
class ReadTimer {
 public:
  ReadTimer(const boost::asio::any_io_executor& ex, proxy::ConnPtr conn)
      : state_(std::make_shared<State>(ex, std::move(conn))) {}
  ~ReadTimer() {
    state_->waiting = false;
    state_->timer.cancel();
  }
  ReadTimer(const ReadTimer&) = delete;
  ReadTimer& operator=(const ReadTimer&) = delete;

  // A wait begins that may last `limit`; none when it is zero or less.
  void Arm(std::chrono::nanoseconds limit) {
    if (limit <= std::chrono::nanoseconds::zero()) {
      state_->waiting = false;
      return;
    }
    state_->waiting = true;
    state_->due = Clock::now() + limit;
    if (!state_->running || state_->due < state_->scheduled) Run(state_);
  }
  void Disarm() { state_->waiting = false; }

 private:
  using Clock = boost::asio::steady_timer::clock_type;
  struct State {
    State(const boost::asio::any_io_executor& ex, proxy::ConnPtr c)
        : timer(ex), conn(std::move(c)) {}
    boost::asio::steady_timer timer;
    proxy::ConnPtr conn;
    Clock::time_point due;        // the present wait's end
    Clock::time_point scheduled;  // when the timer comes due
    uint64_t runs = 0;            // tells a wait that a nearer one replaced
    bool waiting = false;
    bool running = false;
  };

  static void Run(const std::shared_ptr<State>& state) {
    const uint64_t run = ++state->runs;
    state->running = true;
    state->scheduled = state->due;
    state->timer.expires_at(state->due);
    state->timer.async_wait([state, run](const boost::system::error_code& ec) {
      if (run != state->runs) return;
      state->running = false;
      if (ec || !state->waiting) return;
      if (Clock::now() >= state->due) {
        state->conn->Cancel();
      } else {
        Run(state);
      }
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace tollgate::web
