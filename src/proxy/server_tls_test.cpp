/*
 * Exercises the server certificate store and the handshakes it drives, from certificate messages
 * to what a client is served. The Store fixture holds a test CA, a connection table and a store
 * with a template; tests file certificates with Msg and Add, register a connection with Conn, then
 * ask the store directly or run a TLS handshake over a socket pair. Either way the connection must
 * be in the table first, because the choice finds the server's address through its record. The
 * remaining tests cover the age check and the CA bundle parser without the store.
 */
#include "proxy/server_tls.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/x509_testing.h"
#include "proxy/conn_table.h"
#include "proxy/ozkconn.h"
#include "proxy/testing.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace tollgate::proxy::server_tls_test {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

struct Identity {
  base::testing::TestPair pair;
  std::string cn;
};

// Each call makes a fresh pair, so two identities with the same name still differ. No issuer is
// passed: tests make an identity acceptable as a client by putting its own certificate in the CA
// pool.
Identity NewIdentity(const std::string& cn) { return {base::testing::MakeTestPair(cn), cn}; }

// The buffer starts zeroed, so a subject without a common name gives an empty string; a name
// longer than 255 bytes is cut.
std::string CN(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

// Needs a non-null certificate with a non-empty chain, whose first entry is taken as the leaf.
std::string LeafCN(const model::TLSCertificatePtr& cert) { return CN(cert->chain.front().get()); }

// A store with a template, a private connection table and helpers to file certificates.
class Store : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the CA and the store are ready here. The check is
  // an EXPECT because ASSERT returns from its function, which a constructor does not allow.
  Store() {
    auto pool = ozkCABundle(ca_.pair.cert);
    EXPECT_TRUE(pool);
    store_.SetTemplate(ozkBuildConfig(*pool));
  }

  // Builds a complete add message. The container ID also yields the container's name, so "c9"
  // becomes "container c9", and the service name is "name-" plus the service ID.
  model::UserProxyCertInfo Msg(const Identity& id, V ips, const std::string& service_id, V sni = {},
                               const std::string& container_id = "c1") {
    model::UserProxyCertInfo m;
    m.Server = true;
    m.IP = std::move(ips);
    m.Cert = id.pair.cert;
    m.Priv = id.pair.key;
    m.ServiceID = service_id;
    m.ServiceName = "name-" + service_id;
    auto c = std::make_shared<model::ContainerEventsInfo>();
    c->ContainerID = container_id;
    c->ContainerName = "container " + container_id;
    m.Container = c;
    // Without server names the message carries no container service at all, and the store then
    // files the certificate under the address itself.
    if (!sni.empty()) {
      auto svc = std::make_shared<model::service::Info>();
      svc->Spec.Attributes.TLSSNI = std::move(sni);
      m.ContainerService = svc;
    }
    return m;
  }

  void Add(const model::UserProxyCertInfo& m) {
    // A failed ASSERT leaves only this helper, so the calling test goes on and fails again at
    // whatever relied on the certificate.
    auto st = store_.AddCertInfo(&m);
    ASSERT_TRUE(st) << st.error().message();
  }

  // A registered connection to `server`, as intake files it before the handshake.
  std::shared_ptr<OZKConn> Conn(const std::string& server) {
    // The record carries the server address under which certificates are looked up. Its key is
    // held through a unique_ptr so that its address, which the table uses, stays the same when the
    // vector grows.
    auto rec = std::make_shared<OZKConn>("cid-1", "10.9.0.1:40000", "tcp4", server);
    keys_.push_back(std::make_unique<TcpConnKey>());
    conns_.Add(keys_.back().get(), rec);
    recs_.push_back(rec);
    return rec;
  }
  // Keys are numbered in the order of the Conn calls, so the newest is at keys_.size() - 1.
  const proxy::Conn* KeyOf(size_t i) const { return keys_[i].get(); }

  // Only its identity matters: the table is keyed by the connection a session runs on.
  struct TcpConnKey : proxy::Conn {
    Task<Result<size_t>> Read(std::span<char>) override { co_return size_t{0}; }
    Task<Result<size_t>> Write(std::span<const char> b) override { co_return b.size(); }
    Status Close() override { return {}; }
    std::string LocalAddr() const override { return ""; }
    std::string RemoteAddr() const override { return ""; }
  };

  Identity ca_ = NewIdentity("Test CA");
  // Must be declared before store_, which is built with its address; destruction in reverse order
  // also lets the table outlive the store.
  OZKConnMap conns_;
  ServerConfigMap store_{&conns_};
  std::vector<std::unique_ptr<TcpConnKey>> keys_;
  std::vector<std::shared_ptr<OZKConn>> recs_;
};

