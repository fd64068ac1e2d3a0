/*
 * Waits, then asks again for the certificates that have grown old, round after round. A pass takes
 * both id lists from the map before its first request, works through clients and then servers, and
 * sleeps after each container it hands on. A container that cannot be found is logged and passed
 * over.
 */
#include "stavik/rotation.h"

#include "base/gofmt.h"
#include "base/log.h"
#include "base/queue.h"

namespace tollgate::stavik {

namespace log = base::log;

base::Task<void> CertRotator::Rotate() {
  for (;;) {
    co_await base::Sleep(checkPeriod_, clock_);
    co_await pass();
  }
}

base::Task<void> CertRotator::pass() {
  log::Info("starting cert rotation looking for certs older than {}", base::GoDuration(ageThresh_));
  auto clients = certs_.AllClients(ageThresh_);
  auto servers = certs_.AllServers(ageThresh_);
  size_t found = clients.size() + servers.size();
  if (found == 0) {
    log::Info("no certs need rotation");
    co_return;
  }
  // The early return above keeps `found` from being zero here. Six old certificates over 300 s
  // give gaps of 50 s.
  Duration gap = processing_ / static_cast<int64_t>(found);
  log::Info("sleeping for {} between each CSR", base::GoDuration(gap));

  for (const auto& id : clients) {
    log::Info("checking rotation for client container ID={}", id);
    auto container = services_.ContainerByID(id);
    if (!container) {
      log::Error("cannot find container ID={}", id);
      continue;
    }
    co_await services_.AssignRoles(container, false);
    co_await base::Sleep(gap, clock_);
  }
  for (const auto& id : servers) {
    log::Info("checking rotation for server container ID={}", id);
    if (id == kVPNServerID) {
      base::Status st = co_await services_.SendVPNServerCSR();
      if (!st) log::Error("{}", st.error());
      // Skips the gap, so the next id follows at once.
      continue;
    }
    auto container = services_.ContainerByID(id);
    if (!container) {
      log::Error("cannot find container ID={}", id);
      continue;
    }
    co_await services_.AssignService(container, false);
    co_await base::Sleep(gap, clock_);
  }
}

}  // namespace tollgate::stavik
