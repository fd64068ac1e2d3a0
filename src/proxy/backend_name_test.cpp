/*
 * Checks backend selection from the outside, mostly through tables of cases run in a loop. The
 * splitting tests compare each full function with its lighter counterpart, so the two cannot drift
 * apart unnoticed. The others build a Backend and connection fields in memory, call BackendName,
 * ValidateBackendName or SetServerBackAddress, and compare the result, the exact or partial error
 * text and the fields written back. No connection is made.
 */
#include "proxy/backend_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tollgate::proxy::backend_name_test {
namespace {

using model::service::Backend;
using model::service::BackendAllowPattern;
using model::service::BackendAllowPorts;

// Runs each address through both splitters: they must accept the same inputs with the same parts,
// and only SplitHostPort also gives a reason.
TEST(BackendName, SplitHostPortAndItsViewAgree) {
  struct Case {
    std::string addr, host, port, error;  // error empty: split
  };
  const Case cases[] = {
      {"10.0.0.1:443", "10.0.0.1", "443", ""},
      {"[fd00::1]:80", "fd00::1", "80", ""},
      {":80", "", "80", ""},
      {"10.0.0.1", "", "", "missing port in address"},
      {"[fd00::1]", "", "", "missing port in address"},
      {"[fd00::1:80", "", "", "missing ']' in address"},
      {"[fd00::1]x:80", "", "", "missing port in address"},
      {"[fd00::1]::80", "", "", "too many colons in address"},
      {"fd00::1:80", "", "", "too many colons in address"},
      {"[a[b]:80", "", "", "unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.addr);
    auto view = SplitHostPortView(c.addr);
    // A failed case has no parts to compare, so the loop moves on once both splitters have refused
    // it.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.addr;
      EXPECT_EQ(got.error().message(), "address " + c.addr + ": " + c.error);
      EXPECT_FALSE(view) << c.addr;
      continue;
    }
    ASSERT_TRUE(got) << c.addr;
    ASSERT_TRUE(view) << c.addr;
    EXPECT_EQ(got->host, c.host) << c.addr;
    EXPECT_EQ(got->port, c.port) << c.addr;
    EXPECT_EQ(view->host, c.host) << c.addr;
    EXPECT_EQ(view->port, c.port) << c.addr;
  }
}

// Covers where the name is cut and how the first label is split again. In the first case the dot
// at 6 gives Name "app-eu" and Domain "corp.example", and "-" splits the name once more, for four
// parts.
TEST(BackendName, NameDomainParts) {
  struct Case {
    std::string server_name, delimiter, name, domain;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"app-eu.corp.example", "-", "app-eu", "corp.example", {"app", "eu", "corp", "example"}},
      {"app-eu.corp.example", "", "app-eu", "corp.example", {"app-eu", "corp", "example"}},
      // One label: no domain, and the delimiter is not applied.
      {"app-eu", "-", "app-eu", "", {"app-eu"}},
      {"a--b.x", "--", "a--b", "x", {"a", "b", "x"}},
      // Empty labels stay, as parts and in the domain.
      {"a..b.", "-", "a", ".b.", {"a", "", "b", ""}},
      {".x", "-", "", "x", {"", "x"}},
  };
  for (const auto& c : cases) {
    auto got = NameDomainParts(c.server_name, c.delimiter);
    ASSERT_TRUE(got) << c.server_name;
    EXPECT_EQ(got->Name, c.name) << c.server_name;
    EXPECT_EQ(got->Domain, c.domain) << c.server_name;
    EXPECT_EQ(got->Parts, c.parts) << c.server_name;
    // The header templates' cut of the same name agrees on Name and Domain.
    auto cut = NameAndDomain(c.server_name);
    ASSERT_TRUE(cut) << c.server_name;
    EXPECT_EQ(cut->Name, c.name) << c.server_name;
    EXPECT_EQ(cut->Domain, c.domain) << c.server_name;
  }
  auto none = NameDomainParts("", "-");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no server name");
  // Both functions must refuse an empty name with the same text.
  ASSERT_FALSE(NameAndDomain(""));
  EXPECT_EQ(NameAndDomain("").error().message(), "no server name");
}

