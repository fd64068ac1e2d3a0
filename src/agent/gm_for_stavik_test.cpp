#include "agent/gm_for_stavik.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/compose.h"
#include "base/x509_testing.h"
#include "netfilter/testing.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace tollgate::agent {
namespace {

// The adapter as start-up composes it: security messages reach the handlers behind the
// dispatcher, and the rest of the slots read the address record.
class GmForStavikTest : public ::testing::Test {
 protected:
  // Fills the agent's record before the components copy from it.
  struct Filled {
    explicit Filled(Agent& a) {
      a.config_dir = "/opt/orwick";
      a.base_config.AccessTierName = "tier-a";
      a.stavik.SetAddr("10.0.0.5:8443");
      a.stavik.SetResolvedIP({"10.0.0.5"});
      a.stavik.SetPort(8443);
      a.settings.miscellaneous->public_ip_source = "none";  // no metadata requests from tests
    }
  };

  static std::shared_ptr<model::SecurityMessageInfo> Msg(model::SecurityMessageType kind,
                                                         std::string body) {
    auto m = std::make_shared<model::SecurityMessageInfo>();
    m->MsgType = kind;
    m->Message = base::RawJSON{std::move(body)};
    return m;
  }

  Agent agent_;
  Filled filled_{agent_};
  Components comps_{agent_, "host-1", HostTags{}, StartupTimers{}};
  stavik::GenManager& gm_ = comps_.gm;
};

TEST_F(GmForStavikTest, AddressSlotsReadTheRecordAndHandOutCopies) {
  EXPECT_EQ(gm_.ConfigDir(), "/opt/orwick");
  EXPECT_EQ(gm_.StavikAddr(), "10.0.0.5:8443");
  EXPECT_EQ(gm_.StavikPort(), 8443u);
  auto ips = gm_.StavikIP();
  ASSERT_EQ(ips, std::vector<std::string>{"10.0.0.5"});
  ips[0] = "changed";
  EXPECT_EQ(gm_.StavikIP(), std::vector<std::string>{"10.0.0.5"});
  gm_.SetStavikIP({""});
  EXPECT_EQ(agent_.stavik.ResolvedIP(), std::vector<std::string>{""});
}

// Exceptions reach the interception map: one that is not an address never becomes a command,
// and deleting none runs nothing.
TEST_F(GmForStavikTest, InterceptionExceptionsReachTheMap) {
  netfilter::testing::UseFakeRunner fake;
  auto add = gm_.AddException("-j ACCEPT");
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().message(), "don't know how to install: -j ACCEPT");
  EXPECT_TRUE(gm_.DeleteAllExceptions());
  EXPECT_TRUE(fake.runner->Commands().empty());

  ASSERT_TRUE(gm_.AddException("10.0.0.0/8"));
  EXPECT_EQ(comps_.interception.Current().CurrentExceptions(),
            std::vector<std::string>{"10.0.0.0/8"});
}

TEST_F(GmForStavikTest, SecurityMessagesReachTheStoresAndCertificateHandling) {
  testsupport::RunTask(gm_.HandleSecurityMessageInfo(
      Msg(model::SecurityMessageType::SERVICE_ACCOUNT_TYPE,
          R"({"ID":"sa-1","Name":"robot","ApiKey":"digest-not-for-logs"})"),
      comps_.status));
  auto account = comps_.stores.ServiceAccounts.Get("robot");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->ID, "sa-1");

  // The CA goes to both sides of the proxy: the client side takes it first (the names and
  // roles of the examined containers follow on its control queue), then the server side's
  // handler, which runs while the message is handled.
  proxy::OZKConnMap conns;
  proxy::ServerConfigMap store(&conns);
  proxy::ServerHandlerTargets targets;
  targets.store = &store;
  std::shared_ptr<const model::CACertInfo> handed;
  testsupport::LogCapture capture;
  testsupport::RunTask([&]() -> base::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [&]() -> base::Task<void> {
          handed = (co_await comps_.proxy_client_cacert.Receive()).value_or(nullptr);
          while (co_await comps_.proxy_client_control.Receive()) {
          }
        },
        boost::asio::detached);
    boost::asio::co_spawn(ex,
                          proxy::ozkServerTollgateHandler(&comps_.proxy_server_cacert,
                                                          &comps_.proxy_server_control,
                                                          &comps_.server_dump_replies, targets),
                          boost::asio::detached);
    co_await gm_.HandleSecurityMessageInfo(
        Msg(model::SecurityMessageType::CACERT_TYPE,
            R"({"CACertPEM":"-----BEGIN CERTIFICATE-----\nx\n","ClusterName":"c1"})"),
        comps_.status);
    comps_.proxy_client_control.Close();
    comps_.proxy_server_cacert.Close();
  }());
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->ClusterName, "c1");
  EXPECT_EQ(capture.Count("PROXY AppendCertsFromPEM failed to parse the cert PEM"), 1u);
  EXPECT_EQ(comps_.containers.ClusterName(), "c1");
  EXPECT_EQ(comps_.cert_services.CACertPEM(), "-----BEGIN CERTIFICATE-----\nx\n");
  EXPECT_TRUE(comps_.csrs.Ready());
}

