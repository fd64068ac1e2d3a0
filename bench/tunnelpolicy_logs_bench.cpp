// The service tunnel logs and byte counters under load, against the kernel of a network
// namespace of the benchmark's own (root needed; without it the kernel goals are skipped).
//
// Goals, each printed last as "RATIO <figure> <x>", x >= 1 meeting the goal:
//  - the access log keeps up with 5,000 new connections a second from 1,000 device addresses:
//    every new connection `conntrack -E` reports over 4 seconds has its line (UDP flows from
//    device addresses on lo, tracked on the way out); x is lines / reported connections;
//  - the packet sample log decodes and writes 20,000 sampled packets a second on one core
//    without NFLOG drops: the logger runs alone on a one-thread io_context while datagrams from
//    1,000 device addresses go through an NFLOG rule for 3 seconds, warnings formatted as in the
//    agent; x is lines / packets sent (1 when the kernel dropped none and no event was lost);
//  - the 13-second counter pass over 10,000 peers of 100 service tunnels takes <= 50 ms; x is
//    50 ms / the pass's median time.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"
#include "base/statsd.h"
#include "model/live_stores.h"
#include "tunnelpolicy/access_log.h"
#include "tunnelpolicy/byte_counters.h"
#include "tunnelpolicy/packet_log.h"

namespace {

namespace base = tollgate::base;
namespace model = tollgate::model;
namespace tp = tollgate::tunnelpolicy;
using namespace std::chrono_literals;

constexpr int kDevices = 1000;
constexpr int kConnectionsPerSecond = 5000;
constexpr int kConnectionSeconds = 4;
constexpr int kSamplesPerSecond = 20000;
constexpr int kSampleSeconds = 3;
constexpr int kPeers = 10000;
constexpr int kTunnels = 100;
constexpr double kPassGoalMs = 50;

bool g_kernel = false;
double g_access_ratio = -1;
double g_sample_ratio = -1;
double g_pass_ms = -1;
const std::string g_dir = "/tmp/tunnelpolicy-logs-bench-" + std::to_string(::getpid());

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

uint32_t deviceAddress(int i) { return 0x64400000u + 10 + static_cast<uint32_t>(i); }
std::string text(uint32_t a) {
  in_addr in{htonl(a)};
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &in, buf, sizeof buf);
}

// Device addresses on lo, and a destination, in a namespace of our own.
bool kernelBed() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  std::filesystem::create_directories(g_dir);
  const std::string batch = g_dir + "/addresses";
  {
    std::ofstream out(batch);
    for (int i = 0; i < kDevices; ++i)
      out << "address add " << text(deviceAddress(i)) << "/32 dev lo\n";
  }
  return run("ip link set lo up") && run("ip -batch " + batch) &&
         run("ip address add 10.0.0.9/32 dev lo") &&
         // Connection tracking runs in a namespace once a rule uses it.
         run("iptables -w -A OUTPUT -m conntrack --ctstate NEW") &&
         run("iptables -w -A OUTPUT -s 100.64.0.0/10 -p udp --dport 9 -j NFLOG --nflog-group 100 "
             "--nflog-prefix p1:A");
}

void addDevices(tp::DeviceDirectory& devices) {
  for (int i = 0; i < kDevices; ++i) {
    auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
    d->ID = "d" + std::to_string(i);
    d->Email = "user" + std::to_string(i) + "@example.com";
    d->SerialNumber = "SN-" + std::to_string(i);
    d->TunnelIPAddress = text(deviceAddress(i));
    d->ServiceTunnelID = "st-" + std::to_string(i % kTunnels);
    d->Roles = {"eng"};
    d->ExpirationTime = std::numeric_limits<int64_t>::max();
    devices.Insert(d);
  }
}

// One UDP socket per device address; each send to a new port is a new connection.
struct Senders {
  Senders() {
    for (int i = 0; i < kDevices; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(deviceAddress(i));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
      fds.push_back(fd);
    }
  }
  ~Senders() {
    for (int fd : fds) ::close(fd);
  }
  bool Send(int device, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x0a000009u);
    to.sin_port = htons(port);
    static const char payload[64] = "sample";
    return ::sendto(fds[static_cast<size_t>(device)], payload, sizeof payload, 0,
                    reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof payload;
  }
  // `per_second` sends for `seconds`, in steps of one millisecond.
  template <class F>
  static uint64_t Paced(int per_second, int seconds, F send) {
    uint64_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    const int per_ms = per_second / 1000;
    for (int ms = 0; ms < seconds * 1000; ++ms) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
      for (int k = 0; k < per_ms; ++k) sent += send(sent) ? 1 : 0;
    }
    return sent;
  }
  std::vector<int> fds;
};

// `conntrack -E` of the new UDP connections to the destination, one line each, into `out`.
pid_t startConntrack(const std::string& out) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"conntrack", "-E", "-e", "NEW", "-p", "udp", "-d", "10.0.0.9", nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "conntrack", &files, nullptr, const_cast<char**>(argv), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

size_t countLines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
  return n;
}

