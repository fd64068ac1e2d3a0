/*
 * Drives CertRequests through a RoleRig, which holds the maps, a container directory, recording
 * proxy sides and the list of messages sent. The request tests call the send methods and compare
 * the message, the pending entry and the log. The ReceiveCert tests file a request first, answer
 * it by its ID and then look at where the certificate ended up. Rigs are built anew for each test
 * or table case, so the first request has ID 0, and the expected texts depend on that.
 */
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

namespace tollgate::stavik::cert_requests_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::RunTask;

// The fixed name web-1 is what the tests expect as the first organisational unit.
model::ContainerEventsInfo container(const std::string& id) {
  model::ContainerEventsInfo c;
  c.ContainerID = id;
  c.ContainerName = "web-1";
  return c;
}

TEST(SendClientCSRTest, RequestsACertificateNamedAfterTheContainerWithOneNamePerRole) {
  testing::RoleRig rig;
  auto c = container("c1");
  // Roles and versions pair up by position: web with 3 and db with 1 give the DNS names 3.web and
  // 1.db checked below.
  auto st = RunTask(rig.requests.sendClientCSR("c1", &c, {"web", "db"}, {3, 1}));
  ASSERT_TRUE(st.has_value());

  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0]->ID, "0");
  std::string text = base::testing::RequestText(rig.sent[0]->ReqPEM);
  EXPECT_THAT(text, HasSubstr("OU=web-1"));
  // The second unit is the host name, which CertRequests gets from the function handed to its
  // constructor and not from the container.
  EXPECT_THAT(text, HasSubstr("OU=host1"));
  EXPECT_THAT(text, HasSubstr("CN=Orwick Client c1"));
  EXPECT_THAT(text, HasSubstr("DNS:3.web, DNS:1.db"));
  auto pending = rig.csrs.ClientInfo("0");
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->container_id, "c1");
  // This call is made by a task that sendClientCSR spawns, so the check relies on that task having
  // run before RunTask returns.
  EXPECT_THAT(rig.proxy.Calls(), ElementsAre("roles [web db] of container c1"));
}

TEST(SendClientCSRTest, LogsTheRequestWithoutItsKey) {
  testing::RoleRig rig;
  testsupport::LogCapture capture;
  auto c = container("c1");
  ASSERT_TRUE(RunTask(rig.requests.sendClientCSR("c1", &c, {"web", "db"}, {3, 7})).has_value());
  capture.Stop();
  EXPECT_EQ(capture.Count("CCTRL sending client CSR 0 for container ID=c1, roles [3.web 7.db], "
                          "OU [web-1 host1]",
                          base::log::Level::kInfo),
            1u);
  auto pending = rig.csrs.ClientInfo("0");
  ASSERT_TRUE(pending.has_value());
  // Skips the PEM's first line, which is the same for every key of its type, and takes 40
  // characters of the body; finding those in the log would mean the key had leaked.
  const std::string key_body = pending->key.substr(pending->key.find('\n') + 1, 40);
  EXPECT_EQ(capture.Count(key_body), 0u);
}

// Three ways to end without a request: an error for the unknown container, but success for the
// insecure role and for lists of unequal length.
TEST(SendClientCSRTest, RequestsNothingInTheseCases) {
  struct Case {
    const char* name;
    // When false, a null record is passed in place of the container.
    bool known;
    std::vector<std::string> roles;
    std::vector<int64_t> versions;
    const char* error;   // of the call
    const char* logged;  // a line that must be there
  } cases[] = {
      {"unknown container", false, {"web"}, {1}, "container c1 is unknown", nullptr},
      {"only insecure",
       true,
       {"insecure"},
       {1},
       nullptr,
       "CCTRL not sending client CSR for container ID=c1: insecure role"},
      {"count mismatch",
       true,
       {"web", "db"},
       {1},
       nullptr,
       "CCTRL container ID=c1, length of role list 2 doesn't match length of version list 1"},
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
    // Nothing may be left pending either, or a request that was never sent would wait for an
    // answer.
    EXPECT_THAT(rig.csrs.AllClientInfo().request_ids, IsEmpty());
    if (tc.logged) {
      EXPECT_EQ(capture.Count(tc.logged), 1u);
    }
    // The names and roles reach the proxy whenever the container is known.
    EXPECT_EQ(rig.proxy.Calls().size(), tc.known ? 1u : 0u);
  }
}

