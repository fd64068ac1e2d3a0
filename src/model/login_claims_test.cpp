/*
 * Checks how the claims text of a login certificate becomes device information and then roles.
 * Claims are built as JSON, encoded as the certificate carries them, and run through tables of
 * cases for decoding and for errors. A further test matches them against two roles under a fixed
 * clock. Much of it turns on the issuer's namespace object, whose values displace the plain
 * members.
 */
#include "model/login_claims.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/jwks.h"
#include "model/oidc.h"

namespace tollgate::model {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The claims text as the issuer of login certificates writes it: padded base64url of JSON.
std::string encode(const Json& claims) {
  // The encoder writes no fill, but DecodeCSRClaimsString insists on it, so it is added up to a
  // multiple of four: 22 characters get two "=".
  std::string text = service::Base64URLEncode(claims.dump());
  while (text.size() % 4 != 0) text += '=';
  return text;
}

const std::string kNs(service::kCustomClaimsNamespace);

TEST(LoginClaims, DecodeCSRClaimsString) {
  // One decoding case. The last four fields are what the device information must hold afterwards,
  // also when decoding fails.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string platform;
    std::string ownership;
    bool mdm;
    bool staged;
  };
  // The flags are true and the texts non-empty, so a namespace value that turns them false or
  // empty shows up in the checks.
  const Json plain = {{"DeviceID", "d1"},   {"platform", "macOS"},     {"OWNERSHIP", "Corporate"},
                      {"MDMPresent", true}, {"IsStagedInstall", true}, {"Email", {"a@x"}}};
  // Works on a copy of the plain claims. The namespace value may be of any JSON type, which the
  // case with a bare string relies on.
  auto with_ns = [&](Json ns) {
    Json j = plain;
    j[kNs] = std::move(ns);
    return encode(j);
  };
  // The JSON in "fill missing" has 16 bytes and encodes to 22 characters, two short of a multiple
  // of four, so it must fail without its "=". "a+b/" has a valid length but uses two characters
  // from outside the URL alphabet.
  const Case cases[] = {
      // Member names match in any letter case.
      {"plain members", encode(plain), true, "macOS", "Corporate", true, true},
      {"namespace overrides",
       with_ns({{"platform", "Windows"},
                {"device_ownership", "Personal"},
                {"mdm_present", false},
                {"is_staged_install", false}}),
       true, "Windows", "Personal", false, false},
      // A member the object lacks, or one of another JSON type, becomes empty or false.
      {"namespace lacks members", with_ns({{"mdm_present", true}}), true, "", "", true, false},
      {"namespace wrong types", with_ns({{"platform", 7}, {"mdm_present", "yes"}}), true, "", "",
       false, false},
      {"namespace not an object", with_ns("Windows"), true, "macOS", "Corporate", true, true},
      {"empty claims", "", false, "", "", false, false},
      {"not base64url", "a+b/", false, "", "", false, false},
      {"fill missing", service::Base64URLEncode("{\"DeviceID\":\"d\"}"), false, "", "", false,
       false},
      {"not an object", encode(Json::array({1})), false, "", "", false, false},
  };
  for (const auto& c : cases) {
    DeviceInfo d;
    d.Platform = "left over";  // replaced also when decoding fails
    auto st = DecodeCSRClaimsString(c.text, d);
    EXPECT_EQ(bool(st), c.ok) << c.name;
    EXPECT_EQ(d.Platform, c.platform) << c.name;
    EXPECT_EQ(d.Ownership, c.ownership) << c.name;
    EXPECT_EQ(d.MDMPresent, c.mdm) << c.name;
    EXPECT_EQ(d.IsStagedInstall, c.staged) << c.name;
    // The passing cases are all built from the plain claims, so they share its device ID. Failing
    // ones have none to compare.
    if (c.ok) {
      EXPECT_EQ(d.DeviceID, "d1") << c.name;
    }
  }
}

