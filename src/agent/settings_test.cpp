/*
 * Tests the default record, the decoding of a configuration reply over those defaults, the merge
 * into the process-wide record, and the checks on the base configuration. The decoding and merge
 * tests go through decodeReply, which fills in the defaults before parsing. What they pin down is
 * mostly the difference between a key that is absent, one that is null and one that has a value.
 */
#include "agent/settings.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tollgate::agent {
namespace {

using namespace std::chrono_literals;

// Decodes a reply over a record already holding the defaults, so keys the body leaves out keep
// them. A parse failure comes back as the error, without a partly filled record.
base::Result<AccessTierLocalConfig> decodeReply(std::string_view body) {
  AccessTierLocalConfigV2Resp reply;
  reply.data = NewDefaultAccessLocalConfig();
  if (auto st = base::json::Unmarshal(body, reply); !st) return base::Fail(st.error());
  return reply.data;
}

TEST(SettingsTest, DefaultRecordHasEverySectionButBase) {
  auto c = NewDefaultAccessLocalConfig();
  EXPECT_FALSE(c.base);
  EXPECT_FALSE(c.spec);
  EXPECT_EQ(c.logging->console_log_level, "ERR");
  EXPECT_EQ(c.logging->log_size, 50);
  EXPECT_EQ(c.events->access_event_key_expiration, 540 * kSecond);
  EXPECT_EQ(c.infrastructure_services->maximum_session_timeout, 12 * 3600 * kSecond);
  EXPECT_EQ(c.dos_protection->sentence_time, 600 * kSecond);
  EXPECT_TRUE(c.debugging->address_transparency);
  EXPECT_EQ(c.debugging->client_timeout, 20 * kSecond);
  EXPECT_EQ(c.miscellaneous->enduser_tunnel_cidr, "100.64.0.0/11");
  EXPECT_EQ(c.service_discovery->service_discovery_msg_timeout.value, 10s);
  // Written in record order, absent sections left out, empty host tags left out.
  std::string json = base::json::Marshal(c);
  // The prefix shows two things at once: logging comes first because base is absent, and its
  // fields follow the order in which the record lists them.
  EXPECT_TRUE(json.starts_with("{\"logging\":{\"console_log_level\":\"ERR\",")) << json;
  EXPECT_EQ(json.find("host_tags"), std::string::npos);
  EXPECT_EQ(json.find("\"base\""), std::string::npos);
}

// Covers both levels of null: a null key inside a section keeps its default, as keep_count stays
// 3, while a null section becomes absent altogether.
TEST(SettingsTest, ReplyKeepsDefaultsWhereItSaysNothing) {
  auto c = decodeReply(R"({"data":{
      "base":{"stavik_address":"10.0.0.5:8443","site_address":"1.2.3.4","org_name":"acme"},
      "debugging":{"mem_profile":false,"keep_count":null},
      "service_discovery":{"service_discovery_msg_timeout":"1m"},
      "miscellaneous":{"host_tags":{"a":"b"}},
      "events":null,
      "spec":"x"}})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c->base->org_name, "acme");
  EXPECT_FALSE(c->debugging->mem_profile);
  EXPECT_EQ(c->debugging->keep_count, 3);
  EXPECT_TRUE(c->debugging->host_only);
  EXPECT_EQ(c->service_discovery->service_discovery_msg_timeout.value, 60s);
  EXPECT_EQ(c->service_discovery->service_discovery_msg_limit, 100);
  EXPECT_EQ(c->miscellaneous->host_tags.at("a"), "b");
  EXPECT_FALSE(c->events);  // a null section is absent: the process-wide one keeps its values
  EXPECT_EQ(*c->spec, "x");
}

