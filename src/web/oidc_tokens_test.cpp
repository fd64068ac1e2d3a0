// The checks on presented tokens that need no identity provider: the roles cache's protocol, the
// client a cached record was found for, and login-certificate claims shown as a token. (The
// exchanges with a provider run on the assembled agent, tests/e2e/test_web_identity.py.)

#include <gtest/gtest.h>

#include "support/run_task.h"
#include "web/jwt_testing.h"
#include "web/oidc_handler.h"

namespace tollgate::web {
namespace {

using namespace std::chrono_literals;
using testsupport::RunTask;

void groupRole(model::role::Records& records, const std::string& name, const std::string& group) {
  model::role::Info info;
  info.Metadata.Name = name;
  info.Spec.UserGroup = {group};
  ASSERT_TRUE(records.AddInfo(info, "r-" + name, 1));
}

struct TokenBed {
  SystemTime now = std::chrono::system_clock::now();
  model::WallClock clock = [this] { return now; };
  model::TokenRolesCache cache{model::TokenCacheOptions{.now = clock}};
  model::role::Records records;
  testing::Key key = testing::ECKey();

  std::unique_ptr<OIDCHandler> handler(const std::string& client_id) {
    auto h = std::make_unique<OIDCHandler>();
    h->ConnectionID = "cid-9";
    auto client = std::make_shared<model::service::OIDCClientInfo>();
    client->ClientID = client_id;
    // Nothing answers there: a check that needs the provider fails.
    client->TrustAuth = "https://login.nowhere.localhost:1/oidc/auth";
    h->OIDCClientInfo = client;
    h->RoleMap = &records;
    h->TokenRoles = &cache;
    h->Settings.now = clock;
    h->Settings.provider.timeout = 2s;
    return h;
  }
  std::string token(SystemTime exp) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch());
    return testing::SignedToken(
        key.get(), "ES256", "k",
        {{"aud", "web-client"}, {"email", "ann@corp.example"}, {"exp", secs.count()}});
  }
};

TEST(PresentedTokens, CachedRolesAreDerivedAgainAfterFiveMinutesWithTheTableOfThen) {
  TokenBed b;
  groupRole(b.records, "eng-users", "eng");
  const std::string token = b.token(b.now + 1h);
  auto device = std::make_shared<model::DeviceInfo>();
  device->Email = {"ann@corp.example"};
  device->Groups = {"eng"};
  model::TokenRoles cached;
  cached.Audience = "web-client";
  cached.RoleNames = {"eng-users"};
  cached.TokenExpires = b.now + 1h;
  b.cache.Insert(token, cached, device);
  auto h = b.handler("web-client");

  auto fresh = RunTask(h->handleCheckToken(token, "acc"));
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->roles->RoleNames, std::vector<std::string>{"eng-users"});

  // The table changes; five minutes on, the roles come from the token's claims and the groups
  // remembered with them, without the provider (which cannot be reached).
  groupRole(b.records, "eng-users", "ops");
  groupRole(b.records, "eng-all", "eng");
  b.now += 301s;
  auto later = RunTask(h->handleCheckToken(token, "acc"));
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->roles->RoleNames, std::vector<std::string>{"eng-all"});
  EXPECT_EQ(later->roles->RolesExpire, b.now + 300s);
  EXPECT_EQ(b.cache.Lookup(token).first, later->roles);

  // Past the token's expiry it is refused, cached or not.
  b.now += 1h;
  auto expired = RunTask(h->handleCheckToken(token, "acc"));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().message().starts_with("expired token ")) << expired.error().message();
}

