#include "base/keypair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/exec.h"
#include "base/x509_testing.h"

namespace tollgate::base::keypair {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A file that goes away with the test.
class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    char tmpl[] = "/tmp/keypair_test.XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    std::ofstream(path_) << contents;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

base::CommandOutput RunOpenSSL(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  base::ProcessRunner runner;
  auto out = runner.Run(base::Command(args, std::chrono::seconds(30)));
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out ? *out : base::CommandOutput{-1, ""};
}

// What openssl makes of a request: its text dump after a successful self-signature check.
std::string VerifiedRequestText(const std::string& csr_pem) {
  TempFile f(csr_pem);
  auto out = RunOpenSSL({"req", "-in", f.path(), "-verify", "-text", "-noout"});
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_THAT(out.output, HasSubstr("verify OK"));
  return out.output;
}

// The public key of a private key and of a request, to show they belong together.
std::string PublicKeyOfKey(const std::string& key_pem) {
  TempFile f(key_pem);
  auto out = RunOpenSSL({"pkey", "-in", f.path(), "-pubout"});
  EXPECT_EQ(out.exit_code, 0) << "openssl could not read the key";
  return out.output;
}
std::string PublicKeyOfRequest(const std::string& csr_pem) {
  TempFile f(csr_pem);
  auto out = RunOpenSSL({"req", "-in", f.path(), "-pubkey", "-noout"});
  EXPECT_EQ(out.exit_code, 0) << out.output;
  return out.output;
}

int CountOf(const std::string& text, const std::string& word) {
  int n = 0;
  for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) ++n;
  return n;
}

struct KindCase {
  KeyKind kind;
  std::string key_label;
  std::vector<std::string> request_shows;
};

class KeyKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(KeyKindTest, AgentRequestVerifiesWithTheKindsKeyAndSignature) {
  const KindCase& c = GetParam();
  auto made = ClientTollgate(c.kind);
  ASSERT_TRUE(made.has_value()) << made.error().message();

  EXPECT_TRUE(made->csr.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_EQ(CountOf(made->csr, "-----BEGIN"), 1);
  EXPECT_TRUE(made->key.starts_with("-----BEGIN " + c.key_label + "-----\n")) << c.key_label;
  EXPECT_EQ(CountOf(made->key, "-----BEGIN"), 1);

  std::string text = VerifiedRequestText(made->csr);
  EXPECT_THAT(text, HasSubstr("Subject: C = US, ST = California, L = Oakland, O = VoreviVov, "
                              "OU = , CN = Orwick Tollgate\n"));
  EXPECT_THAT(text, Not(HasSubstr("Subject Alternative Name")));
  for (const auto& want : c.request_shows) EXPECT_THAT(text, HasSubstr(want));

  EXPECT_EQ(PublicKeyOfKey(made->key), PublicKeyOfRequest(made->csr));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KeyKindTest,
    ::testing::Values(KindCase{KeyKind::kEcdsaP256,
                               "EC PRIVATE KEY",
                               {"Public Key Algorithm: id-ecPublicKey", "NIST CURVE: P-256",
                                "Signature Algorithm: ecdsa-with-SHA256"}},
                      KindCase{KeyKind::kRsa,
                               "RSA PRIVATE KEY",
                               {"Public Key Algorithm: rsaEncryption", "Public-Key: (2048 bit)",
                                "Signature Algorithm: sha256WithRSAEncryption"}}),
    [](const auto& info) { return info.param.kind == KeyKind::kRsa ? "Rsa" : "EcdsaP256"; });

TEST(KeyPairTest, ClientRequestCarriesUnitsAndRoleNames) {
  auto made = Client("c0ffee", {"web-1", "host_a"}, {"3.admin", "1.viewer"});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  std::string text = VerifiedRequestText(made->csr);
  // Several units share one RDN, as the signing authority's side writes them.
  EXPECT_THAT(text, HasSubstr("Subject: C = US, ST = California, L = Oakland, O = VoreviVov, "
                              "OU = web-1 + OU = host_a, CN = Orwick Client c0ffee\n"));
  EXPECT_THAT(text, HasSubstr("DNS:3.admin, DNS:1.viewer"));
  EXPECT_THAT(text, HasSubstr("ecdsa-with-SHA256"));
}

TEST(KeyPairTest, ClientWithoutUnitsKeepsOneEmptyUnit) {
  auto made = Client("c0ffee", {}, {});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  std::string text = VerifiedRequestText(made->csr);
  EXPECT_THAT(text, HasSubstr("O = VoreviVov, OU = , CN = Orwick Client c0ffee\n"));
  EXPECT_THAT(text, Not(HasSubstr("Subject Alternative Name")));
}

TEST(KeyPairTest, ServerRequestReplacesOnlyTheGivenLists) {
  auto full =
      Server("billing", {"c0ffee"}, {"OrwickService", "billing.internal"}, {"10.1.2.3", "fd00::7"});
  ASSERT_TRUE(full.has_value()) << full.error().message();
  std::string text = VerifiedRequestText(full->csr);
  EXPECT_THAT(text, HasSubstr("Subject: C = US, ST = California, L = Oakland, O = VoreviVov, "
                              "OU = c0ffee, CN = billing\n"));
  EXPECT_THAT(text, HasSubstr("DNS:OrwickService, DNS:billing.internal, IP Address:10.1.2.3, "
                              "IP Address:FD00:0:0:0:0:0:0:7"));

  auto bare = Server("vpn-server", {}, {}, {});
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  text = VerifiedRequestText(bare->csr);
  EXPECT_THAT(text, HasSubstr("O = VoreviVov, OU = Security, CN = vpn-server\n"));
  EXPECT_THAT(text, Not(HasSubstr("Subject Alternative Name")));
}

TEST(KeyPairTest, EmptyNamesAreRefused) {
  auto client = Client("", {"u"}, {"1.r"});
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(), "empty CN");
  auto server = Server("", {"u"}, {"d"}, {});
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().message(), "empty name");
  auto bad_ip = Server("svc", {}, {}, {"not-an-ip"});
  ASSERT_FALSE(bad_ip.has_value());
}

TEST(KeyPairTest, EveryRequestHasItsOwnKey) {
  auto a = ClientTollgate();
  auto b = ClientTollgate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->key, b->key);
  EXPECT_NE(a->csr, b->csr);
}

TEST(KeyPairTest, SwitchSelectsRSAForDefaultCalls) {
  EXPECT_EQ(CurrentKeyKind(), KeyKind::kEcdsaP256);
  SetUseRSA(true);
  auto made = Client("c0ffee", {}, {});
  SetUseRSA(false);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->key.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
}

TEST(CertPrettyTest, ShowsNameDNSNamesAndNotBefore) {
  auto not_before = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(7);
  std::string pem = testing::MakeTestCert("Orwick Client c0ffee", {"1.admin", "2.dev"}, not_before);
  std::string text = CertPretty(pem);
  EXPECT_EQ(text,
            "CommonName (string): Orwick Client c0ffee\n"
            "DNSNames ([]string): [1.admin 2.dev]\n"
            "NotBefore (time.Time): 2024-03-05 07:00:00 +0000 UTC\n");
  EXPECT_EQ(CertNotBefore(pem), not_before);

  auto key = ClientTollgate();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(CertPretty(key->key), "");
  EXPECT_EQ(CertPretty(key->csr), "");
  EXPECT_EQ(CertPretty("no pem here"), "");
  EXPECT_EQ(CertNotBefore(key->key), std::nullopt);
}

}  // namespace
}  // namespace tollgate::base::keypair
