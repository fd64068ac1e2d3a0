/*
 * Checks the refusal pages at two levels: through webHTMLFSAndHandler, with organisation stores
 * filled per case, and through PageTemplates alone, with small texts written for one rule each.
 * The page tests render at a fixed time and look for fragments that must or must not be in the
 * HTML, so they do not pin the whole template. The lower-level tests compare complete output or
 * only whether Add and Execute fail. Stores are declared before the handler because it keeps
 * references to them and has to be destroyed first.
 */
#include "web/pages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tollgate::web {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// 2026-12-15 23:45:49 UTC.
const auto kNow = sys_days{std::chrono::year{2026} / 12 / 15} + 23h + 45min + 49s;

// The two stores a handler reads from; without a call to Set they hold no records.
struct Stores {
  model::secpolicy::OrgErrorSupportInfo support;
  model::secpolicy::OrgCustomBrandingInfo branding;

  void Set(std::string message, std::string title, std::string url, std::string logo,
           std::string colour) {
    auto s = std::make_shared<model::OrgErrorSupportInfo>();
    s->OrgID = "org";
    s->OrgErrorSupport = {std::move(message), std::move(title), std::move(url)};
    support.Insert(s);
    auto b = std::make_shared<model::OrgCustomBrandingInfo>();
    b->OrgID = "org";
    b->OrgCustomBranding = {std::move(logo), std::move(colour)};
    branding.Insert(b);
  }
};

bool has(const std::string& page, std::string_view text) {
  return page.find(text) != std::string::npos;
}

