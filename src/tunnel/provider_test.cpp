// The provider and the tunnel task against a host made of fakes: every program run is recorded
// (and the devices and links it would make are kept), the control client answers from the same
// state.
#include "tunnel/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock_testing.h"
#include "netfilter/testing.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "tunnel/dns_proxy.h"
#include "tunnel/start.h"

namespace tollgate::tunnel::provider_test {
namespace {

namespace asio = boost::asio;
using netfilter::testing::Exit;
using netfilter::testing::UseFakeRunner;
using testsupport::LogCapture;
using testsupport::RunTask;

// What the fake host holds: links, their state and addresses, and the WireGuard devices.
struct Host {
  // Taken by Answer and by most of the fakes' calls, because one test pushes from a second thread
  // while the main one goes on. It is not recursive: restore runs with it already held by Answer
  // and must not take it again.
  std::mutex mu;
  // A name enters links when the fake answers "ip link add" or "ip tunnel add"; setting a link up
  // or down does not check that it was added, so up can hold a name that links lacks.
  std::set<std::string> links, up;
  std::map<std::string, std::vector<std::string>> addresses;
  std::map<std::string, Device> devices;
  // The requests the device took, in order, so its size counts the pushes. A request turned away
  // by fail_configure is not in here; one that fails through fail_after_apply is, since the device
  // had taken it by then.
  std::vector<std::pair<std::string, DeviceConfig>> configured;
  // The request is refused before it is recorded or changes the device, so the peers stay as they
  // were.
  bool fail_configure = false;
  // The device takes the request, as a real one takes the lines it read before an error, and
  // then answers with one.
  bool fail_after_apply = false;
  bool fail_close = false;
  // Makes "ip tunnel add" fail with exit status 2 before the link is recorded, so FakeLinks goes
  // on reporting that the device does not exist.
  bool no_gre = false;

  // The packet filter, as far as the provider reads it back: the user chains ("table:chain")
  // and the rules of ORWICK_POST.
  std::set<std::string> chains;
  // Held as "-S" prints them, "-A ORWICK_POST ...", in rule order. A list and not a set, because
  // the tests depend on duplicates: two copies of a rule need two deletions.
  std::vector<std::string> post;

  // Plays the host for one command: changes the state above and returns what the tool would print.
  // A command it does not recognise succeeds with empty output, so a wrong command shows up in the
  // recorded texts a test compares and not as a failure here.
  base::Result<base::CommandOutput> Answer(const base::Command& c) {
    const auto& a = c.argv;
    std::lock_guard lock(mu);
    if (a[0] == "iptables-restore") return restore(c.input);
    // The word positions follow the form "iptables -w -t nat -N ORWICK_POST": the table is word 3,
    // the operation word 4, and the chain with the rest of the rule starts at word 5. The size
    // check keeps a[5] in range.
    if (a.size() > 5 && a[0] == "iptables") {
      const std::string table = a[3], op = a[4], rule = words(a, 5);
      const bool on_post = table == "nat" && a[5] == "ORWICK_POST";
      if (op == "-N") chains.insert(table + ":" + a[5]);
      if (op == "-X") chains.erase(table + ":" + a[5]);
      // The listing opens with the chain's own "-N" line, as iptables prints it, so a reader has
      // to skip that line before it compares rules.
      if (op == "-S" && on_post) {
        std::string out = "-N ORWICK_POST\n";
        for (const auto& r : post) out += r + "\n";
        return base::CommandOutput{0, out, false};
      }
      // Rules are kept for nat's ORWICK_POST alone, so a check on another chain reports the rule
      // as missing. A test that needs a hook to be found replaces the runner's answer for "-C".
      if (op == "-C") {
        if (on_post && std::find(post.begin(), post.end(), "-A " + rule) != post.end()) {
          return base::CommandOutput{};
        }
        return Exit(1, "Bad rule (does a matching rule exist in that chain?).");
      }
      // Matches the look-up "-n -L CHAIN", where the chain is word 6. It fails until "-N", given
      // directly or in a restore run, has created that chain in the same table: nat and mangle
      // each hold their own ORWICK_TUN_s7.
      if (op == "-n" && a.size() > 6 && !chains.contains(table + ":" + a[6])) {
        return Exit(1, "No chain/target/match by that name.");
      }
      if (op == "-A" && on_post) post.push_back("-A " + rule);
      // Hooks delete a rule until the deletion fails: the fake host has none.
      if (op == "-D") return Exit(1, "no such rule");
    }
    if (c.Text() == "ip route show default") {
      return base::CommandOutput{0, "default via 10.0.0.1 dev eth0 proto static\n", false};
    }
    if (a.size() > 3 && a[0] == "ip" && a[1] == "tunnel" && a[2] == "add") {
      if (no_gre) return Exit(2, "ip: RTNETLINK answers: Operation not supported");
      links.insert(a[3]);
    } else if (a.size() == 7 && a[0] == "ip" && a[2] == "add" && a[6] == "wireguard") {
      // Link and device appear together, so DeviceByName finds the device at once. The name is
      // stored in the entry as well, because Devices returns the entries without their map keys.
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

  // Joins the words from the given index on with single spaces, and gives an empty string when
  // there are none. The borders between arguments are lost, so the result serves for comparing
  // text and not for running a command again.
  static std::string words(const std::vector<std::string>& a, size_t from) {
    std::string out;
    for (size_t i = from; i < a.size(); ++i) out += (i > from ? " " : "") + a[i];
    return out;
  }

  // Applies chain creations and removals and ORWICK_POST's rules of a restore run.
  base::Result<base::CommandOutput> restore(const std::string& input) {
    // Runs with mu held by Answer. Lines take effect as they are read, so when a deletion fails,
    // the lines before it stay applied in the fake.
    std::istringstream lines(input);
    std::string table;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("*")) table = line.substr(1);
      // Passes over the table headers, COMMIT and empty lines. The shortest command, such as "-N
      // X", has four characters, which also keeps substr(3) below within the line.
      if (line.size() < 4 || line[0] != '-') continue;
      const std::string op = line.substr(0, 2), rest = line.substr(3);
      // For "-A ORWICK_POST -o eth0 -j MASQUERADE" the operation is "-A" and the chain
      // "ORWICK_POST". In "-N ORWICK_TUN_s7" no space follows the chain; find then gives npos and
      // the whole rest is the chain.
      const std::string chain = rest.substr(0, rest.find(' '));
      if (op == "-N") chains.insert(table + ":" + chain);
      if (op == "-X") chains.erase(table + ":" + chain);
      // Rules of other chains are checked through the recorded restore input instead. Flushes are
      // not modelled, so post changes here through "-A" and "-D" alone.
      if (table != "nat" || chain != "ORWICK_POST") continue;
      if (op == "-A") post.push_back("-A " + rest);
      if (op == "-D") {
        // One deletion takes out the first matching copy. With two copies of a rule in place, two
        // "-D" lines pass and a third fails the run, so a restore has to name exactly as many
        // copies as there are.
        auto it = std::find(post.begin(), post.end(), "-A " + rest);
        if (it == post.end()) return Exit(1, "iptables-restore: line failed");
        post.erase(it);
      }
    }
    return base::CommandOutput{};
  }
};

class FakeWg : public WgClient {
 public:
  explicit FakeWg(Host& h) : h_(h) {}
  // Returns copies made under the lock, so the caller may read them while another thread
  // configures a device.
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
  // Order matters here: a refusal comes before the request is recorded, the old peers go before
  // the new ones are taken, and the late failure comes last, when everything has been applied.
  base::Status ConfigureDevice(const std::string& name, const DeviceConfig& c) override {
    std::lock_guard lock(h_.mu);
    if (h_.fail_configure) return base::Fail("configure refused");
    h_.configured.emplace_back(name, c);
    Device& d = h_.devices[name];
    if (c.private_key) d.private_key = c.private_key;
    if (c.listen_port) d.listen_port = *c.listen_port;
    // Cleared before the loop, so that a request that replaces the peers leaves exactly the ones
    // it names.
    if (c.replace_peers) d.peers.clear();
    // As a device takes a peer: a known key keeps every field the request leaves out, and its
    // allowed IPs grow unless they are replaced.
    for (const PeerConfig& p : c.peers) {
      auto it = std::find_if(d.peers.begin(), d.peers.end(),
                             [&](const Peer& q) { return q.public_key == p.public_key; });
      // Removing a key the device does not hold is no error, so a removal may be sent a second
      // time.
      if (p.remove) {
        if (it != d.peers.end()) d.peers.erase(it);
        continue;
      }
      if (it == d.peers.end()) {
        // The iterator is taken anew from insert, since growing the vector may move its elements
        // and leave the old one dangling.
        it = d.peers.insert(d.peers.end(), Peer{});
        it->public_key = p.public_key;
      }
      if (p.replace_allowed_ips) it->allowed_ips.clear();
      for (const auto& ip : p.allowed_ips) {
        if (std::find(it->allowed_ips.begin(), it->allowed_ips.end(), ip) ==
            it->allowed_ips.end()) {
          it->allowed_ips.push_back(ip);
        }
      }
      // A request without a keepalive keeps the one in place; zero is a value of its own and would
      // be stored.
      if (p.persistent_keepalive) it->persistent_keepalive = *p.persistent_keepalive;
    }
    if (h_.fail_after_apply) return base::Fail("configure failed after its first lines");
    return {};
  }
  base::Status Close() override {
    if (h_.fail_close) return base::Fail("close refused");
    return {};
  }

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
    // A name without addresses gives an empty list and not an error. The look-up adds an empty
    // entry for it, which is possible in a const method because h_ is a reference.
    return h_.addresses[n];
  }

