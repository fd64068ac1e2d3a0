// Runs the service-discovery connection log against the kernel's connection tracking of the
// network namespace it runs in, with in-memory device and service-tunnel stores and a connector
// configuration double, for the e2e suite:
//   sd_conntrack_driver [--cidr RANGE] [--tier-id ID] [--tier-ip ADDRESS] [--timeout-ms N]
//                       [--batch N] [--device ADDRESS=TUNNEL]... [--tunnel ID=CONN,CONN]...
//                       [--connector NAME=ID=RANGE,RANGE]... [--no-connector-service]
// It prints "@ ready" once the log takes events and each message the log puts on the send queue
// as "@ " and its JSON. Closing standard input closes the quit queue: what is pending is sent
// and the driver ends.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/strutil.h"
#include "base/task.h"
#include "common/driver_main.h"
#include "topology/ct_logger.h"
#include "topology/service_discovery_testing.h"

namespace tollgate::drivers::sd_conntrack_driver {

namespace {

namespace base = tollgate::base;
namespace log = base::log;
namespace topo = tollgate::topology;
using namespace std::chrono_literals;

void mark(const std::string& text) {
  std::printf("@ %s\n", text.c_str());
  std::fflush(stdout);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

int Main(int argc, char** argv) {
  std::string cidr = "100.64.0.0/11", tier_id, tier_ip;
  long timeout_ms = 1000, batch = 100;
  bool connector_service = true;
  topo::testing::FakeTunnels tunnels;
  topo::testing::FakeConnectorConfigs configs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--cidr") {
      cidr = next();
    } else if (a == "--tier-id") {
      tier_id = next();
    } else if (a == "--tier-ip") {
      tier_ip = next();
    } else if (a == "--timeout-ms") {
      timeout_ms = std::atol(next().c_str());
    } else if (a == "--batch") {
      batch = std::atol(next().c_str());
    } else if (a == "--device") {
      auto p = split(next(), '=');
      static int n = 0;
      tunnels.AddDevice("device-" + std::to_string(++n), p.at(0), p.at(1));
    } else if (a == "--tunnel") {
      auto p = split(next(), '=');
      tunnels.AddTunnel(
          p.at(0), p.size() > 1 && !p[1].empty() ? split(p[1], ',') : std::vector<std::string>{});
    } else if (a == "--connector") {
      auto p = split(next(), '=');
      configs.Add(p.at(0), p.at(1), split(p.at(2), ','));
    } else if (a == "--no-connector-service") {
      connector_service = false;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }

  base::Runtime rt;
  base::Queue<std::string> at_id{0}, at_ip{0};
  base::Queue<bool> quit{1};
  base::Queue<tollgate::model::MessagePtr> msgs{100000};
  topo::InverseBloomFilter filter{100000};
  topo::TokenBucket limiter{1, 20};

  topo::CTLoggerOptions o;
  o.access_tier_id = &at_id;
  o.access_tier_ip = &at_ip;
  o.quit = &quit;
  o.msg_timeout = std::chrono::milliseconds(timeout_ms);
  o.batch_size = static_cast<size_t>(batch);
  o.filter = &filter;
  o.limiter = &limiter;
  o.cidr = cidr;
  o.stavik_msgs = &msgs;
  o.tunnels = &tunnels.view;
  auto logger = topo::NewConntrackLogger(rt.executor(), std::move(o));
  logger->SetConnectorConfigService(connector_service ? &configs : nullptr);

  base::Spawn(rt.executor(), "access tier", [&]() -> base::Task<void> {
    // The batching task takes these once the subscription is up.
    co_await at_id.Send(tier_id);
    co_await at_ip.Send(tier_ip);
    mark("ready");
  });
  base::Spawn(rt.executor(), "stavik", [&]() -> base::Task<void> {
    while (auto m = co_await msgs.Receive()) mark(base::json::Marshal(**m));
  });
  base::Spawn(rt.executor(), "end", [&]() -> base::Task<void> {
    while (!topo::CTLoggerEnded(*logger)) co_await base::Sleep(20ms);
    msgs.Close();
    co_await base::Sleep(50ms);
    rt.Stop();
  });
  // The end of standard input ends the logger. The watcher is joined before the runtime and the
  // queue it wakes go away, so it looks again every 100 ms whether the run ended otherwise.
  std::atomic<bool> ran{false};
  std::thread stdin_watch([&quit, &ran] {
    char buf[256];
    while (!ran) {
      pollfd in{0, POLLIN, 0};
      if (::poll(&in, 1, 100) > 0 && ::read(0, buf, sizeof(buf)) <= 0) {
        quit.Close();
        return;
      }
    }
  });
  rt.Run();
  ran = true;
  stdin_watch.join();
  log::Global().Close();
  std::fflush(stdout);
  return 0;
}

const bool registered = RegisterDriver("sd_conntrack_driver", &Main);

}  // namespace tollgate::drivers::sd_conntrack_driver
