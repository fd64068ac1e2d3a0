/*
 * Answers health probes over HTTP with a JSON object built from the state of several components.
 * Start opens the port and spawns the accept loop, each connection runs in its own coroutine, and
 * a request goes through ServeHTTP to serve, which takes the cached response or builds a new one
 * from the getters in the slots. Two getters are defined here as well: one for the process itself,
 * one for CPU, memory, disk and connection figures. The handler must outlive its loops, and the
 * slots must be filled before Start, because they are read without a lock.
 */
#include "agent/health.h"

#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/stacktrace.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/record.h"
#include "base/task.h"

namespace tollgate::agent {
// HealthReport::Get fills this by position, and all the fields are strings, so a changed order
// would still compile but put values under the wrong names.
struct HealthReportInfo {
  std::string hostname;
  std::string version;
  std::string start_time;
  std::string uptime;
  std::string access_tier_name;
};
// A reading that fails leaves its field as initialised here, so a 0 in the report can also mean
// "not measured"; the per-CPU list stays unset instead.
struct SystemResourcesInfo {
  double tollgate_cpu_percent = 0;
  uint64_t tollgate_memory_megabytes = 0;
  std::optional<std::vector<double>> system_cpu_percents;
  double system_memory_used_percent = 0;
  double disk_used_percent = 0;
  double disk_inodes_used_percent = 0;
  int64_t connection_count = 0;
};
}  // namespace tollgate::agent

TOLLGATE_RECORD(tollgate::agent::HealthReportInfo, TOLLGATE_FIELD(hostname, "hostname"),
                TOLLGATE_FIELD(version, "version"), TOLLGATE_FIELD(start_time, "start_time"),
                TOLLGATE_FIELD(uptime, "uptime"),
                TOLLGATE_FIELD(access_tier_name, "access_tier_name"));
TOLLGATE_RECORD(tollgate::agent::SystemResourcesInfo,
                TOLLGATE_FIELD(tollgate_cpu_percent, "tollgate_cpu_percent"),
                TOLLGATE_FIELD(tollgate_memory_megabytes, "tollgate_memory_megabytes"),
                TOLLGATE_FIELD(system_cpu_percents, "system_cpu_percents"),
                TOLLGATE_FIELD(system_memory_used_percent, "system_memory_used_percent"),
                TOLLGATE_FIELD(disk_used_percent, "disk_used_percent"),
                TOLLGATE_FIELD(disk_inodes_used_percent, "disk_inodes_used_percent"),
                TOLLGATE_FIELD(connection_count, "connection_count"));

namespace tollgate::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace log = base::log;
using asio::ip::tcp;
using base::Result;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

// Both clocks are read together at load time: the wall clock gives the date to print, the steady
// one measures elapsed time and is not moved by clock changes.
const StartTime kProcessStart{system_clock::now(), steady_clock::now()};

// Idle keep-alive connections are closed after this long so that probes cannot pile up sockets.
constexpr std::chrono::seconds kIdleTimeout{120};

// One query value, percent-decoded with "+" as a blank; nothing when it is malformed.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two digits must follow the percent sign: "%4" at the end has i + 2 equal to the size and
      // is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For example "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The first value of `key` in the query, as an HTTP server's query parser gives it: pairs
// split on "&", a pair that does not decode (or holds ";") is dropped.
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The last pair must empty the query explicitly: npos + 1 wraps to 0, so substr would return
    // the same text and the loop would never end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // With "a=1;b=2&a=3" the first pair is dropped whole, so "a" yields "3".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = unescapeQuery(pair.substr(0, eq));
    // A key without "=" counts as present with an empty value, which the caller cannot tell from a
    // missing key.
    auto v = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    if (*k == key) return *v;
  }
  return {};
}

