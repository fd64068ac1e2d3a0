#include "agent/proxy_links.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "topology/tls_testing.h"

namespace tollgate::agent {
namespace {

// A TLS connection the proxy terminated is filed as a link through the callback, reported once,
// and its association goes when the proxy deletes it.
TEST(ProxyLinks, RecordAndDeleteReachTheLinkFiler) {
  topology::NamespaceContainerMap dir{topology::ContainerMapOptions{
      .host_facts = []() -> base::Result<topology::HostFacts> {
        return topology::HostFacts{"h1", {"10.0.0.1"}, {}};
      }}};
  dir.Initialize(nullptr, nullptr);
  ASSERT_TRUE(topology::NewUnidentifiedContainer(&dir).has_value());
  topology::LinkMap links;
  topology::LinkCertMap certs;
  std::vector<topology::LinkPtr> sent;
  topology::LinkFiler filer{dir, links, certs,
                            topology::LinkReports{[&](topology::LinkPtr l) -> base::Task<void> {
                                                    sent.push_back(l);
                                                    co_return;
                                                  },
                                                  [](topology::TLSPtr) {}}};
  model::role::Records roles;
  ProxyLinks callback(filer, roles);
  proxy::ProxyCallback& cb = callback;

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
  info.Spec.ServiceAccts = {"svc-pay"};
  ASSERT_TRUE(roles.AddInfo(info, "r1", 1));
  ProxyLinks callback(filer, roles);
  EXPECT_EQ(callback.RolesFromServiceAccount("spiffe://corp.example/sa/svc-pay"),
            std::vector<std::string>{"pay"});
}

}  // namespace
}  // namespace tollgate::agent
