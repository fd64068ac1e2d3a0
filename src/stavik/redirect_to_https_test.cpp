/*
 * Calls the port-80 responder's ServeHTTP directly, with no socket, on requests built by hand. The
 * fixture files one challenge in a table whose clock the tests set, so expiry needs no waiting.
 * Requests for the challenge path must give the key authorization or a bare 404, and other
 * requests a redirect to https. The tests share no state, as the fixture is built anew for each
 * one.
 */
#include "stavik/redirect_to_https.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

#include "support/log_capture.h"

namespace tollgate::stavik {
namespace {

namespace http = boost::beast::http;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// An empty host leaves the Host header out, which the absolute-form target needs to show that its
// own host is used. The method is set as text, so a lower-case "get" stays distinct from GET.
HttpRequest request(std::string_view method, std::string_view target, std::string_view host) {
  HttpRequest req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  if (!host.empty()) req.set(http::field::host, host);
  return req;
}

class RedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = std::make_shared<model::externalcert::Challenge>();
    c->Token = "tok123";
    c->KeyAuth = "tok123.key-auth";
    // Nanoseconds since the epoch: 2000 s, which is 1000 s after the fixture's starting clock.
    c->ChallengeExpiresAt = 2000LL * 1'000'000'000;
    c->Domains = {"svc.example", "::1"};
    table_.Insert(c);
  }

  system_clock::time_point now_ = system_clock::time_point(1000s);
  // The clock reads now_ at each call, so assigning now_ moves time for the table that handler_
  // refers to.
  AcmeChallengeHttp01MapInfo table_{[this] { return now_; }};
  SendRedirectToHTTPS handler_{table_};
};

// The lookup ignores a port, brackets around an IPv6 host and a query, and decodes the token, so
// %74ok123 finds tok123. A trailing slash makes it another token and gives 404.
TEST_F(RedirectTest, ChallengeAnswers) {
  struct Case {
    std::string_view method, target, host;
    http::status status;
    std::string_view body;
  } cases[] = {
      {"GET", "/.well-known/acme-challenge/tok123", "svc.example", http::status::ok,
       "tok123.key-auth"},
      {"GET", "/.well-known/acme-challenge/tok123", "svc.example:8080", http::status::ok,
       "tok123.key-auth"},
      {"GET", "/.well-known/acme-challenge/tok123", "[::1]:80", http::status::ok,
       "tok123.key-auth"},
      {"GET", "/.well-known/acme-challenge/%74ok123", "svc.example", http::status::ok,
       "tok123.key-auth"},
      {"GET", "/.well-known/acme-challenge/other", "svc.example", http::status::not_found, ""},
      {"GET", "/.well-known/acme-challenge/tok123?x=1", "svc.example", http::status::ok,
       "tok123.key-auth"},
      {"GET", "/.well-known/acme-challenge/tok123", "unknown.example", http::status::not_found, ""},
      {"GET", "/.well-known/acme-challenge/tok123/", "svc.example", http::status::not_found, ""},
      {"GET", "http://svc.example:80/.well-known/acme-challenge/tok123", "", http::status::ok,
       "tok123.key-auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " host " + std::string(c.host));
    auto resp = handler_.ServeHTTP(request(c.method, c.target, c.host));
    EXPECT_EQ(resp.result(), c.status);
    EXPECT_EQ(resp.body(), c.body);
    // A miss must not fall through to the redirect either.
    EXPECT_EQ(resp[http::field::location], "");
  }
}

TEST_F(RedirectTest, AnExpiredChallengeIsNotServedAndIsPurged) {
  // One second past the expiry at 2000 s.
  now_ = system_clock::time_point(2001s);
  auto resp =
      handler_.ServeHTTP(request("GET", "/.well-known/acme-challenge/tok123", "svc.example"));
  EXPECT_EQ(resp.result(), http::status::not_found);
  EXPECT_EQ(resp.body(), "");
  // Only svc.example was asked for, yet the entry under the challenge's other domain must go too.
  EXPECT_TRUE(table_.Get("svc.example").path.empty());
  EXPECT_TRUE(table_.Get("::1").path.empty());
}

TEST_F(RedirectTest, AWrongTokenPurgesNothing) {
  auto other = std::make_shared<model::externalcert::Challenge>();
  other->Token = "t";
  other->ChallengeExpiresAt = 1500LL * 1'000'000'000;
  other->Domains = {"late.example"};
  table_.Insert(other);
  now_ = system_clock::time_point(1600s);
  handler_.ServeHTTP(request("GET", "/.well-known/acme-challenge/nope", "svc.example"));
  // Still reported as expired at 1600 s, not absent: the failed lookup left the outdated entry in
  // the table.
  EXPECT_TRUE(table_.Get("late.example").expired);
}

// The port and a bare trailing "?" are dropped, the path's escapes are kept, and "/" or "?" in the
// host is escaped so that it cannot end the host part early. HEAD and lower-case "get" are
// redirected even on the challenge path.
TEST_F(RedirectTest, EverythingElseGoesToHttpsOnTheSameHost) {
  struct Case {
    std::string_view method, target, host, location;
    bool html;
  } cases[] = {
      {"GET", "/", "svc.example:8080", "https://svc.example/", true},
      {"POST", "/a/b?x=1&y=%20z", "svc.example", "https://svc.example/a/b?x=1&y=%20z", false},
      {"HEAD", "/.well-known/acme-challenge/tok123", "svc.example",
       "https://svc.example/.well-known/acme-challenge/tok123", false},
      {"GET", "/a%20b?", "svc.example", "https://svc.example/a%20b", true},
      {"PUT", "/p", "[fe80::1]:80", "https://[fe80::1]/p", false},
      {"GET", "/p", "evil.example/x?", "https://evil.example%2Fx%3F/p", true},
      {"get", "/.well-known/acme-challenge/tok123", "svc.example",
       "https://svc.example/.well-known/acme-challenge/tok123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    testsupport::LogCapture capture;
    auto resp = handler_.ServeHTTP(request(c.method, c.target, c.host));
    EXPECT_EQ(resp.result(), http::status::found);
    EXPECT_EQ(resp[http::field::location], c.location);
    // Among these cases only an exact GET gets the HTML body.
    EXPECT_EQ(resp.body().empty(), !c.html);
    if (c.html) {
      EXPECT_EQ(resp[http::field::content_type], "text/html; charset=utf-8");
    }
    EXPECT_EQ(capture.Count("Redirecting client to " + std::string(c.location)), 1u);
  }
}

TEST_F(RedirectTest, MalformedEscapeIsABadRequest) {
  auto resp = handler_.ServeHTTP(request("GET", "/a%zz", "svc.example"));
  EXPECT_EQ(resp.result(), http::status::bad_request);
}

}  // namespace
}  // namespace tollgate::stavik