TEST(SendServerCSRTest, FilesTheRequestAndSendsItOrReportsTheFilingError) {
  testing::RoleRig rig;
  testsupport::LogCapture capture;
  ASSERT_TRUE(RunTask(rig.requests.sendServerCSR("c1", "svc-id", "svc", "CSR", "KEY")).has_value());
  // An empty request and key are turned down by the CSR map; its error comes back unchanged and
  // the list of sent messages stays at one.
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

TEST(SendVPNServerCSRTest, RequestsTheVPNServerCertificateUnderTheClusterServiceID) {
  testing::RoleRig rig;
  // The name is supplied as a function that is called when the request is made, so it has to be
  // set before the next line.
  rig.requests.SetClusterName([] { return std::string("prod"); });
  ASSERT_TRUE(RunTask(rig.requests.sendVPNServerCSR()).has_value());
  ASSERT_EQ(rig.sent.size(), 1u);
  std::string text = base::testing::RequestText(rig.sent[0]->ReqPEM);
  EXPECT_THAT(text, HasSubstr("CN=vpn-server"));
  EXPECT_THAT(text, HasSubstr("OU=vpn-server"));
  // The certificate is to carry two DNS names, the fixed one and the server's own name.
  EXPECT_THAT(text, HasSubstr("DNS:OrwickService, DNS:vpn-server"));
  auto pending = rig.csrs.ServerInfo(rig.sent[0]->ID);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->container_id, "vpn-server");
  // The ID is expected without a version in front, which shows that the part up to the colon was
  // removed.
  EXPECT_EQ(pending->service_id, "vpn-server.prod.ozk");
  EXPECT_EQ(pending->service_name, "vpn-server");
}

