/*
 * Runs one connectivity test per request and reports the outcome as a security event.
 * ServiceConnTest moves the work onto a strand and catches exceptions; processServiceConnTestReq
 * filters by site, finds the service and picks the target from the request or from the service
 * document. Both routes check the port, resolve a name where needed, then dial and, for a TLS
 * backend, shake hands through a BackendReach. They share one `resp`, whose resolution flag is set
 * before the dial and whose reachability flag is set only after the last step succeeds.
 * DirectBackendReach serves when no other reach is supplied.
 */
#include "agent/conn_tester.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/stacktrace.hpp>
#include <charconv>
#include <chrono>
#include <sstream>

#include "base/blocking.h"
#include "base/gofmt.h"
#include "base/gotemplate.h"
#include "base/json.h"
#include "base/log.h"
#include "base/netutil.h"
#include "base/queue.h"
#include "base/record_text.h"
#include "model/selector.h"
#include "stavik/dial.h"

namespace tollgate::agent {

namespace asio = boost::asio;
namespace log = base::log;
using base::Fail;
using base::Failf;
using base::Status;
using boost::system::error_code;

namespace {

constexpr const char* kConnIDForResolve = "TESTID";

// `found` tells a missing tag from one with an empty value, as both return an empty string. It is
// reset on entry, so a caller may reuse the same variable for several lookups. A null map counts
// as having no tags.
std::string hostTag(const HostTags* tags, std::string_view name, bool& found) {
  found = false;
  if (tags == nullptr) return {};
  auto it = tags->find(std::string(kHostTagPrefix) + std::string(name));
  if (it == tags->end()) return {};
  found = true;
  return it->second;
}

// The port as an unsigned decimal number, with the wording of the controller's parser.
base::Result<uint64_t> parsePort(const std::string& text) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Parsing must consume the whole text, so "80x" is a syntax error although 80 was read. This
  // comes before the overflow check: a twenty-digit number of nines passes here and is reported as
  // out of range below. A value such as 70000 is returned, and the callers apply the port range.
  if (text.empty() || ec == std::errc::invalid_argument || p != text.data() + text.size()) {
    return Failf("strconv.ParseUint: parsing {}: invalid syntax", base::GoQuote(text));
  }
  if (ec == std::errc::result_out_of_range) {
    return Failf("strconv.ParseUint: parsing {}: value out of range", base::GoQuote(text));
  }
  return v;
}

// The address's operations as the layer-7 front offers them to templates. The expansion is a
// host name, not markup, so nothing is HTML-escaped.
base::TemplateValue emailValue(const std::string& address) {
  size_t at = address.find('@');
  std::string user = at == std::string::npos ? address : address.substr(0, at);
  std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
  return base::TemplateValue::Record("l7http.Email",
                                     {{"User", base::TemplateValue::Text(user)},
                                      {"Domain", base::TemplateValue::Text(domain)},
                                      {"String", base::TemplateValue::Text(address)}},
                                     address);
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // A colon can't occur in a host name or an IPv4 address, so it marks an IPv6 literal: "fd00::1"
  // and "443" give "[fd00::1]:443". The host must come without brackets, or it would get a second
  // pair.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

void EventServiceConnTestResp(stavik::SecurityEvents* events,
                              const model::TollgateBackendConnStatus& status) {
  // Logged before the queue is checked, so the result is on record even when it can't be sent.
  log::Info("send service connection test resp event, resp: {}", base::PlusV(status));
  if (events == nullptr || events->queue() == nullptr) {
    log::Error("invalid nil argument: event channel");
    return;
  }
  auto e = std::make_shared<model::SecurityEventsInfo>();
  e->Timestamp = nowNanos();
  e->EventType = "service-conn-test";
  e->EventAction = "conn-test";
  e->EventJSON = base::json::Marshal(status);
  events->sendSecEvent(std::move(e));
}

// --- the direct reach -------------------------------------------------------------------------

DirectBackendReach::DirectBackendReach(ConnTestTimeouts timeouts)
    : timeouts_(timeouts),
      verifying_(asio::ssl::context::tls_client),
      insecure_(asio::ssl::context::tls_client) {
  // The two contexts differ in peer verification, and HandshakeTLS picks one per service. Missing
  // system roots are only logged, since plain TCP tests and services with TLSInsecure don't need
  // them.
  error_code ec;
  verifying_.set_default_verify_paths(ec);
  if (ec) log::Warn("backend TLS: no system roots: {}", ec.message());
  verifying_.set_verify_mode(asio::ssl::verify_peer, ec);
  insecure_.set_verify_mode(asio::ssl::verify_none, ec);
}

base::Task<Status> DirectBackendReach::ResolveWithConnector(const std::string& host,
                                                            const std::string&,
                                                            const std::string& connector,
                                                            const std::string&,
                                                            const std::string&) {
  // Fails whatever the arguments, so a service behind a connector can't have its backend name
  // resolved by this reach.
  co_return Failf("cannot resolve {} through connector {}: no service tunnel", host, connector);
}

base::Task<base::Result<tcp::socket>> DirectBackendReach::Dial(const std::string& address,
                                                               const model::service::Info& svc) {
  const std::string& connector = svc.Spec.Backend.ConnectorName;
  // Refused before the address is parsed: a direct connection would test a different path from the
  // one through the connector.
  if (!connector.empty()) co_return Failf("no index for connector {}", connector);
  auto hp = base::ExtractHostnamePort(address);
  if (!hp) co_return Fail(hp.error());
  const std::string host = hp->host;
  const std::string port = hp->port;
  const stavik::Duration limit = timeouts_.connect;
  co_return co_await stavik::DialTCP(host, port, limit);
}

// Performs the handshake under a time limit and closes the connection whatever the outcome. The
// result is judged in a fixed order: time-out, success, certificate error, other TLS error.
base::Task<Status> DirectBackendReach::HandshakeTLS(tcp::socket& conn,
                                                    const model::service::Info& svc,
                                                    const std::string& server_name) {
  const auto& target = svc.Spec.Backend.BackendTarget;
  // Without TLS the connection is left untouched and open, and closing it stays with the caller.
  if (!target.TLS) co_return Status{};
  auto ex = co_await asio::this_coro::executor;
  // From here the stream owns the socket; the caller's object is left as a closed socket, which it
  // must not use for I/O.
  asio::ssl::stream<tcp::socket> tls(std::move(conn), target.TLSInsecure ? insecure_ : verifying_);
  SSL* ssl = tls.native_handle();
  const bool is_ip = !base::ParseIP(server_name).empty();
  // Server name indication carries host names only, so it is left out for an IP literal.
  if (!is_ip) SSL_set_tlsext_host_name(ssl, server_name.c_str());
  if (!target.TLSInsecure) {
    // Tells OpenSSL which identity the certificate must carry. An address is compared with the
    // certificate's IP entries and a name with its host names, so each needs its own call. Without
    // this a valid chain for some other host would pass.
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str());
    } else {
      SSL_set1_host(ssl, server_name.c_str());
    }
  }