TEST_F(GmForStavikTest, MissingMetadataHandlerSaysWhatItDropped) {
  GmForStavik gm("/d", agent_.stavik, comps_.dispatcher, comps_.ctx, comps_.cert_requests);
  testsupport::LogCapture capture;
  testsupport::RunTask(gm.HandleContainerMDs({std::make_shared<model::ContainerMDInfo>()}));
  auto lines = capture.Lines();
  EXPECT_TRUE(testsupport::LogCapture::Has(
      lines, "INFO container metadata handler is not built yet: 1 records ignored"));
}

// A signed answer lands in the certificate map of the request it answers.
TEST_F(GmForStavikTest, AnswersReachTheCertificateRequestsAndMetadataItsHandler) {
  std::vector<std::string> seen;
  GmForStavik gm(
      "/d", agent_.stavik, comps_.dispatcher, comps_.ctx, comps_.cert_requests,
      [&seen](std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) -> base::Task<void> {
        seen.push_back("mds " + std::to_string(mds.size()));
        co_return;
      });
  auto id = comps_.csrs.AddClientCSR("gone", "csr", "key");
  ASSERT_TRUE(id.has_value());
  auto answer = std::make_shared<model::CASignInfo>();
  answer->ID = *id;
  answer->CertPEM = "CERT";
  testsupport::RunTask(gm.ReceiveCert(answer));
  testsupport::RunTask(gm.HandleContainerMDs({nullptr, nullptr}));
  auto filed = comps_.certs.ClientInfo("gone");
  ASSERT_TRUE(filed.has_value());
  EXPECT_EQ(filed->cert, "CERT");
  EXPECT_FALSE(comps_.csrs.ClientInfo(*id).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"mds 2"}));
}

// A signed VPN server certificate goes the whole way from Stavik's answer to the server TLS
// store, which serves it as its VPN configuration.
TEST_F(GmForStavikTest, VPNServerAnswerIsInstalledInTheServerStore) {
  auto ca = base::testing::MakeTestPair("ca");
  auto leaf = base::testing::MakeTestPair("vpn-server");
  auto id =
      comps_.csrs.AddServerCSR("vpn-server", "vpn-server.c1.ozk", "vpn-server", "csr", leaf.key);
  ASSERT_TRUE(id.has_value());
  proxy::OZKConnMap conns;
  proxy::ServerConfigMap store(&conns);
  proxy::ServerHandlerTargets targets;
  targets.store = &store;
  testsupport::RunTask([&]() -> base::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        proxy::ozkServerTollgateHandler(&comps_.proxy_server_cacert, &comps_.proxy_server_control,
                                        &comps_.server_dump_replies, targets),
        boost::asio::detached);
    auto cacert = std::make_shared<model::CACertInfo>();
    cacert->CACertPEM = ca.cert;
    co_await comps_.proxy_server_cacert.Send(cacert);
    auto answer = std::make_shared<model::CASignInfo>();
    answer->ID = *id;
    answer->CertPEM = leaf.cert;
    co_await gm_.ReceiveCert(answer);
    comps_.proxy_server_control.Close();
  }());
  auto [config, service_id] = store.VPN();
  ASSERT_TRUE(config);
  EXPECT_EQ(service_id, "vpn-server.c1.ozk");
  auto filed = comps_.certs.ServerInfo("vpn-server");
  ASSERT_TRUE(filed.has_value());
  EXPECT_EQ(filed->service_id, "vpn-server.c1.ozk");
}

}  // namespace
}  // namespace tollgate::agent
