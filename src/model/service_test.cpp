/*
 * Checks the service document from several sides: the exact validation messages, the conversion of
 * the old address list, the building of qualified names, the trip through container labels, and
 * decoding and encoding as JSON. The validation, conversion and naming checks are table-driven,
 * and a new case is usually one more row. Error texts are compared in full, so rewording a message
 * in the implementation means changing the matching row here. Cases that should fail alter one
 * aspect of a valid Spec where possible, so that the message can be traced to that change.
 */
#include "model/service.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"

namespace tollgate::model::service {
namespace {

// The valid starting point for the cases below. Several of them write to FrontendAddresses[0], so
// it must keep at least one front-end address.
Spec validSpec() {
  Spec s;
  s.Attributes.FrontendAddresses = {{"10.0.0.1", "443"}};
  // The name has several labels because a single-label name is refused; the members not named here
  // keep their defaults.
  s.Backend.BackendTarget = {.Name = "backend.corp.example", .Port = "8443"};
  return s;
}

// Pins both the verdict and the wording for each rule. A document can break several rules at once,
// and validation reports one problem, so the cases keep the rest of the Spec valid.
TEST(ServiceSpecTest, ValidationTexts) {
  // The change function edits a fresh valid Spec; the what text is printed on failure to tell
  // which row went wrong.
  struct Case {
    const char* what;
    std::function<void(Spec&)> change;
    const char* want;  // empty: valid
  };
  // The same bad number gives different texts in different places: 70000 is a strconv error as a
  // front-end port, "out of range" as a backend port and "too big" as a client port.
  const Case cases[] = {
      {"valid", [](Spec&) {}, ""},
      {"deprecated list beside front-end addresses",
       [](Spec& s) { s.Attributes.Addresses = {"10.0.0.1:443"}; },
       "using deprecated addresses field"},
      {"no front-end", [](Spec& s) { s.Attributes.FrontendAddresses.clear(); },
       "no frontend addresses given"},
      {"empty CIDR without host tags", [](Spec& s) { s.Attributes.FrontendAddresses[0].CIDR = ""; },
       "no frontend CIDR and no host tag selector"},
      {"empty CIDR with host tags, port 0",
       [](Spec& s) {
         // The selector must be set along with the empty CIDR: the row above shows the same empty
         // CIDR refused without it.
         s.Attributes.HostTagSelector = {{{"site", "eu"}}};
         // Replaces the port as well as the CIDR, which shows that port "0" is accepted for an
         // address chosen by host tags.
         s.Attributes.FrontendAddresses[0] = {"", "0"};
       },
       ""},
      {"front-end port 70000", [](Spec& s) { s.Attributes.FrontendAddresses[0].Port = "70000"; },
       "strconv.ParseUint: parsing \"70000\": value out of range"},
      {"missing front-end port", [](Spec& s) { s.Attributes.FrontendAddresses[0].Port = ""; },
       "missing frontend port"},
      {"front-end not an address", [](Spec& s) { s.Attributes.FrontendAddresses[0].CIDR = "x"; },
       "could not parse IP x"},
      {"front-end bad CIDR",
       [](Spec& s) { s.Attributes.FrontendAddresses[0].CIDR = "10.0.0.0/33"; },
       "invalid CIDR address: 10.0.0.0/33"},
      {"backend IP", [](Spec& s) { s.Backend.BackendTarget.Name = "10.1.2.3"; }, ""},
      {"backend template", [](Spec& s) { s.Backend.BackendTarget.Name = "{{.Name}}.corp.example"; },
       ""},
      {"backend broken template",
       [](Spec& s) { s.Backend.BackendTarget.Name = "{{.Name}.corp.example}}"; },
       "invalid backend name: {{.Name}.corp.example}}"},
      {"backend single label", [](Spec& s) { s.Backend.BackendTarget.Name = "backend"; },
       "invalid backend name: backend"},
      {"backend underscore", [](Spec& s) { s.Backend.BackendTarget.Name = "a_b.example"; },
       "invalid backend name: a_b.example"},
      {"backend port empty", [](Spec& s) { s.Backend.BackendTarget.Port = ""; },
       "backend port is empty"},
      {"backend port text", [](Spec& s) { s.Backend.BackendTarget.Port = "https"; },
       "invalid port https"},
      {"backend port 0", [](Spec& s) { s.Backend.BackendTarget.Port = "0"; },
       "invalid port number: 0"},
      {"backend port 70000", [](Spec& s) { s.Backend.BackendTarget.Port = "70000"; },
       "port 70000 out of range"},
      {"no backend name skips the port",
       [](Spec& s) { s.Backend.BackendTarget = {.Name = "", .Port = "0"}; }, ""},
      {"allow pattern empty CIDR",
       [](Spec& s) { s.Backend.BackendAllowPatterns = {{.CIDRs = {""}}}; }, "empty client cidr"},
      {"allow pattern port 0",
       [](Spec& s) {
         // One list entry with the value 0, not an empty list; zero has its own message, apart
         // from the range check.
         s.Backend.BackendAllowPatterns = {{.Ports = BackendAllowPorts{.PortList = {0}}}};
       },
       "invalid port number: 0"},
      {"allow pattern negative port",
       [](Spec& s) {
         // These ports are signed integers, so -1 reaches the range check, unlike the text "-1" in
         // the client ports, which fails to parse.
         s.Backend.BackendAllowPatterns = {{.Ports = BackendAllowPorts{.PortList = {-1}}}};
       },
       "port -1 out of range"},
      {"range with a bad max names the max",
       [](Spec& s) {
         // Min 100 is a good port, so the message has to blame the max, 70000.
         s.Backend.BackendAllowPatterns = {
             {.Ports = BackendAllowPorts{.PortRanges = {{100, 70000}}}}};
       },
       "invalid portRange max value 70000"},
      {"range with a bad min",
       [](Spec& s) {
         // The other way round: max 10 is good and min -5 is at fault.
         s.Backend.BackendAllowPatterns = {{.Ports = BackendAllowPorts{.PortRanges = {{-5, 10}}}}};
       },
       "invalid portRange min value -5"},
      {"range upside down",
       [](Spec& s) {
         // Both ends are valid ports by themselves, so the order of the two is the one thing
         // wrong.
         s.Backend.BackendAllowPatterns = {
             {.Ports = BackendAllowPorts{.PortRanges = {{200, 100}}}}};
       },
       "port-max:100 should be greater than or equal to port-min:200"},
      {"client ports range",
       [](Spec& s) {
         // A single colon separates the low and high port, here 80 to 90.
         s.ClientCIDRs = {{.Addresses = {{"10.0.0.0/8", "80:90"}}}};
       },
       ""},
      {"client ports three parts",
       [](Spec& s) {
         // Two colons give three parts, and the message repeats the whole text rather than one
         // part.
         s.ClientCIDRs = {{.Addresses = {{"10.0.0.0/8", "80:90:100"}}}};
       },
       "invalid client cidr ports 80:90:100"},
      {"client port too big",
       [](Spec& s) {
         s.ClientCIDRs = {{.Addresses = {{"10.0.0.0/8", "70000"}}}};
       },
       "port number 70000 is too big"},
      {"client ports empty",
       [](Spec& s) {
         // Leaving the ports empty is an error and not a way to say all ports.
         s.ClientCIDRs = {{.Addresses = {{"10.0.0.1", ""}}}};
       },
       "empty client cidr ports"},
      {"client port not a number",
       [](Spec& s) {
         // The parse is unsigned, so the minus sign is a syntax error and not a range error.
         s.ClientCIDRs = {{.Addresses = {{"10.0.0.1", "-1"}}}};
       },
       "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"exempted path without slash", [](Spec& s) { s.HTTPSettings.ExemptedPaths.Paths = {"a"}; },
       "path: a must start with a /"},
      {"exempted path with host",
       [](Spec& s) { s.HTTPSettings.ExemptedPaths.Paths = {"//evil.example/x"}; },
       "path: //evil.example/x should not have a host evil.example in it"},
      {"exempted path with query", [](Spec& s) { s.HTTPSettings.ExemptedPaths.Paths = {"/a?b=c"}; },
       "path: /a?b=c should not have a query b=c in it"},
      {"exempted path with fragment",
       [](Spec& s) { s.HTTPSettings.ExemptedPaths.Paths = {"/a#top"}; },
       "path: /a#top should not have a fragment top in it"},
      {"exempted path bad escape", [](Spec& s) { s.HTTPSettings.ExemptedPaths.Paths = {"/a%zz"}; },
       "parse \"/a%zz\": invalid URL escape \"%zz\""},
      {"pattern empty source",
       [](Spec& s) { s.HTTPSettings.ExemptedPaths.Patterns = {{.SourceCIDRs = {""}}}; },
       "empty CIDR"},
      {"method in lower case",
       [](Spec& s) { s.HTTPSettings.ExemptedPaths.Patterns = {{.Methods = {"get"}}}; },
       "method get should be one of the valid HTTP methods"},
      {"origin with prefix wildcard and port",
       [](Spec& s) {
         // Covers two accepted forms at once: a leading "*." label with scheme and port, and the
         // bare "*" target.
         s.HTTPSettings.ExemptedPaths.Patterns = {
             {.Hosts = {{.OriginHeader = {"https://*.corp.example:443"}, .Target = {"*"}}}}};
       },
       ""},
      {"origin without port",
       [](Spec& s) {
         // The port has to be written out even though https has a well-known default.
         s.HTTPSettings.ExemptedPaths.Patterns = {
             {.Hosts = {{.OriginHeader = {"https://*.corp.example"}}}}};
       },
       "https://*.corp.example is invalid, should have a port number in it"},
      {"origin without scheme",
       [](Spec& s) {
         // Host and port are present, so the missing scheme is the one fault. OriginHeader stays
         // empty, which shows that Target is checked in its own right.
         s.HTTPSettings.ExemptedPaths.Patterns = {{.Hosts = {{.Target = {"//a.example:80"}}}}};
       },
       "//a.example:80 is invalid, should have a valid scheme"},
      {"origin with query",
       [](Spec& s) {
         // The query is refused even after a plain "/" path.
         s.HTTPSettings.ExemptedPaths.Patterns = {
             {.Hosts = {{.Target = {"https://a.example:80/?x=1"}}}}};
       },
       "https://a.example:80/?x=1 is invalid, should not have a query x=1 in it"},
      {"origin with two subdomain wildcards",
       [](Spec& s) {
         // Neither star is the first label, so both count as subdomain wildcards, one more than
         // allowed.
         s.HTTPSettings.ExemptedPaths.Patterns = {{.Hosts = {{.Target = {"https://a.*.b.*:80"}}}}};
       },
       "https://a.*.b.*:80 is invalid, should have only one subdomain wildcard"},
      {"origin with prefix and subdomain wildcards",
       [](Spec& s) {
         // The first star is a prefix wildcard and the last a subdomain wildcard; each would count
         // as one, but they may not be combined.
         s.HTTPSettings.ExemptedPaths.Patterns = {{.Hosts = {{.Target = {"https://*.a.*:80"}}}}};
       },
       "https://*.a.*:80 is invalid, should not have both prefix/subdomain wildcard"},
      {"origin with a bare star in the name",
       [](Spec& s) {
         // The star shares the label "a*b" with other characters, so it is not a complete
         // wildcard.
         s.HTTPSettings.ExemptedPaths.Patterns = {{.Hosts = {{.Target = {"https://a*b.c:80"}}}}};
       },
       "https://a*b.c:80 is invalid, should have only one complete prefix/subdomain wildcard"},
      {"pattern path", [](Spec& s) { s.HTTPSettings.ExemptedPaths.Patterns = {{.Paths = {"x"}}}; },
       "path: x must start with a /"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so one row's change cannot reach the next.
    Spec s = validSpec();
    c.change(s);
    auto st = ValidateServiceSpec(s);
    // The std::string makes this a test of the text; the message is streamed only when the check
    // fails, so error() is not called on a success.
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().message();
    } else {
      // ASSERT leaves the whole test here, because the next line reads an error that a success
      // would not have; the rows after it are then not run.
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().message(), c.want) << c.what;
    }
  }
}

// Follows one good list through conversion and validation, then the failure texts, then a document
// holding both forms.
TEST(ServiceSpecTest, ConvertsTheDeprecatedAddressList) {
  Spec s;
  s.Attributes.Addresses = {"10.0.0.1:443 10.0.1.5:08443", "   ", "10.0.0.2:80"};
  auto out = ConvertServiceSpec(s);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->Attributes.Addresses.empty());
  // Three entries give two addresses; ASSERT guards the indexing below.
  ASSERT_EQ(out->Attributes.FrontendAddresses.size(), 2u);
  EXPECT_EQ(out->Attributes.FrontendAddresses[0].CIDR, "10.0.0.1");
  EXPECT_EQ(out->Attributes.FrontendAddresses[0].Port, "443");
  EXPECT_EQ(out->Attributes.FrontendAddresses[1].CIDR, "10.0.0.2");
  EXPECT_EQ(out->Backend.BackendTarget.Name, "10.0.1.5");
  // The leading zero of "08443" is gone, so the converted port is the number written back as text.
  EXPECT_EQ(out->Backend.BackendTarget.Port, "8443");
  // Everything else in the input was empty, so passing here shows that conversion alone yields a
  // complete document.
  EXPECT_TRUE(ValidateServiceSpec(*out));

