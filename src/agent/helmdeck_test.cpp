/*
 * Exercises the configuration client, the on-disk copy of its result and the configuration checks,
 * without a network or real waiting. Script stands in for both transport and sleep: it hands out
 * prepared answers in order and records requests and pauses, which the tests then inspect. The
 * persistence test works in a real temporary directory, and the validation test passes in its own
 * resolver and profiling callback.
 */
#include "agent/helmdeck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agent/validate.h"
#include "base/json.h"

namespace tollgate::agent {
namespace {

using base::HttpRequest;
using base::HttpResponse;

// The client's callbacks capture this object's address, so a Script must stay in place and outlive
// the clients made from it.
struct Script {
  std::vector<base::Result<HttpResponse>> answers;
  std::vector<HttpRequest> seen;
  std::vector<double> slept_ms;

  HelmdeckClient Client(BackoffPolicy policy = {}) {
    return HelmdeckClient(
        [this](const HttpRequest& r) -> base::Result<HttpResponse> {
          seen.push_back(r);
          // The number of recorded requests picks the answer, so the first request gets
          // answers[0]. at() throws if a test makes more requests than it scripted.
          auto a = answers.at(seen.size() - 1);
          return a;
        },
        policy,
        [this](std::chrono::duration<double, std::milli> d) { slept_ms.push_back(d.count()); });
  }
};

HttpResponse answer(long status, std::string body) {
  return HttpResponse{status, {}, std::move(body)};
}

BaseConfig config() { return BaseConfig{"key-1", "https://helm.example", "tier a/b", "", ""}; }

TEST(HelmdeckTest, BackoffGrowsWithinItsWindowsAndEndsAfterFiveTries) {
  Script s;
  for (int i = 0; i < 5; ++i) s.answers.push_back(base::Fail("connection refused"));
  auto r = s.Client().DoWithBackoff(HttpRequest{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reached max retries (5) with error: connection refused");
  EXPECT_EQ(s.seen.size(), 5u);
  // Attempt i sleeps (2^i - 1) s give or take one second; a negative draw sleeps not at all.
  const double low[] = {-1000, 0, 2000, 6000, 14000};
  ASSERT_GE(s.slept_ms.size(), 4u);
  size_t k = 0;
  for (int i = 0; i < 5; ++i) {
    // Four pauses mean the first draw was negative and left no record. Skipping i = 0 without
    // advancing k keeps the later windows lined up with their pauses.
    if (i == 0 && s.slept_ms.size() == 4) continue;
    EXPECT_GE(s.slept_ms[k], std::max(0.0, low[i]));
    // For i = 2 the centre is 2^2 - 1 = 3 s, so the pause must lie in [2000, 4000) ms.
    EXPECT_LT(s.slept_ms[k], low[i] + 2000);
    ++k;
  }
}

TEST(HelmdeckTest, AnyHttpAnswerEndsTheTries) {
  Script s;
  // The transport failure is retried but the 401 is not, so two requests are expected although the
  // policy allows five tries.
  s.answers = {base::Fail("reset"), answer(401, "no")};
  auto r = s.Client(BackoffPolicy{5, std::chrono::milliseconds(0), std::chrono::milliseconds(0)})
               .DoWithBackoff(HttpRequest{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(s.seen.size(), 2u);
}

TEST(HelmdeckTest, FetchSendsTheBearerKeyToTheTiersPath) {
  Script s;
  s.answers = {
      answer(200, R"({"data":{"base":{"stavik_address":"a:1","site_address":"5.6.7.8"}}})")};
  BaseConfig c = config();
  auto got = RetrieveAccessTierLocalConfig(c, s.Client());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(s.seen[0].method, "GET");
  // The tier name "tier a/b" has to stay one path segment: its space becomes %20 and its slash
  // %2F, which would otherwise split the path.
  EXPECT_EQ(s.seen[0].url, "https://helm.example/api/v2/access_tier_facing/tier%20a%2Fb/config");
  EXPECT_THAT(s.seen[0].headers, ::testing::Contains(std::pair<std::string, std::string>(
                                     "Authorization", "Bearer key-1")));
  EXPECT_EQ(c.AccessTierPublicAddress, "5.6.7.8");
  // The answer has no logging section, so this value comes from the defaults.
  EXPECT_EQ(got->logging->log_num, 10);

  c.AccessTierPublicAddress = "9.9.9.9";
  // Emptying the record sends the script back to answers[0], so the second fetch sees the same
  // site_address, 5.6.7.8.
  s.seen.clear();
  ASSERT_TRUE(RetrieveAccessTierLocalConfig(c, s.Client()));
  EXPECT_EQ(c.AccessTierPublicAddress, "9.9.9.9");  // the local value wins
}

TEST(HelmdeckTest, FetchFailures) {
  Script s;
  s.answers = {answer(503, "busy"), answer(200, "not json"),
               answer(200, R"({"data":{"events":{"access_event_key_expiration":"9m"}}})")};
  BaseConfig c = config();
  // One client serves the three fetches, which therefore take the answers in order: a 503, a body
  // that is not JSON, and well-formed JSON with a key expiration that is refused.
  auto client = s.Client();
  EXPECT_EQ(RetrieveAccessTierLocalConfig(c, client).error().message(),
            "got failing status: 503, response: busy");
  EXPECT_FALSE(RetrieveAccessTierLocalConfig(c, client));
  EXPECT_FALSE(RetrieveAccessTierLocalConfig(c, client));
}

// An error page is logged with at most its first KiB, never cut inside a character.
TEST(HelmdeckTest, FailingStatusKeepsOneKiBOfTheBody) {
  // A body of exactly 1024 bytes is kept whole and gets no size note.
  EXPECT_EQ(FailingStatus(502, std::string(1024, 'x')).message(),
            "got failing status: 502, response: " + std::string(1024, 'x'));
  EXPECT_EQ(FailingStatus(502, std::string(5000, 'x')).message(),
            "got failing status: 502, response: " + std::string(1024, 'x') + "... (5000 bytes)");
  // The two-byte character sits at offsets 1023 and 1024, so a cut at 1024 would split it and the
  // text ends at 1023 instead. The note still counts the whole body: 1023 + 2 + 100 = 1125.
  std::string page = std::string(1023, 'a') + "\xc3\xa9" + std::string(100, 'b');
  EXPECT_EQ(FailingStatus(500, page).message(),
            "got failing status: 500, response: " + std::string(1023, 'a') + "... (1125 bytes)");

  Script s;
  s.answers = {answer(503, std::string(1 << 20, '<'))};
  BaseConfig c = config();
  EXPECT_EQ(RetrieveAccessTierLocalConfig(c, s.Client()).error().message().size(),
            std::string("got failing status: 503, response: ... (1048576 bytes)").size() + 1024);
}

TEST(HelmdeckTest, PersistWritesCompactJsonWithMode0600) {
  auto dir =
      std::filesystem::temp_directory_path() / ("persist_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / ".last_known_local_config";
  // An older file with a wider mode is already there, so the test shows that contents and
  // permissions are both replaced. The temporary stream closes at the end of this statement,
  // before the chmod.
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0644);
  auto rec = NewDefaultAccessLocalConfig();
  rec.spec = "s";
  ASSERT_TRUE(PersistAccessTierLocalConfig(dir.string(), rec));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, base::json::Marshal(rec));
  EXPECT_FALSE(PersistAccessTierLocalConfig((dir / "missing").string(), rec));
  std::filesystem::remove_all(dir);
}

TEST(ValidateTest, StavikAddressLevelsAndTransparency) {
  auto base_config = [](std::string addr) {
    auto c = NewProcessLocalConfig();
    *c.base->stavik_address = std::move(addr);
    return c;
  };
  Resolver resolve = [](const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "stavik.test") return std::vector<std::string>{"10.1.1.1", "10.1.1.2"};
    return base::Fail("no such host");
  };
  StavikInfo info;
  int profiling_started = 0;
  auto start = [&] { ++profiling_started; };

  auto c = base_config("10.0.0.5:8443");
  ASSERT_TRUE(validateConfig(c, info, resolve, start));
  EXPECT_EQ(info.ResolvedIP(), std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(info.Port(), 8443u);
  EXPECT_FALSE(c.debugging->address_transparency);
  EXPECT_EQ(profiling_started, 1);

  // The port is 2^64 - 1, the largest value an unsigned 64-bit integer holds.
  c = base_config("stavik.test:18446744073709551615");
  // With profiling off the start callback must not run again, so the counter stays at 1.
  c.debugging->mem_profile = false;
  ASSERT_TRUE(validateConfig(c, info, resolve, start));
  EXPECT_EQ(info.ResolvedIP(), (std::vector<std::string>{"10.1.1.1", "10.1.1.2"}));
  EXPECT_EQ(info.Port(), 18446744073709551615u);
  EXPECT_EQ(profiling_started, 1);

  // The check before caching refuses the same records with the same words, except where only
  // the host's resolver can tell.
  EXPECT_TRUE(CheckAccessTierLocalConfig(base_config("stavik.test:8443")));
  struct Bad {
    std::string addr;
    std::string console;
    std::string message;
    bool refused_before_caching = true;
  } bad[] = {
      {"10.0.0.5", "ERR",
       "invalid format for Stavik address=10.0.0.5, correct format is 'ip_addr:port'"},
      {":1", "ERR", "invalid format for Stavik address=:1, correct format is 'ip_addr:port'"},
      {"::1:1", "ERR", "invalid format for Stavik address=::1:1, correct format is 'ip_addr:port'"},
      {"gone.test:1", "ERR", "failed to resolve address gone.test", false},
      {"1.2.3.4:-1", "ERR", "invalid Stavik port number -1"},
      {"1.2.3.4:1", "err", "invalid console log level err"},
  };
  for (const auto& b : bad) {
    auto cfg = base_config(b.addr);
    cfg.logging->console_log_level = b.console;
    auto checked = CheckAccessTierLocalConfig(cfg);
    // The unresolvable host passes here, because this check is given no resolver, and fails in
    // validateConfig below.
    EXPECT_EQ(checked.has_value(), !b.refused_before_caching) << b.addr;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), b.message);
    }
    auto st = validateConfig(cfg, info, resolve, start);
    ASSERT_FALSE(st) << b.addr;
    EXPECT_EQ(st.error().message(), b.message);
  }
}

}  // namespace
}  // namespace tollgate::agent
