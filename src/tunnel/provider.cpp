/*
 * Runs the host side of two WireGuard devices, wg0 and wg1: their links, addresses and routes, the
 * iptables chains around them, and the restart of userspace devices that end. Creating, deleting,
 * configuring, restoring and closing go through gate_ one at a time, across their awaits. The
 * shared fields are guarded by mu_, which is held for short reads and writes and not over a
 * command or an await. Commands block, so coroutines hand them to base::Blocking. Open sets wg_
 * and must come first; CreateWg records the device name that Up later reads.
 */
#include "tunnel/provider.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/blocking.h"
#include "base/exec.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/record_text.h"
#include "base/task.h"
#include "netfilter/iptables.h"
#include "tunnel/dns_proxy.h"
#include "tunnel/provider_impl.h"
#include "tunnel/wgnetlink.h"

namespace tollgate::tunnel {

namespace {

namespace log = base::log;
using namespace detail;
using base::Status;
using base::Task;

std::string deviceNameOf(int index) { return "wg" + std::to_string(index); }

// The record is shared and const, so Sanitize runs on a copy and the log line is made from that.
std::string sanitizedTier(const model::AccessTierTunnelInfo& record) {
  model::AccessTierTunnelInfo copy = record;
  copy.Sanitize();
  return base::PlusV(copy);
}

}  // namespace

namespace detail {

// Runs one command to its end on the calling thread and folds the outcome into output plus status.
// A runner error has no output; a timeout and a non-zero exit keep theirs, so callers can log what
// the command printed. Call it from the blocking pool, not from a coroutine directly.
Ran runNow(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  auto out = base::DefaultRunner()->Run(base::Command(argv, timeout));
  if (!out) return {"", std::unexpected(out.error())};
  if (out->timed_out)
    return {out->output, base::Fail(base::TimeoutError(base::Command(argv, timeout)))};
  if (out->exit_code != 0) {
    return {out->output, base::Failf("exit status {}", out->exit_code)};
  }
  return {out->output, {}};
}

// Coroutine form of runNow, with its default timeout. The job refers to argv and does not copy it,
// so the caller's vector has to live until the await is over; callers here keep it as a named
// local.
Task<Ran> run(const std::vector<std::string>& argv) {
  auto job = [&argv] { return runNow(argv); };
  co_return co_await base::Blocking(job);
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += " ";
    out += w;
  }
  return out;
}

}  // namespace detail