  // The timer's handler may run after this frame is gone; it only touches the shared state.
  struct State {
    // Points into the stream in the coroutine frame, so it may be used only while `done` is false.
    tcp::socket* sock = nullptr;
    bool done = false;
    // Records that the time limit ended the handshake; the error code alone would only say that
    // the operation was aborted.
    bool fired = false;
  };
  auto state = std::make_shared<State>();
  state->sock = &tls.next_layer();
  asio::steady_timer timer(ex, timeouts_.handshake);
  timer.async_wait([state](const error_code& ec) {
    // `ec` is set when the timer was cancelled. `done` covers the other case, where the timer had
    // already expired and its handler was queued when cancel was called: it then runs without an
    // error, and the socket may be gone.
    if (ec || state->done) return;
    state->fired = true;
    error_code ignored;
    // Cancelling makes the pending handshake complete with an error, which resumes the coroutine
    // below.
    state->sock->cancel(ignored);
  });
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                           asio::as_tuple(asio::use_awaitable));
  // Set before the timer is cancelled and before the stream goes away, so that a late handler
  // leaves the socket alone.
  state->done = true;
  timer.cancel();
  long verify = SSL_get_verify_result(ssl);
  error_code ignored;
  // Ends the connection at the TCP level, without a TLS closing exchange, so there is no further
  // wait on the peer.
  tls.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  tls.next_layer().close(ignored);
  // Must come before the look at `ec`, since a handshake cut off by the timer also fails with an
  // error of its own.
  if (state->fired) co_return Fail(std::string(stavik::kTimeoutText));
  if (!ec) co_return Status{};
  // The verify result names the cause, for example "self-signed certificate", where `ec` gives
  // only the library's general text. It is passed over for TLSInsecure, where a bad certificate is
  // not why the handshake failed.
  if (!target.TLSInsecure && verify != X509_V_OK) {
    co_return Failf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
  }
  co_return Failf("tls: {}", ec.message());
}

