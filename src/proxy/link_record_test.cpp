/*
 * Checks how a terminated TLS connection becomes a filed link and how a service-account URI is cut
 * down to its account. The first test completes a real handshake over a socket pair, puts the
 * server session into a hand-built intake, and compares the link a recording callback receives
 * with what the client end reports. The second runs URIs against a small role table and needs no
 * connection.
 */
#include "proxy/link_record.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/x509_testing.h"
#include "proxy/ozkconn.h"
#include "proxy/resolve.h"
#include "proxy/server_tls.h"
#include "proxy/testing.h"
#include "proxy/tls_stream.h"

namespace tollgate::proxy {
namespace {

// Keeps each link for later comparison. The certificate pointers in a stored link belong to the
// TLS session, so they are good only while `server` lives.
struct Recorder : ProxyCallback {
  std::vector<ProxiedLink> links;
  Task<void> RecordConn(ProxiedLink link) override {
    links.push_back(std::move(link));
    co_return;
  }
  void DeleteConn(const std::string&) override {}
  std::vector<std::string> RolesFromServiceAccount(const std::string&) override { return {}; }
};

TEST(LinkRecord, TlsConnectionIsFiledWithItsSessionFacts) {
  asio::io_context io;
  auto id = base::testing::MakeTestPair("svc.test");
  auto sctx = NewServerContext(id.cert, id.key);
  auto cctx = NewClientContext(id.cert);
  ASSERT_TRUE(sctx && cctx);
  auto [s, c] = testing::SocketPair(io.get_executor());
  auto server = std::make_shared<TlsConn>(io.get_executor(), *sctx,
                                          std::make_shared<TcpConn>(std::move(s)),
                                          TlsConn::Role::kServer);
  auto client = std::make_shared<TlsConn>(io.get_executor(), *cctx,
                                          std::make_shared<TcpConn>(std::move(c)),
                                          TlsConn::Role::kClient, "svc.test");
  int done = 0;
  // Each side waits for the other's messages, so both handshakes must be spawned before the single
  // run. `done` counts coroutines that ended; whether the handshakes succeeded is checked by the
  // EXPECT in each.
  asio::co_spawn(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await server->Handshake());
    ++done;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await client->Handshake());
    ++done;
  }, asio::detached);
  io.run();
  ASSERT_EQ(done, 2);

  Intake in;
  in.conn = std::make_shared<OZKConn>("c1", "10.0.0.5:4000", "tcp4", "10.1.2.3:443");
  in.res = std::make_shared<ConnResolution>();
  // The address's template holds no certificate: each certificate has a context of its own.
  auto config = std::make_shared<TlsConfig>();
  config->ctx = SslCtxPtr(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  in.res->ServerConfig = config;
  in.res->ServerContainerID = "ctr-9";
  ConnDecision decision(*in.conn, AuthzContext{});
  ClientIdentity who;
  who.ClientCN = "Orwick Client alice";
  who.ClientName = "eng";
  decision.SetIdentity(who);

  Recorder rec;
  bool filed = false;
  const std::string tuple = "127.0.0.1:40000/10.1.2.3:443";
  asio::co_spawn(io, [&]() -> Task<void> {
    // Plain: nothing is filed.
    EXPECT_FALSE(co_await ozkServerRecordConn(in, decision, tuple, &rec));
    in.tls = server;
    filed = co_await ozkServerRecordConn(in, decision, tuple, &rec);
  }, asio::detached);
  // The first run ended out of work and left the context stopped; without the restart the second
  // run would return at once and `filed` would stay false.
  io.restart();
  io.run();
  ASSERT_TRUE(filed);
  // One link after two calls also shows that the plain call never reached the callback.
  ASSERT_EQ(rec.links.size(), 1u);
  const ProxiedLink& l = rec.links[0];
  EXPECT_EQ(l.tuple, tuple);
  EXPECT_EQ(l.tlsVersion, TLS1_3_VERSION);
  EXPECT_EQ(l.cipherSuite,
            SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(client->ssl())));
  EXPECT_EQ(l.clientCert, nullptr);  // the client showed none
  ASSERT_NE(l.serverCert, nullptr);
  // X509_cmp gives 0 for equal certificates: the link holds the leaf the client was sent, which
  // the empty template could not have supplied.
  EXPECT_EQ(X509_cmp(l.serverCert, SSL_get0_peer_certificate(client->ssl())), 0);
  EXPECT_EQ(l.clientCN, "alice");
  EXPECT_EQ(l.clientName, "eng");
  EXPECT_EQ(l.serverContainerID, "ctr-9");
}

TEST(LinkRecord, ServiceAccountIsTheUriTail) {
  model::role::Records roles;
  // The role with an empty account is there for the URI that ends in "/", whose tail is empty.
  for (const auto& [name, account] : {std::pair<std::string, std::string>{"pay", "svc-pay"},
                                      {"blank", ""}}) {
    model::role::Info info;
    info.Metadata.Name = name;
    info.Spec.ServiceAccts = {account};
    ASSERT_TRUE(roles.AddInfo(info, "r-" + name, 1));
  }
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"spiffe://corp.example/ns/default/sa/svc-pay", {"pay"}},
      {"svc-pay", {"pay"}},
      {"spiffe://corp.example/sa/svc-pay/", {"blank"}},  // asks for the empty account
      {"spiffe://corp.example/sa/other", {}},
  };
  for (const auto& [uri, names] : cases) {
    EXPECT_EQ(RolesFromServiceAccountURI(roles, uri).names, names) << uri;
  }
}

}  // namespace
}  // namespace tollgate::proxy
