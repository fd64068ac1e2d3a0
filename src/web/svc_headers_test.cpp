/*
 * Checks that a service's header templates reach a request filled with the signed-in user's data,
 * and that a client's own values do not survive under those names. The first tests apply a header
 * map to a data record made by hand; later ones start from the device record, a shared plan or a
 * connection's kept values, and compare these roads with a plain fill or with the template engine
 * itself. Requests are built inside the tests and read back through two small helpers, so the
 * tests share no state and may run in any order.
 */
#include "web/svc_headers.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "proxy/backend_name.h"
#include "web/cookies_testing.h"

namespace tollgate::web {
namespace {

using testing::HeaderRequest;

// Fills the record by hand, with DeviceName, EmailList and Email as separate copies of the
// device's Name and Email. A test can therefore change one copy, such as DeviceName, and leave the
// device alone; tests that start from a device record take the DeviceInfo member of the result.
WrappedDeviceInfo userWith(std::vector<std::string> emails) {
  model::DeviceInfo d;
  d.Name = "laptop-7";
  d.SerialNumber = "SN-1";
  d.Email = std::move(emails);
  d.Groups = {"eng", "ops"};
  d.MDMPresent = true;
  WrappedDeviceInfo w;
  w.DeviceInfo = d;
  w.DeviceName = d.Name;
  w.EmailList = d.Email;
  w.Email = d.Email;
  w.JWT = "h.p.s";
  w.Name = "app";  // the TLS server name app.example.com split at its first dot
  w.Domain = "example.com";
  return w;
}

// The lookup ignores case and gives the first field of that name, so a second one does not show
// here and has to be counted. "<absent>" keeps a header that is not there apart from one that is
// there with an empty value.
std::string header(const HeaderRequest& r, std::string_view name) {
  auto it = r.Header().find(name);
  return it == r.Header().end() ? "<absent>" : std::string(it->value());
}

// Every header of a request as "name: value" lines, in order.
std::string allHeaders(const HeaderRequest& r) {
  // Unlike a lookup by name, this text shows spelling, order and repeated fields, so two requests
  // with equal text carry the same headers.
  std::string out;
  for (const auto& f : r.Header()) {
    out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
  }
  return out;
}

TEST(SvcInfoHeaders, TemplatesFillHeaders) {
  struct Case {
    std::vector<std::string> emails;
    std::string text;
    std::string want;
  };
  // Addresses split at the at sign: "x@a@b" gives the user "x" and the domain "a", without the
  // second "@b", and "nobody" gives an empty domain. Email prints its first address while
  // EmailList prints the whole list in brackets. With no address at all, the three forms of Email
  // print nothing and the header is still set.
  const Case cases[] = {
      {{"ann@example.com", "a@other.org"}, "{{.Email}}", "ann@example.com"},
      {{"ann@example.com", "a@other.org"}, "{{.Email.User}}", "ann"},
      {{"ann@example.com", "a@other.org"}, "{{.Email.Domain}}", "example.com"},
      {{"ann@example.com", "a@other.org"}, "{{.EmailList}}", "[ann@example.com a@other.org]"},
      {{"x@a@b"}, "{{.Email.User}}/{{.Email.Domain}}", "x/a"},
      {{"nobody"}, "{{.Email.User}}/{{.Email.Domain}}", "nobody/"},
      {{}, "[{{.Email}}][{{.Email.User}}][{{.Email.Domain}}]", "[][][]"},
      {{"ann@example.com"}, "{{.Name}} {{.Domain}} {{.DeviceName}}", "app example.com laptop-7"},
      {{"ann@example.com"}, "{{.SerialNumber}} {{.Groups}} {{.MDMPresent}}", "SN-1 [eng ops] true"},
      {{"ann@example.com"}, "Bearer {{.JWT}}", "Bearer h.p.s"},
  };
  for (const auto& c : cases) {
    HeaderRequest r{};
    applySvcInfoHeaders(r, userWith(c.emails), {{"x-user", c.text}});
    EXPECT_EQ(header(r, "X-User"), c.want) << c.text;
  }
}

TEST(SvcInfoHeaders, HostReplacedClientHeaderReplacedBadTemplateSkipped) {
  // The client sends every header the service names: a template that fails leaves none of its
  // values behind.
  HeaderRequest r{{"Host", "app.example.com"},    {"X-Email", "forged@evil.test"},
                  {"x-EMAIL", "again@evil.test"}, {"X-Broken", "admin"},
                  {"x-unknown", "admin"},         {"X-Spaced", "admin"}};
  // Names differ in case from the client's: "HOST" has to replace Host, and "x-email" both X-Email
  // and x-EMAIL. The two bad templates fail at different stages, X-Broken when it is parsed and
  // X-Unknown when it is run and finds no such field.
  applySvcInfoHeaders(r, userWith({"ann@example.com"}),
                      {{"HOST", "{{.Email.User}}.internal"},
                       {"x-email", "{{.Email}}"},
                       {"X-Broken", "{{.Email"},
                       {"X-Unknown", "{{.NoSuchField}}"},
                       {" X-Spaced ", "{{.Email}}"},
                       {"x-serial", "{{.SerialNumber}}"}});
  // With blanks around it the map's name is no valid header name, so no value is set. The client's
  // X-Spaced must go all the same, or its "admin" would pass for the service's value.
  EXPECT_EQ(header(r, "X-Spaced"), "<absent>");
  EXPECT_EQ(header(r, "Host"), "ann.internal");
  // A lookup stops at the first field, so the counts are what shows that the client's other values
  // are gone and not just hidden behind the new one.
  EXPECT_EQ(r.Header().count("Host"), 1u);
  EXPECT_EQ(r.Header().count("X-Email"), 1u);
  EXPECT_EQ(header(r, "X-Email"), "ann@example.com");
  EXPECT_EQ(header(r, "X-Broken"), "<absent>");
  EXPECT_EQ(header(r, "X-Unknown"), "<absent>");
  EXPECT_EQ(header(r, "X-Serial"), "SN-1");
  // Set under the canonical form of the name.
  bool canonical = false;
  // Lookups ignore case, so the spelling shows only in a walk over the fields: "x-serial" in the
  // map has to go out as "X-Serial".
  for (const auto& f : r.Header()) canonical |= f.name_string() == "X-Serial";
  EXPECT_TRUE(canonical);
}

TEST(SvcInfoHeaders, DroppedOnRoadsThatSetNone) {
  // Whatever the templates, every name they give is removed from the client's request; Host,
  // which names the target, stays.
  HeaderRequest r{{"Host", "app.example.com"},
                  {"x-user", "admin"},
                  {"X-USER", "root"},
                  {"X-Broken", "admin"},
                  {"X-Other", "kept"}};
  // X-Absent stands for a name the client did not send; removing it must change nothing.
  DropSvcInfoHeaders(r, {{"X-User", "{{.Email.User}}"},
                         {"X-Broken", "{{.Email"},
                         {"host", "{{.Name}}"},
                         {"X-Absent", "{{.Email}}"}});
  // Both spellings of x-user are one name and go together. Comparing the whole text also shows
  // that nothing was added to the request.
  EXPECT_EQ(allHeaders(r), "Host: app.example.com\nX-Other: kept\n");
}

TEST(SvcInfoHeaders, ClaimCannotAddHeaderOrSplitRequest) {
  HeaderRequest r{{"Host", "app.example.com"}};
  // Written out unchanged, the line break would end X-Email and start a header X-Admin.
  auto data = userWith({"ann@example.com\r\nX-Admin: yes"});
  // The length is given because a C string would end at the NUL: "dev", NUL, "ice", the newline
  // and "Host: evil" make 3 + 1 + 3 + 1 + 10 = 18 bytes.
  data.DeviceName = std::string("dev\0ice\nHost: evil", 18);
  applySvcInfoHeaders(r, data, {{"X-Email", "{{.Email}}"}, {"host", "{{.DeviceName}}"}});
  // CR and LF turn into one space each, hence the two spaces before X-Admin, which is now plain
  // text inside the value.
  EXPECT_EQ(header(r, "X-Email"), "ann@example.com  X-Admin: yes");
  EXPECT_EQ(header(r, "Host"), std::string("dev ice Host: evil"));
  EXPECT_EQ(header(r, "X-Admin"), "<absent>");
}

TEST(SvcInfoHeaders, FromTheSignedInDevice) {
  // The request road makes only the fields the templates name; each still fills.
  model::DeviceInfo d = userWith({"ann@example.com"}).DeviceInfo;
  HeaderRequest r{};
  // With no connection there are no name parts, so {{.Name}} prints nothing and X-B is just the
  // second group, "ops". The unknown field in X-C costs that header alone.
  setSvcInfoHeaders(r, &d, "h.p.s", nullptr,
                    {{"X-A", "{{.Email.User}}|{{.SerialNumber}}|{{.DeviceName}}|{{.JWT}}"},
                     {"X-B", "{{index .Groups 1}}{{.Name}}"},
                     {"X-C", "{{.Unknown}}"}});
  EXPECT_EQ(header(r, "X-A"), "ann|SN-1|laptop-7|h.p.s");
  EXPECT_EQ(header(r, "X-B"), "ops");
  EXPECT_EQ(header(r, "X-C"), "<absent>");
  HeaderRequest none{};
  // Without a device record the templates still run, over empty fields, so the header is set with
  // empty brackets and not dropped.
  setSvcInfoHeaders(none, nullptr, "", nullptr, {{"X-A", "[{{.Email}}][{{.DeviceName}}]"}});
  EXPECT_EQ(header(none, "X-A"), "[][]");
}

TEST(SvcInfoHeaders, PlanTellsWhetherTokenOrNamePartsArePrinted) {
  // A caller leaves the ID token and the server name's parts out when the plan says no header
  // prints them: a template that can reach either, compiled or run by the engine, must say so.
  struct Case {
    std::map<std::string, std::string> headers;
    bool token;
    bool parts;
  };
  // The token also counts as printed where it is an argument of printf or is looked up by index,
  // its name being a mere string. One header is enough to raise a flag for the whole plan: in the
  // fourth case just X-B prints the token.
  const Case cases[] = {
      {{{"X-A", "{{.Email}} {{.DeviceName}}"}}, false, false},
      {{{"X-A", "Bearer {{.JWT}}"}}, true, false},
      {{{"X-A", "{{printf \"%s\" .JWT}}"}}, true, false},
      {{{"X-A", "{{.Email}}"}, {"X-B", "{{index . \"JWT\"}}"}}, true, false},
      {{{"X-A", "{{.Name}}"}}, false, true},
      {{{"X-A", "{{.Domain | printf \"%s\"}}"}}, false, true},
      {{{"X-A", "{{.Name}}{{.JWT}}"}, {"X-B", "{{.Unknown}}"}}, true, true},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    // An empty map has no first template to name the case by, and its begin() must not be
    // dereferenced.
    const std::string label = c.headers.empty() ? "" : c.headers.begin()->second;
    auto plan = PlanSvcInfoHeaders(c.headers);
    EXPECT_EQ(SvcHeadersNeedToken(*plan), c.token) << label;
    EXPECT_EQ(SvcHeadersNeedNameParts(*plan), c.parts) << label;
  }
}

TEST(SvcInfoHeaders, KeptValuesFollowEveryInput) {
  // A connection's kept values set what a fresh fill sets, through a run of requests in which
  // each input changes in turn (and some stay): a stale value is a wrong identity for the backend.
  auto device = std::make_shared<model::DeviceInfo>(userWith({"ann@example.com"}).DeviceInfo);
  std::string token = "h.p.s";
  proxy::NameParts parts;
  parts.Name = "app";
  parts.Domain = "example.com";
  // "Bad Name" is no valid header name because of its blank. It sorts first in the map, so a slip
  // in matching kept values to their headers would show in the ones after it.
  const std::map<std::string, std::string> with_token = {
      {"X-User", "{{.Email.User}}@{{.Name}}"},
      {"X-Jwt", "Bearer {{.JWT}}"},
      {"X-Group", "{{index .Groups 0}}"},  // run by the template engine
      {"Bad Name", "{{.Email}}"}};
  const std::map<std::string, std::string> without_token = {{"X-User", "{{.DeviceName}}"}};
  auto plan = PlanSvcInfoHeaders(with_token);
  // The steps change the variables above through reference captures and run in this order, so each
  // one starts from what the earlier ones left. "same again" is the step where nothing has changed
  // and the kept values can be used.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"first", [] {}},
      {"same again", [] {}},
      {"another device record",
       [&] {
         // A new record is made because the memo takes the same pointer for the same record; a
         // change made in place would go unnoticed.
         auto d = std::make_shared<model::DeviceInfo>(*device);
         d->Email = {"bob@example.com"};
         d->Groups = {"ops"};
         device = d;
       }},
      {"another token", [&] { token = "h2.p2.s2"; }},
      {"other name parts", [&] { parts.Name = "web"; }},
      {"no device", [&] { device.reset(); }},
      {"device again", [&] { device = std::make_shared<model::DeviceInfo>(); }},
      {"another plan", [&] { plan = PlanSvcInfoHeaders(without_token); }},
      {"token changes where none is printed", [&] { token = "h3.p3.s3"; }},
      {"back to the first plan", [&] { plan = PlanSvcInfoHeaders(with_token); }},
  };
  // One memo serves all the steps, since the test is about what it carries from one request to the
  // next.
  SvcHeaderMemo memo;
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    step();
    HeaderRequest kept{{"X-User", "from-client"}, {"Cookie", "a=b"}};
    HeaderRequest fresh{{"X-User", "from-client"}, {"Cookie", "a=b"}};
    memo.Set(kept, device, token, parts, plan);
    setSvcInfoHeaders(fresh, device.get(), token, parts, *plan);
    EXPECT_EQ(allHeaders(kept), allHeaders(fresh));
    // Equal text would also result if both ways left the client's value in place, so its absence
    // is checked separately.
    EXPECT_EQ(header(kept, "X-User").find("from-client"), std::string::npos);
  }
}

