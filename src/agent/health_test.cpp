/*
 * These tests drive the health handler through ServeHTTP with a target string, so no socket is
 * opened, and call the component getters directly. Most handler tests use a fixture that joins
 * five counting getters to a clock moved by hand. A reply body therefore shows whether it came
 * from the cache or from a new round of calls. The component tests cover how a component is
 * written as JSON, the disk limits that decide its status, and the start time and uptime texts.
 */
#include "agent/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

namespace tollgate::agent::health_test {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// Answers its status word with an info object counting its calls.
class FakeGetter : public Getter {
 public:
  explicit FakeGetter(std::string status) : status_(std::move(status)) {}
  // An empty status word stands for a getter with no answer, and such a call is not counted. The
  // count goes into both the timestamp and the info, so two rounds of calls never give the same
  // body.
  std::optional<Component> Get() const override {
    if (status_.empty()) return std::nullopt;
    int n = ++calls_;
    return Component{status_, base::Time::FromUnix(1'700'000'000 + n, 500),
                     base::RawJSON{"{\"n\": " + std::to_string(n) + "}"}};
  }
  std::string status_;
  // Get is const, so the counter has to be mutable. Tests read it directly to see how often the
  // handler asked.
  mutable std::atomic<int> calls_{0};
};

// The handler's clock reads `now` through the captured `this`, so a test moves time by adding to
// `now`, and a fixture must stay where it was built: a copy's handler would still read the first
// one's time.
struct Fixture {
  steady_clock::time_point now = steady_clock::time_point(seconds(1000));
  Handler handler{[this] { return now; }};
  std::array<std::shared_ptr<FakeGetter>, 5> getters;

  explicit Fixture(std::array<std::string, 5> statuses) {
    for (size_t i = 0; i < 5; ++i) {
      getters[i] = std::make_shared<FakeGetter>(statuses[i]);
      handler.SetGetter(static_cast<Handler::Slot>(i), getters[i]);
    }
  }
};

// The ordered variant keeps keys as they stand in the text. The plain json type sorts them, which
// would make the key order checks meaningless.
nlohmann::ordered_json parse(const std::string& body) {
  return nlohmann::ordered_json::parse(body);
}

TEST(HealthHandler, ReplyHasComponentsInKeyOrderAndAbsentOnesLeftOut) {
  Fixture f({"up", "", "down", "up", "up"});
  auto a = f.handler.ServeHTTP("/");
  EXPECT_EQ(a.status, 200);
  auto j = parse(a.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tollgate", "service_tunnels", "hosted_services",
                                            "system_resources"}));
  EXPECT_EQ(j["service_tunnels"]["status"], "down");
  // A count of 1 shows that a single request asks the getter just once.
  EXPECT_EQ(j["hosted_services"]["info"]["n"], 1);

  // "tollgate" is written as null when absent; the others are left out.
  Handler bare;
  EXPECT_EQ(bare.ServeHTTP("/").body, "{\"tollgate\":null}");
}

// The status is judged over the whole reply, even when the body is narrowed to one component that
// is itself "up". "down" alone does not cause a 500, as the first test shows.
TEST(HealthHandler, UnhealthyComponentMakesEveryAnswer500) {
  Fixture f({"up", "unhealthy", "down", "up", "up"});
  EXPECT_EQ(f.handler.ServeHTTP("/").status, 500);
  auto one = f.handler.ServeHTTP("/?component=system_resources");
  EXPECT_EQ(one.status, 500);
  EXPECT_EQ(parse(one.body)["status"], "up");
}

// Traced on the fixture's clock: the first reply is built at 1000 s and reused at 1003 s. There
// /stats builds a new one, which is still served at 1012 s, past the first reply's ten seconds. At
// 1013 s it is exactly ten seconds old and already counts as expired, so the getters are asked a
// third time.
TEST(HealthHandler, CachesTenSecondsAndStatsRefreshes) {
  Fixture f({"up", "up", "up", "up", "up"});
  auto first = f.handler.ServeHTTP("/health");
  f.now += seconds(3);
  EXPECT_EQ(f.handler.ServeHTTP("/").body, first.body);
  EXPECT_EQ(f.getters[0]->calls_, 1);

  auto stats = f.handler.ServeHTTP("/stats");
  EXPECT_NE(stats.body, first.body);
  EXPECT_EQ(f.getters[0]->calls_, 2);
  // /stats refreshed the cache for everyone else.
  f.now += seconds(9);
  EXPECT_EQ(f.handler.ServeHTTP("/").body, stats.body);
  f.now += seconds(1);
  EXPECT_NE(f.handler.ServeHTTP("/").body, stats.body);
  EXPECT_EQ(f.getters[0]->calls_, 3);
}

TEST(HealthHandler, ComponentAndPrettyParameters) {
  Fixture f({"up", "down", "down", "up", ""});
  struct Case {
    std::string target;
    std::string want_status;  // of the single component answered; empty: the whole reply
    bool pretty;
  };
  // The cases show that keys match in any letter case, that values are percent-decoded (%5F is
  // "_"), that an unknown key falls back to the whole reply, and that "yes" does not switch pretty
  // printing on.
  for (const Case& c : std::vector<Case>{
           {"/?component=STAVIK_CONNECTION", "down", false},
           {"/x?pretty=TRUE&component=service_tunnels", "down", true},
           {"/?component=service%5Ftunnels", "down", false},
           {"/?component=nonsense", "", false},
           {"/?component=tollgate&pretty=yes", "up", false},
       }) {
    SCOPED_TRACE(c.target);
    auto a = f.handler.ServeHTTP(c.target);
    auto j = parse(a.body);
    if (c.want_status.empty()) {
      EXPECT_TRUE(j.contains("tollgate"));
    } else {
      EXPECT_EQ(j["status"], c.want_status);
    }
    // Only the pretty form ends in a newline, so the last byte tells the two forms apart.
    EXPECT_EQ(a.body.ends_with("\n"), c.pretty);
    if (c.pretty) {
      EXPECT_NE(a.body.find("\n  \"status\""), std::string::npos);
    }
  }
  // An absent component alone is an empty body.
  EXPECT_EQ(f.handler.ServeHTTP("/?component=system_resources").body, "");
}

