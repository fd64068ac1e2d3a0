/*
 * Exercises service-account admission from the token's place in the request to the outcome, and
 * then the replacement of stored accounts under a concurrent reader. The matching tests build an
 * AccountBed, fill its role table, policy and store, and run the matcher's task to its end on a
 * made-up request. A token then passes from the Authorization header through the policy's roles to
 * the accounts those roles name, and expectOutcome compares the result. Cloud tokens get their
 * payload from FixedValidator, so claim matching is tested apart from token validation. Roles and
 * accounts must be in place before a request is matched.
 */
#include "web/service_accounts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sha256.h"
#include "model/jwks.h"
#include "model/policy.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "web/cookies_testing.h"
#include "web/jwt_testing.h"

namespace tollgate::web {
namespace {

using model::service::ServiceAccount;
using testsupport::RunTask;
using namespace std::chrono_literals;

const std::string kAccountConn = "cid-7";

// --- where the token is taken from ---------------------------------------------------------

TEST(ExtractToken, OnlyTheFirstConfiguredLocationIsRead) {
  using Loc = model::service::TokenLocation;
  // Loc is filled by position: the query parameter's name, whether the Authorization header is
  // used, and the custom header's name. Several rows configure two places but fill only the later
  // one, so an empty result proves that there is no fallback.
  struct Case {
    const char* name;
    Loc loc;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    std::string want;
  } cases[] = {
      {"lower-case scheme, blanks trimmed",
       {"", true, ""},
       {{"Authorization", "bearer  k1 "}},
       "/",
       "k1"},
      {"upper-case scheme", {"", true, ""}, {{"Authorization", "BEARER k2"}}, "/", "k2"},
      {"Basic is no token", {"", true, ""}, {{"Authorization", "Basic a2V5"}}, "/", ""},
      {"scheme alone", {"", true, ""}, {{"Authorization", "Bearer"}}, "/", ""},
      {"no header", {"", true, ""}, {}, "/", ""},
      {"query ignored when the header is configured", {"key", true, ""}, {}, "/?key=k3", ""},
      {"query parameter, escapes decoded", {"key", false, ""}, {}, "/p?a=1&key=k%2B4&key=x", "k+4"},
      {"query parameter absent", {"key", false, ""}, {}, "/p?a=1", ""},
      {"query before the custom header", {"key", false, "X-Key"}, {{"X-Key", "k5"}}, "/", ""},
      {"custom header, any letter case",
       {"", false, "x-api-KEY"},
       {{"X-Api-Key", "k6"}},
       "/",
       "k6"},
      {"nothing configured", {"", false, ""}, {{"Authorization", "Bearer k7"}}, "/", ""},
  };
  // In the row with "/p?a=1&key=k%2B4&key=x" the first "key" wins over the second and %2B becomes
  // a plus sign, which gives "k+4".
  for (const auto& c : cases) {
    testing::HeaderRequest r({});
    for (const auto& [n, v] : c.headers) r.Header().insert(n, v);
    r.Header().target(c.target);
    EXPECT_EQ(extractToken(kAccountConn, c.loc, r.Header()), c.want) << c.name;
  }
}

// --- matching ------------------------------------------------------------------------------

ServiceAccount apiAccount(std::string name, std::string key, std::string type = "orwickkey") {
  ServiceAccount a;
  // The ID is built before the name is moved from; in the other order it would be taken from a
  // moved-from string. expectOutcome relies on the "id-" prefix.
  a.ID = "id-" + name;
  a.Name = std::move(name);
  a.ServiceAccountType = std::move(type);
  // The account holds the digest while the tests send the key itself, so a match requires the
  // matcher to hash what the request carries.
  a.ApiKey = base::CreateSHA256Hash(key);
  return a;
}

// Each map in `sets` is one alternative: a payload has to satisfy a whole set, not entries
// gathered from several.
ServiceAccount tokenAccount(std::string name, std::vector<std::map<std::string, std::string>> sets,
                            std::string provider = "gcp") {
  ServiceAccount a;
  a.ID = "id-" + name;
  a.Name = std::move(name);
  a.ServiceAccountType = "jwttoken";
  a.OIDCTokens = model::service::OIDCTokens{std::move(provider), std::move(sets)};
  return a;
}

// Answers with a fixed payload or a fixed failure, and counts its calls.
class FixedValidator : public CloudIDTokenValidator {
 public:
  // Fails until a test sets an answer, so a test that forgets to do so cannot have a cloud token
  // admitted by accident.
  base::Result<CloudTokenPayload> answer = base::Fail("no answer");
  int calls = 0;
  base::Task<base::Result<CloudTokenPayload>> Validate(std::string, std::string aud) override {
    // Counted before the answer is given, so a refused token counts as a validation too.
    ++calls;
    EXPECT_EQ(aud, "");
    co_return answer;
  }
};

// The role table, except for the roles it cannot resolve.
class PartialRoles : public AccountRoles {
 public:
  // Only the ID look-up fails for the unknown roles. They still name their accounts, which brings
  // the matcher as far as an account whose role cannot be granted.
  PartialRoles(const model::role::Records& r, std::set<std::string> unknown)
      : inner_(r), unknown_(std::move(unknown)) {}
  std::map<std::string, std::vector<std::string>> RolesToServiceAccounts(
      const std::vector<std::string>& roles) const override {
    return inner_.RolesToServiceAccounts(roles);
  }
  base::Result<model::role::RoleIDVersion> GetRoleIDVersion(
      const std::string& role) const override {
    if (unknown_.contains(role)) return base::Failf("information missing for role:{}", role);
    return inner_.GetRoleIDVersion(role);
  }

