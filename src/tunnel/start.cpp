/*
 * Waits on six queues at once and turns each record that arrives into provider calls, finishing
 * one record before taking the next. The tunnel mode is chosen first, then the loop runs, and at
 * its end the devices this task raised are set down again, whether it ended on shutdown, a closed
 * queue or an error. Loop carries what has to survive between records: which devices were raised
 * here and whether GRE was given up. Handlers report a refused record as success after logging it,
 * because an error status makes the loop return and so ends the task.
 */
#include "tunnel/start.h"

#include <type_traits>
#include <vector>

#include "base/log.h"
#include "base/queue.h"
#include "base/record_text.h"
#include "tunnel/genl.h"
#include "tunnel/keys.h"

namespace tollgate::tunnel {

namespace {

namespace log = base::log;
using base::Status;
using base::Task;

constexpr const char* kGre = "mgre1";

// Works on a copy because Sanitize changes the record it is called on, and serverConfig still
// needs the private key of the original after logging it.
std::string sanitized(const model::AccessTierTunnelInfo& record) {
  model::AccessTierTunnelInfo copy = record;
  copy.Sanitize();
  return base::PlusV(copy);
}

// A list of thousands of devices is one line: each record is written straight into it, and
// only a record with secrets to hide is copied first.
template <class List>
std::string listText(const List& list) {
  // An empty list gives "[]", and two null entries give "[<nil> <nil>]".
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    if (!list[i]) {
      out += "<nil>";
    } else if constexpr (requires(std::remove_cvref_t<decltype(*list[i])> & r) { r.Sanitize(); }) {
      // This branch is chosen at compile time for record types that have a Sanitize method. The
      // record itself is copied, not the pointer to it, so the one later handed to the provider
      // keeps its secrets.
      auto copy = *list[i];
      copy.Sanitize();
      base::AppendPlusV(out, copy);
    } else {
      base::AppendPlusV(out, *list[i]);
    }
  }
  out += ']';
  return out;
}

// The tunnel task's state between records: the devices it brought up, to set down at its end.
struct Loop {
  Provider& p;
  // Indexes of the WireGuard devices this task raised, oldest first. A device that was already up
  // is not entered, so cleanUp leaves it running.
  std::vector<int> brought_up;
  // True only after this task raised the GRE device itself; it does not tell whether the device is
  // up.
  bool gre_up = false;
  // The host could not make the GRE device: every later connector-side record would wait for
  // it again while the task serves nothing else.
  bool gre_given_up = false;

