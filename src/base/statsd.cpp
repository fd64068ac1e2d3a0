#include "base/statsd.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include "base/netutil.h"

namespace tollgate::base::statsd {

namespace {

// Real numbers go out in plain decimal with the fewest digits that read back the same.
std::string FloatText(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc{}) return fmt::format("{}", v);
  return std::string(buf, r.ptr);
}

std::string ServiceTag(std::string_view service_id) {
  return fmt::format("service_id:{}", service_id.empty() ? "none" : service_id);
}

// Records without an ID are filed under "none", both when created and when looked up.
std::string_view CounterKey(std::string_view id) { return id.empty() ? "none" : id; }

// Global tags come first, then the caller's.
void AppendTags(std::string& line, const Tags& global_tags, const Tags& tags) {
  if (global_tags.empty() && tags.empty()) return;
  line += "|#";
  bool first = true;
  for (const Tags* list : {&global_tags, &tags}) {
    for (const auto& t : *list) {
      if (!first) line += ',';
      first = false;
      line += t;
    }
  }
}

struct AtomicCounters {
  std::atomic<uint64_t> tx{0};
  std::atomic<uint64_t> rx{0};
};

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using CounterTable =
    std::unordered_map<std::string, std::unique_ptr<AtomicCounters>, KeyHash, std::equal_to<>>;

// One counter table: additions share the lock and add atomically; creation and the hand-over
// are exclusive, so an addition lands either in the table handed over or in the fresh one.
class Counters {
 public:
  explicit Counters(std::string missing) : missing_(std::move(missing)) {}

  void Create(std::string_view id) {
    std::string_view key = CounterKey(id);
    std::unique_lock lock(mu_);
    if (table_.find(key) == table_.end()) {
      table_.emplace(std::string(key), std::make_unique<AtomicCounters>());
    }
  }

  Status Add(std::string_view id, uint64_t bytes, bool tx) {
    std::shared_lock lock(mu_);
    auto it = table_.find(CounterKey(id));
    if (it == table_.end()) return Fail(missing_);
    (tx ? it->second->tx : it->second->rx).fetch_add(bytes, std::memory_order_relaxed);
    return {};
  }

  CountersMap TakeAll() {
    CounterTable old;
    {
      std::unique_lock lock(mu_);
      old.swap(table_);
    }
    CountersMap out;
    for (auto& [key, c] : old) {
      out.emplace(key, ServiceCounters{c->tx.load(), c->rx.load()});
    }
    return out;
  }

 private:
  const std::string missing_;
  std::shared_mutex mu_;
  CounterTable table_;
};

class statsClient;

// Below the datagram size that crosses any link unfragmented.
constexpr size_t kBatchBytes = 1400;

// The thread's open batch: the lines of one client, waiting.
struct Held {
  bool open = false;
  statsClient* client = nullptr;
  std::string lines;
};
thread_local Held held;

class statsClient final : public Client {
 public:
  statsClient(int fd, Tags global_tags) : fd_(fd), global_tags_(std::move(global_tags)) {}
  ~statsClient() override {
    // Lines this thread held for a client that goes have nowhere to go.
    if (held.client == this) {
      held.client = nullptr;
      held.lines.clear();
    }
    (void)Close();
  }

  Status Close() override {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
    return {};
  }

  Status Count(std::string_view name, int64_t value, const Tags& tags, double rate) override {
    return send(name, fmt::format("{}", value), "c", tags, rate);
  }
  Status Incr(std::string_view name, const Tags& tags, double rate) override {
    return Count(name, 1, tags, rate);
  }
  Status Decr(std::string_view name, const Tags& tags, double rate) override {
    return Count(name, -1, tags, rate);
  }
  Status Gauge(std::string_view name, double value, const Tags& tags, double rate) override {
    return send(name, FloatText(value), "g", tags, rate);
  }
  Status Histogram(std::string_view name, double value, const Tags& tags, double rate) override {
    return send(name, FloatText(value), "h", tags, rate);
  }
  Status Distribution(std::string_view name, double value, const Tags& tags, double rate) override {
    return send(name, FloatText(value), "d", tags, rate);
  }
  Status Set(std::string_view name, std::string_view value, const Tags& tags,
             double rate) override {
    return send(name, value, "s", tags, rate);
  }
  Status TimeInMilliseconds(std::string_view name, double ms, const Tags& tags,
                            double rate) override {
    return send(name, FloatText(ms), "ms", tags, rate);
  }
  Status Timing(std::string_view name, std::chrono::nanoseconds value, const Tags& tags,
                double rate) override {
    return TimeInMilliseconds(name, std::chrono::duration<double, std::milli>(value).count(), tags,
                              rate);
  }
  Status SimpleEvent(std::string_view title, std::string_view text) override {
    std::string line = fmt::format("_e{{{},{}}}:{}|{}", title.size(), text.size(), title, text);
    AppendTags(line, global_tags_, {});
    return write(line);
  }
  Status Flush() override { return {}; }  // outside a batch every metric leaves at once

