// The WireGuard control client: listing devices, reading one, configuring one. User-space
// devices answer on a UNIX socket per device in text lines ("get=1", "set=1"), with keys in
// hex; the records here carry keys as bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tunnel/keys.h"

namespace tollgate::tunnel {

inline constexpr const char* kSocketDir = "/var/run/wireguard/";

struct PeerConfig {
  Key public_key{};
  bool remove = false;
  bool update_only = false;
  std::optional<Key> preshared_key;
  std::optional<std::string> endpoint;  // "address:port", an IPv6 address in brackets
  std::optional<std::chrono::seconds> persistent_keepalive;
  bool replace_allowed_ips = false;
  std::vector<std::string> allowed_ips;  // "address/prefix"

  bool operator==(const PeerConfig&) const = default;
};

struct DeviceConfig {
  std::optional<Key> private_key;
  std::optional<int> listen_port;
  std::optional<int> firewall_mark;
  bool replace_peers = false;
  std::vector<PeerConfig> peers;
};

struct Peer {
  Key public_key{};
  std::string endpoint;  // empty while the device has not learned one
  std::vector<std::string> allowed_ips;
  int64_t receive_bytes = 0;
  int64_t transmit_bytes = 0;
  std::chrono::nanoseconds persistent_keepalive{0};
  int64_t last_handshake_sec = 0;  // 0 and 0: never
  int64_t last_handshake_nsec = 0;
};

struct Device {
  std::string name;
  std::optional<Key> private_key;
  int listen_port = 0;
  int firewall_mark = 0;
  std::vector<Peer> peers;
};

class WgClient {
 public:
  virtual ~WgClient() = default;
  virtual base::Result<std::vector<Device>> Devices() = 0;
  virtual base::Result<Device> DeviceByName(const std::string& name) = 0;
  virtual base::Status ConfigureDevice(const std::string& name, const DeviceConfig& config) = 0;
  virtual base::Status Close() = 0;
};

// What a device that holds `was` must be sent to hold `now` (the same key): the key and the
// fields that differ; allowed IPs only when they change, with `now`'s replace flag.
PeerConfig ChangedFields(const PeerConfig& was, const PeerConfig& now);

// The text of a "set=1" request, blank line included.
std::string EncodeSet(const DeviceConfig& config);
// A "get=1" answer (up to, not including, the blank line) for the device `name`; a non-zero
// errno line is an error.
base::Result<Device> ParseGet(std::string_view text, const std::string& name);

// Talks to the control sockets in `dir`; each call opens its own connection and gives up on a
// device that does not answer within `timeout`.
class UapiClient : public WgClient {
 public:
  explicit UapiClient(std::string dir = kSocketDir,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : dir_(std::move(dir)), timeout_(timeout) {}

  base::Result<std::vector<Device>> Devices() override;
  base::Result<Device> DeviceByName(const std::string& name) override;
  base::Status ConfigureDevice(const std::string& name, const DeviceConfig& config) override;
  base::Status Close() override { return {}; }

 private:
  base::Result<std::string> exchange(const std::string& name, const std::string& request);

  std::string dir_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tollgate::tunnel
