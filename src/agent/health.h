// The health endpoint: one JSON reply with a component per subsystem, cached for ten seconds,
// served over plain HTTP on the agent's health port.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/rusage.h"
#include "base/error.h"
#include "base/health.h"
#include "stavik/health.h"

namespace tollgate::agent {

using base::health::Component;
using base::health::Getter;

// The component keys in reply order; the only values the "component" parameter accepts.
inline constexpr std::array<std::string_view, 5> kHealthKeys = {
    "tollgate", "stavik_connection", "service_tunnels", "hosted_services", "system_resources"};

inline constexpr std::chrono::seconds kHealthCacheTTL{10};

// When the process started, on both clocks; fixed when the program is loaded.
struct StartTime {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
};
const StartTime& ProcessStart();

// A time as the agent prints it in reports: "2006-01-02 15:04:05.999999999 -0700 MST" in the
// local zone, then " m=+<seconds since start>" with nine decimals when `since_start` is given.
std::string GoTimeString(std::chrono::system_clock::time_point t,
                         std::optional<std::chrono::nanoseconds> since_start);
// The process start time in that form.
std::string StartTimeText(const StartTime& start = ProcessStart());
// Time since start in the form "1h2m3.5s".
std::string UptimeText(const StartTime& start = ProcessStart());

struct Response {
  // In key order; absent when the slot is unset or its getter answered nothing.
  std::array<std::optional<Component>, kHealthKeys.size()> components;
  std::string body;
  std::map<std::string, std::string> component_json;
  int status_code = 200;
};

// Builds a reply: each set slot asked in key order, 500 when one says exactly "unhealthy".
Response generateResponse(
    const std::array<std::shared_ptr<const Getter>, kHealthKeys.size()>& slots);

class Handler : public stavik::HealthHandler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  enum Slot : size_t { kTollgate, kStavik, kServiceTunnels, kHostedServices, kSystemResources };

  explicit Handler(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // Slots are filled during start-up, before Start.
  void SetGetter(Slot slot, std::shared_ptr<const Getter> getter);
  // The link's component, answered as "stavik_connection". The getter outlives the handler.
  void SetStavikGetter(const stavik::Getter* getter) override;

  struct Answer {
    int status = 200;
    std::string body;
    bool plain_text = false;  // an error text rather than the reply
  };
  // Answers one request for `target` (path and query); any method, any path.
  Answer ServeHTTP(std::string_view target);

  std::shared_ptr<const Response> setCachedResponse();
  std::shared_ptr<const Response> getCachedResponse() const;

  // Logs "starting tollgate health check", listens on every local address at `port` and serves
  // from a task of its own, each connection in its own task. The handler outlives the server.
  base::Status Start(boost::asio::any_io_executor ex, uint16_t port);

 private:
  Answer serve(std::string_view target);

  Clock clock_;
  std::array<std::shared_ptr<const Getter>, kHealthKeys.size()> slots_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Response> cached_;
  std::chrono::steady_clock::time_point expiry_{};
};

// The agent's own component: always "up", with its host name, version, start time, uptime and
// site.
class HealthReport : public Getter {
 public:
  HealthReport(std::string hostname, std::string version, std::string access_tier_name,
               StartTime start = ProcessStart())
      : hostname_(std::move(hostname)),
        version_(std::move(version)),
        access_tier_name_(std::move(access_tier_name)),
        start_(start) {}
  std::optional<Component> Get() const override;

 private:
  std::string hostname_;
  std::string version_;
  std::string access_tier_name_;
  StartTime start_;
};

struct DiskUsage {
  double used_percent = 0;
  double inodes_used_percent = 0;
};
// Space and inodes used on the file system holding `path`.
base::Result<DiskUsage> StatDisk(const std::string& path);

// The host's and the agent's resource use: "down" when "/" is more than 98 percent full of data
// or of inodes.
class SystemResources : public Getter {
 public:
  using DiskQuery = std::function<base::Result<DiskUsage>(const std::string&)>;

  // `monitor` may be null: the agent's own figures are then 0.
  explicit SystemResources(std::unique_ptr<Monitor> monitor, DiskQuery disk = StatDisk);
  std::optional<Component> Get() const override;

 private:
  DiskQuery disk_;
  mutable std::mutex mu_;  // the monitor and the CPU baseline change on every reading
  std::unique_ptr<Monitor> monitor_;
  mutable HostCPUUsage host_cpu_;
};

// The system-resources component with a monitor of this process.
std::shared_ptr<SystemResources> newSystemResources();

}  // namespace tollgate::agent