TEST_F(Store, CertificateChoice) {
  auto named = NewIdentity("named"), wild = NewIdentity("wild"), plain = NewIdentity("plain");
  Add(Msg(named, {"10.0.0.1:443"}, "svc-a", {"a.b.c"}));
  Add(Msg(wild, {"10.0.0.1:443"}, "svc-w", {"*.w.example"}, "c2"));
  Add(Msg(plain, {"10.0.0.2:443"}, "svc-p", {}, "c3"));

  struct Case {
    std::string server, sni;
    std::string cn;  // empty: an error is expected
    std::string error, full, wildcard;
    bool ignored = false;
  };
  // The name is matched in lower case, first whole, then with its first label replaced by a star:
  // "x.W.example" becomes "x.w.example", which is not filed, then "*.w.example", which is. "b.c"
  // matches neither way, and its address has no certificate of its own to fall back on. "nodot" is
  // served by the address's certificate and flagged as ignored, while an empty name raises no
  // flag.
  const std::vector<Case> cases = {
      {"10.0.0.1:443", "A.B.C", "named", "", "a.b.c", "", false},
      {"10.0.0.1:443", "x.W.example", "wild", "", "x.w.example", "*.w.example", false},
      {"10.0.0.1:443", "b.c", "", "server cert not found", "", "", false},
      {"10.0.0.1:443", "", "", "server cert for address 10.0.0.1:443 not found", "", "", false},
      {"10.0.0.2:443", "nodot", "plain", "", "", "", true},
      {"10.0.0.2:443", "", "plain", "", "", "", false},
      {"10.0.0.3:443", "a.b.c", "", "no server certs", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " '" + c.sni + "'");
    auto rec = Conn(c.server);
    // Conn has just appended the key for this case, so the last one belongs to rec.
    auto got = store_.GetCertificate(KeyOf(keys_.size() - 1), c.sni, {"h2"});
    if (c.cn.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(LeafCN(*got), c.cn);
    EXPECT_EQ(rec->FullServerName(), c.full);
    EXPECT_EQ(rec->WildcardServerName(), c.wildcard);
    EXPECT_EQ(rec->IgnoredClientSNI(), c.ignored);
  }
  // A null key was never registered, so there is no record to take a server address from, and the
  // choice fails whatever the name.
  auto unregistered = store_.GetCertificate(nullptr, "a.b.c", {});
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().message(), "no OZK conn for conn");
}

TEST_F(Store, ExternalCertificateComesFirstForKnownNames) {
  auto own = NewIdentity("own"), external = NewIdentity("external");
  Add(Msg(own, {"10.0.0.1:443"}, "svc-a", {"a.example", "b.example"}));
  auto ext = model::X509KeyPair(external.pair.cert, external.pair.key);
  ASSERT_TRUE(ext);
  // The getter refers to a local of this test, so it may be called only while the test body runs,
  // although the store lives longer.
  store_.SetCertGetter([&](std::string_view id) -> model::TLSCertificatePtr {
    return id == "svc-a" ? *ext : nullptr;
  });
  Conn("10.0.0.1:443");
  auto got = store_.GetCertificate(KeyOf(0), "a.example", {});
  ASSERT_TRUE(got);
  EXPECT_EQ(LeafCN(*got), "external");
  // With the getter answering null for the same service, the choice falls back to the certificate
  // filed by the agent. The connection record is reused, as one record can go through several
  // choices.
  store_.SetCertGetter([](std::string_view) { return model::TLSCertificatePtr(); });
  got = store_.GetCertificate(KeyOf(0), "b.example", {});
  ASSERT_TRUE(got);
  EXPECT_EQ(LeafCN(*got), "own");
}