 private:
  RecordsAccountRoles inner_;
  std::set<std::string> unknown_;
};

// The matcher is built from the store and the validator, so both are declared ahead of it. It
// keeps a reference to the store, which is why accounts added after construction are found.
struct AccountBed {
  ServiceAccountStore store;
  model::role::Records records;
  std::shared_ptr<FixedValidator> validator = std::make_shared<FixedValidator>();
  ServiceAccountMatcher matcher{store, validator};
  model::service::Info svc;
  model::service::OIDCClientInfo oidc;
  model::policy::Object policy;

  AccountBed() {
    // The bed reads tokens from the Authorization header; a test of another location has to pass a
    // different service.
    svc.Spec.HTTPSettings.TokenLoc = model::service::TokenLocation{"", true, ""};
    oidc.ClientID = "client-1";
  }
  // The "rid-" prefix and the default version 3 are what expectOutcome looks for; a role filed
  // with another version would fail there.
  void role(const std::string& name, std::vector<std::string> accounts, int64_t version = 3) {
    model::role::Info info;
    info.Metadata.Name = name;
    info.Spec.ServiceAccts = std::move(accounts);
    ASSERT_TRUE(records.AddInfo(info, "rid-" + name, version));
  }
  // Each call appends a separate access entry, so calling it twice tests a policy whose roles are
  // spread over several entries.
  void access(std::vector<std::string> roles) {
    model::policy::Access a;
    a.Roles = std::move(roles);
    policy.Spec.Access.push_back(std::move(a));
  }
  // Inserts straight into the store, without going through ProcessServiceAccount.
  void add(ServiceAccount a) { store.Insert(std::make_shared<const ServiceAccount>(std::move(a))); }