// Each answer goes to the certificate map and to the proxy side it belongs to; the request is
// no longer pending afterwards.
TEST(ReceiveCertTest, FilesEachAnswerAndHandsItToItsSideOfTheProxy) {
  // The two DNS names are there for the server case, whose log line must list them as [a.example
  // b.example].
  std::string cert = base::testing::MakeTestCert("x", {"a.example", "b.example"},
                                                 std::chrono::system_clock::now());
  struct Case {
    std::string name;
    bool server;
    std::string container, service;
    std::vector<std::string> calls;  // of the client side, then of the server side
    std::string log;
  };
  // The c9 case expects no proxy call at all, yet its certificate must still be filed; the VPN
  // cases differ from the container cases only in the container ID they are filed under.
  const Case cases[] = {
      {"known client container",
       false,
       "c1",
       "",
       {"client certificate CERT of container c1 ips [10.0.0.7]"},
       "CCTRL CASignInfo for CSR 0, container ID=c1, IP addresses [10.0.0.7]"},
      {"vpn client",
       false,
       "vpn-client",
       "",
       {"VPN client certificate CERT"},
       "CCTRL CASignInfo from Stavik matches client CSR 0 for container vpn-client"},
      {"unknown client container",
       false,
       "c9",
       "",
       {},
       "CCTRL CASignInfo from Stavik matches client CSR 0 for container c9"},
      {"server container",
       true,
       "c2",
       "svc-id",
       {"server certificate CERT of container c2 service svc-id"},
       "CCTRL received cert for CSR 0, matches container ID=c2, service ID=svc-id, service "
       "name=svc, DNS names [a.example b.example]"},
      {"vpn server",
       true,
       "vpn-server",
       "vpn-server.prod.ozk",
       {"VPN server certificate CERT service vpn-server.prod.ozk"},
       "matches container ID=vpn-server"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::RoleRig r;
    r.requests.SetClusterName([] { return std::string("prod"); });
    // Only c1 has an address, which must reappear in its proxy call and log line; c9 is
    // deliberately left out of the directory.
    r.dir.Add("c1", {}, {"10.0.0.7"});
    r.dir.Add("c2", {});
    auto id = tc.server ? r.csrs.AddServerCSR(tc.container, tc.service, "svc", "csr", "key-1")
                        : r.csrs.AddClientCSR(tc.container, "csr", "key-1");
    ASSERT_TRUE(id.has_value());
    auto answer = std::make_shared<model::CASignInfo>();
    answer->ID = *id;
    answer->CertPEM = cert;
    testsupport::LogCapture capture;
    RunTask(r.requests.ReceiveCert(answer));
    capture.Stop();

    // Client calls come first and server calls are appended, so a call made on the wrong side
    // shows up as a differing list.
    std::vector<std::string> calls = r.proxy.Calls();
    auto server_calls = r.server_proxy.Calls();
    calls.insert(calls.end(), server_calls.begin(), server_calls.end());
    for (auto& call : calls) {
      // The long PEM is replaced by the word CERT so that the table can hold short expected texts;
      // a call without the exact certificate stays as it is and fails the comparison.
      if (auto at = call.find(cert); at != std::string::npos) call.replace(at, cert.size(), "CERT");
    }
    EXPECT_EQ(calls, tc.calls);
    EXPECT_EQ(capture.Count(tc.log), 1u) << tc.log;
    EXPECT_EQ(capture.Count("received CASignInfo " + *id + " from Stavik", base::log::Level::kFine),
              1u);
    if (tc.server) {
      auto filed = r.certs.ServerInfo(tc.container);
      ASSERT_TRUE(filed.has_value());
      EXPECT_EQ(filed->cert, cert);
      EXPECT_EQ(filed->key, "key-1");
      EXPECT_EQ(filed->service_id, tc.service);
      // The entry must have left the pending map, otherwise the same answer could be installed
      // twice.
      EXPECT_FALSE(r.csrs.ServerInfo(*id).has_value());
    } else {
      auto filed = r.certs.ClientInfo(tc.container);
      ASSERT_TRUE(filed.has_value());
      EXPECT_EQ(filed->cert, cert);
      EXPECT_EQ(filed->key, "key-1");
      EXPECT_FALSE(r.csrs.ClientInfo(*id).has_value());
    }
    EXPECT_EQ(capture.Count("key-1"), 0u);
  }
}

// Request 0 is pending in all three cases and must survive. The empty certificate names that very
// request, which proves that the check comes before the deletion; ID 7 matches neither a client
// nor a server request.
TEST(ReceiveCertTest, RefusesAnswersItCannotInstall) {
  struct Case {
    const char* name;
    bool present;
    std::string id, cert;
    std::string log;
    base::log::Level level;
  } cases[] = {
      {"no answer", false, "", "", "received empty CASignInfo from Stavik",
       base::log::Level::kError},
      {"empty certificate", true, "0", "", "CCTRL received empty certificate from Stavik! CSR 0",
       base::log::Level::kWarning},
      {"unknown request", true, "7", "CERT", "received cert for unknown CSR 7",
       base::log::Level::kWarning},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::RoleRig rig;
    ASSERT_TRUE(rig.csrs.AddClientCSR("c1", "client-csr", "client-key").has_value());
    // Stays null in the first case, which stands for an answer that is missing altogether.
    std::shared_ptr<model::CASignInfo> answer;
    if (tc.present) {
      answer = std::make_shared<model::CASignInfo>();
      answer->ID = tc.id;
      answer->CertPEM = tc.cert;
    }
    testsupport::LogCapture capture;
    RunTask(rig.requests.ReceiveCert(answer));
    EXPECT_EQ(capture.Count(tc.log, tc.level), 1u);
    // The pending request stays for a later answer; nothing is filed or sent.
    EXPECT_TRUE(rig.csrs.ClientInfo("0").has_value());
    EXPECT_FALSE(rig.certs.ClientInfo("c1").has_value());
    EXPECT_THAT(rig.proxy.Calls(), IsEmpty());
  }
}

// How a server answer's certificate reads is only logged: each outcome still installs it.
TEST(ReceiveCertTest, LogsHowTheServerCertificateDecodes) {
  const std::string prefix =
      "CCTRL received cert for CSR 0, matches container ID=c2, service ID=svc-id, service "
      "name=svc, ";
  // The first text has no PEM frame at all. The second has a proper frame around something that is
  // no certificate, so it gets past the PEM reader and fails in the parser. The third is a real
  // certificate without DNS names and gives an empty list.
  struct Case {
    std::string cert, outcome;
  } cases[] = {
      {"not a PEM text", "not decodable"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "parse error="},
      {base::testing::MakeTestCert("x", {}, std::chrono::system_clock::now()), "DNS names []"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.outcome);
    testing::RoleRig rig;
    ASSERT_TRUE(rig.csrs.AddServerCSR("c2", "svc-id", "svc", "csr", "key").has_value());
    auto answer = std::make_shared<model::CASignInfo>();
    answer->ID = "0";
    answer->CertPEM = tc.cert;
    testsupport::LogCapture capture;
    RunTask(rig.requests.ReceiveCert(answer));
    // For the parse error only the beginning is compared, since the reason after it is OpenSSL's
    // own wording.
    EXPECT_EQ(capture.Count(prefix + tc.outcome, base::log::Level::kInfo), 1u);
    EXPECT_TRUE(rig.certs.ServerInfo("c2").has_value());
  }
}

// A directory that knows one fronted service with custom certificate settings.
class CustomCertServices : public NotBuiltRegisteredServices {
 public:
  model::service::CustomTLSCert custom;
  // The settings are copied at each lookup, so a test has to fill in custom before the answer is
  // received.
  std::optional<Expanded> Get(const std::string& service_id) const override {
    if (service_id != "svc-id") return std::nullopt;
    auto info = std::make_shared<model::service::Info>();
    info->Spec.CertSettings.CustomTLSCert = custom;
    return Expanded{info};
  }
};

TEST(ReceiveCertTest, CustomCertificateFilesReplaceTheSignedOneOnlyWhenReadable) {
  // The process ID in the name keeps test processes running at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("custom-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Each stream is a temporary that closes at the end of its statement, so the text is on disk
  // before anything reads it. Opening empty.pem without writing is enough to create a file of zero
  // length.
  std::ofstream(dir / "cert.pem") << "CUSTOM CERT";
  std::ofstream(dir / "key.pem") << "CUSTOM KEY";
  std::ofstream(dir / "empty.pem");
  const std::string d = dir.string();

  // In the missing.pem case the certificate file is readable and only the key is not; the signed
  // certificate must then be used with the request's own key, never a mixture.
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
    // Only the pointer is stored, so services must live until ReceiveCert has finished.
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
    // Certificate and key are checked together, so a swap of just one of them would fail the case.
    EXPECT_EQ(server->cert, c.custom_used ? "CUSTOM CERT" : signed_cert) << c.cert_file;
    EXPECT_EQ(server->key, c.custom_used ? "CUSTOM KEY" : "server-key") << c.cert_file;
    // The case that succeeds has no expected error line and is left out of this check.
    if (!c.log.empty()) {
      EXPECT_EQ(capture.Count(c.log, base::log::Level::kError), 1u) << c.log;
    }
    // The file names are logged, never their contents.
    EXPECT_EQ(capture.Count("CUSTOM KEY"), 0u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tollgate::stavik::cert_requests_test