namespace {

using namespace detail;

std::string joinErrors(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

// The answers come from the running system at each call and nothing is cached, so a link that
// vanishes between two calls is noticed. ProviderImpl uses this class when its options bring no
// other HostLinks.
class SystemHostLinks : public HostLinks {
 public:
  bool Exists(const std::string& name) const override {
    return ::if_nametoindex(name.c_str()) != 0;
  }

  // Any IPv4 socket serves as a handle for the flags ioctl; no traffic passes over it. False means
  // down as well as unknown: a failed socket or a missing interface gives the same answer.
  bool IsUp(const std::string& name) const override {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq req{};
    // The request was zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // NUL-terminated even when it is cut.
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    int rc = ::ioctl(s, SIOCGIFFLAGS, &req);
    // Saved before close, which may overwrite errno and so spoil the warning below.
    int err = errno;
    ::close(s);
    if (rc != 0) {
      log::Warn("failed to find interface {}: {}", name, std::strerror(err));
      return false;
    }
    return (req.ifr_flags & IFF_UP) != 0;
  }

  // Gives the interface's IPv4 and IPv6 addresses as "address/bits", the form setAddress compares
  // with. The existence check comes first because getifaddrs lists all interfaces and would show a
  // missing one merely as an empty result.
  base::Result<std::vector<std::string>> Addresses(const std::string& name) const override {
    if (!Exists(name)) return base::Failf("route ip+net: no such network interface");
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return base::Failf("getifaddrs: {}", std::strerror(errno));
    std::vector<std::string> out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // Some entries carry no address at all, so the pointer is tested before the family is read
      // through it.
      if (a->ifa_addr == nullptr || name != a->ifa_name) continue;
      char text[INET6_ADDRSTRLEN] = {};
      int bits = 0;
      if (a->ifa_addr->sa_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        if (a->ifa_netmask) {
          bits = std::popcount(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        }
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        if (a->ifa_netmask) {
          auto* m = reinterpret_cast<sockaddr_in6*>(a->ifa_netmask);
          for (uint8_t b : m->sin6_addr.s6_addr) bits += std::popcount(b);
        }
      } else {
        continue;
      }
      out.push_back(std::string(text) + "/" + std::to_string(bits));
    }
    ::freeifaddrs(list);
    return out;
  }
};

// Owns a share of the provider, so a getter handed out by Health stays usable after other owners
// have let go.
class healthCheck : public base::health::Getter {
 public:
  explicit healthCheck(std::shared_ptr<const ProviderImpl> p) : p_(std::move(p)) {}
  std::optional<base::health::Component> Get() const override;

 private:
  std::shared_ptr<const ProviderImpl> p_;
};

// A device that cannot be read is no error here: it goes into the text as nullopt, next to whether
// its interface exists. The component's status is up in either case, so the state of the devices
// has to be read from the text.
std::optional<base::health::Component> healthCheck::Get() const {
  auto wg0 = p_->WgDev("wg0");
  auto wg1 = p_->WgDev("wg1");
  base::health::Component c;
  c.Status = base::health::kStatusUp;
  c.Timestamp = base::Time::Now();
  c.Info.text =
      HealthInfoJSON(p_->isIfaceExists("wg0"), wg0 ? std::optional<WgStatus>(*wg0) : std::nullopt,
                     p_->isIfaceExists("wg1"), wg1 ? std::optional<WgStatus>(*wg1) : std::nullopt);
  return c;
}

// --- initialisation ---------------------------------------------------------------------------

// One step of the initialisation: make a chain, hook a rule (remove every copy, then append it
// once) or append a rule; the format is the step's error text.
struct InitStep {
  // The kind also fixes which arguments the format receives: chain and error for kCreate, output
  // and error for kHook, and chain, output and error for kAppend. A new step's text needs
  // placeholders to match, as it is only checked at run time.
  enum Kind { kCreate, kHook, kAppend } kind;
  const char* table;
  std::vector<std::string> args;  // the chain, or the rule
  const char* format;
};

// clang-format off
const InitStep kInitSteps[] = {
    {InitStep::kCreate, "nat", {"ORWICK_POST"}, "failed to create chain: table=nat, chain={}, err={}"},
    {InitStep::kHook, "nat", {"POSTROUTING", "-j", "ORWICK_POST"}, "failed to add nat POSTROUTING rule: {}: {}"},
    {InitStep::kCreate, "nat", {"ORWICK_TUN_POST"}, "failed to create chain: table=nat, chain={}, err={}"},
    {InitStep::kCreate, "nat", {"ORWICK_TUN"}, "failed to create chain: table=nat, chain={}, err={}"},
    {InitStep::kHook, "nat", {"ORWICK_PRE", "-i", "wg0", "-j", "ORWICK_TUN"}, "failed to add service tunnel chain to ORWICK_PRE chain, out:{}: err:{}"},
    {InitStep::kCreate, "filter", {"ORWICK_TUN"}, "failed to create chain: table=filter, chain={}, err={}"},
    {InitStep::kHook, "filter", {"ORWICK_FORWARD", "-i", "wg0", "-j", "ORWICK_TUN"}, "failed to add filter rule in ORWICK_FORWARD chain for service tunnel: {}: {}"},
    {InitStep::kCreate, "mangle", {"ORWICK_TUN"}, "failed to create chain:{} in table=mangle, err={}"},
    {InitStep::kHook, "mangle", {"ORWICK_PRE", "-i", "wg0", "-j", "ORWICK_TUN"}, "failed to append mangle service tunnel chain to ORWICK_PRE chain, out:{} err:{}"},
    {InitStep::kCreate, "mangle", {"ORWICK_TUN_CIDRS"}, "failed to create chain:{}, table=mangle, err={}"},
    {InitStep::kHook, "mangle", {"ORWICK_TUN", "-j", "ORWICK_TUN_CIDRS"}, "failed to add access tier CIDRs mangle chain, out:{} err {}"},
    {InitStep::kCreate, "mangle", {"ORWICK_MARK_ALLOW"}, "failed to create chain:{} table=mangle, err={}"},
    {InitStep::kAppend, "mangle", {"ORWICK_MARK_ALLOW", "-j", "MARK", "--set-xmark", "0x10000000/0xff000000"}, "failed to add allow mark rule to connector mangle chain:{}, out:{} err:{}"},
    {InitStep::kAppend, "mangle", {"ORWICK_MARK_ALLOW", "-j", "ACCEPT"}, "failed to add allow mark accept rule to chain:{} out:{} err:{}"},
    {InitStep::kCreate, "mangle", {"ORWICK_MARK_REJECT"}, "failed to create chain:{} table=mangle err={}"},
    {InitStep::kAppend, "mangle", {"ORWICK_MARK_REJECT", "-j", "MARK", "--set-xmark", "0x01000000/0xff000000"}, "failed to add set mark rule to connector reject chain:{} out:{} err:{}"},
    {InitStep::kAppend, "mangle", {"ORWICK_MARK_REJECT", "-j", "ACCEPT"}, "failed to add reject mark accept rule to chain:{} out:{} err:{}"},
};
// clang-format on

Status runInitStep(netfilter::IPTBLer& ipt, const InitStep& step) {
  const auto format = fmt::runtime(step.format);
  if (step.kind == InitStep::kCreate) {
    if (auto st = ipt.CreateChain(step.table, step.args[0]); !st) {
      return base::Fail(fmt::format(format, step.args[0], st.error().message()));
    }
    return {};
  }
  // Builds the iptables arguments for one operation on the rule, so that deleting and appending
  // name exactly the same rule.
  auto with = [&](const char* op) {
    std::vector<std::string> argv = {"-t", step.table, op};
    argv.insert(argv.end(), step.args.begin(), step.args.end());
    return argv;
  };
  if (step.kind == InitStep::kHook) {
    // Deletes until iptables finds no further copy. With two copies left by earlier runs, two
    // deletes succeed, the third fails and ends the loop, and the append below leaves exactly one.
    while (ipt.Do(with("-D")).ok()) {
    }
  }
  auto out = ipt.Do(with("-A"));
  if (out.ok()) return {};
  if (step.kind == InitStep::kHook) {
    return base::Fail(fmt::format(format, out.output, out.error().message()));
  }
  return base::Fail(fmt::format(format, step.args[0], out.output, out.error().message()));
}

}  // namespace

namespace detail {

// Only stores what it is given and fills in the system's links when none came with the options.
// The steps that can fail are left to Open and Initialise.
ProviderImpl::ProviderImpl(TunnelPolicyStore* store, TunnelHandler* handler, bool ipv6,
                           ProviderOptions options)
    : store_(store), handler_(handler), ipv6_resolution_(ipv6), options_(std::move(options)) {
  if (!options_.links) options_.links = SystemLinks();
}

// By now weak pointers to the provider have expired, so a device that ends because of Stop finds
// no provider in its exit callback and no restart is scheduled.
ProviderImpl::~ProviderImpl() {
  for (auto& d : uswg_) {
    if (d) d->Stop();
  }
}

// Options may bring their own client; otherwise a CombinedClient is made. wg_ is dereferenced
// unchecked by Wg, WgDev, CreateWg and Close, so this has to run before them.
Status ProviderImpl::Open() {
  if (!options_.wg_client) options_.wg_client = std::make_shared<CombinedClient>();
  wg_ = options_.wg_client;
  return {};
}

// Answers for the wg0 side only; the record kept in attc_sat_ is not reported here. The pointer is
// copied under the lock, so a later delete does not take the record away from the caller.
base::Result<AccessTierTunnelPtr> ProviderImpl::GetAccessTierTunnelConfig() const {
  std::shared_lock lock(mu_);
  if (!attc_) return base::Fail("no accesstier tunnel info found");
  return attc_;
}

void ProviderImpl::SetTunnelMode(std::string mode) {
  std::unique_lock lock(mu_);
  tunnel_mode_ = std::move(mode);
}

std::string ProviderImpl::GetTunnelMode() const {
  std::shared_lock lock(mu_);
  return tunnel_mode_;
}

// Asks the client afresh and converts each device with StatusOf. It blocks, so coroutines reach it
// through logDevicesAsync or a job of their own.
base::Result<std::vector<WgStatus>> ProviderImpl::Wg() const {
  auto devices = wg_->Devices();
  if (!devices) return std::unexpected(devices.error());
  std::vector<WgStatus> out;
  out.reserve(devices->size());
  for (const Device& d : *devices) out.push_back(StatusOf(d));
  return out;
}

base::Result<WgStatus> ProviderImpl::WgDev(const std::string& name) const {
  auto d = wg_->DeviceByName(name);
  if (!d) return std::unexpected(d.error());
  return StatusOf(*d);
}

// shared_from_this needs the provider to be owned by a shared_ptr, which is how NewProvider makes
// it.
std::shared_ptr<base::health::Getter> ProviderImpl::Health() {
  return std::make_shared<healthCheck>(shared_from_this());
}

// Runs the steps in table order and stops at the first failure, leaving the earlier ones in place.
// The order matters: a chain is created before a rule jumps to it. ORWICK_PRE and ORWICK_FORWARD
// are not created by the table, so they must exist before this call.
Status ProviderImpl::Initialise() {
  netfilter::IPTBLer& ipt = netfilter::DefaultIPTBL();
  for (const InitStep& step : kInitSteps) {
    if (auto st = runInitStep(ipt, step); !st) return st;
  }
  return {};
}

// --- devices ----------------------------------------------------------------------------------

Status ProviderImpl::logDevices() {
  auto list = Wg();
  if (!list) return std::unexpected(list.error());
  log::Info("service tunnel: wireguard devices: {}", StatusListJSON(*list));
  return {};
}

Task<Status> ProviderImpl::logDevicesAsync() {
  auto job = [this] { return logDevices(); };
  co_return co_await base::Blocking(job);
}

// Makes sure the device exists and records its name, creating it at most once per call. A device
// that is already listed is taken over as it stands, so calling this again is harmless. Forwarding
// is switched on first, and a failure there ends the call before any device is touched.
Task<Status> ProviderImpl::CreateWg(int index) {
  if (index != 0 && index != 1) co_return base::Failf("wireguard device {} not supported", index);
  co_await gate_.Enter();
  Held held{gate_};
  const std::vector<std::string> fwd_argv = {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"};
  Ran fwd = co_await run(fwd_argv);
  if (!fwd.status) {
    log::Error("service tunnel: failed to enable ip forwarding: {}: {}", fwd.output,
               fwd.status.error());
    co_return fwd.status;
  }
  const std::string name = deviceNameOf(index);
  const auto deadline = base::SteadyNow(options_.clock) + options_.device_wait;
  // A made device is listed at once when it is ready; one that is not is waited for (the lock
  // is not held meanwhile), never made twice.
  bool created = false;
  for (;;) {
    auto list_job = [this] { return wg_->Devices(); };
    auto devices = co_await base::Blocking(list_job);
    if (!devices) {
      // A failed listing does not show that the device is missing, so nothing is created on its
      // strength; the loop pauses and asks again until the deadline.
      log::Error("service tunnel: failed to retrieve wireguard devices: {}", devices.error());
    } else {
      bool found = false;
      for (const Device& d : *devices) found = found || d.name == name;
      if (found) {
        log::Info("service tunnel: found device {}", name);
        {
          // Up reads this name for its routes and the reverse path setting, so it is recorded only
          // once the device is really listed.
          std::unique_lock lock(mu_);
          (index == 0 ? device_name_ : device_name_sat_) = name;
        }
        co_return co_await logDevicesAsync();
      }
      if (!created) {
        log::Info("service tunnel: creating wireguard device");
        if (auto st = co_await lockedCreateWg(name); !st) {
          log::Error("service tunnel: failed to create {}: {}", name, st.error());
          co_return st;
        }
        created = true;
        continue;
      }
    }
    // Gives up when the next look would fall after the deadline. With a wait of 1000 ms and a
    // pause of 100 ms, a look at 900 ms still sleeps, since 1000 > 1000 is false, while one at 901
    // ms fails.
    if (base::SteadyNow(options_.clock) + options_.list_pause > deadline) {
      log::Error("service tunnel: wireguard device {} did not appear", name);
      co_return base::Failf("wireguard device {} did not appear within {} ms", name,
                            options_.device_wait.count());
    }
    // The gate stays held during this pause, so other gated calls queue up behind it; mu_ is free
    // and plain getters go on working.
    co_await base::Sleep(options_.list_pause, options_.clock);
  }
}

// Creates the device by the current tunnel mode: a userspace device owned by uswg_, or a kernel
// link made with the ip tool. The caller holds the gate, which keeps a restart from replacing the
// same slot at the same time.
Task<Status> ProviderImpl::lockedCreateWg(const std::string& name) {
  if (GetTunnelMode() == kUserMode) {
    log::Info("create userspace wireguard device {}", name);
    auto n = getWGDeviceNumber(name);
    // The number indexes uswg_ below, so this range check also keeps the access inside its two
    // slots.
    if (!n || *n < 0 || *n > 1) {
      log::Error("userspace tunnel interface name is invalid, deviceName:{}", name);
      co_return base::Failf("userspace tunnel interface name is invalid, deviceName:{}", name);
    }
    // A device of this name made earlier (whose interface is gone) ends before the new one
    // takes its name and socket.
    std::unique_ptr<UserspaceDevice> old;
    {
      std::unique_lock lock(mu_);
      // Taken out under mu_ but stopped after the lock is gone, because the exit callback locks
      // mu_ as well. The empty slot also tells a restart of the old device that it has been
      // superseded.
      old = std::move(uswg_[*n]);
    }
    if (old) {
      auto stop = [&old] { old->Stop(); };
      co_await base::Blocking(stop);
    }
    const UserspaceOptions uo = options_.userspace;
    auto job = [&name, &uo] { return UserspaceDevice::Create(name, uo); };
    auto dev = co_await base::Blocking(job);
    if (!dev) co_return std::unexpected(dev.error());
    auto ex = co_await boost::asio::this_coro::executor;
    // Bound before the pointer is moved into uswg_. The move changes the owner and not the
    // object's address, so the reference stays valid.
    UserspaceDevice& made = **dev;
    {
      std::unique_lock lock(mu_);
      uswg_[*n] = std::move(*dev);
      // The exit callback has no coroutine of its own to take an executor from, so the one running
      // here is kept for it to start the restart on.
      executor_ = ex;
    }
    // Comes after the slot and the executor are set: a device that ends at once would otherwise
    // find no executor, or be taken for one already replaced.
    watchUserspace(*n, made);
    co_return Status{};
  }
  const std::vector<std::string> add_argv = {"ip", "link", "add", "dev", name, "type", "wireguard"};
  Ran add = co_await run(add_argv);
  if (!add.status) {
    log::Error("service tunnel: failed to add interface {}: {}", name, add.output);
    co_return add.status;
  }
  const std::vector<std::string> mtu_argv = {"ip",  "link", "set", "mtu", std::to_string(kWgMTU),
                                             "dev", name};
  Ran mtu = co_await run(mtu_argv);
  if (!mtu.status) {
    log::Error("service tunnel: failed to set mtu for interface {}: {}", name, mtu.output);
    co_return mtu.status;
  }
  log::Info("service tunnel: created interface {}, output: {}", name, mtu.output);
  co_return Status{};
}

// Registers what happens when a userspace device ends: unless the provider is gone or closed, a
// restart is spawned on the saved executor. Both CreateWg's path and each restore call it, so a
// restored device is watched like the first one.
void ProviderImpl::watchUserspace(int n, UserspaceDevice& device) {
  // A weak pointer, because the provider owns the device and the device keeps the callback; a
  // shared one would form a cycle and neither would be freed.
  std::weak_ptr<ProviderImpl> weak = weak_from_this();
  // Serves purely as an identity to compare with the slot. The device may be destroyed by the time
  // the restart runs, so it must not be dereferenced there.
  const UserspaceDevice* ended = &device;
  device.OnExit([weak, n, ended] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<boost::asio::any_io_executor> ex;
    {
      std::shared_lock lock(self->mu_);
      if (self->closed_) return;
      ex = self->executor_;
    }
    if (!ex) return;
    base::SpawnRecovering(
        *ex, "restart of wg" + std::to_string(n),
        [self, n, ended]() -> Task<void> { co_await self->restartUserspace(n, ended); });
  });
}

// Brings an ended userspace device back, trying until it succeeds, the provider closes or another
// device takes the slot. The pauses grow between tries and also between restarts that follow
// closely on each other, so a device that keeps ending does not spin.
Task<void> ProviderImpl::restartUserspace(int n, const UserspaceDevice* ended) {
  const std::string name = deviceNameOf(n);
  std::chrono::milliseconds pause = options_.userspace_restart_pause;
  {
    std::shared_lock lock(mu_);
    const auto since = base::SteadyNow(options_.clock) - restarted_at_[n];
    // A zero pause means this slot has not been restarted before. If the last pause was 500 ms and
    // the device ended again within the maximum pause, this one starts at 1000 ms; a device that
    // lasted longer goes back to the configured pause.
    if (restart_pause_[n].count() > 0 && since < options_.userspace_restart_max_pause) {
      pause = std::min(restart_pause_[n] * 2, options_.userspace_restart_max_pause);
    }
  }
  for (;;) {
    log::Warn("service tunnel: userspace wireguard device {} ended, restarting it in {} ms", name,
              pause.count());
    // Sleeps before entering the gate, so other calls can go ahead in the meantime and may even
    // replace the device themselves.
    co_await base::Sleep(pause, options_.clock);
    co_await gate_.Enter();
    // Scoped to one pass of the loop: the gate is given up before the next sleep and has to be
    // entered anew, which is why the state is checked again each time.
    Held held{gate_};
    {
      std::shared_lock lock(mu_);
      // Closed, or replaced by a newer device in the meantime: nothing is left to restore.
      if (closed_ || uswg_[n].get() != ended) co_return;
    }
    {
      std::unique_lock lock(mu_);
      // Noted before the try, successful or not, so the next exit of this slot can tell how recent
      // the last restart was and which pause it used.
      restarted_at_[n] = base::SteadyNow(options_.clock);
      restart_pause_[n] = pause;
    }
    auto job = [this, n] { return lockedRestoreUserspace(n); };
    Status st = co_await base::Blocking(job);
    if (st) {
      log::Info("service tunnel: userspace wireguard device {} is back with its peers", name);
      co_return;
    }
    log::Error("service tunnel: failed to restart userspace wireguard device {}: {}", name,
               st.error());
    {
      std::shared_lock lock(mu_);
      // Lets the identity check pass on the next round. The slot is empty if Create failed, but
      // holds the new device if a later step did; with the old pointer the round would see a
      // replaced device and give up.
      ended = uswg_[n].get();  // the failed try's device (none) is the one to replace next
    }
    // Starting from 500 ms with a maximum of 3000 ms, failed tries wait 500, 1000, 2000 and then
    // 3000 ms each time.
    pause = std::min(pause * 2, options_.userspace_restart_max_pause);
  }
}

// Runs on the blocking pool with the gate held.
Status ProviderImpl::lockedRestoreUserspace(int n) {
  // Rebuilds the slot from what the provider remembers: device, keys and peers, address, link
  // state, routes, and for wg1 the connector settings. An error leaves the work done so far in
  // place, and the next try starts over with a new device.
  const std::string name = deviceNameOf(n);
  std::unique_ptr<UserspaceDevice> old;
  {
    std::unique_lock lock(mu_);
    // The old device must be stopped and destroyed before Create runs, since the new one uses the
    // same name. Stopping happens outside mu_.
    old = std::move(uswg_[n]);
  }
  if (old) old->Stop();
  old.reset();
  auto dev = UserspaceDevice::Create(name, options_.userspace);
  if (!dev) return std::unexpected(dev.error());
  UserspaceDevice& made = **dev;
  AccessTierTunnelPtr record;
  DeviceConfig config;
  std::vector<std::string> cidrs;
  {
    std::unique_lock lock(mu_);
    uswg_[n] = std::move(*dev);
    // Copies taken in one locked section, so record, config and ranges belong together and the
    // slow steps below need no lock.
    record = n == 0 ? attc_ : attc_sat_;
    config = n == 0 ? wireguard_config_ : wireguard_config_sat_;
    cidrs = n == 0 ? client_cidrs_ : client_cidrs_sat_;
  }
  watchUserspace(n, made);
  // A device whose side was never configured comes back as it was made: bare.
  if (!record) return {};
  // Every peer the old device carried, at once.
  config.replace_peers = true;
  // The stored config's own peer list is dropped in favour of the side's sent map. side_ is read
  // here without mu_; it is the gate, held by the caller, that keeps it steady.
  config.peers.clear();
  for (const auto& [_, p] : side_[n].sent) config.peers.push_back(p);
  if (auto st = wg_->ConfigureDevice(name, config); !st) {
    log::Error("service tunnel: failed to configure wireguard device: {}", st.error());
    return st;
  }
  // Cleared only after the full replacement succeeded: the device now carries exactly the peers in
  // sent, so nothing about them is left in doubt.
  side_[n].unsure.clear();
  if (auto st = setAddress(name, record->TunnelIPAddress); !st) return st;
  // The link has to be up before the routes are set, because the kernel refuses a route over a
  // device that is down.
  Ran up = runNow({"ip", "link", "set", "dev", name, "up"});
  if (!up.status) {
    log::Error("service tunnel: failed to set interface {} up: {}", name, up.output);
    return up.status;
  }
  for (const std::string& cidr : cidrs) {
    auto net = adjustedPrefixCIDR(cidr);
    // A range that cannot be adjusted is skipped and does not fail the restore; Up treats it the
    // same way but logs a warning.
    if (!net) continue;
    Ran route = runNow({"ip", "route", "replace", *net, "dev", name});
    if (!route.status) {
      log::Error("service tunnel: could not replace route for client CIDR {}: {}: {}", cidr,
                 route.output, route.status.error());
      return route.status;
    }
  }
  if (n == 1) {
    // The mark's rule outlives the device; its table's route went with it.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "route", "replace", "default", "dev", name, "table",
                                   "200"},
          std::vector<std::string>{"sysctl", "-w", "net.ipv4.conf." + name + ".rp_filter=2"}}) {
      // The route in table 200 comes before the sysctl, and the first failure ends the restore so
      // that the caller tries again.
      Ran r = runNow(argv);
      if (!r.status) {
        log::Error("{}: {}", joinWords(argv), r.output);
        return r.status;
      }
    }
  }
  return logDevices();
}

