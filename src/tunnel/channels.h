// The tunnel queues: six that the tunnel task reads, four texts for the loggers. All
// unbuffered, so a sender waits until its record is taken.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/queue.h"
#include "model/tunnel_docs.h"

namespace tollgate::tunnel {

using DeletionType = std::string;
inline constexpr const char* kDeletionSatellite = "Satellite";
inline constexpr const char* kDeletionEnduserDevice = "EnduserDevice";
inline constexpr const char* kDeletionAccessTierTunnel = "AccessTierTunnel";

struct Deletion {
  DeletionType Type;
  std::string ID;
};

using AccessTierTunnelPtr = std::shared_ptr<model::AccessTierTunnelInfo>;
using EnduserDeviceList = std::vector<std::shared_ptr<model::EnduserDeviceTunnelConfigInfo>>;
using SatelliteList = std::vector<std::shared_ptr<model::SatelliteTunnelConfig>>;

struct Channels {
  base::Queue<AccessTierTunnelPtr> AccessTierCh{0};
  base::Queue<EnduserDeviceList> EnduserDeviceCh{0};
  base::Queue<SatelliteList> SatelliteCh{0};
  base::Queue<Deletion> DeletionCh{0};
  // Many deletions at once: the end-user devices among them leave wg0 in one peer push.
  base::Queue<std::vector<Deletion>> DeletionsCh{0};
  base::Queue<bool> ShutdownCh{0};
  base::Queue<std::string> AccessTierTunnelIPAddress{0};
  base::Queue<std::string> ServiceTunnelATIPAddress{0};
  base::Queue<std::string> AccessTierIDCT{0};
  base::Queue<std::string> AccessTierIDDNS{0};
};

inline std::unique_ptr<Channels> NewChannels() { return std::make_unique<Channels>(); }

}  // namespace tollgate::tunnel
