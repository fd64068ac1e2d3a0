// Whether the kernel offers WireGuard: the generic netlink family "wireguard" is registered.
#pragma once

#include <string>

#include "base/error.h"

namespace tollgate::tunnel {

// True when the family exists, false when the kernel says it does not; any other failure is an
// error. The netlink socket is closed in every case.
base::Result<bool> IsKernelModeSupported(const std::string& family = "wireguard");

}  // namespace tollgate::tunnel
