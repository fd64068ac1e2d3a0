#include "base/statsd.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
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

// The lines one thread wrote for one client, waiting to leave together. The writing thread and
// whoever flushes share it under `mu`, and every send happens under it, so a thread's lines
// leave in the order it wrote them and nothing goes out through a descriptor that was closed.
struct Buffer {
  explicit Buffer(int fd) : fd(fd) {}

  // Appends `piece` (one line or a batch's lines, never split), first putting out what waits
  // when the piece would not fit behind it. False once the client is closed.
  bool Add(std::string_view piece) {
    std::lock_guard lock(mu);
    if (closed) return false;
    if (!lines.empty() && lines.size() + 1 + piece.size() > kBatchBytes) putLocked();
    if (!lines.empty()) lines += '\n';
    lines += piece;
    // A line over the bound on its own cannot wait for company.
    if (lines.size() >= kBatchBytes) putLocked();
    return true;
  }

  void Put() {
    std::lock_guard lock(mu);
    putLocked();
  }

  // Puts out what waits, then lets nothing more through.
  void Close() {
    {
      std::lock_guard lock(mu);
      putLocked();
      closed = true;
    }
    gone.store(true, std::memory_order_release);
  }

  std::mutex mu;
  const int fd;
  std::string lines;    // guarded by mu
  bool closed = false;  // guarded by mu
  // Read without the lock: thread caches drop the buffers of closed clients, the client's
  // flusher drops those of threads that ended (having put out their lines first).
  std::atomic<bool> gone{false};
  std::atomic<bool> ended{false};

 private:
  void putLocked() {
    if (lines.empty()) return;
    // Best effort: a datagram the socket refuses is dropped, and nobody is left to tell.
    if (!closed) (void)::send(fd, lines.data(), lines.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    lines.clear();
  }
};

// A thread's buffers, one per client it wrote to, found by the client's serial: serials are
// never reused, so a buffer of a client that went can never be taken for a new client's.
struct Slot {
  uint64_t serial;
  std::shared_ptr<Buffer> buffer;
};
struct ThreadBuffers {
  std::vector<Slot> slots;
  ~ThreadBuffers() {
    for (auto& s : slots) {
      s.buffer->Put();
      s.buffer->ended.store(true, std::memory_order_release);
    }
  }
};
thread_local ThreadBuffers thread_buffers;

std::atomic<uint64_t> next_serial{1};

// The thread's open batch: the lines of one client, waiting to join that client's buffer as
// one piece.
struct Held {
  bool open = false;
  uint64_t serial = 0;  // 0 while no client took the batch
  std::shared_ptr<Buffer> to;
  std::string lines;
};
thread_local Held held;

// Hands the batch's lines to the buffer of the client that took them.
Status HandOver(Held& h) {
  if (h.to == nullptr) return {};
  bool ok = h.to->Add(h.lines);
  h.serial = 0;
  h.to.reset();
  h.lines.clear();
  if (!ok) return Fail("statsd client is closed");
  return {};
}

class statsClient final : public Client {
 public:
  statsClient(int fd, Tags global_tags, std::chrono::milliseconds flush_every)
      : fd_(fd),
        global_tags_(std::move(global_tags)),
        serial_(next_serial.fetch_add(1)),
        flush_every_(flush_every) {
    flusher_ = std::thread([this] { flushEvery(); });
  }
  ~statsClient() override {
    {
      std::lock_guard lock(stop_mu_);
      stop_ = true;
    }
    stop_cv_.notify_one();
    flusher_.join();
    (void)Close();
  }

  Status Close() override {
    std::vector<std::shared_ptr<Buffer>> all;
    {
      std::lock_guard lock(buffers_mu_);
      if (closed_.exchange(true)) return {};
      all.swap(buffers_);
    }
    for (auto& b : all) b->Close();
    // Every buffer is closed under its lock, so no send can be using the descriptor any more.
    ::close(fd_);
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
  Status Flush() override {
    putAll();
    return {};
  }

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

  static bool sampled(double rate) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0, 1)(rng) < rate;
  }

  Status write(std::string_view line) {
    if (closed_.load(std::memory_order_acquire)) return Fail("statsd client is closed");
    if (held.open && (held.serial == 0 || held.serial == serial_)) return hold(line);
    if (!buffer()->Add(line)) return Fail("statsd client is closed");
    return {};
  }

  Status hold(std::string_view line) {
    if (held.serial == serial_ && held.lines.size() + 1 + line.size() > kBatchBytes) {
      (void)HandOver(held);
    }
    if (held.serial == 0) {
      held.serial = serial_;
      held.to = buffer();
    }
    if (!held.lines.empty()) held.lines += '\n';
    held.lines += line;
    return {};
  }

  // This thread's buffer for this client, made and registered on the thread's first write.
  const std::shared_ptr<Buffer>& buffer() {
    auto& slots = thread_buffers.slots;
    for (auto& s : slots) {
      if (s.serial == serial_) return s.buffer;
    }
    std::erase_if(slots,
                  [](const Slot& s) { return s.buffer->gone.load(std::memory_order_acquire); });
    auto b = std::make_shared<Buffer>(fd_);
    {
      std::lock_guard lock(buffers_mu_);
      if (closed_.load()) {
        b->Close();
      } else {
        buffers_.push_back(b);
      }
    }
    slots.push_back({serial_, std::move(b)});
    return slots.back().buffer;
  }

  void putAll() {
    std::vector<std::shared_ptr<Buffer>> all;
    {
      std::lock_guard lock(buffers_mu_);
      all = buffers_;
    }
    bool ended = false;
    for (auto& b : all) {
      b->Put();
      ended = ended || b->ended.load(std::memory_order_acquire);
    }
    if (!ended) return;
    // An ended thread put out its own lines on the way out and writes no more.
    std::lock_guard lock(buffers_mu_);
    std::erase_if(buffers_, [](const std::shared_ptr<Buffer>& b) {
      return b->ended.load(std::memory_order_acquire);
    });
  }

  void flushEvery() {
    std::unique_lock lock(stop_mu_);
    while (!stop_cv_.wait_for(lock, flush_every_, [this] { return stop_; })) {
      lock.unlock();
      putAll();
      lock.lock();
    }
  }

  const int fd_;
  const Tags global_tags_;
  const uint64_t serial_;
  const std::chrono::milliseconds flush_every_;
  Counters services_{"no stats for service"};
  Counters tunnels_{"no stats for tunnel"};

  std::mutex buffers_mu_;
  std::vector<std::shared_ptr<Buffer>> buffers_;  // guarded by buffers_mu_
  std::atomic<bool> closed_{false};

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;  // guarded by stop_mu_
  std::thread flusher_;
};

}  // namespace

Batch::Batch() : outer_(!held.open) { held.open = true; }

Batch::~Batch() {
  if (!outer_) return;
  (void)HandOver(held);
  held.open = false;
}

Status Batch::Send() { return outer_ ? HandOver(held) : Status{}; }

std::string FormatMetric(std::string_view name, std::string_view value, std::string_view kind,
                         double rate, const Tags& global_tags, const Tags& tags) {
  std::string line = fmt::format("{}:{}|{}", name, value, kind);
  if (rate < 1) line += fmt::format("|@{}", FloatText(rate));
  AppendTags(line, global_tags, tags);
  return line;
}

Result<std::shared_ptr<Client>> NewClient(std::string_view address, std::string_view site_name,
                                          std::string_view host_name,
                                          std::chrono::milliseconds flush_every) {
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
  return std::make_shared<statsClient>(fd, std::move(global_tags), flush_every);
}

}  // namespace tollgate::base::statsd