  Status ConnectionsAdd(std::string_view service_id, int64_t) override {
    return Count("orwick.connections", 1, {ServiceTag(service_id)}, 1);
  }
  Status UnauthsAdd(std::string_view service_id, int64_t) override {
    return Count("orwick.unauthorized_attempts", 1, {ServiceTag(service_id)}, 1);
  }
  Status ErrorsAdd(std::string_view service_id, int64_t) override {
    return Count("orwick.errors", 1, {ServiceTag(service_id)}, 1);
  }
  Status ResponseTimeAdd(std::string_view service_id, TimePoint start) override {
    return Histogram("orwick.response_time", secondsSince(start),
                     {fmt::format("service_id:{}", service_id)}, 1);
  }
  Status DecisionTimeAdd(std::string_view service_id, TimePoint start) override {
    return Histogram("orwick.decision_time", secondsSince(start),
                     {fmt::format("service_id:{}", service_id)}, 1);
  }
  Status TunnelClients(std::string_view tunnel, int64_t count) override {
    return Gauge("orwick.clients", static_cast<double>(count), {fmt::format("tunnel:{}", tunnel)},
                 1);
  }

  void CreateServiceStatsIfNotExists(std::string_view id) override { services_.Create(id); }
  Status TxAdd(std::string_view id, uint64_t bytes) override {
    return services_.Add(id, bytes, true);
  }
  Status RxAdd(std::string_view id, uint64_t bytes) override {
    return services_.Add(id, bytes, false);
  }
  CountersMap GetCountersAndReset() override { return services_.TakeAll(); }

  void CreateTunnelStatsIfNotExists(std::string_view tunnel) override { tunnels_.Create(tunnel); }
  Status TunnelTxAdd(std::string_view tunnel, uint64_t bytes) override {
    return tunnels_.Add(tunnel, bytes, true);
  }
  Status TunnelRxAdd(std::string_view tunnel, uint64_t bytes) override {
    return tunnels_.Add(tunnel, bytes, false);
  }
  CountersMap GetTunnelCountersAndReset() override { return tunnels_.TakeAll(); }

 private:
  static double secondsSince(TimePoint start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  Status send(std::string_view name, std::string_view value, std::string_view kind,
              const Tags& tags, double rate) {
    if (rate < 1 && !sampled(rate)) return {};
    return write(FormatMetric(name, value, kind, rate, global_tags_, tags));
  }

  bool sampled(double rate) {
    std::lock_guard lock(rng_mu_);
    return std::uniform_real_distribution<double>(0, 1)(rng_) < rate;
  }

  Status write(const std::string& line) {
    if (fd_.load() < 0) return Fail("statsd client is closed");
    if (!held.open || (held.client != nullptr && held.client != this)) return put(line);
    if (held.client == this && held.lines.size() + 1 + line.size() > kBatchBytes) {
      (void)PutHeld(held);
    }
    if (held.lines.empty()) {
      held.lines = line;
    } else {
      held.lines += '\n';
      held.lines += line;
    }
    held.client = this;
    return {};
  }

 public:
  // Puts out the batch's lines, which this client took.
  static Status PutHeld(Held& h) {
    if (h.client == nullptr) return {};
    Status st = h.client->put(h.lines);
    h.client = nullptr;
    h.lines.clear();
    return st;
  }

 private:
  Status put(const std::string& datagram) {
    int fd = fd_.load();
    if (fd < 0) return Fail("statsd client is closed");
    if (::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      return Failf("write udp: {}", std::strerror(errno));
    }
    return {};
  }

  std::atomic<int> fd_;
  const Tags global_tags_;
  Counters services_{"no stats for service"};
  Counters tunnels_{"no stats for tunnel"};
  std::mutex rng_mu_;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace

Batch::Batch() : outer_(!held.open) { held.open = true; }

Batch::~Batch() {
  if (!outer_) return;
  (void)statsClient::PutHeld(held);
  held.open = false;
}

Status Batch::Send() { return outer_ ? statsClient::PutHeld(held) : Status{}; }

std::string FormatMetric(std::string_view name, std::string_view value, std::string_view kind,
                         double rate, const Tags& global_tags, const Tags& tags) {
  std::string line = fmt::format("{}:{}|{}", name, value, kind);
  if (rate < 1) line += fmt::format("|@{}", FloatText(rate));
  AppendTags(line, global_tags, tags);
  return line;
}

Result<std::shared_ptr<Client>> NewClient(std::string_view address, std::string_view site_name,
                                          std::string_view host_name) {
  if (address.empty()) return Fail("address must be non-empty");
  Tags global_tags;
  if (!site_name.empty()) global_tags.push_back(fmt::format("site_name:{}", site_name));
  if (!host_name.empty()) global_tags.push_back(fmt::format("host_name:{}", host_name));

  auto hp = ExtractHostnamePort(address);
  if (!hp) return Fail(hp.error());
  if (hp->port.empty()) return Failf("address {}: missing port in address", address);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  if (int rc = ::getaddrinfo(host, hp->port.c_str(), &hints, &found); rc != 0) {
    return Failf("lookup {}: {}", address, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  if (::connect(fd, found->ai_addr, found->ai_addrlen) < 0) {
    int err = errno;
    ::close(fd);
    return Failf("dial udp {}: {}", address, std::strerror(err));
  }
  return std::make_shared<statsClient>(fd, std::move(global_tags));
}

}  // namespace tollgate::base::statsd