// A name without a service ID is worth a warning only when nothing else serves the connection:
// a client naming the service by its host name is usually served by the address's certificate.
TEST_F(Store, UnknownNameWarnedOnlyWhenNothingServes) {
  auto named = NewIdentity("named"), plain = NewIdentity("plain");
  Add(Msg(named, {"10.0.0.1:443"}, "svc-a", {"a.b.c"}));
  Add(Msg(plain, {"10.0.0.2:443"}, "svc-p", {}, "c3"));
  store_.SetCertGetter([](std::string_view) { return model::TLSCertificatePtr(); });
  struct Case {
    std::string server, sni;
    bool served;
    std::vector<std::string> warned;
  };
  // "x.b.c" is tried whole and then as "*.b.c", so its failure gives two warnings; "nodot" has no
  // label to replace and gives one. "svc.c1.example" is unknown too, but the address's own
  // certificate serves it, so nothing is logged.
  const std::vector<Case> cases = {
      {"10.0.0.2:443", "svc.c1.example", true, {}},
      {"10.0.0.1:443", "a.b.c", true, {}},
      {"10.0.0.1:443", "x.b.c", false, {"x.b.c", "*.b.c"}},
      {"10.0.0.1:443", "nodot", false, {"nodot"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " '" + c.sni + "'");
    Conn(c.server);
    // A new capture for each case keeps the counts apart; it is stopped before they are read.
    testsupport::LogCapture log;
    auto got = store_.GetCertificate(KeyOf(keys_.size() - 1), c.sni, {});
    log.Stop();
    EXPECT_EQ(static_cast<bool>(got), c.served);
    // The prefix alone counts the warnings for whatever name, so an extra one fails here even when
    // the expected names below are all found.
    EXPECT_EQ(log.Count("no service ID for server name"), c.warned.size());
    for (const auto& n : c.warned) {
      EXPECT_EQ(log.Count("no service ID for server name " + n, base::log::Level::kWarning), 1u);
    }
  }
}

TEST_F(Store, AddressesWithoutNamesAndStaleNames) {
  auto id = NewIdentity("svc");
  // With no server names, each address doubles as the name its certificate is filed under, which
  // is why the tables below have the address as key and isSNIs says false.
  Add(Msg(id, {"10.0.0.1", "10.0.0.2"}, "svc-a"));
  auto [one, st1] = store_.Config("10.0.0.1");
  ASSERT_TRUE(st1);
  EXPECT_EQ(one.serviceIDs, (std::map<std::string, std::string>{{"10.0.0.1", "svc-a"}}));
  EXPECT_EQ(one.isSNIs, (std::map<std::string, bool>{{"10.0.0.1", false}}));

  Add(Msg(id, {"10.0.1.1:443"}, "svc-b", {"x.example", "y.example"}, "c9"));
  // The same service and container come again with a shorter list. The new list replaces the old
  // one, so "y.example" must vanish from each table rather than linger beside "x.example".
  Add(Msg(id, {"10.0.1.1:443"}, "svc-b", {"x.example"}, "c9"));
  auto [cfg, st] = store_.Config("10.0.1.1:443");
  ASSERT_TRUE(st);
  EXPECT_TRUE(cfg.config);
  EXPECT_EQ(cfg.serviceIDs, (std::map<std::string, std::string>{{"x.example", "svc-b"}}));
  EXPECT_EQ(cfg.containerNames.size(), 1u);
  EXPECT_EQ(cfg.extensions.size(), 1u);
  EXPECT_TRUE(cfg.isSNIs.at("x.example"));
  // The configuration is the template's context, shared by every address.
  EXPECT_EQ(cfg.config, one.config);
}

TEST_F(Store, DeletesKeepWhatOtherServicesStillHold) {
  auto a = NewIdentity("a"), b = NewIdentity("b");
  Add(Msg(a, {"10.0.0.1:443"}, "svc-a", {"shared.example", "a.example"}, "ca"));
  // The later claim on "shared.example" is the one served, so from here on svc-b hides svc-a's
  // certificate for that name.
  Add(Msg(b, {"10.0.0.1:443"}, "svc-b", {"shared.example"}, "cb"));
  Conn("10.0.0.1:443");

  // A delete needs only the address and the service ID; it carries no names, container or
  // certificate.
  model::UserProxyCertInfo del;
  del.Server = true;
  del.IP = {"10.0.0.1:443"};
  del.ServiceID = "svc-b";
  ASSERT_TRUE(store_.DelCertInfo(&del));
  // The name both services had stays with the one that remains.
  auto got = store_.GetCertificate(KeyOf(0), "shared.example", {});
  ASSERT_TRUE(got);
  EXPECT_EQ(LeafCN(*got), "a");
  EXPECT_TRUE(store_.Config("10.0.0.1:443").second);
  EXPECT_TRUE(store_.HasConfig("10.0.0.1:443"));

  del.ServiceID = "svc-a";
  // This removes the last claims on the address, and the configuration goes with them. Config then
  // returns an error together with empty tables.
  ASSERT_TRUE(store_.DelCertInfo(&del));
  EXPECT_FALSE(store_.HasConfig("10.0.0.1:443"));
  auto [gone, st] = store_.Config("10.0.0.1:443");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "No config for IP address 10.0.0.1:443");
  EXPECT_TRUE(gone.serviceIDs.empty());
}

TEST_F(Store, DeleteAllDropsConfigurationsAndCertificatesOnly) {
  auto a = NewIdentity("a");
  Add(Msg(a, {"10.0.0.1:443"}, "svc-a", {"a.example"}));
  // One line is dumped per address, with each table's entries written as name:value.
  EXPECT_EQ(store_.DumpInfo(), V{"10.0.0.1:443 serviceID a.example:svc-a SNI a.example true "
                                 "serviceName a.example:name-svc-a containerID a.example:c1 "
                                 "containerName a.example:container c1"});
  model::UserProxyCertInfo del;
  del.Server = true;
  // A star instead of an address deletes across the whole store.
  del.IP = {"*"};
  ASSERT_TRUE(store_.DelCertInfo(&del));
  EXPECT_TRUE(store_.DumpInfo().empty());
  // The error and the tables come back together: the configuration is gone but the service data by
  // name stays, so a caller must look at the status before using the configuration.
  auto [cfg, st] = store_.Config("10.0.0.1:443");
  EXPECT_FALSE(st);
  EXPECT_EQ(cfg.serviceIDs.at("a.example"), "svc-a");
  Conn("10.0.0.1:443");
  auto got = store_.GetCertificate(KeyOf(0), "a.example", {});
  ASSERT_FALSE(got);
  // The same answer as for an address that never had a certificate, although its names are still
  // known.
  EXPECT_EQ(got.error().message(), "no server certs");
}

