/*
 * Serves HTTP CONNECT on a client connection: one accepted request becomes a raw byte tunnel to a
 * backend. HandleHTTPConnect builds the handler and runs a one-shot server over the connection;
 * ServeHTTP then checks the request, validates and dials the backend, answers 200, takes the
 * connection over and relays until one side ends. The handler's relay_ links the two: ServeHTTP
 * sets it once a tunnel starts, and EndTunnel uses it to stop the tunnel and wait for the request
 * to finish. EndTunnel therefore has to run after serving has returned and before the handler is
 * given up.
 */
#include "web/connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>

#include "base/log.h"
#include "proxy/peek.h"
#include "proxy/relay.h"

namespace tollgate::web {

namespace log = base::log;
namespace ip = asio::ip;

namespace {

// Empty text is refused explicitly, because all_of is true for an empty range.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The headers must be set before WriteHeader sends them off. The text is copied into `body`, which
// lives in the coroutine until the write is done.
Task<void> answerText(ResponseWriter& w, unsigned status, std::string_view text) {
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += "\n";
  (void)co_await w.Write({body.data(), body.size()});
}

// An IPv6 address needs brackets to keep its colons apart from the port's: 2001:db8::1 with port
// 443 gives "[2001:db8::1]:443".
std::string joinHostPort(const ip::address& a, std::string_view port) {
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), port);
  return fmt::format("{}:{}", a.to_string(), port);
}

}  // namespace

// One tunnel's backend; `done` gets a value once the request that runs the tunnel has returned.
struct HTTPConnectHandler::Relay {
  proxy::ConnPtr backend;
  // With room for one value, the request can report its end before anyone waits for it, and a
  // later Receive returns at once.
  base::Queue<bool> done{1};
};

// Without a tunnel, as after a refused request, there is nothing to wait for. Otherwise closing
// the backend makes the relay end, and the wait lasts until ServeHTTP has done its last work. Only
// one value is ever sent per tunnel, so call this once.
Task<void> HTTPConnectHandler::EndTunnel() {
  if (!relay_) co_return;
  relay_->backend->Cancel();
  (void)relay_->backend->Close();
  (void)co_await relay_->done.Receive();
}

// Splits at the last colon if only digits follow: "db.internal:5432" gives "db.internal" and
// "5432", "[::1]:443" gives "::1" and "443". For "db.internal:http" the whole text stays the host
// and the port is empty, which ServeHTTP refuses.
ConnectAuthority ParseConnectAuthority(std::string_view target) {
  ConnectAuthority out;
  std::string_view host = target;
  if (auto colon = target.rfind(':');
      colon != std::string_view::npos && allDigits(target.substr(colon + 1))) {
    out.port = std::string(target.substr(colon + 1));
    host = target.substr(0, colon);
  } else if (colon != std::string_view::npos && colon + 1 == target.size()) {
    // A trailing colon, as in "db.internal:", is dropped and the port stays empty.
    host = target.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out.host = std::string(host);
  return out;
}

bool ForbiddenConnectAddress(const ip::address& addr) {
  ip::address a = addr;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return true;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    // 0.0.0.0/8 reaches this host like the unspecified address; 169.254.0.0/16 holds the
    // instance metadata services.
    return b[0] == 0 || (b[0] == 169 && b[1] == 254);
  }
  const auto v6 = a.to_v6();
  // This is a unique local address, which is_link_local does not cover, so it is compared by
  // itself.
  static const ip::address_v6 kMetadataV6 = ip::make_address_v6("fd00:ec2::254");
  return v6.is_link_local() || v6 == kMetadataV6;
}

// The line is passed as an argument, not as the format string, so braces in it are logged as they
// stand.
void logEntryError(std::string_view line) { log::Error("{}", line); }

Task<void> ServeEntryHandler(proxy::L7ConnPtr conn, std::shared_ptr<EntryHandler> handler,
                             std::shared_ptr<EntryQueues> queues,
                             std::shared_ptr<proxy::AuthHandler> auth,
                             const model::TrustScoreMap* trust_scores, FrontOptions options,
                             EntryFrame frame) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = NewListener();
  listener->Put(conn);
  auto server = NewOneShotTunnelServer(handler, listener, options, ex);
  // The handler is given its server before serving starts, because ServeHTTP calls shutdownServer
  // when a tunnel ends.
  handler->SetServer(server);
  auto serving = ServeEntry(conn, listener, server, queues, auth, trust_scores, std::move(frame));
  (void)co_await std::move(serving);
}