// Deletes just the link. The recorded device name and the tunnel records stay as they are, and a
// failure is both logged and returned.
Task<Status> ProviderImpl::DeleteWg(int index) {
  co_await gate_.Enter();
  Held held{gate_};
  const std::string name = deviceNameOf(index);
  const std::vector<std::string> del_argv = {"ip", "link", "del", name};
  Ran del = co_await run(del_argv);
  if (!del.status) {
    log::Error("service tunnel: failed to delete {}: {}: {}", name, del.output, del.status.error());
  }
  co_return del.status;
}

// Sets the link up, then routes each client range to it, and for wg1 adds the connector rules and
// loosens the reverse path filter. It does not enter the gate. The first failing command ends it
// without undoing the earlier ones.
Task<Status> ProviderImpl::Up(int index) {
  const std::string name = deviceNameOf(index);
  if (index > 1) co_return base::Failf("unsupported wireguard interface {}", name);
  // The job refers to name in the coroutine's frame, which outlives it because the coroutine waits
  // for the job to finish.
  auto job = [this, index, &name]() -> Status {
    Ran up = runNow({"ip", "link", "set", "dev", name, "up"});
    if (!up.status) {
      log::Error("service tunnel: failed to set interface {} up: {}", name, up.output);
      return up.status;
    }
    log::Info("service tunnel: set interface {} up, output: {}", name, up.output);
    std::vector<std::string> cidrs;
    std::string device;
    {
      std::shared_lock lock(mu_);
      // Ranges and device name are copied together and the lock is released before the commands,
      // which may take long.
      cidrs = index == 0 ? client_cidrs_ : client_cidrs_sat_;
      device = index == 0 ? device_name_ : device_name_sat_;
    }
    for (const std::string& cidr : cidrs) {
      auto net = adjustedPrefixCIDR(cidr);
      if (!net) {
        log::Warn("failed to adjust: cidr={}, err={}", cidr, net.error());
        continue;
      }
      // "replace" adds the route or overwrites an existing one, so a second Up does not fail on
      // routes left by the first.
      Ran route = runNow({"ip", "route", "replace", *net, "dev", device});
      if (!route.status) {
        log::Error("service tunnel: could not replace route for client CIDR {}: {}: {}", cidr,
                   route.output, route.status.error());
        return route.status;
      }
    }
    if (index == 1) {
      if (auto st = addConnectorRouteRule(); !st) {
        log::Error("service tunnel: failed to add connector routing rules: {}", st.error());
        return st;
      }
      // Mode 2 is the loose check: a packet passes if its source is reachable over any interface,
      // not just the one it came in on.
      Ran rp = runNow({"sysctl", "-w", "net.ipv4.conf." + device + ".rp_filter=2"});
      if (!rp.status) {
        log::Error("service tunnel: could not set reverse path filter to 2 for {}: {}: {}", device,
                   rp.output, rp.status.error());
        return rp.status;
      }
    }
    return logDevices();
  };
  co_return co_await base::Blocking(job);
}

