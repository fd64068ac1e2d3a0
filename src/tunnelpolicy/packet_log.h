// The service tunnel packet sample log: the packets the tunnel policy chains copy to NFLOG group
// 100 are decoded, attributed to the end-user device that sent them, written as JSON lines to
// service_tunnel_samples.log and reported to Stavik as access events. A sample whose event finds
// the event queue full is dropped whole, so every line has its event.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/rotating_file.h"
#include "netfilter/nflog.h"
#include "tunnelpolicy/directory.h"
#include "tunnelpolicy/tunnels.h"

namespace tollgate::tunnelpolicy {

inline constexpr uint16_t kSampleGroup = 100;
// The kernel copies at most this much of a packet: the longest IPv4 and TCP headers.
inline constexpr uint32_t kSampleCopyRange = 120;
// The mark of traffic the tunnel sends on to a connector.
inline constexpr uint32_t kConnectorMark = 0x10000000;

// One line of the samples file.
struct DerivedNFLOGPacket {
  int64_t Timestamp = 0;
  std::string PolicyID;
  std::string PolicyDecision;  // "ACCEPT", "REJECT" or empty
  std::string Version;         // "IPv4" or "IPv6"
  std::string Source;
  std::string Destination;
  std::string DestinationPort;
  int64_t Length = 0;
  std::string Protocol;
  std::string Email;
  std::string DeviceSerialNumber;
  std::string ServiceTunnelID;
  std::string AccessTierName;
};
// The JSON object, keys in the order above.
std::string MarshalSample(const DerivedNFLOGPacket& sample);

struct TCPHeader {
  uint16_t DstPort = 0;
  uint8_t DataOffset = 0;  // in 32-bit words
};
struct UDPHeader {
  uint16_t DstPort = 0;
};
base::Result<TCPHeader> DecodeTCPHeader(std::span<const uint8_t> data, size_t offset);
base::Result<UDPHeader> DecodeUDPHeader(std::span<const uint8_t> data, size_t offset);

// Connector traffic travels with its destination's first byte changed so that the private ranges
// of several connectors do not collide; this gives the address back as the connector's network
// knows it. IPv6 addresses other than mapped IPv4 ones come back unchanged.
boost::asio::ip::address DemagicIP(const boost::asio::ip::address& destination);

// "443(https)", "40000" or "(none)" for protocols without ports.
std::string PortText(uint8_t protocol, uint16_t port);

// Decodes a copied packet head; the device fields are left empty. `now_ns` stamps it.
base::Result<DerivedNFLOGPacket> DecodeNFLOGPacket(std::optional<std::span<const uint8_t>> payload,
                                                   std::string_view prefix,
                                                   const std::string& access_tier_name,
                                                   uint32_t mark, int64_t now_ns);

struct PacketLoggerOptions {
  std::shared_ptr<base::ByteWriter> writer;
  std::string access_tier_name;
  const DeviceDirectory* devices = nullptr;
  // The device's decision without placing it anywhere.
  std::function<Evaluation(const model::EnduserDeviceTunnelConfigInfo*)> evaluate;
  ServiceTunnelEventQueue* events = nullptr;
  netfilter::NflogDialer dial = netfilter::DialNflog;
  // Now as nanoseconds since the Unix epoch; unset: the system clock.
  std::function<int64_t()> now_ns;
};

class NFLogger : public std::enable_shared_from_this<NFLogger> {
 public:
  explicit NFLogger(PacketLoggerOptions options);
  ~NFLogger();

  // Opens the group and starts reading; on failure logs the line and reads nothing. The reader
  // runs for the life of the process. The logger must be held by a shared pointer.
  void Run(boost::asio::any_io_executor ex);

  // One copied packet: decoded, attributed, its event queued and its line kept for Flush.
  void logNFLOGMessage(const netfilter::NflogPacket& packet);
  // Writes the lines kept since the last call in one write.
  void Flush();
  // The access event of a sample; nothing when the device cannot be decided.
  std::optional<ServiceTunnelEvent> getPacketEvent(const DeviceRecord& device,
                                                   const DerivedNFLOGPacket& sample) const;

 private:
  int64_t nowNs() const;

  const PacketLoggerOptions options_;
  std::shared_ptr<netfilter::NflogReader> reader_;
  std::string pending_;
};

// Prepares service_tunnel_samples.log as the access log prepares its file and starts the logger.
base::Result<std::shared_ptr<NFLogger>> NewServiceTunnelPacketLogger(
    boost::asio::any_io_executor ex, const std::string& path, bool rotate_now, int max_megabytes,
    int max_backups, PacketLoggerOptions options);

}  // namespace tollgate::tunnelpolicy
