// Runs the agent's link to Stavik with the stand-in managers: the e2e suite points it at the Go
// stand-in (directly or through a CONNECT proxy) and reads its log. The status queue is read the
// way the main loop reads it, and every word taken is logged as "status word: <word>".
//
//   stavik_link_driver --dir DIR --stavik HOST:PORT [--fixtures FILE] [--hostname NAME]
//       [--ips a,b] [--public-ip IP] [--stavik-timeout-ms N] [--keepalive-ms N]
//       [--setup-pause-ms N] [--reconnect-unit-ms N] [--handler-limit-ms N]
//       [--resync-retry-ms BASE,JITTER] [--send-timeout-ms N] [--status-delay-ms N]
//       [--security-events N] [--events-in FIFO] [--log-level LEVEL]
//       [--security on [--access-tier NAME]]
//
// With --events-in, every line read from FIFO is a security event (as JSON) for the link's
// queue, as another process's proxy would produce it.
// With --security on, security messages and container metadata run through the real
// dispatcher and handlers, and the fixture containers sit in the real container directory (see
// security_mode.h).
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "../common/driver_main.h"
#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"
#include "security_mode.h"
#include "stavik/link.h"
#include "stavik/waiting_managers.h"

namespace tollgate::drivers::stavik_link_driver {

namespace tlog = tollgate::base::log;
namespace base = tollgate::base;
namespace model = tollgate::model;
namespace stavik = tollgate::stavik;
using std::chrono::milliseconds;

namespace {

// The health endpoint is not part of this driver.
class NoHealth : public stavik::HealthHandler {
 public:
  void SetStavikGetter(const stavik::Getter*) override {}
};

class Csr : public model::CSRManager {
 public:
  bool Ready() const override { return ready_; }
  void SetReady(bool r) override { ready_ = r; }

 private:
  std::atomic<bool> ready_{false};
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

template <class T>
void loadList(const nlohmann::json& doc, const char* key, std::vector<std::shared_ptr<T>>& out) {
  if (!doc.contains(key)) return;
  for (const auto& j : doc[key]) {
    auto rec = std::make_shared<T>();
    if (auto st = base::json::FromValue(j, *rec); !st) {
      std::cerr << key << ": " << st.error().message() << "\n";
      std::exit(2);
    }
    out.push_back(std::move(rec));
  }
}

// The host identity file (host name, a dash and a UUID) when there is one.
std::string hostIdentity(const std::string& dir, const std::string& fallback) {
  std::ifstream in(dir + "/.tollgate_host");
  std::string id;
  if (in && std::getline(in, id) && !id.empty()) return id;
  return fallback;
}

}  // namespace

int Main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  auto arg = [&](const std::string& k, const std::string& d = "") {
    auto it = args.find(k);
    return it == args.end() ? d : it->second;
  };
  auto ms = [&](const std::string& k, long d) {
    return milliseconds(std::stol(arg(k, std::to_string(d))));
  };
  if (arg("--dir").empty() || arg("--stavik").empty()) {
    std::cerr << "usage: stavik_link_driver --dir DIR --stavik HOST:PORT ...\n";
    return 2;
  }
  tlog::Global().AddFilter("stdout", tlog::ParseLevel(arg("--log-level", "FINE")),
                           std::make_unique<tlog::ConsoleWriter>("%T %L %s %M", false, 1));

  const std::string dir = arg("--dir");
  stavik::WaitingGenManager gm(dir, arg("--stavik"));
  stavik::WaitingLinkManager lm;
  stavik::WaitingContainerManager cm;
  stavik::WaitingCertManager certs;
  Csr csr;
  std::vector<std::shared_ptr<model::ContainerEventsInfo>> cs;
  if (auto path = arg("--fixtures"); !path.empty()) {
    std::ifstream in(path);
    auto doc = nlohmann::json::parse(in);
    std::vector<std::shared_ptr<model::LinksInfo>> ls;
    std::vector<std::shared_ptr<model::TLSInfo>> ts;
    loadList(doc, "containers", cs);
    loadList(doc, "links", ls);
    loadList(doc, "tls", ts);
    for (auto& c : cs) cm.Add(c);
    for (auto& l : ls) lm.Add(l);
    for (auto& t : ts) certs.Add(t);
  }

