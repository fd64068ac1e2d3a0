// Rebuilding the interception of registered services and swapping it in, against the real
// iptables-restore, iptables and ipset inside a network namespace of the benchmark's own (it
// needs root; without it every program "succeeds" at once and only the agent's own share is
// measured). Program runs are counted beside the time.
//
// Goal, printed as RATIO budget / measured time (1 or more meets it): swap_1000_services, a
// rebuild and swap of 1,000 fronted services (each a single address and port, every tenth a
// network) of which 100 changed, 1 s.
#include <fmt/format.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/exec.h"
#include "base/log.h"
#include "model/expanded_service.h"
#include "model/service_handling.h"
#include "netfilter/hostnet.h"
#include "netfilter/interception.h"

namespace {

namespace base = tollgate::base;
namespace model = tollgate::model;
namespace nf = tollgate::netfilter;

class CountingRunner : public base::Runner {
 public:
  explicit CountingRunner(std::shared_ptr<base::Runner> inner) : inner_(std::move(inner)) {}
  base::Result<base::CommandOutput> Run(const base::Command& cmd) override {
    ++runs;
    return inner_ ? inner_->Run(cmd) : base::CommandOutput{0, ""};
  }
  std::atomic<int> runs{0};

 private:
  std::shared_ptr<base::Runner> inner_;
};

struct Services : model::ServiceSnapshotSource {
  model::ServiceSnapshot snap;
  model::ServiceSnapshot AllServices() const override { return snap; }
};

model::ServiceSnapshot services(int count, int generation) {
  model::ServiceSnapshot s;
  for (int i = 0; i < count; ++i) {
    // The last tenth changes from one generation to the next.
    const int g = i >= count - count / 10 ? generation : 0;
    auto doc = std::make_shared<model::service::Info>();
    std::string cidr = i % 10 == 9 ? fmt::format("10.{}.{}.0/24", 100 + g, i / 10)
                                   : fmt::format("10.{}.{}.{}", g, i / 250, i % 250 + 1);
    doc->Spec.Attributes.FrontendAddresses = {{cidr, "443"}};
    auto r = std::make_shared<model::ExpandedServiceInfo>();
    r->SvcInfo = doc;
    s.fronted_ids.push_back(fmt::format("svc-{}", i));
    s.fronted.push_back(r);
  }
  return s;
}

void check(const base::Status& st, const char* what) {
  if (st) return;
  std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
  std::exit(1);
}

}  // namespace

int main() {
  base::log::Global().RemoveFilter("stdout");
  const bool real = ::unshare(CLONE_NEWNET) == 0;
  std::shared_ptr<base::Runner> inner;
  if (real) {
    inner = std::make_shared<base::ProcessRunner>();
    std::printf("kernel: iptables, iptables-restore and ipset in a network namespace of our own\n");
  } else {
    std::printf("kernel: none (no network namespace without root); agent side only\n");
  }
  auto counter = std::make_shared<CountingRunner>(inner);
  base::SetDefaultRunner(counter);

  const auto dir = std::filesystem::temp_directory_path() / "netfilter_swap_bench";
  nf::NetOptions net;
  net.log_dir = dir.string();
  net.settle = std::chrono::milliseconds(0);
  if (real) {
    (void)::system("ip link set lo up");
    check(nf::StartNet(net), "start-net");
  }

  Services source;
  source.snap = services(1000, 0);
  model::ServiceHandlingMap handling;
  nf::InterceptionOptions o;
  o.services = &source;
  o.handling = &handling;
  o.cluster_name = [] { return std::string("c1"); };
  nf::Interception icpt(o);
  check(icpt.SetupCIDRs(), "setup");

  double worst = 0, total = 0;
  int runs = 0;
  constexpr int kRounds = 5;
  for (int round = 1; round <= kRounds; ++round) {
    source.snap = services(1000, round);
    counter->runs = 0;
    auto start = std::chrono::steady_clock::now();
    icpt.ReplaceCIDRsFromServices();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    worst = std::max(worst, s);
    total += s;
    runs = counter->runs;
    if (icpt.Current().Chain() != "ORWICK" || icpt.Current().CurrentCIDRs().size() != 1000) {
      std::fprintf(stderr, "swap %d did not take: chain %s, %zu entries\n", round,
                   icpt.Current().Chain().c_str(), icpt.Current().CurrentCIDRs().size());
      return 1;
    }
  }
  if (real) nf::StopNet(net);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  std::printf(
      "rebuild and swap of 1000 services, 100 changed: mean %.3f s, worst %.3f s, "
      "%d program runs each\n",
      total / kRounds, worst, runs);
  std::printf("RATIO swap_1000_services %.2f\n", 1.0 / worst);
  base::log::Global().Close();
  return 0;
}