void BM_AccessLogKeepsUp(benchmark::State& state) {
  if (!g_kernel) {
    state.SkipWithError("needs root and a network namespace");
    return;
  }
  for (auto _ : state) {
    tp::DeviceDirectory devices;
    addDevices(devices);
    const std::string path = g_dir + "/service_tunnel_accesses.log";
    auto file = tp::NewServiceTunnelFileLogger(path, true, 1000, 2);
    if (!file) std::abort();
    base::Runtime rt(2);
    base::Queue<std::string> at_ip{0};
    base::Queue<bool> quit{1};
    tp::ServiceTunnelLoggerOptions o;
    o.writer = *file;
    o.access_tier_name = "tier-a";
    o.access_tier_ip = &at_ip;
    o.quit = &quit;
    o.cidr = "100.64.0.0/10";
    o.devices = &devices;
    auto logger = tp::NewServiceTunnelLogger(rt.executor(), std::move(o));
    std::thread runner([&rt] { rt.Run(); });

    const std::string ct_out = g_dir + "/conntrack-events";
    const pid_t ct = startConntrack(ct_out);
    std::this_thread::sleep_for(500ms);  // both subscriptions up

    Senders senders;
    const uint64_t sent =
        Senders::Paced(kConnectionsPerSecond, kConnectionSeconds, [&](uint64_t n) {
          // A new (address, port) pair each time: 1,000 addresses, then the next port.
          return senders.Send(static_cast<int>(n % kDevices),
                              static_cast<uint16_t>(1000 + n / kDevices));
        });
    std::this_thread::sleep_for(1s);  // the last events reach both readers
    if (ct > 0) {
      ::kill(ct, SIGINT);
      ::waitpid(ct, nullptr, 0);
    }
    quit.Close();
    while (!tp::ServiceTunnelLoggerEnded(*logger)) std::this_thread::sleep_for(5ms);
    rt.Stop();
    runner.join();

    const size_t reported = countLines(ct_out);
    // One line per connection: its device address and destination port tell them apart.
    std::set<std::pair<std::string, std::string>> logged;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      auto field = [&line](const std::string& key) {
        auto at = line.find("\"" + key + "\":");
        if (at == std::string::npos) return std::string();
        at += key.size() + 3;
        return line.substr(at, line.find(',', at) - at);
      };
      logged.emplace(field("source_ip"), field("destination_port"));
    }
    g_access_ratio = reported > 0 ? static_cast<double>(logged.size()) / reported : 0;
    state.counters["connections_sent"] = static_cast<double>(sent);
    state.counters["conntrack_reported"] = static_cast<double>(reported);
    state.counters["lines"] = static_cast<double>(logged.size());
  }
}
BENCHMARK(BM_AccessLogKeepsUp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Warnings go to a file, as in the agent, so that their formatting is paid for.
class NullWriter : public base::log::Writer {
 public:
  void LogWrite(const base::log::Record&) override {}
};

void BM_SamplesKeepUpOnOneCore(benchmark::State& state) {
  if (!g_kernel) {
    state.SkipWithError("needs root and a network namespace");
    return;
  }
  for (auto _ : state) {
    base::log::Global().AddFilter("bench", base::log::Level::kWarning,
                                  std::make_unique<NullWriter>());
    tp::DeviceDirectory devices;
    addDevices(devices);
    tp::ServiceTunnelEventQueue events{tp::kServiceTunnelEventCapacity};
    std::atomic<uint64_t> taken{0};
    // The access-event handler's part, on a thread of its own.
    std::thread handler([&] {
      while (events.ReceiveBlocking()) taken.fetch_add(1, std::memory_order_relaxed);
    });
    tp::PacketLoggerOptions p;
    p.access_tier_name = "tier-a";
    p.devices = &devices;
    p.evaluate = [](const model::EnduserDeviceTunnelConfigInfo* d) {
      tp::Evaluation e;
      e.authorized = true;
      e.record.SourceData.IPAddr = d->TunnelIPAddress;
      e.record.DestData.ServiceID = d->ServiceTunnelID;
      e.record.DestData.ServiceName = "service " + d->ServiceTunnelID;
      e.record.Roles.push_back({"eng", 1, "role-1"});
      e.record.Policy = {"policy", 1, "pol-1"};
      return e;
    };
    p.events = &events;
    const std::string path = g_dir + "/service_tunnel_samples.log";
    base::Runtime rt(1);
    auto logger = tp::NewServiceTunnelPacketLogger(rt.executor(), path, true, 1000, 2, p);
    if (!logger) std::abort();
    std::thread runner([&rt] { rt.Run(); });
    std::this_thread::sleep_for(200ms);

    Senders senders;
    timespec cpu0{}, cpu1{};
    clockid_t runner_clock;
    pthread_getcpuclockid(runner.native_handle(), &runner_clock);
    clock_gettime(runner_clock, &cpu0);
    const auto start = std::chrono::steady_clock::now();
    const uint64_t sent = Senders::Paced(kSamplesPerSecond, kSampleSeconds, [&](uint64_t n) {
      return senders.Send(static_cast<int>(n % kDevices), 9);
    });
    // The kernel hands over a run at the latest a second after its first packet.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (countLines(path) < sent && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    clock_gettime(runner_clock, &cpu1);
    const double cpu = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) +
                       static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
    const size_t lines = countLines(path);
    rt.Stop();
    runner.join();
    events.Close();
    handler.join();
    base::log::Global().RemoveFilter("bench");
    g_sample_ratio = sent > 0 ? static_cast<double>(lines) / static_cast<double>(sent) : 0;
    state.counters["packets_sent"] = static_cast<double>(sent);
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["events_taken"] = static_cast<double>(taken.load());
    state.counters["reader_core_share"] = cpu / wall;
  }
}
BENCHMARK(BM_SamplesKeepUpOnOneCore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class ManyPeers : public tp::WgPeerReader {
 public:
  ManyPeers() {
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < kPeers; ++i) {
      tp::WgPeerView p;
      p.public_key = "key" + std::to_string(i);
      p.endpoint = "192.0.2.1:" + std::to_string(1024 + i);
      p.allowed_ips = {text(deviceAddress(i)) + "/32"};
      p.receive_bytes = 1000u * static_cast<uint64_t>(i);
      p.transmit_bytes = 2000u * static_cast<uint64_t>(i);
      p.last_handshake = now - std::chrono::seconds(i % 300);
      peers.push_back(p);
    }
  }
  base::Status Open() override { return {}; }
  base::Result<std::vector<tp::WgPeerView>> Peers(const std::string&) override {
    for (auto& p : peers) {
      p.receive_bytes += 1500;
      p.transmit_bytes += 3000;
    }
    return peers;
  }
  std::vector<tp::WgPeerView> peers;
};

