/*
 * Exercises the request and response checks a proxy makes around its backend: access kinds, health
 * checks, transfer codings, WebSocket and event-stream detection, cookie stripping and trust
 * cookies. Most tests walk a table of inputs with wanted results and print part of the row on
 * failure. Headers are built in memory with Boost.Beast types, so no connection is opened. The
 * trust cookie test also needs a small request class and helpers that assemble an unsigned token,
 * since the checker takes a whole request rather than bare headers.
 */
#include "web/policy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "web/cookie_strip.h"
#include "web/front.h"

namespace tollgate::web {
namespace {

// Names are compared whole and without regard to case: "GETS" is INVALID although it begins with
// GET. Unknown and empty methods give INVALID too, rather than falling back to READ.
TEST(PolicyRoad, MethodsMapToAccessKindsWhateverTheirCase) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"GET", "READ"},           {"get", "READ"},          {"Post", "CREATE"},
      {"PUT", "UPDATE"},         {"patch", "UPDATE"},      {"DELETE", "DELETE"},
      {"HEAD", "READ"},          {"CONNECT", "UPDATE"},    {"OPTIONS", "READ"},
      {"TRACE", "READ"},         {"MKCOL", "CREATE"},      {"MOVE", "CREATE"},
      {"BMOVE", "CREATE"},       {"COPY", "CREATE"},       {"BCOPY", "CREATE"},
      {"UNLOCK", "UPDATE"},      {"propfind", "READ"},     {"BPROPFIND", "READ"},
      {"PROPPATCH", "UPDATE"},   {"BPROPPATCH", "UPDATE"}, {"REPORT", "READ"},
      {"SEARCH", "READ"},        {"SUBSCRIBE", "CREATE"},  {"UNSUBSCRIBE", "UPDATE"},
      {"x-ms-enumatts", "READ"}, {"NOTIFY", "CREATE"},     {"POLL", "READ"},
      {"BDELETE", "DELETE"},     {"LOCK", "UPDATE"},       {"BREW", "INVALID"},
      {"", "INVALID"},           {"GETS", "INVALID"}};
  for (const auto& [method, crud] : cases) EXPECT_EQ(CRUD(method), crud) << method;
}

// The method is stored as text, so a spelling such as "get" reaches the check unchanged. An empty
// agent leaves the field out altogether instead of setting it to an empty value.
http::request_header<> header(std::string_view method, std::string_view user_agent = {}) {
  http::request_header<> h;
  h.method_string(method);
  h.target("/health");
  if (!user_agent.empty()) h.set(http::field::user_agent, user_agent);
  return h;
}

// The target in the header is fixed at /health while the path is passed separately. The row with
// /other therefore shows that the argument decides, not the header's target.
TEST(PolicyRoad, HealthCheckNeedsMethodPathAndExactUserAgent) {
  struct Case {
    std::string_view method, path, agent;  // configured
    std::string_view req_method, req_path, req_agent;
    bool want;
  };
  // An empty configured method stands for GET, so POST fails against it. Method and agent are both
  // case-sensitive here, unlike the lookup in CRUD: "get" and "Probe/1" are refused.
  const Case cases[] = {
      {"", "/health", "", "GET", "/health", "", true},
      {"", "/health", "", "GET", "/other", "", false},
      {"", "/health", "", "POST", "/health", "", false},
      {"", "/health", "", "get", "/health", "", false},
      {"HEAD", "/health", "", "HEAD", "/health", "", true},
      {"HEAD", "/health", "", "GET", "/health", "", false},
      {"", "/health", "probe/1", "GET", "/health", "probe/1", true},
      {"", "/health", "probe/1", "GET", "/health", "Probe/1", false},
      {"", "/health", "probe/1", "GET", "/health", "", false},
  };
  for (const auto& c : cases) {
    model::service::HTTPHealthCheck hc;
    hc.Enabled = true;
    hc.Method = c.method;
    hc.Path = c.path;
    hc.UserAgent = c.agent;
    EXPECT_EQ(isHealthCheck(hc, header(c.req_method, c.req_agent), c.req_path), c.want)
        << c.method << " " << c.req_method << " " << c.req_path << " " << c.req_agent;
    // The same request must now fail even in the rows that matched, because the switch overrides
    // every other condition.
    hc.Enabled = false;
    EXPECT_FALSE(isHealthCheck(hc, header(c.req_method, c.req_agent), c.req_path));
  }
}