TEST(SvcInfoHeaders, EveryFieldPrintsAsTheTemplateEnginePrintsIt) {
  // The road prints the fields it knows straight from the device information; each must read
  // exactly as the engine prints it from the header data, for a full and for an empty device.
  model::DeviceInfo full = userWith({"x@a@b", "b@c.org"}).DeviceInfo;
  // Together with what userWith sets, these give texts, flags, lists and a number to print; the
  // ten digits of 1700000000 would show a number printed in exponent form.
  full.DeviceID = "d-1";
  full.RegisteredStatus = true;
  full.CompromisedStatus = "no";
  full.LastMDMDataSyncedAt = 1700000000;
  full.Source = "mdm";
  const model::DeviceInfo* devices[] = {&full, nullptr};
  // Nothing derives this list from the types, so a field that becomes printable is compared only
  // once its name is added here.
  const char* chains[] = {"DeviceName",
                          "EmailList",
                          "Email",
                          "Email.String",
                          "Email.User",
                          "Email.Domain",
                          "JWT",
                          "Name",
                          "Domain",
                          "DeviceID",
                          "MACAddress",
                          "UDID",
                          "SerialNumber",
                          "RegisteredStatus",
                          "CompromisedStatus",
                          "ComplianceStatus",
                          "OEMInfo",
                          "Model",
                          "Platform",
                          "OS",
                          "Ownership",
                          "DeviceJSON",
                          "Groups",
                          "UserAgent",
                          "IPAddress",
                          "Architecture",
                          "Source",
                          "StavikUUID",
                          "DeviceFriendlyName",
                          "LastMDMDataSyncedAt",
                          "MDMPresent",
                          "IsStagedInstall",
                          "Unregistered"};
  for (const model::DeviceInfo* d : devices) {
    const auto data = NewWrappedDeviceInfo(d, "h.p.s", nullptr).Value();
    for (const char* chain : chains) {
      // The angle brackets keep an empty value visible, as "<>", and guard blanks at the ends of a
      // value.
      const std::string text = std::string("<{{.") + chain + "}}>";
      // The engine's own output is the expected text; the assertion ends the test if the engine
      // rejects a name, since there would be no value to compare with.
      auto want = customHeader(text, data);
      ASSERT_TRUE(want) << chain;
      HeaderRequest r{};
      setSvcInfoHeaders(r, d, "h.p.s", nullptr, {{"X-F", text}});
      EXPECT_EQ(header(r, "X-F"), *want) << chain << (d ? "" : " without device");
    }
  }
}

}  // namespace
}  // namespace tollgate::web
