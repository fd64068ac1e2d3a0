/*
 * Checks the browser's side of sign-on: matching of callback hosts, form encoding and target
 * splitting, the redirect to the provider and the answers given instead of it, and the address the
 * browser returns to. The tests of the handler take one from handlerFor, with its redirect URLs
 * already settled, so ServeHTTP is never run. They pass it a TargetRequest and a Writer, which
 * records status, headers and body for the assertions. Coroutine methods go through run, which
 * returns only when the task is done; the plain functions are called directly from case tables.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <optional>

#include "model/service.h"
#include "web/oidc_form.h"
#include "web/oidc_handler.h"

namespace tollgate::web {
namespace {

namespace asio = boost::asio;

class Writer : public ResponseWriter {
 public:
  http::fields& Header() override { return header; }
  void WriteHeader(unsigned s) override {
    // The first status wins, as on a real connection where the status line has already gone out; 0
    // means none was set yet.
    if (status == 0) status = s;
  }
  Task<Status> Write(std::span<const char> data) override {
    // A body written without a status implies 200, so a handler that forgets its error status
    // shows up in the status assertions.
    if (status == 0) status = 200;
    body.append(data.data(), data.size());
    co_return Status{};
  }
  Task<Status> Flush() override { co_return Status{}; }
  Result<Hijacked> Hijack() override { return base::Fail("not hijackable"); }

  std::vector<std::string> cookies() const {
    std::vector<std::string> out;
    for (const auto& f : header) {
      // Each cookie has a Set-Cookie field of its own, so all fields are walked; get() would
      // return just one of them.
      if (f.name() == http::field::set_cookie) out.emplace_back(f.value());
    }
    return out;
  }
  std::string get(std::string_view name) const {
    auto it = header.find(name);
    // An absent header and an empty one both read as "", which is how the tests assert that no
    // Location was sent.
    return it == header.end() ? "" : std::string(it->value());
  }

  http::fields header;
  unsigned status = 0;
  std::string body;
};

class TargetRequest : public Request {
 public:
  // The target is stored as given, with its escapes and query. The host and port agree with the
  // RedirectURL that handlerFor sets, and an empty cookie text adds no Cookie field.
  TargetRequest(std::string method, std::string target, std::string cookie = "") {
    header_.method_string(method);
    header_.target(target);
    header_.set(http::field::host, "app.example.com:8443");
    if (!cookie.empty()) header_.set(http::field::cookie, cookie);
  }
  std::string Proto() const override { return "HTTP/1.1"; }
  Task<Result<size_t>> ReadBody(std::span<char>) override { co_return 0; }
};

// Blocks until the io_context has no work left, so the writer and request that the task holds by
// reference may be locals of the calling test.
void run(Task<void> t) {
  asio::io_context io;
  asio::co_spawn(io, std::move(t), asio::detached);
  io.run();
}

model::service::URL url(std::string_view text) {
  auto u = model::service::ParseURL(text);
  EXPECT_TRUE(u.has_value()) << text;
  // A text that doesn't parse has already failed the test above; the empty URL lets it go on
  // without dereferencing a missing value.
  return u ? *u : model::service::URL{};
}

// A handler as ServeHTTP leaves it for a request to app.example.com:8443 that matched the
// callback https://*.example.com/oidc/cb.
OIDCHandler handlerFor(std::string post_auth = "/", bool code_flow = true) {
  OIDCHandler h;
  h.ConnectionID = "cid-1";
  auto svc = std::make_shared<model::service::Info>();
  svc->Spec.HTTPSettings.OIDCSettings.APIPath = "/api";
  svc->Spec.HTTPSettings.OIDCSettings.PostAuthRedirectPath = std::move(post_auth);
  h.SvcInfo = svc;
  auto oidc = std::make_shared<model::service::OIDCClientInfo>();
  oidc->TrustAuth = "https://login.example.com/oidc/auth";
  // The space and the slash are there to be escaped: the redirect must carry "web+client%2F1".
  oidc->ClientID = "web client/1";
  h.OIDCClientInfo = oidc;
  h.RedirectURLWildcard = url("https://*.example.com/oidc/cb");
  h.RedirectURL = url("https://app.example.com:8443/oidc/cb");
  h.Settings.codeFlow = code_flow;
  return h;
}

std::map<std::string, std::string> cookieMap(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> out;
  for (const auto& l : lines) {
    const size_t eq = l.find('=');
    // For "a=/x; Path=/" the "=" is at 1 and the ";" at 4, so the value has 4 - 1 - 1 = 2
    // characters: "/x". Without a ";" the length becomes huge and substr stops at the end of the
    // line.
    out[l.substr(0, eq)] = l.substr(eq + 1, l.find(';') - eq - 1);
  }
  return out;
}

// The "*" stands for exactly one label: "*.example.com" has three, so "app.example.com" fits while
// "example.com" with two and "a.b.example.com" with four don't. The callback's port plays no part,
// and a different letter case is a mismatch.
TEST(OIDCSignOn, CallbackHostMatch) {
  struct Case {
    std::string host, callback;
    bool want;
  };
  const Case cases[] = {
      {"app.example.com", "https://app.example.com/cb", true},
      {"app.example.com", "https://app.example.com:8443/cb", true},
      {"App.example.com", "https://app.example.com/cb", false},
      {"app.example.com", "https://*.example.com/cb", true},
      {"example.com", "https://*.example.com/cb", false},
      {"a.b.example.com", "https://*.example.com/cb", false},
      {"app.other.com", "https://*.example.com/cb", false},
      {"app", "https://*/cb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isOIDCRedirectHost(c.host, url(c.callback)), c.want) << c.host << " " << c.callback;
  }
}