std::string lower(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Host memory in use, percent, the way the resource report counts it (buffers and page cache
// are not in use).
Result<double> memoryUsedPercent() {
  std::ifstream in("/proc/meminfo");
  if (!in) return base::Failf("open /proc/meminfo: {}", std::strerror(errno));
  std::map<std::string, uint64_t> kb;
  std::string key;
  uint64_t value = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (fields >> key >> value) {
      // Lines look like "MemTotal: 16384 kB"; the colon goes so that the lookups below can use the
      // bare name.
      if (!key.empty() && key.back() == ':') key.pop_back();
      kb[key] = value;
    }
  }
  // A name the kernel does not list reads as 0 through operator[], so only a missing total is
  // treated as an error.
  uint64_t total = kb["MemTotal"], free = kb["MemFree"], buffers = kb["Buffers"];
  uint64_t cached = kb["Cached"] + kb["SReclaimable"];
  if (total == 0) return base::Fail("no MemTotal in /proc/meminfo");
  // With total 1000, free 200, buffers 100 and cached 300, used is 400, or 40 percent. The
  // comparison keeps the unsigned subtraction from wrapping when the parts add up to more than the
  // total.
  uint64_t used = total >= free + buffers + cached ? total - free - buffers - cached : total - free;
  return static_cast<double>(used) / static_cast<double>(total) * 100;
}

std::string stackText() {
  std::ostringstream s;
  s << boost::stacktrace::stacktrace();
  return s.str();
}

base::Task<void> serveConnection(Handler& handler, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests because a read may already have taken in the start of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    // Set anew for each request; the one deadline covers waiting for the request, reading it and
    // writing its answer.
    stream.expires_after(kIdleTimeout);
    auto [rerr, n] =
        co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // A closed peer, a timeout and a malformed request all end the connection here without an
    // answer.
    if (rerr) break;
    // Runs synchronously, so a slow getter holds up the thread that serves this connection.
    Handler::Answer answer = handler.ServeHTTP(std::string_view(req.target()));
    http::response<http::string_body> res(static_cast<http::status>(answer.status), req.version());
    if (answer.plain_text) {
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set("X-Content-Type-Options", "nosniff");
    }
    res.keep_alive(req.keep_alive());
    res.body() = std::move(answer.body);
    // Has to come after the body is set, since it derives Content-Length from the body's size.
    res.prepare_payload();
    auto [werr, m] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    (void)m;
    if (werr || !res.keep_alive()) break;
  }
  // The error is ignored because the peer may already be gone.
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

base::Task<void> acceptLoop(Handler& handler, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // The acceptor was closed or cancelled, which is the normal way for this loop to end; other
      // errors are logged and retried.
      if (ec == asio::error::operation_aborted) co_return;
      log::Error("health check accept failed: {}", ec.message());
      // Out of descriptors and the like: give the system a moment rather than spin.
      co_await base::Sleep(std::chrono::milliseconds(100));
      continue;
    }
    auto ex = socket.get_executor();
    // The socket moves through the lambda into the coroutine's own parameter, so it lives as long
    // as the connection. The handler is only referenced.
    base::Spawn(ex, "health-connection",
                [&handler, s = std::move(socket)]() mutable -> base::Task<void> {
                  return serveConnection(handler, std::move(s));
                });
  }
}

}  // namespace

const StartTime& ProcessStart() { return kProcessStart; }

// Builds text such as "2024-05-01 12:00:00.5 +0200 CEST m=+1.500000000" in the local zone; the
// "m=" part, seconds since process start, appears only when since_start is given.
std::string GoTimeString(system_clock::time_point t, std::optional<nanoseconds> since_start) {
  int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too, so that frac is never negative: -1 ns gives -1 s and a
  // fraction of 999999999.
  int64_t secs = ns >= 0 ? ns / 1'000'000'000 : (ns - 999'999'999) / 1'000'000'000;
  int64_t frac = ns - secs * 1'000'000'000;
  time_t tt = static_cast<time_t>(secs);
  struct tm local {};
  localtime_r(&tt, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::string out = date;
  if (frac != 0) {
    // Padded to nine digits before the trailing zeros go: 50000000 ns becomes "050000000" and then
    // ".05". The test for zero above guarantees a digit that stops the trimming.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that both divisions work on a positive number: -12600 s prints
  // as "-0330".
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02}{:02} {}", sign, off / 3600, off / 60 % 60,
                     local.tm_zone != nullptr ? local.tm_zone : "UTC");
  if (since_start) {
    int64_t m = since_start->count();
    char msign = m < 0 ? '-' : '+';
    if (m < 0) m = -m;
    out += fmt::format(" m={}{}.{:09}", msign, m / 1'000'000'000, m % 1'000'000'000);
  }
  return out;
}

std::string StartTimeText(const StartTime& start) {
  // The offset is relative to kProcessStart, so the process's own start ends in "m=+0.000000000".
  return GoTimeString(start.wall, start.mono - kProcessStart.mono);
}