 private:
  Host& h_;
};

// The tunnel access policy as the provider asks it.
struct Policy : TunnelHandler, TunnelPolicyStore {
  // Empty stands for an access tier the policy does not know. The ID asked for is not looked at,
  // so one value answers for every tier.
  std::optional<model::AccessTierInfo> tier;
  std::map<std::string, std::set<std::string>> connectors;  // by service tunnel ID
  std::map<std::string, int> integers;

  std::optional<model::AccessTierInfo> GetAccessTierInfo(const std::string&) const override {
    return tier;
  }
  // An unknown tunnel gives nullopt, which a caller can tell from a tunnel that is known and has
  // an empty set of connectors.
  std::optional<std::set<std::string>> GetConnectorsByServiceTunnelID(
      const std::string& id) const override {
    auto it = connectors.find(id);
    if (it == connectors.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::set<std::string>> GetServiceTunnelIDsByConnector(
      const std::string& name) const override {
    // Found by scanning the forward map, so a test fills in connectors alone and the two
    // directions cannot disagree. A connector that serves no tunnel gives nullopt, not an empty
    // set.
    std::set<std::string> out;
    for (const auto& [id, names] : connectors) {
      if (names.contains(name)) out.insert(id);
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  std::optional<int> GetTunnelInteger(const std::string& id) const override {
    auto it = integers.find(id);
    if (it == integers.end()) return std::nullopt;
    return it->second;
  }
};

// Lists the host's devices only from a given time on the clock.
class LateWg : public FakeWg {
 public:
  LateWg(Host& h, const base::ManualClock& clock) : FakeWg(h), clock_(clock) {}
  // Before its time the listing succeeds and is empty, as if the device had not shown up yet. Only
  // the listing is late: DeviceByName and ConfigureDevice, inherited unchanged, see the device as
  // soon as the link is made.
  base::Result<std::vector<Device>> Devices() override {
    if (clock_.Now() < from) return std::vector<Device>{};
    return FakeWg::Devices();
  }
  // The default is the clock's epoch, which holds nothing back; time_point::max() means the
  // devices are not listed at all.
  base::ManualClock::time_point from{};

 private:
  const base::ManualClock& clock_;
};

// The provider's waits (device listing, GRE creation) run on `clock`, with their real lengths.
struct Bed {
  UseFakeRunner fake;
  Host host;
  Policy policy;
  base::ManualClock clock;
  // The provider's time of day in nanoseconds, against which device expiry is judged. It is
  // separate from clock: advancing one does not move the other, so a test can let a device expire
  // without running any timers.
  int64_t now = 1'000'000;
  // Built from host and clock, so it has to be declared after them: members are initialised in the
  // order of their declaration.
  std::shared_ptr<LateWg> wg = std::make_shared<LateWg>(host, clock);
  // Declared last and so released first, while the policy, the clock and the fake host it points
  // to are still there.
  std::shared_ptr<Provider> provider;

  explicit Bed(std::shared_ptr<TunnelDns> dns = nullptr) {
    // Set before NewProvider, which already runs commands: the fake host must see the base chains
    // being made, or later chain look-ups would miss them.
    fake.runner->SetAnswer([this](const base::Command& c) { return host.Answer(c); });
    ProviderOptions o;
    o.dns = std::move(dns);
    o.wg_client = wg;
    o.links = std::make_shared<FakeLinks>(host);
    o.clock = &clock;
    o.now_ns = [this] { return now; };
    provider = *NewProvider(&policy, &policy, false, o);
    // Drops the commands of the construction, so Ran starts with the test's own steps. What they
    // did to the host, such as the chains they made, stays.
    fake.runner->Clear();
  }

  std::vector<std::string> Ran() const { return fake.runner->Texts(); }

  // Runs `task` against the clock: first until it waits on it (when `waiting` runs), then to
  // its end, time jumping from timer to timer. Returns its result and when it ended.
  template <class T>
  std::pair<T, base::ManualClock::duration> Simulated(base::Task<T> task,
                                                      std::function<void()> waiting = {}) {
    const auto start = clock.Now();
    // A context of its own for each call, driven on this thread. The task therefore stands still
    // while the waiting function runs, and that function can call the provider directly.
    asio::io_context io;
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result = std::move(value);
    });
    if (waiting) {
      // An armed timer is the sign that the task has reached its wait. The commands before that
      // wait have run by then, so the waiting function can check what they left.
      EXPECT_TRUE(base::testing::RunSimulated(io, clock, [&] { return clock.Armed() > 0; }));
      waiting();
    }
    if (!base::testing::RunSimulated(io, clock, [&] { return result.has_value(); })) {
      // Reached when the context comes to rest without a result, for example when the task waits
      // on something that no timer will bring. Throwing ends the test where it would otherwise
      // read an empty optional.
      throw std::logic_error("the task never ended");
    }
    // The time is taken from the manual clock, so it can be compared exactly: thirty simulated
    // seconds come out as thirty, however long the run really took.
    return {std::move(*result), clock.Now() - start};
  }
};

// The exact order is part of the check. A chain is created before a rule jumps to it, since
// iptables refuses a jump to a missing chain, and a hook is deleted before it is added so that one
// copy remains. ORWICK_PRE and ORWICK_FORWARD are used but not created here, so they must exist
// already. The marks change the top byte alone (mask 0xff000000) and leave the low 24 bits for the
// connector's index.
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
  // Deletions fail unless a stale copy is left, because a hook is deleted until the deletion
  // fails. A deletion that succeeded every time would keep that loop from ending.
  fake.runner->SetAnswer([&](const base::Command& c) -> base::Result<base::CommandOutput> {
    if (c.argv[4] != "-D") return base::CommandOutput{};
    if (c.argv[5] == "POSTROUTING" && stale-- > 0) return base::CommandOutput{};
    return Exit(1);
  });
  ProviderOptions o;
  o.wg_client = std::make_shared<UapiClient>("/nonexistent/");
  ASSERT_TRUE(NewProvider(nullptr, nullptr, false, o));
  std::vector<std::string> want = kInitialisation;
  // Two deletions that succeed and one that fails make three: the one already in the list plus two
  // more at the same place.
  want.insert(want.begin() + 1, 2, want[1]);
  EXPECT_EQ(fake.runner->Texts(), want);
}

// Each case fails a single command and expects its error text, the same text in the log, and no
// command after it. The texts differ in form from step to step, so each is compared whole.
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
      // Deletions fail in every case, which is the normal end of the hook clean-up and no error.
      // The failing command is compared by its full text, so "-N ORWICK_TUN" does not also hit "-N
      // ORWICK_TUN_POST", which runs before it.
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
    base::Queue<base::Status> ended(1);
    StartOptions options;
    // The probe is answered here, so the mode comes out as kernel mode whatever the machine
    // running the test supports.
    options.kernel_probe = [] { return base::Result<bool>(true); };
    // The task runs beside the sender on the same executor and holds references to the provider,
    // the channels and this frame. That is sound because the function returns only after the task
    // has reported its end through the queue.
    asio::co_spawn(ex, Start(p, false, ch, options),
                   [&](std::exception_ptr, base::Status st) { ended.TrySend(std::move(st)); });
    // A sender that returns false leaves out the shutdown; the wait below then lasts until the
    // task ends for another reason.
    if (co_await send()) co_await ch.ShutdownCh.Send(true);
    co_return *co_await ended.Receive();
  }());
}

// Sends the same record twice through the running task. The first pass may create, configure and
// raise the device; the second has to find all that in place and change as little as possible.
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

  // The route comes after the link is raised, because the kernel refuses a route over a device
  // that is down. The default routes are read but no masquerade rule follows, since this Bed's
  // policy knows no access tier.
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
  // The device is given its key and port once: the second record finds both, and the peers
  // it was last sent, in place, and disturbs none of its sessions.
  ASSERT_EQ(bed.host.configured.size(), 1u);
  for (const auto& [name, c] : bed.host.configured) {
    EXPECT_EQ(name, "wg0");
    EXPECT_EQ(c.private_key, priv);
    EXPECT_EQ(c.listen_port, 51820);
    // Replacing the peers would drop the sessions of everyone connected, so a server configuration
    // must not ask for it.
    EXPECT_FALSE(c.replace_peers);
  }
  EXPECT_EQ(logs.Count("service tunnel: service tunnel interface 0 up"), 1u);
  EXPECT_EQ(logs.Count("service tunnel: service tunnel interface is down"), 1u);
  EXPECT_EQ(logs.Count("service tunnel: device wg0 already has address 100.64.0.1/32"), 1u);
  EXPECT_TRUE(logs.Contains("service tunnel: server public key is " + record->WireguardPublicKey));
  // The private key must not turn up in any message, at any level; the public key is logged on
  // purpose.
  for (const auto& m : logs.Messages()) {
    EXPECT_EQ(m.find(record->WireguardPrivateKey), std::string::npos) << m;
  }
  // Compared by pointer: the provider keeps the sender's own record, so the keys filled in are
  // visible on both sides.
  EXPECT_EQ((*bed.provider->GetAccessTierTunnelConfig()).get(), record.get());
  EXPECT_EQ(bed.provider->GetTunnelMode(), kKernelMode);
}