  ServiceAccountOutcome match(std::vector<std::pair<std::string, std::string>> headers,
                              const AccountRoles* roles = nullptr) {
    testing::HeaderRequest r({});
    for (const auto& [n, v] : headers) r.Header().insert(n, v);
    // This table, the request and the inputs are handed over by pointer or reference; they remain
    // valid because RunTask finishes the match before the function returns.
    RecordsAccountRoles all(records);
    ServiceAccountMatcher::Inputs in{
        kAccountConn, &svc, &oidc, &policy, roles ? roles : &all, std::chrono::system_clock::now()};
    return RunTask(matcher.Match(&r, in));
  }
  ServiceAccountOutcome bearer(const std::string& token, const AccountRoles* roles = nullptr) {
    return match({{"Authorization", "Bearer " + token}}, roles);
  }
};

// The two flags give three outcomes in these tests: not handled leaves the request to sign-on,
// handled but not valid means a token was found and no account admitted it, and both set means an
// account matched.
struct AccountWant {
  bool handled;
  bool valid;
  std::string role;     // granted role, when valid
  std::string account;  // matching account's name, when valid
};

void expectOutcome(const ServiceAccountOutcome& got, const AccountWant& want,
                   const std::string& what) {
  EXPECT_EQ(got.handled, want.handled) << what;
  EXPECT_EQ(got.valid, want.valid) << what;
  // A request that is not admitted must carry neither role nor account, so a caller cannot pick up
  // half a result.
  if (!want.valid) {
    EXPECT_TRUE(got.roles.empty()) << what;
    EXPECT_EQ(got.account, nullptr) << what;
    return;
  }
  // An ASSERT rather than an EXPECT, because the next lines index the first role; the null check
  // on the account below guards its dereferences in the same way.
  ASSERT_EQ(got.roles.size(), 1u) << what;
  EXPECT_EQ(got.roles[0].Name, want.role) << what;
  EXPECT_EQ(got.roles[0].ID, "rid-" + want.role) << what;
  EXPECT_EQ(got.roles[0].Version, 3) << what;
  ASSERT_NE(got.account, nullptr) << what;
  EXPECT_EQ(got.account->Name, want.account) << what;
  EXPECT_EQ(got.account->ID, "id-" + want.account) << what;
}

TEST(ServiceAccountMatch, APIKeys) {
  AccountBed b;
  // "gone" comes first and has no record, so finding "bot" shows that a missing account does not
  // end the search.
  b.role("robots", {"gone", "bot", "odd", "ext", "upper"});
  b.role("others", {"other"});
  // "nobody" is a role the table does not hold. The accounts of the next access entry must still
  // be reached.
  b.access({"nobody"});
  b.access({"robots"});
  b.add(apiAccount("bot", "key-bot"));
  b.add(apiAccount("ext", "key-ext", "externalkey"));
  b.add(apiAccount("odd", "key-odd", "OrwickKey"));
  auto upper = apiAccount("upper", "key-upper");
  // Changing the letter case alters the stored digest, so the one computed from "key-upper" no
  // longer equals it.
  for (auto& ch : upper.ApiKey) ch = static_cast<char>(std::toupper(ch));
  b.add(upper);
  b.add(apiAccount("other", "key-other"));

  struct Case {
    std::string token;
    AccountWant want;
  } cases[] = {
      {"key-bot", {true, true, "robots", "bot"}},  // "gone" is not in the store: skipped
      {"key-ext", {true, true, "robots", "ext"}},
      {"key-odd", {true, false}},    // the type is compared exactly
      {"key-upper", {true, false}},  // the digest is compared exactly
      {"key-other", {true, false}},  // its role is not in the policy
      {"key-none", {true, false}},
  };
  for (const auto& c : cases) expectOutcome(b.bearer(c.token), c.want, c.token);

  // Without the header, or with another scheme, there is no token: sign-on goes on.
  expectOutcome(b.match({}), {false, false}, "no header");
  expectOutcome(b.match({{"Authorization", "Basic a2V5LWJvdA=="}}), {false, false}, "Basic");
}

TEST(ServiceAccountMatch, ARoleTheTableCannotResolveIsSkipped) {
  // Both roles lead to the same account, so the result depends only on which role can be resolved.
  // With "first" unknown the grant falls to "second"; with both unknown the request stays handled,
  // because it did carry a token.
  AccountBed b;
  b.role("first", {"bot"});
  b.role("second", {"bot"});
  b.access({"first", "second"});
  b.add(apiAccount("bot", "key-bot"));
  PartialRoles no_first(b.records, {"first"});
  expectOutcome(b.bearer("key-bot", &no_first), {true, true, "second", "bot"}, "one left");
  PartialRoles none(b.records, {"first", "second"});
  expectOutcome(b.bearer("key-bot", &none), {true, false}, "none left");
  // Two roles naming the account: exactly one is granted.
  auto both = b.bearer("key-bot");
  // Only the number of roles is checked here, since either of the two would be a correct grant.
  EXPECT_TRUE(both.valid);
  EXPECT_EQ(both.roles.size(), 1u);
}

TEST(ServiceAccountMatch, WithoutPolicyRolesOrLocationNothingMatches) {
  AccountBed b;
  b.role("robots", {"bot"});
  b.access({"robots"});
  b.add(apiAccount("bot", "key-bot"));
  RecordsAccountRoles roles(b.records);
  testing::HeaderRequest r({{"Authorization", "Bearer key-bot"}});
  auto run = [&](const model::policy::Object* p, const AccountRoles* t,
                 const model::service::Info* s) {
    ServiceAccountMatcher::Inputs in{
        kAccountConn, s, &b.oidc, p, t, std::chrono::system_clock::now()};
    return RunTask(b.matcher.Match(&r, in));
  };
  // Without a policy or a role table the token is still found, so the request counts as handled
  // and is refused. Without a location or a service no token is looked for, and the request is
  // left to sign-on.
  expectOutcome(run(nullptr, &roles, &b.svc), {true, false}, "no policy");
  expectOutcome(run(&b.policy, nullptr, &b.svc), {true, false}, "no role table");
  model::service::Info no_loc;
  expectOutcome(run(&b.policy, &roles, &no_loc), {false, false}, "no token location");
  expectOutcome(run(&b.policy, &roles, nullptr), {false, false}, "no service");
  ServiceAccountMatcher::Inputs in{kAccountConn, &b.svc, &b.oidc, &b.policy, &roles, {}};
  expectOutcome(RunTask(b.matcher.Match(nullptr, in)), {false, false}, "no request");
}

// An ID token in a trust cookie for this very client leaves the request to sign-on; one whose
// audience only ends with the client ID does not.
TEST(ServiceAccountMatch, ATrustCookieOfThisClientSkipsServiceAccounts) {
  AccountBed b;
  b.role("robots", {"bot"});
  b.access({"robots"});
  b.add(apiAccount("bot", "key-bot"));
  auto key = testing::ECKey();
  auto cookie = [&](const std::string& aud) {
    // The expiry lies an hour ahead in both cookies, so the audience is the only thing that
    // differs between the two cases.
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         (std::chrono::system_clock::now() + 1h).time_since_epoch())
                         .count();
    const std::string id_token = testing::SignedToken(
        key.get(), "ES256", "k", {{"aud", aud}, {"exp", exp}, {"email", "a@b"}});
    // ID token, state, check value, access token.
    return "ozk_trust=" + id_token + ".st.cv.a.b.c";
  };
  // The API key sent along is a valid one, so the unhandled outcome shows that the cookie takes
  // precedence over it.
  expectOutcome(b.match({{"Authorization", "Bearer key-bot"}, {"Cookie", cookie("client-1")}}),
                {false, false}, "this client's cookie");
  expectOutcome(b.match({{"Authorization", "Bearer key-bot"}, {"Cookie", cookie("x-client-1")}}),
                {true, true, "robots", "bot"},
                "a cookie whose audience only ends with the client ID");
}

TEST(ServiceAccountMatch, CloudIDTokens) {
  AccountBed b;
  // The three accounts besides "bot" must never match. "empty" and "noaud" stand before it, so
  // matching either by mistake would show up as a wrong account or as an unexpected admission.
  b.role("robots", {"empty", "noaud", "bot", "other-provider"});
  b.access({"robots"});
  // A set without entries would hold for any payload, so the rows expecting a refusal also prove
  // that empty sets are passed over.
  b.add(tokenAccount("empty", {{}, {}}));
  b.add(tokenAccount("noaud", {{{"email", "bot@cloud"}}}));
  // Its set fits the payload of the "e-mail missing" row, which is refused all the same: the
  // provider has to be right as well as the claims.
  b.add(tokenAccount("other-provider", {{{"aud", "svc"}}}, "aws"));
  b.add(tokenAccount("bot", {{{"aud", "svc"}, {"email", "bot@cloud"}},
                             {{"aud", "svc"}, {"iss", "https://cloud"}, {"sub", "42"}}}));

  auto payload = [](nlohmann::json claims) {
    CloudTokenPayload p;
    p.Issuer = claims.value("iss", "");
    p.Audience = claims.value("aud", "");
    p.Subject = claims.value("sub", "");
    // Moved last, because the three fields above are read from the same object.
    p.Claims = std::move(claims);
    return p;
  };
  struct Case {
    const char* name;
    base::Result<CloudTokenPayload> answer;
    AccountWant want;
    std::map<std::string, std::string> matched;
  } cases[] = {
      {"audience and e-mail",
       payload({{"aud", "svc"}, {"email", "bot@cloud"}}),
       {true, true, "robots", "bot"},
       {{"aud", "svc"}, {"email", "bot@cloud"}}},
      {"second set",
       payload({{"aud", "svc"}, {"iss", "https://cloud"}, {"sub", "42"}}),
       {true, true, "robots", "bot"},
       {{"aud", "svc"}, {"iss", "https://cloud"}, {"sub", "42"}}},
      {"e-mail missing", payload({{"aud", "svc"}}), {true, false}, {}},
      {"numeric sub claim read as text",
       payload({{"aud", "svc"}, {"email", 7}}),
       {true, false},
       {}},
      {"audience with a prefix",
       payload({{"aud", "xsvc"}, {"email", "bot@cloud"}}),
       {true, false},
       {}},
      // The "noaud" set would match this token: without an audience it never does.
      {"only the e-mail", payload({{"aud", "other"}, {"email", "bot@cloud"}}), {true, false}, {}},
      {"refused by the validator", base::Fail("cloud ID token: token expired"), {true, false}, {}},
  };
  for (auto& c : cases) {
    b.validator->answer = c.answer;
    // The validator is shared by the rows, so its count starts again for each one.
    b.validator->calls = 0;
    auto got = b.bearer("a.b.c");
    expectOutcome(got, c.want, c.name);
    // The account reports the claim set that matched, not the whole payload or the first set. For
    // the second row that is the set with aud, iss and sub.
    if (got.account) {
      EXPECT_EQ(got.account->OIDCTokenClaims, c.matched) << c.name;
    }
    // One validation per request, however many accounts are tried.
    EXPECT_EQ(b.validator->calls, 1) << c.name;
  }
}

TEST(ServiceAccountMatch, NumericClaimNeverEqualsItsText) {
  CloudTokenPayload p;
  p.Claims = {{"n", 42}, {"t", true}, {"s", "42"}};
  EXPECT_FALSE(validateGCPTokenClaims(kAccountConn, {{"n", "42"}}, &p));
  EXPECT_FALSE(validateGCPTokenClaims(kAccountConn, {{"t", "true"}}, &p));
  // The same wanted text "42" matches once the claim is a JSON text, so the refusals above come
  // from the claim's type and not from its value.
  EXPECT_TRUE(validateGCPTokenClaims(kAccountConn, {{"s", "42"}}, &p));
  // A null payload gives false and is not dereferenced.
  EXPECT_FALSE(validateGCPTokenClaims(kAccountConn, {{"s", "42"}}, nullptr));
}

// --- the store -----------------------------------------------------------------------------

TEST(ServiceAccountStore, TransactionEndReplacesEverythingAtOnce) {
  testsupport::QuietLog quiet;
  ServiceAccountStore store;
  auto ptr = [](ServiceAccount a) { return std::make_shared<const ServiceAccount>(std::move(a)); };
  ProcessServiceAccount(store, ptr(apiAccount("a", "k1")));
  ProcessServiceAccount(store, ptr(apiAccount("b", "k2")));
  // The null record must leave the store usable for the calls that follow.
  ProcessServiceAccount(store, nullptr);
  // "a" is in both generations with a new key, "b" only in the old one and "c" only in the new
  // one, which covers replacing, removing and adding in a single call.
  EndTransactionServiceAccount(store, {ptr(apiAccount("a", "k3")), ptr(apiAccount("c", "k4"))});
  EXPECT_EQ(store.Get("b"), nullptr);
  ASSERT_NE(store.Get("a"), nullptr);
  EXPECT_EQ(store.Get("a")->ApiKey, base::CreateSHA256Hash("k3"));
  EXPECT_NE(store.Get("c"), nullptr);
  EndTransactionServiceAccount(store, {});
  EXPECT_TRUE(store.GetAll().empty());

  // A reader never finds an account missing that every transaction keeps (filed last, after
  // many others, so that a store emptied and refilled would show the gap).
  std::vector<ServiceAccountPtr> many;
  for (int i = 0; i < 300; ++i) many.push_back(ptr(apiAccount("b" + std::to_string(i), "k")));
  many.push_back(ptr(apiAccount("a", "k")));
  EndTransactionServiceAccount(store, many);
  std::atomic<bool> stop = false;
  std::atomic<int> misses = 0;
  std::atomic<long> reads = 0;
  std::thread reader([&] {
    while (!stop) {
      if (!store.Get("a")) ++misses;
      ++reads;
    }
  });
  // Goes on past 300 replacements until the reader has made 100000 look-ups; otherwise a thread
  // that starts late could end the test with hardly any overlap.
  for (int i = 0; i < 300 || reads < 100000; ++i) EndTransactionServiceAccount(store, many);
  // Set before the join, since the reader leaves its loop only on this flag.
  stop = true;
  reader.join();
  EXPECT_EQ(misses, 0);
}

TEST(ServiceAccountStore, AClaimSetWithoutAudienceIsReportedByAccountNameOnly) {
  ServiceAccountStore store;
  testsupport::LogCapture log;
  // One set has an audience and the other has none, so the warning must come from looking at the
  // sets one by one. "robot-y" is the counterpart that must stay silent.
  auto a = tokenAccount("robot-x", {{{"aud", "svc"}}, {{"email", "e@x"}}});
  // Gives the account a digest that could leak into the log; the last loop searches the captured
  // lines for it.
  a.ApiKey = base::CreateSHA256Hash("secret-key");
  ProcessServiceAccount(store, std::make_shared<const ServiceAccount>(a));
  ProcessServiceAccount(
      store, std::make_shared<const ServiceAccount>(tokenAccount("robot-y", {{{"aud", "svc"}}})));
  EXPECT_EQ(log.Count("robot-x", base::log::Level::kWarning), 1u);
  EXPECT_EQ(log.Count("robot-y", base::log::Level::kWarning), 0u);
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(a.ApiKey), std::string::npos) << line;
}

}  // namespace
}  // namespace tollgate::web
