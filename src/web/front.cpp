#include "web/front.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <unordered_map>

#include "base/log.h"
#include "web/connect.h"
#include "web/paths.h"
#include "web/webtunnel.h"

namespace tollgate::web {

namespace log = base::log;

namespace {

constexpr size_t kChunk = 16 * 1024;

bool hopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"connection",
                                                "keep-alive",
                                                "proxy-connection",
                                                "te",
                                                "trailer",
                                                "transfer-encoding",
                                                "upgrade",
                                                "proxy-authenticate",
                                                "proxy-authorization"};
  for (auto n : kNames) {
    if (boost::beast::iequals(n, name)) return true;
  }
  return false;
}

// Appends what the next read of `conn` gives to `buf`.
Task<Result<size_t>> readMore(proxy::Conn& conn, std::string& buf) {
  const size_t old = buf.size();
  buf.resize(old + kChunk);
  auto n = co_await conn.Read({buf.data() + old, kChunk});
  buf.resize(old + (n ? *n : 0));
  co_return n;
}

// Reads the next body bytes of a message parsed from `conn` into `out`; 0 at its end.
template <class Parser>
Task<Result<size_t>> readBody(Parser& parser, std::string& buf, proxy::Conn& conn,
                              std::span<char> out) {
  for (;;) {
    if (parser.is_done()) co_return 0;
    auto& body = parser.get().body();
    body.data = out.data();
    body.size = out.size();
    boost::system::error_code ec;
    size_t used = 0;
    if (!buf.empty()) used = parser.put(asio::buffer(buf.data(), buf.size()), ec);
    buf.erase(0, used);
    const size_t got = out.size() - body.size;
    body.data = nullptr;
    if (got > 0) co_return got;
    if (parser.is_done()) co_return 0;
    if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
      co_return base::Fail(ec.message());
    }
    if (!buf.empty() && used > 0) continue;
    auto n = co_await readMore(conn, buf);
    if (!n) {
      if (!n.error().Is(base::ErrorKind::kEOF)) co_return std::unexpected(n.error());
      // A body that runs to the end of the connection ends here.
      parser.put_eof(ec);
      if (ec) co_return base::Fail(ec.message());
      continue;
    }
  }
}

}  // namespace