TEST(Start, BadControllerRecordsAreRefusedAndTheLoopGoesOn) {
  Bed bed;
  auto ch = NewChannels();
  auto other = enduserRecord();
  // The peer type is compared with its case, so this spelling is an unknown type and not the
  // end-user one.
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
  // Not even a command to set a device down: the task's end lowers what it raised, and no record
  // got that far.
  EXPECT_TRUE(bed.Ran().empty());
  // The type is checked before missing keys are filled in, so a refused record goes back as it
  // came.
  EXPECT_TRUE(other->WireguardPrivateKey.empty());
}

// Values the host's IPv4 commands would fail on or misread: each record is refused alone,
// before any command, and the record in force stays.
TEST(Start, RecordsTheHostCannotTakeAreRefusedAndTheLastGoodOneStays) {
  struct Case {
    const char* peer_type;
    std::function<void(model::AccessTierTunnelInfo&)> change;
    // Here the bad value sits in the access tier's policy and not in the record, so it is switched
    // on only after the good record has been applied; the second record is then an unchanged copy.
    bool v6_src_nat;
    const char* reason;
  };
  const Case cases[] = {
      {"enduser_device",
       [](auto& r) {
         r.CIDRs = {"10.50.0.0/24", "fd00::/64"};
       },
       false, "cidrs entry \"fd00::/64\" is not an IPv4 range"},
      {"enduser_device", [](auto& r) { r.TunnelIPAddress = "100.64.0.1/10"; }, false,
       "tunnel_ip_address \"100.64.0.1/10\" is not an IPv4 address"},
      {"enduser_device", [](auto& r) { r.UDPPortNumber = 65536 + 51820; }, false,
       "udp_port_number 117356 is not a port"},
      {"enduser_device", [](auto& r) { r.UDPPortNumber = -1; }, false,
       "udp_port_number -1 is not a port"},
      {"enduser_device", [](auto& r) { r.ClientCIDRRange = "fd00::/64"; }, false,
       "client_cidr_range"},
      {"satellite", [](auto& r) { r.GreIPAddress = "fd00::1"; }, false,
       "gre_ip_address \"fd00::1\" is not an IPv4 address"},
      {"satellite", [](auto& r) { r.GreCIDRRange = "fd00::/64"; }, false, "gre_cidr_range"},
      {"satellite", [](auto&) {}, true,
       "access tier at-1 src_nat_cidr_range \"fd00::/96\" is not an IPv4 range"},
  };
  for (const Case& c : cases) {
    Bed bed;
    // A known tier with default values; without one the src_nat_cidr_range case would have nowhere
    // to put its range.
    bed.policy.tier = model::AccessTierInfo{};
    auto ch = NewChannels();
    auto good = enduserRecord();
    good->TunnelPeerType = c.peer_type;
    // A copy, so that the change leaves the good record alone; the provider may still be holding
    // that one.
    auto bad = std::make_shared<model::AccessTierTunnelInfo>(*good);
    c.change(*bad);
    std::vector<std::string> after_good;
    LogCapture logs;
    // A send returns once the task took the record; the next one, once it has handled it.
    EnduserDeviceList none;
    auto st = runTask(*bed.provider, *ch, [&]() -> base::Task<bool> {
      co_await ch->AccessTierCh.Send(good);
      // Sent only as a barrier: once this empty list has been taken, the record before it has been
      // handled and the commands can be read.
      co_await ch->EnduserDeviceCh.Send(none);
      after_good = bed.Ran();
      if (c.v6_src_nat) {
        bed.policy.tier->DisableSnat = true;
        bed.policy.tier->SrcNATCIDRRange = "fd00::/96";
      }
      co_await ch->AccessTierCh.Send(bad);
      co_await ch->EnduserDeviceCh.Send(none);
      EXPECT_EQ(bed.Ran(), after_good) << c.reason;
      co_return true;
    });
    EXPECT_TRUE(st) << c.reason;
    logs.Stop();
    EXPECT_TRUE(logs.Contains("refusing server config at-tunnel-1: ")) << c.reason;
    EXPECT_TRUE(logs.Contains(c.reason)) << c.reason;
    if (c.peer_type == std::string("enduser_device")) {
      auto held = bed.provider->GetAccessTierTunnelConfig();
      ASSERT_TRUE(held);
      EXPECT_EQ(held->get(), good.get());
    }
  }
}

TEST(Start, AHostFailureIsLoggedAndTheTaskKeepsTheLastGoodRecord) {
  Bed bed;
  auto ch = NewChannels();
  bed.fake.runner->SetAnswer([&](const base::Command& c) -> base::Result<base::CommandOutput> {
    // Fails one command, the second record's new address, after the device is already up with the
    // first. This is a failure in the middle of applying a record and not a refusal up front.
    if (c.Text() == "ip address add 100.64.0.2/32 dev wg0") return Exit(2, "RTNETLINK answers");
    return bed.host.Answer(c);
  });
  auto first = enduserRecord();
  auto second = enduserRecord();
  second->TunnelIPAddress = "100.64.0.2";
  LogCapture logs;
  AccessTierTunnelPtr held;
  auto st = runTask(*bed.provider, *ch, [&]() -> base::Task<bool> {
    co_await ch->AccessTierCh.Send(first);
    co_await ch->AccessTierCh.Send(second);
    // Still served: the queue takes the next record, and the failed one never replaced the
    // applied one.
    co_await ch->AccessTierCh.Send(first);
    auto got = bed.provider->GetAccessTierTunnelConfig();
    if (got) held = *got;
    co_return true;
  });
  ASSERT_TRUE(st) << st.error().message();
  // Both records have the same ID, so only the pointer tells which of them is in force.
  EXPECT_EQ(held.get(), first.get());
  // Devices it raised are set down when the task ends.
  EXPECT_EQ(bed.Ran().back(), "ip link set dev wg0 down");
  logs.Stop();
  EXPECT_TRUE(logs.Contains("service tunnel: failed to set server config at-tunnel-1: exit status 2"));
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

// Index 0 is wg0 and 1 is wg1; any other index is turned away. None of the three refusals may
// touch the host, so the recorded commands stay empty.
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

TEST(Provider, CreateWgWaitsForTheListingWithoutTheLockAndGivesUp) {
  using std::chrono::seconds;
  struct Case {
    std::optional<seconds> listed_from;  // none: never listed
    base::ManualClock::duration ended;
  };
  // The defaults: listings a second apart, for at most 30 seconds.
  const Case cases[] = {{seconds(5), seconds(5)}, {std::nullopt, seconds(30)}};
  for (const Case& c : cases) {
    Bed bed;
    bed.wg->from =
        c.listed_from ? bed.clock.Now() + *c.listed_from : base::ManualClock::time_point::max();
    // These calls run while CreateWg is suspended in its wait. If it held the provider's lock
    // across that wait, they would block this thread, which also drives the clock, and the test
    // would hang.
    auto [st, took] = bed.Simulated(bed.provider->CreateWg(0), [&] {
      // Readers answer while it waits.
      EXPECT_EQ(bed.provider->GetTunnelMode(), "");
      EXPECT_TRUE(bed.provider->isIfaceExists("wg0"));
      EXPECT_TRUE(bed.provider->Wg());
    });
    EXPECT_EQ(took, c.ended);
    // Made once, however long the listing takes.
    EXPECT_EQ(bed.Ran(), (std::vector<std::string>{"sysctl -q -w net.ipv4.ip_forward=1",
                                                   "ip link add dev wg0 type wireguard",
                                                   "ip link set mtu 1380 dev wg0"}));
    if (c.listed_from) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "wireguard device wg0 did not appear within 30000 ms");
    }
  }
}

TEST(Provider, CloseReportsEveryFailureInOrder) {
  Bed bed;
  bed.host.fail_close = true;
  // POSTROUTING still jumps to ORWICK_POST, so the packet filter refuses its deletion (EBUSY,
  // status 4 from iptables).
  bed.fake.runner->SetAnswer([](const base::Command& c) -> base::Result<base::CommandOutput> {
    // Everything but the deletion succeeds, the chain look-ups included, so the chain appears to
    // exist and Close goes on to remove it.
    if (c.argv[4] == "-X") return Exit(4, "CHAIN_DEL failed (Device or resource busy)");
    return base::CommandOutput{};
  });
  auto st = RunTask(bed.provider->Close());
  ASSERT_FALSE(st);
  // The client's failure comes first and does not stop the packet filter clean-up; both are joined
  // with a comma.
  EXPECT_EQ(st.error().message(), "close refused, exit status 4");
  std::vector<std::string> changes;  // what the chain look-ups led to
  for (const auto& c : bed.fake.runner->Commands()) {
    // The look-ups are left out, which keeps the check on the commands that change something and
    // on their order: a chain is flushed before its deletion is tried.
    if (c.argv[4] != "-n") changes.push_back(c.Text());
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"iptables -w -t nat -F ORWICK_POST",
                                               "iptables -w -t nat -F ORWICK_POST",
                                               "iptables -w -t nat -X ORWICK_POST"}));
}

