/*
 * Serves one connection with a server of its own and reports authorized and unauthorized events to
 * the auth handler while it runs. HandlePolicy builds the event queues, the handler, a listener
 * given just that connection and the server; ServeEntry then starts the server as a task and
 * relays the queued events. The usual end is a chain: the connection closes, the listener closes
 * after a delay, Serve returns, the stop signal is sent, the closer task closes both queues and
 * the relay finishes. An end that never reaches the queues leaves ServeEntry waiting.
 */
#include "web/front.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>

#include "base/log.h"
#include "web/connect.h"
#include "web/paths.h"
#include "web/webtunnel.h"

namespace tollgate::web {

namespace log = base::log;

std::string CRUD(std::string_view method) {
  // Looked up for every request: a short table walked with the case folded in the comparison,
  // the common methods first, instead of an upper-cased copy hashed into a map.
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"GET", "READ"},          {"POST", "CREATE"},        {"PUT", "UPDATE"},
      {"PATCH", "UPDATE"},      {"DELETE", "DELETE"},      {"HEAD", "READ"},
      {"CONNECT", "UPDATE"},    {"OPTIONS", "READ"},       {"TRACE", "READ"},
      {"MKCOL", "CREATE"},      {"MOVE", "CREATE"},        {"BMOVE", "CREATE"},
      {"COPY", "CREATE"},       {"BCOPY", "CREATE"},       {"UNLOCK", "UPDATE"},
      {"PROPFIND", "READ"},     {"BPROPFIND", "READ"},     {"PROPPATCH", "UPDATE"},
      {"BPROPPATCH", "UPDATE"}, {"REPORT", "READ"},        {"SEARCH", "READ"},
      {"SUBSCRIBE", "CREATE"},  {"UNSUBSCRIBE", "UPDATE"}, {"X-MS-ENUMATTS", "READ"},
      {"NOTIFY", "CREATE"},     {"POLL", "READ"},          {"BDELETE", "DELETE"},
      {"LOCK", "UPDATE"}};
  for (const auto& [name, crud] : kTable) {
    // Equal lengths keep method[i] in bounds below. "Move" is compared with POST and HEAD, fails
    // on both, then matches MOVE and gives CREATE. Table names must stay upper case, because only
    // the incoming character is folded.
    if (name.size() != method.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = std::toupper(static_cast<unsigned char>(method[i])) == name[i];
    }
    if (same) return std::string(crud);
  }
  return "INVALID";
}

