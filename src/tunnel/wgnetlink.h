// The WireGuard control client for kernel devices: generic netlink requests to the "wireguard"
// family. The message builders and the reply parser are apart from the socket so that they can
// be checked without a kernel that has the family.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunnel/wgctrl.h"

struct nlattr;
struct nlmsghdr;

namespace tollgate::tunnel {

using NetlinkMessage = std::vector<uint8_t>;

// A dump request for one device.
NetlinkMessage EncodeGetDevice(uint16_t family, uint32_t seq, const std::string& name);
// The set request as one or more messages, none longer than `limit` bytes where a peer allows:
// the device's own settings and flags go in the first, later ones carry only the name and the
// rest of the peers.
base::Result<std::vector<NetlinkMessage>> EncodeSetDevice(uint16_t family, uint32_t seq,
                                                          const std::string& name,
                                                          const DeviceConfig& config,
                                                          size_t limit = 8192);
// Calls f for each attribute inside `nest`, and for each attribute of a message after its
// `offset` bytes of family header.
void ForEachNested(const nlattr* nest, const std::function<void(const nlattr*)>& f);
void ForEachAttr(const nlmsghdr* nlh, size_t offset, const std::function<void(const nlattr*)>& f);

// Adds the device and peers of one reply message to `device` (a dump may take several).
base::Status ParseDeviceMessage(const uint8_t* data, size_t len, Device& device);

class KernelClient : public WgClient {
 public:
  base::Result<std::vector<Device>> Devices() override;
  base::Result<Device> DeviceByName(const std::string& name) override;
  base::Status ConfigureDevice(const std::string& name, const DeviceConfig& config) override;
  base::Status Close() override { return {}; }
};

// Kernel and user-space devices alike: a device with a control socket is a user-space one.
class CombinedClient : public WgClient {
 public:
  explicit CombinedClient(std::string socket_dir = kSocketDir)
      : user_(socket_dir), socket_dir_(std::move(socket_dir)) {}
  base::Result<std::vector<Device>> Devices() override;
  base::Result<Device> DeviceByName(const std::string& name) override;
  base::Status ConfigureDevice(const std::string& name, const DeviceConfig& config) override;
  base::Status Close() override { return {}; }

 private:
  bool userSpace(const std::string& name) const;

  UapiClient user_;
  KernelClient kernel_;
  std::string socket_dir_;
};

}  // namespace tollgate::tunnel