TEST_F(Store, RefusalsChangeNothing) {
  auto a = NewIdentity("a");
  auto no_container = Msg(a, {"10.0.0.1"}, "svc");
  no_container.Container = nullptr;
  auto bad_key = Msg(a, {"10.0.0.1"}, "svc");
  // The certificate and the key are each well formed but come from different pairs, so the refusal
  // has to come from matching them.
  bad_key.Priv = NewIdentity("other").pair.key;
  // This store never gets SetTemplate, so even a valid message must be refused: there is nothing
  // to make a context from.
  ServerConfigMap no_template{&conns_};
  auto fine = Msg(a, {"10.0.0.1"}, "svc");

  EXPECT_EQ(store_.AddCertInfo(nullptr).error().message(), "nil msg");
  EXPECT_EQ(store_.AddCertInfo(&no_container).error().message(), "nil container in msg");
  EXPECT_FALSE(store_.AddCertInfo(&bad_key));
  EXPECT_EQ(no_template.AddCertInfo(&fine).error().message(), "nil tls config template");
  EXPECT_EQ(store_.DelCertInfo(nullptr).error().message(), "nil msg");
  // None of the refused messages may leave a partial entry behind.
  EXPECT_TRUE(store_.DumpInfo().empty());

  // The VPN certificate needs no container and leaves the address tables alone.
  auto vpn = Msg(a, {}, "vpn-svc", {}, "vpn-server");
  // The ID on the message itself marks the VPN certificate. The one handed to Msg goes only into
  // the container, which the next line drops.
  vpn.ContainerID = "vpn-server";
  vpn.Container = nullptr;
  ASSERT_TRUE(store_.AddCertInfo(&vpn));
  EXPECT_TRUE(store_.DumpInfo().empty());
  EXPECT_TRUE(store_.VPN().first);
  EXPECT_EQ(store_.VPN().second, "vpn-svc");
}

TEST_F(Store, NoLogLineCarriesThePrivateKey) {
  auto a = NewIdentity("a");
  testsupport::LogCapture log;
  Add(Msg(a, {"10.0.0.1:443"}, "svc-a", {"a.example"}));
  // An address without certificates, so that the log lines of a failed choice are captured as
  // well.
  Conn("10.0.0.9:443");
  EXPECT_FALSE(store_.GetCertificate(KeyOf(0), "a.example", {}));
  // Msg fills in the key here too, so the delete path is given a message that could leak it.
  model::UserProxyCertInfo del = Msg(a, {"10.0.0.1:443"}, "svc-a");
  ASSERT_TRUE(store_.DelCertInfo(&del));
  log.Stop();
  // Skips the PEM header line and takes 40 characters of the first body line. PEM body lines are
  // 64 characters long, so the piece holds no line break and can be found in a single log line.
  std::string key_body = a.pair.key.substr(a.pair.key.find('\n') + 1, 40);
  for (const auto& line : log.Messages()) EXPECT_EQ(line.find(key_body), std::string::npos) << line;
  // Certificates are logged as address/name:common name, which shows that the message was logged
  // and the search above had something to look through.
  EXPECT_EQ(log.Count("m.cert map[10.0.0.1:443/a.example:a]"), 1u);
}

// A client context that shows `id` as its certificate.
SslCtxPtr ClientShowing(const Identity& id) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  auto pair = model::X509KeyPair(id.pair.cert, id.pair.key);
  EXPECT_TRUE(pair);
  // The context takes its own references to the certificate and the key, so the parsed pair may go
  // when this function returns. Peer verification stays at the library's default for a client,
  // which is off.
  SSL_CTX_use_certificate(ctx.get(), (*pair)->chain.front().get());
  SSL_CTX_use_PrivateKey(ctx.get(), (*pair)->key.get());
  return ctx;
}

struct HandshakeSetup {
  std::string server, sni;
  SslCtxPtr client;
  std::string offer;  // ALPN wire format; no offer when empty
  bool http2 = true;  // the session's protocol list, else none
  HelloHook hook = {};
  // The server takes only a group the client sends no key share for, so the client must say
  // hello twice.
  bool retry = false;
};