// An exception leaving a getter must not escape ServeHTTP. It becomes a 500 flagged as plain text
// that carries the exception's message.
TEST(HealthHandler, PanickingGetterIsAnswered500WithItsText) {
  struct Throws : Getter {
    std::optional<Component> Get() const override { throw std::runtime_error("boom"); }
  };
  Handler h;
  h.SetGetter(Handler::kHostedServices, std::make_shared<Throws>());
  auto a = h.ServeHTTP("/");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.plain_text);
  EXPECT_NE(a.body.find("boom"), std::string::npos);
}

TEST(HealthComponent, JSONAndString) {
  Component c{"up", base::Time::FromUnix(0, 120'000'000),
              base::RawJSON{"{ \"b\": 1.50,\n \"a\": [1, 2] }"}};
  auto j = parse(c.JSON());
  EXPECT_EQ(j["status"], "up");
  // Info is embedded compacted, in its own key order and number form.
  EXPECT_NE(c.JSON().find("\"info\":{\"b\":1.50,\"a\":[1,2]}"), std::string::npos);
  // The timestamp is compared as an instant after parsing, not as text, so the 0.12 s fraction
  // must survive the round trip whatever the zone it is printed in.
  auto parsed = base::Time::ParseRFC3339(j["timestamp"].get<std::string>());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->Equal(c.Timestamp));

  Component empty{"down", {}, {}};
  EXPECT_TRUE(parse(empty.JSON())["info"].is_null());

  // Info that is not valid JSON makes the whole component unprintable: JSON() gives an empty
  // string, while String() gives the reason.
  Component broken{"up", {}, base::RawJSON{"{not json"}};
  EXPECT_EQ(broken.JSON(), "");
  EXPECT_TRUE(broken.String().starts_with("unable to parse component: "));
}

// The limit is exclusive: 98 percent of both space and inodes is still "up", while 99 of one or
// 98.5 of the other is "down". A failed disk query gives no component at all rather than a "down"
// one.
TEST(HealthSystemResources, DiskDecidesStatusAndAbsence) {
  struct Case {
    base::Result<DiskUsage> disk;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {DiskUsage{50, 10}, "up"},
           {DiskUsage{98, 98}, "up"},
           {DiskUsage{99, 10}, "down"},
           {DiskUsage{10, 98.5}, "down"},
           {base::Fail("statfs /: no such file"), std::nullopt},
       }) {
    SystemResources sr(nullptr, [&](const std::string& path) {
      EXPECT_EQ(path, "/");
      return c.disk;
    });
    auto got = sr.Get();
    // This has to be an ASSERT, since the lines below dereference both optionals once `got` is
    // set.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Status, *c.want);
    auto info = parse(got->Info.text);
    std::vector<std::string> keys;
    for (auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"tollgate_cpu_percent", "tollgate_memory_megabytes",
                                              "system_cpu_percents", "system_memory_used_percent",
                                              "disk_used_percent", "disk_inodes_used_percent",
                                              "connection_count"}));
    EXPECT_EQ(info["disk_used_percent"], c.disk->used_percent);
  }

  // The full disk makes the component "down" but the reply stays 200.
  Handler h;
  h.SetGetter(Handler::kSystemResources,
              std::make_shared<SystemResources>(nullptr, [](const std::string&) {
                return base::Result<DiskUsage>(DiskUsage{99, 1});
              }));
  EXPECT_EQ(h.ServeHTTP("/").status, 200);
}

TEST(HealthReport, InfoKeysAndTimeForms) {
  // 3723 s is 1 h, 2 min and 3 s. Only the steady clock is set back while the wall time is now, so
  // the uptime check passes only if uptime is taken from the steady clock.
  StartTime start{std::chrono::system_clock::now(), steady_clock::now() - seconds(3723)};
  HealthReport r("host-1234", "1.2.3", "", start);
  auto c = r.Get();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Status, "up");
  auto info = parse(c->Info.text);
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "version", "start_time", "uptime",
                                            "access_tier_name"}));
  EXPECT_EQ(info["access_tier_name"], "");
  // Just the prefix is compared, because the time that passes before Get adds a fraction to the
  // seconds.
  EXPECT_TRUE(info["uptime"].get<std::string>().starts_with("1h2m3"));

  // 2023-11-14 22:13:20.5 UTC with the zone pinned for the test.
  setenv("TZ", "UTC", 1);
  // Makes the C library read TZ again. The setting is process-wide and stays in force after this
  // test.
  tzset();
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'500));
  // The wall time drops trailing zeros, so 500 ms prints as ".5", while the offset keeps all nine
  // decimals, including its final zero.
  EXPECT_EQ(GoTimeString(t, std::chrono::nanoseconds(1'234'567'890)),
            "2023-11-14 22:13:20.5 +0000 UTC m=+1.234567890");
  EXPECT_EQ(GoTimeString(t, std::nullopt), "2023-11-14 22:13:20.5 +0000 UTC");
}

}  // namespace
}  // namespace tollgate::agent::health_test
