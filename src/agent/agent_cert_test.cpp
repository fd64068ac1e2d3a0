#include "agent/agent_cert.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

namespace tollgate::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kRoot = "-----BEGIN CERTIFICATE-----\nROOT\n-----END CERTIFICATE-----\n";
const std::string kInter = "-----BEGIN CERTIFICATE-----\nINTER\n-----END CERTIFICATE-----\n";
const std::string kIssued = "-----BEGIN CERTIFICATE-----\nISSUED\n-----END CERTIFICATE-----\n";

std::string B64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Reply(const std::string& root, const std::string& inter, const std::string& issued) {
  return nlohmann::json{{"request_id", "r-1"},
                        {"error_code", 0},
                        {"error_description", ""},
                        {"data",
                         {{"cluster_name", "c"},
                          {"root_ca_certs", B64(root)},
                          {"intermediate_ca_certs", B64(inter)},
                          {"issued_cert", B64(issued)}}}}
      .dump();
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// An install directory and a Helmdeck that answers from a script and records what it got.
class AgentCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent_cert_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_.HelmdeckURL = "https://helmdeck.test";
    cfg_.AccessTierName = "tier-1";
    cfg_.APIKey = "secret-key";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Answers every request with this status and body; a status of 0 is a transport error.
  void Answer(long status, std::string body) {
    status_ = status;
    body_ = std::move(body);
  }

  base::Status Retrieve(base::keypair::KeyKind kind = base::keypair::KeyKind::kEcdsaP256) {
    HelmdeckClient client(
        [this](const base::HttpRequest& req) -> base::Result<base::HttpResponse> {
          std::lock_guard lock(mu_);
          requests_.push_back(req);
          if (status_ == 0) return base::Fail("Post \"" + req.url + "\": connection refused");
          return base::HttpResponse{status_, {}, body_};
        },
        BackoffPolicy{5, std::chrono::milliseconds(0), std::chrono::milliseconds(0)}, [](auto) {});
    return RetrieveCertFromRESTAPI(cfg_, dir_.string(), client, kind);
  }

  fs::path dir_;
  BaseConfig cfg_;
  std::mutex mu_;
  std::vector<base::HttpRequest> requests_;
  long status_ = 200;
  std::string body_;
};