struct Outcome {
  Status server;
  std::string refusal, protocol;
  std::string served;  // the leaf's CN as the client saw it
  std::string full_server_name;  // as the connection's record kept it
  // The providers of the server's key, of the client's certificate and of the CA the server's
  // context verifies with: which library context each lives in.
  const OSSL_PROVIDER* key_provider = nullptr;
  const OSSL_PROVIDER* peer_provider = nullptr;
  const OSSL_PROVIDER* ca_provider = nullptr;
  // Compared by address only, since the session it was read from is gone by then.
  const X509_STORE* ca_store = nullptr;  // of the context the session ended on
};

// One handshake of a client against the session intake makes for a connection to `server`, on
// the context intake would take on the calling thread.
Outcome Handshake(OZKConnMap& conns, const TlsConfig& config, HandshakeSetup h) {
  // Both ends run as coroutines on this one io_context and on the calling thread. That keeps the
  // whole session on one thread, which the library context test depends on.
  asio::io_context io;
  auto [s, cl] = testing::SocketPair(io.get_executor());
  ConnPtr server_tcp = std::make_shared<TcpConn>(std::move(s));
  ConnPtr client_tcp = std::make_shared<TcpConn>(std::move(cl));
  auto rec = std::make_shared<OZKConn>("cid-h", "127.0.0.1:40000", "tcp4", h.server);
  // Must come before the handshake, whose certificate choice looks up this record. The key is the
  // TCP connection beneath the session, not the TlsConn.
  conns.Add(server_tcp.get(), rec);
  // The context is picked by the slot the calling thread is bound to at this moment, so a test
  // must bind the thread before calling.
  auto srv = std::make_shared<TlsConn>(io.get_executor(), config.ForThisThread(), server_tcp,
                                       TlsConn::Role::kServer);
  auto client = std::make_shared<TlsConn>(io.get_executor(), h.client, client_tcp,
                                          TlsConn::Role::kClient, h.sni);
  if (h.http2) SetServerProtocols(srv->ssl(), kHTTP2Protocols);
  if (h.hook) SetHelloHook(srv->ssl(), std::move(h.hook));
  if (h.retry) {
    // The client sends a key share for X25519, the first group in its list, while the server
    // accepts only P-256, so the server must ask for a second hello.
    SSL_set1_groups_list(srv->ssl(), "P-256");
    SSL_set1_groups_list(client->ssl(), "X25519:P-256");
  }
  if (!h.offer.empty()) {
    SSL_set_alpn_protos(client->ssl(), reinterpret_cast<const unsigned char*>(h.offer.data()),
                        static_cast<unsigned>(h.offer.size()));
  }
  Outcome out;
  // The coroutines hold references to this function's locals. That is sound because io.run() below
  // returns only after both have ended.
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        out.server = co_await srv->Handshake();
        // Gives the client's read something to finish on. After a failed handshake the close ends
        // that read instead.
        if (out.server) (void)co_await srv->Write(std::string_view("x"));
        (void)srv->Close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        // A TLS 1.3 client learns of a refused client certificate on its first read.
        if (co_await client->Handshake()) {
          char b[1];
          (void)co_await client->Read(b);
        }
        (void)client->Close();
      },
      asio::detached);
  io.run();
  // The table is keyed by the connection's address, so the entry goes before the connection does.
  conns.Del(server_tcp.get());
  out.refusal = HandshakeRefusal(srv->ssl());
  out.protocol = ChosenProtocol(srv->ssl());
  out.full_server_name = rec->FullServerName();
  if (X509* leaf = SSL_get0_peer_certificate(client->ssl())) out.served = CN(leaf);
  auto provider = [](const EVP_PKEY* key) { return key ? EVP_PKEY_get0_provider(key) : nullptr; };
  // Read after the handshake, so this is the key of the certificate the session was switched to.
  out.key_provider = provider(SSL_get_privatekey(srv->ssl()));
  if (X509* peer = SSL_get0_peer_certificate(srv->ssl())) {
    out.peer_provider = provider(X509_get0_pubkey(peer));
  }
  // The session answers with the context it ended on, after the switch, not the one it was created
  // from.
  out.ca_store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(srv->ssl()));
  auto* cas = X509_STORE_get0_objects(SSL_CTX_get_cert_store(SSL_get_SSL_CTX(srv->ssl())));
  // Only the first entry is examined, which is enough where the pool holds a single CA. An entry
  // that is not a certificate gives null and leaves the provider unset.
  if (sk_X509_OBJECT_num(cas) > 0) {
    if (X509* ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(cas, 0))) {
      out.ca_provider = provider(X509_get0_pubkey(ca));
    }
  }
  return out;
}

// Each protocol follows a byte with its length: 1 + 2 + 1 + 8 = 12 bytes here and 1 + 8 = 9 in the
// next. The hex escapes end where they should because "h" is not a hex digit.
const std::string kOfferH2(std::string("\x02h2\x08http/1.1", 12));
const std::string kOfferHTTP1(std::string("\x08http/1.1", 9));

