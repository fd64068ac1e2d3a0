/*
 * Exercises the client TLS registry in three steps: directly, through its handler task, and from
 * the sender that feeds that task. The registry tests call Add, AddNameRoleInfo and Del and read
 * the result back through DumpInfo and the stored configurations, while a fake command runner
 * records the ebtables calls. The handler test pushes messages through the queues and checks the
 * dump reply and the log. The sender test collects the queued messages and compares them in
 * sending order. A template must be set before a certificate can be stored, so most registry steps
 * start with that.
 */
#include "proxy/client_tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/x509_testing.h"
#include "netfilter/testing.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace tollgate::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

ClientHostInfo hostWith(std::vector<std::string> ips, std::vector<std::string> bridges) {
  return ClientHostInfo{std::move(ips), "", std::move(bridges)};
}

// The pool result is dereferenced unchecked, so `ca_pem` must hold at least one certificate. The
// leaf, chain and key stay empty, as the registry takes those from each certificate message.
ClientTlsConfigPtr templateFor(const std::string& ca_pem) {
  auto t = std::make_shared<ClientTlsConfig>();
  t->roots = *CertPoolFromPEM(ca_pem);
  t->server_name = "OrwickService";
  return t;
}

// Certificate and key come from the same pair, so the message is valid until a test replaces one
// of them. Tollgate and the container record are left unset; a test for the agent's own container
// adds both.
std::shared_ptr<model::UserProxyCertInfo> certMsg(const base::testing::TestPair& pair,
                                                  std::vector<std::string> ips,
                                                  std::string container = "c1") {
  auto m = std::make_shared<model::UserProxyCertInfo>();
  m->Client = true;
  m->IP = std::move(ips);
  m->Cert = pair.cert;
  m->Priv = pair.key;
  m->ContainerID = container;
  m->ContainerName = container;
  return m;
}

class ClientRegistry : public ::testing::Test {
 protected:
  // Declared before the registry, so the fake is in place when the registry is built and is still
  // there when it is destroyed.
  netfilter::testing::UseFakeRunner runner_;
  base::testing::TestPair ca_ = base::testing::MakeTestPair("Stavik CA");
  base::testing::TestPair web_ = base::testing::MakeTestPair("web");
  ozkClientConfigMap registry_{nullptr, hostWith({"192.0.2.1"}, {}), nullptr, nullptr};
};

TEST_F(ClientRegistry, CertificatesNeedTheTemplate) {
  auto m = certMsg(web_, {"10.0.0.9"});
  auto st = registry_.Add(m.get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nil tls config template");

  registry_.SetTemplate(templateFor(ca_.cert));
  // The same message that was just refused now succeeds: a refusal leaves the message usable, and
  // the template was all that was missing.
  ASSERT_TRUE(registry_.Add(m.get()));
  auto stored = registry_.AddressConfig("10.0.0.9");
  ASSERT_TRUE(stored);
  // The stored configuration is a merge: the server name comes from the template, the leaf and key
  // from the message.
  EXPECT_EQ(stored->server_name, "OrwickService");
  ASSERT_TRUE(stored->leaf && stored->key);

  struct Refusal {
    std::string cert, key, error;
  };
  // One row for each way a key pair can be unusable: no certificate, no key, and a well-formed key
  // that belongs to another certificate (the CA's).
  const Refusal refusals[] = {
      {"", web_.key, "empty certificate"},
      {web_.cert, "", "tls: failed to parse private key"},
      {web_.cert, ca_.key, "tls: private key does not match public key"},
  };
  for (const auto& r : refusals) {
    // Uses an address no accepted message has named, so the check after the loop shows that none
    // of the refusals left an entry behind.
    auto bad = certMsg(web_, {"10.0.0.8"});
    bad->Cert = r.cert;
    bad->Priv = r.key;
    auto refused = registry_.Add(bad.get());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr(r.error));
  }
  EXPECT_FALSE(registry_.AddressConfig("10.0.0.8"));
}