  stavik::LinkOptions opt;
  opt.stavik_timeout =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ms("--stavik-timeout-ms", 0));
  opt.keepalive = ms("--keepalive-ms", 120000);
  opt.setup_pause = ms("--setup-pause-ms", 10000);
  opt.reconnect_unit = ms("--reconnect-unit-ms", 1000);
  opt.handler_limit = ms("--handler-limit-ms", 600000);
  opt.initial_backoff.send_timeout = ms("--send-timeout-ms", 120000);
  if (auto r = split(arg("--resync-retry-ms")); r.size() == 2) {
    opt.resync_retry_base = milliseconds(std::stol(r[0]));
    opt.resync_retry_jitter = milliseconds(std::stol(r[1]));
  }
  stavik::HostFacts facts{hostIdentity(dir, arg("--hostname", "driver-host")), split(arg("--ips")),
                          arg("--public-ip")};
  opt.get_info = [facts] { return base::Result<stavik::HostFacts>(facts); };

  model::SendQueues queues;
  // Start-up's capacity: a security mode run announces events at the production rate.
  model::SecurityEventQueue events(10000);
  stavik::StavikLinkStatus link_status;
  NoHealth health;
  std::unique_ptr<tollgate::driver::SecurityMode> security;
  stavik::GenManager* link_gm = &gm;
  model::CSRManager* link_csrs = &csr;
  model::ContainerManager* link_cm = &cm;
  if (arg("--security") == "on") {
    tollgate::topology::HostFactsSource host = [facts] {
      return base::Result<tollgate::topology::HostFacts>(
          tollgate::topology::HostFacts{facts.hostname, facts.ips});
    };
    security = std::make_unique<tollgate::driver::SecurityMode>(gm, events, queues,
                                                                arg("--access-tier"), cs, host);
    link_gm = &security->gm();
    link_csrs = &security->csrs();
    link_cm = &security->containers();
  }
  auto client = stavik::StavikClient::NewStavikClient(&lm, link_cm, &certs, link_csrs, link_gm,
                                                      &events, &health, queues, link_status, opt);
  if (!client) {
    std::cerr << client.error().message() << "\n";
    return 1;
  }
  if (security) security->SetClient(client->get());
  for (int i = 0, n = std::stoi(arg("--security-events", "0")); i < n; ++i) {
    auto e = std::make_shared<model::SecurityEventsInfo>();
    e->EventType = "access";
    e->EventJSON = "{\"n\":" + std::to_string(i) + "}";
    events.TrySend(std::move(e));
  }

  if (auto fifo = arg("--events-in"); !fifo.empty()) {
    std::thread([fifo, &events] {
      std::ifstream in(fifo);
      for (std::string line; std::getline(in, line);) {
        auto e = std::make_shared<model::SecurityEventsInfo>();
        if (base::json::Unmarshal(line, *e)) events.TrySend(std::move(e));
      }
    }).detach();
  }

  const auto status_delay = ms("--status-delay-ms", 0);
  base::Runtime rt(2);
  stavik::StatusQueue status(0);
  base::Spawn(rt.executor(), "main loop", [&]() -> base::Task<void> {
    for (;;) {
      // A main loop busy elsewhere keeps the link's status words waiting.
      if (status_delay.count() > 0) co_await base::Sleep(status_delay);
      auto word = co_await status.Receive();
      if (!word) co_return;
      tlog::Info("status word: {}", *word);
    }
  });
  base::Spawn(rt.executor(), "stavik link",
              [&]() -> base::Task<void> { co_await (*client)->RunLink(&status); });
  rt.Run();
  return 0;
}

const bool registered = RegisterDriver("stavik_link_driver", &Main);

}  // namespace tollgate::drivers::stavik_link_driver
