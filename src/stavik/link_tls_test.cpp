#include "stavik/link_tls.h"

#include <gtest/gtest.h>

namespace tollgate::stavik {
namespace {

using namespace std::chrono;

SysTime at(int y, unsigned m, unsigned d) { return sys_days(year{y} / month{m} / day{d}) + 12h; }

TEST(AddMonths, DaysOverflowIntoTheNextMonth) {
  EXPECT_EQ(AddMonths(at(2025, 11, 30), 3), at(2026, 3, 2));
  EXPECT_EQ(AddMonths(at(2024, 11, 30), 3), at(2025, 3, 2));
  EXPECT_EQ(AddMonths(at(2024, 1, 15), 3), at(2024, 4, 15));
}

TEST(DueForRenewal, LesserOfThreeMonthsAndAThirdOfTheLifetime) {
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

TEST(LinkTLS, UnusableInputsAreRefused) {
  EXPECT_FALSE(ReadFirstCert("no pem here")->found);
  EXPECT_FALSE(ReadFirstCert("-----BEGIN CERTIFICATE-----\nbm90\n-----END CERTIFICATE-----\n"));
  auto ctx = ClientTLSContext("x", "y", "z");
  ASSERT_FALSE(ctx);
  auto renewed = CheckRenewedCert("not a cert", "not a key", "");
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().message(), "renewed certificate does not parse");
}

}  // namespace
}  // namespace tollgate::stavik