// The setting decides first: with user space asked for, a probe that says yes changes nothing.
// Otherwise only a clear yes gives kernel mode; a failing probe counts like a no, so the tunnel
// falls back to user space.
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
  // The name "wgpeer0.sock" shares the prefix and the suffix of the agent's sockets. It shows that
  // a match on "wg" and ".sock" alone would remove too much.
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

// --- end-user side, connectors, GRE
// ---------------------------------------------------------------

std::string newKey() { return KeyBase64(*PublicKey(*GeneratePrivateKey())); }

// Changes the record in place and returns the same pointer. Tests that call the provider directly
// use it, since the task that fills in missing keys is not running there.
AccessTierTunnelPtr keyed(AccessTierTunnelPtr r) {
  r->WireguardPrivateKey = KeyBase64(*GeneratePrivateKey());
  return r;
}

// The client range is emptied and no GRE address is set, so by default the record describes the
// connector side without GRE; the GRE tests add the address themselves.
AccessTierTunnelPtr connectorSideRecord() {
  auto r = keyed(enduserRecord());
  r->ID = "at-tunnel-sat";
  r->TunnelPeerType = "satellite";
  r->TunnelIPAddress = "100.127.0.1";
  r->ClientCIDRRange = "";
  return r;
}

// The expiry is in nanoseconds on the scale of Bed::now, so now + 1 is one nanosecond ahead and
// enough to count as not expired.
std::shared_ptr<model::EnduserDeviceTunnelConfigInfo> device(std::string id, std::string serial,
                                                             std::string key, std::string ip,
                                                             int64_t expires) {
  auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
  d->ID = std::move(id);
  d->Email = "ann@example.com";
  d->SerialNumber = std::move(serial);
  d->WireguardPublicKey = std::move(key);
  d->TunnelIPAddress = std::move(ip);
  d->ExpirationTime = expires;
  return d;
}

std::shared_ptr<model::SatelliteTunnelConfig> connector(std::string name, std::string ip,
                                                        bool gre = false) {
  auto c = std::make_shared<model::SatelliteTunnelConfig>();
  // Built before the name is moved away on the next line; the other way round the ID could come
  // out as a bare "id-". The Spec below is what selects the mode: with extended_network_access the
  // connector uses GRE, with "{}" NAT.
  c->ID = "id-" + name;
  c->Name = std::move(name);
  c->TunnelIPAddress = std::move(ip);
  c->WireguardPublicKey = newKey();
  c->Spec = gre ? R"({"spec":{"extended_network_access":true}})" : "{}";
  return c;
}

// The peers a device carries, by base64 key, with their allowed addresses.
std::map<std::string, std::vector<std::string>> peersOf(Bed& bed, const std::string& name) {
  // Reads the fake device itself, so it shows what the pushes added up to and not what the
  // provider believes it sent. An unknown device gives an empty map.
  std::lock_guard lock(bed.host.mu);
  std::map<std::string, std::vector<std::string>> out;
  for (const Peer& p : bed.host.devices[name].peers) out[KeyBase64(p.public_key)] = p.allowed_ips;
  return out;
}

void bringUp(Bed& bed, const AccessTierTunnelPtr& record, int index) {
  // The device has to exist before a record can be applied to it. The link is not raised here. An
  // ASSERT in a helper leaves only the helper, so the calling test runs on after a failure.
  ASSERT_TRUE(RunTask(bed.provider->CreateWg(index)));
  auto st = RunTask(bed.provider->SetAccessTierTunnelConfig(record));
  ASSERT_TRUE(st) << st.error().message();
}

// The masquerade rules are replaced in one restore run of their own: an existing copy leaves in
// the same commit that adds it again, so no flow starts while it is missing.
TEST(EnduserSide, ChainsAreRebuiltInOneRestoreAndMasqueradeFollowsTheDefaultRoutes) {
  struct Case {
    bool tier_known;
    std::vector<std::string> masquerade;  // the commands before the restore of the chains
    std::string restore;                  // the masquerade restore's input
  };
  const Case cases[] = {
      {true,
       {"iptables -w -t nat -C ORWICK_POST -o eth0 -j MASQUERADE",
        "iptables -w -t nat -C ORWICK_POST -o eth1 -j MASQUERADE", "iptables-restore -w --noflush"},
       "*nat\n"
       "-D ORWICK_POST -o eth0 -j MASQUERADE\n"
       "-A ORWICK_POST -o eth0 -j MASQUERADE\n"
       "-A ORWICK_POST -o eth1 -j MASQUERADE\n"
       "COMMIT\n"},
      // An unknown access tier still gets the filter rules: only masquerade is left out.
      {false, {}, ""},
  };
  for (const Case& c : cases) {
    Bed bed;
    // One of the two masquerade rules is in place beforehand, so the restore has to delete and add
    // it for eth0 but only add it for eth1.
    bed.host.post = {"-A ORWICK_POST -o eth0 -j MASQUERADE"};
    if (c.tier_known) bed.policy.tier = model::AccessTierInfo{};
    bed.fake.runner->SetAnswer([&](const base::Command& cmd) -> base::Result<base::CommandOutput> {
      if (cmd.Text() == "ip route show default") {
        // The second route has the word "dev" twice and the third line names no device. The
        // interfaces read from this must be eth0 and eth1, and the odd line must not fail the
        // record.
        return base::CommandOutput{
            0, "default via 10.0.0.1 dev eth0\ndefault dev dev eth1 metric 5\nunreachable x\n",
            false};
      }
      return bed.host.Answer(cmd);
    });
    ASSERT_TRUE(RunTask(bed.provider->CreateWg(0)));
    auto record = keyed(enduserRecord());
    record->CIDRs = {"10.50.0.0/24", "192.168.7.0/24"};
    bed.fake.runner->Clear();
    ASSERT_TRUE(RunTask(bed.provider->SetAccessTierTunnelConfig(record)));
    std::vector<std::string> want = {"ip address add 100.64.0.1/32 dev wg0",
                                     "ip route show default"};
    want.insert(want.end(), c.masquerade.begin(), c.masquerade.end());
    want.push_back("iptables-restore -w --noflush");
    EXPECT_EQ(bed.Ran(), want);
    const auto commands = bed.fake.runner->Commands();
    if (c.tier_known) {
      // The masquerade run comes just before the last command, which rebuilds the chains.
      EXPECT_EQ(commands[commands.size() - 2].input, c.restore);
      EXPECT_EQ(bed.host.post, (std::vector<std::string>{"-A ORWICK_POST -o eth0 -j MASQUERADE",
                                                         "-A ORWICK_POST -o eth1 -j MASQUERADE"}));
    }
    EXPECT_EQ(commands.back().input,
              "*filter\n"
              "-F ORWICK_TUN\n"
              "-A ORWICK_TUN -m conntrack --ctorigdst 10.50.0.0/24 -j ORWICK_TUN_ATT\n"
              "-A ORWICK_TUN -m conntrack --ctorigdst 192.168.7.0/24 -j ORWICK_TUN_ATT\n"
              "-A ORWICK_TUN -m mark --mark 0x10000000/0xff000000 -j ORWICK_TUN_ATT\n"
              "-A ORWICK_TUN -m conntrack --ctorigdst 10.0.0.0/8 -j DROP\n"
              "-A ORWICK_TUN -m conntrack --ctorigdst 192.168.0.0/16 -j DROP\n"
              "-A ORWICK_TUN -m conntrack --ctorigdst 172.16.0.0/12 -j DROP\n"
              "-A ORWICK_TUN -m conntrack --ctorigdst 100.64.0.0/10 -j DROP\n"
              "-A ORWICK_TUN -j ORWICK_TUN_ATT\n"
              "-A ORWICK_TUN -m mark --mark 0x01000000/0xff000000 -j DROP\n"
              "-A ORWICK_TUN -j DROP\n"
              "COMMIT\n"
              "*mangle\n"
              "-F ORWICK_TUN_CIDRS\n"
              "-A ORWICK_TUN_CIDRS -d 10.50.0.0/24 -j ACCEPT\n"
              "-A ORWICK_TUN_CIDRS -d 192.168.7.0/24 -j ACCEPT\n"
              "COMMIT\n");
  }
}

// The DNS server comes up on the record's address once its rules are in, whether or not the
// access tier is known.
TEST(EnduserSide, TheDnsServerStartsAlsoForAnUnknownAccessTier) {
  char dir[] = "/tmp/provider-dns-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/resolv.conf";
  std::ofstream(conf) << "nameserver 10.0.0.2\n";
  for (bool known : {true, false}) {
    SCOPED_TRACE(known ? "known" : "unknown");
    // Served on a thread of its own: a port taken by a parallel test makes the server give its
    // first ports back, which waits on this context.
    asio::io_context dns_io;
    // Keeps run() from returning before the server has posted its first work.
    auto work = asio::make_work_guard(dns_io);
    std::jthread dns_thread([&dns_io] { dns_io.run(); });
    TunnelDnsOptions o;
    o.name_servers.resolv_conf = conf;
    // Port 0 lets the system choose a free one, so parallel runs do not collide. The options go on
    // showing 0; the port in use is found through LocalAddr.
    o.port = 0;
    auto dns = std::make_shared<TunnelDns>(dns_io.get_executor(), o);
    Bed bed(dns);
    if (known) bed.policy.tier = model::AccessTierInfo{};
    auto record = keyed(enduserRecord());
    record->TunnelIPAddress = "127.0.0.1";
    bringUp(bed, record, 0);
    auto running = dns->Current();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->options().listen_address, "127.0.0.1:0");
    EXPECT_FALSE(running->LocalAddr().empty());
    // The server is stopped while its context still runs, then the context. Without the second
    // step the work guard would keep run() going, and the thread's destructor, which joins, would
    // wait forever.
    dns->Stop();
    dns_io.stop();
  }
  std::remove(conf.c_str());
  ::rmdir(dir);
}

