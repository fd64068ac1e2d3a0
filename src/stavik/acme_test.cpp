/*
 * Checks the challenge table's replacement, expiry and purge rules against a clock the tests set
 * by hand. The fixture's table reads now_ whenever it needs the time, so assigning now_ moves the
 * table's clock. Challenges are built with expiry times in whole seconds, to be read against the
 * starting time of 1000 s.
 */
#include "stavik/acme.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tollgate::stavik {
namespace {

using model::externalcert::Challenge;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// Whole seconds since the epoch, as the controller sends them in nanoseconds.
int64_t nanosAt(int64_t unix_sec) { return unix_sec * 1'000'000'000; }

// The ID and key authorisation are derived from the token, so an answer or a log line shows which
// challenge it came from.
std::shared_ptr<Challenge> challenge(const std::string& token, std::vector<std::string> domains,
                                     int64_t expires_unix_sec) {
  auto c = std::make_shared<Challenge>();
  c->ID = "ch-" + token;
  c->Token = token;
  c->KeyAuth = token + ".thumbprint";
  c->ChallengeExpiresAt = nanosAt(expires_unix_sec);
  c->Domains = std::move(domains);
  return c;
}

class AcmeTableTest : public ::testing::Test {
 protected:
  system_clock::time_point now_ = system_clock::time_point(1000s);
  // The lambda captures the fixture and not the time, so later changes to now_ are seen.
  AcmeChallengeHttp01MapInfo table_{[this] { return now_; }};
};

TEST_F(AcmeTableTest, LaterChallengeReplacesOnlyItsDomains) {
  table_.Insert(challenge("t1", {"a.example", "b.example"}, 2000));
  // The second challenge names b.example alone, so a.example must keep the answer from t1.
  table_.Insert(challenge("t2", {"b.example"}, 2000));

  auto a = table_.Get("a.example");
  EXPECT_EQ(a.path, "/.well-known/acme-challenge/t1");
  EXPECT_EQ(a.key_auth, "t1.thumbprint");
  EXPECT_FALSE(a.expired);
  EXPECT_EQ(table_.Get("b.example").path, "/.well-known/acme-challenge/t2");

  auto none = table_.Get("c.example");
  EXPECT_TRUE(none.path.empty());
  EXPECT_TRUE(none.key_auth.empty());
  EXPECT_FALSE(none.expired);
}

TEST_F(AcmeTableTest, ExpiredEntriesAreReportedThenPurged) {
  table_.Insert(challenge("t1", {"a.example"}, 1500));
  table_.Insert(challenge("t2", {"b.example"}, 3000));
  // 2000 s lies between the two expiries, 1500 and 3000. No insertion follows, so nothing has been
  // purged yet and Get can still report a.example as expired.
  now_ = system_clock::time_point(2000s);
  EXPECT_TRUE(table_.Get("a.example").expired);
  EXPECT_FALSE(table_.Get("b.example").expired);

  testsupport::LogCapture capture;
  table_.DeleteAllExpired();
  EXPECT_EQ(capture.Count("deleted expired challenge {challenge:&{ID:ch-t1 "), 1u);
  EXPECT_TRUE(table_.Get("a.example").path.empty());
  EXPECT_FALSE(table_.Get("b.example").path.empty());
}

TEST_F(AcmeTableTest, AChallengeAlreadyPastIsDroppedByItsOwnInsertion) {
  testsupport::LogCapture capture;
  // 999 s is before the clock's 1000 s, so the purge at the end of Insert removes the entry just
  // filed and logs the single line expected below.
  table_.Insert(challenge("old", {"a.example"}, 999));
  const auto& lines = capture.Stop();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.starts_with("deleted expired challenge "));
  EXPECT_TRUE(lines[0].message.ends_with(" for domain a.example"));
  EXPECT_TRUE(table_.Get("a.example").path.empty());
}

}  // namespace
}  // namespace tollgate::stavik
