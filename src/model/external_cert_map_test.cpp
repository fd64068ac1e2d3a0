/*
 * Exercises the lookup from a service to the certificate served for it: the service's attachment
 * names a certificate ID, and that ID finds a parsed key pair. The fixture puts two tables over
 * plain record stores and a directory over both tables, so a test writes through the tables and
 * then asks the directory. Certificates are told apart by the common name of their leaf. One test
 * calls the key pair parser directly, without the fixture.
 */
#include "model/external_cert_map.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>

#include "base/x509_testing.h"
#include "support/log_capture.h"

namespace tollgate::model {
namespace {

using base::testing::MakeTestPair;
using model::externalcert::Info;
using model::externalcert::RegisteredServiceAttachmentInfo;

ExternalcertInfoPtr certInfo(const std::string& id, const base::testing::TestPair& pair) {
  auto info = std::make_shared<Info>();
  info->ID = id;
  info->Certificate = pair.cert;
  info->PrivateKey = pair.key;
  return info;
}

ExternalcertAttachmentPtr attachment(const std::string& id, const std::string& service,
                                     const std::string& cert_id) {
  auto a = std::make_shared<RegisteredServiceAttachmentInfo>();
  a->ID = id;
  a->RegisteredServiceID = service;
  a->ExternalcertID = cert_id;
  return a;
}

// Reads the subject of the first chain element, the leaf. The certificate must be non-null with at
// least one element, since neither is checked. The zeroed buffer makes a subject without a common
// name come out as an empty string.
std::string commonName(const TLSCertificatePtr& cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert->chain.front().get()), NID_commonName, buf,
                            sizeof buf);
  return buf;
}

// Members are built from ones declared above them, so the stores must stay first and the directory
// last. GoogleTest makes a new fixture for each test, so no records carry over.
class ExternalCertTest : public ::testing::Test {
 protected:
  model::secpolicy::ExternalcertMapInfo cert_store_;
  model::secpolicy::ExternalcertRegisteredServiceAttachmentMapInfo attachment_store_;
  ExternalcertMapInfo certs_{cert_store_};
  ExternalcertAttachment attachments_{attachment_store_};
  ExtCertDir dir_{attachments_, certs_};
};

TEST(X509KeyPairTest, ParsesChainLeafFirstAndChecksKey) {
  auto leaf = MakeTestPair("leaf");
  auto ca = MakeTestPair("ca");
  auto pair = X509KeyPair(leaf.cert + ca.cert, leaf.key);
  ASSERT_TRUE(pair.has_value());
  ASSERT_EQ((*pair)->chain.size(), 2u);
  EXPECT_EQ(commonName(*pair), "leaf");

  // The ca key is well formed but belongs to another certificate, so this input gets as far as the
  // match check. The two junk inputs below already fail at the PEM search, and their messages name
  // the argument at fault.
  EXPECT_EQ(X509KeyPair(leaf.cert, ca.key).error().message(),
            "tls: private key does not match public key");
  EXPECT_EQ(X509KeyPair("junk", leaf.key).error().message(),
            "tls: failed to find any PEM data in certificate input");
  EXPECT_EQ(X509KeyPair(leaf.cert, "junk").error().message(),
            "tls: failed to find any PEM data in key input");
}

TEST_F(ExternalCertTest, MismatchedKeyIsNotStoredAndKeepsTheEarlierCertificate) {
  auto good = MakeTestPair("good");
  auto other = MakeTestPair("other");
  // The attachment goes in before its certificate exists; the pair must still resolve once both
  // are there.
  attachments_.Insert(attachment("a1", "svc", "c1"));
  certs_.Insert(certInfo("c1", good));

  testsupport::LogCapture capture;
  // The first insert tries to replace c1, the second to create c2, both with a certificate that
  // does not fit the key. Each must log one error, hence two lines, and leave the table as it was.
  certs_.Insert(certInfo("c1", {other.cert, good.key}));
  certs_.Insert(certInfo("c2", {other.cert, good.key}));
  const auto& lines = capture.Stop();

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, base::log::Level::kError);
  EXPECT_TRUE(lines[0].message.starts_with(
      "tls: private key does not match public key: info is &{ID:c1 OrgID: Domains:[] "
      "Certificate:-----BEGIN CERTIFICATE-----"))
      << lines[0].message;
  // The key prints as empty although the record holds one, so a logged record does not give it
  // away.
  EXPECT_NE(lines[0].message.find(" PrivateKey: CertificateExpiresAt:0 CreatedAt:0}"),
            std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.message.find("PRIVATE KEY"), std::string::npos);

  auto served = dir_.GetCert("svc");
  ASSERT_TRUE(served);
  EXPECT_EQ(commonName(served), "good");
  EXPECT_FALSE(certs_.GetCert("c2"));
  auto all = certs_.GetAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->Certificate, good.cert);
}