TEST(PresentedTokens, ACachedRecordCountsOnlyForItsClientAndSignOnAttempt) {
  TokenBed b;
  const std::string token = b.token(b.now + 1h);
  model::TokenRoles cached;
  cached.Audience = "web-client";
  cached.RoleNames = {"eng-users"};
  cached.TokenExpires = b.now + 1h;
  cached.state = "st";
  cached.checkVal = "cv";
  b.cache.Insert(token, cached, std::make_shared<model::DeviceInfo>());
  const std::string access = "a.b.c";

  struct Case {
    const char* what;
    std::string client;
    std::string cookie;  // empty: the CORS headers
    bool hit;
  } cases[] = {
      {"headers, this client", "web-client", "", true},
      {"headers, another client", "other-client", "", false},
      {"cookie of the same attempt", "web-client", token + ".st.cv." + access, true},
      {"cookie of another attempt", "web-client", token + ".st2.cv." + access, false},
      {"cookie, another client", "other-client", token + ".st.cv." + access, false},
  };
  for (const auto& c : cases) {
    auto h = b.handler(c.client);
    auto got = c.cookie.empty() ? RunTask(h->handleCheckToken(token, access))
                                : RunTask(h->handleCheckTrustCookie(c.cookie));
    // A miss validates anew, which needs the provider: here it fails.
    EXPECT_EQ(got.has_value(), c.hit) << c.what;
  }
}

// A connection's handler remembers the last trust cookie it found valid; what it answers from
// that stays what the cache and the clock say: a changed cache, aged roles and an expired token
// all take the whole check again.
TEST(PresentedTokens, ARememberedTrustCookieFollowsTheCacheAndTheClock) {
  TokenBed b;
  groupRole(b.records, "eng-users", "eng");
  const std::string token = b.token(b.now + 1h);
  auto device = std::make_shared<model::DeviceInfo>();
  device->Groups = {"eng"};
  model::TokenRoles cached;
  cached.Audience = "web-client";
  cached.RoleNames = {"eng-users"};
  cached.TokenExpires = b.now + 1h;
  cached.state = "st";
  cached.checkVal = "cv";
  auto insert = [&] { return b.cache.Insert(token, cached, device); };
  const auto first = insert();
  const std::string cookie = token + ".st.cv.a.b.c";
  auto h = b.handler("web-client");
  for (int i = 0; i < 2; ++i) {
    auto got = RunTask(h->handleCheckTrustCookie(cookie));
    ASSERT_TRUE(got) << i << ": " << got.error().message();
    EXPECT_EQ(got->roles, first) << i;
    EXPECT_EQ(got->device, device) << i;
  }
  // Another attempt's cookie is judged on its own.
  EXPECT_FALSE(RunTask(h->handleCheckTrustCookie(token + ".st2.cv.a.b.c")));
  EXPECT_TRUE(RunTask(h->handleCheckTrustCookie(cookie)));

  // Emptied, the cache has nothing for it: a miss, validated anew, which needs the provider.
  b.cache.InvalidateAll();
  EXPECT_FALSE(RunTask(h->handleCheckTrustCookie(cookie)));

  // Five minutes on, the roles are derived again and stored.
  insert();
  ASSERT_TRUE(RunTask(h->handleCheckTrustCookie(cookie)));
  b.now += 301s;
  auto aged = RunTask(h->handleCheckTrustCookie(cookie));
  ASSERT_TRUE(aged) << aged.error().message();
  EXPECT_EQ(aged->roles->RolesExpire, b.now + 300s);
  EXPECT_EQ(b.cache.Lookup(token).first, aged->roles);

  // Past the token's expiry, refused.
  b.now += 1h;
  auto expired = RunTask(h->handleCheckTrustCookie(cookie));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().message().starts_with("expired token ")) << expired.error().message();
}

TEST(PresentedTokens, LoginClaimsCountOnlyAsTheConnectionsCertificate) {
  TokenBed b;
  groupRole(b.records, "eng-users", "eng");
  auto h = b.handler("web-client");
  // No certificate on this connection: a claims text in the header is nobody's.
  auto got = RunTask(h->handleCheckToken("claims.e30=", "acc"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "bad token: claims of no certificate of this connection");
  EXPECT_EQ(b.cache.Lookup("claims.e30=").first, nullptr);
}

}  // namespace
}  // namespace tollgate::web