TEST(EnduserPeers, EachPushSendsWhatChangedAndPendingRemovalsSurviveAFailure) {
  Bed bed;
  bringUp(bed, keyed(enduserRecord()), 0);
  const std::string k1 = newKey(), k2 = newKey(), k3 = newKey(), kq = newKey();
  auto configures = [&] {
    std::lock_guard lock(bed.host.mu);
    return bed.host.configured.size();
  };
  auto last = [&] {
    std::lock_guard lock(bed.host.mu);
    return bed.host.configured.back().second;
  };
  LogCapture logs;
  // With now at 1000000, an expiry of 1000000 is still valid and 999999 is not. The malformed key
  // and the address ending in 300 are refused one by one, and the call as a whole succeeds with
  // the three good devices.
  const EnduserDeviceList first = {
      device("d1", "s1", k1, "100.64.0.2", bed.now + 1),
      device("d2", "s2", k2, "100.64.0.3", bed.now + 1),  // the same user's second device
      device("dq", "sq", kq, "100.64.0.4", bed.now),      // expires now: still in
      device("de", "se", newKey(), "100.64.0.5", bed.now - 1),
      device("bad-key", "sb", "bm90IGEga2V5", "100.64.0.6", bed.now + 1),
      device("bad-ip", "sc", newKey(), "100.64.0.300", bed.now + 1),
  };
  ASSERT_TRUE(RunTask(bed.provider->AddEnduserDevices(first)));
  logs.Stop();
  EXPECT_EQ(peersOf(bed, "wg0"),
            (std::map<std::string, std::vector<std::string>>{
                {k1, {"100.64.0.2/32"}}, {k2, {"100.64.0.3/32"}}, {kq, {"100.64.0.4/32"}}}));
  EXPECT_TRUE(logs.Contains("refusing enduser device bad-key: malformed wireguard public key"));
  EXPECT_TRUE(logs.Contains("refusing enduser device bad-ip: malformed tunnel address"));
  // A refused key is named by its device ID alone; its text must not reach the log.
  EXPECT_FALSE(logs.Contains("bm90IGEga2V5"));
  EXPECT_FALSE(last().replace_peers);

  // The same key again sends nothing; a new key is one push that removes the old and adds it.
  size_t before = configures();
  // The list is an addition and not the full set: d2 and dq are missing from it and nothing is
  // sent to remove them.
  const EnduserDeviceList same = {device("d1", "s1", k1, "100.64.0.2", bed.now + 1)};
  ASSERT_TRUE(RunTask(bed.provider->AddEnduserDevices(same)));
  EXPECT_EQ(configures(), before);
  const EnduserDeviceList rekeyed = {device("d1", "s1", k3, "100.64.0.2", bed.now + 1)};
  ASSERT_TRUE(RunTask(bed.provider->AddEnduserDevices(rekeyed)));
  ASSERT_EQ(configures(), before + 1);
  // Both changes travel in one request, with the removal first, so there is no push after which
  // the device has neither key or both.
  const auto push = last().peers;
  ASSERT_EQ(push.size(), 2u);
  EXPECT_TRUE(push[0].remove);
  EXPECT_EQ(KeyBase64(push[0].public_key), k1);
  EXPECT_EQ(KeyBase64(push[1].public_key), k3);

  // An unknown ID is no error and sends nothing.
  before = configures();
  ASSERT_TRUE(RunTask(bed.provider->DeleteEnduserDevice("nobody")));
  EXPECT_EQ(configures(), before);

  // A failed push keeps its removal: the next push (the expiry sweep) carries it.
  bed.host.fail_configure = true;
  EXPECT_FALSE(RunTask(bed.provider->DeleteEnduserDevice("d2")));
  bed.host.fail_configure = false;
  // At 1000001 the device dq, which expired at 1000000, goes. d2 expires at 1000001 and so is
  // still valid: that its key is gone from the device shows that the failed removal was carried by
  // this push and not by the expiry.
  bed.now += 1;
  ASSERT_TRUE(RunTask(bed.provider->RemoveExpiredEnduserDevices()));
  EXPECT_EQ(peersOf(bed, "wg0"),
            (std::map<std::string, std::vector<std::string>>{{k3, {"100.64.0.2/32"}}}));
}

// A new peer is sent without a replace of its allowed IPs (it has none), a known one only what
// changed; a push that failed may have reached the device in part, so its peers are sent whole
// the next time.
TEST(EnduserPeers, APeerCarriesOnlyWhatChangedAndAFailedPushIsResentWhole) {
  Bed bed;
  bringUp(bed, keyed(enduserRecord()), 0);
  const std::string k1 = newKey(), k2 = newKey(), k3 = newKey();
  auto last = [&] {
    std::lock_guard lock(bed.host.mu);
    return bed.host.configured.back().second;
  };
  const EnduserDeviceList first = {device("d1", "s1", k1, "100.64.0.2", bed.now + 1),
                                   device("d2", "s2", k2, "100.64.0.3", bed.now + 1)};
  ASSERT_TRUE(RunTask(bed.provider->AddEnduserDevices(first)));
  ASSERT_EQ(last().peers.size(), 2u);
  // A replace flag on a new peer would do no harm to the result, so it can only be seen in the
  // request itself.
  for (const PeerConfig& p : last().peers) {
    EXPECT_FALSE(p.replace_allowed_ips);
    EXPECT_EQ(p.allowed_ips.size(), 1u);
  }

  const EnduserDeviceList moved = {device("d1", "s1", k1, "100.64.0.9", bed.now + 1)};
  ASSERT_TRUE(RunTask(bed.provider->AddEnduserDevices(moved)));
  ASSERT_EQ(last().peers.size(), 1u);
  EXPECT_TRUE(last().peers[0].replace_allowed_ips);

  bed.host.fail_after_apply = true;
  const EnduserDeviceList failed = {device("d3", "s3", k3, "100.64.0.4", bed.now + 1)};
  EXPECT_FALSE(RunTask(bed.provider->AddEnduserDevices(failed)));
  bed.host.fail_after_apply = false;
  const EnduserDeviceList retried = {device("d3", "s3", k3, "100.64.0.5", bed.now + 1)};
  ASSERT_TRUE(RunTask(bed.provider->AddEnduserDevices(retried)));
  EXPECT_EQ(peersOf(bed, "wg0"),
            (std::map<std::string, std::vector<std::string>>{
                {k1, {"100.64.0.9/32"}}, {k2, {"100.64.0.3/32"}}, {k3, {"100.64.0.5/32"}}}));
}

// Device and connector records come on queues of their own, so they may arrive before their
// side is configured: recorded then, they reach the device once the side's record is applied.
TEST(Peers, RecordedBeforeTheSideIsConfiguredReachTheDeviceWithIt) {
  // Index 0 goes through the end-user side on wg0 and index 1 through the connector side on wg1;
  // both keep early records in the same way.
  for (int index : {0, 1}) {
    Bed bed;
    bed.policy.tier = model::AccessTierInfo{};
    const std::string key = newKey();
    const std::string dev = index == 0 ? "wg0" : "wg1";
    ASSERT_TRUE(RunTask(bed.provider->CreateWg(index)));
    if (index == 0) {
      const EnduserDeviceList early = {device("d1", "s1", key, "100.64.0.2", bed.now + 1)};
      ASSERT_TRUE(RunTask(bed.provider->AddEnduserDevices(early)));
    } else {
      auto c = connector("c1", "100.127.0.2");
      c->WireguardPublicKey = key;
      const SatelliteList early = {c};
      ASSERT_TRUE(RunTask(bed.provider->AddSatellites(early)));
    }
    // The device exists already, but without its record it must not be given peers.
    EXPECT_TRUE(peersOf(bed, dev).empty()) << dev;
    auto st = RunTask(bed.provider->SetAccessTierTunnelConfig(
        index == 0 ? keyed(enduserRecord()) : connectorSideRecord()));
    ASSERT_TRUE(st) << st.error().message();
    auto peers = peersOf(bed, dev);
    EXPECT_EQ(peers.size(), 1u) << dev;
    EXPECT_TRUE(peers.contains(key)) << dev;
  }
}