// --- the test ---------------------------------------------------------------------------------

ServiceConnTester::ServiceConnTester(ConnTestDeps deps) : deps_(std::move(deps)) {
  // The default reach gets the same time limits as the tester, so `timeouts` must be set before
  // construction.
  if (!deps_.reach) deps_.reach = std::make_shared<DirectBackendReach>(deps_.timeouts);
}

base::Task<void> ServiceConnTester::ServiceConnTest(
    std::shared_ptr<const model::ServiceConnTestReqInfo> req) {
  if (!req) co_return;
  try {
    // Every socket and timer of one test lives on one strand, so a time-out's cancel never
    // races the operation it cancels.
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    // `body` holds a reference to the request. The shared pointer in this frame keeps it alive,
    // because the frame waits for the body to finish.
    auto body = processServiceConnTestReq(*req);
    // An exception thrown in the body is rethrown at this await, which is how it reaches the
    // handler below.
    co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  } catch (...) {
    std::ostringstream stack;
    stack << boost::stacktrace::stacktrace();
    log::Error("recovered from panic with recover output {}: {}",
               base::PanicText(std::current_exception()), stack.str());
  }
}

base::Task<Status> ServiceConnTester::processServiceConnTestReq(
    const model::ServiceConnTestReqInfo& req) {
  log::Info("got service connection test request {}", base::PlusV(req));
  bool found = false;
  const std::string site = hostTag(deps_.host_tags, "site_name", found);
  if (!found) {
    Status err = Fail("site name missing in host tag");
    log::Info("error while processing service connection request, err:{}", err.error());
    co_return err;
  }
  bool matched = false;
  // One matching pattern is enough: {"us-*", "eu-*"} takes in the site "eu-west". An empty list
  // matches no site.
  for (const std::string& pattern : req.SiteName) {
    if (model::MatchNameWithWildcard(site, pattern)) {
      matched = true;
      break;
    }
  }
  if (!matched) {
    log::Info("site name does not match, ignore the service connection request");
    // A request for another site is no error, so this is a success without an answer.
    co_return Status{};
  }
  const std::string hname = hostTag(deps_.host_tags, "hname", found);
  if (!found) {
    Status err = Fail("host name missing in host tag");
    log::Info("error while processing service connection request, err:{}", err.error());
    co_return err;
  }

  // Both connection flags stay false until a step sets them, so a test that stops early still
  // yields a meaningful answer.
  model::TollgateBackendConnStatus resp;
  resp.ID = req.ID;
  resp.SiteName = site;
  resp.TollgateHostname = hname;
  resp.ValidBefore = req.ValidBefore;

  std::optional<model::RegisteredServices::Expanded> entry;
  if (deps_.services != nullptr) entry = deps_.services->Get(req.ServiceID);
  if (!entry || !entry->SvcInfo) {
    log::Info("failed to find service info by service ID, service ID:{}", req.ServiceID);
    // An unknown service is only logged; no event is sent for it.
    co_return Failf("unknown service {}", req.ServiceID);
  }
  // The document stays alive for the whole test even when the directory replaces it.
  std::shared_ptr<const model::service::Info> svc = entry->SvcInfo;

  // A host name or IP in the request replaces the target in the service document. Connector and
  // TLS settings still come from the document.
  if (!req.BackendHostName.empty() || !req.BackendIP.empty()) {
    (void)co_await processConnTestFixedBackend(req, resp, *svc);
  } else {
    (void)co_await processConnTestServiceSpecBackend(req, resp, *svc);
  }
  // Sent whether or not the test succeeded. The returned status is dropped, as `resp` already
  // holds what the answer reports.
  EventServiceConnTestResp(deps_.events, resp);
  co_return Status{};
}