// Turns an already validated "host:port" into the address to dial, or into the status and text of
// a refusal. Literal addresses are checked directly, names behind a connector are passed through
// unresolved, and other names are resolved here and replaced by an address.
Task<std::variant<std::string, HTTPConnectHandler::Refusal>> HTTPConnectHandler::dialAddress(
    const model::service::Backend& backend, const std::string& validated) {
  const auto colon = validated.rfind(':');
  std::string host = validated.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : validated.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The address found is written to the log only; the client just reads "Access denied".
  auto forbidden = [&](const ip::address& a) {
    log::Error("[{}] backend {} is {}, which a tunnel never reaches", connectionID_, validated,
               a.to_string());
    return Refusal{403, "Access denied"};
  };
  boost::system::error_code ec;
  // An error here only means that the host is a name rather than a literal address.
  const ip::address literal = ip::make_address(host, ec);
  if (!ec) {
    if (ForbiddenConnectAddress(literal)) co_return forbidden(literal);
    co_return validated;
  }
  // Behind a connector the name is resolved in the connector's network, not here.
  if (!backend.ConnectorName.empty()) co_return validated;
  // The name is resolved here, checked, and the checked address is what gets dialled, so that
  // no later answer for the name can lead elsewhere.
  auto ex = co_await asio::this_coro::executor;
  ip::tcp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) {
    std::string err = fmt::format("dial tcp: lookup {}: {}", host,
                                  rec ? rec.message() : std::string("no such host"));
    log::Error("[{}] connection to backend server failed, {}", connectionID_, err);
    co_return Refusal{500, err};
  }
  for (const auto& r : results) {
    if (ForbiddenConnectAddress(r.endpoint().address())) {
      co_return forbidden(r.endpoint().address());
    }
  }
  // Only the first address is passed on; the others are not tried if dialling it fails.
  co_return joinHostPort(results.begin()->endpoint().address(), port);
}

// Until the 200 is sent, each failure is answered with an ordinary HTTP error. After that the
// status is spent, so a failed takeover can only be logged and cleaned up.
Task<void> HTTPConnectHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  const auto& h = r.Header();
  if (h.method() != http::verb::connect || h.method_string() != "CONNECT") {
    log::Error("[{}] Invalid http method, use Connect method: {}", connectionID_,
               std::string(h.method_string()));
    co_await answerText(w, 405, "Invalid http method, use Connect method");
    co_return;
  }
  const ConnectAuthority authority = ParseConnectAuthority(h.target());
  if (authority.host.empty() || authority.port.empty()) {
    log::Info("[{}] hostname or port is nil, hostname:{}  port:{}", connectionID_, authority.host,
              authority.port);
    co_await answerText(w, 400, "hostname or port is nil");
    co_return;
  }
  const std::string target = authority.host + ":" + authority.port;
  auto [service_id, svc, oidc] = conn_->ServiceInfo();
  if (!svc) {
    log::Info("[{}] service spec is missing", connectionID_);
    co_await answerText(w, 500, "Missing service spec");
    co_return;
  }
  // Validation precedes dialAddress, so a name that is not allowed never causes a DNS lookup.
  auto validated = conn_->ValidateBackendName(&svc->Spec.Backend, target);
  if (!validated) {
    log::Error("[{}] backend is not whitelisted: {}", connectionID_, authority.host);
    co_await answerText(w, 403, "Access denied");
    co_return;
  }
  auto address = co_await dialAddress(svc->Spec.Backend, *validated);
  if (auto* refusal = std::get_if<Refusal>(&address)) {
    co_await answerText(w, refusal->status, refusal->text);
    co_return;
  }

  auto dialing = conn_->DialBackendAndRecordWithBackendAddress(std::get<std::string>(address));
  proxy::BackendDial d = co_await std::move(dialing);
  if (!d.status) {
    log::Error("[{}] connection to backend server failed, {}", connectionID_,
               d.status.error().message());
    // A failed dial may still hand back a connection; it is then closed and its record removed, as
    // nothing later would do it.
    if (d.conn) {
      (void)d.conn->Close();
      conn_->BackendRecordDel(d.tuple, d.recorded);
    }
    co_await answerText(w, 500, d.status.error().message());
    co_return;
  }

  // The 200 has to be flushed before the takeover: from then on the connection carries tunnel
  // bytes, and the client waits for this answer before it treats it as a tunnel.
  w.WriteHeader(200);
  (void)co_await w.Flush();
  auto hijacked = w.Hijack();
  if (!hijacked) {
    log::Error("[{}] Hijack interface error, {}", connectionID_, hijacked.error().message());
    (void)d.conn->Close();
    conn_->BackendRecordDel(d.tuple, d.recorded);
    co_return;
  }
  // A deadline left from the request would cut off a tunnel that is idle or long-lived.
  conn_->SetReadDeadline(std::nullopt);
  conn_->SetWriteDeadline(std::nullopt);
  // The event is reported only once the tunnel is really about to run, so refused and failed
  // requests do not appear as tunnels.
  if (verbose_ && auth_) {
    model::RequestInfo req;
    req.Protocol = "tcp";
    req.DeviceInfo = conn_->GetDeviceInfo();
    req.RequestRoles = conn_->GetClientRoles();
    auth_->AuthEventReq(conn_->PolicyAuthMsg(), req,
                        trustScores_ ? conn_->GetTrustScores(*trustScores_) : nullptr);
  }

  auto ends = std::make_shared<Relay>();
  ends->backend = d.conn;
  // From here on EndTunnel waits for `done`, so every way out of the code below must send it. The
  // local pointer keeps the relay state alive independently of the handler's.
  relay_ = ends;
  proxy::ConnPtr client = hijacked->conn;
  proxy::ConnPtr source = client;
  // Bytes the client sent right behind the request go first.
  if (!hijacked->readAhead.empty()) {
    // A client may send its first bytes, such as a TLS hello, without waiting for the 200. The
    // server has already read them, so the backend would miss them without the replay.
    source = std::make_shared<proxy::peek::ReplayConn>(std::move(hijacked->readAhead), client);
  }
  // Both directions as the proxy relays any connection; the first one to end ends the whole
  // relay (after passing its end on as a half-close), and both connections are closed.
  proxy::RelayOptions opts;
  opts.second_done_timeout = std::chrono::nanoseconds::zero();
  auto relaying = proxy::fuse(source, d.conn, opts);
  const int64_t total = co_await std::move(relaying);
  log::Info("[{}] IO relay done, copied {} bytes", connectionID_, total);
  shutdownServer();
  conn_->BackendRecordDel(d.tuple, d.recorded);
  // Sent last, because EndTunnel's caller may let go of the handler as soon as it arrives, and the
  // steps above still use it.
  ends->done.TrySend(true);
}

