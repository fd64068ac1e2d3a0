/*
 * Exercises the sign-on cookies from both sides: how they are written to a response and how they
 * are read back from a request. The writing tests call the setters and removers on a recording
 * writer, then split each captured Set-Cookie line into name, value and attributes. Service
 * settings pass through getSameSite and getCookiePath first, so the tables cover the mapping as
 * well as the written text. The reading tests split a trust cookie value, parse Cookie headers and
 * check which value bytes are accepted. Times are fixed, so the expected dates are literal
 * strings.
 */
#include "web/cookies.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "model/service.h"
#include "web/cookies_testing.h"
#include "web/noncemgr.h"

namespace tollgate::web {
namespace {

using namespace std::chrono_literals;
using testing::HeaderRequest;
using testing::RecordingWriter;

const SystemTime kSignOnAt{1'800'000'000s};  // Fri, 15 Jan 2027 08:00:00 GMT
// Three dot-separated parts, like the access token below. The trust cookie joins its pieces with
// dots too, so these part counts matter when it is split again.
const std::string kIDToken = "hdr.payload.sig";
const std::string kAccess = "ahdr.apayload.asig";

// A Set-Cookie line taken apart: name=value, then attribute -> value ("" for flags).
struct Line {
  std::string name;
  std::string value;
  std::map<std::string, std::string> attrs;
};

// Splits at each semicolon, drops one leading blank per piece and cuts the piece at its first
// equals sign. "ozk_nonce_hash=check; Path=/; Secure" gives the name ozk_nonce_hash, the value
// check and the attributes Path -> "/" and Secure -> "".
Line parse(const std::string& text) {
  Line out;
  size_t start = 0;
  bool first = true;
  // After the last piece start becomes size + 1, which ends the loop. With <= a trailing semicolon
  // still yields one more, empty, attribute instead of going unnoticed.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty() && part.front() == ' ') part.erase(0, 1);
    // Only the first equals sign separates, so a value such as /a/b?x=1&y=2 stays whole.
    const size_t eq = part.find('=');
    std::string k = part.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
    if (first) {
      out.name = k;
      out.value = v;
      first = false;
    } else {
      // The map would silently keep just the later of two equal attributes, so a repeat is
      // reported before it is overwritten. Names are compared with their exact case.
      EXPECT_FALSE(out.attrs.contains(k)) << "attribute twice: " << text;
      out.attrs[k] = v;
    }
    start = end + 1;
  }
  return out;
}

// Keeps a missing attribute (nullopt) apart from a flag that is present (""). Tests can therefore
// use the result as a yes/no for presence.
std::optional<std::string> attr(const Line& l, const std::string& name) {
  auto it = l.attrs.find(name);
  if (it == l.attrs.end()) return std::nullopt;
  return it->second;
}

model::service::Info serviceWith(std::optional<model::service::CustomTrustCookie> c) {
  model::service::Info info;
  info.Spec.HTTPSettings.CustomTrustCookie = std::move(c);
  return info;
}

// The three cookies of a sign-on as the service's settings make them.
std::vector<Line> signOnCookies(const model::service::Info& svc, std::string_view host = "",
                                bool persist = false) {
  // The order of the three calls is a contract with the tests: index 0 is the nonce cookie, 1 the
  // return path and 2 the trust cookie.
  RecordingWriter w;
  noncemgr::SetNonceCookie(w, getSameSite(&svc, CookieKind::kNonce), getCookiePath(&svc), "check",
                           "hash", kSignOnAt);
  SetReturnPathCookie(w, "cid-1", getSameSite(&svc, CookieKind::kReturnPath), getCookiePath(&svc),
                      "/p", "", "n", "s", kSignOnAt);
  // The last argument is the expiry, one hour after sign-on. It shows up in the cookie only when
  // persist is true.
  EXPECT_TRUE(SetTrustCookie(w, getSameSite(&svc, CookieKind::kTrust), getCookiePath(&svc), host,
                             kIDToken, "s", "check", kAccess, persist, kSignOnAt + 1h));
  std::vector<Line> out;
  for (const auto& l : w.SetCookies()) out.push_back(parse(l));
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(out.size(), 3u);
  return out;
}

// Browsers withhold a Strict cookie from a navigation started by another site. The table expects
// strict to reach the trust cookie alone, while the nonce and return-path cookies go out without
// the attribute; lax and none apply to all three.
TEST(SignOnCookies, SameSiteByKind) {
  using Want = std::optional<std::string>;
  struct Case {
    std::optional<std::string> same_site;  // nullopt: no custom_trust_cookie section
    Want nonce_and_return;
    Want trust;
  };
  // Settings match in any case but are written in one spelling: LAX becomes Lax. An unknown word
  // or an empty string acts like an absent section and leaves the attribute out.
  const Case cases[] = {
      {"strict", std::nullopt, "Strict"},
      {"Strict", std::nullopt, "Strict"},
      {"STRICT", std::nullopt, "Strict"},
      {"lax", "Lax", "Lax"},
      {"LAX", "Lax", "Lax"},
      {"None", "None", "None"},
      {"default", std::nullopt, std::nullopt},
      {"sometimes", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<model::service::CustomTrustCookie> section;
    if (c.same_site) section = model::service::CustomTrustCookie{*c.same_site, ""};
    const auto lines = signOnCookies(serviceWith(section));
    const std::string label = c.same_site.value_or("<absent>");
    EXPECT_EQ(attr(lines[0], "SameSite"), c.nonce_and_return) << label;
    EXPECT_EQ(attr(lines[1], "SameSite"), c.nonce_and_return) << label;
    EXPECT_EQ(attr(lines[2], "SameSite"), c.trust) << label;
    for (const auto& l : lines) {
      EXPECT_TRUE(attr(l, "Secure") && attr(l, "HttpOnly")) << l.name;
      EXPECT_FALSE(attr(l, "Max-Age")) << l.name;
    }
    // The name ends in the hash passed to SetNonceCookie; the return-path name likewise ends in
    // its "n" and "s" arguments joined.
    EXPECT_EQ(lines[0].name, "ozk_nonce_hash");
    EXPECT_EQ(lines[0].value, "check");
    EXPECT_EQ(lines[1].name, "ozk_return_ns");
    EXPECT_EQ(lines[2].name, "ozk_trust");
    // Three ID token parts, the state, the check value and three access token parts: the eight
    // parts extractTokensAndStateFromCookie looks for.
    EXPECT_EQ(lines[2].value, kIDToken + ".s.check." + kAccess);
  }
}

// A browser replaces a stored cookie only when name, domain and path agree, so a removal sent with
// another path would leave the original in place.
TEST(SignOnCookies, PathOfEveryCookieAndRemoval) {
  struct Case {
    std::optional<model::service::CustomTrustCookie> section;
    std::string path;
  };
  const Case cases[] = {
      {std::nullopt, "/"},
      {model::service::CustomTrustCookie{"lax", ""}, "/"},
      {model::service::CustomTrustCookie{"lax", "/app"}, "/app"},
  };
  for (const auto& c : cases) {
    const auto svc = serviceWith(c.section);
    auto lines = signOnCookies(svc);
    RecordingWriter w;
    noncemgr::RemoveNonceCookie(w, "n", "s", SameSite::kLax, getCookiePath(&svc));
    RemoveReturnPathCookie(w, SameSite::kLax, getCookiePath(&svc), "n", "s");
    RemoveTrustCookie(w, "cid-1", SameSite::kLax, getCookiePath(&svc), "app.example.com");
    for (const auto& l : w.SetCookies()) lines.push_back(parse(l));
    // Three cookies set, one nonce removal, one return-path removal and two trust removals, since
    // a plain host name is cleared both without and with Domain.
    ASSERT_EQ(lines.size(), 7u);
    for (const auto& l : lines) EXPECT_EQ(attr(l, "Path"), c.path) << l.name;
  }
}

// Removals are empty cookies that expire at once, with the SameSite choice of their kind except
// the trust cookie's removal by domain.
TEST(SignOnCookies, TrustCookieDomainAndRemovals) {
  using Want = std::optional<std::string>;
  // One expected removal line; nullopt means the attribute must be absent.
  struct Removal {
    Want domain;
    Want same_site;
  };
  struct Case {
    std::string host;
    Want domain;
    std::vector<Removal> removals;
  };
  // A leading "*." is cut off and the rest becomes Domain, with one matching removal. A plain host
  // gets a cookie without Domain, yet its removal comes in two lines: first without Domain, then
  // by domain. An empty host also gives two lines, told apart here by SameSite alone.
  const Case cases[] = {
      {"*.example.com", "example.com", {{"example.com", std::nullopt}}},
      {"app.example.com", std::nullopt, {{std::nullopt, "Lax"}, {"app.example.com", std::nullopt}}},
      {"", std::nullopt, {{std::nullopt, "Lax"}, {std::nullopt, std::nullopt}}},
      // A configured host that is no host name loses the attribute rather than writing it.
      {"*.exa;mple.com", std::nullopt, {{std::nullopt, std::nullopt}}},
  };
  const auto svc = serviceWith(model::service::CustomTrustCookie{"lax", ""});
  for (const auto& c : cases) {
    EXPECT_EQ(attr(signOnCookies(svc, c.host)[2], "Domain"), c.domain) << c.host;
    RecordingWriter w;
    RemoveTrustCookie(w, "cid-1", SameSite::kLax, "/", c.host);
    const auto lines = w.SetCookies();
    // Fatal on a mismatch, because the loop indexes the expected removals by line number.
    ASSERT_EQ(lines.size(), c.removals.size()) << c.host;
    for (size_t i = 0; i < lines.size(); ++i) {
      const Line l = parse(lines[i]);
      EXPECT_EQ(l.name, "ozk_trust");
      EXPECT_EQ(l.value, "");
      EXPECT_EQ(attr(l, "Max-Age"), "0");
      EXPECT_TRUE(attr(l, "Secure") && attr(l, "HttpOnly"));
      EXPECT_EQ(attr(l, "Domain"), c.removals[i].domain) << c.host << " " << i;
      EXPECT_EQ(attr(l, "SameSite"), c.removals[i].same_site) << c.host << " " << i;
    }
  }
}

TEST(SignOnCookies, Lifetimes) {
  const auto svc = serviceWith(std::nullopt);
  auto lines = signOnCookies(svc, "", false);
  // The nonce and return-path cookies last 15 minutes from kSignOnAt, whatever persist says about
  // the trust cookie.
  EXPECT_EQ(attr(lines[0], "Expires"), "Fri, 15 Jan 2027 08:15:00 GMT");
  EXPECT_EQ(attr(lines[1], "Expires"), "Fri, 15 Jan 2027 08:15:00 GMT");
  // The trust cookie goes when the browser closes...
  EXPECT_FALSE(attr(lines[2], "Expires"));
  EXPECT_FALSE(attr(lines[2], "Max-Age"));
  // ...or, with persist_cookie, when the ID token expires.
  lines = signOnCookies(svc, "", true);
  EXPECT_EQ(attr(lines[2], "Expires"), "Fri, 15 Jan 2027 09:00:00 GMT");
  EXPECT_FALSE(attr(lines[2], "Max-Age"));
}

TEST(SignOnCookies, TrustCookieRefusals) {
  // "<id>.s.check.<access>": the ID token is sized so that the whole value has `size` bytes.
  auto value_of = [](size_t size) {
    // The fixed tail is 9 + 18 = 27 bytes and ".y.z" adds 4. For 4096 that leaves 4065 x's, so the
    // ID token has 4069 bytes and the joined value exactly 4096.
    const size_t rest = std::string(".s.check.").size() + kAccess.size();
    return std::string(size - rest - 4, 'x') + ".y.z";
  };
  struct Case {
    std::string id_token;
    std::string access;
    std::string error;  // empty: set
  };
  // The limit applies to the value alone, without name or attributes: 4096 bytes pass and 4097 do
  // not. An access token must have exactly three parts, so one, two and four are refused.
  const Case cases[] = {
      {value_of(4096), kAccess, ""},
      {value_of(4097), kAccess, "token is too large"},
      {kIDToken, "opaque-access-token", "invalid access token for trust cookie"},
      {kIDToken, "a.b", "invalid access token for trust cookie"},
      {kIDToken, "a.b.c.d", "invalid access token for trust cookie"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    auto st = SetTrustCookie(w, SameSite::kLax, "/", "", c.id_token, "s", "check", c.access, false,
                             kSignOnAt);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_EQ(w.SetCookies().size(), 1u);
      EXPECT_EQ(parse(w.SetCookies()[0]).value.size(), 4096u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // A refusal must leave the response untouched, with no partial cookie.
      EXPECT_TRUE(w.SetCookies().empty());
    }
  }
}

TEST(SignOnCookies, ExtractTrustCookie) {
  auto parts = extractTokensAndStateFromCookie("i1.i2.i3.st.cv.a1.a2.a3");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->idToken, "i1.i2.i3");
  EXPECT_EQ(parts->state, "st");
  EXPECT_EQ(parts->checkVal, "cv");
  EXPECT_EQ(parts->accessToken, "a1.a2.a3");
  // Empty parts still count as parts.
  parts = extractTokensAndStateFromCookie(".......");
  ASSERT_TRUE(parts);
  // Seven dots separate eight empty parts; the first three, joined again, give "..".
  EXPECT_EQ(parts->idToken, "..");

  const std::pair<std::string, std::string> bad[] = {
      {"", "empty cookie"},
      {"i1.i2.i3.st.cv.opaque", "invalid trust cookie"},
      {"i1.i2.i3.st.cv.a1.a2", "invalid trust cookie"},        // 7 parts
      {"i1.i2.i3.st.cv.a1.a2.a3.a4", "invalid trust cookie"},  // 9 parts
  };
  for (const auto& [value, error] : bad) {
    auto got = extractTokensAndStateFromCookie(value);
    ASSERT_FALSE(got) << value;
    EXPECT_EQ(got.error().message(), error) << value;
  }
}

// Whatever the request's path and query hold, the return-path cookie keeps its own attributes.
TEST(SignOnCookies, ReturnPathCannotAddAttributes) {
  struct Case {
    std::string path;
    std::string query;
    std::string value;
  };
  // Unacceptable bytes are dropped, not escaped, so the text after them stays inside the value. An
  // empty query adds no question mark. The explicit length 6 keeps the bytes behind the NUL in the
  // test string.
  const Case cases[] = {
      {"/a/b", "x=1&y=2", "/a/b?x=1&y=2"},
      {"/a;Domain=evil.example", "", "/aDomain=evil.example"},
      {"/a", "q=1;Max-Age=99999", "/a?q=1Max-Age=99999"},
      {"/a\"b\\c", "", "/abc"},
      {"/a\r\nSet-Cookie:x=y", "", "/aSet-Cookie:x=y"},
      {std::string("/a\0\x7f\x01\xff", 6), "", "/a"},
      // A blank or a comma makes the writer quote the value.
      {"/a b", "", "\"/a b\""},
      {"/a", "x=1,2", "\"/a?x=1,2\""},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    SetReturnPathCookie(w, "cid-1", SameSite::kLax, "/", c.path, c.query, "n", "s", kSignOnAt);
    ASSERT_EQ(w.SetCookies().size(), 1u);
    const std::string text = w.SetCookies()[0];
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    const Line l = parse(text);
    EXPECT_EQ(l.value, c.value) << c.path;
    // The map iterates in sorted order, so the expected list is alphabetical. A semicolon that
    // survived would show up here as an extra name.
    std::vector<std::string> names;
    for (const auto& [k, v] : l.attrs) names.push_back(k);
    EXPECT_EQ(names,
              (std::vector<std::string>{"Expires", "HttpOnly", "Path", "SameSite", "Secure"}))
        << c.path;
  }
}

TEST(RequestCookies, StrictReader) {
  HeaderRequest r({{"Cookie", "a=1; b=\"two words\";c=3"},
                   {"Cookie", "bad name=x; d=x\\y; e; f=\"g; a=second"},
                   {"Cookie", " ; h=\"\"; ozk_trust=v.w"}});
  using P = std::pair<std::string, std::string>;
  // A bad pair is skipped without losing its neighbours: the name with a blank, the value with a
  // backslash and the unclosed quote vanish. A name without an equals sign has an empty value, and
  // a surrounding pair of quotes is removed.
  EXPECT_EQ(ReadRequestCookies(r), (std::vector<P>{{"a", "1"},
                                                   {"b", "two words"},
                                                   {"c", "3"},
                                                   {"e", ""},
                                                   {"a", "second"},
                                                   {"h", ""},
                                                   {"ozk_trust", "v.w"}}));
  EXPECT_EQ(ReadRequestCookies(r, "a"), (std::vector<P>{{"a", "1"}, {"a", "second"}}));
  EXPECT_EQ(CookieValue(r, "a"), "1");  // the first of a name wins
  // A rejected pair looks the same to the caller as one never sent.
  EXPECT_EQ(CookieValue(r, "d"), std::nullopt);
  EXPECT_EQ(CookieValue(r, "zz"), std::nullopt);
}

// The value check goes a word at a time: every byte, at every place of a word and in the tail,
// must be judged as the byte rule judges it, whatever its neighbours.
TEST(RequestCookies, ValueBytesAreJudgedAtEveryPlace) {
  auto allowed = [](unsigned char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
  };
  for (int c = 0; c < 256; ++c) {
    // With eight-byte words, 19 bytes make two full words and a tail of three.
    for (size_t at = 0; at < 19; ++at) {
      // Besides a letter, the fills are the highest and lowest allowed bytes, 0x7e and 0x20, where
      // arithmetic spilling over from a neighbouring byte would be most likely to change the
      // verdict.
      for (char fill : {'a', '~', ' '}) {
        std::string v(19, fill);
        v[at] = static_cast<char>(c);
        ASSERT_EQ(ValidCookieValue(v), allowed(static_cast<unsigned char>(c)))
            << "byte " << c << " at " << at << " among '" << fill << "'";
      }
    }
  }
  EXPECT_TRUE(ValidCookieValue(""));
}

// Long values found valid are remembered by their bytes: a value of the same length that differs
// in one byte, anywhere, is judged afresh, also after the valid one was seen several times.
TEST(RequestCookies, RememberedValuesMatchByEveryByte) {
  const std::string good(1500, 'a');
  // First byte, one inside and the last, so a comparison that skips either end or samples the
  // middle is caught.
  for (size_t at : {size_t{0}, size_t{700}, good.size() - 1}) {
    ASSERT_TRUE(ValidCookieValue(good));
    ASSERT_TRUE(ValidCookieValue(good));
    std::string bad = good;
    bad[at] = ';';
    EXPECT_FALSE(ValidCookieValue(bad)) << "';' at " << at;
    // Here the changed byte is allowed, so differing from the remembered value must not by itself
    // cause a rejection.
    bad[at] = 'b';
    EXPECT_TRUE(ValidCookieValue(bad)) << "'b' at " << at;
  }
  // More valid values than a thread remembers, then a bad one of the same length as each.
  for (char fill : {'b', 'c', 'd', 'e', 'f', 'g'})
    ASSERT_TRUE(ValidCookieValue(std::string(900, fill)));
  for (char fill : {'b', 'c', 'd', 'e', 'f', 'g'}) {
    std::string bad(900, fill);
    // Same length and bytes as an accepted value except in the middle, so a match on length or on
    // the ends would wrongly accept it.
    bad[450] = '\\';
    EXPECT_FALSE(ValidCookieValue(bad)) << fill;
  }
}

}  // namespace
}  // namespace tollgate::web