TEST_F(ClientRegistry, NamesRolesAndDump) {
  registry_.SetTemplate(templateFor(ca_.cert));
  // A host address whose certificate has no DNS names gets no name list.
  ASSERT_TRUE(registry_.Add(certMsg(web_, {"192.0.2.1", "10.0.0.9"}).get()));
  // A message for "vpn-client" carries no addresses: nothing is stored.
  ASSERT_TRUE(registry_.Add(certMsg(web_, {}, "vpn-client").get()));

  auto roles = [](std::vector<std::string> ips, std::vector<std::string> names) {
    model::UserProxyNameRolesInfo m;
    m.IPs = std::move(ips);
    m.NameRoles = std::move(names);
    return m;
  };
  auto host_single = roles({"192.0.2.1"}, {"web"});
  registry_.AddNameRoleInfo(&host_single);
  auto other = roles({"10.0.0.9"}, {"web", "admin"});
  registry_.AddNameRoleInfo(&other);
  EXPECT_THAT(registry_.DumpInfo(),
              UnorderedElementsAre("192.0.2.1", "10.0.0.9 web roles=[admin]"));

  // With a role after the name, the list is accepted for the host address too.
  auto host_roles = roles({"192.0.2.1"}, {"web", "ops"});
  registry_.AddNameRoleInfo(&host_roles);
  EXPECT_THAT(registry_.DumpInfo(),
              UnorderedElementsAre("192.0.2.1 web roles=[ops]", "10.0.0.9 web roles=[admin]"));

  // The agent's own container: by container ID, and it becomes the agent's client TLS.
  auto own = certMsg(web_, {}, "tg");
  own->Tollgate = true;
  auto record = std::make_shared<model::ContainerEventsInfo>();
  record->ContainerID = "tg";
  own->Container = record;
  ASSERT_TRUE(registry_.Add(own.get()));
  // Compares pointers: both lookups return the same shared configuration, not two equal copies.
  EXPECT_EQ(registry_.TollgateClientConfig(), registry_.ContainerConfig("tg"));
  model::UserProxyNameRolesInfo own_roles;
  own_roles.Tollgate = true;
  own_roles.Container = record;
  own_roles.NameRoles = {"tollgate", "web", "admin", "ops"};
  registry_.AddNameRoleInfo(&own_roles);

  // Losing its roles keeps the name; the whole container going removes everything but host
  // addresses.
  model::UserProxyCertInfo del;
  // No addresses and no DeleteContainer: the agent's client configuration goes, and its list of
  // four is cut to the first entry, "tollgate", as the dump below shows.
  del.ContainerID = "tg";
  ASSERT_TRUE(registry_.Del(&del));
  EXPECT_FALSE(registry_.TollgateClientConfig());
  del.ContainerID = "c1";
  del.IP = {"192.0.2.1", "10.0.0.9"};
  ASSERT_TRUE(registry_.Del(&del));
  EXPECT_THAT(registry_.DumpInfo(), ElementsAre("192.0.2.1 web roles=[ops]",
                                                "tollgate container ID tg nameRoles=[tollgate]"));
  // The address list from the previous step is still in the message, so this also shows that a
  // host address survives a delete of the whole container.
  del.DeleteContainer = true;
  del.ContainerID = "tg";
  ASSERT_TRUE(registry_.Del(&del));
  EXPECT_THAT(registry_.DumpInfo(), ElementsAre("192.0.2.1 web roles=[ops]"));
  EXPECT_EQ(registry_.Del(nullptr).error().message(), "nil msg");
}

