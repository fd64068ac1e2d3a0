// The trial connection to a destination's backends: made when a connection arrives for a
// destination without a TLS configuration yet, so that the backend is known to answer before
// the client waits for the configuration. A backend that refuses fails the client at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "proxy/backend_dial.h"
#include "proxy/conn.h"

namespace tollgate::proxy {

class DstTrack;
class ServiceInfoer;
class OZKConn;

struct TrialDeps {
  const ServiceInfoer* services = nullptr;
  DstTrack* dstTrack = nullptr;
  std::function<Task<Result<std::shared_ptr<TcpConn>>>(const BackendDialRequest&)> dial;
};

// The backend addresses of the services fronted at the destination: "name:port" for each with
// a backend target of both (names refused by the backend rules skipped), the destination itself
// for the others; the destination alone when there is none.
std::vector<std::string> trialBackendAddresses(OZKConn& conn,
                                               const ServiceInfoer& services);

// Dials every backend address twice in a row; the first failure ends it with the dial error.
// The connection's backend address is set during each dial and put back afterwards.
Task<Status> TrialDial(OZKConn& conn, const TrialDeps& deps);

}  // namespace tollgate::proxy
