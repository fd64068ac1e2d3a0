// Drives the packet-filter library against the real iptables, ipset and ip of the network
// namespace it runs in, for the e2e suite:
//   netfilter_driver start-net DIR
//   netfilter_driver stop-net
//   netfilter_driver breaker ADDRESS FAILURES OPEN_MS
//   netfilter_driver jail ADDRESS INFRACTIONS LIMIT SENTENCE_MS
// Markers for the test are printed on standard output as lines starting with "@ "; the library's
// log goes to standard output too.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "common/driver_main.h"
#include "netfilter/breaker.h"
#include "netfilter/hostnet.h"
#include "netfilter/ipset.h"
#include "netfilter/iptables.h"
#include "netfilter/jail.h"

namespace tollgate::drivers::netfilter_driver {

namespace {

namespace log = tollgate::base::log;
namespace base = tollgate::base;
namespace nf = tollgate::netfilter;
using namespace std::chrono_literals;

// Flushes after each marker, since stdout to a pipe is fully buffered and a waiting test would
// otherwise not see the line until much later.
void mark(const std::string& text) {
  std::printf("@ %s\n", text.c_str());
  std::fflush(stdout);
}

// Closes the log before the final flush and hands the status back unchanged, so that Main can end
// a command with one return.
int finish(int status) {
  log::Global().Close();
  std::fflush(stdout);
  return status;
}

// Status 2 sets a bad command line apart from a command that ran and failed, which gives 1.
int usage() {
  std::fprintf(stderr,
               "usage: netfilter_driver start-net DIR | stop-net | breaker ADDRESS FAILURES "
               "OPEN_MS | jail ADDRESS INFRACTIONS LIMIT SENTENCE_MS\n");
  return 2;
}

// Polls `done` until it holds or `limit` has passed.
template <class F>
base::Task<bool> waitFor(F done, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right when the wall clock is changed. The condition is tested
  // before the deadline, so one that already holds succeeds even with a zero limit, and one that
  // comes true during the last sleep still counts.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await base::Sleep(20ms);
  }
  co_return true;
}

// Runs task on a fresh runtime and returns the status it sets.
int runTask(std::function<base::Task<int>(base::Runtime&)> make) {
  base::Runtime rt(2);
  // Stays a failure unless the coroutine below gets as far as assigning its own result.
  int status = 1;
  // Named, so that the captures outlive the coroutine.
  auto body = [&]() -> base::Task<void> {
    status = co_await make(rt);
    // Lets rt.Run() below return; status is read only after that.
    rt.Stop();
  };
  base::Spawn(rt.executor(), "driver", body());
  rt.Run();
  return status;
}

// Reports the failures one after another, then waits for the circuit to close by itself. The limit
// leaves room for a slow machine: OPEN_MS 1000 gives 3 * 1000 + 5000 = 8000 ms.
int breaker(const std::string& address, int failures, std::chrono::milliseconds open) {
  return runTask([=](base::Runtime& rt) -> base::Task<int> {
    nf::Config config;
    config.OpenDuration = open;
    auto made = co_await nf::Breaker::NewBreaker(rt.executor(), config);
    if (!made.status) {
      mark("breaker failed: " + made.status.error().message());
      co_return 1;
    }
    auto b = made.breaker;
    for (int i = 1; i <= failures; ++i) {
      auto r = co_await b->Failed(address);
      if (!r) {
        mark("failure error: " + r.error().message());
        co_return 1;
      }
      mark(fmt::format("failure {} open={}", i, *r));
    }
    // Too few failures to open the circuit is a normal end with status 0; the test tells it by the
    // missing "circuit open" marker.
    if (!b->IsOpen(address)) co_return 0;
    mark("circuit open");
    const bool closed = co_await waitFor([&] { return !b->IsOpen(address); }, open * 3 + 5s);
    mark(closed ? "circuit closed" : "circuit still open");
    co_return closed ? 0 : 1;
  });
}

// What the access proxy does with its jail: drop the jailed addresses' packets.
class PunishmentAction : public nf::Action {
 public:
  // Sets jailed_ only when the address really went into the set, so the waiting command does not
  // take a failed ipset call for a working block.
  base::Status WhenJailed(const std::string& name, nf::Jail&) override {
    log::Info("{} is a badactor and is about to be jailed", name);
    auto r = nf::DefaultManager().Add("ORWICKJAIL", name);
    jailed_ = r.ok();
    return r.status;
  }
  base::Status WhenReleased(const std::string& name, nf::Jail&) override {
    log::Info("{} is a badactor and is about to be released", name);
    auto r = nf::DefaultManager().Del("ORWICKJAIL", name);
    released_ = r.ok();
    return r.status;
  }
  // Atomic because the jail's callbacks write these flags while the command's coroutine polls
  // them, possibly on another thread.
  std::atomic<bool> jailed_ = false;
  std::atomic<bool> released_ = false;
};

int jail(const std::string& address, int infractions, int64_t limit,
         std::chrono::milliseconds sentence) {
  // The set has to exist before the rule, because iptables refuses a --match-set that names an
  // unknown set.
  if (auto r = nf::DefaultManager().Create("ORWICKJAIL", "hash:ip"); !r.ok()) {
    mark("ipset create failed: " + r.error().message());
    return 1;
  }
  // Put in once at the head of ORWICK_INPUT, a chain that must already exist. Jailing and
  // releasing then change only the set's members, never the rule.
  auto rule = nf::DefaultIPTBL().Do({"-t", "filter", "-I", "ORWICK_INPUT", "-p", "tcp", "-m", "set",
                                     "--match-set", "ORWICKJAIL", "src", "-j", "DROP"});
  if (!rule.ok()) {
    mark("jail rule failed: " + rule.output);
    return 1;
  }
  return runTask([=](base::Runtime& rt) -> base::Task<int> {
    auto action = std::make_shared<PunishmentAction>();
    auto j = nf::Jail::Make(rt.executor(), sentence, action);
    const nf::Rule rule{"You have failed to handshake properly too many times", limit};
    for (int i = 1; i <= infractions; ++i) {
      // A refused infraction is printed and the loop goes on, so the test sees an answer for every
      // attempt.
      auto st = j->Infraction(address, rule);
      mark(fmt::format("infraction {} {}", i, st ? "counted" : st.error().message()));
    }
    if (!j->IsJailed(address)) co_return 0;
    // The jail may list the address before the action has run, so this waits for the ipset entry
    // itself.
    if (!co_await waitFor([&] { return action->jailed_.load(); }, 5s)) co_return 1;
    mark("jailed");
    // Release needs both the end of the sentence in the jail and the entry's removal from the set.
    // A sentence of 2000 ms allows 3 * 2000 + 5000 = 11000 ms.
    const bool released = co_await waitFor(
        [&] { return !j->IsJailed(address) && action->released_.load(); }, sentence * 3 + 5s);
    mark(released ? "released" : "still jailed");
    co_return released ? 0 : 1;
  });
}

}  // namespace

// Picks the command by name and exact argument count; a known name with the wrong count falls
// through to the usage text.
int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  if (cmd == "stop-net" && args.size() == 1) {
    log::Info("about to reset network configuration");
    nf::StopNet(nf::NetOptions());
    log::Info("network configuration reset done");
    return finish(0);
  }
  if (cmd == "start-net" && args.size() == 2) {
    nf::NetOptions options;
    options.log_dir = args[1];
    if (auto st = nf::StartNet(options); !st) {
      log::Error("network configuration failed: {}", st.error());
      return finish(1);
    }
    return finish(0);
  }
  if (cmd == "breaker" && args.size() == 4) {
    return finish(breaker(args[1], std::atoi(args[2].c_str()),
                          std::chrono::milliseconds(std::atoi(args[3].c_str()))));
  }
  if (cmd == "jail" && args.size() == 5) {
    return finish(jail(args[1], std::atoi(args[2].c_str()), std::atoll(args[3].c_str()),
                       std::chrono::milliseconds(std::atoi(args[4].c_str()))));
  }
  return usage();
}

// Initialising this constant registers Main under the driver's name before it can be looked up.
const bool registered = RegisterDriver("netfilter_driver", &Main);

}  // namespace tollgate::drivers::netfilter_driver
