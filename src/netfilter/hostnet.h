// The agent's host network state as a whole: StartNet builds the base chains, the destination
// set and the policy route the rest of the packet filter builds on; StopNet removes everything
// any part of the agent can leave behind. Both run on the start-up path before any task touches
// the packet filter, and both block while their programs run.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace tollgate::netfilter {

// The agent's own mark: connections carrying it are never intercepted, and packets carrying it
// are routed by table 100, which delivers every destination locally.
inline constexpr const char* kAgentMark = "0x40000000/0x40000000";

struct NetOptions {
  // The agent's log directory; StartNet creates it.
  std::string log_dir{};
  // logging.enable_service_tunnel_log: the tunnel's sample chains exist only when it is on.
  bool enable_service_tunnel_log = false;
  // The service tunnel's removal of left-over user-space WireGuard control sockets; the last
  // step of StopNet. Nothing is run when it is empty.
  std::function<void()> delete_wireguard_sockets{};
  // Pause before the tunnel's sets are listed, so that the kernel has dropped the references the
  // removed chains held on them.
  std::chrono::milliseconds settle{1000};
};

// Removes every chain, set, policy route, tunnel link and control socket of the agent. Never
// fails: absent state is the normal case.
void StopNet(const NetOptions& options);

// Whether StopNet got everything out of the packet filter: every chain (of any table) whose name
// begins "ORWICK" and every set whose name begins "orwick" or "ORWICK" still present is logged,
// and then so is the error, which says how many remain. A listing that fails (the program cannot
// run, say) is logged and fails the check too: nothing can be said about what is left.
base::Status CheckNetRemoved();

// StopNet, then the set "orwick", route_localnet, the five base chains hooked at the head of
// their hook chains and the mark's policy route. The first failing step ends it.
base::Status StartNet(const NetOptions& options);

}  // namespace tollgate::netfilter