std::string CRUD(std::string_view method) {
  static const std::unordered_map<std::string, std::string> kTable = {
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
  std::string upper(method);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto it = kTable.find(upper);
  return it == kTable.end() ? "INVALID" : it->second;
}

std::shared_ptr<Server> NewOneShotServer(std::shared_ptr<Handler> handler,
                                         std::shared_ptr<Listener> listener,
                                         const FrontOptions& options,
                                         const asio::any_io_executor& ex, bool http2) {
  ServerOptions o;
  o.idleTimeout = options.inactivityTimeout;
  o.http2 = http2;
  const auto delay = options.listenerCloseDelay;
  o.connState = [listener, delay, ex](const ConnPtr& conn, ConnState s) {
    if (s != ConnState::kClosed) return;
    log::Info("client conn closed, so closing listener, conn={}", static_cast<void*>(conn.get()));
    auto timer = std::make_shared<asio::steady_timer>(
        ex, std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
    timer->async_wait([timer, listener](const boost::system::error_code&) { listener->Close(); });
  };
  return std::make_shared<Server>(std::move(handler), std::move(o));
}

PolicyHandler::PolicyHandler(std::shared_ptr<Queues> queues, proxy::L7ConnPtr conn,
                             std::shared_ptr<proxy::AuthHandler> auth,
                             const model::role::Records* roles, bool verbose, L7HttpStatsMap* stats,
                             const model::TrustScoreMap* trust_scores, bool persist_cookie,
                             L7AccessLogger* logger)
    : queues_(std::move(queues)),
      conn_(std::move(conn)),
      connectionID_(conn_->GetConnectionID()),
      auth_(std::move(auth)),
      roles_(roles),
      verbose_(verbose),
      stats_(stats),
      trustScores_(trust_scores),
      persistCookie_(persist_cookie),
      logger_(logger) {
  turn_.TrySend(true);
}

bool PolicyHandler::HasBackend() const {
  std::shared_lock lock(mu_);
  return backend_ != nullptr;
}

void PolicyHandler::CloseBackend() {
  proxy::ConnPtr backend;
  bool recorded = false;
  std::string tuple;
  {
    std::unique_lock lock(mu_);
    backend = std::move(backend_);
    backend_ = nullptr;
    recorded = recorded_;
    tuple = std::move(tuple_);
    backendBuf_.clear();
  }
  if (!backend) return;
  (void)backend->Close();
  log::Info("PROXY [{}] closed backend connection", connectionID_);
  // Every dial counted the destination, filed or not: the release is owed either way.
  conn_->BackendRecordDel(tuple, recorded);
}

void PolicyHandler::dropBackend() { CloseBackend(); }

Task<void> PolicyHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  // Requests take turns on the one backend connection.
  co_await turn_.Receive();
  co_await StubForward(w, r);
  turn_.TrySend(true);
}

Task<void> PolicyHandler::StubForward(ResponseWriter& w, Request& r) {
  // Until the request road lands, the connection's layer-7 rules still hold: under an enforcing
  // policy a refused method or path never reaches the backend.
  {
    proxy::QueryRequestInfo q;
    q.QueryCRUDType = {CRUD(r.Header().method_string())};
    q.QueryResources = {proxy::EscapedPath(r.Header().target())};
    auto refused = conn_->PolicyRuleCheck(q);
    if (refused && !refused->empty() && conn_->PolicyEnabled()) {
      log::Info("PROXY [{}] refused request {} {}", connectionID_, q.QueryCRUDType[0],
                q.QueryResources[0]);
      w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
      w.WriteHeader(401);
      static constexpr std::string_view kText = "Unauthorized Request\n";
      (void)co_await w.Write({kText.data(), kText.size()});
      co_return;
    }
  }
  auto bad_gateway = [&w]() -> Task<void> {
    w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
    w.WriteHeader(502);
    static constexpr std::string_view kText = "Bad Gateway\n";
    (void)co_await w.Write({kText.data(), kText.size()});
  };

  std::string body;
  std::vector<char>& chunk = chunk_;
  for (;;) {
    auto n = co_await r.ReadBody(chunk);
    if (!n) co_return;  // the client's request broke off: nothing to answer
    if (*n == 0) break;
    body.append(chunk.data(), *n);
  }

  if (!HasBackend()) {
    auto dialing = conn_->DialBackendAndRecord();
    proxy::BackendDial d = co_await std::move(dialing);
    if (d.conn) {
      std::unique_lock lock(mu_);
      backend_ = d.conn;
      recorded_ = d.recorded;
      tuple_ = d.tuple;
    }
    if (!d.status) {
      log::Warn("PROXY [{}] backend dial failed: {}", connectionID_, d.status.error().message());
      dropBackend();
      co_await bad_gateway();
      co_return;
    }
  }
  proxy::ConnPtr backend;
  {
    std::shared_lock lock(mu_);
    backend = backend_;
  }

  const auto& h = r.Header();
  std::string head;
  head.reserve(256);
  head.append(h.method_string()).append(" ").append(h.target()).append(" HTTP/1.1\r\n");
  for (const auto& f : h) {
    if (hopByHop(f.name_string()) || f.name() == http::field::content_length) continue;
    head.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  }
  const bool wants_body = h.method() == http::verb::post || h.method() == http::verb::put ||
                          h.method() == http::verb::patch;
  if (!body.empty() || wants_body)
    head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  head.append("\r\n");
  head += body;
  if (auto wr = co_await backend->Write({head.data(), head.size()}); !wr) {
    log::Warn("PROXY [{}] backend write failed: {}", connectionID_, wr.error().message());
    dropBackend();
    co_await bad_gateway();
    co_return;
  }

  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  if (h.method() == http::verb::head) parser.skip(true);
  bool failed = false;
  while (!parser.is_header_done()) {
    boost::system::error_code ec;
    size_t used = 0;
    if (!backendBuf_.empty()) {
      used = parser.put(asio::buffer(backendBuf_.data(), backendBuf_.size()), ec);
      backendBuf_.erase(0, used);
    }
    if (parser.is_header_done()) break;
    if (ec && ec != http::error::need_more) {
      failed = true;
      break;
    }
    auto n = co_await readMore(*backend, backendBuf_);
    if (!n) {
      failed = true;
      break;
    }
  }
  if (failed) {
    log::Warn("PROXY [{}] backend answer unreadable", connectionID_);
    dropBackend();
    co_await bad_gateway();
    co_return;
  }
  const auto& res = parser.get();
  for (const auto& f : res.base()) {
    if (hopByHop(f.name_string())) continue;
    w.Header().insert(f.name_string(), f.value());
  }
  w.WriteHeader(res.result_int());
  for (;;) {
    auto n = co_await readBody(parser, backendBuf_, *backend, chunk);
    if (!n) {
      dropBackend();
      co_return;
    }
    if (*n == 0) break;
    if (auto st = co_await w.Write({chunk.data(), *n}); !st) break;
  }
  if (!parser.is_done() || !parser.keep_alive()) dropBackend();
}

std::shared_ptr<PolicyHandler> NewPolicyHandler(
    proxy::L7ConnPtr conn, std::shared_ptr<PolicyHandler::Queues> queues, bool verbose,
    std::shared_ptr<proxy::AuthHandler> auth, const model::role::Records* roles,
    L7HttpStatsMap* stats, const model::TrustScoreMap* trust_scores, bool persist_cookie,
    L7AccessLogger* logger, const FrontOptions& options, const asio::any_io_executor& ex) {
  if (!conn || !queues || !auth || roles == nullptr || trust_scores == nullptr) {
    log::Error("invalid nil arg");
    return nullptr;
  }
  if (options.htmlReady && !options.htmlReady()) {
    log::Error("HTML filesystem not initialized");
    return nullptr;
  }
  auto h = std::make_shared<PolicyHandler>(queues, std::move(conn), std::move(auth), roles, verbose,
                                           stats, trust_scores, persist_cookie, logger);
  auto closer = [queues]() -> Task<void> {
    co_await queues->stop.Receive();
    queues->authorized.Close();
    queues->unauthorized.Close();
  };
  base::Spawn(ex, "policy handler closer", std::move(closer));
  return h;
}

Task<Status> HandlePolicy(proxy::L7ConnPtr conn, bool verbose,
                          std::shared_ptr<proxy::AuthHandler> auth,
                          const model::role::Records* roles, L7HttpStatsMap* stats,
                          const model::TrustScoreMap* trust_scores, bool persist_cookie,
                          L7AccessLogger* logger, FrontOptions options) {
  if (!conn) co_return base::Fail("nil handler");
  const std::string id = conn->GetConnectionID();
  auto [service_id, svc, oidc] = conn->ServiceInfo();
  const bool http2 = svc && svc->Spec.HTTPSettings.EnableHTTP2;
  auto tls = conn->TLSConn();
  if (http2 && !tls) {
    auto e = base::Failf("PROXY [{}] cannot enable H2 without TLS connection", id);
    log::Error("{}", e.error().message());
    co_return e;
  }

  auto ex = co_await asio::this_coro::executor;
  auto listener = NewListener();
  // With HTTP/2 the server must see the session's chosen protocol; bytes are then not counted.
  if (http2) {
    listener->Put(tls);
  } else {
    listener->Put(conn);
  }
  auto queues = std::make_shared<PolicyHandler::Queues>();
  auto handler = NewPolicyHandler(conn, queues, verbose, auth, roles, stats, trust_scores,
                                  persist_cookie, logger, options, ex);
  if (!handler) co_return base::Fail("nil handler");

  auto server = NewOneShotServer(handler, listener, options, ex, http2);
  handler->SetServer(server);

  struct Ending {
    base::Error err{std::string(kServerClosed)};
  };
  auto ending = std::make_shared<Ending>();
  auto serve = [server, listener, queues, ending, id]() -> Task<void> {
    auto serving = server->Serve(listener);
    ending->err = co_await std::move(serving);
    log::Info("PROXY [{}] server closed with {}", id, ending->err.message());
    queues->stop.TrySend(true);
  };
  base::Spawn(ex, "one-connection server", std::move(serve));

  bool auth_open = true;
  bool unauth_open = true;
  while (auth_open || unauth_open) {
    base::RecvCase<std::string> a(queues->authorized);
    base::RecvCase<std::string> u(queues->unauthorized);
    size_t which = 0;
    if (auth_open && unauth_open) {
      which = co_await base::Select(a, u);
    } else if (auth_open) {
      which = co_await base::Select(a);
    } else {
      co_await base::Select(u);
      which = 1;
    }
    if (which == 0) {
      if (!a.value) {
        auth_open = false;
        continue;
      }
      auth->AuthEvent(*a.value, conn->GetTrustScores(*trust_scores));
    } else {
      if (!u.value) {
        unauth_open = false;
        continue;
      }
      log::Info("PROXY [{}] unauthorized request for {}", id, *u.value);
      auth->UnauthEvent(*u.value, conn->GetTrustScores(*trust_scores));
    }
  }
  log::Info("PROXY [{}] handle policy returning", id);
  handler->CloseBackend();
  co_return std::unexpected(ending->err);
}

Task<Status> Front::HandlePolicy(proxy::L7ConnPtr conn, bool request_level_events,
                                 std::shared_ptr<proxy::AuthHandler> handler,
                                 const model::role::Records* roles,
                                 const model::TrustScoreMap* trust_scores, bool persist_cookie) {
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
