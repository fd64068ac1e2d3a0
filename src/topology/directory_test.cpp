// Filing, labels, host facts, port bindings and the containers built from real processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/log_capture.h"
#include "support/run_task.h"
#include "topology/container_map.h"
#include "topology/proc.h"

namespace tollgate::topology {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Labels = std::map<std::string, std::string>;

// Prefix of the host-tag label keys. Filing removes labels under this prefix that a container
// brought along, so tests build their keys from it when they need a label that filing takes away.
const std::string kTag = "com.vorevivov.hosttag.";

// Runs a real NamespaceContainerMap whose host facts, clock and report callback read and write
// fixture members. A test changes facts_, fail_ or now_ and the next call on the map sees the new
// value, with no need to rebuild the map.
class DirectoryTest : public ::testing::Test {
 protected:
  DirectoryTest() : dir_(options()) {}

  ContainerMapOptions options() {
    ContainerMapOptions o;
    // The read is counted before the failure check, so a failed refresh shows in host_reads_ as
    // well.
    o.host_facts = [this]() -> base::Result<HostFacts> {
      ++host_reads_;
      if (fail_) return base::Fail("no host");
      return facts_;
    };
    o.now = [this] { return now_; };
    o.supers = &supers_;
    o.host_tags = {{kTag + "site_name", "s1"}, {kTag + "env", "prod"}};
    // site_name is both configured and reserved, while env is configured but not reserved. This
    // difference is what the reserved-tag test relies on.
    o.reserved_host_tag_keys = {kTag + "site_name", kTag + "site_address",
                                kTag + "site_autoscale", kTag + "site_domain_names"};
    o.version = "9.9.9";
    o.interception_exceptions = [this] { return exceptions_; };
    // Copied by value, unlike the callbacks above: changing host_only_ later affects just the maps
    // built from a new options() call.
    o.host_only = host_only_;
    o.report = [this](EventPtr e) { reported_.push_back(e->ContainerID); };
    return o;
  }

  // The host facts are already cached when SetUp ends, so tests take host_reads_ as a baseline
  // instead of expecting zero.
  void SetUp() override { dir_.Initialize(&added_, &removed_); }

  // Builds a container without filing it. Tests file it themselves, because filing changes its
  // labels and indexes.
  ContainerPtr record(const std::string& id, Labels labels = {},
                      ContainerType type = ContainerType::kProcess) {
    auto e = std::make_shared<model::ContainerEventsInfo>();
    e->ContainerID = id;
    e->Labels = std::move(labels);
    return ContainerEventsInfo::New(e, type);
  }