TEST(Connectors, IndexesKeepAliveAndRefusedRecords) {
  Bed bed;
  bed.policy.tier = model::AccessTierInfo{};
  bringUp(bed, connectorSideRecord(), 1);
  auto c1 = connector("c1", "100.127.0.2");
  auto c2 = connector("c2", "100.127.0.3");
  c2->Keepalive = 25;
  auto held = connector("held", "100.127.0.4");
  // c1 and c2 ask for no index and get the lowest free ones, 1 and 2, in list order. This record
  // asks for 2 after that, so its request meets an index in use.
  held->NATIndex = 2;  // c2's
  auto outside = connector("outside", "100.127.0.5");
  // The usable indexes are 1 to 126, so this is the first number past the end.
  outside->NATIndex = 127;
  auto bad_net = connector("bad-net", "100.127.0.6");
  bad_net->CIDRs = {"10.1.0.0/33"};
  auto bad_domain = connector("bad-domain", "100.127.0.7");
  bad_domain->Domains = {"corp example"};
  // IPv6 passes as an address range but no IPv4 rule can name it.
  auto v6_net = connector("v6-net", "100.127.0.8");
  v6_net->CIDRs = {"10.2.0.0/16", "fd00::/64"};
  auto v6_gre = connector("v6-gre", "100.127.0.9", true);
  v6_gre->GreIPAddress = "fd00::1";
  LogCapture logs;
  const SatelliteList batch = {c1, c2, held, outside, bad_net, bad_domain, v6_net, v6_gre};
  // The call succeeds although six of the eight records are refused: a bad record is logged and
  // skipped and does not hold back the others.
  ASSERT_TRUE(RunTask(bed.provider->AddSatellites(batch)));
  logs.Stop();
  EXPECT_EQ(bed.provider->ConnectorNatIndex("c1"), 1);
  EXPECT_EQ(bed.provider->ConnectorNatIndex("c2"), 2);
  EXPECT_TRUE(logs.Contains("v6-net: not an IPv4 network \"fd00::/64\""));
  EXPECT_TRUE(logs.Contains("v6-gre: gre_ip_address \"fd00::1\" is not an IPv4 address"));
  for (const char* refused : {"held", "outside", "bad-net", "bad-domain", "v6-net", "v6-gre"}) {
    EXPECT_EQ(bed.provider->ConnectorNatIndex(refused), std::nullopt) << refused;
    EXPECT_TRUE(logs.Contains(std::string("refusing satellite tunnel config id-") + refused))
        << refused;
  }
  EXPECT_TRUE(logs.Contains("nat index 2 is held by connector c2"));
  const auto peers = peersOf(bed, "wg1");
  EXPECT_EQ(peers.at(c1->WireguardPublicKey),
            (std::vector<std::string>{"100.127.0.2/32", "2.0.0.0/8", "3.0.0.0/8"}));
  {
    std::lock_guard lock(bed.host.mu);
    for (const Peer& p : bed.host.devices["wg1"].peers) {
      const bool is_c2 = KeyBase64(p.public_key) == c2->WireguardPublicKey;
      // A record without a keepalive gets 20 seconds; c2's own 25 is passed on.
      EXPECT_EQ(p.persistent_keepalive, std::chrono::seconds(is_c2 ? 25 : 20));
    }
  }
  // Filling every index: the last one finds none.
  SatelliteList many;
  // Indexes 1 and 2 are taken, so 124 are left, 3 to 126, for these 125 connectors: n3 to n126
  // each get the index of their number and n127 gets none.
  for (int i = 3; i <= 127; ++i) many.push_back(connector("n" + std::to_string(i), "100.127.1.1"));
  LogCapture full;
  ASSERT_TRUE(RunTask(bed.provider->AddSatellites(many)));
  full.Stop();
  EXPECT_EQ(bed.provider->ConnectorNatIndex("n126"), 126);
  EXPECT_TRUE(full.Contains("refusing satellite tunnel config id-n127: no nat index is available"));
  // A deletion frees the index and the peer.
  ASSERT_TRUE(RunTask(bed.provider->DeleteSatellite("id-c1")));
  EXPECT_EQ(bed.provider->ConnectorNatIndex("c1"), std::nullopt);
  EXPECT_FALSE(peersOf(bed, "wg1").contains(c1->WireguardPublicKey));
  // Unlike an unknown end-user device, an unknown connector is an error.
  auto missing = RunTask(bed.provider->DeleteSatellite("id-c1"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "satellite peer not found");
}

TEST(ConnectorRules, PerTunnelChainsAreRedoneWhenTheirConnectorsChange) {
  Bed bed;
  // The tunnel names its connectors before either has been added. Adding them is what makes the
  // provider write the tunnel's chains; the number 7 ends up in the chain and set names as "_s7".
  bed.policy.connectors["st-7"] = {"nat2", "gre1"};
  bed.policy.integers["st-7"] = 7;
  ASSERT_TRUE(RunTask(bed.provider->CreateGre(1)));
  auto nat = connector("nat2", "100.127.0.2");
  nat->NATIndex = 2;
  nat->CIDRs = {"10.1.2.3/16", "192.168.5.0/24", "100.64.0.0/10"};
  auto gre = connector("gre1", "100.127.0.3", true);
  gre->GreIPAddress = "172.30.0.5";
  gre->CIDRs = {"10.9.0.0/16"};
  bed.fake.runner->Clear();
  const SatelliteList batch = {nat, gre};
  ASSERT_TRUE(RunTask(bed.provider->AddSatellites(batch)));
  const std::string attach =
      "ORWICK_TUN -m set --match-set orwicktunnel_s7 src -m comment --comment";
  // GRE index 1 gives the mark 0x10000001 and the table 1001, which is 1000 plus the index. The
  // mask 0x10ffffff compares the allow bit together with the low 24 bits. The NAT connector needs
  // no ip command of its own.
  const std::vector<std::string> want = {
      // The GRE connector's neighbour, rule and table.
      "ip neighbor replace 172.30.0.5 lladdr 100.127.0.3 dev mgre1",
      "ip rule add fwmark 0x10000001/0x10ffffff lookup 1001",
      "ip route replace default via 172.30.0.5 table 1001",
      // The redo reads what is there, then replaces both tables' rules in one run.
      "iptables -w -t mangle -C " + attach + " service tunnel ID st-7 -j ORWICK_TUN_s7",
      "iptables -w -t mangle -n -L ORWICK_TUN_s7",
      "iptables -w -t nat -C " + attach + " service tunnel ID st-7 -j ORWICK_TUN_s7",
      "iptables -w -t nat -n -L ORWICK_TUN_s7",
      "iptables-restore -w --noflush",
  };
  EXPECT_EQ(bed.Ran(), want);
  const std::string comment = "\"service tunnel ID st-7\" -j ORWICK_TUN_s7\n";
  const std::string first =
      "*mangle\n"
      "-N ORWICK_TUN_s7\n"
      "-A ORWICK_TUN_s7 -j MARK --set-xmark 0x1/0x00ffffff\n"
      "-A ORWICK_TUN_s7 -d 10.9.0.0/16 -j ORWICK_MARK_ALLOW\n"
      "-A ORWICK_TUN_s7 -j MARK --set-xmark 0x0/0x00ffffff\n"
      "-A ORWICK_TUN_s7 -d 10.1.2.3/16 -j ORWICK_MARK_ALLOW\n"
      "-A ORWICK_TUN_s7 -d 192.168.5.0/24 -j ORWICK_MARK_ALLOW\n"
      "-A ORWICK_TUN_s7 -d 100.64.0.0/10 -j ORWICK_MARK_ALLOW\n"
      "-A ORWICK_TUN_s7 -j ORWICK_MARK_REJECT\n"
      "-A " +
      attach + " " + comment +
      "COMMIT\n"
      "*nat\n"
      "-N ORWICK_TUN_s7\n"
      "-A " +
      attach + " " + comment +
      "-A ORWICK_TUN_s7 -d 10.1.2.3/16 -j NETMAP --to 4.1.2.3/16\n"
      "-A ORWICK_TUN_s7 -d 192.168.5.0/24 -j NETMAP --to 5.168.5.0/24\n"
      "COMMIT\n";
  EXPECT_EQ(bed.fake.runner->Commands().back().input, first);
  // Done again, the old attachment leaves and the chains are emptied in the same commit.
  bed.host.post.clear();
  bed.fake.runner->SetAnswer([&](const base::Command& c) -> base::Result<base::CommandOutput> {
    // Now the attachment is reported as present, and the chains are known from the first run, so
    // the provider has to take the path that replaces them.
    if (c.argv.size() > 4 && c.argv[4] == "-C") return base::CommandOutput{};
    return bed.host.Answer(c);
  });
  bed.fake.runner->Clear();
  ASSERT_TRUE(RunTask(bed.provider->AddSTunnelConnectorRules("st-7", 7, {"nat2", "gre1"})));
  std::string again = first;
  for (const char* table : {"*mangle\n", "*nat\n"}) {
    const std::string head = std::string(table) + "-N ORWICK_TUN_s7\n";
    // The expected text is the first one with its creation exchanged: where a table began with
    // "-N", it now deletes the old attachment and flushes the chain. Every other line must stay
    // the same.
    again.replace(again.find(head), head.size(),
                  std::string(table) + "-D " + attach + " " + comment + "-F ORWICK_TUN_s7\n");
  }
  EXPECT_EQ(bed.fake.runner->Commands().back().input, again);
  for (const auto& c : bed.fake.runner->Commands()) {
    if (c.argv[0] == "ip") {
      EXPECT_EQ(c.timeout, std::chrono::seconds(3)) << c.Text();
    }
  }
}

TEST(Gre, ConnectorsSwitchModesAndDownKeepsNeighbours) {
  Bed bed;
  ASSERT_TRUE(RunTask(bed.provider->CreateGre(1)));
  auto g1 = connector("g1", "100.127.0.2", true);
  g1->GreIPAddress = "172.30.0.5";
  auto g2 = connector("g2", "100.127.0.3", true);
  g2->GreIPAddress = "172.30.0.6";
  const SatelliteList both = {g1, g2};
  ASSERT_TRUE(RunTask(bed.provider->AddSatellites(both)));
  EXPECT_EQ(bed.provider->ConnectorGreIndex("g1"), 1);
  EXPECT_EQ(bed.provider->ConnectorGreIndex("g2"), 2);
  // A connector that holds its index runs no command.
  bed.fake.runner->Clear();
  const SatelliteList again = {g1};
  ASSERT_TRUE(RunTask(bed.provider->AddSatellites(again)));
  EXPECT_TRUE(bed.Ran().empty());

  ASSERT_TRUE(RunTask(bed.provider->DownGre(1)));
  // The rule and the table of each connector go with the device, but no "ip neighbor del" is run,
  // as the connectors themselves are still there.
  EXPECT_EQ(bed.Ran(), (std::vector<std::string>{
                           "ip link set dev mgre1 down",
                           "ip rule del fwmark 0x10000001/0x10ffffff lookup 1001",
                           "ip route flush table 1001",
                           "ip rule del fwmark 0x10000002/0x10ffffff lookup 1002",
                           "ip route flush table 1002",
                       }));

  // GRE to NAT removes the neighbour, rule and table; NAT to GRE releases the NAT index.
  bed.fake.runner->Clear();
  // Same name and ID with another Spec, which makes this a change of mode and not a second
  // connector.
  auto g1_nat = connector("g1", "100.127.0.2");
  g1_nat->GreIPAddress = "172.30.0.5";
  const SatelliteList to_nat = {g1_nat};
  ASSERT_TRUE(RunTask(bed.provider->AddSatellites(to_nat)));
  EXPECT_EQ(bed.Ran(), (std::vector<std::string>{
                           "ip neighbor del 172.30.0.5 lladdr 100.127.0.2 dev mgre1",
                           "ip rule del fwmark 0x10000001/0x10ffffff lookup 1001",
                           "ip route flush table 1001",
                       }));
  EXPECT_EQ(bed.provider->ConnectorGreIndex("g1"), std::nullopt);
  EXPECT_EQ(bed.provider->ConnectorNatIndex("g1"), 1);
  const SatelliteList to_gre = {g1};
  ASSERT_TRUE(RunTask(bed.provider->AddSatellites(to_gre)));
  // The index 1 was freed by the switch to NAT and is the lowest free one again, while g2 has kept
  // 2.
  EXPECT_EQ(bed.provider->ConnectorGreIndex("g1"), 1);
  EXPECT_EQ(bed.provider->ConnectorNatIndex("g1"), std::nullopt);
}

TEST(Gre, TheTaskMakesAddressesRaisesAndLowersTheDeviceWithWg1) {
  Bed bed;
  bed.policy.tier = model::AccessTierInfo{};
  auto ch = NewChannels();
  auto record = connectorSideRecord();
  record->GreIPAddress = "172.30.0.1";
  record->GreCIDRRange = "172.30.5.9/16";
  auto st = runTask(*bed.provider, *ch, [&]() -> base::Task<bool> {
    co_await ch->AccessTierCh.Send(record);
    co_return true;
  });
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> ran;
  for (const auto& c : bed.fake.runner->Commands()) {
    if (c.argv[0].starts_with("iptables")) continue;
    ran.push_back(c.Text());
    // Commands on the GRE device have a limit of three seconds, apart from the step that adds its
    // address; the others carry a timeout of zero.
    const bool gre = c.Text().find("mgre1") != std::string::npos;
    const bool address_step = c.argv[1] == "address";
    EXPECT_EQ(c.timeout,
              gre && !address_step ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(0))
        << c.Text();
  }
  // The GRE device's MTU of 1352 is 28 below wg1's 1380: an outer IPv4 header of 20 bytes, the GRE
  // header of 4 and its key of 4. Addresses are set before a link is raised, routes after. An
  // rp_filter of 2 is the loose check, which accepts a source reachable through any interface, as
  // needed where marks and not the main table choose the route.
  EXPECT_EQ(ran, (std::vector<std::string>{
                     "sysctl -q -w net.ipv4.ip_forward=1",
                     "ip link add dev wg1 type wireguard",
                     "ip link set mtu 1380 dev wg1",
                     "ip tunnel add mgre1 mode gre key 4817",
                     "ip link set mtu 1352 dev mgre1",
                     "ip address add 100.127.0.1/32 dev wg1",
                     "ip tunnel change mgre1 local 100.127.0.1",
                     "ip address add 172.30.0.1/32 dev mgre1",
                     "ip link set dev wg1 up",
                     "ip rule add fwmark 0x10000000/0x10000000 lookup 200",
                     "ip route add default dev wg1 table 200",
                     "sysctl -w net.ipv4.conf.wg1.rp_filter=2",
                     "ip link set dev mgre1 up",
                     "ip route replace 172.30.0.0/16 dev mgre1",
                     "sysctl -w net.ipv4.conf.mgre1.rp_filter=2",
                     // The task's end: the GRE device first, then wg1 with its mark route.
                     "ip link set dev mgre1 down",
                     "ip link set dev wg1 down",
                     "ip rule del fwmark 0x10000000/0x10000000 lookup 200",
                     "ip route flush table 200",
                     "ip route del default dev wg1 table 200",
                 }));
}

// With mgre1 present, a connector-side record without its GRE address applies in full but for
// the GRE address step, and NAT-mode connectors work on it.
TEST(Gre, AConnectorSideRecordWithoutItsGreAddressLeavesOutOnlyTheGreStep) {
  Bed bed;
  bed.policy.tier = model::AccessTierInfo{};
  ASSERT_TRUE(RunTask(bed.provider->CreateGre(1)));
  // Drops the commands that made mgre1, so that any later command naming it comes from applying
  // the record.
  bed.fake.runner->Clear();
  LogCapture logs;
  bringUp(bed, connectorSideRecord(), 1);
  logs.Stop();
  EXPECT_TRUE(logs.Contains("has no gre_ip_address, connector side set up without GRE"));
  for (const auto& t : bed.Ran()) {
    EXPECT_EQ(t.find("ip tunnel change"), std::string::npos) << t;
    EXPECT_EQ(t.find("dev mgre1"), std::string::npos) << t;
  }
  {
    std::lock_guard lock(bed.host.mu);
    EXPECT_EQ(bed.host.addresses["wg1"], std::vector<std::string>{"100.127.0.1/32"});
  }
  const SatelliteList one = {connector("n", "100.127.0.2")};
  ASSERT_TRUE(RunTask(bed.provider->AddSatellites(one)));
  EXPECT_EQ(bed.provider->ConnectorNatIndex("n"), 1);
  EXPECT_TRUE(peersOf(bed, "wg1").contains(one[0]->WireguardPublicKey));
}

// On a host that could not make the GRE device, the next connector-side record does not wait
// for it again: the task has other records to serve.
TEST(Start, AHostWithoutGreIsAskedForItOnce) {
  Bed bed;
  bed.host.no_gre = true;
  bed.policy.tier = model::AccessTierInfo{};
  auto ch = NewChannels();
  int adds = 0;
  bed.fake.runner->SetAnswer([&](const base::Command& c) {
    if (c.Text().starts_with("ip tunnel add")) ++adds;
    return bed.host.Answer(c);
  });
  auto record = connectorSideRecord();
  // Written out here instead of using runTask, because the waits have to run on the manual clock,
  // and Simulated needs the whole exchange as one task to drive.
  auto run = [&]() -> base::Task<base::Status> {
    auto ex = co_await asio::this_coro::executor;
    base::Queue<base::Status> ended(1);
    StartOptions options;
    options.kernel_probe = [] { return base::Result<bool>(true); };
    asio::co_spawn(ex, Start(*bed.provider, false, *ch, options),
                   [&](std::exception_ptr, base::Status st) { ended.TrySend(std::move(st)); });
    co_await ch->AccessTierCh.Send(record);
    co_await ch->AccessTierCh.Send(record);
    co_await ch->ShutdownCh.Send(true);
    co_return *co_await ended.Receive();
  };
  auto [st, took] = bed.Simulated(run());
  EXPECT_TRUE(st) << st.error().message();
  // The first record's attempts, a second apart for 15 seconds; none for the second record.
  EXPECT_EQ(adds, 16);
  // The time covers both records: a second round of attempts would have brought it to 30 seconds
  // and the count to 32.
  EXPECT_EQ(took, std::chrono::seconds(15));
}

TEST(Gre, WithoutTheDeviceNatConnectorsStillApply) {
  Bed bed;
  bed.host.no_gre = true;
  std::vector<base::ManualClock::duration> attempts;
  const auto start = bed.clock.Now();
  bed.fake.runner->SetAnswer([&](const base::Command& c) {
    if (c.Text().starts_with("ip tunnel add")) attempts.push_back(bed.clock.Now() - start);
    return bed.host.Answer(c);
  });
  LogCapture logs;
  auto [st, took] = bed.Simulated(bed.provider->CreateGre(1));
  EXPECT_FALSE(st);
  // A second apart, for at most 15 seconds.
  EXPECT_EQ(took, std::chrono::seconds(15));
  ASSERT_EQ(attempts.size(), 16u);
  // The first attempt comes at once and the last at second 15, which makes 16 attempts in 15
  // seconds.
  for (size_t i = 0; i < attempts.size(); ++i) EXPECT_EQ(attempts[i], std::chrono::seconds(i));
  auto gre = connector("g", "100.127.0.2", true);
  gre->GreIPAddress = "172.30.0.5";
  auto nat = connector("n", "100.127.0.3");
  const SatelliteList batch = {gre, nat};
  // Connectors are judged one at a time: the GRE one is refused for the missing device, and the
  // NAT one in the same batch gets its index.
  ASSERT_TRUE(RunTask(bed.provider->AddSatellites(batch)));
  logs.Stop();
  EXPECT_TRUE(logs.Contains("gave up creating mgre1"));
  EXPECT_TRUE(logs.Contains(
      "refusing satellite tunnel config id-g: GRE mode while the GRE device is missing"));
  EXPECT_EQ(bed.provider->ConnectorNatIndex("n"), 1);
  // The connector-side record applies without its GRE address step.
  bed.policy.tier = model::AccessTierInfo{};
  auto record = connectorSideRecord();
  record->GreIPAddress = "172.30.0.1";
  bringUp(bed, record, 1);
  for (const auto& t : bed.Ran()) EXPECT_EQ(t.find("ip tunnel change"), std::string::npos) << t;
}

// The translation towards connectors switches in one restore run: every copy of the old rules
// leaves and the new ones arrive in the same commit.
TEST(ConnectorSide, SourceNatSwitchesBothWaysAndTheMarkRouteFollowsWg1) {
  Bed bed;
  ASSERT_TRUE(RunTask(bed.provider->CreateWg(1)));
  model::AccessTierInfo tier;
  tier.DisableSnat = true;
  tier.SrcNATCIDRRange = "10.192.0.0/11";
  bed.policy.tier = tier;
  // Two copies left behind, and a rule of another interface that stays.
  bed.host.post = {"-A ORWICK_POST -o wg1 -j MASQUERADE", "-A ORWICK_POST -o eth0 -j MASQUERADE",
                   "-A ORWICK_POST -o wg1 -j MASQUERADE"};
  auto record = connectorSideRecord();
  const std::vector<std::string> jumps = {"-A ORWICK_POST -o wg1 -j ORWICK_TUN_POST",
                                          "-A ORWICK_POST -o mgre1 -j ORWICK_TUN_POST"};
  const std::vector<std::string> masquerades = {"-A ORWICK_POST -o wg1 -j MASQUERADE",
                                                "-A ORWICK_POST -o mgre1 -j MASQUERADE"};
  struct Case {
    bool disable;
    std::string restore;
  };
  // The cases run in order on one host, and each starts from the rules the one before left.
  // ORWICK_TUN_POST exists from the construction, so the first case flushes it; the second deletes
  // it; the third has to create it again.
  const Case cases[] = {
      {true,
       "*nat\n"
       "-D ORWICK_POST -o wg1 -j MASQUERADE\n"
       "-D ORWICK_POST -o wg1 -j MASQUERADE\n"
       "-F ORWICK_TUN_POST\n"
       "-A ORWICK_POST -o wg1 -j ORWICK_TUN_POST\n"
       "-A ORWICK_POST -o mgre1 -j ORWICK_TUN_POST\n"
       "-A ORWICK_TUN_POST -s 100.64.0.0/11 -j NETMAP --to 10.192.0.0/11\n"
       "COMMIT\n"},
      {false,
       "*nat\n"
       "-D ORWICK_POST -o wg1 -j ORWICK_TUN_POST\n"
       "-D ORWICK_POST -o mgre1 -j ORWICK_TUN_POST\n"
       "-F ORWICK_TUN_POST\n"
       "-X ORWICK_TUN_POST\n"
       "-A ORWICK_POST -o wg1 -j MASQUERADE\n"
       "-A ORWICK_POST -o mgre1 -j MASQUERADE\n"
       "COMMIT\n"},
      {true,
       "*nat\n"
       "-D ORWICK_POST -o wg1 -j MASQUERADE\n"
       "-D ORWICK_POST -o mgre1 -j MASQUERADE\n"
       "-N ORWICK_TUN_POST\n"
       "-A ORWICK_POST -o wg1 -j ORWICK_TUN_POST\n"
       "-A ORWICK_POST -o mgre1 -j ORWICK_TUN_POST\n"
       "-A ORWICK_TUN_POST -s 100.64.0.0/11 -j NETMAP --to 10.192.0.0/11\n"
       "COMMIT\n"},
  };
  for (const Case& c : cases) {
    // Only the policy changes; the same record is applied again, and that alone has to bring the
    // rules in line.
    bed.policy.tier->DisableSnat = c.disable;
    bed.fake.runner->Clear();
    ASSERT_TRUE(RunTask(bed.provider->SetAccessTierTunnelConfig(record)));
    std::vector<std::string> restores;
    for (const auto& cmd : bed.fake.runner->Commands()) {
      if (cmd.argv[0] == "iptables-restore") restores.push_back(cmd.input);
      // Nothing else changes a rule: the rest only reads.
      if (cmd.argv[0] == "iptables") {
        EXPECT_TRUE(cmd.argv[4] == "-S" || cmd.argv[4] == "-n") << cmd.Text();
      }
    }
    EXPECT_EQ(restores, std::vector<std::string>{c.restore}) << c.disable;
    // The eth0 rule stands first because it was never touched, and the new rules were added after
    // it.
    std::vector<std::string> want = {"-A ORWICK_POST -o eth0 -j MASQUERADE"};
    const auto& added = c.disable ? jumps : masquerades;
    want.insert(want.end(), added.begin(), added.end());
    EXPECT_EQ(bed.host.post, want) << c.disable;
  }
  bed.fake.runner->Clear();
  ASSERT_TRUE(RunTask(bed.provider->Up(1)));
  // Down undoes both parts of the mark route, the rule and table 200, so that no marked packet is
  // sent to a device that is down.
  ASSERT_TRUE(RunTask(bed.provider->Down(1)));
  EXPECT_EQ(bed.Ran(), (std::vector<std::string>{
                           "ip link set dev wg1 up",
                           "ip rule add fwmark 0x10000000/0x10000000 lookup 200",
                           "ip route add default dev wg1 table 200",
                           "sysctl -w net.ipv4.conf.wg1.rp_filter=2",
                           "ip link set dev wg1 down",
                           "ip rule del fwmark 0x10000000/0x10000000 lookup 200",
                           "ip route flush table 200",
                           "ip route del default dev wg1 table 200",
                       }));
}

// Host-name look-ups read the connector copy only: they answer while a push holds the device.
class BlockingWg : public FakeWg {
 public:
  explicit BlockingWg(Host& h) : FakeWg(h) {}
  base::Status ConfigureDevice(const std::string& name, const DeviceConfig& c) override {
    // Waits before FakeWg takes the host's lock, so the other fakes still answer meanwhile. The
    // promises can be set once, so exactly one blocked call is allowed for each object.
    if (block) {
      entered.set_value();
      release.get_future().wait();
    }
    return FakeWg::ConfigureDevice(name, c);
  }
  // Atomic because the test sets it on its own thread and the push reads it on another.
  std::atomic<bool> block = false;
  std::promise<void> entered, release;
};

TEST(Connectors, HostNameLookUpsAnswerMidPush) {
  UseFakeRunner fake;
  Host host;
  Policy policy;
  policy.tier = model::AccessTierInfo{};
  fake.runner->SetAnswer([&](const base::Command& c) { return host.Answer(c); });
  // Bed brings its own client, so the host is put together by hand here. No manual clock is passed
  // either, hence the short list_pause below, which keeps a repeated listing from costing real
  // seconds.
  auto wg = std::make_shared<BlockingWg>(host);
  ProviderOptions o;
  o.wg_client = wg;
  o.links = std::make_shared<FakeLinks>(host);
  o.list_pause = std::chrono::milliseconds(1);
  auto provider = *NewProvider(&policy, &policy, false, o);
  ASSERT_TRUE(RunTask(provider->CreateWg(1)));
  ASSERT_TRUE(RunTask(provider->SetAccessTierTunnelConfig(connectorSideRecord())));
  auto a = connector("a", "100.127.0.2");
  a->Domains = {"*.corp.example"};
  const SatelliteList first = {a};
  ASSERT_TRUE(RunTask(provider->AddSatellites(first)));
  // Switched on after the set-up pushes, which would otherwise block with nobody there to release
  // them.
  wg->block = true;
  auto b = connector("b", "100.127.0.3");
  b->Domains = {"corp.example"};
  const SatelliteList second = {b};
  std::thread pushing([&] { EXPECT_TRUE(RunTask(provider->AddSatellites(second))); });
  // From here the push is known to be inside the device call, so the look-ups below really happen
  // in the middle of it and do not depend on timing.
  wg->entered.get_future().wait();
  // The name matches whatever its case. Connector b is not in the answer yet, as its push has not
  // finished.
  EXPECT_EQ(provider->ConnectorTunnelIPsForFQDN("DB.Corp.Example"),
            std::vector<std::string>{"100.127.0.2"});
  EXPECT_TRUE(provider->ConnectorTunnelIPsForFQDN("example.corp").empty());
  wg->release.set_value();
  pushing.join();
  // Once the push is through, both connectors answer: a by its wildcard and b by the plain domain,
  // which also covers names below it.
  EXPECT_EQ(provider->ConnectorTunnelIPsForFQDN("db.corp.example"),
            (std::vector<std::string>{"100.127.0.2", "100.127.0.3"}));
}

}  // namespace
}  // namespace tollgate::tunnel::provider_test