std::string UptimeText(const StartTime& start) {
  return base::GoDuration(
      std::chrono::duration_cast<nanoseconds>(steady_clock::now() - start.mono));
}

// --- the reply and its cache -------------------------------------------------------------

Response generateResponse(
    const std::array<std::shared_ptr<const Getter>, kHealthKeys.size()>& slots) {
  // Slots without a getter, and getters that return nothing, are left out. One unhealthy component
  // turns the whole answer into a 500.
  Response r;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    auto c = slots[i]->Get();
    if (!c) continue;
    r.component_json[std::string(kHealthKeys[i])] = c->JSON();
    if (c->Status == base::health::kStatusUnhealthy) r.status_code = 500;
    r.components[i] = std::move(c);
  }
  // "tollgate" is always written (null when absent); the others only when present.
  std::string body = "{\"tollgate\":";
  body += r.components[0] ? r.component_json["tollgate"] : "null";
  // An empty JSON text means the component could not be written. The body then stays empty as a
  // whole, since splicing in nothing would give invalid JSON.
  bool ok = !r.components[0] || !r.component_json["tollgate"].empty();
  for (size_t i = 1; i < kHealthKeys.size() && ok; ++i) {
    if (!r.components[i]) continue;
    const std::string& text = r.component_json[std::string(kHealthKeys[i])];
    if (text.empty()) ok = false;
    body += ",\"";
    body += kHealthKeys[i];
    body += "\":";
    body += text;
  }
  body += '}';
  if (ok) r.body = std::move(body);
  return r;
}

void Handler::SetGetter(Slot slot, std::shared_ptr<const Getter> getter) {
  slots_[slot] = std::move(getter);
}

void Handler::SetStavikGetter(const stavik::Getter* getter) {
  // The link owns its component and outlives the handler's use of it: no ownership taken.
  slots_[kStavik] = std::shared_ptr<const Getter>(std::shared_ptr<const Getter>(), getter);
}

std::shared_ptr<const Response> Handler::setCachedResponse() {
  // Built before the lock is taken, so slow getters do not block readers of the cache. Two
  // requests that miss together may both build one, and the later store wins.
  auto r = std::make_shared<const Response>(generateResponse(slots_));
  std::unique_lock lock(mu_);
  cached_ = r;
  expiry_ = clock_() + kHealthCacheTTL;
  return r;
}

std::shared_ptr<const Response> Handler::getCachedResponse() const {
  std::shared_lock lock(mu_);
  // The moment of expiry already counts as expired. The returned pointer keeps its response alive
  // even if the cache is replaced meanwhile.
  if (cached_ && clock_() < expiry_) return cached_;
  return nullptr;
}

Handler::Answer Handler::serve(std::string_view target) {
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  std::shared_ptr<const Response> r;
  // "/stats" skips the cached response but still stores the fresh one, so later requests on other
  // paths benefit from it.
  if (path != "/stats") r = getCachedResponse();
  if (!r) r = setCachedResponse();

  // Lower-casing the value makes "component=Tollgate" match the key "tollgate".
  std::string component = lower(queryValue(query, "component"));
  bool pretty = lower(queryValue(query, "pretty")) == "true";

  Answer a;
  // The status is that of the whole response, even when a single component is asked for.
  a.status = r->status_code;
  a.body = r->body;
  // A name that matches no key leaves the full body in place, while a known key whose component is
  // absent gives an empty one.
  for (std::string_view key : kHealthKeys) {
    if (component != key) continue;
    auto it = r->component_json.find(component);
    a.body = it == r->component_json.end() ? std::string() : it->second;
  }
  // An empty body is not valid JSON and is passed through as it is.
  if (pretty && nlohmann::json::accept(a.body)) {
    a.body = base::json::Indent(a.body, "", "  ") + "\n";
  }
  return a;
}

Handler::Answer Handler::ServeHTTP(std::string_view target) {
  // Turns an exception from a getter into a plain-text 500, so the connection's coroutine still
  // has an answer to send.
  try {
    return serve(target);
  } catch (...) {
    std::string what = base::PanicText(std::current_exception());
    log::Error("recovered from panic: {}: stack {}", what, stackText());
    return Answer{500, what + "\n", true};
  }
}

