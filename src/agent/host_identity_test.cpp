/*
 * Runs the identity functions against real files in a temporary directory, without replacing any
 * system call. The fixture empties that directory before each test, and its helpers read or plant
 * the identity file directly, so a test can compare what was returned with what is on disk. The
 * host name is passed in as an argument, which keeps the results independent of the machine.
 */
#include "agent/host_identity.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tollgate::agent {
namespace {

namespace fs = std::filesystem;

// The process id in the directory name keeps test processes running at the same time apart.
class HostIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("host_identity_{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Dir() const { return dir_.string(); }
  std::string Saved() const {
    std::ifstream in(dir_ / ".tollgate_host");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the code under test reads it.
  void Save(const std::string& content) const { std::ofstream(dir_ / ".tollgate_host") << content; }

  fs::path dir_;
};

// Pattern of an identity for the host: name, dash, canonical version 4 UUID.
bool IsIdentityOf(const std::string& id, const std::string& host) {
  static const std::regex uuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The prefix test must come first: it guarantees that the id is longer than the host name, so
  // substr cannot throw.
  return id.starts_with(host + "-") && std::regex_match(id.substr(host.size() + 1), uuid);
}

TEST_F(HostIdentityTest, FirstStartCreatesAPrivateIdentityThatRestartsKeep) {
  testsupport::LogCapture logs;
  auto first = GenerateHostUUID(Dir(), "web1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(IsIdentityOf(*first, "web1")) << *first;
  EXPECT_EQ(Saved(), *first);  // no line feed
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / ".tollgate_host").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(testsupport::LogCapture::Has(logs.Lines(), "INFO saved .tollgate_host to " + Dir()));

  auto again = GenerateHostUUID(Dir(), "web1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

TEST_F(HostIdentityTest, AnIdentityThatIsNotThisHostsIsReplaced) {
  auto web1 = GenerateHostUUID(Dir(), "web1");
  ASSERT_TRUE(web1);
  auto web2 = GenerateHostUUID(Dir(), "web2");
  ASSERT_TRUE(web2);
  EXPECT_TRUE(IsIdentityOf(*web2, "web2"));
  // Five characters cover "web1-" and "web2-", so only the random parts are compared.
  EXPECT_NE(web2->substr(5), web1->substr(5));
  EXPECT_EQ(Saved(), *web2);

  // An identity for "web1" has 41 characters; these have 4, 0 and 14, so each is replaced.
  for (const std::string bad : {"web1", "", "web1-too-short"}) {
    Save(bad);
    auto id = GenerateHostUUID(Dir(), "web1");
    ASSERT_TRUE(id);
    EXPECT_TRUE(IsIdentityOf(*id, "web1")) << bad;
  }
}

TEST_F(HostIdentityTest, SurroundingBlanksAreIgnoredAndTheUUIDPartIsNotChecked) {
  // 5 + 36 gives the expected 41 characters, although no 'z' can occur in a real UUID.
  std::string kept = "web1-" + std::string(36, 'z');
  Save("  " + kept + "\n");
  auto id = GenerateHostUUID(Dir(), "web1");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, kept);
}

TEST_F(HostIdentityTest, UnreadableOrUnwritableFilesAreErrors) {
  // The path exists, so no new identity is made; reading a directory fails and that error is
  // returned.
  fs::create_directories(dir_ / ".tollgate_host");  // a directory cannot be read as the file
  EXPECT_FALSE(GenerateHostUUID(Dir(), "web1"));
  // Here the file counts as missing, so a new identity is made, and saving it fails because its
  // directory does not exist.
  auto missing = GenerateHostUUID((dir_ / "no" / "such").string(), "web1");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("such file"), std::string::npos)
      << missing.error().message();
}

TEST_F(HostIdentityTest, DecoratedUUIDsAndMissingFiles) {
  auto a = NewDecoratedUUID("-", {"a", "b"});
  ASSERT_TRUE(a);
  EXPECT_TRUE(IsIdentityOf(*a, "a-b"));
  EXPECT_NE(*a, *NewDecoratedUUID("-", {"a", "b"}));

  Save("x");
  EXPECT_FALSE(AnyFilesMissing(Dir(), {".tollgate_host"}));
  EXPECT_TRUE(AnyFilesMissing(Dir(), {".tollgate_host", "other"}));

  ASSERT_TRUE(PersistConfigFile(Dir(), {{"one", "1"}, {"two", "2"}}));
  EXPECT_FALSE(AnyFilesMissing(Dir(), {"one", "two"}));
}

}  // namespace
}  // namespace tollgate::agent