TEST(OIDCSignOn, FormEncodingAndQueries) {
  // The keys come out sorted, whatever order they were given in. That fixed order lets the
  // redirect test compare the whole Location as one text.
  EXPECT_EQ(form::Encode({{"scope", "openid profile email"}, {"b", "x/y?z=1&"}, {"a", "~-._"}}),
            "a=~-._&b=x%2Fy%3Fz%3D1%26&scope=openid+profile+email");
  // "%2B" decodes to a plus and a bare "+" to a space, so the first state reads "s+1 2". Of a
  // repeated key, Get returns the first value.
  auto q = form::ParseQuery("id_token=a.b.c&state=s%2B1+2&state=second&access_token=");
  EXPECT_TRUE(q.status);
  EXPECT_EQ(q.Get("id_token"), "a.b.c");
  EXPECT_EQ(q.Get("state"), "s+1 2");
  EXPECT_EQ(q.Get("access_token"), "");
  EXPECT_FALSE(form::ParseQuery("a=1;b=2").status);
  EXPECT_FALSE(form::ParseQuery("a=%zz").status);
  auto t = form::SplitTarget("/docs/a%20b?page=2&x=%2F#frag");
  EXPECT_EQ(t.path, "/docs/a b");
  EXPECT_EQ(t.escapedPath, "/docs/a%20b");
  EXPECT_EQ(t.rawQuery, "page=2&x=%2F");
  // A connection's kept split answers for the target it is given, not the one before: the
  // callback path must be told from any other on the next request.
  form::TargetMemo memo;
  // The order matters: the same target twice, then a different one, then back again, and pairs
  // that differ only in their query. A memo that compared too little of the target would return
  // the earlier split.
  for (const char* target : {"/docs?a=1", "/docs?a=1", "/oidc/cb?code=c", "/docs?a=1", "/docs",
                             "/a%2Fb", "/a%2Fb?q", "/oidc/cb?code=c"}) {
    const auto want = form::SplitTarget(target);
    const auto& got = memo.Split(target);
    EXPECT_EQ(std::tie(got.path, got.escapedPath, got.rawQuery),
              std::tie(want.path, want.escapedPath, want.rawQuery))
        << target;
  }
}