// Sets the link down and, for wg1, removes the connector rules. It does not enter the gate, so
// DeleteAccessTierTunnelConfig can await it while holding the gate itself.
Task<Status> ProviderImpl::Down(int index) {
  const std::string name = deviceNameOf(index);
  if (index > 1) co_return base::Failf("unsupported wireguard interface {}", name);
  auto job = [this, index, &name]() -> Status {
    Ran down = runNow({"ip", "link", "set", "dev", name, "down"});
    if (!down.status) {
      log::Error("service tunnel: failed to set interface {} down: {}", name, down.output);
      return down.status;
    }
    // Client routes need no command, as the kernel drops routes over a link that goes down. A
    // policy rule is not tied to the link and has to be removed explicitly.
    if (index == 1) {
      if (auto st = delConnectorRouteRule(); !st) {
        log::Error("service tunnel: failed to delete connector routing rules: {}", st.error());
        return st;
      }
    }
    log::Info("service tunnel: set interface {} down, output: {}", name, down.output);
    return {};
  };
  co_return co_await base::Blocking(job);
}

// Carries on after a failed step and reports the failures together: messages "a" and "b" come back
// as the one error "a, b". With none, the status is a success.
Task<Status> ProviderImpl::Close() {
  co_await gate_.Enter();
  Held held{gate_};
  {
    std::unique_lock lock(mu_);
    // Set before the client is closed, so a userspace device that ends from here on is not
    // restarted. A restart already asleep sees the flag once it gets the gate.
    closed_ = true;
  }
  std::vector<std::string> errors;
  if (auto st = wg_->Close(); !st) errors.push_back(st.error().message());
  auto job = [&errors] {
    netfilter::IPTBLer& ipt = netfilter::DefaultIPTBL();
    if (auto st = ipt.FlushChain("nat", "ORWICK_POST"); !st) errors.push_back(st.error().message());
    if (auto st = ipt.DeleteChain("nat", "ORWICK_POST"); !st) {
      errors.push_back(st.error().message());
    }
  };
  co_await base::Blocking(job);
  if (errors.empty()) co_return Status{};
  co_return base::Fail(joinErrors(errors));
}

