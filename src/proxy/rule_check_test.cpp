/*
 * Table tests for the code that decides whether a request may pass: resource and action rules,
 * their time and trust conditions, host and origin wildcards, path normalisation, and the
 * exemptions that skip the rules. The small builders make rules and requests that hold just the
 * fields a case needs, and each table row carries its own expected result. The functions are
 * called directly, and where time matters a fixed instant is passed in. A failed EXPECT prints the
 * row's name or inputs and lets the rest of the table run.
 */
#include "proxy/rule_check.h"

#include <gtest/gtest.h>

#include "base/gotime.h"
#include "proxy/ozkconn.h"
#include "support/log_capture.h"

namespace tollgate::proxy {
namespace {

using model::policy::L7Access;
using model::policy::Rules;

// The third member, the second list of actions, stays empty, so `actions` alone decides whether
// the item applies. Its default "*" lets a test vary just the resource pattern.
Rules Rule(std::vector<std::string> resources, std::vector<std::string> actions = {"*"}) {
  Rules r;
  r.L7Access.push_back(L7Access{std::move(resources), std::move(actions), {}});
  return r;
}

QueryRequestInfo Request(std::vector<std::string> actions, std::vector<std::string> resources) {
  QueryRequestInfo q;
  q.QueryCRUDType = std::move(actions);
  q.QueryResources = std::move(resources);
  return q;
}

// The parse result is dereferenced without a check, so the argument must be a literal that parses.
std::chrono::system_clock::time_point At(const std::string& rfc3339) {
  return base::Time::ParseRFC3339(rfc3339)->ToSystem();
}

// The text after "!" is compared with the whole resource: "!secret" denies "secret" but not
// "secrets". A star at the front, at the end or at both ends widens it to a suffix, prefix or
// substring match.
TEST(RuleCheck, DenyPatternTable) {
  struct Case {
    std::string pattern, resource;
    bool denied;
  };
  // A star on its own is a literal here: "!*" denies the resource named "*" and leaves "anything"
  // alone, while "!**" denies "anything" too. A star in the middle is no wildcard, so "!se*et"
  // does not reach "secret".
  const Case cases[] = {
      {"!secret", "secret", true},
      {"!secret", "secrets", false},
      {"!*", "*", true},
      {"!*", "anything", false},
      {"!**", "anything", true},
      {"!*cret*", "my-secret-plan", true},
      {"!*cret*", "plan", false},
      {"!*.key", "server.key", true},
      {"!*.key", "server.key.bak", false},
      {"!secret*", "secret-plans", true},
      {"!secret*", "my-secret", false},
      {"!se*et", "secret", false},
      {"secret", "secret", false},  // only "!" patterns deny
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ozkRuleForbidden("READ", c.resource, Rule({c.pattern})), c.denied)
        << c.pattern << " " << c.resource;
  }
  // An item whose actions do not hold the action denies nothing.
  EXPECT_FALSE(ozkRuleForbidden("READ", "secret", Rule({"!secret"}, {"UPDATE"})));
}

// Allowing reads a lone "*" as a match for "anything", unlike the deny table. The trailing star
// also covers nothing at all, so "orders*" takes in "orders", and the comparison is
// case-sensitive.
TEST(RuleCheck, AllowPatternTable) {
  struct Case {
    std::string pattern, resource;
    bool allowed;
  };
  const Case cases[] = {
      {"*", "anything", true},
      {"orders*", "orders", true},
      {"orders*", "orders-2", true},
      {"orders*", "my-orders", false},
      {"orders", "orders", true},
      {"orders", "Orders", false},
      {"!x", "!x", true},  // "!" is an ordinary first character when allowing
  };
  for (const auto& c : cases) {
    // The empty request and a rule without conditions leave the pattern as the one thing that can
    // refuse, which is why the reason below is the same for each refused row.
    auto [ok, why] = ozkRuleOK("c1", "READ", c.resource, QueryRequestInfo{}, Rule({c.pattern}));
    EXPECT_EQ(ok, c.allowed) << c.pattern << " " << c.resource;
    if (!ok) {
      EXPECT_EQ(why, "no matching rule for client roles");
    }
  }
  // `action` and `actions` count together.
  Rules r;
  r.L7Access.push_back(L7Access{{"t"}, {"UPDATE"}, {"READ"}});
  EXPECT_TRUE(ozkRuleOK("c1", "READ", "t", {}, r).first);
  EXPECT_TRUE(ozkRuleOK("c1", "UPDATE", "t", {}, r).first);
  // DELETE stands in neither list. Without this check a rule that let every action through would
  // pass the two lines above.
  EXPECT_FALSE(ozkRuleOK("c1", "DELETE", "t", {}, r).first);
}

// The result pairs each refused resource with its reason, so an empty result means that nothing
// was refused.
TEST(RuleCheck, ServerRuleCheckTable) {
  OZKConn conn("c1", "10.0.0.5:4000", "tcp4", "10.1.2.3:443");
  struct Case {
    std::string name;
    std::vector<Rules> rules;
    QueryRequestInfo request;
    std::string reason_not_allowed;
    RuleCheckResult want;
  };
  // One refused action is enough to refuse a resource: in the first row READ passes for "orders"
  // and UPDATE does not, so "orders" is reported. In the second row "secret-plans" is denied by
  // the first rule and allowed by the next one, and ends up allowed.
  const Case cases[] = {
      {"READ allowed, UPDATE refused",
       {Rule({"orders*"}, {"READ"})},
       Request({"READ", "UPDATE"}, {"orders"}),
       "",
       {{"orders", "no matching rule for client roles"}}},
      {"later allow wins over earlier deny",
       {Rule({"!secret*"}), Rule({"*"})},
       Request({"READ"}, {"secret-plans", "public"}),
       "",
       {}},
      {"deny alone",
       {Rule({"!secret*"})},
       Request({"READ"}, {"secret-plans"}),
       "",
       {{"secret-plans", "Forbidden by matching blacklist DENY rule"}}},
      {"a rule that denies never allows itself",
       {Rule({"!secret*", "*"})},
       Request({"READ"}, {"secret-plans", "other"}),
       "",
       {{"secret-plans", "Forbidden by matching blacklist DENY rule"}}},
      {"\"!*\" refuses only \"*\"",
       {[] {
         // Rule() builds a single item, so the second is added by hand to put the deny and the
         // allow into separate items of one rule. "a" passes through the second item, while "*"
         // stays refused, since the allow stands in the very rule that denies it.
         Rules r = Rule({"!*"});
         r.L7Access.push_back(L7Access{{"*"}, {"*"}, {}});
         return r;
       }()},
       Request({"READ"}, {"*", "a"}),
       "",
       {{"*", "Forbidden by matching blacklist DENY rule"}}},
      {"no rules, earlier condition failure",
       {},
       Request({"READ"}, {"a", "b"}),
       "trust level condition",
       {{"a", "trust level condition"}, {"b", "trust level condition"}}},
      {"no rules",
       {},
       Request({"READ"}, {"a"}),
       "",
       {{"a", "No accesses are allowed for the given roles"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerRuleCheck(conn, c.rules, &c.request, c.reason_not_allowed), c.want) << c.name;
  }
  // A null request gives an empty result even without rules, where the last row of the table
  // refuses "a".
  EXPECT_TRUE(ServerRuleCheck(conn, {}, nullptr, "").empty());
}

// The rule matches every resource and action, which leaves the conditions as the sole ground for a
// refusal.
TEST(RuleCheck, ConditionsTable) {
  const auto now = At("2026-05-01T12:00:00Z");
  auto with = [](auto f) {
    Rules r = Rule({"*"});
    f(r.Conditions);
    return r;
  };
  // The three kinds of score differ so that the rows can tell which one counts. The row names take
  // the lowest, 50: it is too low for "Medium" and enough for "Low".
  QueryRequestInfo scored;
  scored.UserTrustScores = {{.Score = 90}};
  scored.DeviceTrustScores = {{.Score = 70}};
  scored.AppTrustScores = {{.Score = 50}};
  struct Case {
    std::string name;
    Rules rule;
    QueryRequestInfo request;
    bool allowed;
    std::string reason;
  };
  // Both time bounds are inclusive: at 12:00:00 sharp a start or an end of 12:00:00 still passes,
  // and one second beyond either refuses. A time that does not parse and an unknown level leave
  // the request allowed, with an empty reason.
  const Case cases[] = {
      {"start in the future",
       with([](auto& c) { c.StartTime = "2026-05-01T12:00:01Z"; }),
       {},
       false,
       "start time condition"},
      {"at the start instant",
       with([](auto& c) { c.StartTime = "2026-05-01T12:00:00Z"; }),
       {},
       true,
       ""},
      {"end passed",
       with([](auto& c) { c.EndTime = "2026-05-01T11:59:59Z"; }),
       {},
       false,
       "end time condition"},
      {"at the end instant",
       with([](auto& c) { c.EndTime = "2026-05-01T12:00:00Z"; }),
       {},
       true,
       ""},
      {"unparseable time", with([](auto& c) { c.StartTime = "tomorrow"; }), {}, true, ""},
      {"lowest score 50 below Medium", with([](auto& c) { c.TrustLevel = "Medium"; }), scored,
       false, "trust level condition"},
      {"no scores is 0",
       with([](auto& c) { c.TrustLevel = "Low"; }),
       {},
       false,
       "trust level condition"},
      {"score meets Low", with([](auto& c) { c.TrustLevel = "Low"; }), scored, true, ""},
      {"unknown level", with([](auto& c) { c.TrustLevel = "Sky-high"; }), {}, true, ""},
  };
  for (const auto& c : cases) {
    // The last argument stands in for the clock, so the rows at the exact bounds do not depend on
    // when the test runs.
    auto [ok, why] = ozkRuleOK("c1", "READ", "r", c.request, c.rule, [&] { return now; });
    EXPECT_EQ(ok, c.allowed) << c.name;
    EXPECT_EQ(why, c.reason) << c.name;
  }
}

// A star stands for exactly one whole label, which is why "*.b.c" takes "a.b.c" but not "x.a.b.c".
TEST(RuleCheck, HostnameWildcardTable) {
  struct Case {
    std::string host, pattern;
    bool match;
  };
  // "*.*.c" fails although both sides have three labels, so a second star is not accepted.
  // "a.b*.c" fails because its star is just part of a label.
  const Case cases[] = {
      {"a.b.c", "*.b.c", true},    {"x.a.b.c", "*.b.c", false}, {"a.x.c", "a.*.c", true},
      {"a.x.y.c", "a.*.c", false}, {"a.x.c", "*.a.*.c", false}, {"a.b.c", "*.a.*.c", false},
      {"any", "*", true},          {"a.b.c", "a.b.c", true},    {"a.b.d", "a.*.c", false},
      {"a.b.c", "*.*.c", false},   {"b", "*.b", false},  // label count must match
      {"a.b.c", "a.b*.c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostnameWildcardMatch(c.host, c.pattern), c.match) << c.host << " " << c.pattern;
  }
}

// The headers are pairs of string views: the text behind them must outlive the request, as
// literals do.
ExemptRequest Req(std::string target, std::string host, bool tls,
                  std::vector<std::pair<std::string_view, std::string_view>> headers = {}) {
  ExemptRequest r;
  r.method = "GET";
  r.target = std::move(target);
  r.host = std::move(host);
  r.tls = tls;
  r.headers = std::move(headers);
  r.remoteAddr = "10.0.0.5:4000";
  return r;
}

// The first list of a Host is held against the Origin header and the second against the request's
// own origin, made of scheme, host and port. Both have to match, so each row sets one list to "*"
// and tests the other.
TEST(RuleCheck, OriginTable) {
  using model::service::Host;
  struct Case {
    std::string name;
    ExemptRequest request;
    Host host;
    bool match;
  };
  const Case cases[] = {
      {"request origin by scheme, host and default port", Req("/", "app.example.com", true),
       Host{{"*"}, {"https://app.example.com"}}, true},
      {"explicit port must agree", Req("/", "app.example.com:8443", true),
       Host{{"*"}, {"https://app.example.com"}}, false},
      {"explicit port", Req("/", "app.example.com:8443", true),
       Host{{"*"}, {"https://*.example.com:8443"}}, true},
      {"scheme must agree", Req("/", "app.example.com", false),
       Host{{"*"}, {"https://app.example.com"}}, false},
      {"no Origin header: an origin list without \"*\"", Req("/", "a.example.com", true),
       Host{{"https://a.example.com"}, {"*"}}, false},
      {"no Origin header: \"*\" anywhere in the list", Req("/", "a.example.com", true),
       Host{{"https://x.example.com", "*"}, {"*"}}, true},
      {"Origin header matched",
       Req("/", "a.example.com", true, {{"origin", "https://web.example.org"}}),
       Host{{"https://*.example.org"}, {"*"}}, true},
      {"Origin with another port",
       Req("/", "a.example.com", true, {{"Origin", "https://web.example.org:444"}}),
       Host{{"https://*.example.org"}, {"*"}}, false},
      {"unparseable Origin: first entry \"*\"",
       Req("/", "a.example.com", true, {{"Origin", "https://web.example.org:x"}}),
       Host{{"*", "https://web.example.org"}, {"*"}}, true},
      {"unparseable Origin: \"*\" not first",
       Req("/", "a.example.com", true, {{"Origin", "https://web.example.org:x"}}),
       Host{{"https://web.example.org", "*"}, {"*"}}, false},
      {"Origin of another scheme without port",
       Req("/", "a.example.com", true, {{"Origin", "ftp://web.example.org"}}),
       Host{{"ftp://web.example.org:21"}, {"*"}}, false},
      {"entry of another scheme without port", Req("/", "a.example.com", true),
       Host{{"*"}, {"wss://a.example.com"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostsMatchAny("c1", c.request, {c.host}), c.match) << c.name;
  }
  // An empty host list matches nothing; it does not mean "no restriction".
  EXPECT_FALSE(hostsMatchAny("c1", Req("/", "a", true), {}));
}

TEST(RuleCheck, NormalisedPathTable) {
  struct Case {
    std::string target;
    std::string path;  // empty: refused
  };
  // Escapes of unreserved characters are decoded before dot segments are resolved:
  // "/public/%2E%2e/admin" turns into "/public/../admin" and then "/admin". A dot segment joined
  // to an encoded slash or backslash is refused, as is an incomplete or non-hex escape.
  const Case cases[] = {
      {"/public/index.html?x=1", "/public/index.html"},
      {"/public/../admin", "/admin"},
      {"/public/%2e%2e/admin", "/admin"},
      {"/public/%2E%2e/admin", "/admin"},
      {"/a/./b/.", "/a/b/"},
      {"/a/b/..", "/a/"},
      {"/../..", "/"},
      {"//a//./b", "//a//b"},
      {"/.well-known/x..y/", "/.well-known/x..y/"},  // dots inside a segment are no segment
      {"a/./b", "a/b"},
      {"/%70ublic/%7Euser", "/public/~user"},
      {"/a%20b/c%2Fd", "/a%20b/c%2Fd"},  // reserved and other escapes stay escaped
      {"http://h.example.com/p/../q?z", "/q"},
      {"/public/..%2fadmin", ""},
      {"/public/%2e%2e%2Fadmin", ""},
      {"/public/..%5cadmin", ""},
      {"/bad%zz", ""},
      {"/bad%2", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizePath(EscapedPath(c.target));
    if (c.path.empty()) {
      EXPECT_FALSE(got) << c.target;
    } else {
      // ASSERT and not EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.target << ": " << got.error().message();
      EXPECT_EQ(*got, c.path) << c.target;
    }
  }
}

TEST(RuleCheck, ExemptPathsAndPatterns) {
  testsupport::LogCapture logs;
  OZKConn conn("c1", "10.0.0.5:4000", "tcp4", "10.1.2.3:443");
  model::service::Info svc;
  // Bound by reference, so clearing Enabled near the end changes the same service that the check
  // reads.
  auto& ex = svc.Spec.HTTPSettings.ExemptedPaths;
  ex.Enabled = true;
  ex.Paths = {"/public", "/public/*"};
  model::service::Pattern api;
  api.SourceCIDRs = {"10.0.0.0/8"};
  api.Hosts = {{{"*"}, {"https://api.example.com"}}};
  api.Methods = {"GET"};
  api.Paths = {"/api/*"};
  api.MandatoryHeaders = {"X-Key"};
  model::service::Pattern no_hosts = api;
  // This pattern takes any path, yet without hosts it must match nothing. Being first in the list,
  // it would exempt "/admin" if it did, and "/api/v1" shows that the search moves on to the second
  // pattern.
  no_hosts.Hosts.clear();
  no_hosts.Paths = {"*"};
  ex.Patterns = {no_hosts, api};

  // The defaults meet each demand of the `api` pattern, so a row changes just the part it tests.
  // The lower-case "get" and "x-key" also show that method and header names are compared without
  // regard to case.
  auto req = [](std::string target, std::string remote = "10.0.0.5:4000",
                std::string method = "get",
                std::vector<std::pair<std::string_view, std::string_view>> h = {{"x-key", "k"}}) {
    ExemptRequest r = Req(std::move(target), "api.example.com", true, std::move(h));
    r.method = std::move(method);
    r.remoteAddr = std::move(remote);
    return r;
  };
  struct Case {
    std::string name;
    ExemptRequest request;
    std::string reason;  // empty: not exempt
  };
  const Case cases[] = {
      {"exempted path", req("/public"), "exempted paths"},
      {"exempted path wildcard", req("/public/a.css"), "exempted paths"},
      {"dots leave the exempted path", req("/public/%2e%2e/admin"), ""},
      {"encoded separator behind dots", req("/public/..%2fadmin"), ""},
      {"pattern", req("/api/v1"), "exempted patterns"},
      {"pattern, source outside", req("/api/v1", "192.168.1.1:5"), ""},
      {"pattern, source without port", req("/api/v1", "10.0.0.5"), ""},
      {"pattern, method", req("/api/v1", "10.0.0.5:4000", "POST"), ""},
      {"pattern, header missing", req("/api/v1", "10.0.0.5:4000", "GET", {}), ""},
      {"pattern, header empty", req("/api/v1", "10.0.0.5:4000", "GET", {{"X-Key", ""}}), ""},
      {"no pattern path", req("/admin"), ""},
  };
  for (const auto& c : cases) {
    auto [exempt, reason] = ExemptPathsPatternCheck(conn, &svc, c.request);
    EXPECT_EQ(exempt, !c.reason.empty()) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
  // A null service and disabled settings both give "not exempt", for a path that was exempt in the
  // table.
  EXPECT_FALSE(ExemptPathsPatternCheck(conn, nullptr, req("/public")).first);
  ex.Enabled = false;
  EXPECT_FALSE(ExemptPathsPatternCheck(conn, &svc, req("/public")).first);

  // For headers, "*" and an empty list both demand nothing. Methods differ: an empty list matches
  // none, and an empty method is not matched even by "*".
  EXPECT_TRUE(headersMatchAll(req("/", "", "GET", {}), {"*"}));
  EXPECT_TRUE(headersMatchAll(req("/", "", "GET", {}), {}));
  EXPECT_TRUE(methodMatchAny("delete", {"*"}));
  EXPECT_FALSE(methodMatchAny("", {"*"}));
  EXPECT_FALSE(methodMatchAny("GET", {}));
}

}  // namespace
}  // namespace tollgate::proxy
