// The tunnel access-event handler: every decision about an end-user device reaches Stavik as an
// "access" security event. Events are taken in batches so that wg0 is read once per batch; an
// authorized event carries the address its device connects from, learnt from the device's peer
// on wg0, and waits one more batch when the peer has none yet. The events then go through the
// same repeat key and credit pool as the access proxy's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/task.h"
#include "model/access_event_limits.h"
#include "model/send_queues.h"
#include "tunnelpolicy/tunnels.h"

namespace tollgate::tunnelpolicy {

inline constexpr const char* kEnduserDevice = "wg0";

// One WireGuard peer as the handler needs it.
struct WgPeerView {
  std::string public_key;  // base64
  std::string endpoint;    // "address:port" (IPv6 in brackets); empty until the device learns it
  std::vector<std::string> allowed_ips;  // "address/prefix"
  uint64_t receive_bytes = 0;            // since the peer was added
  uint64_t transmit_bytes = 0;
  std::chrono::system_clock::time_point last_handshake{};  // the epoch: never
};

// The WireGuard control client, opened once and kept. Both calls may block.
class WgPeerReader {
 public:
  virtual ~WgPeerReader() = default;
  virtual base::Status Open() = 0;
  virtual base::Result<std::vector<WgPeerView>> Peers(const std::string& device) = 0;
};

// The first peer whose first allowed network holds the address.
base::Result<WgPeerView> WireGuardPeerInfo(const std::vector<WgPeerView>& peers,
                                           const std::string& address);
bool peerConnected(const std::string& action, const WgPeerView& peer);
bool peerDisconnected(const std::string& action, const WgPeerView& peer);

struct TunnelEventOptions {
  base::ManualClock* clock = nullptr;  // nullptr: the steady clock
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
  size_t batch = 100;
  // The longest an event waits for its batch to be flushed.
  std::chrono::steady_clock::duration wait = std::chrono::seconds(60);
  // Events kept (batch and retries) while wg0 cannot be read; beyond it the oldest go.
  size_t held_limit = 1000;
  std::chrono::system_clock::duration key_expiry = std::chrono::seconds(60);
};

class TunnelAccessEvents {
 public:
  TunnelAccessEvents(WgPeerReader& wg, model::AccessEventLimits& limits,
                     model::SecurityEventQueue& out, TunnelEventOptions options = {});

  // The task: returns only once `in` is closed and drained.
  base::Task<void> serviceTunnelEventHandler(ServiceTunnelEventQueue& in);
  // Builds and sends one security event.
  void processServiceTunnelEvent(const ServiceTunnelEvent& event);

  // Events given up while wg0 could not be read.
  uint64_t Dropped() const { return dropped_; }

 private:
  void add(ServiceTunnelEvent event);
  base::Task<void> flush();
  // Refusals never carry an endpoint, so they need no peer and do not wait for the device.
  void sendRefusals(std::deque<ServiceTunnelEvent>& list);
  // Sends the event when its peer is usable (a refusal needs none); false when it is not.
  bool sendWithPeer(ServiceTunnelEvent& event, const std::vector<WgPeerView>& peers,
                    std::string* lookup_error);
  std::chrono::steady_clock::time_point now() const { return base::SteadyNow(options_.clock); }

  WgPeerReader& wg_;
  model::AccessEventLimits& limits_;
  model::SecurityEventQueue& out_;
  const TunnelEventOptions options_;
  bool opened_ = false;
  std::deque<ServiceTunnelEvent> batch_;
  std::deque<ServiceTunnelEvent> retry_;
  // When the events now waiting are flushed at the latest; unset: none waits.
  std::optional<std::chrono::steady_clock::time_point> due_;
  uint64_t dropped_ = 0;
};

}  // namespace tollgate::tunnelpolicy