  // Handles one access-tier record; an error ends the task.
  Task<Status> serverConfig(const AccessTierTunnelPtr& record);
  Task<void> deletion(const Deletion& d);
  Task<void> deletions(const std::vector<Deletion>& list);
  Task<void> cleanUp();
};

// The steps go from harmless to lasting: check the record, settle the key, ask the provider for a
// refusal, create devices, apply the configuration, and only then set them up. Returning Status{}
// means success to the caller, so it also serves for records that were refused and logged.
Task<Status> Loop::serverConfig(const AccessTierTunnelPtr& record) {
  if (!record) {
    log::Error("service tunnel: refusing server config: {}", "empty access tier tunnel config");
    co_return Status{};
  }
  log::Info("service tunnel: handling server config {}", sanitized(*record));
  if (record->TunnelPeerType != "enduser_device" && record->TunnelPeerType != "satellite") {
    log::Error("service tunnel: refusing server config {}: unsupported tunnel peer type {:?}",
               record->ID, record->TunnelPeerType);
    co_return Status{};
  }
  Key private_key{};
  // An empty key asks for a new pair. Failing to generate one ends the task, while a supplied key
  // that does not parse only refuses the record.
  if (record->WireguardPrivateKey.empty()) {
    log::Info("service tunnel: creating new service tunnel keypair");
    auto made = GeneratePrivateKey();
    if (!made) co_return std::unexpected(made.error());
    auto pub = PublicKey(*made);
    if (!pub) co_return std::unexpected(pub.error());
    private_key = *made;
    // Written into the shared record, not a local copy, so that the refusal check and
    // SetAccessTierTunnelConfig below see the new pair.
    record->WireguardPrivateKey = KeyBase64(*made);
    record->WireguardPublicKey = KeyBase64(*pub);
  } else {
    auto parsed = ParseKeyBase64(record->WireguardPrivateKey);
    if (!parsed) {
      log::Error("service tunnel: refusing server config {}: private key: {}", record->ID,
                 parsed.error());
      co_return Status{};
    }
    private_key = *parsed;
  }
  // Refused before any device is made or changed: the last good record stays in force.
  if (auto why = p.AccessTierTunnelRefusal(*record)) {
    log::Error("service tunnel: refusing server config {}: {}", record->ID, *why);
    co_return Status{};
  }
  // The type check above leaves two values, so "satellite" gives 1 and wg1, and "enduser_device"
  // gives 0 and wg0.
  const int index = record->TunnelPeerType == "satellite" ? 1 : 0;
  const std::string name = "wg" + std::to_string(index);
  if (!p.isIfaceExists(name)) {
    log::Info("service tunnel: interface wg{} does not exists, creating it", index);
    // Unlike a missing GRE device, a missing WireGuard device leaves nothing to configure, so this
    // failure ends the task.
    if (auto st = co_await p.CreateWg(index); !st) {
      log::Error("service tunnel: failed to create wg{}: {}", index, st.error());
      co_return st;
    }
  }
  // Without a GRE device the connector side runs without GRE; NAT-mode connectors still work.
  if (index == 1 && !gre_given_up && !p.isIfaceExists(kGre)) {
    log::Info("service tunnel: interface mgre{} does not exist, creating it", 1);
    if (auto st = co_await p.CreateGre(1); !st) {
      log::Error("service tunnel: failed to create mgre{}: {}", 1, st.error());
      gre_given_up = true;
    }
  }
  // A configuration that failed half-way leaves what it did and the last applied record in
  // force; the tunnels already running, and the next record, still need the task.
  if (auto st = co_await p.SetAccessTierTunnelConfig(record); !st) {
    log::Error("interface num {}", index);
    log::Error("service tunnel: failed to set server config {}: {}", record->ID, st.error());
    co_return Status{};
  }
  // A later record for the same side normally finds the device up and skips this step, so the
  // device is raised and noted once.
  if (!p.isIfaceUp(name)) {
    if (auto st = co_await p.Up(index); !st) {
      log::Error("service tunnel: failed to set interface up: {}", st.error());
      co_return st;
    }
    log::Info("service tunnel: service tunnel interface {} up", index);
    brought_up.push_back(index);
  }
  // The existence test skips this step when GRE could not be created. If the device is there but
  // cannot be raised, the task ends, although failing to create it did not end it.
  if (index == 1 && p.isIfaceExists(kGre) && !p.isIfaceUp(kGre)) {
    if (auto st = co_await p.UpGre(1); !st) {
      log::Error("service tunnel: failed to set interface mgre{} up: {}", 1, st.error());
      co_return st;
    }
    log::Info("service tunnel: service tunnel interface mgre{} up", 1);
    gre_up = true;
  }
  log::Info("service tunnel: waiting for client configs, server config, or shutdown");
  // Derived from the private key in use, so the logged value is right for a supplied key as well
  // as for a new one.
  auto pub = PublicKey(private_key);
  log::Info("service tunnel: server public key is {}", pub ? KeyBase64(*pub) : std::string());
  // These last checks only log: the record is already applied and the task goes on.
  if (!p.isIfaceUp(name)) log::Error("expected interface wg{} to be up but it is down", index);
  if (index == 1 && !p.isIfaceUp(kGre)) {
    log::Error("expected interface mgre{} to be up but it is down", 1);
  }
  co_return Status{};
}

// Failures and unknown types are logged and dropped, so a deletion cannot end the task.
Task<void> Loop::deletion(const Deletion& d) {
  log::Info("service tunnel: handling deletion {{Type:{} ID:{}}}", d.Type, d.ID);
  if (d.Type == kDeletionSatellite) {
    if (auto st = co_await p.DeleteSatellite(d.ID); !st) {
      log::Error("service tunnel: failed to delete satellite tunnel config: {}", st.error());
    }
  } else if (d.Type == kDeletionEnduserDevice) {
    if (auto st = co_await p.DeleteEnduserDevice(d.ID); !st) {
      log::Error("service tunnel: failed to delete enduser device tunnel peer: {}", st.error());
    }
  } else if (d.Type == kDeletionAccessTierTunnel) {
    if (auto st = co_await p.DeleteAccessTierTunnelConfig(d.ID); !st) {
      log::Error("service tunnel: failed to delete access tier tunnel config: {}", st.error());
    }
  } else {
    log::Error("unknown deletion type {}", d.Type);
  }
}

// Device IDs are collected and removed with one provider call after the other deletions, so order
// is not kept across types. For device a, satellite s, device b, the satellite s goes first, then
// a and b together.
Task<void> Loop::deletions(const std::vector<Deletion>& list) {
  std::vector<std::string> devices;
  for (const Deletion& d : list) {
    if (d.Type == kDeletionEnduserDevice) {
      devices.push_back(d.ID);
    } else {
      co_await deletion(d);
    }
  }
  if (devices.empty()) co_return;
  log::Info("service tunnel: handling {} enduser device deletions", devices.size());
  if (auto st = co_await p.DeleteEnduserDeviceIDs(devices); !st) {
    log::Error("service tunnel: failed to delete enduser device tunnel peer: {}", st.error());
  }
}

// Undoes the raising in reverse: GRE first, then the WireGuard devices from last to first, so {0,
// 1} is set down as 1, 0. A failure is only a warning, so the remaining devices still get their
// turn. The state is cleared as it goes, which makes a second call do nothing.
Task<void> Loop::cleanUp() {
  if (gre_up) {
    if (auto st = co_await p.DownGre(1); st) {
      log::Info("service tunnel: service tunnel gre interface is down");
    } else {
      log::Warn("service tunnel: failed to set interface mgre{} down: {}", 1, st.error());
    }
    gre_up = false;
  }
  for (auto it = brought_up.rbegin(); it != brought_up.rend(); ++it) {
    if (auto st = co_await p.Down(*it); st) {
      log::Info("service tunnel: service tunnel interface is down");
    } else {
      log::Warn("service tunnel: failed to set interface {} down: {}", *it, st.error());
    }
  }
  brought_up.clear();
}

// Any failure of a list operation ends the task.
bool ends(const Status& st) { return !st; }

Task<Status> loop(Loop& l, Channels& ch) {
  for (;;) {
    // The cases are built anew on each turn, so no value or closed mark is carried over from the
    // record before.
    base::RecvCase shutdown(ch.ShutdownCh);
    base::RecvCase satellites(ch.SatelliteCh);
    base::RecvCase devices(ch.EnduserDeviceCh);
    base::RecvCase server(ch.AccessTierCh);
    base::RecvCase deletion(ch.DeletionCh);
    base::RecvCase deletions(ch.DeletionsCh);
    // The result is the position of the case in the argument list, 0 for shutdown up to 5 for
    // deletions. The numbers tested below depend on that order, so both must change together.
    const size_t fired =
        co_await base::Select(shutdown, satellites, devices, server, deletion, deletions);
    // A closed control queue can never carry work again: the task ends as on shutdown.
    const bool closed = (fired == 1 && satellites.closed()) || (fired == 2 && devices.closed()) ||
                        (fired == 3 && server.closed()) || (fired == 4 && deletion.closed()) ||
                        (fired == 5 && deletions.closed());
    // Case 0 ends the task whether the shutdown queue delivered something or was closed. Past this
    // point the fired queue has delivered a value, which the dereferences below rely on.
    if (fired == 0 || closed) {
      log::Info("service tunnel: shutting down");
      co_return Status{};
    }
    if (fired == 1) {
      log::Info("service tunnel: handling satellite configs {}", listText(*satellites.value));
      Status st = co_await l.p.AddSatellites(*satellites.value);
      if (ends(st)) co_return st;
      if (st) {
        // Logged only after the whole list was accepted. Each record is wrapped in a list of one
        // so that listText hides its secrets, and null entries are skipped.
        for (const auto& s : *satellites.value) {
          if (s)
            log::Info("service tunnel: added satellite config: {}", listText(SatelliteList{s}));
        }
      }
    } else if (fired == 2) {
      log::Info("service tunnel: handling client configs {}", listText(*devices.value));
      Status st = co_await l.p.AddEnduserDevices(*devices.value);
      if (ends(st)) co_return st;
      if (st) {
        for (const auto& d : *devices.value) {
          if (d) log::Info("service tunnel: added client config: {}", base::PlusV(*d));
        }
      }
    } else if (fired == 3) {
      if (auto st = co_await l.serverConfig(*server.value); !st) co_return st;
    } else if (fired == 4) {
      co_await l.deletion(*deletion.value);
    } else {
      co_await l.deletions(*deletions.value);
    }
  }
}

// The options are taken by value so that the coroutine owns the probe while it is suspended. The
// provider and the channels are references and must outlive the task.
Task<Status> run(Provider& provider, bool user_space, Channels& channels, StartOptions options) {
  determineTunnelMode(provider, user_space, options.kernel_probe);
  Loop l{provider, {}};
  Status result = co_await loop(l, channels);
  // Awaited before the result is returned, so the devices have been dealt with by the time the
  // caller sees the task end.
  co_await l.cleanUp();
  co_return result;
}

}  // namespace

void determineTunnelMode(Provider& provider, bool user_space,
                         const std::function<base::Result<bool>()>& kernel_probe) {
  // The configured choice wins and the kernel is not probed at all.
  if (user_space) {
    provider.SetTunnelMode(kUserMode);
    log::Info("tollgate tunnel service running in user mode by configuration");
    return;
  }
  // An empty function selects the built-in probe.
  auto supported = kernel_probe ? kernel_probe() : IsKernelModeSupported();
  // A probe that fails counts the same as one that answers no. The error test has to come first,
  // since the answer may be read only when there is one.
  if (!supported || !*supported) {
    provider.SetTunnelMode(kUserMode);
    log::Info(
        "tollgate tunnel service will run in user mode, as kernel wireguard support is "
        "missing");
    return;
  }
  provider.SetTunnelMode(kKernelMode);
  log::Info("tollgate tunnel service running in kernel mode");
}

Task<Status> Start(Provider& provider, bool user_space, Channels& channels, StartOptions options) {
  return run(provider, user_space, channels, std::move(options));
}

Task<Status> Start(Provider& provider, bool user_space, Channels& channels) {
  return run(provider, user_space, channels, StartOptions{});
}

}  // namespace tollgate::tunnel