namespace {

std::shared_ptr<Server> oneShotServer(std::shared_ptr<Handler> handler,
                                      std::shared_ptr<Listener> listener,
                                      const FrontOptions& options, const asio::any_io_executor& ex,
                                      bool http2, bool log_close) {
  ServerOptions o;
  o.idleTimeout = options.inactivityTimeout;
  o.headTimeout = options.requestHeadTimeout;
  o.bodyTimeout = options.requestBodyTimeout;
  o.http2 = http2;
  const auto delay = options.listenerCloseDelay;
  // The hook holds its own share of the listener, so the listener outlives the caller's pointer
  // for as long as the server's options exist. States other than closed are ignored.
  o.connState = [listener, delay, ex, log_close](const ConnPtr& conn, ConnState s) {
    if (s != ConnState::kClosed) return;
    if (log_close) {
      log::Info("client conn closed, so closing listener, conn={}", static_cast<void*>(conn.get()));
    }
    // With the default options the listener closes 5 seconds after the client connection did.
    auto timer = std::make_shared<asio::steady_timer>(
        ex, std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
    // The handler captures the timer to keep it alive while it waits. Without that, the timer
    // would be destroyed at the end of the hook, which cancels the wait, and since the error code
    // is ignored the listener would close without the delay.
    timer->async_wait([timer, listener](const boost::system::error_code&) { listener->Close(); });
  };
  return std::make_shared<Server>(std::move(handler), std::move(o));
}

}  // namespace

std::shared_ptr<Server> NewOneShotServer(std::shared_ptr<Handler> handler,
                                         std::shared_ptr<Listener> listener,
                                         const FrontOptions& options,
                                         const asio::any_io_executor& ex, bool http2) {
  return oneShotServer(std::move(handler), std::move(listener), options, ex, http2, true);
}

std::shared_ptr<Server> NewOneShotTunnelServer(std::shared_ptr<Handler> handler,
                                               std::shared_ptr<Listener> listener,
                                               const FrontOptions& options,
                                               const asio::any_io_executor& ex) {
  // The two false arguments turn off HTTP/2 and the close log, in that order.
  return oneShotServer(std::move(handler), std::move(listener), options, ex, false, false);
}

// The connection must not be null, since its id is read here. The id comes from conn_ because the
// parameter has been moved from by then, so conn_ has to be declared before connectionID_. The
// roles, stats and trust scores are plain pointers that must outlive the handler.
EntryHandler::EntryHandler(std::shared_ptr<EntryQueues> queues, proxy::L7ConnPtr conn,
                           std::shared_ptr<proxy::AuthHandler> auth,
                           const model::role::Records* roles, bool verbose, L7HttpStatsMap* stats,
                           const model::TrustScoreMap* trust_scores)
    : queues_(std::move(queues)),
      conn_(std::move(conn)),
      connectionID_(conn_->GetConnectionID()),
      auth_(std::move(auth)),
      roles_(roles),
      verbose_(verbose),
      stats_(stats),
      trustScores_(trust_scores) {}

void EntryHandler::shutdownServer() {
  // The handler holds the server weakly, while the server is built with a share of the handler, so
  // the two do not keep each other alive. Nothing happens when the server is gone or was never
  // set.
  if (auto s = server_.lock()) s->Shutdown();
}

std::shared_ptr<PolicyHandler> NewPolicyHandler(
    proxy::L7ConnPtr conn, std::shared_ptr<PolicyHandler::Queues> queues, bool verbose,
    std::shared_ptr<proxy::AuthHandler> auth, const model::role::Records* roles,
    L7HttpStatsMap* stats, const model::TrustScoreMap* trust_scores, bool persist_cookie,
    L7AccessLogger* logger, const FrontOptions& options, const asio::any_io_executor& ex) {
  // The stats and logger pointers are not checked here, so a null one is passed on to the handler.
  if (!conn || !queues || !auth || roles == nullptr || trust_scores == nullptr) {
    log::Error("invalid nil arg");
    return nullptr;
  }
  if (options.htmlReady && !options.htmlReady()) {
    log::Error("HTML filesystem not initialized");
    return nullptr;
  }
  auto h =
      std::make_shared<PolicyHandler>(queues, std::move(conn), std::move(auth), roles, verbose,
                                      stats, trust_scores, persist_cookie, logger, options.road);
  // Started only once the handler exists, so a refused call leaves no task waiting for a stop
  // signal.
  StartQueueCloser(ex, queues);
  return h;
}

void StartQueueCloser(const asio::any_io_executor& ex, std::shared_ptr<EntryQueues> queues) {
  auto closer = [queues]() -> Task<void> {
    // The task waits here for the life of the connection and keeps the queues alive through its
    // captured share. Closing both queues is what lets RelayEntryEvents return.
    co_await queues->stop.Receive();
    queues->authorized.Close();
    queues->unauthorized.Close();
  };
  base::Spawn(ex, "entry queue closer", std::move(closer));
}

Task<base::Error> ServeEntry(proxy::L7ConnPtr conn, std::shared_ptr<Listener> listener,
                             std::shared_ptr<Server> server, std::shared_ptr<EntryQueues> queues,
                             std::shared_ptr<proxy::AuthHandler> auth,
                             const model::TrustScoreMap* trust_scores, EntryFrame frame) {
  auto ex = co_await asio::this_coro::executor;

  struct Ending {
    base::Error err{std::string(kServerClosed)};
  };
  // Shared between this coroutine and the serving task, so neither depends on the other's frame.
  // The initial value is what the caller gets if the queues are closed before Serve has returned.
  auto ending = std::make_shared<Ending>();
  const std::string tag = frame.tag;
  auto serve = [server, listener, queues, ending, tag]() -> Task<void> {
    auto serving = server->Serve(listener);
    ending->err = co_await std::move(serving);
    log::Info("{}server closed with {}", tag, ending->err.message());
    // Sent after the error is stored. In the other order the relay could end and ServeEntry return
    // the initial value instead of the server's own.
    queues->stop.TrySend(true);
  };
  base::Spawn(ex, "one-connection server", std::move(serve));

  // The callbacks capture by reference, which holds because the relay is awaited in this same
  // frame. Both answer true, so here the relay ends only when both queues are closed. Trust scores
  // are looked up again for each event.
  const EntryEvents on{
      .authorized =
          [&](const std::string& e) {
            auth->AuthEvent(e, conn->GetTrustScores(*trust_scores));
            return true;
          },
      .unauthorized =
          [&](const std::string& e) {
            log::Info("{}unauthorized request for {}", tag, e);
            auth->UnauthEvent(e, conn->GetTrustScores(*trust_scores));
            return true;
          },
      .closed = {}};
  co_await RelayEntryEvents(queues->authorized, queues->unauthorized, on);
  log::Info("{}", frame.returnLine);
  co_return ending->err;
}

// Waits on whichever queues are still open. If the authorized queue closes first, auth_open turns
// false, the closed callback gets true, and later passes wait on the unauthorized queue alone.
Task<void> RelayEntryEvents(base::Queue<std::string>& authorized,
                            base::Queue<std::string>& unauthorized, const EntryEvents& on) {
  bool auth_open = true;
  bool unauth_open = true;
  while (auth_open || unauth_open) {
    base::RecvCase<std::string> a(authorized);
    base::RecvCase<std::string> u(unauthorized);
    size_t which = 0;
    if (auth_open && unauth_open) {
      which = co_await base::Select(a, u);
    } else if (auth_open) {
      which = co_await base::Select(a);
    } else {
      co_await base::Select(u);
      // A Select over one case cannot tell which queue it was given, so the index is set by hand
      // to keep 1 meaning unauthorized.
      which = 1;
    }
    auto& got = which == 0 ? a.value : u.value;
    if (!got) {
      (which == 0 ? auth_open : unauth_open) = false;
      if (on.closed) on.closed(which == 0);
      continue;
    }
    // A false answer returns at once and leaves queued messages unread.
    if (!(which == 0 ? on.authorized : on.unauthorized)(*got)) co_return;
  }
}

// Each path returns a failure status, the ordinary end included: that one carries the error with
// which the server ended.
Task<Status> HandlePolicy(proxy::L7ConnPtr conn, bool verbose,
                          std::shared_ptr<proxy::AuthHandler> auth,
                          const model::role::Records* roles, L7HttpStatsMap* stats,
                          const model::TrustScoreMap* trust_scores, bool persist_cookie,
                          L7AccessLogger* logger, FrontOptions options) {
  if (!conn) co_return base::Fail("nil handler");
  const std::string id = conn->GetConnectionID();
  auto [service_id, svc, oidc] = conn->ServiceInfo();
  // A connection without a service counts as HTTP/1.1.
  const bool http2 = svc && svc->Spec.HTTPSettings.EnableHTTP2;
  auto tls = conn->TLSConn();
  if (http2 && !tls) {
    auto e = base::Failf("PROXY [{}] cannot enable H2 without TLS connection", id);
    log::Error("{}", e.error().message());
    co_return e;
  }

  auto ex = co_await asio::this_coro::executor;
  auto queues = std::make_shared<PolicyHandler::Queues>();
  auto handler = NewPolicyHandler(conn, queues, verbose, auth, roles, stats, trust_scores,
                                  persist_cookie, logger, options, ex);
  if (!handler) co_return base::Fail("nil handler");
  auto listener = NewListener();
  // With HTTP/2 the server must see the session's chosen protocol; bytes are then not counted.
  if (http2) {
    listener->Put(tls);
  } else {
    listener->Put(conn);
  }
  auto server = NewOneShotServer(handler, listener, options, ex, http2);
  // The handler needs the server to shut it down, and the server needs the handler to be built, so
  // this link is made afterwards and before serving starts.
  handler->SetServer(server);
  EntryFrame frame{fmt::format("PROXY [{}] ", id),
                   fmt::format("PROXY [{}] handle policy returning", id)};
  auto serving = ServeEntry(conn, listener, server, queues, auth, trust_scores, frame);
  base::Error ending = co_await std::move(serving);
  // The backend is closed only after the server has ended and its events were relayed.
  handler->CloseBackend();
  co_return std::unexpected(ending);
}

Task<Status> Front::HandlePolicy(proxy::L7ConnPtr conn, bool request_level_events,
                                 std::shared_ptr<proxy::AuthHandler> handler,
                                 const model::role::Records* roles,
                                 const model::TrustScoreMap* trust_scores, bool persist_cookie) {
  // The web:: prefix selects the free function; the bare name would find this member. The three
  // methods below do the same with their own functions.
  return web::HandlePolicy(std::move(conn), request_level_events, std::move(handler), roles, stats_,
                           trust_scores, persist_cookie, logger_, options_);
}

Task<proxy::HandlePathsResult> Front::HandlePaths(proxy::ConnPtr conn,
                                                  std::vector<std::string> paths,
                                                  std::string user_agent,
                                                  std::shared_ptr<proxy::Dialer> dialer,
                                                  std::shared_ptr<proxy::AuthHandler> handler,
                                                  std::string description) {
  return web::HandlePaths(std::move(conn), std::move(paths), std::move(user_agent),
                          std::move(dialer), std::move(handler), std::move(description), options_);
}

Task<Status> Front::HandleHTTPConnect(proxy::L7ConnPtr conn, bool request_level_events,
                                      std::shared_ptr<proxy::AuthHandler> handler,
                                      const model::role::Records* roles,
                                      const model::TrustScoreMap* trust_scores) {
  return web::HandleHTTPConnect(std::move(conn), request_level_events, std::move(handler), roles,
                                stats_, trust_scores, options_);
}

Task<Status> Front::HandleWebTunnel(proxy::L7ConnPtr conn, bool request_level_events,
                                    std::shared_ptr<proxy::AuthHandler> handler,
                                    const model::role::Records* roles,
                                    const model::TrustScoreMap* trust_scores) {
  return web::HandleWebTunnel(std::move(conn), request_level_events, std::move(handler), roles,
                              stats_, trust_scores, options_);
}

}  // namespace tollgate::web
