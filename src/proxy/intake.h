// Connection intake: an accepted, redirected connection becomes an OZKConn. Its original
// destination comes from the kernel, the destination's services, policies and TLS settings
// from the per-connection resolution, and its first bytes decide between a server-side TLS
// session and a plain connection (both replaying what was read). Then, for TLS, the handshake
// and the decision.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "netfilter/jail.h"
#include "proxy/authorize.h"
#include "proxy/conn.h"
#include "proxy/identity.h"
#include "proxy/ozkconn.h"
#include "proxy/peek.h"
#include "proxy/resolve.h"
#include "proxy/tls_stream.h"

namespace tollgate::netfilter {
class Breaker;
}

namespace tollgate::proxy {

class OZKConnMap;

struct IntakeDeps {
  PopulateDeps populate;
  std::shared_ptr<netfilter::Breaker> breaker;  // told of failed trial dials; may be null
  OZKConnMap* conns = nullptr;                  // null: the process's table
  peek::PeekTimes times;
  SvcLookup svc;  // the registered service of an ID, for its HTTP/2 setting; may be empty
  // The listener's shared services, which the record keeps; may be absent.
  std::shared_ptr<const OzkConnHelpers> helpers;
  // The client's address as read once the connection was accepted; read from the socket when
  // absent.
  std::optional<tcp::endpoint> client;
};

struct Intake {
  OZKConnPtr conn;
  std::shared_ptr<ConnResolution> res;
  std::shared_ptr<TlsConn> tls;  // set when the client sent a ClientHello
  // The listener's hold on the connection (its close and its place in the live count), let go
  // with the last copy of the intake: a handling may keep it past its own task.
  std::shared_ptr<void> hold = nullptr;
};

// The accepted socket becomes an OZKConn whose inner connection is the TLS session over the
// replaying connection, the replaying connection, or the socket itself. An error closes it.
Task<Result<Intake>> ozkValidateConnection(std::string connection_id, tcp::socket socket,
                                           const IntakeDeps& deps);

struct AuthorizeDeps {
  RoleSources roles;
  const model::TrustScoreMap* trustScores = nullptr;
  std::shared_ptr<netfilter::Jail> jail;  // set when bad-actor protection is on
  netfilter::Rule rule;
  std::chrono::seconds handshakeTimeout{10};
};

// Handshake, resolution of the service by the requested name, identity and decision. An error
// (with authorized false) means the connection could not be decided.
// "1.0" to "1.3", other versions in lower-case hexadecimal.
std::string TLSVersionName(int version);

Task<Verdict> ozkServerAuthorize(Intake& in, ConnDecision& decision, const AuthorizeDeps& deps);

}  // namespace tollgate::proxy