// Takes one of three ways: the system resolver when the service has no connector, nothing at all
// when the host is the connector itself, and otherwise the DNS server behind the connector's
// tunnel. Only the first way writes to `resp`; the callers set the resolution flag after success
// in any case.
base::Task<Status> ServiceConnTester::resolveBackend(model::TollgateBackendConnStatus& resp,
                                                     const model::service::Info& svc,
                                                     const std::string& host,
                                                     const std::string& port) {
  const std::string& connector = svc.Spec.Backend.ConnectorName;
  if (connector.empty()) {
    Status st = co_await doServiceConnHostnameResolveTest(resp, host);
    if (!st) {
      log::Error("failed service connection hostname resolution for {}, err: {}", host, st.error());
    }
    co_return st;
  }
  // Stands before the tunnel lookup, so the connector's own name works even without a provider.
  if (host == connector) co_return Status{};
  // Starts as a failure, so having no provider and a provider that knows no address end in the
  // same branch.
  base::Result<std::string> tunnel_ip = Fail("no service tunnel");
  if (deps_.provider != nullptr) tunnel_ip = deps_.provider->ConnectorTunnelIP(connector);
  if (!tunnel_ip) {
    co_return Failf("no tunnel IP for connector name {}: {}", connector, tunnel_ip.error());
  }
  const std::string conn_id = kConnIDForResolve;
  Status st =
      co_await deps_.reach->ResolveWithConnector(host, port, connector, *tunnel_ip, conn_id);
  if (!st) {
    log::Error("failed service connection hostname resolution for {}, err: {}", host, st.error());
  }
  co_return st;
}

base::Task<Status> ServiceConnTester::processConnTestFixedBackend(
    const model::ServiceConnTestReqInfo& req, model::TollgateBackendConnStatus& resp,
    const model::service::Info& svc) {
  if (req.BackendHostName.empty() && req.BackendIP.empty()) {
    Status err = Failf("backend host name/ip is missing in the request, req: {}", base::PlusV(req));
    log::Info("{}", err.error());
    co_return err;
  }
  auto port = parsePort(req.BackendPort);
  if (!port) {
    Status err = Failf("failed to parse backend port:{} err:{}", req.BackendPort, port.error());
    log::Info("{}", err.error());
    co_return err;
  }
  // The port is still a 64-bit number here, so 70000 is seen as such and not cut down to 16 bits.
  // The accepted range is 1 to 65535.
  if (*port == 0 || *port >= 65536) {
    Status err = Failf("backend port {} out of range", *port);
    log::Info("{}", err.error());
    co_return err;
  }
  // When the request has both, the host name wins and the IP is not used.
  std::string target = req.BackendIP;
  if (!req.BackendHostName.empty()) {
    Status st = co_await resolveBackend(resp, svc, req.BackendHostName, req.BackendPort);
    if (!st) co_return st;
    target = req.BackendHostName;
  }
  // Also reached for an IP target, where there was nothing to resolve; the flag then means that no
  // name stands in the way.
  resp.ConnStatus.DomainNameResolutionStatus = true;
  Status st = co_await doServiceConnConnectTest(resp, svc, target, req.BackendPort);
  if (!st) {
    log::Error("failed service connection attempt for {}:{}, err: {}", target, req.BackendPort,
               st.error());
  }
  co_return st;
}