TEST_F(AgentCertTest, SendsTheRequestAndWritesTheThreeFiles) {
  Answer(200, Reply(kRoot, kInter, kIssued));
  ASSERT_TRUE(Retrieve()) << "retrieve failed";

  ASSERT_EQ(requests_.size(), 1u);
  const base::HttpRequest& req = requests_[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://helmdeck.test/api/v2/access_tier_facing/tier-1/cert_request");
  EXPECT_THAT(req.headers, ::testing::Contains(std::pair<std::string, std::string>(
                               "Authorization", "Bearer secret-key")));

  auto body = nlohmann::ordered_json::parse(req.body);
  ASSERT_EQ(body.size(), 1u);
  const auto& csr = body.at("csr");
  std::vector<std::string> keys;
  for (const auto& [k, v] : csr.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("ID", "Profile", "ReqPEM", "CertPEM"));
  EXPECT_TRUE(std::regex_match(
      csr["ID"].get<std::string>(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << csr["ID"];
  EXPECT_EQ(csr["Profile"], "default");
  EXPECT_EQ(csr["CertPEM"], "");
  std::string req_pem = csr["ReqPEM"];
  EXPECT_THAT(req_pem, StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_THAT(req.body, Not(HasSubstr("PRIVATE KEY")));

  EXPECT_EQ(ReadFile(dir_ / "cacert.crt"), kRoot + "\n" + kInter);
  EXPECT_EQ(ReadFile(dir_ / "tollgate.crt"), kIssued);
  std::string key = ReadFile(dir_ / "tollgate.key");
  EXPECT_THAT(key, StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  for (const char* name : {"cacert.crt", "tollgate.crt", "tollgate.key"}) {
    EXPECT_EQ(ModeOf(dir_ / name), 0600u) << name;
  }
  EXPECT_THAT(Listing(dir_), ElementsAre("cacert.crt", "tollgate.crt", "tollgate.key"));

  // The key on disk is the one that signed the request that was sent.
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO* rb = BIO_new_mem_buf(req_pem.data(), static_cast<int>(req_pem.size()));
  X509_REQ* x = PEM_read_bio_X509_REQ(rb, nullptr, nullptr, nullptr);
  ASSERT_TRUE(pkey != nullptr && x != nullptr);
  EXPECT_EQ(X509_REQ_verify(x, pkey), 1);
  X509_REQ_free(x);
  EVP_PKEY_free(pkey);
  BIO_free(rb);
  BIO_free(kb);

  EXPECT_TRUE(AllFilesPresentNonEmpty(dir_.string(), AgentCertFiles()));
}

TEST_F(AgentCertTest, RSASwitchGivesAnRSAKey) {
  Answer(200, Reply(kRoot, kInter, kIssued));
  ASSERT_TRUE(Retrieve(base::keypair::KeyKind::kRsa));
  EXPECT_THAT(ReadFile(dir_ / "tollgate.key"), StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
}

TEST_F(AgentCertTest, AcceptedRepliesAndTheBundleTheyGive) {
  struct Case {
    std::string name;
    long status;
    std::string body;
    std::string cacert;
    std::string cert;
  };
  const std::string nul(2, '\0');
  const std::vector<Case> cases = {
      {"created", 201, Reply(kRoot, kInter, kIssued), kRoot + "\n" + kInter, kIssued},
      {"no roots", 200, Reply("", kInter, kIssued), "\n" + kInter, kIssued},
      {"no intermediates", 200, Reply(kRoot, "", kIssued), kRoot + "\n", kIssued},
      {"zero bytes at the ends", 200, Reply(nul + kRoot + nul, nul + kInter, kIssued + nul),
       kRoot + "\n" + kInter, kIssued},
      {"null roots", 200,
       R"({"data":{"root_ca_certs":null,"intermediate_ca_certs":")" + B64(kInter) +
           R"(","issued_cert":")" + B64(kIssued) + R"("}})",
       "\n" + kInter, kIssued},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Answer(c.status, c.body);
    auto st = Retrieve();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(ReadFile(dir_ / "cacert.crt"), c.cacert);
    EXPECT_EQ(ReadFile(dir_ / "tollgate.crt"), c.cert);
  }
}

TEST_F(AgentCertTest, RefusedRepliesWriteNothing) {
  struct Case {
    long status;
    std::string body;
    std::string error;
    size_t tries;
  };
  const std::vector<Case> cases = {
      {401, "invalid api key", "got failing status: 401, response: invalid api key", 1},
      {500, "", "got failing status: 500, response: ", 1},
      {503, std::string(3000, '<'),
       "got failing status: 503, response: " + std::string(1024, '<') + "... (3000 bytes)", 1},
      {200, R"({"data":)", "unexpected end of JSON input", 1},
      {200, Reply("", "", kIssued), "empty CA cert", 1},
      {200, Reply(kRoot, kInter, ""), "empty issued cert", 1},
      {200, Reply(kRoot, kInter, std::string(3, '\0')), "empty issued cert", 1},
      {200, R"({"data":{"root_ca_certs":")" + B64(kRoot) + R"("}})", "empty issued cert", 1},
      {0, "",
       "reached max retries (5) with error: Post "
       "\"https://helmdeck.test/api/v2/access_tier_facing/tier-1/cert_request\": connection "
       "refused",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    requests_.clear();
    Answer(c.status, c.body);
    auto st = Retrieve();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(requests_.size(), c.tries);
    EXPECT_TRUE(Listing(dir_).empty());
  }
}

// Replaced files end with mode 0600 whatever the old ones allowed: a CA bundle others could write
// would let them replace the link's trust anchor.
TEST_F(AgentCertTest, ReplacedFilesAreAlways0600) {
  const std::pair<const char*, mode_t> old_modes[] = {
      {"cacert.crt", 0666}, {"tollgate.crt", 0644}, {"tollgate.key", 0640}};
  for (auto [name, mode] : old_modes) {
    std::ofstream(dir_ / name) << "old";
    ::chmod((dir_ / name).c_str(), mode);
  }
  Answer(200, Reply(kRoot, kInter, kIssued));
  ASSERT_TRUE(Retrieve());
  for (auto [name, mode] : old_modes) EXPECT_EQ(ModeOf(dir_ / name), 0600u) << name;
  EXPECT_EQ(ReadFile(dir_ / "tollgate.crt"), kIssued);
  EXPECT_THAT(Listing(dir_), ElementsAre("cacert.crt", "tollgate.crt", "tollgate.key"));
}

TEST_F(AgentCertTest, WriteErrorStopsAndKeepsWhatWasWritten) {
  // A non-empty directory where the key should go: its rename fails.
  fs::create_directories(dir_ / "tollgate.key" / "inside");
  Answer(200, Reply(kRoot, kInter, kIssued));
  auto st = Retrieve();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("rename " + (dir_ / "tollgate.key").string()));
  EXPECT_EQ(ReadFile(dir_ / "cacert.crt"), kRoot + "\n" + kInter);
  EXPECT_EQ(ReadFile(dir_ / "tollgate.crt"), kIssued);
  // No half-written key lies about.
  EXPECT_THAT(Listing(dir_), ElementsAre("cacert.crt", "tollgate.crt", "tollgate.key"));
}

TEST_F(AgentCertTest, AllFilesPresentNonEmpty) {
  const std::vector<std::string> names = AgentCertFiles();
  EXPECT_THAT(names, ElementsAre("cacert.crt", "tollgate.crt", "tollgate.key"));
  EXPECT_TRUE(AllFilesPresentNonEmpty(dir_.string(), {}));
  EXPECT_FALSE(AllFilesPresentNonEmpty(dir_.string(), names));
  for (const auto& n : names) std::ofstream(dir_ / n) << "x";
  EXPECT_TRUE(AllFilesPresentNonEmpty(dir_.string(), names));
  EXPECT_TRUE(AllFilesPresentNonEmpty(dir_.string() + "/", names));
  std::ofstream(dir_ / "tollgate.key", std::ios::trunc);  // present but empty
  EXPECT_FALSE(AllFilesPresentNonEmpty(dir_.string(), names));
  fs::remove(dir_ / "tollgate.key");
  EXPECT_FALSE(AllFilesPresentNonEmpty(dir_.string(), names));
  EXPECT_FALSE(AllFilesPresentNonEmpty((dir_ / "nowhere").string(), {"cacert.crt"}));
}

}  // namespace
}  // namespace tollgate::agent