// Renders target names through BackendName. With delimiter "-", "app-eu.corp.example" has the
// parts app, eu, corp, example, so "{{index .Parts 1}}" is "eu". Of two e-mail addresses the first
// is used.
TEST(BackendName, Templates) {
  struct Case {
    std::string name;  // the target name as the administrator wrote it
    std::string server_name;
    std::optional<std::vector<std::string>> emails;
    std::string want;  // empty: an error containing `error`
    std::string error;
  };
  const Case cases[] = {
      {"{{.Name}}.internal", "web.corp.example", {}, "web.internal", ""},
      {"{{index .Parts 1}}-db.{{.Domain}}", "app-eu.corp.example", {}, "eu-db.corp.example", ""},
      {"{{.Email.User}}.desktops.{{.Domain}}", "rdp.corp.example",
       std::vector<std::string>{"ann@corp.example", "a@b"}, "ann.desktops.corp.example", ""},
      {"{{.Email}}", "x.corp", std::vector<std::string>{"ann@corp.example"}, "ann@corp.example",
       ""},
      {"mail.{{.Email.Domain}}", "x.corp", std::vector<std::string>{"nobody"}, "mail.", ""},
      // No user facts: the e-mail values are empty.
      {"{{.Email.User}}-{{.Name}}", "x.corp", {}, "-x", ""},
      // Plain TCP (no server name): the markup is the name.
      {"{{.Name}}.internal", "", {}, "{{.Name}}.internal", ""},
      {"{{.Name", "web.corp", {}, "", "template: backend:1: unclosed action"},
      {"{{index .Parts 5}}", "web.corp", {}, "", "index out of range"},
  };
  for (const auto& c : cases) {
    Backend b;
    b.BackendTarget.Name = c.name;
    // BackendName refuses an empty target port, so one is set although the results do not contain
    // it.
    b.BackendTarget.Port = "443";
    b.BackendTarget.NameDelimiter = "-";
    // The fields are made anew for each case because BackendName writes BackendServerName into
    // them.
    BackendConnFields f;
    f.FullServerName = c.server_name;
    f.Emails = c.emails;
    auto got = BackendName(f, &b);
    // An empty `want` marks a failing case. Only part of the message is compared, since the rest
    // is the template engine's own wording.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(got.error().message(), ::testing::HasSubstr(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    // No override is configured here, so the returned name and the TLS server name are the same.
    EXPECT_EQ(f.BackendServerName, c.want) << c.name;
  }
}

