// The tunnel task: decides the tunnel mode, then turns the records on the tunnel queues into
// provider operations, one at a time, until the shutdown queue says so or a host failure ends
// it. Bad records from the controller are refused and logged; they never end the task.
#pragma once

#include <functional>

#include "base/error.h"
#include "base/task.h"
#include "tunnel/channels.h"
#include "tunnel/provider.h"

namespace tollgate::tunnel {

struct StartOptions {
  // Whether the kernel offers WireGuard; the generic netlink probe unless replaced.
  std::function<base::Result<bool>()> kernel_probe;
};

base::Task<base::Status> Start(Provider& provider, bool user_space, Channels& channels,
                               StartOptions options);
base::Task<base::Status> Start(Provider& provider, bool user_space, Channels& channels);

void determineTunnelMode(Provider& provider, bool user_space,
                         const std::function<base::Result<bool>()>& kernel_probe);

}  // namespace tollgate::tunnel