// Returns once the port is listening or a step has failed. Each step runs only if the one before
// succeeded, so ec holds the first error that was not recovered from.
base::Status Handler::Start(asio::any_io_executor ex, uint16_t port) {
  log::Info("starting tollgate health check");
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  beast::error_code ec;
  // Every local address: IPv6 with IPv4 mapped, or IPv4 alone on a host without IPv6.
  tcp::endpoint ep(tcp::v6(), port);
  if (acceptor->open(ep.protocol(), ec); !ec) {
    acceptor->set_option(asio::ip::v6_only(false), ec);
  } else {
    ep = tcp::endpoint(tcp::v4(), port);
    acceptor->open(ep.protocol(), ec);
  }
  // Must precede bind to have effect; it lets a restarted agent take the port while old
  // connections linger in TIME_WAIT.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Failf("listen tcp :{}: bind: {}", port, ec.message());
  base::Spawn(ex, "health-server",
              [this, acceptor]() -> base::Task<void> { return acceptLoop(*this, acceptor); });
  return {};
}

// --- the agent's own component and the system resources ------------------------------------

std::optional<Component> HealthReport::Get() const {
  Component c;
  c.Status = base::health::kStatusUp;
  c.Timestamp = base::Time::Now();
  // Uptime is computed here, so a cached answer shows it as of when the response was built.
  HealthReportInfo info{hostname_, version_, StartTimeText(start_), UptimeText(start_),
                        access_tier_name_};
  c.Info.text = base::json::Marshal(info);
  return c;
}

Result<DiskUsage> StatDisk(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0)
    return base::Failf("statfs {}: {}", path, std::strerror(errno));
  DiskUsage d;
  // Space reserved for the superuser counts as neither used nor free.
  double used = static_cast<double>(st.f_blocks - st.f_bfree);
  // With 1000 blocks, 300 free and 250 of those available to ordinary users, used is 700 and the
  // result 700 / 950, about 73.7 percent.
  double avail = static_cast<double>(st.f_bavail);
  if (used + avail > 0) d.used_percent = used / (used + avail) * 100;
  // Some file systems report no inode total; the check avoids dividing by zero.
  if (st.f_files > 0) {
    d.inodes_used_percent =
        static_cast<double>(st.f_files - st.f_ffree) / static_cast<double>(st.f_files) * 100;
  }
  return d;
}

SystemResources::SystemResources(std::unique_ptr<Monitor> monitor, DiskQuery disk)
    : disk_(std::move(disk)), monitor_(std::move(monitor)) {}

std::optional<Component> SystemResources::Get() const {
  // Requests that miss the cache at the same time can arrive here together; the lock lets one
  // report be taken at a time.
  std::lock_guard lock(mu_);
  SystemResourcesInfo info;
  // The monitor may be null, and its figures then stay 0.
  if (monitor_) {
    if (auto u = monitor_->Report(); u) {
      info.tollgate_cpu_percent = u->per_cpu_percent;
      info.tollgate_memory_megabytes = u->heap_mib;
    } else {
      log::Warn("{}", u.error());
    }
    if (auto n = monitor_->ConnCount(); n) {
      info.connection_count = *n;
    } else {
      log::Warn("{}", n.error());
    }
  }
  if (auto cpus = host_cpu_.Percent(); cpus) {
    info.system_cpu_percents = std::move(*cpus);
  } else {
    log::Warn("RUSAGE: error reading CPU usage: {}", cpus.error());
  }
  if (auto mem = memoryUsedPercent(); mem) info.system_memory_used_percent = *mem;
  // The disk reading decides the component's status, so unlike the other readings a failure here
  // drops the whole component.
  auto disk = disk_("/");
  if (!disk) {
    log::Error("{}", disk.error());
    return std::nullopt;
  }
  info.disk_used_percent = disk->used_percent;
  info.disk_inodes_used_percent = disk->inodes_used_percent;

  Component c;
  // Exactly 98 percent still counts as up; either blocks or inodes going above it is enough for
  // down.
  c.Status = disk->used_percent > 98 || disk->inodes_used_percent > 98 ? base::health::kStatusDown
                                                                       : base::health::kStatusUp;
  c.Info.text = base::json::Marshal(info);
  c.Timestamp = base::Time::Now();
  return c;
}

std::shared_ptr<SystemResources> newSystemResources() {
  // Watches this very process and leaves the disk query to the constructor's default.
  return std::make_shared<SystemResources>(Monitor::NewMonitor(::getpid()));
}

}  // namespace tollgate::agent
