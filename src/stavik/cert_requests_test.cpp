#include "stavik/cert_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/x509_testing.h"
#include "stavik/roles_testing.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace tollgate::stavik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::RunTask;

model::ContainerEventsInfo container(const std::string& id) {
  model::ContainerEventsInfo c;
  c.ContainerID = id;
  c.ContainerName = "web-1";
  return c;
}

TEST(SendClientCSRTest, RequestsACertificateNamedAfterTheContainerWithOneNamePerRole) {
  testing::RoleRig rig;
  auto c = container("c1");
  auto st = RunTask(rig.requests.sendClientCSR("c1", &c, {"web", "db"}, {3, 1}));
  ASSERT_TRUE(st.has_value());

  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0]->ID, "0");
  std::string text = base::testing::RequestText(rig.sent[0]->ReqPEM);
  EXPECT_THAT(text, HasSubstr("OU=web-1"));
  EXPECT_THAT(text, HasSubstr("OU=host1"));
  EXPECT_THAT(text, HasSubstr("CN=Orwick Client c1"));
  EXPECT_THAT(text, HasSubstr("DNS:3.web, DNS:1.db"));
  auto pending = rig.csrs.ClientInfo("0");
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->container_id, "c1");
  EXPECT_THAT(rig.proxy.Calls(), ElementsAre("roles [web db] of container c1"));
}

TEST(SendClientCSRTest, RequestsNothingInTheseCases) {
  struct Case {
    const char* name;
    bool known;
    std::vector<std::string> roles;
    std::vector<int64_t> versions;
    const char* error;   // of the call
    const char* logged;  // a line that must be there
  } cases[] = {
      {"unknown container", false, {"web"}, {1}, "container c1 is unknown", nullptr},
      {"only insecure", true, {"insecure"}, {1}, nullptr, nullptr},
      {"count mismatch",
       true,
       {"web", "db"},
       {1},
       nullptr,
       "count mismatch: 2 role names and 1 role versions"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::RoleRig rig;
    testsupport::LogCapture capture;
    auto c = container("c1");
    auto st =
        RunTask(rig.requests.sendClientCSR("c1", tc.known ? &c : nullptr, tc.roles, tc.versions));
    if (tc.error) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), tc.error);
    } else {
      EXPECT_TRUE(st.has_value());
    }
    EXPECT_THAT(rig.sent, IsEmpty());
    EXPECT_THAT(rig.csrs.AllClientInfo().request_ids, IsEmpty());
    if (tc.logged) {
      EXPECT_EQ(capture.Count(tc.logged), 1u);
    }
  }
}

TEST(SendServerCSRTest, FilesTheRequestAndSendsItOrReportsTheFilingError) {
  testing::RoleRig rig;
  testsupport::LogCapture capture;
  ASSERT_TRUE(RunTask(rig.requests.sendServerCSR("c1", "svc-id", "svc", "CSR", "KEY")).has_value());
  auto refused = RunTask(rig.requests.sendServerCSR("c2", "svc-id", "svc", "", ""));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid arg");

  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0]->ID, "0");
  EXPECT_EQ(rig.sent[0]->ReqPEM, "CSR");
  EXPECT_EQ(capture.Count("CCTRL sending server CSR 0 for container ID=c1, service ID=svc-id, "
                          "service name=svc"),
            1u);
}

TEST(ReceiveCertTest, MovesTheAnsweredRequestIntoTheCertificateMap) {
  testing::RoleRig rig;
  auto client_id = rig.csrs.AddClientCSR("c1", "client-csr", "client-key");
  auto server_id = rig.csrs.AddServerCSR("c2", "svc-id", "svc", "server-csr", "server-key");
  ASSERT_TRUE(client_id && server_id);
  std::string cert = base::testing::MakeTestCert("x", {}, std::chrono::system_clock::now());

  for (const auto& id : {*client_id, *server_id, std::string("7")}) {
    auto answer = std::make_shared<model::CASignInfo>();
    answer->ID = id;
    answer->CertPEM = cert;
    testsupport::LogCapture capture;
    RunTask(rig.requests.ReceiveCert(answer));
    EXPECT_EQ(capture.Count("received cert for unknown CSR " + id), id == "7" ? 1u : 0u);
  }

  auto client = rig.certs.ClientInfo("c1");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->cert, cert);
  EXPECT_EQ(client->key, "client-key");
  auto server = rig.certs.ServerInfo("c2");
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->key, "server-key");
  EXPECT_EQ(server->service_id, "svc-id");
  EXPECT_EQ(server->service_name, "svc");
  EXPECT_FALSE(rig.csrs.ClientInfo(*client_id).has_value());
  EXPECT_FALSE(rig.csrs.ServerInfo(*server_id).has_value());
  EXPECT_THAT(rig.proxy.Calls(), ElementsAre("client certificate of container c1",
                                             "server certificate of container c2"));
}

