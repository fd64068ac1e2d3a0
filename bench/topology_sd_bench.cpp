// The service-discovery connection log under load.
//
// Goals, each printed last as "RATIO <figure> <x>", x >= 1 meeting the goal:
//  - bytes per entry of a send tracker holding 1,000,000 keys <= 64 (heap in use before and
//    after filling it, divided by the entries);
//  - the log keeps up with 5,000 new connections a second from 1,000 device addresses: of the
//    events the subscription delivers (a new event and a replied update per connection), the
//    share its 1024-event queue takes rather than drops, as the kernel socket would, over 5
//    seconds. The log runs with service_discovery_msg_limit 5000, the setting for this rate: the
//    shared limiter lets one batch a second through. Events still queued when the run ends are
//    lost, as at any end of the log, so records_sent can fall a few short of the connections.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "topology/ct_logger.h"
#include "topology/send_tracker.h"
#include "topology/service_discovery_testing.h"

namespace {

namespace base = tollgate::base;
namespace topo = tollgate::topology;
namespace nf = tollgate::netfilter;
using namespace std::chrono_literals;

constexpr double kGoalBytesPerEntry = 64;
constexpr int kConnectionsPerSecond = 5000;
constexpr int kDevices = 1000;
constexpr int kSeconds = 5;

double g_bytes_per_entry = 0;
double g_taken_share = 0;

std::string key(size_t i) {
  return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
         std::to_string(i & 255) + "_" + std::to_string(1000 + i % 50000) + "_tcp_st1";
}

void BM_TrackerBytesPerEntry(benchmark::State& state) {
  const size_t n = 1000000;
  for (auto _ : state) {
    std::vector<std::string> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; ++i) keys.push_back(key(i));
    std::vector<std::string_view> views(keys.begin(), keys.end());
    // Large tables come straight from mmap: both kinds of heap count.
    auto in_use = [] {
      auto m = mallinfo2();
      return m.uordblks + m.hblkhd;
    };
    const auto before = in_use();
    auto* t = new topo::SendTracker();
    t->Sent(views, std::chrono::steady_clock::now());
    const auto after = in_use();
    g_bytes_per_entry = static_cast<double>(after - before) / static_cast<double>(t->size());
    state.counters["bytes_per_entry"] = g_bytes_per_entry;
    delete t;
  }
}
BENCHMARK(BM_TrackerBytesPerEntry)->Iterations(1)->Unit(benchmark::kMillisecond);

nf::ConntrackEvent event(int device, uint32_t dst, bool replied) {
  nf::ConntrackEvent ev;
  nf::ConntrackFlow f;
  f.orig.src = boost::asio::ip::make_address_v4(0x64400000u + 10 + static_cast<uint32_t>(device));
  f.orig.dst = boost::asio::ip::make_address_v4(0x0a000000u + dst);
  f.orig.dst_port = 443;
  f.orig.proto = 6;
  f.status = replied ? nf::kStatusSeenReply | 8 : 8;
  ev.type = replied ? nf::ConntrackEvent::Type::kUpdate : nf::ConntrackEvent::Type::kNew;
  ev.flow = f;
  return ev;
}

void BM_ConnectionLogKeepsUp(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    topo::testing::FakeTunnels tunnels;
    for (int d = 0; d < kDevices; ++d) {
      auto addr = boost::asio::ip::make_address_v4(0x64400000u + 10 + static_cast<uint32_t>(d));
      tunnels.AddDevice("d" + std::to_string(d), addr.to_string(), "st1");
    }
    tunnels.AddTunnel("st1", {});
    auto sub = std::make_shared<topo::testing::FakeSubscription>();
    base::Queue<std::string> at_id{0}, at_ip{0};
    base::Queue<bool> quit{1};
    base::Queue<tollgate::model::MessagePtr> msgs{100000};
    topo::InverseBloomFilter filter{100000};
    topo::TokenBucket limiter{1, 20};
    topo::CTLoggerOptions o;
    o.access_tier_id = &at_id;
    o.access_tier_ip = &at_ip;
    o.quit = &quit;
    o.batch_size = 5000;
    o.filter = &filter;
    o.limiter = &limiter;
    o.cidr = "100.64.0.0/11";
    o.stavik_msgs = &msgs;
    o.tunnels = &tunnels.view;
    o.dial = [sub](auto) -> base::Result<std::shared_ptr<nf::ConntrackSubscription>> {
      return sub;
    };
    auto logger = topo::NewConntrackLogger(io.get_executor(), std::move(o));
    std::thread runner([&io] { io.run(); });
    while (!sub->events) std::this_thread::sleep_for(1ms);

    // Offered in steps of one millisecond, as connections arrive.
    uint64_t made = 0, taken = 0;
    uint32_t dst = 0;
    const auto start = std::chrono::steady_clock::now();
    const int per_ms = kConnectionsPerSecond / 1000;
    for (int ms = 0; ms < kSeconds * 1000; ++ms) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
      for (int c = 0; c < per_ms; ++c) {
        int device = static_cast<int>(dst % kDevices);
        ++dst;
        for (bool replied : {false, true}) {
          ++made;
          if (sub->events->TrySend(event(device, dst, replied))) ++taken;
        }
      }
    }
    quit.Close();
    while (!topo::CTLoggerEnded(*logger)) std::this_thread::sleep_for(1ms);
    size_t records = 0;
    while (auto m = msgs.TryReceive()) records += (*m)->ConntrackLogs.size();
    work.reset();
    io.stop();
    runner.join();
    g_taken_share = static_cast<double>(taken) / static_cast<double>(made);
    state.counters["events_made"] = static_cast<double>(made);
    state.counters["events_taken"] = static_cast<double>(taken);
    state.counters["records_sent"] = static_cast<double>(records);
  }
}
BENCHMARK(BM_ConnectionLogKeepsUp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  base::log::Global().RemoveFilter("stdout");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("goal: bytes per tracker entry at 1,000,000 entries <= %.0f: %.1f\n",
              kGoalBytesPerEntry, g_bytes_per_entry);
  std::printf("goal: share of events taken at %d new connections/s from %d devices = 1: %.4f\n",
              kConnectionsPerSecond, kDevices, g_taken_share);
  if (g_bytes_per_entry > 0) {
    std::printf("RATIO tracker_bytes_per_entry_vs_64 %.2f\n",
                kGoalBytesPerEntry / g_bytes_per_entry);
  }
  std::printf("RATIO conn_log_events_taken_at_5000_per_s %.4f\n", g_taken_share);
  return 0;
}