// Handshakes through the template: the certificate is chosen from the hello, the client must
// show a certificate of the CA, and ALPN follows the session's list.
TEST_F(Store, HandshakeChoosesCertificateAndProtocol) {
  auto svc = NewIdentity("svc");
  Add(Msg(svc, {"127.0.0.1:1"}, "svc-a", {"svc.example"}));
  auto cfg = store_.Config("127.0.0.1:1").first.config;
  ASSERT_TRUE(cfg);

  struct Case {
    std::string sni;
    bool http2;
    std::string offer;  // ALPN wire format
    bool with_client_cert;
    std::string protocol, refusal;
  };
  // An offer the server does not share ("spdy/1") and a session without a list both complete with
  // no protocol. "other.example" fails in the certificate choice, which leaves a reason; a client
  // without a certificate is refused by the library, so "-" asks only for the failure.
  const std::vector<Case> cases = {
      {"svc.example", true, std::string("\x02h2\x08http/1.1", 12), true, "h2", ""},
      {"svc.example", true, std::string("\x08http/1.1", 9), true, "http/1.1", ""},
      {"svc.example", true, std::string("\x06spdy/1", 7), true, "", ""},
      {"svc.example", false, std::string("\x02h2", 3), true, "", ""},
      {"other.example", false, "", true, "", "server cert not found"},
      {"svc.example", false, "", false, "", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sni + " " + c.protocol);
    SslCtxPtr client = c.with_client_cert
                           ? ClientShowing(ca_)
                           : SslCtxPtr(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    auto got = Handshake(conns_, *cfg,
                         {.server = "127.0.0.1:1",
                          .sni = c.sni,
                          .client = client,
                          .offer = c.offer,
                          .http2 = c.http2});
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.server) << got.server.error().message();
      EXPECT_EQ(got.protocol, c.protocol);
      EXPECT_EQ(got.full_server_name, c.sni);
    } else {
      EXPECT_FALSE(got.server);
      if (c.refusal != "-") {
        EXPECT_EQ(got.refusal, c.refusal);
      }
    }
  }
}

// Every certificate is served from a context of its own; the session switched to it must still
// verify the client against the template's CAs, apply the template's client-certificate age
// limit and choose the protocol from the session's list.
TEST_F(Store, EachCertificateServedWithTheTemplatesChecks) {
  auto own_kind = NewIdentity("Orwick Client old"), stranger = NewIdentity("stranger");
  // The pool includes own_kind, so it passes the library's verification and only the age check can
  // refuse it. The stranger is left out and fails verification itself.
  auto pool = ozkCABundle(ca_.pair.cert + own_kind.pair.cert);
  ASSERT_TRUE(pool);
  // Far enough ahead that a certificate of the agent's own kinds made today is past both limits.
  const auto later = std::chrono::system_clock::now() + 200 * 24h;
  TemplateOptions options;
  // By this clock the test CA's certificate is equally old, yet it is accepted as a client: the
  // limits apply only to the agent's own kinds.
  options.now = [later] { return later; };
  auto config = ozkBuildConfig(*pool, options);
  store_.SetTemplate(config);

  auto a = NewIdentity("a"), b = NewIdentity("b"), c = NewIdentity("c");
  auto e = NewIdentity("e"), external = NewIdentity("external");
  Add(Msg(a, {"127.0.0.1:1"}, "svc-a", {"a.example"}, "ca"));
  Add(Msg(b, {"127.0.0.1:1"}, "svc-b", {"b.example"}, "cb"));
  Add(Msg(e, {"127.0.0.1:1"}, "svc-e", {"e.example"}, "ce"));
  Add(Msg(c, {"127.0.0.1:2"}, "svc-c", {}, "cc"));
  auto ext = model::X509KeyPair(external.pair.cert, external.pair.key);
  ASSERT_TRUE(ext);
  store_.SetCertGetter([&](std::string_view id) -> model::TLSCertificatePtr {
    return id == "svc-e" ? *ext : nullptr;
  });

  struct Case {
    std::string server, sni;
    const Identity* client;
    std::string offer;
    std::string served, protocol;
    std::string refusal;  // "-": refused without a reason of ours
  };
  // The same name gives different results by address: "b.example" has its own certificate at the
  // first, while the second, which has no names, serves "c" for it. "e.example" shows the external
  // certificate in place of the filed "e".
  const std::vector<Case> cases = {
      {"127.0.0.1:1", "a.example", &ca_, kOfferH2, "a", "h2", ""},
      {"127.0.0.1:1", "b.example", &ca_, kOfferHTTP1, "b", "http/1.1", ""},
      {"127.0.0.1:1", "e.example", &ca_, kOfferH2, "external", "h2", ""},
      {"127.0.0.1:2", "", &ca_, kOfferH2, "c", "h2", ""},
      {"127.0.0.1:2", "b.example", &ca_, kOfferHTTP1, "c", "http/1.1", ""},
      {"127.0.0.1:1", "b.example", &stranger, kOfferH2, "", "", "-"},
      {"127.0.0.1:1", "a.example", &own_kind, kOfferH2, "", "",
       "certificate for Orwick Client old is too old, age="},
      {"127.0.0.1:1", "z.example", &ca_, kOfferH2, "", "", "server cert not found"},
  };
  for (int round = 0; round < 2; ++round) {  // the second round reuses every context
    for (const auto& k : cases) {
      SCOPED_TRACE(k.server + " '" + k.sni + "' " + k.client->cn);
      auto got = Handshake(
          conns_, *config,
          {.server = k.server, .sni = k.sni, .client = ClientShowing(*k.client), .offer = k.offer});
      if (k.refusal.empty()) {
        ASSERT_TRUE(got.server) << got.server.error().message() << " " << got.refusal;
        EXPECT_EQ(got.served, k.served);
        EXPECT_EQ(got.protocol, k.protocol);
        continue;
      }
      EXPECT_FALSE(got.server);
      if (k.refusal != "-") {
        // Compared by its beginning because the age that follows depends on when the test runs.
        EXPECT_TRUE(got.refusal.starts_with(k.refusal)) << got.refusal;
      }
    }
  }
}