// --- access-tier configuration ----------------------------------------------------------------

std::optional<std::string> ProviderImpl::AccessTierTunnelRefusal(
    const model::AccessTierTunnelInfo& r) const {
  // The checks change nothing and the first one to fail gives its reason as text; nullopt means
  // the record is acceptable. Port 0 passes.
  if (r.UDPPortNumber < 0 || r.UDPPortNumber > 65535) {
    return fmt::format("udp_port_number {} is not a port", r.UDPPortNumber);
  }
  // The device takes its tunnel address as a host address; a range here would be misread.
  std::string_view address = r.TunnelIPAddress;
  if (address.ends_with("/32")) address.remove_suffix(3);
  if (!isIPv4Address(std::string(address))) {
    return fmt::format("tunnel_ip_address {:?} is not an IPv4 address", r.TunnelIPAddress);
  }
  // An empty range is allowed and means there is none to check; the entries of CIDRs below have no
  // such exception.
  if (!r.ClientCIDRRange.empty() && !isIPv4CIDR(r.ClientCIDRRange)) {
    return fmt::format("client_cidr_range {:?} is not an IPv4 range", r.ClientCIDRRange);
  }
  for (const std::string& c : r.CIDRs) {
    if (!isIPv4CIDR(c)) return fmt::format("cidrs entry {:?} is not an IPv4 range", c);
  }
  // What follows concerns satellites alone, so records of other peer types are accepted here; an
  // unknown type is refused later, in SetAccessTierTunnelConfig.
  if (r.TunnelPeerType != kSatellite) return std::nullopt;
  if (!r.GreIPAddress.empty() && !isIPv4Address(r.GreIPAddress)) {
    return fmt::format("gre_ip_address {:?} is not an IPv4 address", r.GreIPAddress);
  }
  if (!r.GreCIDRRange.empty() && !isIPv4CIDR(r.GreCIDRRange)) {
    return fmt::format("gre_cidr_range {:?} is not an IPv4 range", r.GreCIDRRange);
  }
  // The source translation towards connectors maps onto the access tier's range.
  std::optional<model::AccessTierInfo> tier;
  // Without a handler, or when it knows no such tier, the translation range goes unchecked. It is
  // also looked at only when the tier sets DisableSnat.
  if (handler_) tier = handler_->GetAccessTierInfo(r.AccessTierID);
  if (tier && tier->DisableSnat && !isIPv4CIDR(tier->SrcNATCIDRRange)) {
    return fmt::format("access tier {} src_nat_cidr_range {:?} is not an IPv4 range",
                       r.AccessTierID, tier->SrcNATCIDRRange);
  }
  return std::nullopt;
}

