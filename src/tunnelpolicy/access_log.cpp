/*
 * Turns conntrack events of tunnel clients into JSON lines and hands them in batches to a rotating
 * file. NewServiceTunnelLogger starts one task that subscribes and then waits for an error or the
 * end; once the subscription stands, it starts a second that does the work. That one filters
 * queued events, looks up the device and collects lines in pending_, written when a batch is full,
 * at a tick and at quit. If subscribing fails, the first task just keeps reading the access tier's
 * address. Closing the quit queue or calling Stop ends either arrangement.
 */
#include "tunnelpolicy/access_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/netutil.h"
#include "base/task.h"

namespace tollgate::tunnelpolicy {

namespace log = base::log;
namespace asio = boost::asio;
using netfilter::ConntrackEvent;

namespace {

// Looked up by the whole value, not bit by bit, so combinations need entries of their own: 446 is
// 256+128+32+16+8+4+2. A sum without an entry, such as 392 (256+128+8), comes out as Unknown(392).
const std::map<uint32_t, const char*>& statusTexts() {
  static const std::map<uint32_t, const char*> texts = {
      {1, "Expected"},
      {2, "SeenReply"},
      {4, "Assured"},
      {8, "Confirmed"},
      {16, "SrcNAT"},
      {32, "DstNAT"},
      {48, "NATMask"},
      {64, "SeqAdjust"},
      {128, "SrcNATDone"},
      {256, "DstNATDone"},
      {384, "NATDoneMask"},
      {512, "Dying"},
      {1024, "FixedTimeout"},
      {2048, "Template"},
      {4096, "Untracked"},
      {8192, "Helper"},
      {16384, "Offload"},
      {408, "Confirmed"},
      {410, "Confirmed with replies seen"},
      {414, "Confirmed with replies and assured"},
      {440, "Connection with both source and destination NAT applied"},
      {442, "NAT connection with reply traffic seen"},
      {446, "Established NAT connection (assured/stable)"},
  };
  return texts;
}

// NAT-ed connections not yet assured: each of them shows up again once it is.
bool skippedStatus(uint32_t s) { return s == 408 || s == 410 || s == 440 || s == 442; }

std::string errnoText(int e) { return std::strerror(e); }

}  // namespace

std::string LogStatusFlag::String() const {
  auto it = statusTexts().find(value);
  return it != statusTexts().end() ? it->second : fmt::format("Unknown({})", value);
}

// The text as a quoted JSON string, so that MarshalLine can insert it as it stands.
std::string LogStatusFlag::MarshalJSON() const { return base::json::Marshal(String()); }

// Strings pass through Marshal for their quotes and escapes, while ports and timestamp go in as
// bare numbers. No newline is added here; processLog does that.
std::string MarshalLine(const stctLog& l) {
  using base::json::Marshal;
  return fmt::format(
      "{{\"protocol\":{},\"email\":{},\"device_serial_number\":{},\"service_tunnel_id\":{},"
      "\"source_ip\":{},\"source_port\":{},\"destination_ip\":{},\"destination_port\":{},"
      "\"timestamp\":{},\"accesstier_name\":{},\"status\":{}}}",
      Marshal(l.Protocol), Marshal(l.Email), Marshal(l.DeviceSerialNumber),
      Marshal(l.ServiceTunnelID), Marshal(l.SourceIP), l.SourcePort, Marshal(l.DestinationIP),
      l.DestinationPort, l.Timestamp, Marshal(l.AccesstierName), l.Status.MarshalJSON());
}

base::Result<std::shared_ptr<base::RotatingFile>> NewServiceTunnelFileLogger(
    const std::string& path, bool rotate_now, int max_megabytes, int max_backups) {
  // The lambda captures nothing, which is what lets it convert to the plain function pointer
  // OpenFailureLine.
  return OpenServiceTunnelFile(path, rotate_now, max_megabytes, max_backups,
                               [](const std::string& path, const std::string& cause) {
                                 log::Error("{}: error in opening log file: {}", cause, path);
                               });
}

base::Result<std::shared_ptr<base::RotatingFile>> OpenServiceTunnelFile(
    const std::string& path, bool rotate_now, int max_megabytes, int max_backups,
    OpenFailureLine open_failed) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path, and then there is no directory to make.
  if (!dir.empty()) {
    if (auto st = base::MkdirAll(dir, 0755); !st) {
      log::Error("failed to create service tunnel logging directory {}: {}", dir, st.error());
      return std::unexpected(st.error());
    }
  }
  // Opened once as a check, so that a bad path is reported here with its cause. O_CREAT also makes
  // a missing file with mode 0640, less the umask. The descriptor is not used further:
  // RotatingFile is given the path.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    // errno is turned into text before the callback runs, whose own calls could overwrite it.
    const std::string cause = errnoText(errno);
    open_failed(path, cause);
    return base::Fail(cause);
  }
  ::close(fd);
  base::RotatingFileOptions o;
  o.path = path;
  o.max_megabytes = max_megabytes;
  o.max_backups = max_backups;
  o.max_age_days = 28;
  auto file = std::make_shared<base::RotatingFile>(std::move(o));
  if (rotate_now) {
    // A failed rotation is only logged; the caller still gets the file object.
    if (auto st = file->Rotate(); !st) log::Error("{}", st.error());
  }
  return file;
}