// With codings present, chunked must be the final one, counted over all Transfer-Encoding lines
// together. "gzip" then "chunked" passes, while "chunked" then "identity" fails. Case and trailing
// blanks don't matter, and no coding at all is fine.
TEST(PolicyRoad, FramingTheBackendCouldReadOtherwiseIsRefused) {
  const std::pair<std::vector<std::string_view>, bool> cases[] = {
      {{}, true},
      {{"chunked"}, true},
      {{"Chunked "}, true},
      {{"gzip, chunked"}, true},
      {{"gzip", "chunked"}, true},
      {{"gzip"}, false},
      {{"chunked, gzip"}, false},
      {{"chunked", "identity"}, false},
  };
  for (const auto& [codings, want] : cases) {
    http::request_header<> h;
    // Insert adds a further line for the same field. Using set would keep just the last one and
    // turn the two-line rows into single-line ones.
    for (auto c : codings) h.insert(http::field::transfer_encoding, c);
    EXPECT_EQ(framingUnambiguous(h), want) << (codings.empty() ? "" : codings[0]);
  }
}

// The steps share one header and build on each other, so their order matters. Upgrade alone isn't
// enough; Connection must list the upgrade token as well, possibly among others.
TEST(PolicyRoad, WebSocketUpgradeIsSeenByItsHeaders) {
  http::request_header<> h;
  EXPECT_FALSE(IsWebSocketUpgrade(h));
  h.set(http::field::upgrade, "WebSocket");
  EXPECT_FALSE(IsWebSocketUpgrade(h));
  h.set(http::field::connection, "keep-alive, Upgrade");
  EXPECT_TRUE(IsWebSocketUpgrade(h));
  // Connection still asks for an upgrade, so only the protocol name can make this false.
  h.set(http::field::upgrade, "h2c");
  EXPECT_FALSE(IsWebSocketUpgrade(h));
}

TEST(CookieStrip, FrontCookiesNeverReachTheBackend) {
  struct Case {
    std::vector<std::string_view> lines;
    bool forward_trust;
    std::optional<std::string_view> want;  // the one Cookie header, none when absent
  };
  // Nonce and return cookies go in either mode; the trust cookie stays only when forwarding is on.
  // Survivors from several lines are joined into one, and empty pieces vanish. A value with a
  // backslash, a non-ASCII byte or DEL costs that cookie only, quotes stay just where a blank
  // needs them, and a bare "flag" gains an equals sign.
  const Case cases[] = {
      {{"a=1; ozk_nonce_xyz=n; ozk_trust=t.t.t"}, false, "a=1"},
      {{"a=1; ozk_nonce_xyz=n; ozk_trust=t.t.t"}, true, "a=1; ozk_trust=t.t.t"},
      {{"ozk_trust=t", "b=2", " c=3 ;; ozk_return_x=/p"}, true, "ozk_trust=t; b=2; c=3"},
      {{"a=x\\y; b=2"}, false, "b=2"},
      {{"a=\"quoted\"; q=\"a b\""}, false, "a=quoted; q=\"a b\""},
      {{"flag; e="}, false, "flag=; e="},
      {{"a=caf\xc3\xa9; b=\x7f"}, false, std::nullopt},
      {{"ozk_trust=t"}, false, std::nullopt},
  };
  // Alone, then one after another through a connection's memo, each case twice: the same field
  // with the other setting, or a field among others, must not take the last answer.
  CookieStripMemo memo;
  for (const bool through_memo : {false, true}) {
    // The second round starts with the memo as the last row left it, so the first row is also
    // tried against a used memo.
    for (int round = 0; round < 2; ++round) {
      for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.lines[0] << (through_memo ? " memo" : ""));
        // Stripping edits the fields in place, so each run needs a fresh set.
        http::fields h;
        for (auto l : c.lines) h.insert(http::field::cookie, l);
        h.set(http::field::host, "svc");
        if (through_memo) {
          stripOzkCookies(h, c.forward_trust, memo);
        } else {
          stripOzkCookies(h, c.forward_trust);
        }
        auto [b, e] = h.equal_range(http::field::cookie);
        if (!c.want) {
          EXPECT_EQ(b, e);
          continue;
        }
        // An assertion that ends the test is needed here, as the next line dereferences the
        // iterator.
        ASSERT_NE(b, e);
        EXPECT_EQ(b->value(), *c.want);
        // Stepping once must reach the end, which proves that exactly one Cookie line is left.
        EXPECT_EQ(++b, e);
        EXPECT_EQ(h[http::field::host], "svc");
      }
    }
  }
}