TEST(OIDCSignOn, RedirectToProvider) {
  struct Case {
    std::string method, target;
    bool codeFlow;
    std::optional<std::string> returnPath;  // none: no return-path cookie set
  };
  const Case cases[] = {
      {"GET", "/docs?page=2", true, "/docs?page=2"},
      {"GET", "/docs?page=2", false, "/docs?page=2"},
      {"GET", "/a%2Fb/c", true, "/a%2Fb/c"},
      {"GET", "/?tab=1", true, "/?tab=1"},
      {"GET", "/", true, ""},  // removal: no return path remains
      {"POST", "/form", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = handlerFor("/", c.codeFlow);
    Writer w;
    TargetRequest r(c.method, c.target);
    run(h.handleNoTrustCookie(w, r));
    ASSERT_EQ(w.status, 302u) << c.target;
    EXPECT_EQ(w.get("Cache-Control"), kNoCacheValue);
    const auto cookies = cookieMap(w.cookies());
    std::string nonce_cookie, return_cookie;
    for (const auto& [name, value] : cookies) {
      // The names end in a hash the test can't know beforehand, so the cookies are found by their
      // prefix.
      if (name.starts_with("ozk_nonce_")) nonce_cookie = name;
      if (name.starts_with("ozk_return_")) return_cookie = name;
    }
    // 10 is the length of "ozk_nonce_" and 43 that of the hash. Its first 21 characters travel as
    // the nonce and the other 22 as the state, so the two joined give the cookie names' ending
    // again.
    ASSERT_EQ(nonce_cookie.size(), 10u + 43u) << c.target;
    const std::string hash = nonce_cookie.substr(10);
    const std::string location = w.get("Location");
    const std::string want =
        "https://login.example.com/oidc/auth?client_id=web+client%2F1&nonce=" + hash.substr(0, 21) +
        "&redirect_uri=https%3A%2F%2Fapp.example.com%3A8443%2Foidc%2Fcb&response_type=" +
        (c.codeFlow ? "code" : "id_token") + "&scope=openid+profile+email&state=" + hash.substr(21);
    EXPECT_EQ(location, want) << c.target;
    // An empty expected path still means a cookie line, the one that removes an old return path,
    // while nullopt means no line at all, as for a POST.
    if (c.returnPath) {
      EXPECT_EQ(return_cookie, "ozk_return_" + hash) << c.target;
      EXPECT_EQ(cookies.at(return_cookie), *c.returnPath) << c.target;
    } else {
      EXPECT_EQ(return_cookie, "") << c.target;
    }
  }
}

// Requests that get no redirect. An API path gets 401 and no cookie, the well-known files get 401
// with a nonce cookie, and a request whose host matched no callback URL gets 500.
TEST(OIDCSignOn, ShortCircuits) {
  struct Case {
    std::string method, target;
    bool matched;
    unsigned status;
    std::string body;
    bool nonceCookie;
  };
  const Case cases[] = {
      {"GET", "/api/v1/items?key=k", true, 401, "Please refresh the page to login\n", false},
      {"POST", "/api", true, 401, "Please refresh the page to login\n", false},
      {"GET", "/robots.txt", true, 401, "Requires authentication\n", true},
      {"GET", "/favicon.ico", true, 401, "Requires authentication\n", true},
      {"GET", "/sitemap.xml", true, 401, "Requires authentication\n", true},
      {"GET", "/docs", false, 500, "Redirect URL is nil\n", false},
  };
  for (const auto& c : cases) {
    auto h = handlerFor();
    if (!c.matched) {
      h.RedirectURL.reset();
      h.RedirectURLWildcard.reset();
    }
    Writer w;
    TargetRequest r(c.method, c.target);
    run(h.handleNoTrustCookie(w, r));
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
    EXPECT_EQ(w.get("Location"), "") << c.target;
    const auto cookies = w.cookies();
    // The single cookie is the nonce, so fetching an icon leaves no return path behind.
    EXPECT_EQ(cookies.size(), c.nonceCookie ? 1u : 0u) << c.target;
  }
}

// The return path counts only when the configured path is "" or "/"; any other setting wins over
// it, and "home" gains its leading slash. With no cookie the two differ: "/" gives the bare host
// and "" gives the host with "/".
TEST(OIDCSignOn, RedirectTargetAfterSignOn) {
  struct Case {
    std::string postAuth;
    std::optional<std::string> returnCookie;
    std::string want;
  };
  const Case cases[] = {
      {"/", "/docs?page=2", "https://app.example.com:8443/docs?page=2"},
      {"", "/docs?page=2", "https://app.example.com:8443/docs?page=2"},
      {"home", "/docs?page=2", "https://app.example.com:8443/home"},
      {"/home", std::nullopt, "https://app.example.com:8443/home"},
      {"/", std::nullopt, "https://app.example.com:8443"},
      {"", std::nullopt, "https://app.example.com:8443/"},
      // A return path that would leave the host (or turn into "//" in a browser) returns to "/".
      {"/", "@evil.test", "https://app.example.com:8443/"},
      {"", "//evil.test/x", "https://app.example.com:8443/"},
      {"/", ".evil.test/", "https://app.example.com:8443/"},
      {"/", ":1@evil.test", "https://app.example.com:8443/"},
      {"/", "/%2F/evil.test", "https://app.example.com:8443/"},
      {"/", "/%5cevil.test", "https://app.example.com:8443/"},
      {"/", "/a//b?c=//d", "https://app.example.com:8443/a//b?c=//d"},
      {"/", "/%2e/x", "https://app.example.com:8443/%2e/x"},
  };
  for (const auto& c : cases) {
    auto h = handlerFor(c.postAuth);
    Writer w;
    // The name is "ozk_return_" with the nonce "N" and the state "S" joined behind it, matching
    // the arguments passed below.
    const std::string cookie =
        c.returnCookie ? "ozk_return_NS=" + *c.returnCookie + "; other=1" : "other=1";
    TargetRequest r("GET", "/oidc/cb", cookie);
    EXPECT_EQ(h.constructRedirectPath(w, r, "N", "S"), c.want) << c.postAuth;
    // The return-path cookie read is removed; none is sent without one.
    const auto cookies = w.cookies();
    // The removal is expected whenever the cookie was sent, even where the configured path wins
    // and the cookie's value goes unused.
    ASSERT_EQ(cookies.size(), c.returnCookie ? 1u : 0u);
    if (c.returnCookie) {
      EXPECT_TRUE(cookies[0].starts_with("ozk_return_NS=;")) << cookies[0];
    }
  }
  auto h = handlerFor();
  // A callback URL without scheme and host gives nothing to build a target from, and the result is
  // empty.
  h.RedirectURL = url("/relative/cb");
  Writer w;
  TargetRequest r("GET", "/relative/cb");
  EXPECT_EQ(h.constructRedirectPath(w, r, "N", "S"), "");
}

TEST(OIDCSignOn, ReturnPathsStayOnTheHost) {
  // As a browser reads what follows "https://host": "\\" is "/", tabs and line breaks vanish.
  const std::pair<std::string_view, bool> cases[] = {
      {"/", true},
      {"/docs?page=2&next=//x", true},
      {"/a//b", true},
      {"/%2e%2e/x", true},
      {"", false},
      {"@evil.test", false},
      {"evil.test", false},
      {"//evil.test", false},
      {"/\\evil.test", false},
      {"/\t/evil.test", false},
      {"/\r\n/evil.test", false},
      {"/a\\b", false},
      {"/%2f/evil.test", false},
      {"/%5C%5Cevil.test", false},
      {"/x\x7f", false},
  };
  // A backslash or control character is refused wherever it stands in these paths, an escaped
  // slash or backslash right after the first "/". A double slash further on, as in "/a//b" or in a
  // query, is accepted because the host has ended by then.
  for (const auto& [path, ok] : cases) EXPECT_EQ(isSameHostReturnPath(path), ok) << path;
}

}  // namespace
}  // namespace tollgate::web
