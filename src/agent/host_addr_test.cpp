/*
 * Checks address discovery with canned input instead of the host's real state. The public address
 * tests send requests to a fake metadata service that records them, so they can verify both the
 * result and which services were asked. The route table test swaps the process-wide command runner
 * and puts it back at the end. Bridge matching runs on a map built by hand, and the last test
 * looks at a collector that has not yet collected.
 */
#include "agent/host_addr.h"

#include <gtest/gtest.h>

#include "base/exec.h"

namespace tollgate::agent {
namespace {

using base::HttpRequest;
using base::HttpResponse;
using base::Result;

// A metadata service stand-in: answers by URL and records what was asked.
struct FakeMetadata {
  std::map<std::string, Result<HttpResponse>> answers;
  std::vector<HttpRequest> asked;

  HttpClient Client() {
    // The returned client refers to this object, so the fake must outlive it. A URL without an
    // answer fails like an unreachable host.
    return [this](const HttpRequest& r) -> Result<HttpResponse> {
      asked.push_back(r);
      auto it = answers.find(r.url);
      if (it == answers.end()) return base::Fail("Get \"" + r.url + "\": connection refused");
      return it->second;
    };
  }
};

const std::string kAWS = "http://aws.test/latest/meta-data/public-ipv4";
const std::string kGCE =
    "http://gce.test/computeMetadata/v1/instance/network-interfaces/0/access-configs/0/external-ip";

PublicIPOptions Opts(std::string source) {
  // The values follow the field order of PublicIPOptions, and both base URLs must match the hosts
  // in kAWS and kGCE for the fake to find its answers.
  return {std::move(source), "http://aws.test", "http://gce.test", std::chrono::milliseconds(3000)};
}

HttpResponse Answer(long status, std::string body) { return {status, {}, std::move(body)}; }

TEST(PublicIPTest, AnswersAreCheckedAndTrimmed) {
  struct Case {
    std::optional<HttpResponse> resp;
    std::string want;  // address, or the error text
    bool ok;
  };
  for (const Case& tc : {
           Case{Answer(200, " 203.0.113.7 \n"), "203.0.113.7", true},
           Case{Answer(200, "2001:db8::7"), "2001:db8::7", true},
           Case{Answer(404, "203.0.113.7"), "bad status code", false},
           Case{Answer(200, "<html>not here</html>"), "invalid IP", false},
           Case{std::nullopt, "nil resp", false},
       }) {
    // An empty optional becomes a null pointer, which covers the case of no response at all.
    auto r = parseResp(tc.resp ? &*tc.resp : nullptr);
    if (tc.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, tc.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.want);
    }
  }
}

TEST(PublicIPTest, SourceChoosesTheProvider) {
  struct Case {
    std::string source;
    bool aws_up, gce_up;
    std::string want;  // the address, or the error text
    // The exact list of requests matters: "default" must stop after AWS succeeds, and a disabled
    // or unknown source must ask nobody.
    std::vector<std::string> asked;
  };
  for (const Case& tc : {
           Case{"AWS", true, true, "198.51.100.1", {kAWS}},
           Case{"gce", true, true, "198.51.100.2", {kGCE}},
           Case{"default", true, true, "198.51.100.1", {kAWS}},
           Case{"Default", false, true, "198.51.100.2", {kAWS, kGCE}},
           Case{"default", false, false, "bad status code", {kAWS, kGCE}},
           Case{"none", true, true, "public IP discovery disabled", {}},
           Case{"Azure", true, true, "invalid setting Azure", {}},
       }) {
    FakeMetadata md;
    // The trailing newline must be trimmed for the address to equal the expected text.
    md.answers.emplace(kAWS, tc.aws_up ? Answer(200, "198.51.100.1\n") : Answer(404, ""));
    md.answers.emplace(kGCE, tc.gce_up ? Answer(200, "198.51.100.2") : Answer(500, ""));
    auto r = PublicIP(md.Client(), Opts(tc.source));
    EXPECT_EQ(r ? *r : r.error().message(), tc.want) << tc.source;
    std::vector<std::string> urls;
    for (const auto& a : md.asked) {
      urls.push_back(a.url);
      EXPECT_EQ(a.timeout, std::chrono::milliseconds(3000));
      using Headers = std::vector<std::pair<std::string, std::string>>;
      // The flavor header belongs to the GCE request alone; the AWS one carries no headers.
      Headers want = a.url == kGCE ? Headers{{"Metadata-Flavor", "Google"}} : Headers{};
      EXPECT_EQ(a.headers, want);
    }
    EXPECT_EQ(urls, tc.asked) << tc.source;
  }
  // A null client becomes an empty std::function. Calling that would throw, so an error result
  // shows it is tested first.
  EXPECT_FALSE(PublicIP(nullptr, Opts("aws")));
  EXPECT_FALSE(publicIPGCE(nullptr, Opts("gce")));
}

TEST(LocalRouteTableTest, OnlyLocalAddressRoutesNotFromBootCount) {
  auto runner = std::make_shared<base::RecordingRunner>([](const base::Command&) {
    return Result<base::CommandOutput>(
        base::CommandOutput{0,
                            "local 127.0.0.0/8 dev lo proto kernel scope host src 127.0.0.1 \n"
                            "local 127.0.0.1 dev lo proto kernel scope host src 127.0.0.1 \n"
                            "local 10.1.2.3 dev eth0 proto kernel scope host src 10.1.2.3 \n"
                            "local 10.1.2.4 dev eth0 proto boot scope host src 10.1.2.4 \n"
                            "broadcast 10.1.2.255 dev eth0 proto kernel scope link src 10.1.2.3 \n"
                            "local 10.9.9.9 dev eth0\n"});
  });
  // The default runner is shared by the whole process, so it is kept here and restored for later
  // tests.
  auto saved = base::DefaultRunner();
  base::SetDefaultRunner(runner);
  // Two of six lines survive. The others fall out for a network prefix, the boot protocol, the
  // broadcast type, and having four words where eight are needed.
  EXPECT_EQ(localRouteTableIPs(), (std::vector<std::string>{"127.0.0.1", "10.1.2.3"}));
  EXPECT_EQ(runner->CommandTexts(), std::vector<std::string>{"ip -4 route show table 255"});

  // The output holds a perfectly good route, so the empty result can come only from the exit code
  // of 1.
  base::SetDefaultRunner(std::make_shared<base::RecordingRunner>([](const base::Command&) {
    return Result<base::CommandOutput>(base::CommandOutput{1,
                                                           "local 10.1.2.3 dev eth0 proto "
                                                           "kernel scope host src 10.1.2.3\n"});
  }));
  EXPECT_TRUE(localRouteTableIPs().empty());
  // The checks above are EXPECTs, which do not leave the test when they fail, so this restore is
  // still reached.
  base::SetDefaultRunner(saved);
}

TEST(InterfaceMapTest, BridgeNetworksAreLocal) {
  namespace ip = boost::asio::ip;
  InterfaceMap m;
  auto net = [](const char* a, unsigned short p) { return IPv4Net(ip::make_address_v4(a), p); };
  // Each entry pairs a link, given as index, name and kind, with its addresses.
  m.data["docker0"] = {{3, "docker0", "bridge"}, {net("172.17.0.1", 16)}};
  m.data["eth0"] = {{2, "eth0", "veth"}, {net("10.20.0.5", 16)}};
  m.deviceIPs = {"172.17.0.1", "10.20.0.5"};
  m.bridges = {"docker0"};

  EXPECT_TRUE(m.LocalAddress("172.17.0.5"));
  EXPECT_TRUE(m.LocalAddress("10.20.0.5"));   // an address of a link
  EXPECT_FALSE(m.LocalAddress("10.20.0.6"));  // only a non-bridge link has that network
  // The second octet differs, so this lies outside the bridge's /16.
  EXPECT_FALSE(m.LocalAddress("172.18.0.1"));
  // Text that does not parse gives false rather than an exception.
  EXPECT_FALSE(m.LocalAddress("not-an-ip"));
  EXPECT_EQ(m.Bridges(), std::vector<std::string>{"docker0"});
}

TEST(HostAddressesTest, NothingIsKnownBeforeTheFirstCollection) {
  // The constructor just stores its options, so no interface, command or metadata service is
  // touched here.
  HostAddresses h({});
  EXPECT_FALSE(h.HostIP("127.0.0.1"));
  EXPECT_TRUE(h.HostIPList().empty());
}

}  // namespace
}  // namespace tollgate::agent