TEST(ReceiveCertTest, AnAnswerWithoutCertificateLeavesTheRequestPending) {
  testing::RoleRig rig;
  auto id = rig.csrs.AddClientCSR("c1", "client-csr", "client-key");
  ASSERT_TRUE(id.has_value());
  auto answer = std::make_shared<model::CASignInfo>();
  answer->ID = *id;
  RunTask(rig.requests.ReceiveCert(answer));
  EXPECT_TRUE(rig.csrs.ClientInfo(*id).has_value());
  EXPECT_FALSE(rig.certs.ClientInfo("c1").has_value());
}


// A directory that knows one fronted service with custom certificate settings.
class CustomCertServices : public NotBuiltRegisteredServices {
 public:
  model::service::CustomTLSCert custom;
  std::optional<Expanded> Get(const std::string& service_id) const override {
    if (service_id != "svc-id") return std::nullopt;
    auto info = std::make_shared<model::service::Info>();
    info->Spec.CertSettings.CustomTLSCert = custom;
    return Expanded{info};
  }
};

TEST(ReceiveCertTest, CustomCertificateFilesReplaceTheSignedOneOnlyWhenReadable) {
  auto dir = std::filesystem::temp_directory_path() / ("custom-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cert.pem") << "CUSTOM CERT";
  std::ofstream(dir / "key.pem") << "CUSTOM KEY";
  std::ofstream(dir / "empty.pem");
  const std::string d = dir.string();

  struct Case {
    std::string cert_file, key_file;
    bool custom_used;
    std::string log;  // an error line the case must log
  };
  const Case cases[] = {
      {d + "/cert.pem", d + "/key.pem", true, ""},
      {d + "/cert.pem", d + "/missing.pem", false, "CCTRL failed to read custom key PEM: open "},
      {d + "/empty.pem", d + "/key.pem", false, "CCTRL read empty custom cert PEM"},
      // A directory (or a device, a pipe) is never read as a certificate.
      {d, d + "/key.pem", false, "CCTRL failed to read custom cert PEM: " + d +
                                     " is not a regular file"},
      {"", d + "/key.pem", false,
       "CCTRL custom TLS cert is enabled for service ID=svc-id but cert or key file is not "
       "specified"},
  };
  std::string signed_cert = base::testing::MakeTestCert("x", {}, std::chrono::system_clock::now());
  for (const auto& c : cases) {
    testing::RoleRig rig;
    CustomCertServices services;
    services.custom = {true, c.cert_file, c.key_file};
    rig.requests.SetServices(&services);
    auto id = rig.csrs.AddServerCSR("c2", "svc-id", "svc", "server-csr", "server-key");
    ASSERT_TRUE(id);
    auto answer = std::make_shared<model::CASignInfo>();
    answer->ID = *id;
    answer->CertPEM = signed_cert;
    testsupport::LogCapture capture;
    RunTask(rig.requests.ReceiveCert(answer));
    auto server = rig.certs.ServerInfo("c2");
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(server->cert, c.custom_used ? "CUSTOM CERT" : signed_cert) << c.cert_file;
    EXPECT_EQ(server->key, c.custom_used ? "CUSTOM KEY" : "server-key") << c.cert_file;
    if (!c.log.empty()) {
      EXPECT_EQ(capture.Count(c.log, base::log::Level::kError), 1u) << c.log;
    }
    // The file names are logged, never their contents.
    EXPECT_EQ(capture.Count("CUSTOM KEY"), 0u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tollgate::stavik
