/*
 * Runs processCACertInfo against a recording CertServices and checks the exact order of calls it
 * makes, along with the state of the CSR and certificate maps. The fixture starts with two
 * containers, one certificate of each kind and one pending request of each kind, so that both
 * keeping and discarding can be observed. Each test picks its branch by the PEM it passes and the
 * one already stored in services_.ca_pem.
 */
#include "stavik/ca_cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/x509_testing.h"
#include "stavik/cert_services_testing.h"
#include "support/log_capture.h"

namespace tollgate::stavik {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::shared_ptr<const model::CACertInfo> ca(const std::string& pem) {
  auto c = std::make_shared<model::CACertInfo>();
  c->CACertPEM = pem;
  c->ClusterName = "cluster-1";
  return c;
}

class CACertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_.AddContainer("c1");
    services_.AddContainer("c2");
    auto cert = base::testing::MakeTestCert("x", {}, std::chrono::system_clock::now());
    certs_.AddClientContainer("c1", cert, "key");
    certs_.AddServerContainer("c2", cert, "key", "svc", "svc-name");
    ASSERT_TRUE(csrs_.AddClientCSR("c1", "client-csr", "k").has_value());
    ASSERT_TRUE(csrs_.AddServerCSR("c2", "svc", "svc-name", "server-csr", "k").has_value());
  }

  // Runs the coroutine on an io_context of its own; run() returns once no work is left, so
  // assertions after this call see the final state.
  void process(std::shared_ptr<const model::CACertInfo> info) {
    boost::asio::io_context io;
    base::Spawn(io.get_executor(), "test", processCACertInfo(std::move(info), services_, csrs_, certs_));
    io.run();
  }

  testing::RecordingServices services_;
  model::CSRMap csrs_;
  model::CertMap certs_;
};

// The expected list also fixes that Unidentified is assigned twice: once by role after its
// creation, then again as a member of the container list.
TEST_F(CACertTest, ANewCADiscardsEverythingAndRequestsAllAgain) {
  testsupport::LogCapture capture;
  process(ca("CA-1"));
  EXPECT_EQ(capture.Count("CCTRL new CA cert is different from the old CA cert"), 1u);

  EXPECT_THAT(services_.Whats(),
              ElementsAre("SendProxyCACert", "SetClusterName cluster-1", "SetCACertPEM",
                          "SendProxyDeleteAllCerts", "AssignRoles Unidentified false",
                          "DelContainerMDs Unidentified", "AssignServiceAndRoles Unidentified",
                          "DelContainerMDs c1", "AssignServiceAndRoles c1", "DelContainerMDs c2",
                          "AssignServiceAndRoles c2"));
  EXPECT_EQ(services_.ca_pem, "CA-1");
  EXPECT_THAT(certs_.DumpInfo().clients, IsEmpty());
  EXPECT_THAT(certs_.DumpInfo().servers, IsEmpty());
  EXPECT_TRUE(csrs_.Ready());
  EXPECT_THAT(csrs_.AllClientInfo().request_ids, IsEmpty());
  // SetUp used up 0 and 1, so an ID of 0 shows that the map was reset and not merely emptied.
  EXPECT_EQ(*csrs_.AddClientCSR("c9", "csr", "k"), "0");  // numbering starts over
}

// Client request 0 is expected ahead of server request 1, and both ahead of the service
// assignments.
TEST_F(CACertTest, TheSameCAReleasesWaitingRequestsOncePerLink) {
  services_.ca_pem = "CA-1";
  process(ca("CA-1"));
  EXPECT_TRUE(csrs_.Ready());
  EXPECT_THAT(services_.Whats(),
              ElementsAre("SendProxyCACert", "SetClusterName cluster-1", "SendCASignInfo 0",
                          "SendCASignInfo 1", "AssignService c1 true", "AssignService c2 true"));
  ASSERT_EQ(services_.sent.size(), 2u);
  EXPECT_EQ(services_.sent[0]->ReqPEM, "client-csr");
  EXPECT_EQ(services_.sent[1]->ReqPEM, "server-csr");
  EXPECT_THAT(certs_.DumpInfo().clients, ElementsAre("c1"));

  // Ready already: the proxy and the cluster name only.
  testsupport::LogCapture capture;
  process(ca("CA-1"));
  EXPECT_EQ(capture.Count("CCTRL new CA cert is the same as the old CA cert"), 1u);
  // Six calls from the first pass plus SendProxyCACert and SetClusterName from the second make
  // eight.
  EXPECT_EQ(services_.Whats().size(), 8u);
  EXPECT_EQ(services_.sent.size(), 2u);
}

TEST_F(CACertTest, NothingHappensWithoutACA) {
  process(nullptr);
  testsupport::LogCapture capture;
  process(ca(""));
  // The log line is written before the PEM is checked, so an empty CA is logged once although no
  // service is called.
  EXPECT_EQ(capture.Count("CCTRL received CA cert"), 1u);
  EXPECT_THAT(services_.Whats(), IsEmpty());
  EXPECT_FALSE(csrs_.Ready());
}

TEST_F(CACertTest, AnUnidentifiedContainerThatCannotBeMadeIsLoggedAndSkipped) {
  services_.fail_unidentified = true;
  testsupport::LogCapture capture;
  process(ca("CA-2"));
  EXPECT_EQ(capture.Count("failed to create Unidentified client container: no host addresses",
                          base::log::Level::kError),
            1u);
  auto whats = services_.Whats();
  EXPECT_EQ(std::count(whats.begin(), whats.end(), "AssignRoles Unidentified false"), 0);
  // The last container is still reached, so the failure did not cut the loop short.
  EXPECT_EQ(whats.back(), "AssignServiceAndRoles c2");
}

}  // namespace
}  // namespace tollgate::stavik
