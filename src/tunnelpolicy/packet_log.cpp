/*
 * Turns packet heads copied by the kernel into sample lines and access events. Run opens the
 * reader, whose callbacks lead to logNFLOGMessage for a packet and to Flush for writing. A packet
 * is decoded, matched to a device by its source address and evaluated; its event is queued, and
 * only then is its JSON line added to pending_. That buffer has no lock, so packet handling and
 * Flush must not run at the same time. The decoding functions keep no state and return an error
 * for a header that does not fit the copied bytes.
 */
#include "tunnelpolicy/packet_log.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/record_text.h"
#include "tunnelpolicy/access_log.h"
#include "tunnelpolicy/service_names.h"

namespace tollgate::tunnelpolicy {

namespace log = base::log;
namespace asio = boost::asio;
using base::PlusV;

namespace {

constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;
constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kTCPMinHeader = 20;
constexpr size_t kUDPHeader = 8;

// Reads two bytes in network order, so 0x01 0xBB gives 443. There is no bounds check: the caller
// must know that at + 1 lies inside the span.
uint16_t be16(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
}

// What follows the IP header: the port text and the transport payload's length. `ip_payload` is
// what the IP header says follows it; a transport header reaching past it is refused, so that the
// length never goes below zero.
base::Result<std::pair<std::string, int64_t>> transport(std::span<const uint8_t> data,
                                                        size_t offset, uint8_t protocol,
                                                        int64_t ip_payload) {
  // Protocols other than TCP and UDP keep both zeros, so their length is the whole IP payload and
  // their port text is "(none)".
  size_t header = 0;
  uint16_t port = 0;
  if (protocol == kTCP) {
    auto tcp = DecodeTCPHeader(data, offset);
    if (!tcp) return std::unexpected(tcp.error());
    header = size_t{tcp->DataOffset} * 4;
    port = tcp->DstPort;
  } else if (protocol == kUDP) {
    auto udp = DecodeUDPHeader(data, offset);
    if (!udp) return std::unexpected(udp.error());
    header = kUDPHeader;
    port = udp->DstPort;
  }
  // The length follows from the header fields, not from the bytes copied: an IPv4 packet of 1500
  // bytes with two 20-byte headers gives 1480 - 20 = 1460, although at most 120 bytes were seen.
  // The subtraction is signed so that a shortfall shows as a negative number instead of wrapping.
  const int64_t length = ip_payload - static_cast<int64_t>(header);
  if (length < 0) {
    return base::Failf("packet length {} shorter than its headers ({} bytes)", ip_payload, header);
  }
  return std::pair{PortText(protocol, port), length};
}

}  // namespace

std::string MarshalSample(const DerivedNFLOGPacket& s) {
  using base::json::Marshal;
  // The placeholders for texts have no quotes around them because Marshal supplies the quotes and
  // escaping. Timestamp and Length go in as bare numbers, and doubled braces print as single ones.
  return fmt::format(
      "{{\"timestamp\":{},\"policy_id\":{},\"policy_decision\":{},\"ip_version\":{},"
      "\"wg_source_ip\":{},\"destination_ip\":{},\"destination_port\":{},\"length\":{},"
      "\"protocol\":{},\"email\":{},\"device_serial_number\":{},\"service_tunnel_id\":{},"
      "\"access_tier_name\":{}}}",
      s.Timestamp, Marshal(s.PolicyID), Marshal(s.PolicyDecision), Marshal(s.Version),
      Marshal(s.Source), Marshal(s.Destination), Marshal(s.DestinationPort), s.Length,
      Marshal(s.Protocol), Marshal(s.Email), Marshal(s.DeviceSerialNumber),
      Marshal(s.ServiceTunnelID), Marshal(s.AccessTierName));
}

base::Result<TCPHeader> DecodeTCPHeader(std::span<const uint8_t> data, size_t offset) {
  // The offset is compared first because the sizes are unsigned: with an offset past the end, the
  // subtraction would wrap to a huge number and pass the test.
  if (offset > data.size() || data.size() - offset < kTCPMinHeader) {
    return base::Failf("tcp header too short: {} bytes",
                       offset > data.size() ? 0 : data.size() - offset);
  }
  TCPHeader h;
  h.DstPort = be16(data, offset + 2);
  h.DataOffset = data[offset + 12] >> 4;
  // The upper four bits count 32-bit words, so 5 means the 20-byte minimum and 15 the 60-byte
  // maximum. A smaller value would put the payload inside the fixed header.
  if (h.DataOffset < 5) return base::Failf("invalid tcp data offset {}", h.DataOffset);
  // Options must lie within the copied bytes too, even though only the fixed part is read.
  if (size_t{h.DataOffset} * 4 > data.size() - offset) {
    return base::Failf("tcp data offset {} past the {} bytes copied", h.DataOffset,
                       data.size() - offset);
  }
  return h;
}

base::Result<UDPHeader> DecodeUDPHeader(std::span<const uint8_t> data, size_t offset) {
  if (offset > data.size() || data.size() - offset < kUDPHeader) {
    return base::Failf("udp header too short: {} bytes",
                       offset > data.size() ? 0 : data.size() - offset);
  }
  return UDPHeader{be16(data, offset + 2)};
}

asio::ip::address DemagicIP(const asio::ip::address& destination) {
  asio::ip::address_v4::bytes_type b;
  if (destination.is_v4()) {
    b = destination.to_v4().to_bytes();
  } else if (destination.to_v6().is_v4_mapped()) {
    b = asio::ip::make_address_v4(asio::ip::v4_mapped, destination.to_v6()).to_bytes();
  } else {
    return destination;
  }
  if (b[0] % 2 == 0) {
    b[0] = 10;
  } else if (b[1] >= 16 && b[1] <= 31) {
    b[0] = 172;
  } else if (b[1] == 168) {
    b[0] = 192;
  }
  return asio::ip::address_v4(b);
}

std::string PortText(uint8_t protocol, uint16_t port) {
  if (protocol != kTCP && protocol != kUDP) return "(none)";
  std::string_view name = ServiceName(protocol, port);
  return name.empty() ? fmt::format("{}", port) : fmt::format("{}({})", port, name);
}

base::Result<DerivedNFLOGPacket> DecodeNFLOGPacket(std::optional<std::span<const uint8_t>> payload,
                                                   std::string_view prefix,
                                                   const std::string& access_tier_name,
                                                   uint32_t mark, int64_t now_ns) {
  // The two-character minimum keeps prefix.size() - 2 below from wrapping, and a non-empty payload
  // makes data[0] valid.
  if (!payload || payload->empty() || prefix.size() < 2) {
    return base::Fail("no packet data or packet malformed");
  }
  DerivedNFLOGPacket s;
  // The last character carries the decision and the one before it is dropped unread: "web:A" gives
  // the policy ID "web" and ACCEPT. Any other last letter leaves the decision empty but does not
  // refuse the packet.
  switch (prefix.back()) {
    case 'A':
      s.PolicyDecision = "ACCEPT";
      break;
    case 'R':
      s.PolicyDecision = "REJECT";
      break;
    default:
      break;
  }
  s.PolicyID = std::string(prefix.substr(0, prefix.size() - 2));
  // A longer payload is cut to the copy range, so the bounds checks below work on the same limit
  // whatever the reader delivers.
  const auto data = payload->first(std::min<size_t>(payload->size(), kSampleCopyRange));
  const int version = data[0] >> 4;
  uint8_t protocol = 0;
  std::pair<std::string, int64_t> port_and_length;
  if (version == 4) {
    if (data.size() < kIPv4MinHeader) {
      return base::Failf("ipv4 header too short: {} bytes", data.size());
    }
    // The low four bits count 32-bit words: a first byte of 0x45 is version 4 with a 20-byte
    // header. Options make it longer, so the transport header is sought at ihl and not at a fixed
    // 20.
    const size_t ihl = size_t{data[0] & 0x0fu} * 4;
    if (ihl < kIPv4MinHeader) return base::Failf("invalid ipv4 header length {}", ihl);
    if (ihl > data.size()) {
      return base::Failf("ipv4 header length {} past the {} bytes copied", ihl, data.size());
    }
    const int64_t total = be16(data, 2);
    // Refused here so that the payload length passed to transport is never negative.
    if (total < static_cast<int64_t>(ihl)) {
      return base::Failf("ipv4 total length {} shorter than its header ({} bytes)", total, ihl);
    }
    protocol = data[9];
    asio::ip::address_v4::bytes_type src, dst;
    std::copy_n(data.begin() + 12, 4, src.begin());
    std::copy_n(data.begin() + 16, 4, dst.begin());
    asio::ip::address destination = asio::ip::address_v4(dst);
    // Only marked traffic is translated. Other destinations may have an even first byte of their
    // own, and translating them would log a wrong address.
    if (mark == kConnectorMark) destination = DemagicIP(destination);
    s.Version = "IPv4";
    s.Source = asio::ip::address_v4(src).to_string();
    s.Destination = destination.to_string();
    auto t = transport(data, ihl, protocol, total - static_cast<int64_t>(ihl));
    if (!t) return std::unexpected(t.error());
    port_and_length = std::move(*t);
  } else if (version == 6) {
    if (data.size() < kIPv6Header) {
      return base::Failf("ipv6 header too short: {} bytes", data.size());
    }
    protocol = data[6];
    asio::ip::address_v6::bytes_type src, dst;
    std::copy_n(data.begin() + 8, 16, src.begin());
    std::copy_n(data.begin() + 24, 16, dst.begin());
    s.Version = "IPv6";
    s.Source = asio::ip::address_v6(src).to_string();
    s.Destination = asio::ip::address_v6(dst).to_string();
    // The IPv6 length field already excludes the fixed 40-byte header, so nothing is subtracted
    // here, unlike in the IPv4 branch.
    auto t = transport(data, kIPv6Header, protocol, be16(data, 4));
    if (!t) return std::unexpected(t.error());
    port_and_length = std::move(*t);
  } else {
    return base::Fail("first 4 bits of data don't match a known IP version");
  }
  s.DestinationPort = std::move(port_and_length.first);
  s.Length = port_and_length.second;
  s.Timestamp = now_ns;
  s.Protocol = netfilter::protoLookup(protocol);
  s.AccessTierName = access_tier_name;
  return s;
}

NFLogger::NFLogger(PacketLoggerOptions options) : options_(std::move(options)) {}

// The reader is null if Run was never called or failed.
NFLogger::~NFLogger() {
  if (reader_) reader_->Close();
}

int64_t NFLogger::nowNs() const {
  if (options_.now_ns) return options_.now_ns();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void NFLogger::Run(asio::any_io_executor ex) {
  auto reader = options_.dial(ex, kSampleGroup, kSampleCopyRange);
  if (!reader) {
    log::Error("nflog: {}", reader.error());
    return;
  }
  // The reader may outlive a logger that a test or benchmark drops.
  std::weak_ptr<NFLogger> weak = weak_from_this();
  // The callbacks hold the logger weakly and lock it for each call. A shared pointer kept in the
  // reader's callbacks would form a cycle with reader_, and the destructor that closes the reader
  // would never run.
  auto st = (*reader)->Listen(
      [weak](const netfilter::NflogPacket& p) {
        if (auto self = weak.lock()) self->logNFLOGMessage(p);
      },
      [](const base::Error& e) { log::Error("nflog: {}", e); },
      [weak] {
        if (auto self = weak.lock()) self->Flush();
      });
  if (!st) {
    log::Error("nflog: {}", st.error());
    (*reader)->Close();
    return;
  }
  // Stored only once listening has succeeded; on the failure path above the destructor would not
  // know this reader, which is why it is closed there.
  reader_ = std::move(*reader);
}

void NFLogger::logNFLOGMessage(const netfilter::NflogPacket& p) {
  if (!p.prefix || p.prefix->empty() || !p.payload || p.payload->empty()) {
    log::Error("nflog: packet prefix or payload is empty");
    return;
  }
  auto sample = DecodeNFLOGPacket(p.payload, *p.prefix, options_.access_tier_name, p.mark, nowNs());
  if (!sample) {
    log::Error("nflog: {}", sample.error());
    return;
  }
  // The lookup uses the packet's source address as text. Without a directory or a match the packet
  // leaves neither an event nor a line.
  DeviceRecord device =
      options_.devices != nullptr ? options_.devices->GetByIpAddress(sample->Source) : nullptr;
  if (!device) {
    log::Debug("no eudtc for source ip ({}), skipping", sample->Source);
    return;
  }
  sample->Email = device->Email;
  sample->DeviceSerialNumber = device->SerialNumber;
  sample->ServiceTunnelID = device->ServiceTunnelID;
  std::string line = MarshalSample(*sample);
  auto event = getPacketEvent(device, *sample);
  if (!event) return;
  // The event goes first because a line already kept could not stand without it. A missing queue
  // is handled like a full one, so nothing is written in that case either.
  if (options_.events == nullptr || !options_.events->TrySend(std::move(*event))) {
    log::Warn("nflog: service tunnel event channel is full, skipping block event.");
    return;
  }
  pending_ += line;
  pending_ += '\n';
}

void NFLogger::Flush() {
  if (pending_.empty()) return;
  // Write errors are the rotating file's to report.
  if (options_.writer) (void)options_.writer->Write(pending_);
  // Cleared even if the write failed or there is no writer, so the buffer does not keep growing
  // and no line is written twice.
  pending_.clear();
}

std::optional<ServiceTunnelEvent> NFLogger::getPacketEvent(const DeviceRecord& device,
                                                           const DerivedNFLOGPacket& sample) const {
  // The level is tested first so that the device is not formatted for a message nobody will see.
  if (log::Global().Enabled(log::Level::kInfo)) {
    log::Info("packet access event: creating event: enduser device tunnel config = {}",
              PlusV(*device));
  }
  if (!options_.evaluate) return std::nullopt;
  Evaluation e = options_.evaluate(device.get());
  if (!e.status) {
    log::Warn("{}", e.status.error().message());
    return std::nullopt;
  }
  // The evaluation supplies the base record; the destination, port and protocol are then
  // overwritten with those of this packet, the destination being the translated one for connector
  // traffic.
  ServiceTunnelEvent event{std::move(e.record), ""};
  event.record.DestData.IPAddr = sample.Destination;
  event.record.DestData.Port = sample.DestinationPort;
  event.record.RequestData.Protocol = sample.Protocol;
  // Anything but ACCEPT counts as blocked, including the empty decision of an unknown prefix
  // letter.
  if (sample.PolicyDecision == "ACCEPT") {
    event.action = "authorized";
  } else {
    event.record.AuthMessage = "Blocked by L4 policy";
    event.action = "unauthorized";
  }
  if (log::Global().Enabled(log::Level::kWarning)) {
    log::Warn(
        "packet access event: policy evaluation: enduser device tunnel config = {} security "
        "event access info = {}",
        PlusV(*device), PlusV(event.record));
  }
  return event;
}

base::Result<std::shared_ptr<NFLogger>> NewServiceTunnelPacketLogger(
    asio::any_io_executor ex, const std::string& path, bool rotate_now, int max_megabytes,
    int max_backups, PacketLoggerOptions options) {
  auto file = OpenServiceTunnelFile(path, rotate_now, max_megabytes, max_backups,
                                    [](const std::string& path, const std::string& cause) {
                                      log::Error("failed opening log file {}: {}", path, cause);
                                    });
  if (!file) return std::unexpected(file.error());
  // This replaces any writer the caller put in the options, and must precede construction because
  // the logger keeps its options const.
  options.writer = std::move(*file);
  auto logger = std::make_shared<NFLogger>(std::move(options));
  // Run needs the shared pointer to exist, as weak_from_this is empty before that. Its failures
  // are only logged, so a returned logger does not prove that packets are being read.
  logger->Run(std::move(ex));
  return logger;
}

}  // namespace tollgate::tunnelpolicy