  struct Case {
    std::vector<std::string> addresses;
    const char* want;
  };
  // An empty list and a real fault both come back as errors, told apart by the text. "fe80::1:443"
  // is refused because, without brackets, its colons do not show where the port starts.
  const Case failures[] = {
      {{}, "no conversion needed"},
      {{"a:1 b:2 c:3"}, "invalid address a:1 b:2 c:3"},
      {{"fe80::1:443"}, "invalid address: fe80::1:443"},
      {{"10.0.0.1:443 backend"}, "invalid backend address backend"},
      {{"10.0.0.1:443 b:70000"}, "strconv.ParseUint: parsing \"70000\": value out of range"},
  };
  for (const auto& c : failures) {
    Spec f;
    f.Attributes.Addresses = c.addresses;
    auto r = ConvertServiceSpec(f);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }

  // Both forms present: not converted, and refused by validation afterwards.
  Spec both = validSpec();
  // The valid Spec already has front-end addresses, which is enough for conversion to decline,
  // leaving the old list for validation to refuse.
  both.Attributes.Addresses = {"10.0.0.1:443"};
  EXPECT_EQ(ConvertServiceSpec(both).error().message(), "no conversion needed");
  EXPECT_EQ(ValidateServiceSpec(both).error().message(), "using deprecated addresses field");
}

