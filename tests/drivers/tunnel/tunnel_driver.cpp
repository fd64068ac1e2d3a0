// Drives the service tunnel provider and its task in the network namespace it runs in, as the
// agent would, for the e2e suite:
//   tunnel_driver [--user-space] [--no-start-net] [--log-dir DEVICE_LOG_DIR]
// It sets up the host network (unless told not to), builds the provider, runs the tunnel task
// and then reads commands, one a line, from standard input:
//   record JSON        an access-tier tunnel record on AccessTierCh
//   delete TYPE ID     a deletion on DeletionCh
//   wg | wgdev NAME | health | mode | config
//   quit               shutdown on ShutdownCh, then the provider's Close; exits 0
//   exit               ends the process at once, as the agent's way out does
// Answers are lines starting with "@ "; the library's log goes to standard output too.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "netfilter/hostnet.h"
#include "tunnel/provider.h"
#include "tunnel/start.h"

namespace {

namespace base = tollgate::base;
namespace log = tollgate::base::log;
namespace tunnel = tollgate::tunnel;
namespace model = tollgate::model;

void answer(const std::string& text) {
  std::printf("@ %s\n", text.c_str());
  std::fflush(stdout);
}

// Sends on an unbuffered queue and waits until the tunnel task has finished with it: the
// task takes the next value only after it handled the last one.
template <class T>
void sendAndSettle(base::Queue<T>& q, T value, tunnel::Channels& ch) {
  q.SendBlocking(std::move(value));
  ch.DeletionCh.SendBlocking(tunnel::Deletion{"EnduserDevice", ""});
}

}  // namespace

int main(int argc, char** argv) {
  bool user_space = false, start_net = true;
  std::string log_dir = "/var/log/orwick/";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--user-space") user_space = true;
    if (a == "--no-start-net") start_net = false;
    if (a == "--log-dir" && i + 1 < argc) log_dir = argv[++i];
  }
  if (start_net) {
    tollgate::netfilter::NetOptions net;
    // The agent's own log directory sits beside the device logs, not above them.
    net.log_dir = (std::filesystem::path(log_dir).lexically_normal().parent_path().parent_path() /
                   "agent-logs")
                      .string();
    net.settle = std::chrono::milliseconds(0);
    net.delete_wireguard_sockets = [] { tunnel::USWGDeleteAllAPISock(); };
    if (auto st = tollgate::netfilter::StartNet(net); !st) {
      answer("start-net failed " + st.error().message());
      log::Global().Close();
      return 3;
    }
  }
  tunnel::ProviderOptions options;
  options.userspace.log_dir = log_dir;
  auto made = tunnel::NewProvider(nullptr, nullptr, false, options);
  if (!made) {
    answer("provider failed " + made.error().message());
    log::Global().Close();
    return 3;
  }
  std::shared_ptr<tunnel::Provider> provider = *made;
  answer("provider ok");

  base::Runtime rt;
  auto channels = tunnel::NewChannels();
  std::promise<std::string> ended;
  base::Spawn(rt.executor(), "service tunnel", [&]() -> base::Task<void> {
    auto st = co_await tunnel::Start(*provider, user_space, *channels);
    ended.set_value(st ? std::string("ok") : st.error().message());
  });
  std::thread io([&] { rt.Run(); });

  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "record") {
      auto record = std::make_shared<model::AccessTierTunnelInfo>();
      std::string json = line.substr(line.find(' ') + 1);
      if (auto st = base::json::Unmarshal(json, *record); !st) {
        answer("error " + st.error().message());
        continue;
      }
      sendAndSettle(channels->AccessTierCh, record, *channels);
      answer("record " + record->WireguardPrivateKey + " " + record->WireguardPublicKey);
    } else if (cmd == "delete") {
      tunnel::Deletion d;
      in >> d.Type >> d.ID;
      sendAndSettle(channels->DeletionCh, d, *channels);
      answer("deleted");
    } else if (cmd == "wg") {
      auto list = provider->Wg();
      answer(list ? "wg " + tunnel::StatusListJSON(*list) : "error " + list.error().message());
    } else if (cmd == "wgdev") {
      std::string name;
      in >> name;
      auto s = provider->WgDev(name);
      answer(s ? "wgdev " + tunnel::StatusJSON(*s) : "error " + s.error().message());
    } else if (cmd == "health") {
      auto c = provider->Health()->Get();
      answer("health " + (c ? c->JSON() : std::string("none")));
    } else if (cmd == "mode") {
      answer("mode " + provider->GetTunnelMode());
    } else if (cmd == "config") {
      auto c = provider->GetAccessTierTunnelConfig();
      answer(c ? "config " + (*c)->ID : "error " + c.error().message());
    } else if (cmd == "quit") {
      channels->ShutdownCh.SendBlocking(true);
      answer("task ended " + ended.get_future().get());
      std::promise<std::string> closed;
      base::Spawn(rt.executor(), "close", [&]() -> base::Task<void> {
        auto st = co_await provider->Close();
        closed.set_value(st ? std::string("ok") : st.error().message());
      });
      answer("closed " + closed.get_future().get());
      break;
    } else if (cmd == "exit") {
      answer("exiting");
      log::Global().Close();
      std::_Exit(0);
    } else {
      answer("error unknown command " + cmd);
    }
  }
  rt.Stop();
  io.join();
  provider.reset();
  log::Global().Close();
  return 0;
}