namespace {

// The two tasks share this object through shared_ptr. events_ brings connections from the
// subscription to batch(), and stop_ brings the end. Nothing is ever sent on stop_: closing it is
// the signal, because a closed queue wakes each of its readers.
class AccessLogger : public ServiceTunnelCTLogger,
                     public std::enable_shared_from_this<AccessLogger> {
 public:
  // quit and access_tier_ip are used without a null check, so both must be set and must outlive
  // the tasks.
  explicit AccessLogger(ServiceTunnelLoggerOptions o) : o_(std::move(o)) {}
  void Stop() override { stop_.Close(); }
  // Two is the full count: subscribe() and batch() add one each, or keepTakingAddresses() adds
  // both when there is no batching task.
  bool Ended() const { return ended_.load() == 2; }

  base::Task<void> subscribe(asio::any_io_executor ex) {
    auto conn = o_.dial(ex);
    if (!conn) {
      log::Error("service tunnel access logger connection err: {}", conn.error());
      co_await keepTakingAddresses();
      co_return;
    }
    auto sub = std::move(*conn);
    log::Info("service tunnel access logger connected");
    // Shared by the failed setups and the normal end: closing events_ tells batch() that no more
    // will come, closing sub gives up the subscription.
    auto leave = [&] {
      log::Info("exiting service tunnel access logger, defer being called");
      events_->Close();
      sub->Close();
    };
    // Only connections from the tunnel range are logged: the kernel keeps the rest, most of a
    // busy host's, from being copied here at all. Without the filter, they are sorted out here.
    if (auto range = base::ParseAddressRange(o_.cidr)) (void)sub->FilterOrigSource(*range);
    // Comes after the filter, so that events outside the range do not get in before it applies.
    if (auto st = sub->Listen(events_); !st) {
      log::Error("error while listening service tunnel access logger {}", st.error());
      leave();
      co_await keepTakingAddresses();
      co_return;
    }
    // With this option a netlink socket does not report ENOBUFS when its receive buffer overruns
    // on a busy host; events can be lost, but reading goes on.
    if (auto st = sub->SetNoENOBUFS(); !st) {
      log::Error("error while setting service tunnel access logger option netlink.NoENOBUFS, "
                 "error: {}",
                 st.error());
      leave();
      co_await keepTakingAddresses();
      co_return;
    }
    // Started only after the steps that can fail, because batch() and keepTakingAddresses() must
    // not both read the address queue. The closure's own shared_ptr keeps the logger alive for the
    // task.
    base::Spawn(ex, "service tunnel access log batching",
                [self = shared_from_this()]() -> base::Task<void> { co_await self->batch(); });
    base::RecvCase<bool> quit(*o_.quit);
    base::RecvCase<base::Error> error(sub->Errors());
    base::RecvCase<bool> stop(stop_);
    size_t fired = co_await base::Select(quit, error, stop);
    // If this case fires without a value, the error queue was closed; that ends the logger too,
    // only without a warning.
    if (fired == 1 && error.value) {
      log::Warn("error from service tunnel access logger {}", *error.value);
    } else if (fired == 0) {
      log::Warn("closing service tunnel access logger");
    }
    // A value on the quit queue reaches one reader only: the batching task hears this instead.
    stop_.Close();
    leave();
    ended_.fetch_add(1);
  }

 private:
  // Without a subscription the logger still takes the access tier's address, so that whoever
  // hands it over is never held up, until it is told to quit.
  base::Task<void> keepTakingAddresses() {
    // batch() does not run in this case, so both counts of ended_ are made here: one now, the
    // other after quit, which keeps Ended() false while addresses are still being taken.
    events_->Close();
    ended_.fetch_add(1);
    base::Queue<std::string> never;
    base::Queue<std::string>* at_ip = o_.access_tier_ip;
    for (;;) {
      base::RecvCase<bool> quit(*o_.quit);
      base::RecvCase<bool> stop(stop_);
      base::RecvCase<std::string> ip(*at_ip);
      size_t fired = co_await base::Select(quit, stop, ip);
      if (fired != 2) break;
      // A closed queue is ready at once on every round and would spin the loop, so it is swapped
      // for one that is never written.
      if (!ip.value) at_ip = &never;
    }
    o_.access_tier_ip->Close();
    ended_.fetch_add(1);
  }

  base::Task<void> batch() {
    log::Info("waiting for new service tunnel access log event....");
    base::Queue<std::string> never;
    netfilter::ConntrackEvents no_events;
    base::Queue<std::string>* at_ip = o_.access_tier_ip;
    netfilter::ConntrackEvents* events = events_.get();
    // An absolute deadline, so that events, each of which starts a new wait, cannot push the tick
    // back. With a tick of 10s and events at 3s and 7s, the waits are set to 10s, 7s and 3s.
    auto next_tick = base::SteadyNow(o_.clock) + o_.tick;
    for (;;) {
      base::RecvCase<bool> quit(*o_.quit);
      base::RecvCase<bool> stop(stop_);
      base::After tick(next_tick - base::SteadyNow(o_.clock), o_.clock);
      base::RecvCase<std::string> ip(*at_ip);
      base::RecvCase<ConntrackEvent> ev(*events);
      size_t fired = co_await base::Select(quit, stop, tick, ip, ev);
      if (fired == 0 || fired == 1) {
        log::Info("processing pending service tunnel access logs from quit call");
        processLog();
        break;
      }
      if (fired == 2) {
        // Advanced from the old deadline and not from the present, so a tick handled late does not
        // shift the later ones.
        next_tick += o_.tick;
        if (!pending_.empty()) {
          log::Info("processing service tunnel access log from time tick {}", pending_.size());
          processLog();
        }
      } else if (fired == 3) {
        if (!ip.value) {
          at_ip = &never;
          continue;
        }
        log::Info("service tunnel access logger received accesstier tunnel ip address: {}",
                  *ip.value);
        access_tier_ip_ = *ip.value;
      } else if (fired == 4) {
        if (!ev.value) {
          // subscribe() closes events_ on its way out. The loop goes on with an empty queue until
          // stop_ or quit ends it, so pending lines are still written.
          events = &no_events;
          continue;
        }
        handle(*ev.value);
        // A write caused by the size leaves next_tick alone, so the lines that follow may wait
        // less than a full tick.
        if (pending_.size() >= o_.batch_size) {
          log::Info("processing service tunnel access log from batch {}", pending_.size());
          processLog();
        }
      }
    }
    // Nobody reads addresses after this, so the queue is closed rather than leaving a sender to
    // wait for a reader.
    o_.access_tier_ip->Close();
    events_->Close();
    ended_.fetch_add(1);
  }

  bool isValidEvent(const ConntrackEvent& ev) const {
    if (!ev.flow) return false;
    const auto& f = *ev.flow;
    // reply.dst may be missing: handle() then writes an empty source address.
    if (!f.orig.src || !f.reply.src || !f.orig.dst) return false;
    // Compared as text. Until an address has arrived access_tier_ip_ is empty and matches nothing,
    // so connections to the access tier itself are logged up to then.
    if (f.orig.dst->to_string() == access_tier_ip_) return false;
    if (skippedStatus(f.status)) return false;
    // The range has to carry a prefix length: with a bare address or an empty cidr nothing passes.
    return base::IPMatchCIDR(f.orig.src->to_string(), o_.cidr) && o_.cidr.find('/') != std::string::npos;
  }

  void handle(const ConntrackEvent& ev) {
    if (!isValidEvent(ev)) return;
    const auto& f = *ev.flow;
    const std::string src = f.orig.src->to_string();
    // Looked up by the address the client has inside the tunnel, before any translation. Without a
    // directory each device counts as unknown.
    DeviceRecord device = o_.devices != nullptr ? o_.devices->GetByIpAddress(src) : nullptr;
    if (!device) {
      log::Warn("unable to find enduser tunnel config for source address {}", src);
      return;
    }
    stctLog l;
    l.Protocol = netfilter::protoLookup(f.orig.proto);
    l.Email = device->Email;
    l.DeviceSerialNumber = device->SerialNumber;
    l.ServiceTunnelID = device->ServiceTunnelID;
    l.SourceIP = f.reply.dst ? f.reply.dst->to_string() : "";
    l.SourcePort = f.reply.dst_port;
    l.DestinationIP = f.orig.dst->to_string();
    l.DestinationPort = f.orig.dst_port;
    // The time of handling, in nanoseconds since the epoch.
    l.Timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      o_.wall().time_since_epoch())
                      .count();
    l.AccesstierName = o_.access_tier_name;
    l.Status.value = f.status;
    log::Debug("service tunnel access log: got new event : {}", MarshalLine(l));
    pending_.push_back(std::move(l));
  }

