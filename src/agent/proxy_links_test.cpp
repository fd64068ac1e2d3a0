/*
 * Tests the proxy callback against real container, link, certificate and role tables, with lambdas
 * in place of the reports and the client-side registry. What the callback sends and files is
 * collected in vectors, and refusals are checked through captured log lines. The cases cover
 * server-side filing and deletion, role lookup by URI, the client-side path from refusal to
 * report, and the answers given when no client side is supplied.
 */
#include "agent/proxy_links.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/linkhash.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "topology/tls_testing.h"

namespace tollgate::agent {
namespace {

// A TLS connection the proxy terminated is filed as a link through the callback, reported once,
// and its association goes when the proxy deletes it.
TEST(ProxyLinks, RecordAndDeleteReachTheLinkFiler) {
  // Fixed host facts keep the test independent of the machine it runs on.
  topology::NamespaceContainerMap dir{topology::ContainerMapOptions{
      .host_facts = []() -> base::Result<topology::HostFacts> {
        return topology::HostFacts{"h1", {"10.0.0.1"}, {}};
      }}};
  dir.Initialize(nullptr, nullptr);
  ASSERT_TRUE(topology::NewUnidentifiedContainer(&dir).has_value());
  topology::LinkMap links;
  topology::LinkCertMap certs;
  // Declared before the filer whose report lambda holds a reference to it, so it is destroyed
  // after the filer.
  std::vector<topology::LinkPtr> sent;
  topology::LinkFiler filer{dir, links, certs,
                            topology::LinkReports{[&](topology::LinkPtr l) -> base::Task<void> {
                                                    sent.push_back(l);
                                                    co_return;
                                                  },
                                                  [](topology::TLSPtr) {}}};
  model::role::Records roles;
  ProxyLinks callback(filer, roles);
  // The calls go through the interface the proxy uses, not the concrete class.
  proxy::ProxyCallback& cb = callback;

  // The link carries only a raw pointer to this certificate, so the owner must stay alive until
  // io.run() has returned.
  auto server = topology::testing::MakeCert("api", "payments", "CA", {"api.example"}, 1700000000);
  const std::string tuple = "10.1.2.3:40001/10.9.8.7:443";
  boost::asio::io_context io;
  proxy::ProxiedLink link{.tuple = tuple,
                          .tlsVersion = 0x0303,
                          .cipherSuite = 0xC02F,
                          .serverCert = server.get(),
                          .clientCN = "alice",
                          .clientName = "Alice",
                          .serverContainerID = "Unidentified"};
  base::Spawn(io.get_executor(), "record", cb.RecordConn(std::move(link)));
  // Returns once the context has no work left, so the filing is complete before the checks below.
  io.run();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(links.Association(tuple).has_value());
  cb.DeleteConn(tuple);
  EXPECT_FALSE(links.Association(tuple).has_value());
}

TEST(ProxyLinks, RolesOfAServiceAccountUri) {
  topology::NamespaceContainerMap dir;
  topology::LinkMap links;
  topology::LinkCertMap certs;
  topology::LinkFiler filer{dir, links, certs, {}};
  model::role::Records roles;
  model::role::Info info;
  info.Metadata.Name = "pay";
  // The URI ends in the account name "svc-pay", but the expected answer is "pay", the name of the
  // role that lists that account.
  info.Spec.ServiceAccts = {"svc-pay"};
  ASSERT_TRUE(roles.AddInfo(info, "r1", 1));
  ProxyLinks callback(filer, roles);
  EXPECT_EQ(callback.RolesFromServiceAccount("spiffe://corp.example/sa/svc-pay"),
            std::vector<std::string>{"pay"});
}

// The client-side records: what is refused before the registry is asked, and what a filing
// reports (a link once, TLS details when new or changed).
TEST(ProxyLinks, RecordClientConn) {
  topology::NamespaceContainerMap dir{
      topology::ContainerMapOptions{.host_facts = []() -> base::Result<topology::HostFacts> {
        return topology::HostFacts{"h1", {"10.0.0.1"}, {}};
      }}};
  dir.Initialize(nullptr, nullptr);
  // Registers the container that the client name "Unidentified" resolves to. Without it, the
  // accepted records below would stop at the container lookup.
  ASSERT_TRUE(topology::NewUnidentifiedContainer(&dir).has_value());
  topology::LinkMap links;
  topology::LinkCertMap certs;
  topology::LinkFiler filer{dir, links, certs, {}};
  model::role::Records roles;
  std::vector<std::string> sent;
  std::vector<ClientConnect> filed;
  auto tls = std::make_shared<model::TLSInfo>();
  tls->Version = "TLS 1.3";
  // The three maps are held by reference, so the test and the callback see the same tables, even
  // though the callback receives a copy of this struct.
  ClientSide side{
      dir,
      links,
      certs,
      topology::LinkReports{[&](topology::LinkPtr l) -> base::Task<void> {
                              sent.push_back("link " + l->LinkID);
                              co_return;
                            },
                            [&](topology::TLSPtr t) { sent.push_back("tls " + t->Version); }},
      {},
      {}};
  // Stands in for the registry: it returns a new link only while the ID is missing from the link
  // map, and the same TLS details every time. It has to be set before the callback is built, since
  // the callback copies the records.
  side.records.record_connect =
      [&](const ClientConnect& c) -> base::Result<topology::AcceptFiling> {
    filed.push_back(c);
    topology::LinkPtr link;
    if (!links.Get(c.link_id)) {
      link = std::make_shared<model::LinksInfo>();
      link->LinkID = "L1";
      link->SrcIP = "10.0.0.1";
      link->DestIP = "10.0.0.2";
      link->DestPort = 443;
    }
    return topology::AcceptFiling{link, tls};
  };
  ProxyLinks callback(filer, roles, side);

  auto record = [&](std::string tuple, std::string client, std::string server) {
    proxy::ProxiedLink link{.tuple = std::move(tuple),
                            .tlsVersion = 0x0304,
                            .clientCN = std::move(client),
                            .serverContainerID = std::move(server)};
    testsupport::RunTask(callback.RecordClientConn(std::move(link)));
  };
  const std::string tuple = "10.0.0.1:40000/10.0.0.2:443";
  // Each row passes every check before the one it is meant to fail, so the expected line shows
  // which check refused it. "nobody", for example, has a valid tuple and both IDs, and stops only
  // at the container lookup.
  struct Refused {
    std::string tuple, client, server, line;
  } refused[] = {
      {tuple, "", "srv", "empty client ID for address tuple " + tuple},
      {tuple, "Unidentified", "", "empty server ID for address tuple " + tuple},
      {"10.0.0.1:40000", "Unidentified", "srv", "invalid address tuple 10.0.0.1:40000"},
      {"10.0.0.1:40000/10.0.0.2:https", "Unidentified", "srv",
       "invalid address tuple 10.0.0.1:40000/10.0.0.2:https"},
      {tuple, "nobody", "srv", "derived CONNECT link container does not exist yet"},
  };
  for (const auto& r : refused) {
    // A fresh capture for each row keeps one row's message out of the next row's count.
    testsupport::LogCapture log;
    record(r.tuple, r.client, r.server);
    EXPECT_EQ(log.Count(r.line), 1u) << r.line;
  }
  // None of the refused rows got as far as the registry.
  EXPECT_TRUE(filed.empty());

  // The registry returns L1 and the TLS details; the callback adds the link to the map and reports
  // both.
  record(tuple, "Unidentified", "srv");
  record(tuple, "Unidentified", "srv");  // known link, same TLS details: nothing new to report
  // The registry is asked both times, yet only the first call leads to reports, so two filings go
  // with two entries in sent, not four.
  ASSERT_EQ(filed.size(), 2u);
  // The expected ID takes the client, the server, both hosts and the destination port as text;
  // source port 40000 plays no part.
  EXPECT_EQ(filed[0].link_id,
            base::HashClientProxyLink("Unidentified", "srv", "10.0.0.1", "10.0.0.2", "443"));
  EXPECT_EQ(filed[0].server_id, "srv");
  EXPECT_EQ(filed[0].tls_version, 0x0304);
  // The order matters as well: the link is reported before its TLS details.
  EXPECT_EQ(sent, (std::vector<std::string>{"link L1", "tls TLS 1.3"}));
  EXPECT_TRUE(links.Get(filed[0].link_id));

  // The same link ID for another destination is a different link: refused.
  auto other = std::make_shared<model::LinksInfo>(*links.Get(filed[0].link_id));
  // Changes a copy, so the stored link is replaced by a different object and not edited in place.
  // The ID now maps to port 8443 while the next record still asks for 443.
  other->DestPort = 8443;
  links.Add(filed[0].link_id, other);
  testsupport::LogCapture log;
  record(tuple, "Unidentified", "srv");
  EXPECT_EQ(log.Count(fmt::format("derived CONNECT link ID {:016x} already exists as a different "
                                  "link 10.0.0.1->10.0.0.2:8443",
                                  filed[0].link_id)),
            1u);
  // The count stays at 2 because the clash is found before the registry is called.
  EXPECT_EQ(filed.size(), 2u);
}

// Without the client side the operations say so and change nothing.
TEST(ProxyLinks, ClientSideNotBuilt) {
  // The container map can stay empty and uninitialized: without a client side, each call below
  // returns before any container lookup.
  topology::NamespaceContainerMap dir;
  topology::LinkMap links;
  topology::LinkCertMap certs;
  topology::LinkFiler filer{dir, links, certs, {}};
  model::role::Records roles;
  ProxyLinks callback(filer, roles);
  testsupport::LogCapture log;
  auto got = testsupport::RunTask(callback.Callback("10.0.0.1:1/10.0.0.2:2", "cid-1"));
  // The missing resolver is reported in the result, so the caller gets an error value and no
  // exception.
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->message(), "client-side source resolution is not built yet");
  EXPECT_FALSE(got.container);
  callback.RecordClientConnNoTLS("10.0.0.1:1/10.0.0.2:2");
  callback.DeleteClientConnNoTLS("10.0.0.1:1/10.0.0.2:2");
  callback.DeleteClientConn("10.0.0.1:1/10.0.0.2:2");
  // One line for each of the three calls. Only their common beginning is matched, because the rest
  // names the operation: "plain TCP mark", "plain TCP unmark" or "delete".
  EXPECT_EQ(log.Count("client-side link records are not built yet"), 3u);
}

}  // namespace
}  // namespace tollgate::agent
