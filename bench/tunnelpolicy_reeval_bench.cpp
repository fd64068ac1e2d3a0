// Re-evaluating the devices of one service tunnel after a trust-score message: 10,000 devices of
// one user in a tunnel whose policy asks for the "Medium" trust level. A first score admits them
// all as peers, a second one drops them all; each pass re-decides every device, places it in the
// address sets through the store and sends its peer request or removal to a tunnel task that
// takes each at once. Against the real iptables-restore and ipset inside a network namespace of
// the benchmark's own when it may make one (root), else against the stand-in kernel.
//
// Goals, printed as RATIO budget / measured (1 or more meets it), the re-evaluation last:
//   tunnel_store_lock_hold: the longest single hold of the store's write lock, 100 ms (each
//       store call is timed whole: the lock is held for no longer than its call);
//   tunnel_reevaluate_10000_devices: the slower of the two passes, 5 s.
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/exec.h"
#include "base/log.h"
#include "base/runtime.h"
#include "model/live_stores.h"
#include "netfilter/ipset.h"
#include "netfilter/iptables.h"
#include "tunnelpolicy/kernel_testing.h"
#include "tunnelpolicy/store.h"
#include "tunnelpolicy/tunnels.h"

namespace {

namespace base = tollgate::base;
namespace model = tollgate::model;
namespace nf = tollgate::netfilter;
namespace tp = tollgate::tunnelpolicy;
using Clock = std::chrono::steady_clock;
constexpr int kDevices = 10000;

class KernelRunner : public base::Runner {
 public:
  base::Result<base::CommandOutput> Run(const base::Command& cmd) override {
    return kernel.Answer(cmd);
  }
  tp::testing::FakeKernel kernel;
};

// The store with every call that takes its write lock timed.
class TimedStore : public tp::Store {
 public:
  explicit TimedStore(tp::Store& s) : s_(s) {}
  base::Status AddEnduserDevice(tp::DeviceRecord d, int32_t score) override {
    return timed([&] { return s_.AddEnduserDevice(std::move(d), score); });
  }
  base::Status CreateChains() override { return s_.CreateChains(); }
  base::Status DeleteEnduserDevice(const std::string& id) override {
    return timed([&] { return s_.DeleteEnduserDevice(id); });
  }
  base::Status DeletePolicy(const std::string& id) override { return s_.DeletePolicy(id); }
  base::Status DeletePolicyAttachment(const std::string& t, const std::string& p) override {
    return s_.DeletePolicyAttachment(t, p);
  }
  std::pair<int, bool> GetTunnelInteger(const std::string& t) override {
    return s_.GetTunnelInteger(t);
  }
  base::Task<base::Status> InsertPolicy(std::string p) override {
    co_return co_await s_.InsertPolicy(std::move(p));
  }
  base::Status InsertPolicyAttachment(const std::string& t, const std::string& p) override {
    return s_.InsertPolicyAttachment(t, p);
  }
  std::pair<std::string, bool> PolicyAlias(const std::string& p) override {
    return s_.PolicyAlias(p);
  }
  std::pair<int64_t, bool> PolicyVersion(const std::string& p) override {
    return s_.PolicyVersion(p);
  }
  base::Status RemoveExpiredEnduserDevices() override { return s_.RemoveExpiredEnduserDevices(); }
  base::Status AddEnduserDevices(std::vector<tp::DevicePlacement> d) override {
    return timed([&] { return s_.AddEnduserDevices(std::move(d)); });
  }

  double longest() const {
    std::lock_guard lock(mu_);
    return longest_;
  }

