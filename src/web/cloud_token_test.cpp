#include "web/cloud_token.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

#include "base/queue.h"
#include "web/jwt_testing.h"

namespace tollgate::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
namespace asio = boost::asio;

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

// The cloud provider's key service as the test scripts it: each download takes the next answer
// (the published set, or a failure when there is none) and, while `gate` is set, waits until the
// test lets it go.
struct CloudKeyService {
  model::service::JWKSet published;
  std::vector<bool> up;  // by download; missing: up
  size_t asked = 0;
  base::Queue<bool>* gate = nullptr;

  base::Task<base::Result<model::service::JWKSet>> Download(std::string url) {
    EXPECT_EQ(url, "https://keys.cloud/certs");
    const size_t n = asked++;
    if (gate != nullptr) (void)co_await gate->Receive();
    if (n < up.size() && !up[n])
      co_return base::Fail("cloud ID-token keys gave HTTP status code 503");
    co_return published;
  }
};

struct CloudBed {
  explicit CloudBed(CloudKeyService& service) {
    nlohmann::json jwks = {{"keys", {testing::PublicJWK(key.get(), "r1")}}};
    service.published = *model::service::ParseJWKSet(jwks.dump());
    CloudKeysOptions o;
    o.keysURL = "https://keys.cloud/certs";
    o.clock = &clock;
    o.download = [&service](std::string url) { return service.Download(std::move(url)); };
    validator.emplace(std::move(o));
  }
  std::string token(const std::string& kid, bool forged = false) {
    const auto now = unixSeconds(Clock::now());
    const nlohmann::json claims = {{"iss", "https://accounts.cloud"},
                                   {"sub", "42"},
                                   {"iat", now - 60},
                                   {"exp", now + 3 * 3600}};
    return testing::SignedToken(forged ? stranger.get() : key.get(), "RS256", kid, claims);
  }
  // Starts one presentation; its outcome lands in `out` ("ok" or the error's text).
  void present(std::string t, std::string& out) {
    asio::co_spawn(
        io,
        [this, t = std::move(t), &out]() -> base::Task<void> {
          auto got = co_await validator->Validate(t, "");
          out = got ? "ok" : got.error().message();
        },
        asio::detached);
  }
  std::string Validate(std::string t) {
    std::string out;
    present(std::move(t), out);
    io.restart();
    io.run();
    return out;
  }

  testing::Key key = testing::RSAKey();
  testing::Key stranger = testing::RSAKey();
  asio::io_context io;
  base::ManualClock clock;
  std::optional<CloudKeysValidator> validator;
};

// Tokens that arrive together share one download, whatever key IDs they name, and a failed
// download answers the tokens behind it: forged tokens in a loop cost the key service no more.
TEST(CloudIDTokenKeys, TokensArrivingTogetherShareOneDownload) {
  for (bool up : {true, false}) {
    SCOPED_TRACE(up ? "keys served" : "key service failing");
    base::Queue<bool> gate{0};
    CloudKeyService service{{}, {up}, 0, &gate};
    CloudBed bed(service);
    std::vector<std::string> got(40);
    for (size_t i = 0; i < got.size(); ++i) {
      // Every other one forged, under a key ID nobody published.
      bed.present(i % 2 ? bed.token("forged-" + std::to_string(i), true) : bed.token("r1"), got[i]);
    }
    bed.io.poll();
    EXPECT_EQ(service.asked, 1u);
    gate.Close();
    bed.io.restart();
    bed.io.run();
    for (size_t i = 0; i < got.size(); ++i) {
      if (!up) {
        EXPECT_EQ(got[i], "cloud ID-token keys gave HTTP status code 503") << i;
      } else if (i % 2 == 0) {
        EXPECT_EQ(got[i], "ok") << i;
      } else {
        EXPECT_NE(got[i], "ok") << i;
      }
    }
    EXPECT_EQ(service.asked, 1u);
    EXPECT_EQ(bed.validator->Downloads(), 1u);
  }
}

// The shipped lifetimes: keys kept an hour, a key ID the kept set lacks downloads them again at
// most every 30 seconds, a failure answers for 5 seconds, and a failed refresh leaves the kept
// keys answering.
TEST(CloudIDTokenKeys, KeptRefreshedAndFailuresRemembered) {
  // Down twice, then up; then a refresh that fails.
  CloudKeyService service{{}, {false, false, true, true, false, true}};
  CloudBed bed(service);
  const std::string good = bed.token("r1");
  const std::string unknownKey = bed.token("r2", true);
  const std::string down = "cloud ID-token keys gave HTTP status code 503";
  struct Step {
    const char* what;
    std::chrono::seconds advance;
    const std::string& token;
    std::string want;
    size_t downloads;
  } steps[] = {
      {"first token: the service is down", 0s, good, down, 1},
      {"the failure answers meanwhile", 4s, good, down, 1},
      {"asked again once it lapsed, still down", 1s, good, down, 2},
      {"up at the next try", 5s, good, "ok", 3},
      {"kept", 60s, good, "ok", 3},
      {"an unknown key ID refreshes once", 0s, unknownKey, "", 4},
      {"more of them within 30 seconds do not", 29s, unknownKey, "", 4},
      {"the known key meanwhile", 0s, good, "ok", 4},
      {"past 30 seconds, one more refresh, which fails", 1s, unknownKey, "", 5},
      {"the kept keys still answer", 1s, good, "ok", 5},
      // The last keys came at 70 s; it is 101 s now.
      {"kept for the hour after the last download", 3599s - 31s, good, "ok", 5},
      {"then downloaded again", 1s, good, "ok", 6},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    bed.clock.Advance(s.advance);
    const std::string got = bed.Validate(s.token);
    if (s.want.empty()) {
      EXPECT_NE(got, "ok");
      EXPECT_NE(got, down);
    } else {
      EXPECT_EQ(got, s.want);
    }
    EXPECT_EQ(service.asked, s.downloads);
  }
}

}  // namespace
}  // namespace tollgate::web