// Each backend below isolates one rule of the check, and the table then pairs it with names that
// pass and names that do not.
TEST(BackendName, AllowListAndPatterns) {
  // Always returns a present BackendAllowPorts, even with both lists empty, which lets a case tell
  // "present but empty" from "absent".
  auto ports = [](std::vector<int64_t> list, std::vector<model::service::PortRange> ranges = {}) {
    return std::optional<BackendAllowPorts>(BackendAllowPorts{std::move(list), std::move(ranges)});
  };
  Backend wildcard;
  wildcard.BackendAllowPatterns = {BackendAllowPattern{{"*.corp.example"}, {}, {}}};
  Backend list_and_patterns;
  list_and_patterns.BackendWhitelist = {"db.corp.example"};
  // This pattern would refuse the listed host and would match the host "nothing". The cases expect
  // the opposite for both, which shows that it is not consulted.
  list_and_patterns.BackendAllowPatterns = {BackendAllowPattern{{"nothing"}, {}, ports({1})}};
  Backend ports_only;
  // A pattern with ports but no host entry: it switches the restriction on, yet has nothing a host
  // could match.
  ports_only.BackendAllowPatterns = {BackendAllowPattern{{}, {}, ports({443})}};
  Backend mixed;
  // The same host name appears in both patterns with different ports, so a refusal by the first
  // must not end the search. The second takes 8000 to 8100, both included.
  mixed.BackendAllowPatterns = {
      BackendAllowPattern{{"db.corp.example"}, {"10.0.0.0/8"}, ports({5432})},
      BackendAllowPattern{{"db.corp.example"}, {"192.0.2.7"}, ports({}, {{8000, 8100}})},
  };
  Backend empty_patterns;
  // One pattern without ports and one with an empty port list: both count as blank, so the backend
  // is unrestricted.
  empty_patterns.BackendAllowPatterns = {BackendAllowPattern{},
                                         BackendAllowPattern{{}, {}, ports({})}};

  struct Case {
    const Backend* backend;
    std::string name;
    std::string error;  // empty: allowed
  };
  // In the messages, nothing between the last colon and "is not allowed" means that the name had
  // no port.
  const Case cases[] = {
      {&wildcard, "db.corp.example", ""},
      {&wildcard, "db.corp.example:5432", ""},
      {&wildcard, "db.corp.example.net",
       "backend address:port db.corp.example.net: is not allowed"},
      {&wildcard, "10.1.2.3", "backend address:port 10.1.2.3: is not allowed"},
      // The allow-list replaces the patterns, and a port in the name is not checked.
      {&list_and_patterns, "db.corp.example:9", ""},
      {&list_and_patterns, "nothing", "backend name nothing is not whitelisted"},
      // A plain entry is the whole name with literal dots.
      {&list_and_patterns, "dbxcorp.example", "backend name dbxcorp.example is not whitelisted"},
      {&list_and_patterns, "db.corp.example.evil",
       "backend name db.corp.example.evil is not whitelisted"},
      // Patterns of ports alone admit nobody.
      {&ports_only, "db.corp.example:443",
       "backend address:port db.corp.example:443 is not allowed"},
      {&ports_only, "10.0.0.1", "backend address:port 10.0.0.1: is not allowed"},
      {&mixed, "10.9.9.9:5432", ""},
      {&mixed, "10.9.9.9", ""},  // no port: port 0 passes
      {&mixed, "10.9.9.9:80", "backend address:port 10.9.9.9:80 is not allowed"},
      // The first pattern's host matches but its port refuses; the second admits.
      {&mixed, "db.corp.example:8050", ""},
      {&mixed, "192.0.2.7:8100", ""},
      {&mixed, "192.0.2.8:8100", "backend address:port 192.0.2.8:8100 is not allowed"},
      // A host name never matches CIDR entries.
      {&mixed, "10.corp:5432", "backend address:port 10.corp:5432 is not allowed"},
      {&mixed, "db.corp.example:http", "strconv.Atoi: parsing \"http\": invalid syntax"},
      {&empty_patterns, "anything:1", ""},
      {&wildcard, "a:b:c", "address a:b:c: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto got = ValidateBackendName("cid-1", c.backend, c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  // A missing backend is an error, not a backend without restrictions.
  EXPECT_EQ(ValidateBackendName("cid-1", nullptr, "x").error().message(),
            "backend spec is not valid, backend name:x");
}

// Follows one name through every step: the first label "db" renders "db.corp.example", the
// allow-list wildcard admits it, and the override then turns it into 10.0.0.5. That address
// matches no allow-list entry, so the test would fail if the override came first. The TLS server
// name keeps the text from before the override.
TEST(BackendName, OverrideAppliesAfterTheCheck) {
  Backend b;
  b.BackendTarget = {"", "{{.Name}}.corp.example", "5432"};
  b.BackendWhitelist = {"*.corp.example"};
  b.BackendDNSOverrides = {{"db.corp.example", "10.0.0.5"}};
  BackendConnFields f;
  f.FullServerName = "db.front.example";
  auto got = BackendName(f, &b);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "10.0.0.5");
  EXPECT_EQ(f.BackendServerName, "db.corp.example");
}

TEST(BackendName, ServerBackAddress) {
  struct Case {
    std::string name, port;
    std::string want;   // the backend address
    std::string error;  // empty: none
  };
  const Case cases[] = {
      {"", "443", "10.0.0.1:443", ""},  // no target name: the original destination
      {"db.internal", "5432", "db.internal:5432", ""},
      {"db.internal", "0443", "db.internal:0443", ""},  // kept as written
      {"db.internal", "0", "10.0.0.1:443", "port 0 out of range"},
      {"db.internal", "65536", "10.0.0.1:443", "port 65536 out of range"},
      {"db.internal", "https", "10.0.0.1:443",
       "ParseUint strconv.ParseUint: parsing \"https\": invalid syntax"},
      {"db.internal", "", "10.0.0.1:443", "empty port"},
  };
  for (const auto& c : cases) {
    model::service::Info svc;
    svc.Spec.Backend.BackendTarget.Name = c.name;
    svc.Spec.Backend.BackendTarget.Port = c.port;
    BackendConnFields f;
    f.ServerAddress = "10.0.0.1:443";
    std::vector<std::pair<std::string, std::string>> replaced;
    // Records the calls, so that the test can count how often the decision text would be
    // rewritten.
    f.ReplaceInDecision = [&](const std::string& a, const std::string& b) {
      replaced.emplace_back(a, b);
    };
    auto st = SetServerBackAddress(f, &svc);
    EXPECT_EQ(f.ServerBackAddress, c.want) << c.name << " " << c.port;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    // A rewritten address is announced exactly once, and a fallback to the original not at all.
    EXPECT_EQ(replaced.size(), c.want == "10.0.0.1:443" ? 0u : 1u) << c.name << " " << c.port;
  }
  BackendConnFields f;
  f.ServerAddress = "10.0.0.1:443";
  // A null service counts as no backend target: no error, the original destination, and plain http
  // in the URL.
  EXPECT_TRUE(SetServerBackAddress(f, nullptr));
  EXPECT_EQ(f.ServerBackAddress, "10.0.0.1:443");
  EXPECT_EQ(GetBackendURL(f, nullptr), "http://10.0.0.1:443");
}

}  // namespace
}  // namespace tollgate::proxy::backend_name_test