// A replaced certificate is served from the next handshake on; a handshake that already chose
// keeps its certificate though the store replaces or deletes it meanwhile.
TEST_F(Store, ReplacedCertificateServedFromTheNextHandshake) {
  auto v1 = NewIdentity("v1"), v2 = NewIdentity("v2"), v3 = NewIdentity("v3");
  Add(Msg(v1, {"127.0.0.1:1"}, "svc-r", {"r.example"}));
  // Fetched once and used for all the handshakes below, so a new certificate can reach a client
  // only through the choice made at its hello, not through a new starting context.
  auto config = store_.Config("127.0.0.1:1").first.config;
  ASSERT_TRUE(config);
  auto client = ClientShowing(ca_);
  auto served = [&](HelloHook hook = {}) {
    auto got = Handshake(conns_, *config,
                         {.server = "127.0.0.1:1",
                          .sni = "r.example",
                          .client = client,
                          .offer = kOfferH2,
                          .hook = std::move(hook)});
    // An EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(got.server) << got.server.error().message() << " " << got.refusal;
    return got.served;
  };
  EXPECT_EQ(served(), "v1");
  Add(Msg(v2, {"127.0.0.1:1"}, "svc-r", {"r.example"}));
  EXPECT_EQ(served(), "v2");

  // The hook runs once the certificate is chosen, so neither the replacement nor the delete may
  // affect this session. Both calls write to the store, so the hook must run after the handshake
  // has released its read lock, or the thread would wait for itself.
  EXPECT_EQ(served([&](SSL*, const std::string&) {
              Add(Msg(v3, {"127.0.0.1:1"}, "svc-r", {"r.example"}));
              model::UserProxyCertInfo del;
              del.Server = true;
              del.IP = {"*"};
              ASSERT_TRUE(store_.DelCertInfo(&del));
            }),
            "v2");
  // The delete left the address without a configuration; adding a certificate makes it servable
  // again.
  Add(Msg(v3, {"127.0.0.1:1"}, "svc-r", {"r.example"}));
  EXPECT_EQ(served(), "v3");
}

// After a retry request the second hello arrives on the certificate's context; the choice runs
// again there and the session's own settings (here its groups) still hold.
TEST_F(Store, SecondHelloAfterRetryChoosesAgain) {
  auto a = NewIdentity("a");
  Add(Msg(a, {"127.0.0.1:1"}, "svc-a", {"a.example"}));
  auto config = store_.Config("127.0.0.1:1").first.config;
  ASSERT_TRUE(config);
  int hellos = 0;
  auto got = Handshake(conns_, *config,
                       {.server = "127.0.0.1:1",
                        .sni = "a.example",
                        .client = ClientShowing(ca_),
                        .offer = kOfferH2,
                        .hook = [&](SSL*, const std::string&) { ++hellos; },
                        .retry = true});
  ASSERT_TRUE(got.server) << got.server.error().message() << " " << got.refusal;
  // The hook runs once per hello, so two calls also prove that the retry took place.
  EXPECT_EQ(hellos, 2);
  EXPECT_EQ(got.served, "a");
  EXPECT_EQ(got.protocol, "h2");
}