void BM_CounterPass(benchmark::State& state) {
  auto client = base::statsd::NewClient("127.0.0.1:8125", "", "");
  if (!client) {
    state.SkipWithError("no statsd client");
    return;
  }
  model::LiveStores stores;
  tp::ServiceTunnelDirectory tunnels{"site-a", [] { return std::string(); },
                                     tp::TierStores{stores.AccessTiers, stores.AccessTierGroups,
                                                    stores.AccessTierGroupMemberships}};
  for (int t = 0; t < kTunnels; ++t) {
    auto tunnel = std::make_shared<model::ServiceTunnelInfo>();
    tunnel->ID = "st-" + std::to_string(t);
    tunnel->Name = "tunnel-" + std::to_string(t);
    tunnels.Insert(tunnel);
  }
  tp::DeviceDirectory devices;
  for (int i = 0; i < kPeers; ++i) {
    auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
    d->ID = "d" + std::to_string(i);
    d->Email = "user" + std::to_string(i) + "@example.com";
    d->SerialNumber = "SN-" + std::to_string(i);
    d->TunnelIPAddress = text(deviceAddress(i));
    d->ServiceTunnelID = "st-" + std::to_string(i % kTunnels);
    d->ExpirationTime = std::numeric_limits<int64_t>::max();
    devices.Insert(d);
  }
  ManyPeers wg;
  tp::TxRxReporter reporter(**client, &wg, devices, tunnels);
  reporter.Cycle();  // the first pass only takes the snapshot the next one subtracts
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    reporter.Cycle();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  g_pass_ms = ms[ms.size() / 2];
  state.counters["median_ms"] = g_pass_ms;
}
BENCHMARK(BM_CounterPass)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // BENCH_LOG set keeps the library's log on standard output, to see why a goal was missed.
  if (std::getenv("BENCH_LOG") == nullptr) base::log::Global().RemoveFilter("stdout");
  // Before any thread exists.
  g_kernel = kernelBed();
  if (!g_kernel)
    std::printf("no network namespace of our own (root needed): kernel goals skipped\n");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_dir);
  if (g_access_ratio >= 0) {
    std::printf(
        "goal: every connection conntrack reports at %d new connections/s from %d "
        "devices has its line = 1: %.4f\n",
        kConnectionsPerSecond, kDevices, g_access_ratio);
  }
  if (g_sample_ratio >= 0) {
    std::printf("goal: every one of %d sampled packets/s written on one core = 1: %.4f\n",
                kSamplesPerSecond, g_sample_ratio);
  }
  if (g_pass_ms >= 0) {
    std::printf("goal: counter pass over %d peers <= %.0f ms: %.2f ms\n", kPeers, kPassGoalMs,
                g_pass_ms);
  }
  if (g_access_ratio >= 0)
    std::printf("RATIO access_log_lines_at_5000_conn_per_s %.4f\n", g_access_ratio);
  if (g_sample_ratio >= 0)
    std::printf("RATIO samples_written_at_20000_per_s_one_core %.4f\n", g_sample_ratio);
  if (g_pass_ms > 0)
    std::printf("RATIO counter_pass_10000_peers_vs_50ms %.2f\n", kPassGoalMs / g_pass_ms);
  return 0;
}