  void processLog() {
    if (pending_.empty()) {
      log::Debug("no service tunnel log to process");
      return;
    }
    std::string out;
    // The whole batch becomes one Write. pending_ is emptied before it, so lines of a failed write
    // are not tried again.
    for (const auto& l : pending_) out += MarshalLine(l) + "\n";
    pending_.clear();
    // Write errors are the rotating file's to report.
    if (o_.writer) (void)o_.writer->Write(out);
  }

  ServiceTunnelLoggerOptions o_;
  base::Queue<bool> stop_{1};
  std::shared_ptr<netfilter::ConntrackEvents> events_ =
      std::make_shared<netfilter::ConntrackEvents>(netfilter::kConntrackEventCapacity);
  std::string access_tier_ip_;
  std::vector<stctLog> pending_;
  std::atomic<int> ended_{0};
};

}  // namespace

std::shared_ptr<ServiceTunnelCTLogger> NewServiceTunnelLogger(asio::any_io_executor ex,
                                                              ServiceTunnelLoggerOptions options) {
  auto logger = std::make_shared<AccessLogger>(std::move(options));
  // The closure's copy of the pointer lets the task run on when the caller drops the result.
  base::Spawn(ex, "service tunnel access logger",
              [logger, ex]() -> base::Task<void> { co_await logger->subscribe(ex); });
  return logger;
}

bool ServiceTunnelLoggerEnded(const ServiceTunnelCTLogger& logger) {
  // The cast is unchecked, so the logger must be one that NewServiceTunnelLogger made.
  return static_cast<const AccessLogger&>(logger).Ended();
}

}  // namespace tollgate::tunnelpolicy