TEST(ClientRegistryHost, BridgeRulesFollowTheBridges) {
  netfilter::testing::UseFakeRunner runner;
  std::vector<ClientHostInfo> reads = {hostWith({"192.0.2.1"}, {"br0", "br1"}),
                                       hostWith({"192.0.2.2"}, {"br1", "br2"})};
  // Each successful read uses up one entry of `reads`, and at() throws past the second, so `fail`
  // must be set before a third read.
  size_t next = 0;
  bool fail = false;
  auto source = [&]() -> base::Result<ClientHostInfo> {
    if (fail) return base::Fail("netlink: no luck");
    return reads.at(next++);
  };
  auto registry = ozkClientInitialize(source, nullptr, nullptr);
  const std::string rule = " --ip-proto tcp -j redirect --redirect-target ACCEPT";
  // Order matters here: the chain has to exist before PREROUTING can jump to it or a rule can be
  // appended to it.
  EXPECT_THAT(runner.runner->Texts(),
              ElementsAre("/sbin/ebtables -t nat -N ORWICK",
                          "/sbin/ebtables -t nat -A PREROUTING -j ORWICK",
                          "/sbin/ebtables -t nat -A ORWICK --logical-in br0 -p ipv4" + rule,
                          "/sbin/ebtables -t nat -A ORWICK --logical-in br1 -p ipv4" + rule));
  runner.runner->Clear();
  ASSERT_TRUE(registry->RefreshHostInfo());
  // The refresh applies only the difference. Going from {br0, br1} to {br1, br2} adds br2, then
  // deletes br0, and leaves the br1 rule untouched.
  EXPECT_THAT(runner.runner->Texts(),
              ElementsAre("/sbin/ebtables -t nat -A ORWICK --logical-in br2 -p ipv4" + rule,
                          "/sbin/ebtables -t nat -D ORWICK --logical-in br0 -p ipv4" + rule));
  runner.runner->Clear();
  fail = true;
  EXPECT_FALSE(registry->RefreshHostInfo());
  EXPECT_THAT(runner.runner->Texts(), IsEmpty());

  // Without host facts the registry still exists, and an existing chain is left alone.
  runner.runner->SetAnswer([](const base::Command& c) {
    // Only the command that makes the chain fails, as it does when the chain is left from an
    // earlier run.
    return netfilter::testing::Exit(c.Text().find(" -N ") != std::string::npos ? 1 : 0,
                                    "Chain already exists");
  });
  runner.runner->Clear();
  auto empty = ozkClientInitialize(source, nullptr, nullptr);
  ASSERT_TRUE(empty);
  // No second jump into PREROUTING is added when the chain exists, which would send packets
  // through it twice. `fail` is still set, so there are no bridges and no rules either.
  EXPECT_THAT(runner.runner->Texts(), ElementsAre("/sbin/ebtables -t nat -N ORWICK"));
  EXPECT_THAT(empty->DumpInfo(), IsEmpty());
}

