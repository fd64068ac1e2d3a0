// Runs the service tunnel access log and packet sample log against the kernel's connection
// tracking and NFLOG group 100 of the network namespace it runs in, with an in-memory device
// directory, for the e2e suite:
//   tunnellogs_driver --accesses PATH --samples PATH [--tier NAME] [--cidr RANGE]
//                     [--tick-ms N] [--events N] [--device ID=ADDRESS=TUNNEL]...
// Every device is decided as authorised. Reads one command a line from standard input and
// answers each with a line starting "@ ":
//   tier-ip ADDRESS   hands the access tier's tunnel address to the access log ("@ ok")
//   events            takes every queued access event ("@ events" and a JSON list of
//                     {action, dest_ip, dest_port, protocol, auth_message})
//   quit              closes the access log's quit queue and waits for it to end ("@ ok")
// It prints "@ ready" once both logs run. The library's log goes to standard error.
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "common/driver_main.h"
#include "tunnelpolicy/access_log.h"
#include "tunnelpolicy/packet_log.h"

namespace tollgate::drivers::tunnellogs_driver {

namespace {

namespace base = tollgate::base;
namespace model = tollgate::model;
namespace tp = tollgate::tunnelpolicy;
using namespace std::chrono_literals;

void mark(const std::string& text) {
  std::printf("@ %s\n", text.c_str());
  std::fflush(stdout);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

}  // namespace

int Main(int argc, char** argv) {
  std::string accesses, samples, tier = "tier-a", cidr = "100.64.0.0/10";
  int tick_ms = 10000;
  size_t events_capacity = tp::kServiceTunnelEventCapacity;
  tp::DeviceDirectory devices;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--accesses") {
      accesses = v;
    } else if (a == "--samples") {
      samples = v;
    } else if (a == "--tier") {
      tier = v;
    } else if (a == "--cidr") {
      cidr = v;
    } else if (a == "--tick-ms") {
      tick_ms = std::stoi(v);
    } else if (a == "--events") {
      events_capacity = std::stoul(v);
    } else if (a == "--device") {
      auto parts = split(v, '=');
      if (parts.size() != 3) return 2;
      auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
      d->ID = parts[0];
      d->TunnelIPAddress = parts[1];
      d->ServiceTunnelID = parts[2];
      d->Email = parts[0] + "@example.com";
      d->SerialNumber = "SN-" + parts[0];
      d->ExpirationTime = int64_t{1} << 62;
      devices.Insert(d);
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }

  base::Runtime rt(2);
  base::Queue<std::string> at_ip{0};
  base::Queue<bool> quit{1};
  tp::ServiceTunnelEventQueue events{events_capacity};

  auto file = tp::NewServiceTunnelFileLogger(accesses, true, 50, 10);
  if (!file) return 1;
  tp::ServiceTunnelLoggerOptions o;
  o.writer = std::move(*file);
  o.access_tier_name = tier;
  o.access_tier_ip = &at_ip;
  o.quit = &quit;
  o.tick = std::chrono::milliseconds(tick_ms);
  o.cidr = cidr;
  o.devices = &devices;
  auto access_log = tp::NewServiceTunnelLogger(rt.executor(), std::move(o));

  tp::PacketLoggerOptions p;
  p.access_tier_name = tier;
  p.devices = &devices;
  p.evaluate = [](const model::EnduserDeviceTunnelConfigInfo* d) {
    tp::Evaluation e;
    e.authorized = true;
    e.record.SourceData.IPAddr = d->TunnelIPAddress;
    e.record.DestData.ServiceID = d->ServiceTunnelID;
    return e;
  };
  p.events = &events;
  auto packet_log = tp::NewServiceTunnelPacketLogger(rt.executor(), samples, true, 50, 10, p);
  if (!packet_log) return 1;

  std::thread runner([&rt] { rt.Run(); });
  mark("ready");
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "tier-ip") {
      std::string address;
      in >> address;
      at_ip.SendBlocking(address);
      mark("ok");
    } else if (cmd == "events") {
      std::string out = "[";
      while (auto e = events.TryReceive()) {
        if (out.size() > 1) out += ",";
        out += "{\"action\":" + base::json::Marshal(e->action) +
               ",\"dest_ip\":" + base::json::Marshal(e->record.DestData.IPAddr) +
               ",\"dest_port\":" + base::json::Marshal(e->record.DestData.Port) +
               ",\"protocol\":" + base::json::Marshal(e->record.RequestData.Protocol) +
               ",\"auth_message\":" + base::json::Marshal(e->record.AuthMessage) + "}";
      }
      mark("events " + out + "]");
    } else if (cmd == "quit") {
      quit.Close();
      while (!tp::ServiceTunnelLoggerEnded(*access_log)) std::this_thread::sleep_for(10ms);
      mark("ok");
    } else if (!cmd.empty()) {
      mark("error unknown command " + cmd);
    }
  }
  // The logger's tasks end before the loop stops, so none is left suspended at exit.
  quit.Close();
  while (!tp::ServiceTunnelLoggerEnded(*access_log)) std::this_thread::sleep_for(10ms);
  rt.Stop();
  runner.join();
  base::log::Global().Close();
  return 0;
}

const bool registered = RegisterDriver("tunnellogs_driver", &Main);

}  // namespace tollgate::drivers::tunnellogs_driver
