/*
 * Checks the certificate helpers with fixed dates, a temporary directory and unusable text,
 * without needing a real certificate. The date tests pass in their own notion of now, so the
 * results do not depend on the day they run. The file test prepares an old pair with wide
 * permissions and then inspects contents, modes and a neighbouring file.
 */
#include "stavik/link_tls.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tollgate::stavik {
namespace {

using namespace std::chrono;

// Noon instead of midnight, so the month tests also show that the time of day is carried over.
SysTime at(int y, unsigned m, unsigned d) { return sys_days(year{y} / month{m} / day{d}) + 12h; }

TEST(AddMonths, DaysOverflowIntoTheNextMonth) {
  EXPECT_EQ(AddMonths(at(2025, 11, 30), 3), at(2026, 3, 2));
  EXPECT_EQ(AddMonths(at(2024, 11, 30), 3), at(2025, 3, 2));
  EXPECT_EQ(AddMonths(at(2024, 1, 15), 3), at(2024, 4, 15));
}

TEST(DueForRenewal, LesserOfThreeMonthsAndAThirdOfTheLifetime) {
  // From this date three months are 90 days. The first case has 120 days left and a third of its
  // year is about 121, so the third alone would call it due; the shorter limit decides against it.
  const SysTime now = at(2026, 1, 1);
  struct Case {
    const char* name;
    SysTime not_before;
    SysTime not_after;
    bool due;
  } cases[] = {
      // A one-year certificate is renewed in its last three months.
      {"year, 4 months left", at(2025, 5, 1), at(2026, 5, 1), false},
      {"year, 2 months left", at(2025, 3, 1), at(2026, 3, 1), true},
      // A 30-day certificate is renewed in its last 10 days, not at every connection.
      {"30 days, fresh", now - days(1), now + days(29), false},
      {"30 days, 9 left", now - days(21), now + days(9), true},
      {"expired", at(2025, 1, 1), now - days(1), true},
  };
  for (const auto& c : cases) {
    FirstCert cert{true, false, c.not_before, c.not_after};
    EXPECT_EQ(DueForRenewal(now, cert), c.due) << c.name;
  }
}

// A renewal leaves both files with mode 0600 whatever the old ones allowed, and writes nothing
// through what lies in the install directory already.
TEST(LinkTLS, RenewedPairIsAlways0600) {
  namespace fs = std::filesystem;
  std::string t = (fs::temp_directory_path() / "link_tls_test_XXXXXX").string();
  fs::path dir = ::mkdtemp(t.data());
  std::ofstream(dir / "tollgate.crt") << "old crt";
  std::ofstream(dir / "tollgate.key") << "old key";
  ::chmod((dir / "tollgate.crt").c_str(), 0666);
  ::chmod((dir / "tollgate.key").c_str(), 0644);
  // Where older versions put their temporary files.
  std::ofstream(dir / "elsewhere") << "untouched";
  // A link under a predictable temporary name: writing through it would change the file it points
  // to, which is checked below.
  fs::create_symlink(dir / "elsewhere", dir / "tollgate.key.new");

  ASSERT_TRUE(WriteCertAndKey(dir.string(), "new crt", "new key"));
  auto read = [](const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
  };
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask keeps the permission and special bits and drops the file type, which st_mode also
    // holds.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(read(dir / "tollgate.crt"), "new crt");
  EXPECT_EQ(read(dir / "tollgate.key"), "new key");
  EXPECT_EQ(mode(dir / "tollgate.crt"), 0600u);
  EXPECT_EQ(mode(dir / "tollgate.key"), 0600u);
  EXPECT_EQ(read(dir / "elsewhere"), "untouched");
  fs::remove_all(dir);
}

TEST(LinkTLS, UnusableInputsAreRefused) {
  EXPECT_FALSE(ReadFirstCert("no pem here")->found);
  // This block has both markers but no certificate inside, so an error is expected, not a result
  // with found unset.
  EXPECT_FALSE(ReadFirstCert("-----BEGIN CERTIFICATE-----\nbm90\n-----END CERTIFICATE-----\n"));
  auto ctx = ClientTLSContext("x", "y", "z");
  ASSERT_FALSE(ctx);
  // The certificate is parsed before the key and the roots are looked at, so its message is the
  // one expected although all three inputs are unusable.
  auto renewed = CheckRenewedCert("not a cert", "not a key", "");
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().message(), "renewed certificate does not parse");
}

}  // namespace
}  // namespace tollgate::stavik
