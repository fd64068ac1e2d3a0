/*
 * Exercises role matching through tables of cases, from single patterns up to whole roles. The
 * first two tests call the matchers directly; the last two build an Info and ask it about a
 * container, or about a user and a device. Patterns here differ from those in selector.cpp: stars
 * at both ends mean "contains", and an empty pattern does not match even an empty value.
 */
#include "model/rolematch.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "model/messages.h"

namespace tollgate::model::role {
namespace {

// Leaves every field but these four at its default, so a case depends on its repository, tag and
// labels alone.
ContainerEventsInfo container(std::string repo, std::string tag,
                              std::map<std::string, std::string> labels = {}) {
  ContainerEventsInfo c;
  c.ContainerID = "c1";
  c.Repo = std::move(repo);
  c.Tag = std::move(tag);
  c.Labels = std::move(labels);
  return c;
}

TEST(RoleMatchTest, WildcardPatterns) {
  struct Case {
    const char* pattern;
    const char* value;
    bool want;
  };
  // A star counts only at the ends: "ng*nx" is compared literally, so it matches "ng*nx" and not
  // "nginx". "**" asks for a value containing the empty string, which even "" does.
  const Case cases[] = {
      {"nginx*", "nginx-proxy", true},
      {"nginx*", "my-nginx", false},
      {"*nginx", "my-nginx", true},
      {"*nginx", "nginx-proxy", false},
      {"*ngi*", "my-nginx", true},
      {"*ngi*", "nginx-proxy", true},
      {"ng*nx", "nginx", false},
      {"ng*nx", "ng*nx", true},
      {"**", "", true},
      {"*", "", true},
      {"", "", false},
      {"Nginx", "nginx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stringWildMatch(c.pattern, c.value), c.want) << c.pattern << " " << c.value;
  }
}

TEST(RoleMatchTest, RepositoryAndTag) {
  struct Case {
    RepoTagList patterns;
    const char* repo;
    const char* tag;
    bool want;
  };
  // A part left out of an entry is not constrained: "nginx" takes whatever tag, ":1.2" whatever
  // repository. An empty entry matches nothing but does not stop later ones, so {"", "redis"}
  // still finds redis.
  const Case cases[] = {
      {{"nginx"}, "nginx", "1.25", true},
      {{"nginx"}, "nginx-proxy", "1", false},
      {{":1.2"}, "anything", "1.2", true},
      {{":1.2"}, "anything", "1.3", false},
      {{"nginx:1.*"}, "nginx", "1.25", true},
      {{"nginx:1.*"}, "nginx", "2.0", false},
      // Only the first two parts count: repository "registry", tag "5000/app".
      {{"registry:5000/app:1"}, "registry", "5000/app", true},
      {{"registry:5000/app:1"}, "registry:5000/app", "1", false},
      {{"", "redis"}, "redis", "7", true},
      {{""}, "redis", "7", false},
      {{}, "redis", "7", false},
  };
  for (const auto& c : cases) {
    auto ctr = container(c.repo, c.tag);
    EXPECT_EQ(Matches(c.patterns, &ctr), c.want) << c.repo << ":" << c.tag;
  }
  // "*" would match whatever it is held against, so false here can come only from the null
  // container.
  EXPECT_FALSE(Matches(RepoTagList{"*"}, nullptr));
  EXPECT_FALSE(Matches(LabSel{{"app", "*"}}, nullptr));
}

TEST(RoleMatchTest, ContainerMatch) {
  Info role;
  role.Metadata.Name = "web";
  role.Spec.ServiceAccts = {"svc-web"};
  // Two selectors of one entry each, and both must hold: env "dev" fails the second although app
  // "web-1" satisfies the first.
  role.Spec.LabelSelector = {{{"app", "web*"}}, {{"env", "prod"}}};

  struct Case {
    const char* what;
    std::function<void(Info&)> change;
    ContainerEventsInfo ctr;
    bool want;
  };
  // The service account cases carry no app or env label, so the selectors cannot hold and the
  // answer rests on the account. A repository list narrows the selectors: with equal labels, nginx
  // passes "nginx:*" and redis does not.
  const Case cases[] = {
      {"both selectors", {}, container("x", "1", {{"app", "web-1"}, {"env", "prod"}}), true},
      {"one selector only", {}, container("x", "1", {{"app", "web-1"}, {"env", "dev"}}), false},
      {"service account beats selectors",
       {},
       container("x", "1", {{std::string(kServiceAccountLabel), "svc-web"}}),
       true},
      {"empty service account never matches", [](Info& r) { r.Spec.ServiceAccts.push_back(""); },
       container("x", "1", {{std::string(kServiceAccountLabel), ""}}), false},
      {"selectors and repository", [](Info& r) { r.Spec.RepoTag = {"nginx:*"}; },
       container("nginx", "1", {{"app", "web"}, {"env", "prod"}}), true},
      {"selectors but wrong repository", [](Info& r) { r.Spec.RepoTag = {"nginx:*"}; },
       container("redis", "1", {{"app", "web"}, {"env", "prod"}}), false},
      {"repository alone",
       [](Info& r) {
         r.Spec.LabelSelector.clear();
         r.Spec.RepoTag = {"redis"};
       },
       container("redis", "7"), true},
      {"only image and name carried",
       [](Info& r) {
         // With no selectors and no repository list, image and name criteria must not admit a
         // container, even when the image text equals its repository.
         r.Spec.LabelSelector.clear();
         r.Spec.Image = {"redis"};
         r.Spec.ContainerFQDN = {"*"};
       },
       container("redis", "7"), false},
  };
  for (const auto& c : cases) {
    Info r = role;
    // An empty std::function tests false; calling it would throw std::bad_function_call.
    if (c.change) c.change(r);
    EXPECT_EQ(r.Matches(&c.ctr), c.want) << c.what;
  }
  EXPECT_FALSE(role.Matches(nullptr));
}

TEST(RoleMatchTest, UserAndDeviceMatch) {
  // The cases spell the e-mail, group, platform and serial number in another case, so a byte-exact
  // comparison would fail them.
  UserClaims ann{.Name = "Ann", .Email = "Ann@Corp.Example", .Phone = "", .Groups = {"Eng", "ops"}};
  DeviceClaims laptop{.DeviceID = "d1",
                      .SerialNumber = "C02X",
                      .DeviceOwnership = "Corporate Dedicated",
                      .Platform = "macOS",
                      .MDMPresent = true};
  struct Case {
    const char* what;
    const char* spec;  // JSON of the role's spec
    UserClaims user;
    DeviceClaims device;
    bool want;
  };
  DeviceClaims bare{};
  DeviceClaims unregistered = laptop;
  unregistered.Unregistered = true;
  // Different criteria must all hold, while the values within one are alternatives: a matching
  // e-mail with group "hr" fails, yet ["MACOS","Linux"] accepts a macOS device.
  const Case cases[] = {
      {"no criteria", R"({"image":["x"]})", ann, laptop, false},
      {"e-mail differs in case", R"({"email":["ann@corp.example"]})", ann, laptop, true},
      {"other e-mail", R"({"email":["bob@corp.example"]})", ann, laptop, false},
      {"e-mail and group both hold", R"({"email":["ann@corp.example"],"group":["ENG"]})", ann,
       laptop, true},
      {"e-mail holds, group does not", R"({"email":["ann@corp.example"],"group":["hr"]})", ann,
       laptop, false},
      {"platform", R"({"platform":["MACOS","Linux"]})", ann, laptop, true},
      {"ownership", R"({"device_ownership":["Employee Owned"]})", ann, laptop, false},
      {"known device", R"({"known_device_only":true})", ann, laptop, true},
      {"known device without IDs", R"({"known_device_only":true})", ann, bare, false},
      {"known device marked unregistered", R"({"known_device_only":true})", ann, unregistered,
       false},
      {"MDM", R"({"mdm_present":true})", ann, laptop, true},
      {"MDM absent", R"({"mdm_present":true})", ann, bare, false},
      {"serial", R"({"serial_numbers":["c02x"]})", ann, laptop, true},
      {"serial differs", R"({"serial_numbers":["C03Y"]})", ann, laptop, false},
  };
  for (const auto& c : cases) {
    Info r;
    // Ends the test on unparsable JSON; otherwise a half-filled spec could satisfy the rows that
    // expect false.
    ASSERT_TRUE(base::json::Unmarshal(c.spec, r.Spec)) << c.what;
    EXPECT_EQ(r.UserDeviceMatches(c.user, c.device), c.want) << c.what;
  }

  Info r;
  EXPECT_FALSE(r.HasUserClaims() || r.HasDeviceClaims());
  r.Spec.UserGroup = {"eng"};
  EXPECT_TRUE(r.HasUserClaims());
  // Drops the group set above, which would otherwise keep HasUserClaims true.
  r = {};
  r.Spec.MDMPresent = true;
  EXPECT_TRUE(r.HasDeviceClaims() && !r.HasUserClaims());
}

}  // namespace
}  // namespace tollgate::model::role
