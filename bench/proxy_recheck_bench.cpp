// The re-check beside 10,000 live connections: each connection's task wakes every 8 seconds,
// follows its service's attachment and re-decides. Three rounds on the real clock and one io
// thread; before the second the policy document is re-decoded, so one round in three
// re-decides every connection and sends its event, the others find nothing changed.
//
// Goal: the process's processor time over the rounds (the io thread's re-checks and the log
// writer's lines, at the agent's default level, formatted into /dev/null) is under 5 % of one
// core. Printed as RATIO recheck_10k_budget <5% / measured share>.
#include <fcntl.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "base/log.h"
#include "base/queue.h"
#include "proxy/recheck.h"

namespace {

namespace asio = boost::asio;
namespace proxy = tollgate::proxy;
namespace model = tollgate::model;
using namespace std::chrono_literals;

constexpr int kConns = 10000;
constexpr int kRounds = 3;
constexpr double kBudget = 0.05;

double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::shared_ptr<model::policy::Object> Policy() {
  auto p = std::make_shared<model::policy::Object>();
  p->Metadata.Name = "p1";
  model::policy::Access a;
  a.Roles = {"admin"};
  p->Spec.Access.push_back(std::move(a));
  return p;
}

struct Live {
  std::shared_ptr<proxy::OZKConn> conn;
  std::unique_ptr<proxy::ConnDecision> decision;
  tollgate::base::Queue<bool> stop{1};
};

}  // namespace

int main() {
  namespace log = tollgate::base::log;
  log::Global().AddFilter("stdout", log::Level::kInfo,
                          std::make_unique<log::ConsoleWriter>("%T %L %s %M", false,
                                                               ::open("/dev/null", O_WRONLY)));
  model::TrustScoreMap scores;
  model::AttachPolicyMapInfo ap;
  proxy::DecodedPolicyMap policies;
  model::SecurityEventQueue queue{2 * kConns};
  proxy::AccessEvents events(
      proxy::AccessEventSettings{.creditsLimiting = false, .keyLimiting = false},
      {"agent-host", "tier-1", "tier.example:443"}, [] { return std::chrono::system_clock::now(); });
  auto score = std::make_shared<model::TrustScoreInfo>();
  score->TrustType = "Device";
  score->TrustID = "dev-1";
  score->Score = 90;
  (void)scores.Add(score);
  policies.Insert("pol-1", Policy(), 1);
  ap.Insert("pol-1", 1, "svc-1", true);

  int closed = 0;
  std::vector<std::unique_ptr<Live>> live;
  live.reserve(kConns);
  for (int i = 0; i < kConns; ++i) {
    auto l = std::make_unique<Live>();
    l->conn = std::make_shared<proxy::OZKConn>(
        "cid-" + std::to_string(i + 1),
        "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":4000", "tcp4",
        "10.1.2.3:443");
    l->conn->ServiceID = "svc-1";
    l->conn->SetCloseHook([&closed] { ++closed; });
    l->decision =
        std::make_unique<proxy::ConnDecision>(*l->conn, proxy::AuthzContext{&scores, {}});
    proxy::ClientIdentity id;
    id.ClientCN = "Orwick Client alice";
    id.ClientRoles.push_back({"admin", 0, ""});
    id.ClientRoleMap.insert("admin");
    id.UserDeviceInfo = std::make_shared<model::UserDeviceInfo>();
    id.UserDeviceInfo->DeviceID = "dev-1";
    l->decision->SetIdentity(std::move(id));
    l->conn->SetPolicyID("pol-1");
    l->conn->SetPolicyObj(policies.Get("pol-1").first);
    l->conn->SetPolicyVersion(1);
    l->conn->SetPolicyEnabled(true);
    l->conn->SetAccessTrustScore(90);
    l->decision->ComputeAuthorizations();
    if (!l->decision->CheckAuthorization()) {
      std::fprintf(stderr, "connection %d is not authorized at the start\n", i);
      return 1;
    }
    live.push_back(std::move(l));
  }

  asio::io_context io(1);
  proxy::RecheckDeps deps{&scores, &queue, &ap, &policies, &events, nullptr,
                          std::chrono::system_clock::now, [] { return 1.0; }};
  for (auto& l : live) {
    asio::co_spawn(io, proxy::ozkServerPeriodicAuthEvent(l->conn, l->decision.get(), deps, &l->stop),
                   asio::detached);
  }
  // Every task is waiting once the first turn of the loop has run them.
  io.poll();

  double cpu = 0;
  size_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> tollgate::base::Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        // Half an interval in, so each round's wake-ups lie between two of these marks.
        t.expires_after(proxy::kRecheckInterval / 2);
        co_await t.async_wait(asio::use_awaitable);
        const double cpu0 = CPUSeconds();
        for (int round = 0; round < kRounds; ++round) {
          if (round == 1) policies.Insert("pol-1", Policy(), 1);
          t.expires_after(proxy::kRecheckInterval);
          co_await t.async_wait(asio::use_awaitable);
          while (queue.TryReceive()) ++sent;
        }
        cpu = CPUSeconds() - cpu0;
        for (auto& l : live) (void)l->stop.TrySend(true);
      },
      asio::detached);
  io.run();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() -
      std::chrono::duration<double>(proxy::kRecheckInterval / 2).count();
  const double share = cpu / wall;
  std::printf("recheck of %d connections: %.3f s processor time over %.1f s (%.2f %% of one core); "
              "%zu events, %d closed\n",
              kConns, cpu, wall, 100 * share, sent, closed);
  if (sent < static_cast<size_t>(kConns) || closed != 0) {
    std::fprintf(stderr, "expected one event per connection after the re-decode and no close\n");
    return 1;
  }
  std::printf("RATIO recheck_10k_budget %.2f\n", kBudget / share);
  return 0;
}
