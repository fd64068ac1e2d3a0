// The agent's main loop: once start-up has started every long-running task, it decides when the
// access proxy may start listening, forwards Stavik's resynchronisation requests to topology and
// logs a heartbeat when nothing has happened for a while.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/interception.h"
#include "base/queue.h"
#include "base/task.h"

namespace tollgate::agent {

using namespace std::chrono_literals;

// A one-shot timer whose expiry is a value on a queue, so that the loop can wait on it together
// with its queues.
class LoopTimer {
 public:
  virtual ~LoopTimer() = default;
  // Arms the timer to deliver one value after `d`. An earlier arming and a value not yet taken
  // are dropped.
  virtual void Reset(std::chrono::nanoseconds d) = 0;
  // Disarms the timer and drops a value not yet taken.
  virtual void Stop() = 0;
  virtual base::Queue<bool>& Fired() = 0;
};

// Makes the loop's timers; `name` is "proxy_enable" or "heartbeat".
using LoopTimerFactory = std::function<std::unique_ptr<LoopTimer>(std::string_view name)>;

// Timers on the steady clock whose expiries run on `ex`.
LoopTimerFactory SteadyLoopTimers(boost::asio::any_io_executor ex);

struct MainLoopOptions {
  // Lets the proxy listen when neither Stavik's first transaction nor the third connection try
  // has done so by then.
  std::chrono::nanoseconds proxy_enable = 420s;
  // Idle time after which the loop logs "main heartbeat".
  std::chrono::nanoseconds heartbeat = 900s;
};

struct MainLoopQueues {
  // Status words from the Stavik link (unbuffered); the loop is its only reader.
  base::Queue<std::string>* status = nullptr;
  // Topology's control queue (unbuffered). Start-up closes it when the topology task ends, and
  // leaves it null when topology never started: a "Resync" then goes nowhere instead of waiting
  // for ever for a reader.
  base::Queue<std::string>* topology_control = nullptr;
  // Capacity 1: receives exactly one value in the life of the process; the access proxy waits
  // on it before it listens.
  base::Queue<bool>* enable_listen = nullptr;
};

class MainLoop {
 public:
  // Arms the proxy-enable timer, so make the loop where start-up arms it: after the Stavik link,
  // the rotator and topology have started.
  MainLoop(MainLoopQueues queues, Interception& interception, MainLoopOptions options,
           const LoopTimerFactory& timers);
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Arms the idle timer and serves status words and timers. Returns only when the status queue
  // is closed, which the running agent never does.
  base::Task<void> Run();

 private:
  base::Task<void> onStatus(const std::string& word);
  base::Task<void> onProxyTimer();
  // Installs interception when none is, and lets the proxy listen.
  base::Task<void> enableProxy();

  MainLoopQueues queues_;
  Interception& interception_;
  MainLoopOptions options_;
  std::unique_ptr<LoopTimer> proxy_timer_;
  std::unique_ptr<LoopTimer> idle_timer_;
  bool proxy_enabled_ = false;
};

}  // namespace tollgate::agent
