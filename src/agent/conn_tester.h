// Service connection tests: Stavik asks the agents of a site whether they reach a registered
// service's backend. The agent resolves the backend's name, opens a TCP connection the way the
// access proxy would, optionally completes a TLS handshake, and answers with one
// "service-conn-test" security event.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "agent/host_tags.h"
#include "agent/validate.h"
#include "base/error.h"
#include "base/task.h"
#include "model/messages.h"
#include "model/service.h"
#include "stavik/security_deps.h"
#include "stavik/security_events.h"

namespace tollgate::agent {

using tcp = boost::asio::ip::tcp;

// The service tunnel's provider as a connection test uses it.
class ConnectorTunnels {
 public:
  virtual ~ConnectorTunnels() = default;
  // The connector's tunnel IP, or why there is none.
  virtual base::Result<std::string> ConnectorTunnelIP(const std::string& connector) const = 0;
};

// How the access proxy reaches a backend, as a connection test uses it.
class BackendReach {
 public:
  virtual ~BackendReach() = default;
  // Resolves the name through the DNS server at the connector's tunnel IP.
  virtual base::Task<base::Status> ResolveWithConnector(const std::string& host,
                                                        const std::string& port,
                                                        const std::string& connector,
                                                        const std::string& tunnel_ip,
                                                        const std::string& conn_id) = 0;
  // TCP to "host:port" (an IPv6 host in brackets): directly, or through the service's
  // connector.
  virtual base::Task<base::Result<tcp::socket>> Dial(const std::string& address,
                                                     const model::service::Info& svc) = 0;
  // The client handshake with the service's backend TLS settings for that server name, over
  // (and consuming) the open connection.
  virtual base::Task<base::Status> HandshakeTLS(tcp::socket& conn, const model::service::Info& svc,
                                                const std::string& server_name) = 0;
};

struct ConnTestTimeouts {
  std::chrono::milliseconds connect{4000};
  std::chrono::milliseconds resolve{10'000};
  std::chrono::milliseconds handshake{10'000};
};

// Straight to the backend. A backend behind a connector needs the service tunnel's marks and
// address translation, which this reach does not have, so such a dial fails.
class DirectBackendReach : public BackendReach {
 public:
  explicit DirectBackendReach(ConnTestTimeouts timeouts = ConnTestTimeouts());

  base::Task<base::Status> ResolveWithConnector(const std::string& host, const std::string& port,
                                                const std::string& connector,
                                                const std::string& tunnel_ip,
                                                const std::string& conn_id) override;
  base::Task<base::Result<tcp::socket>> Dial(const std::string& address,
                                             const model::service::Info& svc) override;
  base::Task<base::Status> HandshakeTLS(tcp::socket& conn, const model::service::Info& svc,
                                        const std::string& server_name) override;

 private:
  ConnTestTimeouts timeouts_;
  boost::asio::ssl::context verifying_;
  boost::asio::ssl::context insecure_;
};

// "host:port", with an IPv6 host in brackets.
std::string JoinHostPort(const std::string& host, const std::string& port);

// Sends the answer as a "service-conn-test"/"conn-test" security event without waiting.
void EventServiceConnTestResp(stavik::SecurityEvents* events,
                              const model::TollgateBackendConnStatus& status);

struct ConnTestDeps {
  // GlobalHostTags: "site_name" and "hname" are read.
  const HostTags* host_tags = nullptr;
  const model::RegisteredServices* services = nullptr;
  // The security-event queue's sender.
  stavik::SecurityEvents* events = nullptr;
  // The service tunnel; null when there is none.
  const ConnectorTunnels* provider = nullptr;
  // Null: a DirectBackendReach with `timeouts`.
  std::shared_ptr<BackendReach> reach;
  // Direct name resolution (blocking; run on the blocking pool).
  Resolver resolve = SystemResolve;
  ConnTestTimeouts timeouts;
};

class ServiceConnTester {
 public:
  explicit ServiceConnTester(ConnTestDeps deps);

  // The request from Stavik, run to its end; a panic ends only this test.
  base::Task<void> ServiceConnTest(std::shared_ptr<const model::ServiceConnTestReqInfo> req);

  base::Task<base::Status> processServiceConnTestReq(const model::ServiceConnTestReqInfo& req);
  base::Task<base::Status> processConnTestFixedBackend(const model::ServiceConnTestReqInfo& req,
                                                       model::TollgateBackendConnStatus& resp,
                                                       const model::service::Info& svc);
  base::Task<base::Status> processConnTestServiceSpecBackend(
      const model::ServiceConnTestReqInfo& req, model::TollgateBackendConnStatus& resp,
      const model::service::Info& svc);
  base::Task<base::Status> doServiceConnHostnameResolveTest(model::TollgateBackendConnStatus& resp,
                                                            const std::string& host);
  base::Task<base::Status> doServiceConnConnectTest(model::TollgateBackendConnStatus& resp,
                                                    const model::service::Info& svc,
                                                    const std::string& host,
                                                    const std::string& port);
  base::Task<base::Status> doServiceConnTLSConnectTest(model::TollgateBackendConnStatus& resp,
                                                       tcp::socket& conn,
                                                       const model::service::Info& svc,
                                                       const std::string& host,
                                                       const std::string& port);

 private:
  // Resolution of a backend name: direct, or through the service's connector.
  base::Task<base::Status> resolveBackend(model::TollgateBackendConnStatus& resp,
                                          const model::service::Info& svc, const std::string& host,
                                          const std::string& port);

  ConnTestDeps deps_;
};

}  // namespace tollgate::agent