// Validates the record, then applies it on the blocking pool by its peer type. The gate is held to
// the end, the DNS step included, so two configurations cannot mix.
Task<Status> ProviderImpl::SetAccessTierTunnelConfig(const AccessTierTunnelPtr& record) {
  if (!record) co_return base::Fail("empty access tier tunnel config");
  // Refused before the gate is entered, so a bad record neither waits for other work nor leaves a
  // half-changed device.
  if (auto why = AccessTierTunnelRefusal(*record)) co_return base::Fail(*why);
  co_await gate_.Enter();
  Held held{gate_};
  auto job = [this, &record]() -> Status {
    if (record->TunnelPeerType == kSatellite) {
      return lockedSetAccessTierTunnelConfigSatellite(record);
    }
    if (record->TunnelPeerType == kEnduserDevice) {
      return lockedSetAccessTierTunnelConfigEnduserDevice(record);
    }
    return base::Failf("unsupported tunnel peer type {:?}", record->TunnelPeerType);
  };
  Status st = co_await base::Blocking(job);
  // The tunnel DNS server comes last, on the address the device now has.
  // (Only tests build a provider without one.)
  if (st && record->TunnelPeerType == kEnduserDevice && options_.dns) {
    const ConnectorService* connectors = this;
    // Its status replaces the job's, so a DNS failure is returned even though the device has been
    // configured by then.
    st = co_await options_.dns->lockedSetDnsProxy(record.get(), connectors);
  }
  if (st) log::Info("service tunnel: successfully set server config {}", sanitizedTier(*record));
  co_return st;
}