TEST(ClientHandler, AppliesQueuesAndKeepsKeysOutOfTheLog) {
  auto ca = base::testing::MakeTestPair("Stavik CA");
  auto web = base::testing::MakeTestPair("web");
  ozkClientConfigMap registry{nullptr, hostWith({}, {}), nullptr, nullptr};
  // With no buffer, a send waits until the handler takes the item. That keeps the CA certificate
  // ahead of the second certificate message although they travel on different queues.
  CACertQueue cacert{0};
  ControlQueue control{0};
  DumpQueue dump{1};
  testsupport::LogCapture log;

  auto msg = [](int64_t type, std::shared_ptr<model::UserProxyCertInfo> cert = nullptr) {
    model::UserProxyInfo m;
    m.Type = type;
    m.UserProxyCertInfo = std::move(cert);
    return m;
  };
  std::vector<std::string> lines;
  auto refused = certMsg(web, {"10.0.0.9"});
  auto stored = certMsg(web, {"10.0.0.9"});
  // The lambda object lives until RunTask returns, so its reference captures stay valid for the
  // whole coroutine.
  testsupport::RunTask([&]() -> base::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, ozkClientTollgateHandler(registry, &cacert, &control, &dump),
                          boost::asio::detached);
    // Before the CA: refused, and the refusal is logged without the key.
    co_await control.Send(msg(model::USER_PROXY_CERT_INFO, refused));
    auto record = std::make_shared<model::CACertInfo>();
    record->CACertPEM = ca.cert;
    co_await cacert.Send(record);
    co_await control.Send(msg(model::USER_PROXY_CERT_INFO, stored));
    // One type that has a name but is not applied here, and one without a name, which is logged by
    // number. The dump that follows proves the handler keeps running after both.
    co_await control.Send(msg(model::USER_PROXY_SECURITY_POLICIES_INFO));
    co_await control.Send(msg(9));
    co_await control.Send(msg(model::USER_PROXY_DUMP));
    auto reply = co_await dump.Receive();
    if (reply) lines = std::move(*reply);
    // The handler returns only once a queue is closed; otherwise the detached task would go on
    // waiting.
    cacert.Close();
    control.Close();
  }());
  EXPECT_THAT(lines, ElementsAre("10.0.0.9 web"));
  EXPECT_TRUE(registry.TollgateCertPool());
  log.Stop();
  EXPECT_EQ(log.Count("PROXY ozkClientCerts.Add: m=&proxy.UserProxyCertInfo{Client:true"), 1u);
  EXPECT_EQ(log.Count("err=nil tls config template"), 1u);
  EXPECT_EQ(log.Count("PROXY unknown user proxy message type: USER_PROXY_SECURITY_POLICIES_INFO",
                      base::log::Level::kWarning),
            1u);
  EXPECT_EQ(log.Count("PROXY unknown user proxy message type: UserProxyMsgType(9)"), 1u);
  EXPECT_EQ(log.Count("PROXY setting client TLS config template to"), 1u);
  // Skips the PEM header line and takes 40 characters of the key body. PEM body lines are longer
  // than that, so the sample holds no line break and would match however the log writes them.
  const std::string key_body = web.key.substr(web.key.find('\n') + 1, 40);
  EXPECT_EQ(log.Count(key_body), 0u);
}

// Knows two containers, the agent's own "tg" and an ordinary "c1". IPsForProxy returns a marker
// instead of an address, so a test can tell whether a message used the proxy addresses or the
// container's own.
class OneContainer : public model::ContainerDirectory {
 public:
  std::vector<std::string> ContainerIDsByServiceID(const std::string&) const override { return {}; }
  std::optional<model::ContainerEventsInfo> ContainerByID(const std::string& id) const override {
    if (id != "c1" && id != "tg") return std::nullopt;
    model::ContainerEventsInfo c;
    c.ContainerID = id;
    c.ContainerName = id == "tg" ? "tollgate" : "web-1";
    c.ContainerIPs = {"10.0.0.9"};
    return c;
  }
  std::string OwnContainerID() const override { return "tg"; }
  void Del(const std::string&) override {}
  std::vector<model::ServiceCSRRequest> AddContainerMDs(
      std::vector<std::shared_ptr<model::ContainerMDInfo>>) override {
    return {};
  }
  std::vector<std::string> FilterRole(const model::role::Info&) const override { return {}; }
  std::vector<std::string> IPsForProxy(const std::string& id) const override {
    return {"proxy-ip-of-" + id};
  }
};