// A quoted "10m" and the fraction 1.5 are both refused, and 1000 is taken as 1000 nanoseconds.
// Only fields of type Duration, such as service_discovery_msg_timeout, accept text like "1m".
TEST(SettingsTest, PlainDurationsTakeIntegersOnly) {
  EXPECT_FALSE(decodeReply(R"({"data":{"dos_protection":{"sentence_time":"10m"}}})"));
  EXPECT_FALSE(decodeReply(R"({"data":{"dos_protection":{"sentence_time":1.5}}})"));
  auto ok = decodeReply(R"({"data":{"dos_protection":{"sentence_time":1000}}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dos_protection->sentence_time, 1000);
}

TEST(SettingsTest, SyncCopiesPresentSectionsAndBaseLeaves) {
  AccessTierLocalConfig global = NewProcessLocalConfig();
  // Addresses are taken before the sync so that the end of the test can show that values were
  // assigned in place rather than the optionals being rebuilt.
  const std::string* stavik = &*global.base->stavik_address;
  const LoggingSettings* logging = &*global.logging;
  // A value other than the default of 5000, so that a sync which wrongly reset the events section
  // would be noticed.
  global.events->access_event_credits_max = 1;

  auto fetched = decodeReply(
      R"({"data":{"base":{"stavik_address":"s:1"},"logging":{"log_num":3},"events":null,
          "miscellaneous":{"host_tags":{"k":"v"}}}})");
  ASSERT_TRUE(fetched);
  // Set by hand to show that spec stays out of the sync even when the source has one.
  fetched->spec = "not copied";
  SyncAccessTierLocalConfig(global, *fetched);

  EXPECT_EQ(*global.base->stavik_address, "s:1");
  // The reply names only stavik_address, so site_address keeps the empty string from
  // NewProcessLocalConfig and org_name stays absent.
  EXPECT_EQ(*global.base->site_address, "");
  EXPECT_FALSE(global.base->org_name);
  EXPECT_EQ(global.logging->log_num, 3);
  EXPECT_EQ(global.events->access_event_credits_max, 1);
  EXPECT_EQ(global.miscellaneous->host_tags.size(), 1u);
  EXPECT_FALSE(global.spec);
  // Readers holding references into the record keep seeing its current values.
  EXPECT_EQ(stavik, &*global.base->stavik_address);
  EXPECT_EQ(logging, &*global.logging);
}

TEST(BaseConfigTest, ValidateNamesTheFirstMissingKeyAndTrimsOneSlash) {
  // Initialisers follow the field order: API key, Helmdeck URL, tier name, public address, proxy.
  // Here both the URL and the tier name are empty, and the URL is reported because it is checked
  // first.
  BaseConfig c{"key", "", "", "", ""};
  EXPECT_EQ(c.Validate("/d/config.yaml").error().message(),
            "Config file /d/config.yaml does not specify valid value for \"helmdeck_url\".\n");
  c = BaseConfig{"", "u", "t", "", ""};
  EXPECT_NE(c.Validate("p").error().message().find("\"api_key_secret\""), std::string::npos);
  c = BaseConfig{"k", "https://h//", "t", "", ""};
  ASSERT_TRUE(c.Validate("p"));
  EXPECT_EQ(c.HelmdeckURL, "https://h/");
}

TEST(BaseConfigTest, SanitizedFormHasNoKeyOrProxyCredentials) {
  BaseConfig c{"sekrit", "https://h", "t", "1.2.3.4", "http://user:pw@proxy:3128/"};
  std::string json = base::json::Marshal(Sanitized(c));
  EXPECT_EQ(json,
            R"({"helmdeck_url":"https://h","access_tier_name":"t",)"
            R"("access_tier_public_address":"1.2.3.4","https_proxy":"http://xxxxx@proxy:3128/"})");
  EXPECT_EQ(RedactURL("http://proxy:3128"), "http://proxy:3128");
  // Without a scheme the credentials are still masked, and the "@" in the path is left alone.
  EXPECT_EQ(RedactURL("proxy@x:1/a@b"), "xxxxx@x:1/a@b");
}

TEST(BaseConfigTest, KeyTravelsInClearOnlyOverPlainHttpBeyondLoopback) {
  struct Case {
    const char* url;
    bool clear;
  } cases[] = {
      {"http://helmdeck.corp", true},
      {"HTTP://10.1.2.3:8080/base", true},
      {"http://user:pw@203.0.113.9", true},
      {"http://[2001:db8::1]:80", true},
      {"http://127.0.0.1:8080", false},
      {"http://127.8.9.10", false},
      {"http://localhost:9/x", false},
      {"http://LocalHost", false},
      {"http://[::1]:8080", false},
      {"https://helmdeck.corp", false},
      {"helmdeck.corp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyTravelsInClear(c.url), c.clear) << c.url;
}

}  // namespace
}  // namespace tollgate::agent
