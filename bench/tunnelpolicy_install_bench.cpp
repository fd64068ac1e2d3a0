// Installing tunnel policies and placing devices against the real iptables-restore and ipset,
// inside a network namespace of the benchmark's own (it needs root; without it the stand-in
// kernel of the unit tests answers and only the agent's own share is measured). Program runs are
// counted beside the time.
//
// Goals, each printed as RATIO budget / measured time (1 or more meets it), the last line being
// the install figure:
//   tunnel_policy_reinstall_1000_with_100: reinstalling a 1,000-rule policy with 100 others
//       installed, 1 s;
//   tunnel_policy_place_10000_devices: placing 10,000 devices, 10 s;
//   tunnel_policy_install_1000: installing a policy of 1,000 compiled rules, 1 s.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/exec.h"
#include "base/log.h"
#include "base/runtime.h"
#include "model/messages.h"
#include "model/stores.h"
#include "netfilter/ipset.h"
#include "netfilter/iptables.h"
#include "tunnelpolicy/kernel_testing.h"
#include "tunnelpolicy/store.h"

namespace {

namespace base = tollgate::base;
namespace model = tollgate::model;
namespace nf = tollgate::netfilter;
namespace tp = tollgate::tunnelpolicy;
using Clock = std::chrono::steady_clock;

// Wraps another runner and counts each command before passing it on, so failed commands count too.
// The counter is atomic because commands may come from the threads of the runtime that install
// starts.
class CountingRunner : public base::Runner {
 public:
  explicit CountingRunner(std::shared_ptr<base::Runner> inner) : inner_(std::move(inner)) {}
  base::Result<base::CommandOutput> Run(const base::Command& cmd) override {
    ++runs;
    return inner_->Run(cmd);
  }
  std::atomic<int> runs{0};

 private:
  std::shared_ptr<base::Runner> inner_;
};

// Answers commands from an in-memory kernel instead of starting programs, so the store runs the
// same code with or without root.
class KernelRunner : public base::Runner {
 public:
  base::Result<base::CommandOutput> Run(const base::Command& cmd) override {
    return kernel.Answer(cmd);
  }
  tp::testing::FakeKernel kernel;
};

// One block whose allow list compiles to `rules` rows in all (the fixed rows included).
std::string bigSpec(int rules, int port) {
  std::string cidrs;
  for (int i = 0; i < rules - 23; ++i) {
    cidrs += fmt::format("{}\"10.{}.{}.0/24\"", i ? "," : "", 1 + i / 256, i % 256);
  }
  // Doubled braces are fmt's escape for a literal brace; only the single {} pairs are filled in.
  // The line break inside the raw string is plain JSON whitespace.
  return fmt::format(R"({{"Spec":{{"access":[{{"roles":["eng"],"rules":{{"l4_access":{{"allow":[
      {{"cidrs":[{}],"protocols":["tcp"],"ports":["{}"]}}]}}}}}}]}}}})",
                     cidrs, port);
}

// The role differs for every n, while the range repeats after 256 policies; the 100 made here all
// get different ranges.
std::string smallSpec(int n) {
  return fmt::format(R"({{"Spec":{{"access":[{{"roles":["r{}"],"rules":{{"l4_access":{{"allow":[
      {{"cidrs":["10.200.{}.0/24"],"protocols":["tcp","udp"],"ports":["53","443"]}}]}}}}}}]}}}})",
                     n, n % 256);
}

void put(model::secpolicy::PolicyMapInfo& policies, const std::string& id, int64_t version,
         std::string spec) {
  auto p = std::make_shared<model::SecurityPoliciesInfo>();
  p->PolicyID = id;
  p->PolicyVersion = version;
  p->PolicySpec = std::move(spec);
  policies.Insert(p);
}

// Drives one InsertPolicy to its end on a runtime of its own, so a measured install includes
// starting and stopping that runtime. The coroutine stops the runtime itself, which lets Run
// return.
base::Status install(tp::Store& store, const std::string& id) {
  base::Runtime rt(2);
  // Starts as an error so that a run which ends without the coroutine storing its result is not
  // taken for success.
  base::Status status = base::Fail("never ran");
  // The coroutine reads its captures through this lambda object, so the lambda needs a name and
  // must live until Run returns; a temporary would be gone after the spawn statement.
  auto body = [&]() -> base::Task<void> {
    status = co_await store.InsertPolicy(id);
    rt.Stop();
  };
  base::Spawn(rt.executor(), "install", body());
  rt.Run();
  return status;
}

