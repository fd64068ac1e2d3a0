/*
 * Takes an accepted socket through to an authorization verdict in two stages.
 * ozkValidateConnection finds the original destination, loads its configuration and picks the
 * inner connection: raw socket, replaying connection or TLS session. ozkServerAuthorize then needs
 * an intake with a TLS session; it runs the handshake, resolves the service, fills the identity
 * from a verified certificate and asks the decision. The two share the ConnResolution, which the
 * hook run on the ClientHello also reads.
 */
#include "proxy/intake.h"

#include <fmt/format.h>

#include "base/log.h"
#include "netfilter/breaker.h"
#include "proxy/backend_name.h"
#include "proxy/conn_table.h"
#include "proxy/original_dst.h"
#include "proxy/server_tls.h"

namespace tollgate::proxy {

namespace log = base::log;

// `deps` is held by reference across suspensions, so the caller must keep it alive until the task
// ends; the id and socket live in the coroutine itself.
Task<Result<Intake>> ozkValidateConnection(std::string id, tcp::socket socket,
                                           const IntakeDeps& deps) {
  // Taken before the socket is moved into TcpConn; the TLS session needs it later.
  auto ex = socket.get_executor();
  boost::system::error_code ec;
  const tcp::endpoint client = deps.client ? *deps.client : socket.remote_endpoint(ec);
  if (ec) co_return base::Fail("nil client address");
  auto dst = OriginalDst(socket);
  if (!dst) co_return base::Fail(fmt::format("GetOriginalDst {}", dst.error().message()));
  // Only log texts read the accepted side's local address, most of them never written.
  auto tcp_conn =
      std::make_shared<TcpConn>(std::move(socket), client, TcpConn::LocalAddress::kWhenAsked);
  const std::string server = fmt::format("{}:{}", dst->address, dst->port);
  auto rec = std::make_shared<OZKConn>(id, tcp_conn->RemoteAddr(), "tcp4", server, deps.helpers);
  auto res = std::make_shared<ConnResolution>();
  // Shares `rec` and `res`, so what is set on them below is seen through `out` as well.
  Intake out{rec, res, nullptr};

  auto config =
      co_await PopulateServerConfigPolicyInfo(*rec, *res, dst->address, dst->port, deps.populate);
  if (!config) {
    // A failed trial dial is reported to the breaker and ends the connection. Other configuration
    // errors continue on the raw socket with no TLS session.
    if (config.error().trialFailed) {
      log::Warn("PROXY [{}] {}", id, config.error().msg);
      if (deps.breaker) (void)co_await deps.breaker->Failed(server);
      (void)tcp_conn->Close();
      co_return base::Fail(config.error().msg);
    }
    log::Warn("PROXY [{}] falling back to non-TLS {}->{}: {}", id, rec->ClientAddress(), server,
              config.error().msg);
    rec->SetInner(tcp_conn);
    co_return out;
  }
  // One HTTPS health check with a path is enough. The mode has to be set before ApplyClientAuth
  // below, which reads it.
  for (const auto& [name, hc] : res->cand.HTTPHealthCheck) {
    if (hc.Path.empty() || !hc.HTTPS) continue;
    log::Info("PROXY [{}] {}->{} verify client cert if given for HTTP health check", id,
              rec->ClientAddress(), server);
    res->mode = ClientAuth::kVerifyIfGiven;
    break;
  }
  // Nothing has been read from the socket yet, so it can be used directly without a replaying
  // connection.
  if (rec->ServerException()) {
    log::Info("PROXY [{}] client address is a source IP exception: {}->{}", id,
              rec->ClientAddress(), server);
    rec->SetInner(tcp_conn);
    co_return out;
  }
  auto peeked = co_await peek::ClientHello(id, tcp_conn, deps.times);
  if (!peeked) {
    log::Info("PROXY [{}] peek client hello returned {}", id, peeked.error().message());
    (void)tcp_conn->Close();
    co_return base::Fail("peekClientHello: finalConn is nil");
  }
  if (!peeked->tls) {
    // The peek has already consumed bytes from the socket; this connection replays them, whereas
    // tcp_conn would lose them.
    rec->SetInner(peeked->conn);
    co_return out;
  }
  auto tls = std::make_shared<TlsConn>(ex, (*config)->ForThisThread(), peeked->conn,
                                       TlsConn::Role::kServer);
  ApplyClientAuth(tls->ssl(), res->mode);
  // The hook runs during the handshake, after this coroutine has returned, so it holds its own
  // copies and a share of `res`. Without a choice the mode applied above stays, and an empty
  // protocol list leaves the protocols as they were.
  SetHelloHook(tls->ssl(), [res, id, server, svc = deps.svc](SSL* ssl, const std::string& name) {
    auto choice = ChooseForClientHello(id, server, name, *res, svc);
    if (!choice) return;
    ApplyClientAuth(ssl, choice->mode);
    if (!choice->protocols.empty()) SetServerProtocols(ssl, choice->protocols);
  });
  OZKConnMap* conns = deps.conns ? deps.conns : &ConnMap();
  const Conn* key = peeked->conn.get();
  conns->Add(key, rec);
  // The hook keeps a plain pointer to the table, so the table must outlive the connection's close.
  rec->SetCloseHook([conns, key] { conns->Del(key); });
  rec->SetInner(tls);
  // Moved only after SetInner has been given the session; the other order would hand it a null
  // pointer.
  out.tls = std::move(tls);
  co_return out;
}

std::string TLSVersionName(int version) {
  switch (version) {
    case TLS1_VERSION:
      return "1.0";
    case TLS1_1_VERSION:
      return "1.1";
    case TLS1_2_VERSION:
      return "1.2";
    case TLS1_3_VERSION:
      return "1.3";
  }
  return fmt::format("{:x}", version);
}

// The arguments are references used across suspensions and must live until the task ends. An
// intake without a TLS session gets an error verdict.
Task<Verdict> ozkServerAuthorize(Intake& in, ConnDecision& decision, const AuthorizeDeps& deps) {
  if (!in.conn) co_return Verdict{false, "", base::Fail("nil conn")};
  auto& rec = *in.conn;
  const auto& id = rec.GetConnectionID();
  if (!in.tls) {
    co_return Verdict{false, "Internal error", base::Fail("failed to get tlsConn from OZKc")};
  }
  auto [hs, expired] = co_await WithDeadline(in.tls, deps.handshakeTimeout, in.tls->Handshake());
  // A timeout replaces the handshake's own result, so it follows the same failure path, including
  // the infraction below.
  if (expired) hs = base::Fail("i/o timeout");
  if (!hs) {
    if (deps.jail) {
      auto hp = SplitHostPort(rec.ClientAddress());
      // Infractions are counted per host, so the port is cut off. Errors here are logged and do
      // not change the verdict.
      if (!hp) {
        log::Error("PROXY [{}] failed client address SplitHostPort {}", id, hp.error().message());
      } else if (auto st = deps.jail->Infraction(hp->host, deps.rule); !st) {
        log::Error("PROXY [{}] bad actor infraction: {}", id, st.error().message());
      }
    }
    // The refusal text kept with the session is preferred; the general handshake error is used
    // when there is none.
    std::string why = HandshakeRefusal(in.tls->ssl());
    if (why.empty()) why = hs.error().message();
    co_return Verdict{false,
                      fmt::format("TLS handshake failed: server={} remote={}, err={}",
                                  rec.ServerAddress(), rec.RemoteAddr(), why),
                      base::Fail(fmt::format("failed TLS handshake: {}", why))};
  }
  SSL* ssl = in.tls->ssl();
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // Its texts are made for a written line only.
  if (log::Global().Enabled(log::Level::kInfo)) {
    log::Info("PROXY [{}] PCTRL TLS handshake success {}: version {}, cipher suite {} protocol {}",
              id, rec.RemoteAddr(), TLSVersionName(SSL_version(ssl)),
              SSL_CIPHER_standard_name(SSL_get_current_cipher(ssl)), ChosenProtocol(ssl));
  }
  // The name is null when the client sent none, and a std::string cannot be built from null.
  std::string name = sni ? sni : "";
  auto resolved = ResolveBasedOnNameOrAddress(rec, *in.res, name);
  if (!resolved) {
    log::Warn("PROXY [{}] PCTRL rejected connection: no service found for {} {}: {}", id,
              rec.ServerAddress(), name, resolved.error().message());
    co_return Verdict{false, resolved.error().message(), base::Fail(resolved.error().message())};
  }
  if (OzkServerExceptionTLS(rec)) rec.SetServerExceptionTLS(true);
  // The pointer is borrowed from the session and must not be freed. X509_V_OK alone proves little,
  // since OpenSSL also reports it when no certificate was presented, hence the three conditions
  // together.
  X509* peer = SSL_get0_peer_certificate(ssl);
  // A certificate that was presented but not verified counts as none.
  bool verified = peer && SSL_get_verify_result(ssl) == X509_V_OK &&
                  (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER);
  if (verified) {
    // Works on a copy and stores it back whole, so roles already in the decision's identity are
    // kept and appended to. This must precede the decision.
    ClientIdentity ident = decision.Identity();
    PopulateClientRoles(id, rec.ClientAddress(), rec.ServerAddress(), peer, deps.roles, ident);
    decision.SetIdentity(std::move(ident));
  }
  co_return decision.AuthorizeAfterHandshake(verified);
}

}  // namespace tollgate::proxy
