/*
 * Checks the template language through its public calls: text is parsed, run against a record and
 * compared with the exact output or error message. Each test is a table of rows, so a new rule
 * needs only a new row. The two tests that run templates share one data record, whose field names
 * and type names appear in the expected texts, so changing it means changing those rows too. Parse
 * failures and execution failures are tested apart because the first depend on the text alone and
 * the second on the data.
 */
#include "base/gotemplate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tollgate::base {
namespace {

// Header data as the web front builds it: Email prints its first address and offers User/Domain.
TemplateValue headerData() {
  auto email = TemplateValue::Record(
      "l7http.Email",
      {{"User", TemplateValue::Text("ann")}, {"Domain", TemplateValue::Text("corp.example")}},
      "ann@corp.example");
  // The type name is quoted in the error expected for a missing field. "Nil" holds a default-made
  // value: the field exists and prints "<no value>", whereas a name that is absent makes execution
  // fail.
  return TemplateValue::Record("l7http.WrappedDeviceInfo",
                               {{"SerialNumber", TemplateValue::Text("C02X")},
                                {"Groups", TemplateValue::Strings({"eng", "ops"})},
                                {"Email", email},
                                {"Name", TemplateValue::Text("app")},
                                {"Parts", TemplateValue::Strings({"app", "eu", "corp"})},
                                {"Nil", TemplateValue()}});
}

TEST(GoTemplateTest, ExecutesTheSupportedActions) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A trim marker eats white space only on its own side, newlines included: "x  {{- .Name}}  y"
  // keeps the two spaces before y. Braces inside a quoted string do not close the action, and a
  // minus directly followed by a digit is a sign, not a trim marker.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"{{.Email}}", "ann@corp.example"},
      {"{{ .Email.User }}-{{.Email.Domain}}", "ann-corp.example"},
      {"{{.Groups}}", "[eng ops]"},
      {"{{index .Parts 1}}.{{.Name}}", "eu.app"},
      {"a {{- /* note */ -}} b", "ab"},
      {"x  {{- .Name}}  y", "xapp  y"},
      {"{{.Name -}}  \n y", "appy"},
      {"{{\"}}\"}}{{`raw`}}{{42}}{{true}}", "}}raw42true"},
      {"{{.Nil}}", "<no value>"},
      {"{{-3}}", "-3"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("template", c.text);
    // ASSERT leaves the test at once, so the result is not dereferenced when parsing failed; the
    // remaining rows are then not run.
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    auto out = t->Execute(headerData());
    ASSERT_TRUE(out) << c.text << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

TEST(GoTemplateTest, ParseErrorsNameTheTemplateAndLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"{{.Name", "template: backend:1: unclosed action"},
      {"a\n{{}}", "template: backend:2: missing value for command"},
      {"{{foo}}", "template: backend:1: function \"foo\" not defined"},
      {"{{if .Name}}x{{end}}", "template: backend:1: unsupported action \"if\""},
      {"{{.Name | printf}}", "template: backend:1: unsupported pipeline"},
      {"{{\"abc}}", "template: backend:1: unterminated quoted string"},
      {"{{/* x }}", "template: backend:1: unclosed comment"},
      {"{{.A .B}}", "template: backend:1: can't give argument to non-function .A"},
      {"{{3x}}", "template: backend:1: bad number syntax: \"3x\""},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("backend", c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().message(), c.want);
  }
}

TEST(GoTemplateTest, ExecutionErrorsNameThePlace) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Here a column follows the line, counted from 0: in "x{{.Missing}}" the x is 0, the braces are
  // 1 and 2, and the field starts at 3.
  const Case cases[] = {
      {"x{{.Missing}}",
       "template: t:1:3: executing \"t\" at <.Missing>: can't evaluate field Missing in type "
       "l7http.WrappedDeviceInfo"},
      {"{{.Name.User}}",
       "template: t:1:2: executing \"t\" at <.Name.User>: can't evaluate field User in type "
       "string"},
      {"{{index .Parts 7}}",
       "template: t:1:2: executing \"t\" at <index .Parts 7>: error calling index: index out of "
       "range: 7"},
      {"{{index .Name 0}}",
       "template: t:1:2: executing \"t\" at <index .Name 0>: error calling index: can't index item "
       "of type string"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text);
    ASSERT_TRUE(t) << c.text;
    auto out = t->Execute(headerData());
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().message(), c.want);
  }
}

TEST(GoTemplateTest, PiecesOnlyForTextAndFieldChains) {
  struct Case {
    std::string text;
    // An empty string expects a result with no pieces; nullopt expects no result at all.
    std::optional<std::string> pieces;  // text as "'literal'" and chains as ".A.B"
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "'plain'"},
      {"{{.Email.User}}@{{- .Name -}} x", ".Email.User'@'.Name'x'"},
      {"{{/* note */}}{{.A}}", ".A"},
      {"{{index .Parts 1}}", std::nullopt},
      {"a{{\"lit\"}}", std::nullopt},
      {"{{.}}", std::nullopt},
      {"{{1}}", std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = Template::Parse("t", c.text);
    ASSERT_TRUE(t) << c.text;
    auto pieces = t->Pieces();
    // Comparing presence first makes both dereferences below valid, since the rows expecting none
    // are skipped next.
    ASSERT_EQ(pieces.has_value(), c.pieces.has_value()) << c.text;
    if (!pieces) continue;
    std::string got;
    for (const auto& p : *pieces) {
      if (p.chain.empty()) got += "'" + p.text + "'";
      for (const auto& name : p.chain) got += "." + name;
    }
    EXPECT_EQ(got, *c.pieces) << c.text;
  }
}

}  // namespace
}  // namespace tollgate::base