base::Task<Status> ServiceConnTester::processConnTestServiceSpecBackend(
    const model::ServiceConnTestReqInfo& req, model::TollgateBackendConnStatus& resp,
    const model::service::Info& svc) {
  // A private copy: the shared document is never changed.
  std::string name = svc.Spec.Backend.BackendTarget.Name;
  const std::string port_text = svc.Spec.Backend.BackendTarget.Port;
  if (!req.UserEmail.empty()) {
    auto t = base::Template::Parse("backend", name);
    if (!t) {
      log::Warn("user email template parse error: {}", t.error());
      co_return Fail(t.error());
    }
    auto data = base::TemplateValue::Record("backendData", {{"Email", emailValue(req.UserEmail)}});
    auto out = t->Execute(data);
    if (!out) {
      log::Warn("user email template execution error: {}", out.error());
      co_return Fail(out.error());
    }
    name = *out;
    log::Info("user email template - backend target updated: {}", name);
  }
  auto port = parsePort(port_text);
  if (!port) {
    Status err = Failf("failed to parse port:{} err:{}", port_text, port.error());
    log::Info("{}", err.error());
    co_return err;
  }
  if (*port == 0 || *port >= 65536) {
    Status err = Failf("port {} out of range", *port);
    log::Info("{}", err.error());
    co_return err;
  }
  // Looks at the expanded name, so a template that yields an IP literal skips resolution too.
  if (base::ParseIP(name).empty()) {
    Status st = co_await resolveBackend(resp, svc, name, port_text);
    if (!st) co_return st;
  }
  resp.ConnStatus.DomainNameResolutionStatus = true;
  Status st = co_await doServiceConnConnectTest(resp, svc, name, port_text);
  if (!st) {
    log::Error("failed service connection attempt for {}:{}, err: {}", name, port_text, st.error());
  }
  co_return st;
}

base::Task<Status> ServiceConnTester::doServiceConnHostnameResolveTest(
    model::TollgateBackendConnStatus& resp, const std::string& host) {
  // The system resolver cannot be cancelled: past the bound the test stops waiting, and the
  // late answer lands in a queue nobody reads any more.
  using Answer = base::Result<std::vector<std::string>>;
  // Shared with the pool's job, which may finish after this coroutine has returned. With one slot
  // for the single answer, the job never has to wait for a reader.
  auto answers = std::make_shared<base::Queue<Answer>>(1);
  asio::post(base::BlockingPool(),
             [answers, resolve = deps_.resolve, host] { answers->TrySend(resolve(host)); });
  base::RecvCase<Answer> got(*answers);
  base::After late(deps_.timeouts.resolve);
  size_t fired = co_await base::Select(got, late);
  // Index 0 is the queue, as it is listed first. If the timer won, or the queue gave no value, the
  // answer becomes a time-out error.
  Answer answer = fired == 0 && got.value
                      ? std::move(*got.value)
                      : Answer(Failf("lookup {}: {}", host, stavik::kTimeoutText));
  if (!answer) {
    log::Info("service connection DNS resolution failed, err: {}", answer.error());
    resp.ConnStatus.ErrorMsg = answer.error().message();
    co_return Fail(answer.error());
  }
  resp.ConnStatus.DomainNameResolutionStatus = true;
  co_return Status{};
}

base::Task<Status> ServiceConnTester::doServiceConnConnectTest(
    model::TollgateBackendConnStatus& resp, const model::service::Info& svc,
    const std::string& host, const std::string& port) {
  log::Info("service connection connect test to backend server:port {}:{}", host, port);
  const std::string address = JoinHostPort(host, port);
  auto conn = co_await deps_.reach->Dial(address, svc);
  // The dial error goes back to the caller, which logs it; `resp` keeps Reachability false and its
  // ErrorMsg unchanged.
  if (!conn) co_return Fail(conn.error());
  Status result;
  if (svc.Spec.Backend.BackendTarget.TLS) {
    result = co_await doServiceConnTLSConnectTest(resp, *conn, svc, host, port);
  } else {
    resp.ConnStatus.Reachability = true;
  }
  error_code ignored;
  // Still open after a plain TCP test. After a TLS handshake the socket has usually been moved
  // away, hence the check.
  if (conn->is_open()) conn->close(ignored);
  co_return result;
}

base::Task<Status> ServiceConnTester::doServiceConnTLSConnectTest(
    model::TollgateBackendConnStatus& resp, tcp::socket& conn, const model::service::Info& svc,
    const std::string& host, const std::string& port) {
  log::Info("service connection TLS connect test to backend server:port {}:{}", host, port);
  // The host doubles as the server name to verify; the port serves only the log line.
  Status st = co_await deps_.reach->HandshakeTLS(conn, svc, host);
  if (!st) {
    log::Info("service connection TLS connect test failed, err: {}", st.error());
    resp.ConnStatus.ErrorMsg = st.error().message();
    co_return st;
  }
  resp.ConnStatus.Reachability = true;
  co_return Status{};
}

}  // namespace tollgate::agent