// The result can be null, so callers must test it as HandleHTTPConnect does.
std::shared_ptr<HTTPConnectHandler> NewHTTPConnectHandler(
    proxy::L7ConnPtr conn, std::shared_ptr<EntryQueues> queues, bool verbose,
    std::shared_ptr<proxy::AuthHandler> auth, const model::role::Records* roles,
    L7HttpStatsMap* stats, const model::TrustScoreMap* trust_scores,
    const asio::any_io_executor& ex) {
  return NewEntryHandler<HTTPConnectHandler>("invalid nil arg", std::move(conn), std::move(queues),
                                             verbose, std::move(auth), roles, stats, trust_scores,
                                             ex);
}

// Returns an error only when the connection or handler is missing. Refused requests and failed
// dials were already answered to the client and still end in success here. The raw pointers for
// roles, stats and trust scores must stay valid until this task ends.
Task<Status> HandleHTTPConnect(proxy::L7ConnPtr conn, bool verbose,
                               std::shared_ptr<proxy::AuthHandler> auth,
                               const model::role::Records* roles, L7HttpStatsMap* stats,
                               const model::TrustScoreMap* trust_scores, FrontOptions options) {
  if (!conn) co_return base::Fail("nil handler");
  auto ex = co_await asio::this_coro::executor;
  auto queues = std::make_shared<EntryQueues>();
  auto handler = NewHTTPConnectHandler(conn, queues, verbose, auth, roles, stats, trust_scores, ex);
  if (!handler) co_return base::Fail("nil handler");
  const std::string id = conn->GetConnectionID();
  EntryFrame frame{fmt::format("PROXY [{}] ", id),
                   fmt::format("PROXY [{}] handle http connect returning", id)};
  auto serving = ServeEntryHandler(conn, handler, queues, auth, trust_scores, options, frame);
  co_await std::move(serving);
  // If the tunnel's request is still running when serving returns, this ends it before `handler`
  // and `queues` go out of scope.
  co_await handler->EndTunnel();
  co_return Status{};
}

}  // namespace tollgate::web