struct Figure {
  double seconds = 0;
  int runs = 0;
};

// Takes the difference of two counter readings, so commands run before f do not matter. The braces
// evaluate left to right, so the clock is read as soon as f returns.
template <class F>
Figure measure(CountingRunner& counter, F f) {
  const int before = counter.runs;
  const auto start = Clock::now();
  f();
  return {std::chrono::duration<double>(Clock::now() - start).count(), counter.runs - before};
}

// Ends the program with status 1 at the first failed step, before any RATIO line is printed, so no
// figure comes from a partly built state.
void check(const base::Status& st, const char* what) {
  if (st) return;
  std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
  std::exit(1);
}

}  // namespace

int main() {
  base::log::Global().RemoveFilter("stdout");
  // Done before any runtime thread exists, because unshare moves only the calling thread; threads
  // and programs started later inherit the new namespace.
  const bool real = ::unshare(CLONE_NEWNET) == 0;
  std::shared_ptr<base::Runner> inner;
  if (real) {
    inner = std::make_shared<base::ProcessRunner>();
    std::printf("kernel: iptables-restore and ipset in a network namespace of our own\n");
  } else {
    inner = std::make_shared<KernelRunner>();
    std::printf("kernel: stand-in (no network namespace without root); agent side only\n");
  }
  auto counter = std::make_shared<CountingRunner>(inner);
  // Installed before the store is built on the default iptables and ipset objects, so that
  // commands they send through the default runner are counted from CreateChains on.
  base::SetDefaultRunner(counter);

  model::secpolicy::PolicyMapInfo policies;
  tp::StoreOptions options;
  options.compile = {false, true, 10};
  auto store = tp::NewStore(policies, nf::DefaultIPTBL(), nf::DefaultManager(), nullptr, options);
  check(store->CreateChains(), "create chains");

  put(policies, "big", 1, bigSpec(1000, 443));
  const Figure first = measure(*counter, [&] { check(install(*store, "big"), "install"); });
  check(store->InsertPolicyAttachment("tun-big", "big"), "attach");

  for (int i = 0; i < 100; ++i) {
    const std::string id = fmt::format("other-{}", i);
    put(policies, id, 1, smallSpec(i));
    check(install(*store, id), "install other");
    check(store->InsertPolicyAttachment(fmt::format("tun-{}", i), id), "attach other");
  }
  // Same ID and ranges as before, but with a higher version and another port, so the reinstall has
  // changed rules to write while the 100 other policies are in place.
  put(policies, "big", 2, bigSpec(1000, 8443));
  const Figure again = measure(*counter, [&] { check(install(*store, "big"), "reinstall"); });

  // Each device carries the role eng and the tunnel tun-big, matching the role in bigSpec and the
  // attachment made above. The list is built outside the timer and placed in a single call, so the
  // figure is for one batch of 10,000.
  std::vector<tp::DevicePlacement> devices;
  for (int i = 0; i < 10000; ++i) {
    auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
    d->ID = fmt::format("dev-{}", i);
    d->TunnelIPAddress = fmt::format("100.{}.{}.{}", 64 + i / 65536, (i / 256) % 256, i % 256);
    d->ServiceTunnelID = "tun-big";
    d->Roles = {"eng"};
    // The shift is done in 64 bits, since a plain int cannot hold 2^62; the result, about 4.6 *
    // 10^18, stays below the int64 limit.
    d->ExpirationTime = int64_t{1} << 62;
    // The second value cycles through 70 to 99, so the batch holds a mix instead of one repeated
    // number.
    devices.push_back({d, 70 + i % 30});
  }
  const Figure placed =
      measure(*counter, [&] { check(store->AddEnduserDevices(devices), "place devices"); });

  std::printf("install 1000 rules: %.3f s, %d program runs\n", first.seconds, first.runs);
  std::printf("reinstall 1000 rules with 100 others: %.3f s, %d program runs\n", again.seconds,
              again.runs);
  std::printf("place 10000 devices: %.3f s, %d program runs\n", placed.seconds, placed.runs);
  std::printf("RATIO tunnel_policy_reinstall_1000_with_100 %.2f\n", 1.0 / again.seconds);
  std::printf("RATIO tunnel_policy_place_10000_devices %.2f\n", 10.0 / placed.seconds);
  std::printf("RATIO tunnel_policy_install_1000 %.2f\n", 1.0 / first.seconds);
  base::log::Global().Close();
  return 0;
}