// Adds the address unless the device already has it, so a repeated configuration does not fail on
// the ip tool's complaint about an existing address. It blocks, so it belongs inside a pool job.
Status ProviderImpl::setAddress(const std::string& device, const std::string& wanted) {
  if (device.empty()) return base::Fail("empty device name");
  if (wanted.empty()) return base::Fail("empty address");
  const std::string address = wanted.ends_with("/32") ? wanted : wanted + "/32";
  auto addrs = options_.links->Addresses(device);
  if (!addrs) return std::unexpected(addrs.error());
  log::Info("service tunnel: tunnel device {} has addresses {}", device, base::GoValue(*addrs));
  for (const std::string& a : *addrs) {
    if (a == address) {
      log::Info("service tunnel: device {} already has address {}", device, address);
      return {};
    }
  }
  Ran add = runNow({"ip", "address", "add", address, "dev", device});
  if (!add.status) {
    log::Error("service tunnel: failed to set device {} to address {}: {}: {}", device, address,
               add.output, add.status.error());
  }
  return add.status;
}

// Finds the side by the record's ID, forgets the record and takes that device down. The result of
// Down is discarded, so the call succeeds once a record was found; an ID that matches neither side
// is an error.
Task<Status> ProviderImpl::DeleteAccessTierTunnelConfig(const std::string& id) {
  co_await gate_.Enter();
  Held held{gate_};
  int index = -1;
  {
    std::unique_lock lock(mu_);
    if (attc_ && attc_->ID == id) {
      index = 0;
      // Dropped before the device goes down. With no record, lockedRestoreUserspace brings a
      // restarted device back bare, without its peers or address.
      attc_.reset();
    } else if (attc_sat_ && attc_sat_->ID == id) {
      index = 1;
      attc_sat_.reset();
    }
  }
  if (index < 0) co_return base::Fail("access tier tunnel config not found");
  (void)co_await Down(index);
  co_return Status{};
}

}  // namespace detail

