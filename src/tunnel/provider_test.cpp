// The provider and the tunnel task against a host made of fakes: every program run is recorded
// (and the devices and links it would make are kept), the control client answers from the same
// state.
#include "tunnel/provider.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>
#include <set>

#include "netfilter/testing.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "tunnel/start.h"

namespace tollgate::tunnel {
namespace {

namespace asio = boost::asio;
using netfilter::testing::Exit;
using netfilter::testing::UseFakeRunner;
using testsupport::LogCapture;
using testsupport::RunTask;

// What the fake host holds: links, their state and addresses, and the WireGuard devices.
struct Host {
  std::mutex mu;
  std::set<std::string> links, up;
  std::map<std::string, std::vector<std::string>> addresses;
  std::map<std::string, Device> devices;
  std::vector<std::pair<std::string, DeviceConfig>> configured;

  base::Result<base::CommandOutput> Answer(const base::Command& c) {
    const auto& a = c.argv;
    std::lock_guard lock(mu);
    // Hooks delete a rule until the deletion fails: the fake host has none.
    if (a.size() > 4 && a[0] == "iptables" && a[4] == "-D") return Exit(1, "no such rule");
    if (c.Text() == "ip route show default") {
      return base::CommandOutput{0, "default via 10.0.0.1 dev eth0 proto static\n", false};
    }
    if (a.size() == 7 && a[0] == "ip" && a[2] == "add" && a[6] == "wireguard") {
      links.insert(a[4]);
      devices[a[4]].name = a[4];
    } else if (a.size() == 6 && a[0] == "ip" && a[1] == "link" && a[2] == "set") {
      if (a[5] == "up") up.insert(a[4]);
      if (a[5] == "down") up.erase(a[4]);
    } else if (a.size() == 6 && a[0] == "ip" && a[1] == "address" && a[2] == "add") {
      addresses[a[5]].push_back(a[3]);
    }
    return base::CommandOutput{};
  }
};

class FakeWg : public WgClient {
 public:
  explicit FakeWg(Host& h) : h_(h) {}
  base::Result<std::vector<Device>> Devices() override {
    std::lock_guard lock(h_.mu);
    std::vector<Device> out;
    for (const auto& [_, d] : h_.devices) out.push_back(d);
    return out;
  }
  base::Result<Device> DeviceByName(const std::string& name) override {
    std::lock_guard lock(h_.mu);
    auto it = h_.devices.find(name);
    if (it == h_.devices.end()) return base::Fail("file does not exist");
    return it->second;
  }
  base::Status ConfigureDevice(const std::string& name, const DeviceConfig& c) override {
    std::lock_guard lock(h_.mu);
    h_.configured.emplace_back(name, c);
    if (c.private_key) h_.devices[name].private_key = c.private_key;
    if (c.listen_port) h_.devices[name].listen_port = *c.listen_port;
    return {};
  }
  base::Status Close() override { return {}; }

 private:
  Host& h_;
};

class FakeLinks : public HostLinks {
 public:
  explicit FakeLinks(Host& h) : h_(h) {}
  bool Exists(const std::string& n) const override {
    std::lock_guard lock(h_.mu);
    return h_.links.contains(n);
  }
  bool IsUp(const std::string& n) const override {
    std::lock_guard lock(h_.mu);
    return h_.up.contains(n);
  }
  base::Result<std::vector<std::string>> Addresses(const std::string& n) const override {
    std::lock_guard lock(h_.mu);
    return h_.addresses[n];
  }

 private:
  Host& h_;
};

struct Bed {
  UseFakeRunner fake;
  Host host;
  std::shared_ptr<Provider> provider;