 private:
  template <class F>
  base::Status timed(F f) {
    const auto start = Clock::now();
    auto st = f();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::lock_guard lock(mu_);
    longest_ = std::max(longest_, took);
    return st;
  }
  tp::Store& s_;
  mutable std::mutex mu_;
  double longest_ = 0;
};

class CountingTask : public tp::TunnelTask {
 public:
  base::Task<void> SendAccessTier(tp::AccessTierTunnelPtr) override { co_return; }
  base::Task<void> SendEnduserDevices(std::vector<tp::DeviceRecord> d) override {
    peers += static_cast<int>(d.size());
    co_return;
  }
  base::Task<void> SendSatellites(std::vector<tp::SatellitePtr>) override { co_return; }
  base::Task<void> SendDeletion(model::TunnelDeletion) override {
    ++deletions;
    co_return;
  }
  base::Task<base::Status> AddSTunnelConnectorRules(const std::string&, int,
                                                    const std::set<std::string>&) override {
    co_return base::Status{};
  }
  base::Task<void> DelSTunnelConnectorRules(const std::string&, int) override { co_return; }
  std::atomic<int> peers{0}, deletions{0};
};

// Runs one task to its end on a runtime of its own (a runtime runs once).
void runOnce(base::Task<void> task) {
  base::Runtime rt(2);
  std::atomic<bool> done{false};
  auto body = [](base::Task<void> t, base::Runtime& r, std::atomic<bool>& d) -> base::Task<void> {
    co_await std::move(t);
    d = true;
    r.Stop();
  };
  base::Spawn(rt.executor(), "bench", body(std::move(task), rt, done));
  rt.Run();
  if (!done) {
    std::fprintf(stderr, "the pass did not finish\n");
    std::exit(1);
  }
}

base::Task<void> setUp(tp::TunnelAccess& access, model::RecordPtr<model::ServiceTunnelInfo> tunnel,
                       model::RecordPtr<model::servicetunnel::PolicyAttachmentInfo> attachment) {
  co_await access.processServiceTunnelType(std::move(tunnel));
  co_await access.processServiceTunnelPolicyAttachmentType(std::move(attachment));
}

base::Task<void> score(tp::TunnelAccess& access, model::RecordPtr<model::TrustScoreInfo> s) {
  auto st = co_await access.ProcessSecurityTrustScore(std::move(s));
  if (!st) {
    std::fprintf(stderr, "trust score: %s\n", st.error().message().c_str());
    std::exit(1);
  }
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
  if (real) {
    base::SetDefaultRunner(std::make_shared<base::ProcessRunner>());
    std::printf("kernel: iptables-restore and ipset in a network namespace of our own\n");
  } else {
    base::SetDefaultRunner(std::make_shared<KernelRunner>());
    std::printf("kernel: stand-in (no network namespace without root); agent side only\n");
  }

  model::LiveStores stores;
  tp::StoreOptions options;
  options.compile = {false, true, 10};
  auto inner =
      tp::NewStore(stores.Policies, nf::DefaultIPTBL(), nf::DefaultManager(), nullptr, options);
  check(inner->CreateChains(), "create chains");
  TimedStore store(*inner);
  CountingTask task;
  tp::TunnelAccessOptions access_options;
  access_options.site_name = "site-a";
  tp::TunnelAccess access(stores, access_options);
  access.SetStore(&store);
  access.SetTunnelTask(&task);
  tp::ServiceTunnelEventQueue events{tp::kServiceTunnelEventCapacity};
  access.SetEvents(&events);

  auto policy = std::make_shared<model::SecurityPoliciesInfo>();
  policy->PolicyID = "p";
  policy->PolicyVersion = 1;
  policy->PolicySpec = R"({"Spec":{"access":[{"roles":["eng"],"rules":{
      "conditions":{"trust_level":"Medium"},"l4_access":{"allow":[
      {"cidrs":["10.1.0.0/16"],"protocols":["tcp"],"ports":["443"]}]}}}]}})";
  stores.Policies.Insert(policy);
  auto tunnel = std::make_shared<model::ServiceTunnelInfo>();
  tunnel->ID = "st";
  model::servicetunnel::PeerAccessTier entry;
  entry.AccessTiers = {"site-a"};
  tunnel->Spec.Spec.PeerAccessTiers.push_back(entry);
  auto attachment = std::make_shared<model::servicetunnel::PolicyAttachmentInfo>();
  attachment->ID = "a";
  attachment->PolicyID = "p";
  attachment->ServiceTunnelID = "st";
  attachment->Enabled = true;
  for (int i = 0; i < kDevices; ++i) {
    auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
    d->ID = fmt::format("dev-{:05}", i);
    d->Email = "user@example.com";
    d->SerialNumber = fmt::format("SN-{}", i);
    d->TunnelIPAddress = fmt::format("100.{}.{}.{}", 64 + i / 65536, (i / 256) % 256, i % 256);
    d->ServiceTunnelID = "st";
    d->Roles = {"eng"};
    d->ExpirationTime = int64_t{1} << 62;
    access.Devices().Insert(d);
  }

  std::atomic<bool> draining{true};
  std::thread drain([&] {
    while (draining || events.size() > 0) (void)events.ReceiveBlocking();
  });
  runOnce(setUp(access, tunnel, attachment));

  auto pass = [&](int32_t value) {
    auto s = std::make_shared<model::TrustScoreInfo>();
    s->TrustType = "EndUser";
    s->TrustID = "user@example.com";
    s->Score = value;
    const auto start = Clock::now();
    runOnce(score(access, s));
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const double admit = pass(90);
  const int peers = task.peers;
  const double drop = pass(10);
  const int deletions = task.deletions;
  draining = false;
  events.Close();
  drain.join();

  std::printf("admit %d devices: %.3f s (%d peer requests)\n", kDevices, admit, peers);
  std::printf("drop %d devices: %.3f s (%d removals)\n", kDevices, drop, deletions);
  std::printf("longest store call: %.1f ms\n", store.longest() * 1000);
  if (peers != kDevices || deletions != kDevices) {
    std::fprintf(stderr, "expected %d peer requests and removals\n", kDevices);
    return 1;
  }
  std::printf("RATIO tunnel_store_lock_hold %.2f\n", 0.1 / store.longest());
  std::printf("RATIO tunnel_reevaluate_10000_devices %.2f\n", 5.0 / std::max(admit, drop));
  base::log::Global().Close();
  return 0;
}