// With a library context per serving thread, a session stays in the context of the thread that
// started it, through the switch to the chosen certificate's context (stored or external): the
// key that signs, the client's certificate and the CA it is verified with all belong to it. The
// certificates' contexts verify with their template's CA store rather than copies of their own.
TEST_F(Store, SessionsStayInTheirThreadsLibraryContext) {
  auto libs = TlsLibraries::Make(2);
  ASSERT_TRUE(libs) << libs.error().message();
  auto pool = ozkCABundle(ca_.pair.cert);
  ASSERT_TRUE(pool);
  TemplateOptions options;
  options.libraries = *libs;
  auto config = ozkBuildConfig(*pool, options);
  ASSERT_TRUE(config);
  // Two serving threads plus the default context, which comes first.
  ASSERT_EQ(config->All().size(), 3u);
  store_.SetTemplate(config);
  auto a = NewIdentity("a"), e = NewIdentity("e"), external = NewIdentity("external");
  Add(Msg(a, {"127.0.0.1:1"}, "svc-a", {"a.example"}, "ca"));
  Add(Msg(e, {"127.0.0.1:1"}, "svc-e", {"e.example"}, "ce"));
  auto ext = model::X509KeyPair(external.pair.cert, external.pair.key);
  ASSERT_TRUE(ext);
  store_.SetCertGetter([&](std::string_view id) -> model::TLSCertificatePtr {
    return id == "svc-e" ? *ext : nullptr;
  });

  struct Case {
    size_t slot;
    std::string sni, served;
  };
  // Slot 0 is the default library context. The external certificate's contexts are made when it is
  // first served, and here that happens on slot 2, so they must come out right even when a serving
  // thread is the first to need them.
  const std::vector<Case> cases = {
      {0, "a.example", "a"},        {1, "a.example", "a"},        {2, "a.example", "a"},
      {2, "e.example", "external"}, {1, "e.example", "external"}, {0, "e.example", "external"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("slot {} {}", c.slot, c.sni));
    TlsLibraries::BindThread(c.slot);
    auto got = Handshake(
        conns_, *config,
        {.server = "127.0.0.1:1", .sni = c.sni, .client = ClientShowing(ca_), .offer = kOfferH2});
    // Undone before the checks, because a failing ASSERT would leave the test with the thread
    // still bound to another slot.
    TlsLibraries::BindThread(0);
    ASSERT_TRUE(got.server) << got.server.error().message() << " " << got.refusal;
    EXPECT_EQ(got.served, c.served);
    OSSL_LIB_CTX* lib = (*libs)->At(c.slot);
    EXPECT_TRUE(testing::ProviderIn(lib, got.key_provider));
    EXPECT_TRUE(testing::ProviderIn(lib, got.peer_provider));
    EXPECT_TRUE(testing::ProviderIn(lib, got.ca_provider));
    // All() starts with the default context, so the slot is also the index. Equal addresses mean
    // the certificate's context shares the template's store and holds no copy.
    EXPECT_EQ(got.ca_store, SSL_CTX_get_cert_store(config->All()[c.slot]));
  }
}

TEST(CertificateAge, OwnKindsRefusedOnlyPastBothLimits) {
  // The check is handed its current time, so ages are made by adding to this moment and nothing
  // has to wait.
  const auto made = std::chrono::system_clock::now() - 1h;
  struct Case {
    std::string cn;
    std::chrono::hours age;
    bool verified;
    bool ok;
  };
  // With a limit of 24h, 100 days is past that but within 180 days and passes, while 181 days is
  // past both and fails. "someone else" is not one of the agent's kinds and passes at 400 days,
  // but only when the library verified it.
  const std::vector<Case> cases = {
      {"Orwick Client c1", 100 * 24h, true, true},   {"Orwick Client c1", 181 * 24h, true, false},
      {"Orwick Tollgate t", 181 * 24h, true, false}, {"someone else", 400 * 24h, true, true},
      {"someone else", 400 * 24h, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn);
    std::string pem = base::testing::MakeTestCert(c.cn, {}, made);
    // The BIO reads straight from pem without copying, so the string must stay unchanged until the
    // certificate is parsed.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    auto st = ozkVerifyPeerCertificate(cert, c.verified, made + c.age, 24h);
    X509_free(cert);
    EXPECT_EQ(bool(st), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().message().starts_with("certificate for " + c.cn + " is too old, age="))
          << st.error().message();
    }
  }
  EXPECT_EQ(ozkVerifyPeerCertificate(nullptr, true, made, 24h).error().message(), "no leaf cert");
  // A missing leaf is an error only when the library reported a verified peer; with nothing
  // verified the check returns success.
  EXPECT_TRUE(ozkVerifyPeerCertificate(nullptr, false, made, 24h));
}

TEST(CABundle, Errors) {
  EXPECT_EQ(ozkCABundle("").error().message(), "empty cacert string");
  // Text without a certificate is an error rather than an empty pool.
  EXPECT_EQ(ozkCABundle("no pem here").error().message(),
            "AppendCertsFromPEM failed to parse the cert PEM");
  auto a = base::testing::MakeTestPair("a"), b = base::testing::MakeTestPair("b");
  // Certificates are simply joined in one text, and each becomes an entry of the pool.
  auto pool = ozkCABundle(a.cert + b.cert);
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->size(), 2u);
}

}  // namespace
}  // namespace tollgate::proxy::server_tls_test