TEST_F(ExternalCertTest, GetCertFollowsTheServiceAttachment) {
  certs_.Insert(certInfo("c1", MakeTestPair("one")));
  attachments_.Insert(attachment("a1", "svc-ok", "c1"));
  attachments_.Insert(attachment("a2", "svc-no-cert", "missing"));

  EXPECT_EQ(commonName(dir_.GetCert("svc-ok")), "one");
  // An attachment whose certificate is unknown and a service without an attachment both give an
  // empty result.
  EXPECT_FALSE(dir_.GetCert("svc-no-cert"));
  EXPECT_FALSE(dir_.GetCert("unknown"));

  certs_.Delete("c1");
  certs_.Delete("never-there");
  EXPECT_FALSE(dir_.GetCert("svc-ok"));
  EXPECT_TRUE(certs_.GetAll().empty());
}

TEST_F(ExternalCertTest, DeletingAReplacedAttachmentKeepsTheServicesNewOne) {
  certs_.Insert(certInfo("c1", MakeTestPair("one")));
  certs_.Insert(certInfo("c2", MakeTestPair("two")));
  attachments_.Insert(attachment("a1", "svc", "c1"));
  attachments_.Insert(attachment("a2", "svc", "c2"));
  EXPECT_EQ(commonName(dir_.GetCert("svc")), "two");

  // By now a2 decides what svc serves. A delete that went by the service name alone would drop
  // a2's entry here.
  attachments_.Delete("a1");
  EXPECT_EQ(commonName(dir_.GetCert("svc")), "two");
  attachments_.Delete("a2");
  EXPECT_FALSE(attachments_.GetFromServiceID("svc"));
  EXPECT_TRUE(attachments_.GetAll().empty());
}

TEST_F(ExternalCertTest, AnAttachmentMovedToAnotherServiceLeavesTheFirst) {
  certs_.Insert(certInfo("c1", MakeTestPair("one")));
  attachments_.Insert(attachment("a1", "svc-a", "c1"));
  // The same attachment ID now names another service, so the entry for svc-a has to go, or it
  // would go on serving c1.
  attachments_.Insert(attachment("a1", "svc-b", "c1"));
  EXPECT_FALSE(dir_.GetCert("svc-a"));
  EXPECT_EQ(commonName(dir_.GetCert("svc-b")), "one");

  attachments_.Delete("a1");
  EXPECT_FALSE(dir_.GetCert("svc-b"));
}

TEST_F(ExternalCertTest, EndOfTransactionBringsTablesToTheSnapshot) {
  auto one = MakeTestPair("one");
  auto two = MakeTestPair("two");
  certs_.Insert(certInfo("c1", one));
  certs_.Insert(certInfo("c-gone", MakeTestPair("gone")));
  attachments_.Insert(attachment("a1", "svc", "c1"));

  // A record that fails keeps what its ID held; a new attachment takes the service over.
  EndTransactionExternalcertMap(certs_, {certInfo("c1", {one.cert, two.key}), certInfo("c2", two)});
  // The snapshot lacks a1, so a9 is the only attachment left, which the size check below confirms.
  EndTransactionExternalcertRegisteredServiceAttachmentMap(attachments_,
                                                           {attachment("a9", "svc", "c2")});
  // The snapshot's c1 joins one certificate with the other's key and is refused, so the earlier c1
  // stays. c-gone is not named in the snapshot at all and is deleted.
  EXPECT_EQ(commonName(certs_.GetCert("c1")), "one");
  EXPECT_FALSE(certs_.GetCert("c-gone"));
  EXPECT_EQ(commonName(dir_.GetCert("svc")), "two");
  EXPECT_EQ(attachments_.GetAll().size(), 1u);

  // An empty snapshot clears the table. The a9 attachment is still there, so svc loses its
  // certificate only because c2 is gone.
  EndTransactionExternalcertMap(certs_, {});
  EXPECT_TRUE(certs_.GetAll().empty());
  EXPECT_FALSE(certs_.GetCert("c1"));
  EXPECT_FALSE(dir_.GetCert("svc"));
}

}  // namespace
}  // namespace tollgate::model