  HostFacts facts_{"h1", {"10.1.2.3", "192.168.1.5"}, {{"eth0", {"10.1.2.3"}}}};
  bool fail_ = false;
  int host_reads_ = 0;
  std::vector<std::string> exceptions_;
  bool host_only_ = true;
  std::vector<std::string> reported_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  // Capacity one holds a single pending address signal, so a test can queue one here and one in
  // removed_ without a reader.
  base::Queue<bool> added_{1};
  base::Queue<bool> removed_{1};
  TgidMap supers_;
  // Declared last on purpose: members are initialised in declaration order, and options() already
  // reads host_only_ and takes the address of supers_ when dir_ is built.
  NamespaceContainerMap dir_;
};

TEST_F(DirectoryTest, ReservedHostTagsGoOnlyOnTheOwnAndEndpointContainers) {
  // Host-tag labels a container brought along are replaced at filing.
  Labels brought{{kTag + "site_name", "forged"}, {kTag + "tunnel", "x"}, {"app", "a"}};
  auto other = record("other", brought);
  auto own = record("own", brought);
  auto ep = record("ep", brought, ContainerType::kServiceEndpoint);
  ASSERT_TRUE(dir_.AddProcessContainer(4242, {}, other).has_value());
  ASSERT_TRUE(dir_.AddProcessContainer(dir_.TollgateTgid(), {}, own).has_value());
  ASSERT_TRUE(dir_.AddServiceEndpointContainer(ep).has_value());
  // The forged site_name and the unconfigured tunnel tag are both gone, env was added from the
  // host tags, and app has no host-tag prefix and stays. site_name is not filled in again because
  // it is reserved.
  EXPECT_EQ(other->Labels(), (Labels{{kTag + "env", "prod"}, {"app", "a"}}));
  Labels full{{kTag + "site_name", "s1"}, {kTag + "env", "prod"}, {"app", "a"}};
  EXPECT_EQ(own->Labels(), full);
  EXPECT_EQ(ep->Labels(), full);

  // A second container under the agent's tgid does not become the agent's own.
  EXPECT_EQ(dir_.TollgateContainerID(), "own");
  ASSERT_TRUE(dir_.AddProcessContainer(dir_.TollgateTgid(), {}, record("own2")).has_value());
  EXPECT_EQ(dir_.TollgateContainerID(), "own");
}

// RestoreLabel compares the current value with the one the container was created with, and returns
// whether it had to change something. A key absent at creation is removed.
TEST_F(DirectoryTest, RestoreLabelGoesBackToTheLabelsAtCreation) {
  const std::string k = kTag + "k";  // a host-tag key, so that filing can take it away
  struct Case {
    std::string name;
    Labels at_creation, added;
    bool filed;  // filing strips host-tag labels
    bool changed;
    std::optional<std::string> after;
  } cases[] = {
      {"missing both times", {}, {}, false, false, std::nullopt},
      {"added later: removed", {}, {{k, "new"}}, false, true, std::nullopt},
      {"lost at filing: put back", {{k, "old"}}, {}, true, true, "old"},
      {"changed: put back", {{k, "old"}}, {{k, "new"}}, false, true, "old"},
      {"unchanged", {{k, "old"}}, {}, false, false, "old"},
  };
  for (const auto& c : cases) {
    auto r = record("r-" + c.name, c.at_creation);
    // k is not among the configured host tags, so filing removes it without putting a value back.
    if (c.filed) {
      ASSERT_TRUE(dir_.AddProcessContainer(7000, {}, r).has_value());
    }
    if (!c.added.empty()) r->AddLabels(c.added);
    auto published = r->Info();
    // A copy of the map, not a second pointer: if RestoreLabel edited the published record in
    // place, comparing the record with itself would not show it.
    auto before = published->Labels;
    EXPECT_EQ(r->RestoreLabel(k), c.changed) << c.name;
    EXPECT_EQ(r->GetLabel(k), c.after) << c.name;
    // A record handed out before the change keeps its labels.
    EXPECT_EQ(published->Labels, before) << c.name;
  }
}

TEST_F(DirectoryTest, LabelMergesThroughTheDirectory) {
  auto r = record("p", {{"a", "1"}});
  ASSERT_TRUE(dir_.AddProcessContainer(7001, {}, r).has_value());
  // The empty label set is refused before the container is looked up, so an unknown ID gives "no
  // labels" here and "unknown container" on the next line.
  EXPECT_EQ(dir_.AddLabels("missing", {}).error().message(), "no labels");
  EXPECT_EQ(dir_.AddLabels("missing", {{"a", "1"}}).error().message(), "unknown container");
  // The result tells whether a label changed: a=1 is already there, so false. Adding b or giving a
  // the value 3 makes it true.
  EXPECT_FALSE(*dir_.AddLabels("p", {{"a", "1"}}));
  EXPECT_TRUE(*dir_.AddLabels("p", {{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(*dir_.AddLabels("p", {{"a", "3"}}));
  EXPECT_EQ(r->GetLabel("b"), "2");
}

TEST_F(DirectoryTest, RefilingUnderANewTgidDropsTheOldIndexesAndMetadata) {
  dir_.SetClusterName("c1");
  auto a = record("A");
  ASSERT_TRUE(dir_.AddProcessContainer(100, {1, 2, 3, 4}, a).has_value());
  auto md = std::make_shared<model::ContainerMDInfo>();
  md->ContainerID = "A";
  md->ServiceName = "web";
  md->ServiceID = "svc-web";
  ASSERT_EQ(dir_.AddContainerMDs({md}).size(), 1u);

  ASSERT_TRUE(dir_.AddProcessContainer(200, {5, 6, 7, 8}, a).has_value());
  // Refiling A under 200 releases 100 at once, so a lookup by the old tgid cannot return a
  // container that has moved.
  EXPECT_FALSE(dir_.ProcessContainer(100).has_value());
  EXPECT_EQ(*dir_.ProcessContainer(200), a);
  EXPECT_EQ(dir_.Tgid("A"), 200);
  EXPECT_EQ(dir_.NSTuple("A"), (NamespaceTuple{5, 6, 7, 8}));
  EXPECT_THAT(dir_.ContainerIDsByServiceID("svc-web"), ElementsAre("A"));  // index stays
  // The metadata record went: a removal record finds nothing to remove.
  auto removal = std::make_shared<model::ContainerMDInfo>();
  // Carrying just the container ID, with no service name or ID, makes this a removal.
  removal->ContainerID = "A";
  dir_.AddContainerMDs({removal});
  EXPECT_THAT(dir_.ContainerIDsByServiceID("svc-web"), ElementsAre("A"));

  // Another ID filed under a tgid that held A: A's indexes go with it.
  ASSERT_TRUE(dir_.AddProcessContainer(200, {}, record("B")).has_value());
  // A was moved to 200 above, so filing B there pushes A out of the ID, tgid and lookup indexes
  // together.
  EXPECT_FALSE(dir_.Exists("A"));
  EXPECT_FALSE(dir_.Tgid("A").has_value());
  EXPECT_FALSE(dir_.Lookup("A"));
}

TEST_F(DirectoryTest, AContainerFiledUnderANewServiceLeavesTheOldOne) {
  dir_.SetClusterName("c1");
  ASSERT_TRUE(dir_.AddProcessContainer(100, {}, record("A")).has_value());
  // The same container is given to service one and then to service two. The later filing wins, and
  // both directions of the index have to agree on that.
  for (std::string svc : {"one", "two"}) {
    auto md = std::make_shared<model::ContainerMDInfo>();
    md->ContainerID = "A";
    md->ServiceName = svc;
    md->ServiceID = "svc-" + svc;
    ASSERT_EQ(dir_.AddContainerMDs({md}).size(), 1u);
  }
  EXPECT_THAT(dir_.ContainerIDsByServiceID("svc-one"), IsEmpty());
  EXPECT_THAT(dir_.ContainerIDsByServiceID("svc-two"), ElementsAre("A"));
  EXPECT_THAT(dir_.ServiceIDsOf("A"), ElementsAre("svc-two"));
}

TEST_F(DirectoryTest, HostFactsComeFromTheCacheUntilASignalOrThirtyMinutes) {
  int reads = host_reads_;
  EXPECT_EQ(dir_.HostInfo()->hostname, "h1");
  EXPECT_EQ(host_reads_, reads);
  EXPECT_EQ(dir_.HostInterfaces(), (HostInterfaceMap{{"eth0", {"10.1.2.3"}}}));

  // Both signals pending: one per call.
  testsupport::LogCapture logs;
  // Changed before the signals are sent, so the first refresh already picks it up and the second
  // finds nothing new.
  facts_.ips = {"10.1.2.3"};  // 192.168.1.5 left
  ASSERT_TRUE(added_.TrySend(true));
  ASSERT_TRUE(removed_.TrySend(true));
  // Takes one of the two pending signals and reads the host once. The next call takes the other,
  // and the third finds none and answers from the cache.
  dir_.HostInfo();
  EXPECT_EQ(host_reads_, reads + 1);
  dir_.HostInfo();
  EXPECT_EQ(host_reads_, reads + 2);
  dir_.HostInfo();
  EXPECT_EQ(host_reads_, reads + 2);
  EXPECT_EQ(logs.Count("detected IP address was added"), 1u);
  EXPECT_TRUE(dir_.HostIP("192.168.1.5"));  // once the host's, always counted
  EXPECT_FALSE(dir_.HostIP("10.9.9.9"));

  // A failed refresh keeps the older facts; the spent signal does not come back.
  fail_ = true;
  // One minute past the thirty-minute limit, so the cache is stale without a signal.
  now_ += std::chrono::minutes(31);
  EXPECT_FALSE(dir_.HostInfo().has_value());
  fail_ = false;
  // The failed read did not renew the cache, so this call reads again: one failed and one
  // successful read bring the count from reads + 2 to reads + 4.
  EXPECT_EQ(dir_.HostInfo()->ips, std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(host_reads_, reads + 4);

  // A cache with neither name nor address is asked again on every call.
  facts_ = {};
  now_ += std::chrono::minutes(31);
  // The first call reads because the cache is stale and stores empty facts. The second reads again
  // at the same clock time because empty facts do not count as cached.
  dir_.HostInfo();
  dir_.HostInfo();
  EXPECT_EQ(host_reads_, reads + 6);
}

// With a refresher, a stale cache is answered as it stands and the slow read happens in the
// refresher's task, once for any number of requests.
TEST_F(DirectoryTest, AStaleCacheIsAnsweredWhileTheRefresherReads) {
  // Room for one request: the signal and the expired time below both ask for a refresh, and they
  // end up as a single read.
  base::Queue<bool> requests(1);
  dir_.SetRefreshRequests(&requests);
  int reads = host_reads_;
  facts_.ips = {"10.7.7.7"};
  ASSERT_TRUE(added_.TrySend(true));
  EXPECT_EQ(dir_.HostInfo()->ips, (std::vector<std::string>{"10.1.2.3", "192.168.1.5"}));
  now_ += std::chrono::minutes(31);
  EXPECT_EQ(dir_.HostInfo()->ips, (std::vector<std::string>{"10.1.2.3", "192.168.1.5"}));
  EXPECT_EQ(host_reads_, reads);

  requests.Close();  // the refresher takes the one pending request, then ends
  testsupport::RunTask(RefreshHostFacts(dir_, requests));
  EXPECT_EQ(host_reads_, reads + 1);
  // Answered from the refreshed cache: the count below stays at reads + 1.
  EXPECT_EQ(dir_.HostInfo()->ips, std::vector<std::string>{"10.7.7.7"});
  EXPECT_EQ(host_reads_, reads + 1);
  // requests is local to this test while dir_ lives until the fixture is destroyed, so the map
  // must let go of the pointer first.
  dir_.SetRefreshRequests(nullptr);
}

TEST_F(DirectoryTest, HostInterfacesAreNoneBeforeTheFirstRefresh) {
  // Set before the map is built, so that neither construction nor Initialize can obtain host
  // facts. The answer is then no value, which differs from an empty interface map.
  fail_ = true;
  NamespaceContainerMap fresh(options());
  fresh.Initialize(nullptr, nullptr);
  EXPECT_FALSE(fresh.HostInterfaces().has_value());
}

TEST_F(DirectoryTest, PortBindingsMapBothWays) {
  auto e = std::make_shared<model::ContainerEventsInfo>();
  e->ContainerID = "p";
  e->ContainerIPs = {"172.17.0.2", "172.17.0.3"};
  e->PortMap = {
      {"80/tcp", {{"", "8080"}, {"10.1.2.3", "8081/tcp"}}},
      {"53/udp", {{"0.0.0.0", "5353"}}},
      {"443/TCP", {{"192.168.1.5", "9443"}}},
  };
  auto c = ContainerEventsInfo::New(e, ContainerType::kProcess);
  ASSERT_TRUE(dir_.AddProcessContainer(300, {}, c).has_value());

  EXPECT_THAT(dir_.HostPortBindings("p"),
              UnorderedElementsAre("10.1.2.3:8080", "192.168.1.5:8080", "10.1.2.3:8081",
                                   "10.1.2.3:5353", "192.168.1.5:5353", "192.168.1.5:9443"));
  EXPECT_THAT(dir_.HostPortBindings("missing"), IsEmpty());

  struct Case {
    std::string host_side, want;
  } cases[] = {
      {"10.1.2.3:8080", "172.17.0.2:80"},   {"192.168.1.5:8080", "172.17.0.2:80"},
      {"10.1.2.3:8081", "172.17.0.2:80"},   {"192.168.1.5:8081", ""},
      {"192.168.1.5:9443", "172.17.0.2:443"}, {"10.1.2.3:5353", ""},  // udp is not mapped
      {"10.1.2.3:1", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(dir_.InversePortMap(c, k.host_side), k.want) << k.host_side;
  EXPECT_EQ(dir_.InversePortMap(nullptr, "10.1.2.3:8080"), "");
  EXPECT_EQ(dir_.InversePortMap(record("no-ips"), "10.1.2.3:8080"), "");
}

// RFC 4122 version 5, computed here with OpenSSL's SHA-1.
std::string uuid5(const std::array<uint8_t, 16>& ns, const std::string& name) {
  std::string data(ns.begin(), ns.end());
  data += name;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // Keeps the low four bits and sets the version to 5: 0xab becomes 0x5b.
  digest[6] = (digest[6] & 0x0f) | 0x50;
  // Keeps the low six bits and sets the top two to the variant 10: 0xff becomes 0xbf.
  digest[8] = (digest[8] & 0x3f) | 0x80;
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping. The last 4 of the 20 digest
    // bytes are not used.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

TEST_F(DirectoryTest, ServiceEndpointIDIsANameBasedUUID) {
  const std::array<uint8_t, 16> ns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x20, 0xdf,
                                      0x01, 0xb3, 0x01, 0xc4, 0x40, 0xc4, 0x30, 0xc7};
  facts_.ips = {"127.0.0.1", "fe80::1", "169.254.1.1", "10.1.2.3", "::1", "2001:db8::1"};
  // Without this signal the cached facts would still be used and the new addresses would not be
  // seen.
  ASSERT_TRUE(added_.TrySend(true));
  auto svc = std::make_shared<model::service::Info>();
  svc->Metadata.Name = "web";
  auto ep = NewServiceEndpointContainer(&dir_, svc);
  ASSERT_TRUE(ep.has_value());
  auto info = (*ep)->Info();
  // The hashed name is the container name, a dot and the hostname, so the ID stays the same for
  // one service on one host.
  EXPECT_EQ(info->ContainerID, uuid5(ns, "Service web.h1"));
  EXPECT_EQ(info->ContainerName, "Service web");
  EXPECT_THAT(info->ContainerIPs, ElementsAre("10.1.2.3", "2001:db8::1"));
  EXPECT_EQ((*ep)->CType(), ContainerType::kServiceEndpoint);
  EXPECT_EQ(*dir_.ServiceEndpointContainer("web"), *ep);
  EXPECT_EQ(dir_.ServiceEndpointContainer("db").error().message(), "unknown container");
  // Endpoints are found by service name; filing one does not make its ID known to Exists.
  EXPECT_FALSE(dir_.Exists(info->ContainerID));

  // Another start of the agent derives the same ID.
  NamespaceContainerMap again(options());
  again.Initialize(nullptr, nullptr);
  EXPECT_EQ(again.ServiceEndpointContainerNameID("web")->second, info->ContainerID);

  EXPECT_EQ(NewServiceEndpointContainer(&dir_, nullptr).error().message(), "nil arg");
}

TEST_F(DirectoryTest, IPsForProxyTable) {
  auto svc = std::make_shared<model::service::Info>();
  svc->Metadata.Name = "web";
  svc->Spec.Attributes.FrontendAddresses = {
      {"10.0.0.0/8", "443"}, {"10.0.0.0/8", ""}, {"192.168.1.5", "80"},
      {"10.9.9.9", "80"},    {"", "22"},         {"bad/cidr", "1"}};
  auto own_ips = record("ep-1", {}, ContainerType::kServiceEndpoint);
  // Copies the record before setting the IPs, so the one behind own_ips is left alone.
  auto e = std::make_shared<model::ContainerEventsInfo>(*own_ips->Info());
  e->ContainerIPs = {"172.17.0.2", "10.1.2.3"};
  auto ep = ContainerEventsInfo::New(e, ContainerType::kServiceEndpoint);
  ep->SetServiceInfo(svc);
  ASSERT_TRUE(dir_.AddServiceEndpointContainer(ep).has_value());
  struct Case {
    std::string name;
    ContainerPtr c;
    std::vector<std::string> want;
  } cases[] = {
      {"endpoint: own non-host IPs, then frontends on this host",
       ep,
       {"172.17.0.2", "10.1.2.3:443", "192.168.1.5:80", "10.1.2.3:22", "192.168.1.5:22"}},
      {"no container", nullptr, {}},
      {"no service", record("plain"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IPsForProxy(dir_, c.c), c.want) << c.name;
  }
}

// A child named by PR_SET_NAME that lives until the test ends.
struct NamedChild {
  explicit NamedChild(const char* name) {
    pid = fork();
    if (pid == 0) {
      // The forked child starts with the test's own process name, so it has to rename itself
      // before the parent can rely on the name.
      prctl(PR_SET_NAME, name);
      for (;;) pause();
    }
    // Waits until /proc shows the new name, with at most 2000 checks about a millisecond apart.
    // Without it, the test could read the child before it was renamed.
    for (int i = 0; i < 2000 && proc::Comm(std::to_string(pid)).value_or("") != name; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The child loops in pause and does not end by itself. waitpid then reaps it, so no zombie is
  // left behind.
  ~NamedChild() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid;
};

TEST_F(DirectoryTest, ProcessContainersOfRealChildren) {
  // The second name contains a closing parenthesis and spaces. The stat line puts the name in
  // parentheses, so a parser that stops at the first closing one would shift the fields after it.
  for (const char* name : {"worker", "x) 1 2 (y"}) {
    SCOPED_TRACE(name);
    NamedChild child(name);
    auto fields = proc::getStat(std::to_string(child.pid));
    ASSERT_TRUE(fields.has_value());
    // The fields start after the process name, with the state at index 0, so index 19 is the start
    // time in clock ticks since boot.
    int64_t ticks = std::stoll((*fields)[19]);
    auto c = NewProcessContainer(&dir_, child.pid, {});
    ASSERT_TRUE(c.has_value()) << c.error().message();
    auto info = (*c)->Info();
    // Process ID and start ticks are in hex without padding: 255 and 4096 would begin the ID with
    // ff1000. The ticks keep a reused process ID from giving the same container ID.
    EXPECT_EQ(info->ContainerID, fmt::format("{:x}{:x}", child.pid, ticks) + "6831");
    EXPECT_EQ(info->ContainerName, name);
    EXPECT_EQ(info->Hostname, "h1");
    auto boot = proc::BootTimeUnix();
    ASSERT_TRUE(boot.has_value());
    // Counts 100 ticks to a second and drops the remainder: 12345 ticks is 123 seconds after boot.
    auto start = base::Time::FromUnix(*boot + ticks / 100);
    auto label = base::Time::ParseRFC3339(info->Labels.at("com.vorevivov.starttime"));
    ASSERT_TRUE(label.has_value());
    EXPECT_TRUE(label->Equal(start));
    EXPECT_EQ(info->Labels.at("com.vorevivov.pid"), std::to_string(child.pid));
    EXPECT_EQ(info->Labels.at("com.vorevivov.nodetype"), "Process");
    EXPECT_FALSE(info->Labels.contains("com.vorevivov.tollgate.access_tier"));
    EXPECT_FALSE(info->Labels.contains(kTag + "site_name"));
    // Cached as its own super: later labels show through the cache.
    dir_.AddLabels(info->ContainerID, {{"late", "1"}});
    auto cached = supers_.Val(child.pid);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->labels.at("late"), "1");
    // A second call returns the filed record, and only the first reports it.
    EXPECT_EQ(*NewProcessContainer(&dir_, child.pid, {}), *c);
    EXPECT_EQ(std::count(reported_.begin(), reported_.end(), info->ContainerID), 1);
  }
  // With host_only off the container is filed, not reported.
  host_only_ = false;
  // dir_ copied host_only_ when it was built, so the new value needs a new map.
  NamespaceContainerMap quiet(options());
  quiet.Initialize(nullptr, nullptr);
  NamedChild child("quiet");
  reported_.clear();
  ASSERT_TRUE(NewProcessContainer(&quiet, child.pid, {}).has_value());
  EXPECT_THAT(reported_, IsEmpty());
}

TEST_F(DirectoryTest, AProcessFindsItsAncestorsContainerThroughTheCache) {
  NamedChild ancestor("ancestor");
  NamedChild worker("worker");
  auto c = NewProcessContainer(&dir_, ancestor.pid, {});
  ASSERT_TRUE(c.has_value());
  // Records ancestor as the super of worker, which has no container filed under its own tgid.
  supers_.Add(worker.pid, ancestor.pid, "ancestor", {});
  EXPECT_EQ(*dir_.ProcessContainer(worker.pid), *c);
  dir_.Del((*c)->ID());
  // The cached link outlives the container, so the error names the ancestor's tgid and not the one
  // asked for.
  EXPECT_EQ(dir_.ProcessContainer(worker.pid).error().message(),
            "Unknown container for tgid " + std::to_string(ancestor.pid));
}

TEST_F(DirectoryTest, TheAgentsOwnContainerCarriesItsOwnLabels) {
  exceptions_ = {std::string(141 - 2, 'x')};  // "[" + 139 + "]" = 141 bytes
  auto own = NewProcessContainer(&dir_, dir_.TollgateTgid(), dir_.TollgateNSTuple());
  ASSERT_TRUE(own.has_value());
  auto labels = (*own)->Labels();
  EXPECT_EQ(labels.at("com.vorevivov.tollgate.access_tier"), "true");
  EXPECT_EQ(labels.at("com.vorevivov.tollgate.version"), "9.9.9");
  // The text is cut to 140 bytes and three dots are added, so a value one byte over the limit
  // comes out at 143, longer than it was.
  EXPECT_EQ(labels.at("com.vorevivov.tollgate.exceptions").size(), 143u);
  EXPECT_TRUE(labels.at("com.vorevivov.tollgate.exceptions").ends_with("..."));
  EXPECT_FALSE(labels.contains("com.vorevivov.tollgate.cidrs"));
  EXPECT_EQ(labels.at(kTag + "site_name"), "s1");
  EXPECT_EQ(dir_.TollgateContainerID(), (*own)->ID());
}

}  // namespace
}  // namespace tollgate::topology