  Bed() {
    fake.runner->SetAnswer([this](const base::Command& c) { return host.Answer(c); });
    ProviderOptions o;
    o.wg_client = std::make_shared<FakeWg>(host);
    o.links = std::make_shared<FakeLinks>(host);
    o.list_pause = std::chrono::milliseconds(1);
    o.device_wait = std::chrono::milliseconds(50);
    o.gre_wait = std::chrono::milliseconds(20);
    o.gre_create_pause = std::chrono::milliseconds(5);
    provider = *NewProvider(nullptr, nullptr, false, o);
    fake.runner->Clear();
  }

  std::vector<std::string> Ran() const { return fake.runner->Texts(); }
};

const std::vector<std::string> kInitialisation = {
    "iptables -w -t nat -N ORWICK_POST",
    "iptables -w -t nat -D POSTROUTING -j ORWICK_POST",
    "iptables -w -t nat -A POSTROUTING -j ORWICK_POST",
    "iptables -w -t nat -N ORWICK_TUN_POST",
    "iptables -w -t nat -N ORWICK_TUN",
    "iptables -w -t nat -D ORWICK_PRE -i wg0 -j ORWICK_TUN",
    "iptables -w -t nat -A ORWICK_PRE -i wg0 -j ORWICK_TUN",
    "iptables -w -t filter -N ORWICK_TUN",
    "iptables -w -t filter -D ORWICK_FORWARD -i wg0 -j ORWICK_TUN",
    "iptables -w -t filter -A ORWICK_FORWARD -i wg0 -j ORWICK_TUN",
    "iptables -w -t mangle -N ORWICK_TUN",
    "iptables -w -t mangle -D ORWICK_PRE -i wg0 -j ORWICK_TUN",
    "iptables -w -t mangle -A ORWICK_PRE -i wg0 -j ORWICK_TUN",
    "iptables -w -t mangle -N ORWICK_TUN_CIDRS",
    "iptables -w -t mangle -D ORWICK_TUN -j ORWICK_TUN_CIDRS",
    "iptables -w -t mangle -A ORWICK_TUN -j ORWICK_TUN_CIDRS",
    "iptables -w -t mangle -N ORWICK_MARK_ALLOW",
    "iptables -w -t mangle -A ORWICK_MARK_ALLOW -j MARK --set-xmark 0x10000000/0xff000000",
    "iptables -w -t mangle -A ORWICK_MARK_ALLOW -j ACCEPT",
    "iptables -w -t mangle -N ORWICK_MARK_REJECT",
    "iptables -w -t mangle -A ORWICK_MARK_REJECT -j MARK --set-xmark 0x01000000/0xff000000",
    "iptables -w -t mangle -A ORWICK_MARK_REJECT -j ACCEPT",
};

TEST(NewProvider, InstallsTheBaseChainsAndMarksInOrder) {
  UseFakeRunner fake;
  // Two stale copies of the POSTROUTING hook: both go before the one new copy.
  int stale = 2;
  fake.runner->SetAnswer([&](const base::Command& c) -> base::Result<base::CommandOutput> {
    if (c.argv[4] != "-D") return base::CommandOutput{};
    if (c.argv[5] == "POSTROUTING" && stale-- > 0) return base::CommandOutput{};
    return Exit(1);
  });
  ProviderOptions o;
  o.wg_client = std::make_shared<UapiClient>("/nonexistent/");
  ASSERT_TRUE(NewProvider(nullptr, nullptr, false, o));
  std::vector<std::string> want = kInitialisation;
  want.insert(want.begin() + 1, 2, want[1]);
  EXPECT_EQ(fake.runner->Texts(), want);
}

TEST(NewProvider, FailsAtTheFirstFailingStepWithItsText) {
  struct Case {
    std::string failing;  // the command that fails
    std::string want;
  };
  const Case cases[] = {
      {"iptables -w -t nat -N ORWICK_TUN",
       "failed to create chain: table=nat, chain=ORWICK_TUN, err=exit status 1: "
       "iptables: Chain already exists."},
      {"iptables -w -t filter -A ORWICK_FORWARD -i wg0 -j ORWICK_TUN",
       "failed to add filter rule in ORWICK_FORWARD chain for service tunnel: "
       "iptables: Chain already exists.: exit status 1"},
      {"iptables -w -t mangle -A ORWICK_MARK_REJECT -j ACCEPT",
       "failed to add reject mark accept rule to chain:ORWICK_MARK_REJECT "
       "out:iptables: Chain already exists. err:exit status 1"},
  };
  for (const Case& c : cases) {
    UseFakeRunner fake;
    fake.runner->SetAnswer([&](const base::Command& cmd) -> base::Result<base::CommandOutput> {
      if (cmd.argv[4] == "-D" || cmd.Text() == c.failing) {
        return Exit(1, "iptables: Chain already exists.");
      }
      return base::CommandOutput{};
    });
    LogCapture logs;
    ProviderOptions o;
    o.wg_client = std::make_shared<UapiClient>("/nonexistent/");
    auto p = NewProvider(nullptr, nullptr, false, o);
    ASSERT_FALSE(p) << c.failing;
    EXPECT_EQ(p.error().message(), c.want);
    EXPECT_EQ(fake.runner->Texts().back(), c.failing);
    logs.Stop();
    EXPECT_TRUE(logs.Contains("service tunnel: failed to initialize provider: " + c.want));
  }
}

AccessTierTunnelPtr enduserRecord() {
  auto r = std::make_shared<model::AccessTierTunnelInfo>();
  r->ID = "at-tunnel-1";
  r->AccessTierID = "at-1";
  r->TunnelPeerType = "enduser_device";
  r->UDPPortNumber = 51820;
  r->TunnelIPAddress = "100.64.0.1";
  r->ClientCIDRRange = "100.64.0.9/11";
  return r;
}

// Runs the tunnel task with `send` as its only sender, then shuts it down; returns its result.
template <class F>
base::Status runTask(Provider& p, Channels& ch, F send) {
  return RunTask([&]() -> base::Task<base::Status> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<base::Status> result;
    StartOptions options;
    options.kernel_probe = [] { return base::Result<bool>(true); };
    asio::co_spawn(ex, Start(p, false, ch, options),
                   [&](std::exception_ptr, base::Status st) { result = std::move(st); });
    if (co_await send()) co_await ch.ShutdownCh.Send(true);
    while (!result) co_await base::Sleep(std::chrono::milliseconds(1));
    co_return *result;
  }());
}

TEST(Start, ServerConfigCreatesConfiguresAndRaisesWg0Once) {
  Bed bed;
  auto ch = NewChannels();
  auto record = enduserRecord();
  std::vector<std::string> after_first;
  LogCapture logs;
  auto st = runTask(*bed.provider, *ch, [&]() -> base::Task<bool> {
    co_await ch->AccessTierCh.Send(record);
    co_await ch->AccessTierCh.Send(record);
    after_first = bed.Ran();
    co_return true;
  });
  ASSERT_TRUE(st) << st.error().message();
  logs.Stop();

  // Keys were missing: both are filled into the sender's record, and they belong together.
  auto priv = ParseKeyBase64(record->WireguardPrivateKey);
  ASSERT_TRUE(priv);
  EXPECT_EQ(record->WireguardPublicKey, KeyBase64(*PublicKey(*priv)));

  const std::vector<std::string> first = {
      "sysctl -q -w net.ipv4.ip_forward=1",
      "ip link add dev wg0 type wireguard",
      "ip link set mtu 1380 dev wg0",
      "ip address add 100.64.0.1/32 dev wg0",
      "ip route show default",
      "iptables-restore -w --noflush",
      "ip link set dev wg0 up",
      "ip route replace 100.64.0.0/11 dev wg0",
  };
  // The second record configures the device again and finds its address: nothing is created,
  // nothing raised, the end-user chains are rebuilt, and the task's end sets the device down
  // once.
  std::vector<std::string> want = first;
  want.insert(want.end(), {"ip route show default", "iptables-restore -w --noflush",
                           "ip link set dev wg0 down"});
  EXPECT_EQ(bed.Ran(), want);
  ASSERT_EQ(bed.host.configured.size(), 2u);
  for (const auto& [name, c] : bed.host.configured) {
    EXPECT_EQ(name, "wg0");
    EXPECT_EQ(c.private_key, priv);
    EXPECT_EQ(c.listen_port, 51820);
    EXPECT_TRUE(c.replace_peers);
  }
  EXPECT_EQ(logs.Count("service tunnel: service tunnel interface 0 up"), 1u);
  EXPECT_EQ(logs.Count("service tunnel: service tunnel interface is down"), 1u);
  EXPECT_EQ(logs.Count("service tunnel: device wg0 already has address 100.64.0.1/32"), 1u);
  EXPECT_TRUE(logs.Contains("service tunnel: server public key is " + record->WireguardPublicKey));
  for (const auto& m : logs.Messages()) {
    EXPECT_EQ(m.find(record->WireguardPrivateKey), std::string::npos) << m;
  }
  EXPECT_EQ((*bed.provider->GetAccessTierTunnelConfig()).get(), record.get());
  EXPECT_EQ(bed.provider->GetTunnelMode(), kKernelMode);
}

TEST(Start, BadControllerRecordsAreRefusedAndTheLoopGoesOn) {
  Bed bed;
  auto ch = NewChannels();
  auto other = enduserRecord();
  other->TunnelPeerType = "Enduser_Device";
  auto bad_key = enduserRecord();
  bad_key->WireguardPrivateKey = "not a key";
  LogCapture logs;
  auto st = runTask(*bed.provider, *ch, [&]() -> base::Task<bool> {
    co_await ch->AccessTierCh.Send(other);
    co_await ch->AccessTierCh.Send(bad_key);
    EnduserDeviceList none;
    co_await ch->EnduserDeviceCh.Send(none);
    co_return true;
  });
  EXPECT_TRUE(st);
  logs.Stop();
  EXPECT_TRUE(logs.Contains("unsupported tunnel peer type \"Enduser_Device\""));
  EXPECT_TRUE(logs.Contains("refusing server config at-tunnel-1: private key"));
  EXPECT_TRUE(logs.Contains("service tunnel: shutting down"));
  EXPECT_TRUE(bed.Ran().empty());
  EXPECT_TRUE(other->WireguardPrivateKey.empty());
}

TEST(Start, AHostFailureEndsTheTaskAndSetsRaisedDevicesDown) {
  Bed bed;
  auto ch = NewChannels();
  bed.fake.runner->SetAnswer([&](const base::Command& c) -> base::Result<base::CommandOutput> {
    if (c.Text() == "ip address add 100.64.0.2/32 dev wg0") return Exit(2, "RTNETLINK answers");
    return bed.host.Answer(c);
  });
  auto first = enduserRecord();
  auto second = enduserRecord();
  second->TunnelIPAddress = "100.64.0.2";
  LogCapture logs;
  auto st = runTask(*bed.provider, *ch, [&]() -> base::Task<bool> {
    co_await ch->AccessTierCh.Send(first);
    co_await ch->AccessTierCh.Send(second);
    co_return false;  // the task ends by itself
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 2");
  EXPECT_EQ(bed.Ran().back(), "ip link set dev wg0 down");
  logs.Stop();
  EXPECT_TRUE(logs.Contains("interface num 0"));
}

TEST(Start, DeletionDispatch) {
  Bed bed;
  auto ch = NewChannels();
  auto record = enduserRecord();
  LogCapture logs;
  auto st = runTask(*bed.provider, *ch, [&]() -> base::Task<bool> {
    // Named values: GCC 12 destroys a temporary inside a co_await twice.
    const Deletion deletions[] = {{"AccessTierTunnel", "nobody"},
                                  {"EnduserDevice", "device-1"},
                                  {"Satellite", "connector-1"},
                                  {"accesstiertunnel", "at-tunnel-1"},
                                  {"AccessTierTunnel", "at-tunnel-1"}};
    co_await ch->DeletionCh.Send(deletions[0]);
    co_await ch->AccessTierCh.Send(record);
    for (int i = 1; i < 5; ++i) co_await ch->DeletionCh.Send(deletions[i]);
    co_return true;
  });
  EXPECT_TRUE(st);
  logs.Stop();
  const auto lines = logs.Lines();
  EXPECT_TRUE(LogCapture::Has(
      lines,
      "EROR service tunnel: failed to delete access tier tunnel config: access tier "
      "tunnel config not found"));
  EXPECT_TRUE(LogCapture::Has(lines, "EROR unknown deletion type accesstiertunnel"));
  EXPECT_TRUE(logs.Contains("service tunnel: failed to delete satellite tunnel config: "));
  EXPECT_EQ(logs.Count("failed to delete enduser device tunnel peer"), 0u);
  // The matching deletion set wg0 down; the task's end sets it down again.
  const auto ran = bed.Ran();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "ip link set dev wg0 down"), 2);
  auto got = bed.provider->GetAccessTierTunnelConfig();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no accesstier tunnel info found");
}

TEST(Provider, RefusalsBeforeAnyCommand) {
  Bed bed;
  auto st = RunTask(bed.provider->CreateWg(2));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "wireguard device 2 not supported");
  auto up = RunTask(bed.provider->Up(2));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "unsupported wireguard interface wg2");
  auto empty = RunTask(bed.provider->SetAccessTierTunnelConfig(nullptr));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty access tier tunnel config");
  EXPECT_TRUE(bed.Ran().empty());
}

