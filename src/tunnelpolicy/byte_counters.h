// The tunnel byte counters: every 13 seconds the bytes the proxy relayed per registered service,
// the bytes wg0 exchanged with the devices of each service tunnel, and each tunnel's active
// devices go to statsd.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/statsd.h"
#include "base/task.h"
#include "tunnelpolicy/access_events.h"
#include "tunnelpolicy/directory.h"

namespace tollgate::tunnelpolicy {

inline constexpr std::chrono::seconds kTxRxPeriod{13};
inline constexpr std::chrono::seconds kRecentHandshake{180};

// One peer's counters in one cycle.
struct txrx {
  uint64_t tx = 0;  // bytes sent to the peer
  uint64_t rx = 0;  // bytes received from it
  std::string tunnelName;
};
// A peer's tunnel address to its counters.
using peerTxRx = std::map<std::string, txrx>;

// Per-peer deltas; a counter that went down (the peer was added afresh) counts in full, and so
// does a peer the old snapshot lacks.
peerTxRx NewMinusOld(const peerTxRx& now, const peerTxRx& old);

struct TxRxOptions {
  base::ManualClock* clock = nullptr;  // nullptr: the steady clock
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
};

class TxRxReporter {
 public:
  // `wg` null: no tunnel provider, only the services' counts are sent.
  TxRxReporter(base::statsd::Client& client, WgPeerReader* wg, const DeviceDirectory& devices,
               const ServiceTunnelDirectory& tunnels, TxRxOptions options = {});

  // The task: a cycle every 13 seconds; never returns.
  base::Task<void> ReportTxRxCounts();
  // One cycle; it may block on the device.
  void Cycle();

 private:
  void reportServices();
  // The tunnel part; the new snapshot, nothing once it cannot run.
  std::optional<peerTxRx> ReportTxRxCountsTunnels(const std::optional<peerTxRx>& previous);

  base::statsd::Client& client_;
  WgPeerReader* wg_;
  const DeviceDirectory& devices_;
  const ServiceTunnelDirectory& tunnels_;
  const TxRxOptions options_;
  std::optional<peerTxRx> previous_ = peerTxRx{};
  // Tunnels given a gauge in the last cycle: one that lost its last peer still gets its 0.
  std::set<std::string> gauged_;
};

}  // namespace tollgate::tunnelpolicy