TEST(ErrorPagesTest, StoreStatesAgainstThePageBlocks) {
  const std::string kDefaultLogo = R"(src="/ozk_errors/images/logo.svg" alt="company logo")";
  const std::string kDataLogo = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAE=";
  struct Case {
    std::string name;
    std::vector<std::string> store;  // support message, link title, link URL, logo, colour
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The expected strings are in their escaped form: in a link "&" becomes "&amp;", and a quote and
  // a space become %22 and %20, while "=" and parentheses stay.
  const std::vector<Case> cases = {
      {"nothing from the controller yet",
       {},
       {kDefaultLogo, R"(<header class="header">)"},
       {R"(class="support")", R"(class="button")", "style="}},
      {"link without a title",
       {"Call the desk", "", "https://help.example/desk?a=1&b=2", "", ""},
       {R"(<p class="support">Call the desk</p>)",
        R"(<a class="button" href="https://help.example/desk?a=1&amp;b=2")", ">Get Help</a>"},
       {}},
      {"link with a title, mail link, colour and data-URL logo",
       {"", "Ask IT", "mailto:it@example.com", kDataLogo, "#1a2B3c"},
       {R"(href="mailto:it@example.com")", ">Ask IT</a>",
        R"(src=")" + kDataLogo + R"(" alt="company logo")",
        R"(<header class="header" style="background-color: #1a2B3c">)"},
       {kDefaultLogo, R"(class="support")", "Get Help"}},
      {"hostile texts are escaped as text",
       {R"(<script>alert(1)</script> & "quotes" 'too')", R"(</a><img src=x onerror=alert(1)>)",
        "https://help.example/", "", ""},
       {R"(&lt;script&gt;alert(1)&lt;/script&gt; &amp; &#34;quotes&#34; &#39;too&#39;)",
        R"(&lt;/a&gt;&lt;img src=x onerror=alert(1)&gt;</a>)"},
       {"<script>", "<img src=x"}},
      {"hostile URLs: no button, the default logo, no colour",
       {"", "Help", "javascript:alert(1)", "http://plain.example/logo.png",
        "red;background:url(https://x.example/)"},
       {kDefaultLogo},
       {R"(class="button")", "javascript", "plain.example", "style=", "x.example"}},
      {"quotes and spaces inside allowed URLs stay inside their attribute",
       {"", "", "https://help.example/\" onmouseover=\"alert(1)", "https://cdn.example/a b.png",
        "rgb(1, 2, 3)"},
       {R"x(href="https://help.example/%22%20onmouseover=%22alert(1)")x",
        R"(src="https://cdn.example/a%20b.png")", R"x(style="background-color: rgb(1, 2, 3)")x"},
       {R"(" onmouseover)"}},
      {"other script-bearing logos and links",
       {"", "", " JAVASCRIPT:x", "data:text/html,<b>", ""},
       {kDefaultLogo},
       {R"(class="button")", "data:text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stores stores;
    // An empty `store` means that no record is inserted at all, which differs from a record of
    // empty strings; the test also keeps the indexing below off an empty vector.
    if (!c.store.empty()) {
      stores.Set(c.store[0], c.store[1], c.store[2], c.store[3], c.store[4]);
    }
    auto h = webHTMLFSAndHandler::Make(stores.support, stores.branding);
    ASSERT_TRUE(h) << h.error().message();
    auto page = (*h)->RenderError(kUnauthorizedMessage, kUnauthorizedTitle, "cid-42", kNow);
    ASSERT_TRUE(page) << page.error().message();
    // These hold in each case, whatever the stores contain. The apostrophe of the message shows as
    // &#39; because the text is escaped on its way into the element.
    EXPECT_TRUE(has(*page, "<title>Orwick</title>"));
    EXPECT_TRUE(has(*page, R"(href="/ozk_errors/css/main.css")"));
    EXPECT_TRUE(has(*page, R"(href="/ozk_errors/images/favicon.ico")"));
    EXPECT_TRUE(has(*page, "<h1>Unauthorized Request</h1>"));
    EXPECT_TRUE(has(*page, "You don&#39;t have permissions to access this resource."));
    EXPECT_TRUE(has(*page, "AT Reference ID:</span> <span>cid-42</span>"));
    EXPECT_TRUE(has(*page, "Timestamp:</span> <span>2026-12-15 23:45:49 UTC</span>"));
    for (const auto& p : c.present) EXPECT_TRUE(has(*page, p)) << p << "\n" << *page;
    for (const auto& a : c.absent) EXPECT_FALSE(has(*page, a)) << a << "\n" << *page;
  }
}

TEST(ErrorPagesTest, ReferenceBlockOnlyWithAReferenceAndTheStoreReadAtEachRender) {
  Stores stores;
  auto h = webHTMLFSAndHandler::Make(stores.support, stores.branding);
  ASSERT_TRUE(h);
  auto page = (*h)->RenderError(kUnavailableMessage, kUnavailableTitle, "", kNow);
  ASSERT_TRUE(page);
  EXPECT_TRUE(has(*page, "<h1>Orwick - Service Unavailable</h1>"));
  EXPECT_FALSE(has(*page, "AT Reference ID:"));
  EXPECT_TRUE(has(*page, "Timestamp:"));

  // Inserted after Make, so the text can show only if the handler reads the store again on
  // rendering; a copy taken at Make would fail here.
  stores.Set("Now with support", "", "", "", "");
  page = (*h)->RenderError(kUnavailableMessage, kUnavailableTitle, "", kNow);
  ASSERT_TRUE(page);
  EXPECT_TRUE(has(*page, "Now with support"));
}

// Paths are given as a request carries them, still escaped. Encoded letters, doubled slashes, "."
// segments and trailing slashes must still lead to the file, whereas directories, paths out of the
// tree and a broken percent sequence must give 404.
TEST(ErrorPagesTest, AssetsWithTheirContentTypesAndNotFound) {
  Stores stores;
  auto h = webHTMLFSAndHandler::Make(stores.support, stores.branding);
  ASSERT_TRUE(h);
  struct Case {
    std::string path;
    int status;
    std::string type;
    // A prefix of the body. It is a std::string so that the icon's leading NUL bytes count; a
    // plain C string would end at the first one and match anything.
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"/ozk_errors/css/main.css", 200, "text/css; charset=utf-8", "* {"},
      {"/ozk_errors/images/error.svg", 200, "image/svg+xml", "<svg"},
      {"/ozk_errors/images/logo.svg", 200, "image/svg+xml", "<svg"},
      {"/ozk_errors/images/favicon.ico", 200, "image/x-icon", std::string("\0\0\1\0", 4)},
      {"/ozk_errors/templates/error.html", 200, "text/html; charset=utf-8", "{{define"},
      {"/ozk_errors/css/%6Dain.css", 200, "text/css; charset=utf-8", "* {"},
      {"/ozk_errors//css/./main.css", 200, "text/css; charset=utf-8", "* {"},
      {"/ozk_errors/css/main.css/", 200, "text/css; charset=utf-8", "* {"},
      {"/ozk_errors/css/main.css/.", 200, "text/css; charset=utf-8", "* {"},
      {"/ozk_errors/css/x/../main.css", 200, "text/css; charset=utf-8", "* {"},
      {"/ozk_errors/css/missing.css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/ozk_errors/", 404, "text/plain; charset=utf-8", "404"},
      {"/ozk_errors/css", 404, "text/plain; charset=utf-8", "404"},
      {"/ozk_errors/../ozk_errorsx/css/main.css", 404, "text/plain; charset=utf-8", "404"},
      {"/ozk_errors/%2e%2e/etc/passwd", 404, "text/plain; charset=utf-8", "404"},
      {"/ozk_errors/css/main.css%", 404, "text/plain; charset=utf-8", "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // True for the 404 paths as well: the prefix test sees the raw path, and ServeAsset decides
    // what it names.
    EXPECT_TRUE(webHTMLFSAndHandler::IsAssetPath(c.path));
    const AssetAnswer a = (*h)->ServeAsset(c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, c.type);
    EXPECT_TRUE(a.body.starts_with(c.starts));
  }
  // The closing slash of the prefix keeps out a longer first segment, and the match must begin at
  // the start of the path.
  EXPECT_FALSE(webHTMLFSAndHandler::IsAssetPath("/ozk_errorsx/css/main.css"));
  EXPECT_FALSE(webHTMLFSAndHandler::IsAssetPath("/app/ozk_errors/css/main.css"));
}

TEST(ErrorPagesTest, TimestampIsUtcWithZoneName) {
  // The fraction is cut off, not rounded: 49.999 s stays 49.
  EXPECT_EQ(PageTimestamp(kNow + 999ms), "2026-12-15 23:45:49 UTC");
}

// Field A lands in four places, so one value shows four treatments: HTML-escaped in `title` and in
// the text, one component after "?q=" ("&" becomes %26), and nothing in `style`, because a quote
// is outside what EscapeCSS accepts.
TEST(PageTemplatesTest, EachFieldIsEscapedForItsPlace) {
  PageTemplates t({"A", "B"});
  ASSERT_TRUE(t.Add("t", R"(<p title="{{.A}}">{{.A}}</p><a href="{{.B}}?q={{.A}}">x</a>)"
                         R"(<div style="color: {{.A}}"></div>)"));
  const std::vector<std::string_view> values = {"a\"b <c>&", "https://h.example/p q"};
  auto out = t.Execute("t", values);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"(<p title="a&#34;b &lt;c&gt;&amp;">a&#34;b &lt;c&gt;&amp;</p>)"
                  R"(<a href="https://h.example/p%20q?q=a%22b%20%3Cc%3E%26">x</a>)"
                  R"(<div style="color: "></div>)");

  // A URL whose scheme could run code never reaches the attribute, whatever filled the field.
  const std::vector<std::string_view> hostile = {"red", "JavaScript:alert(1)"};
  out = t.Execute("t", hostile);
  ASSERT_TRUE(out);
  // The refused URL is replaced by "#" and the literal "?q=" still follows it. "red" passes the
  // CSS check, so the style has a value this time.
  EXPECT_EQ(*out, R"(<p title="red">red</p><a href="#?q=red">x</a><div style="color: red"></div>)");
}

// Add alone must refuse these, before a value is known. The call to "x" fails for its place inside
// a tag, not because "x" is undefined, since names are looked up only on running. In "branches end
// apart" one branch stops inside a quoted value and the other in element text.
TEST(PageTemplatesTest, PlacesWithoutSafeEscapingAreRefusedWhenParsed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tag name", "<{{.A}}>"},
      {"attribute name", "<p {{.A}}=1>"},
      {"unquoted value", "<p title={{.A}}>"},
      {"event handler", R"(<p onclick="{{.A}}">)"},
      {"script", "<script>var a = '{{.A}}';</script>"},
      {"style element", "<style>p { color: {{.A}} }</style>"},
      {"comment", "<!-- {{.A}} -->"},
      {"branches end apart", R"({{if .A}}<p title="{{else}}<p>{{end}}">)"},
      {"unknown field", "{{.Nope}}"},
      {"unclosed action", "{{.A"},
      {"unclosed if", "{{if .A}}x"},
      {"stray end", "x{{end}}"},
      {"pipeline", "{{.A | html}}"},
      {"ends inside a tag", "<p title=\"x"},
      {"template call inside a tag", R"(<p {{template "x" .}}>)"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    PageTemplates t({"A"});
    EXPECT_FALSE(t.Add("t", text));
  }
  // The counterpart: after a closed script and a closed comment the reader must be back in element
  // text, or the two fields would be refused.
  PageTemplates ok({"A"});
  EXPECT_TRUE(ok.Add("t", "<script>var x = 1;</script><p>{{.A}}</p><!-- c --><b>{{.A}}</b>"));
}

TEST(PageTemplatesTest, SelfCallingTemplateFailsInsteadOfRecursingForever) {
  PageTemplates t({"A"});
  // Add accepts the loop because it does not follow calls. Execute prints "x" in each of 64 nested
  // calls, then returns an error instead of the partial text.
  ASSERT_TRUE(t.Add("t", R"({{define "loop"}}x{{template "loop" .}}{{end}}{{template "loop" .}})"));
  const std::vector<std::string_view> values = {""};
  EXPECT_FALSE(t.Execute("t", values));
}

}  // namespace
}  // namespace tollgate::web