TEST(PolicyRoad, EventStreamsAreKnownByTheirContentType) {
  http::response_header<> h;
  EXPECT_FALSE(IsSSEResponse(h));
  h.set(http::field::content_type, "text/event-stream; charset=utf-8");
  EXPECT_TRUE(IsSSEResponse(h));
  h.set(http::field::content_type, "text/html");
  EXPECT_FALSE(IsSSEResponse(h));
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((ByteValueMismatchError{3, 5}.Error()),
            "sse: mismatched copied byte values (frontend: 3, backend: 5)");
}

// The least a Request needs to carry headers into the trust check; its body reads as empty at
// once.
class HeaderOnly : public Request {
 public:
  std::string Proto() const override { return "HTTP/1.1"; }
  Task<Result<size_t>> ReadBody(std::span<char>) override { co_return 0; }
};

// The encoder writes four characters per started group of three bytes, plus a terminating NUL that
// its return value leaves out. Four input bytes need 9 characters of room and return 8; dropping
// two padding signs leaves 6.
std::string b64url(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A trust cookie value: ID token (unsigned), state, check value, access token.
std::string trustCookie(std::string_view aud, int64_t exp) {
  // Encoded parts contain no dots, so the finished value always splits into eight: three for the
  // ID token, then state, check value and three for the access token.
  nlohmann::json claims = {{"aud", aud}, {"exp", exp}, {"email", "a@example.com"}};
  const std::string id_token = b64url(R"({"alg":"RS256"})") + "." + b64url(claims.dump()) + ".sig";
  return id_token + ".state.check.h.c.s";
}

TEST(PolicyRoad, TrustCookieMustBeSignedOnForTheServicesClient) {
  const auto now = std::chrono::system_clock::now();
  const int64_t later = std::chrono::duration_cast<std::chrono::seconds>(
                            (now + std::chrono::hours(1)).time_since_epoch())
                            .count();
  // Two hours before a time one hour ahead, so this expiry lies one hour in the past.
  const int64_t earlier = later - 7200;
  model::service::OIDCClientInfo oidc;
  oidc.ClientID = "client-7";
  const std::string good = trustCookie("client-7", later);
  struct Case {
    std::vector<std::string> cookies;
    bool want;
  };
  // Seven or nine parts are refused, even when the first eight are good. The value in the last row
  // has eight parts but no usable claims, and the valid cookie after it must still be found.
  const Case cases[] = {
      {{"ozk_trust=" + good}, true},
      {{"ozk_trust=" + trustCookie("client-8", later)}, false},
      // Only this very client's audience counts, not one that merely ends with its ID.
      {{"ozk_trust=" + trustCookie("https://idp/client-7", later)}, false},
      {{"ozk_trust=" + trustCookie("client-7", earlier)}, false},
      {{"other=" + good}, false},
      {{"ozk_trust=a.b.c.d.e.f.g"}, false},
      {{"ozk_trust=" + good + ".x"}, false},
      // A failing cookie only moves the check on.
      {{"ozk_trust=a.b.c.d.e.f.g.h", "ozk_trust=" + good}, true},
  };
  for (const auto& c : cases) {
    HeaderOnly r;
    for (const auto& v : c.cookies) r.Header().insert(http::field::cookie, v);
    EXPECT_EQ(checkTrustCookieForService("cid-1", r, &oidc, now), c.want) << c.cookies[0];
  }
  // Without client information there is no audience to compare with, so even the good cookie is
  // refused.
  HeaderOnly r;
  r.Header().insert(http::field::cookie, "ozk_trust=" + good);
  EXPECT_FALSE(checkTrustCookieForService("cid-1", r, nullptr, now));
}

}  // namespace
}  // namespace tollgate::web