// All rows use cluster c1, so the expected suffix is .c1.ozk.
TEST(ServiceSpecTest, ServiceFQDN) {
  struct Case {
    const char* name;
    const char* qualifier;
    const char* want;
  };
  // "UNKNOWN" counts as no qualifier, and a name's own "2:" wins over the argument "1". A name
  // already ending in .c1.ozk does not get the suffix twice. An empty name becomes UnknownSvc and
  // loses the qualifier.
  const Case cases[] = {
      {"web", "1", "1:web.c1.ozk"},     {"web", "UNKNOWN", "web.c1.ozk"},
      {"web", "", "web.c1.ozk"},        {"2:web", "1", "2:web.c1.ozk"},
      {"web.c1.ozk", "", "web.c1.ozk"}, {"web.c1.ozk", "1", "1:web.c1.ozk"},
      {"", "1", "UnknownSvc.c1.ozk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetServiceFQDN(c.name, c.qualifier, "c1"), c.want) << c.name << " " << c.qualifier;
  }
}

// Writes both kinds of settings into one label map, reads them back and compares, then covers the
// missing and malformed labels.
TEST(ServiceSpecTest, ExtensionLabelsRoundTrip) {
  // Enabled and Addresses are left at their defaults because labels do not carry them; setting
  // either would break the comparison below.
  HTTPHealthCheck hc{.Method = "HEAD",
                     .Path = "/healthz",
                     .UserAgent = "probe",
                     .FromAddress = {"10.0.0.0/8", "192.168.1.1"},
                     .HTTPS = true};
  HTTPRedirect redirect{
      .FromAddress = {"10.1.1.1"}, .URL = "https://x.example/", .StatusCode = 301};
  // Starts with an unrelated label that must survive and an old method label that must be
  // overwritten.
  Labels labels{{"app", "web"}, {std::string(kLabelHealthCheckMethod), "old"}};
  hc.AddLabelsFromExtensions(labels);
  redirect.AddLabelsFromExtensions(labels);
  // One app label, five for the health check and three for the redirect make 9; the old method
  // label is replaced, so it does not count twice.
  EXPECT_EQ(labels.size(), 9u);
  EXPECT_EQ(labels[std::string(kLabelHealthCheckMethod)], "HEAD");
  EXPECT_EQ(labels[std::string(kLabelHealthCheckFromAddress)], "10.0.0.0/8,192.168.1.1");
  EXPECT_EQ(labels[std::string(kLabelRedirectStatusCode)], "301");

  auto ext = ExtFromLabels(labels);
  ASSERT_TRUE(ext.health_check && ext.redirect);
  // The structs have no equality operator, so their JSON is compared, which covers the members
  // without labels too.
  EXPECT_EQ(base::json::Marshal(*ext.health_check), base::json::Marshal(hc));
  EXPECT_EQ(base::json::Marshal(*ext.redirect), base::json::Marshal(redirect));

  // Nothing written without a path or URL; nothing read back without their labels.
  Labels none;
  // A method without a path, and on the next line a status code without a URL, must leave the map
  // empty.
  HTTPHealthCheck{.Method = "GET"}.AddLabelsFromExtensions(none);
  HTTPRedirect{.StatusCode = 301}.AddLabelsFromExtensions(none);
  EXPECT_TRUE(none.empty());
  // Unrelated labels alone produce neither setting.
  ext = ExtFromLabels({{"app", "web"}});
  EXPECT_FALSE(ext.health_check || ext.redirect);

  // Defaults: GET, no from-addresses, status 302 for a code that does not parse.
  ext = ExtFromLabels({{std::string(kLabelHealthCheckPath), "/"},
                       {std::string(kLabelRedirectURL), "https://y.example/"},
                       {std::string(kLabelRedirectStatusCode), "abc"},
                       {std::string(kLabelHealthCheckHTTPS), "TRUE"}});
  ASSERT_TRUE(ext.health_check && ext.redirect);
  EXPECT_EQ(ext.health_check->Method, "GET");
  EXPECT_TRUE(ext.health_check->FromAddress.empty());
  // "TRUE" in capitals does not switch HTTPS on.
  EXPECT_FALSE(ext.health_check->HTTPS);
  // The fallback comes from reading the labels; the struct's own default is 0.
  EXPECT_EQ(ext.redirect->StatusCode, 302);
  ext = ExtFromLabels({{std::string(kLabelRedirectURL), "https://y.example/"}});
  EXPECT_TRUE(ext.redirect && !ext.health_check);
}

// Decodes a whole document, checks the helpers on it, lower-cases it, validates it and writes
// parts of it back. The lower-casing changes info in place, so the order of these steps matters.
TEST(ServiceSpecTest, DocumentFromJSON) {
  const char* text = R"({
    "kind": "OrwickService", "apiVersion": "rbac.vorevivov.com/v1", "type": "attribute",
    "metadata": {"name": "web", "cluster": "c1", "tags": {"template": "WEB_USER", "write_ssh_config": true}},
    "spec": {
      "attributes": {"tls_sni": ["Web.Corp.Example"], "frontend_addresses": [{"cidr": "", "port": "443"}],
                     "host_tag_selector": [{"site": "eu|us||"}, {"other": "x"}, {"site": "ap"}]},
      "backend": {"target": {"name": "{{.Name}}.internal.example", "port": "8443", "tls": true},
                  "allow_patterns": [{"cidrs": ["10.0.0.0/8"], "ports": {"port_ranges": [{"min": 80, "max": 90}]}}]},
      "cert_settings": {"dns_names": ["WEB.corp.example"]},
      "http_settings": {"enabled": true, "oidc_settings": {"service_domain_name": "HTTPS://Web.Corp.Example"},
                        "token_loc": {"authorization_header": true},
                        "headers": {"X-User": "{{.Email.User}}"}},
      "client_cidrs": [], "tags": [{"id": "t1", "org_id": "o", "name": "env", "value": "prod"}]
    }})";
  Info info;
  ASSERT_TRUE(base::json::Unmarshal(text, info));
  EXPECT_EQ(info.Metadata.Tags.Template.value_or(""), "WEB_USER");
  EXPECT_TRUE(info.Metadata.Tags.WriteSSHConfig.value_or(false));
  // The document has no icon key, so the optional stays empty instead of holding an empty string.
  EXPECT_FALSE(info.Metadata.Tags.Icon.has_value());
  ASSERT_TRUE(info.Spec.HTTPSettings.TokenLoc);
  EXPECT_TRUE(info.Spec.HTTPSettings.TokenLoc->AuthorizationHeader);
  EXPECT_FALSE(info.Spec.HTTPSettings.CustomTrustCookie);
  EXPECT_EQ(info.Spec.TagSlice.at(0).OrgID, "");  // never read from JSON

  // The document's one address has an empty CIDR, so nothing stands before the colon.
  EXPECT_EQ(info.GetFrontendAddresses(), std::vector<std::string>{":443"});
  // "eu|us||" gives two values because its empty parts are dropped, the "other" selector is passed
  // over, and "ap" follows in document order.
  EXPECT_EQ(info.GetHostTagValues("site"), (std::vector<std::string>{"eu", "us", "ap"}));
  info.LowercaseDomainNames();
  EXPECT_EQ(info.Spec.Attributes.TLSSNI[0], "web.corp.example");
  EXPECT_EQ(info.Spec.CertSettings.DNSNames[0], "web.corp.example");
  // The scheme is lower-cased along with the host.
  EXPECT_EQ(info.Spec.HTTPSettings.OIDCSettings.ServiceDomainName, "https://web.corp.example");
  // The empty CIDR is accepted because the document has a host tag selector, and the backend name
  // because it is a template.
  EXPECT_TRUE(ValidateServiceSpec(info.Spec));

  // Written back: absent tags and empty optional parts are left out.
  std::string out = base::json::Marshal(info.Metadata);
  // An exact match, so key order counts: friendly_name is left out as empty, while the empty
  // description and the false autorun are written.
  EXPECT_EQ(out, R"({"name":"web","description":"","cluster":"c1","autorun":false,)"
                 R"("tags":{"template":"WEB_USER","write_ssh_config":true}})");
  std::string spec = base::json::Marshal(info.Spec);
  EXPECT_EQ(spec.find("custom_trust_cookie"), std::string::npos);
  // The input did have an org_id, so this shows that it is dropped on the way through and not
  // carried along.
  EXPECT_EQ(spec.find("org_id"), std::string::npos);
  EXPECT_NE(spec.find(R"("token_loc":{"authorization_header":true})"), std::string::npos);
}

}  // namespace
}  // namespace tollgate::model::service