TEST(LoginClaims, RolesFromClaims) {
  role::Records table;
  // This role asks for a group and a platform, the next one only for an e-mail address, so a
  // change of platform can affect just this one.
  role::Info eng;
  eng.Metadata.Name = "eng";
  eng.Spec.UserGroup = {"eng"};
  eng.Spec.Platform = {"Windows"};
  ASSERT_TRUE(table.AddInfo(eng, "r1", 4));
  role::Info ann;
  ann.Metadata.Name = "ann-only";
  ann.Spec.Email = {"ann@corp.example"};
  ASSERT_TRUE(table.AddInfo(ann, "r2", 1));
  const auto now = std::chrono::system_clock::time_point(1'800'000'000s);
  // A fixed clock lets the expiry times be compared exactly.
  auto clock = [&] { return now; };

  // The namespace's platform is what the roles see.
  Json claims = {{"SerialNumber", "sn-1"},
                 {"Email", {"ann@corp.example"}},
                 {"Groups", {"eng"}},
                 {"Platform", "macOS"},
                 {kNs, {{"platform", "Windows"}}}};
  auto got = SimpleRolesFromLoginCertClaims("claims." + encode(claims), &table, clock);
  ASSERT_TRUE(got.status) << got.status.error().message();
  ASSERT_TRUE(got.roles);
  // The roles do not come back in the order they were added: ann-only went in second and is first
  // here. IDs and versions must follow the names' order.
  EXPECT_EQ(got.roles->RoleNames, (std::vector<std::string>{"ann-only", "eng"}));
  EXPECT_EQ(got.roles->RoleIDs, (std::vector<std::string>{"r2", "r1"}));
  EXPECT_EQ(got.roles->RoleVersions, (std::vector<int64_t>{1, 4}));
  // The roles lapse after 5 minutes, the record that holds them after 70.
  EXPECT_EQ(got.roles->RolesExpire, now + 300s);
  EXPECT_EQ(got.roles->TokenExpires, now + 4200s);
  ASSERT_TRUE(got.device);
  EXPECT_EQ(got.device->SerialNumber, "sn-1");
  EXPECT_EQ(got.device->Platform, "Windows");

  // Without the namespace's platform the plain one does not count either.
  claims[kNs] = Json::object();
  // The empty object blanks the platform, so eng, which asks for Windows, no longer matches.
  // ann-only sets no platform and stays.
  got = SimpleRolesFromLoginCertClaims("claims." + encode(claims), &table, clock);
  ASSERT_TRUE(got.status);
  EXPECT_EQ(got.roles->RoleNames, std::vector<std::string>{"ann-only"});
}

TEST(LoginClaims, RolesFromClaimsErrors) {
  role::Records table;
  struct Case {
    std::string name;
    const role::Records* table;
    std::string error;
    bool device;  // the device information comes back with the error
  };
  // A missing "Email" and an empty list give the same error, and both come after decoding, so the
  // device is returned. The bare "claims." passes the prefix check and fails in the decoder on
  // empty text, so there is no device. The last case has sound claims and is refused for its null
  // table alone.
  const Case cases[] = {
      {"claims." + encode({{"Email", Json::array()}}), &table, "empty email list", true},
      {"claims." + encode({{"DeviceID", "d"}}), &table, "empty email list", true},
      {"claims." + encode({{"Email", {"a@x", "b@x"}}}), &table, "more than one email", true},
      {"claims.", &table, "unexpected end of JSON input", false},
      {"nope.claims.x", &table, "invalid claims argument nope.claims.x", false},
      {"", &table, "invalid argument", false},
      {"claims." + encode({{"Email", {"a@x"}}}), nullptr, "invalid argument", false},
  };
  for (const auto& c : cases) {
    // No clock is passed, since these cases fail before the time is read.
    auto got = SimpleRolesFromLoginCertClaims(c.name, c.table);
    ASSERT_FALSE(got.status) << c.name;
    EXPECT_EQ(got.status.error().message(), c.error) << c.name;
    EXPECT_EQ(got.roles, nullptr) << c.name;
    EXPECT_EQ(got.device != nullptr, c.device) << c.name;
  }
}

}  // namespace
}  // namespace tollgate::model
