// The agent's host facts on their own, one mode per run:
//
//   host_driver identity DIR
//       makes or keeps DIR/.tollgate_host for the kernel host name; prints "identity <id>"
//   host_driver info [--public-ip-source S] [--aws URL] [--gce URL] [--local ADDR]...
//       collects the host's addresses once; prints "ips", "public", "bridges" and one
//       "local ADDR true|false" per --local
//   host_driver watch
//       runs the address-change watch; prints "ready", then "signal <queue>" for each signal
//       taken from the four queues
//   host_driver rusage PERIOD_MS TICKS
//       runs the resource-usage loop with two sockets open, stops it after TICKS periods and
//       prints "sockets <n>"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../common/driver_main.h"
#include "agent/host_addr.h"
#include "agent/host_identity.h"
#include "agent/ipdetect.h"
#include "agent/rusage.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/runtime.h"
#include "base/task.h"

namespace tollgate::drivers::host_driver {

namespace agent = tollgate::agent;
namespace base = tollgate::base;
using namespace std::chrono_literals;

namespace {

template <class... Args>
void Out(fmt::format_string<Args...> f, Args&&... args) {
  std::string line = fmt::format(f, std::forward<Args>(args)...) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int Identity(const std::string& dir) {
  auto id = agent::setHostname(dir);
  if (!id) {
    Out("error {}", id.error().message());
    return 1;
  }
  Out("identity {}", *id);
  return 0;
}

int Info(const std::vector<std::string>& args) {
  agent::HostAddresses::Options opts;
  opts.host_identity = "driver-host";
  std::vector<std::string> locals;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--public-ip-source") opts.public_ip.source = args[i + 1];
    if (args[i] == "--aws") opts.public_ip.aws_base = args[i + 1];
    if (args[i] == "--gce") opts.public_ip.gce_base = args[i + 1];
    if (args[i] == "--local") locals.push_back(args[i + 1]);
  }
  agent::HostAddresses h(opts);
  auto facts = h.GetInfo();
  if (!facts) {
    Out("error {}", facts.error().message());
    return 1;
  }
  Out("hostname {}", facts->info.Hostname);
  Out("ips {}", base::GoList(facts->info.IPs));
  Out("public {}", facts->public_ip);
  Out("bridges {}", base::GoList(facts->interfaces.Bridges()));
  std::vector<std::string> nets;
  for (const auto& n : facts->host_networks) nets.push_back(n.to_string());
  Out("networks {}", base::GoList(nets));
  for (const auto& ip : h.HostIPList()) Out("hostip {}", ip);
  for (const auto& a : locals) Out("local {} {}", a, facts->interfaces.LocalAddress(a));
  return 0;
}

base::Task<void> Drain(base::Queue<bool>* q, std::string name) {
  // Not `while (co_await ...)`: GCC 12 miscompiles a co_await in a loop condition.
  for (;;) {
    auto v = co_await q->Receive();
    if (!v) break;
    Out("signal {}", name);
  }
}

base::Task<void> Ready() {
  co_await base::Sleep(300ms);
  Out("ready");
}

int Watch() {
  base::Runtime rt(2);
  base::Queue<bool> topo_added(1), topo_removed(1), proxy_added(1), proxy_removed(1);
  base::Spawn(rt.executor(), "DetectNewIP",
              agent::DetectNewIP(topo_added, topo_removed, proxy_added, proxy_removed));
  base::Spawn(rt.executor(), "ready", Ready());
  base::Spawn(rt.executor(), "topology-added", Drain(&topo_added, "topology-added"));
  base::Spawn(rt.executor(), "topology-removed", Drain(&topo_removed, "topology-removed"));
  base::Spawn(rt.executor(), "proxy-added", Drain(&proxy_added, "proxy-added"));
  base::Spawn(rt.executor(), "proxy-removed", Drain(&proxy_removed, "proxy-removed"));
  rt.Run();
  return 0;
}

base::Task<void> RunReport(std::chrono::milliseconds period, base::Queue<bool>* stop, int* rc) {
  auto s = co_await agent::ReportLoop(::getpid(), period, *stop);
  *rc = s ? 0 : 1;
}

// Counts the report loop's per-CPU lines, one per tick, as the log writer takes them.
class TickCounter : public base::log::Writer {
 public:
  explicit TickCounter(std::atomic<int>* ticks) : ticks_(ticks) {}
  void LogWrite(const base::log::Record& r) override {
    if (r.message.find(" per-CPU ") != std::string::npos) ticks_->fetch_add(1);
  }

 private:
  std::atomic<int>* ticks_;
};

// Stops the loop once it has reported `ticks` times: a deadline on a busy machine would cut it
// short of its reports.
base::Task<void> StopAfterTicks(const std::atomic<int>* seen, int ticks,
                                std::chrono::milliseconds period, base::Queue<bool>* stop,
                                base::Runtime* rt) {
  while (seen->load() < ticks) co_await base::Sleep(period / 4);
  co_await stop->Send(true);
  co_await base::Sleep(100ms);
  rt->Stop();
}

int Rusage(int period_ms, int ticks) {
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp, 1) != 0) {
    Out("error listen");
    return 1;
  }
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  (void)::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);

  auto m = agent::Monitor::NewMonitor(::getpid());
  if (!m) return 1;
  auto n = m->ConnCount();
  Out("sockets {}", n ? *n : -1);

  base::Runtime rt(2);
  base::Queue<bool> stop(1);
  int rc = 1;
  std::chrono::milliseconds period(period_ms);
  base::Spawn(rt.executor(), "ReportLoop", RunReport(period, &stop, &rc));
  std::atomic<int> seen{0};
  base::log::Global().AddFilter("ticks", base::log::Level::kInfo,
                                std::make_unique<TickCounter>(&seen));
  base::Spawn(rt.executor(), "stop", StopAfterTicks(&seen, ticks, period, &stop, &rt));
  rt.Run();
  base::log::Global().RemoveFilter("ticks");
  ::close(tcp);
  ::close(udp);
  return rc;
}

int Dispatch(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "identity") return Identity(args[1]);
  if (!args.empty() && args[0] == "info") return Info({args.begin() + 1, args.end()});
  if (args.size() == 1 && args[0] == "watch") return Watch();
  if (args.size() == 3 && args[0] == "rusage")
    return Rusage(std::stoi(args[1]), std::stoi(args[2]));
  std::fprintf(stderr, "usage: host_driver identity DIR | info [...] | watch | rusage MS TICKS\n");
  return 2;
}

}  // namespace

int Main(int argc, char** argv) {
  int rc = Dispatch({argv + 1, argv + argc});
  tollgate::base::log::Global().Close();  // the log lines still queued
  return rc;
}

const bool registered = RegisterDriver("host_driver", &Main);

}  // namespace tollgate::drivers::host_driver