using detail::ProviderImpl;

std::shared_ptr<HostLinks> SystemLinks() { return std::make_shared<SystemHostLinks>(); }

// Builds the provider ready for CreateWg. The client is opened before the iptables steps, so a
// failure there leaves the firewall untouched. On an error the provider is dropped; store and
// handler are passed as plain pointers and stay the caller's to keep alive.
base::Result<std::shared_ptr<Provider>> NewProvider(TunnelPolicyStore* store,
                                                    TunnelHandler* handler, bool ipv6_resolution,
                                                    ProviderOptions options) {
  auto p = std::make_shared<ProviderImpl>(store, handler, ipv6_resolution, std::move(options));
  if (auto st = p->Open(); !st) {
    log::Error("service tunnel: failed to instantiate wireguard client: {}", st.error());
    return std::unexpected(st.error());
  }
  if (auto st = p->Initialise(); !st) {
    log::Error("service tunnel: failed to initialize provider: {}", st.error());
    return std::unexpected(st.error());
  }
  return p;
}

// Removes socket files that userspace devices of a previous run left behind. It does not look
// whether a socket is in use, so call it before the devices are created. A directory that cannot
// be opened is logged and otherwise ignored, as is a file that cannot be deleted.
void USWGDeleteAllAPISock(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    log::Info("Failed to open directory, its fine during initial startup {}", std::strerror(errno));
    return;
  }
  // Names are collected first and deleted after the directory is closed, because readdir makes no
  // promise about entries removed during the walk.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  log::Info("number of files is {}", names.size());
  // Adds the slash only where it is missing, so "/run/x" and "/run/x/" both lead to
  // "/run/x/wg0.sock".
  std::string base_dir = dir.ends_with('/') ? dir : dir + "/";
  for (const std::string& n : names) {
    log::Info("file is {}", n);
    // Only the agent's own devices: other programs' sockets stay.
    if (n != "wg0.sock" && n != "wg1.sock") continue;
    std::string path = base_dir + n;
    if (::unlink(path.c_str()) == 0) {
      log::Info("deleted lingering wireguard API sock file from previous run, file: {}:", path);
    } else {
      log::Error(
          "failed to delete lingering wireguard API sock file from previous run, file: {}, "
          "err: {}",
          path, std::strerror(errno));
    }
  }
}

}  // namespace tollgate::tunnel