TEST(ClientCertControl, MessagesForTheClientSide) {
  OneContainer containers;
  auto pair = base::testing::MakeTestPair("c");
  ControlQueue control{0};
  ClientCertControl sender(ClientCertControl::Deps{
      containers, [](const std::string& id) { return id == "tg"; }, control,
      [](const std::string&) { return std::vector<std::string>{"192.0.2.1:8443"}; }});

  std::vector<model::UserProxyInfo> got;
  model::ContainerEventsInfo own = *containers.ContainerByID("tg");
  model::ContainerEventsInfo web = *containers.ContainerByID("c1");
  std::vector<std::string> roles{"3.web"};
  std::vector<std::string> ips{"10.0.0.9"};
  testsupport::LogCapture log;
  testsupport::RunTask([&]() -> base::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Without a receiver the first send would wait forever. The loop ends when the queue is closed
    // after the last send.
    boost::asio::co_spawn(
        ex,
        [&]() -> base::Task<void> {
          while (auto m = co_await control.Receive()) got.push_back(std::move(*m));
        },
        boost::asio::detached);
    // The order of these six calls fixes the indexes used below: got[0] is the roles message,
    // got[1] and got[2] the certificates, got[3] to got[5] the deletes.
    co_await sender.SendClientRoles(own, roles);
    co_await sender.sendProxyClientCert(web, ips, pair.cert, pair.key);
    co_await sender.sendProxyVPNClientCert(pair.cert, pair.key);
    co_await sender.sendProxyClientDeleteCertContainer(web, ips, false);
    co_await sender.deleteProxyClient(web);
    co_await sender.deleteProxyClientPreserveHostIPs(web);
    control.Close();
  }());

  ASSERT_EQ(got.size(), 6u);
  // The agent's own container: no addresses, flagged, shares the host's network.
  ASSERT_EQ(got[0].Type, model::USER_PROXY_NAMEROLES_INFO);
  EXPECT_THAT(got[0].UserProxyNameRolesInfo->IPs, IsEmpty());
  EXPECT_THAT(got[0].UserProxyNameRolesInfo->NameRoles, ElementsAre("tollgate", "3.web"));
  EXPECT_TRUE(got[0].UserProxyNameRolesInfo->Tollgate);
  EXPECT_TRUE(got[0].UserProxyNameRolesInfo->NetEqualsHost);

  ASSERT_EQ(got[1].Type, model::USER_PROXY_CERT_INFO);
  const auto& cert = *got[1].UserProxyCertInfo;
  EXPECT_TRUE(cert.Client);
  EXPECT_FALSE(cert.Server);
  EXPECT_THAT(cert.IP, ElementsAre("10.0.0.9"));
  EXPECT_EQ(cert.ContainerID, "c1");
  EXPECT_EQ(cert.ContainerName, "web-1");
  EXPECT_EQ(cert.Cert, pair.cert);
  EXPECT_EQ(cert.Priv, pair.key);
  ASSERT_TRUE(cert.Container);
  // "c1" is neither the agent's own container nor on the host's network, so both flags are the
  // opposite of those in got[0].
  EXPECT_FALSE(cert.Tollgate);
  EXPECT_FALSE(cert.NetEqualsHost);

  // The VPN client certificate belongs to no container and is bound to no address.
  ASSERT_EQ(got[2].Type, model::USER_PROXY_CERT_INFO);
  EXPECT_TRUE(got[2].UserProxyCertInfo->Client);
  EXPECT_THAT(got[2].UserProxyCertInfo->IP, IsEmpty());
  EXPECT_EQ(got[2].UserProxyCertInfo->ContainerID, "vpn-client");
  EXPECT_EQ(got[2].UserProxyCertInfo->ContainerName, "vpn-client");
  EXPECT_FALSE(got[2].UserProxyCertInfo->Container);

  struct Delete {
    std::vector<std::string> ips;
    bool delete_container;
  } deletes[] = {
      {{"10.0.0.9"}, false},
      {{"proxy-ip-of-c1"}, true},              // the container's proxy addresses
      {{"10.0.0.9", "192.0.2.1:8443"}, true},  // its own addresses and host port bindings
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The three deletes follow the three earlier messages, so row i belongs to got[3 + i].
    const auto& m = got[3 + i];
    ASSERT_EQ(m.Type, model::USER_PROXY_DELETE_CERT_INFO);
    EXPECT_TRUE(m.UserProxyCertInfo->Client);
    EXPECT_EQ(m.UserProxyCertInfo->ContainerID, "c1");
    EXPECT_EQ(m.UserProxyCertInfo->IP, deletes[i].ips);
    EXPECT_EQ(m.UserProxyCertInfo->DeleteContainer, deletes[i].delete_container);
  }
  EXPECT_EQ(log.Count("PROXY sending client proxy delete for container ID=c1"), 2u);
  const std::string key_body = pair.key.substr(pair.key.find('\n') + 1, 40);
  EXPECT_EQ(log.Count(key_body), 0u);
}

}  // namespace
}  // namespace tollgate::proxy
