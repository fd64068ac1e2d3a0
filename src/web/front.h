// The entry frame of the layer-7 front: the access proxy hands one terminated connection to
// HandlePolicy, which serves it with a one-connection server, relays the handler's events to the
// connection's event sink and returns once the server has ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/queue.h"
#include "proxy/access_events.h"
#include "proxy/handoffs.h"
#include "proxy/l7_conn.h"
#include "web/server.h"

namespace tollgate::model {
class TrustScoreMap;
}
namespace tollgate::model::role {
class Records;
}

namespace tollgate::web {

// Made once by start-up; the policy handler's request road feeds them.
class L7HttpStatsMap;
class L7AccessLogger;

inline constexpr std::chrono::seconds kListenerCloseDelay{5};

// The access kind of an HTTP method for the rule check, case ignored; "INVALID" when unknown.
std::string CRUD(std::string_view method);

struct FrontOptions {
  // debugging.inactivity_timeout.
  std::chrono::nanoseconds inactivityTimeout = std::chrono::seconds(3600);
  // Between the client connection's close and the listener's.
  std::chrono::nanoseconds listenerCloseDelay = kListenerCloseDelay;
  // Whether the error pages are installed; empty: they are not asked for.
  std::function<bool()> htmlReady;
};

// The closed-state hook and the idle time-out around `handler`; HTTP/2 when `http2`.
std::shared_ptr<Server> NewOneShotServer(std::shared_ptr<Handler> handler,
                                         std::shared_ptr<Listener> listener,
                                         const FrontOptions& options,
                                         const asio::any_io_executor& ex, bool http2 = true);

// The handler of hosted web services. Until its request road lands, every request goes to the
// backend over the connection's one backend connection (StubForward).
class PolicyHandler : public Handler, public std::enable_shared_from_this<PolicyHandler> {
 public:
  struct Queues {
    base::Queue<bool> stop{1};
    base::Queue<std::string> authorized{1};
    base::Queue<std::string> unauthorized{1};
  };

  PolicyHandler(std::shared_ptr<Queues> queues, proxy::L7ConnPtr conn,
                std::shared_ptr<proxy::AuthHandler> auth, const model::role::Records* roles,
                bool verbose, L7HttpStatsMap* stats, const model::TrustScoreMap* trust_scores,
                bool persist_cookie, L7AccessLogger* logger);

  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override;

  void SetServer(std::shared_ptr<Server> server) { server_ = server; }
  // Closes the backend connection and releases its bookkeeping; once.
  void CloseBackend();
  bool HasBackend() const;

 private:
  // The stub request road: the request as it came, to the backend, and its answer back.
  Task<void> StubForward(ResponseWriter& w, Request& r);
  // Drops a backend connection that failed or ended; the next request dials a new one.
  void dropBackend();

  // The protected part: the backend connection and what its dial returned.
  mutable std::shared_mutex mu_;
  proxy::ConnPtr backend_;
  std::string backendBuf_;  // read from the backend, not yet parsed
  bool recorded_ = false;
  std::string tuple_;
  // Body bytes on their way, used by the request whose turn it is.
  std::vector<char> chunk_ = std::vector<char>(16 * 1024);
  // One request at a time on the backend connection (HTTP/2 streams run side by side).
  base::Queue<bool> turn_{1};

  std::shared_ptr<Queues> queues_;
  proxy::L7ConnPtr conn_;
  std::string connectionID_;
  std::shared_ptr<proxy::AuthHandler> auth_;
  const model::role::Records* roles_;
  bool verbose_;
  L7HttpStatsMap* stats_;
  const model::TrustScoreMap* trustScores_;
  std::weak_ptr<Server> server_;
  bool persistCookie_;
  L7AccessLogger* logger_;
};

// Null (and the error "invalid nil arg" or "HTML filesystem not initialized") when an argument
// is missing or the error pages are not installed. Starts the closer task, which closes the two
// event queues once the stop signal came.
std::shared_ptr<PolicyHandler> NewPolicyHandler(
    proxy::L7ConnPtr conn, std::shared_ptr<PolicyHandler::Queues> queues, bool verbose,
    std::shared_ptr<proxy::AuthHandler> auth, const model::role::Records* roles,
    L7HttpStatsMap* stats, const model::TrustScoreMap* trust_scores, bool persist_cookie,
    L7AccessLogger* logger, const FrontOptions& options, const asio::any_io_executor& ex);

// Serves a hosted web service's connection until its server ended; the server's ending error.
Task<Status> HandlePolicy(proxy::L7ConnPtr conn, bool verbose,
                          std::shared_ptr<proxy::AuthHandler> auth,
                          const model::role::Records* roles, L7HttpStatsMap* stats,
                          const model::TrustScoreMap* trust_scores, bool persist_cookie,
                          L7AccessLogger* logger, FrontOptions options);

// The front as the access proxy calls it.
class Front : public proxy::L7Front {
 public:
  Front(FrontOptions options, L7HttpStatsMap* stats = nullptr, L7AccessLogger* logger = nullptr)
      : options_(std::move(options)), stats_(stats), logger_(logger) {}

  Task<Status> HandlePolicy(proxy::L7ConnPtr conn, bool request_level_events,
                            std::shared_ptr<proxy::AuthHandler> handler,
                            const model::role::Records* roles,
                            const model::TrustScoreMap* trust_scores, bool persist_cookie) override;
  Task<proxy::HandlePathsResult> HandlePaths(proxy::ConnPtr conn, std::vector<std::string> paths,
                                             std::string user_agent,
                                             std::shared_ptr<proxy::Dialer> dialer,
                                             std::shared_ptr<proxy::AuthHandler> handler,
                                             std::string description) override;
  Task<Status> HandleHTTPConnect(proxy::L7ConnPtr conn, bool request_level_events,
                                 std::shared_ptr<proxy::AuthHandler> handler,
                                 const model::role::Records* roles,
                                 const model::TrustScoreMap* trust_scores) override;
  Task<Status> HandleWebTunnel(proxy::L7ConnPtr conn, bool request_level_events,
                               std::shared_ptr<proxy::AuthHandler> handler,
                               const model::role::Records* roles,
                               const model::TrustScoreMap* trust_scores) override;

 private:
  FrontOptions options_;
  L7HttpStatsMap* stats_;
  L7AccessLogger* logger_;
};

}  // namespace tollgate::web
