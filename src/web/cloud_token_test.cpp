#include "web/cloud_token.h"

#include <gtest/gtest.h>

#include "web/jwt_testing.h"

namespace tollgate::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

int64_t unixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TEST(CloudIDToken, SignatureAlgorithmAndTimes) {
  auto rsa = testing::RSAKey();
  auto ec = testing::ECKey();
  auto stranger = testing::RSAKey();
  model::service::JWKSet set;
  {
    nlohmann::json jwks = {
        {"keys", {testing::PublicJWK(rsa.get(), "r1"), testing::PublicJWK(ec.get(), "e1")}}};
    auto parsed = model::service::ParseJWKSet(jwks.dump());
    ASSERT_TRUE(parsed) << parsed.error().message();
    set = *parsed;
  }
  const auto now = Clock::now();
  const nlohmann::json good = {{"iss", "https://accounts.cloud"},
                               {"aud", "svc"},
                               {"sub", "42"},
                               {"email", "bot@cloud"},
                               {"iat", unixSeconds(now) - 60},
                               {"exp", unixSeconds(now) + 600}};
  auto with = [&](nlohmann::json patch) {
    nlohmann::json c = good;
    c.merge_patch(patch);
    return c;
  };
  struct Case {
    const char* name;
    std::string token;
    std::string audience;
    bool ok;
  } cases[] = {
      {"RS256", testing::SignedToken(rsa.get(), "RS256", "r1", good), "", true},
      {"ES256", testing::SignedToken(ec.get(), "ES256", "e1", good), "", true},
      {"audience asked and given", testing::SignedToken(rsa.get(), "RS256", "r1", good), "svc",
       true},
      {"audience asked, another given", testing::SignedToken(rsa.get(), "RS256", "r1", good),
       "other", false},
      {"signed by another key", testing::SignedToken(stranger.get(), "RS256", "r1", good), "",
       false},
      {"unknown key", testing::SignedToken(stranger.get(), "RS256", "r9", good), "", false},
      {"expired",
       testing::SignedToken(rsa.get(), "RS256", "r1", with({{"exp", unixSeconds(now) - 1}})), "",
       false},
      {"no expiry", testing::SignedToken(rsa.get(), "RS256", "r1", with({{"exp", nullptr}})), "",
       false},
      {"issued in the future",
       testing::SignedToken(rsa.get(), "RS256", "r1", with({{"iat", unixSeconds(now) + 600}})), "",
       false},
      {"not yet valid",
       testing::SignedToken(rsa.get(), "RS256", "r1", with({{"nbf", unixSeconds(now) + 600}})), "",
       false},
      {"algorithm none",
       "eyJhbGciOiJub25lIn0." + model::service::Base64URLEncode(good.dump()) + ".", "", false},
  };
  for (const auto& c : cases) {
    auto got = CloudKeysValidator::Check(c.token, set, c.audience, now);
    EXPECT_EQ(got.has_value(), c.ok)
        << c.name << ": " << (got ? std::string() : got.error().message());
    if (got) {
      EXPECT_EQ(got->Issuer, "https://accounts.cloud") << c.name;
      EXPECT_EQ(got->Audience, "svc") << c.name;
      EXPECT_EQ(got->Subject, "42") << c.name;
      EXPECT_EQ(got->Claims.value("email", ""), "bot@cloud") << c.name;
    }
  }
}

}  // namespace
}  // namespace tollgate::web