TEST(Provider, CreateWgGivesUpWhenTheDeviceNeverAppears) {
  Bed bed;
  // The links appear but the control client never lists a device.
  bed.fake.runner->SetAnswer([&](const base::Command&) { return base::CommandOutput{}; });
  auto st = RunTask(bed.provider->CreateWg(0));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("wireguard device wg0 did not appear"));
  // Readers answer while it waits: nothing holds the provider lock.
  EXPECT_EQ(bed.provider->GetTunnelMode(), "");
}

TEST(TunnelMode, BySettingAndByProbe) {
  struct Case {
    bool user_space;
    base::Result<bool> probe;
    std::string want;
  };
  const Case cases[] = {
      {true, true, "user_mode"},
      {false, false, "user_mode"},
      {false, base::Fail("netlink: open: permission denied"), "user_mode"},
      {false, true, "kernel_mode"},
  };
  for (const Case& c : cases) {
    Bed bed;
    determineTunnelMode(*bed.provider, c.user_space, [&] { return c.probe; });
    EXPECT_EQ(bed.provider->GetTunnelMode(), c.want);
  }
}

TEST(USWGDeleteAllAPISock, RemovesOnlyTheAgentsSockets) {
  char tmpl[] = "/tmp/tunnel-socks-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  for (const char* f : {"wg0.sock", "wg1.sock", "wgpeer0.sock", "other"}) {
    std::FILE* fp = std::fopen((dir + "/" + f).c_str(), "w");
    std::fclose(fp);
  }
  USWGDeleteAllAPISock(dir + "/");
  for (const char* f : {"wg0.sock", "wg1.sock"}) {
    EXPECT_NE(::access((dir + "/" + f).c_str(), F_OK), 0) << f;
  }
  for (const char* f : {"wgpeer0.sock", "other"}) {
    EXPECT_EQ(::access((dir + "/" + f).c_str(), F_OK), 0) << f;
    std::remove((dir + "/" + f).c_str());
  }
  ::rmdir(dir.c_str());
  LogCapture logs;
  USWGDeleteAllAPISock("/nonexistent/wireguard/");
  logs.Stop();
  EXPECT_TRUE(logs.Contains("Failed to open directory, its fine during initial startup"));
}

}  // namespace
}  // namespace tollgate::tunnel
