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
#include "web/policy.h"
#include "web/server.h"

namespace tollgate::model {
class TokenGroupCache;
class TokenRolesCache;
class TrustScoreMap;
}
namespace tollgate::model::role {
class Records;
}

namespace tollgate::web {

inline constexpr std::chrono::seconds kListenerCloseDelay{5};

// The access kind of an HTTP method for the rule check, case ignored; "INVALID" when unknown.
std::string CRUD(std::string_view method);

struct FrontOptions {
  // debugging.inactivity_timeout.
  std::chrono::nanoseconds inactivityTimeout = std::chrono::seconds(3600);
  // How long a request's head may take to arrive whole, and how long its body may pause.
  std::chrono::nanoseconds requestHeadTimeout = kRequestHeadTimeout;
  std::chrono::nanoseconds requestBodyTimeout = kRequestBodyTimeout;
  // Between the client connection's close and the listener's.
  std::chrono::nanoseconds listenerCloseDelay = kListenerCloseDelay;
  // Whether the error pages are installed; empty: they are not asked for.
  std::function<bool()> htmlReady;
  // What the policy handler's request road works with.
  RoadOptions road;
  // The process's token caches, which sign-on reads and fills; null: none.
  model::TokenRolesCache* tokenRoles = nullptr;
  model::TokenGroupCache* tokenGroups = nullptr;
};

// What an entry point does with the events its handler reports: each gets one call; a call that
// answers false ends the relay at once. `closed` (may be empty) hears of each queue's end.
struct EntryEvents {
  std::function<bool(const std::string&)> authorized;
  std::function<bool(const std::string&)> unauthorized;
  std::function<void(bool authorized_queue)> closed;
};

// Relays the handler's events until both queues were seen closed (or a call ends it).
Task<void> RelayEntryEvents(base::Queue<std::string>& authorized,
                            base::Queue<std::string>& unauthorized, const EntryEvents& on);

// Closes both message queues once the stop signal came.
void StartQueueCloser(const asio::any_io_executor& ex, std::shared_ptr<EntryQueues> queues);

// The lines an entry point logs: `tag` begins the serving task's line and that of an
// unauthorised request ("PROXY [cid-1] ", "WEBTUNNEL [cid-1] websocket "); `returnLine` ends.
struct EntryFrame {
  std::string tag;
  std::string returnLine;
};

// Serves `listener` with `server` until the server ended, relaying the handler's messages to
// `auth`; the server's ending error.
Task<base::Error> ServeEntry(proxy::L7ConnPtr conn, std::shared_ptr<Listener> listener,
                             std::shared_ptr<Server> server, std::shared_ptr<EntryQueues> queues,
                             std::shared_ptr<proxy::AuthHandler> auth,
                             const model::TrustScoreMap* trust_scores, EntryFrame frame);

// The closed-state hook and the idle time-out around `handler`; HTTP/2 when `http2`.
std::shared_ptr<Server> NewOneShotServer(std::shared_ptr<Handler> handler,
                                         std::shared_ptr<Listener> listener,
                                         const FrontOptions& options,
                                         const asio::any_io_executor& ex, bool http2 = true);
// The same for CONNECT and the web tunnel: HTTP/1.1 only, and the client's close is not logged
// (it is no more than the end of a refused request's connection there).
std::shared_ptr<Server> NewOneShotTunnelServer(std::shared_ptr<Handler> handler,
                                               std::shared_ptr<Listener> listener,
                                               const FrontOptions& options,
                                               const asio::any_io_executor& ex);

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
