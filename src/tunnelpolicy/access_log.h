// The service tunnel access log: one JSON line per new or updated kernel connection of a tunnel
// client, written in batches to service_tunnel_accesses.log.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/rotating_file.h"
#include "netfilter/conntrack.h"
#include "tunnelpolicy/directory.h"

namespace tollgate::tunnelpolicy {

// A connection's status bit set as the log writes it.
struct LogStatusFlag {
  uint32_t value = 0;
  std::string String() const;
  std::string MarshalJSON() const;
};

// One line of the log.
struct stctLog {
  std::string Protocol;
  std::string Email;
  std::string DeviceSerialNumber;
  std::string ServiceTunnelID;
  std::string SourceIP;
  uint16_t SourcePort = 0;
  std::string DestinationIP;
  uint16_t DestinationPort = 0;
  int64_t Timestamp = 0;
  std::string AccesstierName;
  LogStatusFlag Status;
};
// The JSON object, keys in the order above.
std::string MarshalLine(const stctLog& line);

// The rotating file the lines go to; rotated once at once when `rotate_now`, so that each start
// begins a fresh file and keeps the previous one.
base::Result<std::shared_ptr<base::RotatingFile>> NewServiceTunnelFileLogger(
    const std::string& path, bool rotate_now, int max_megabytes, int max_backups);
// The same for any tunnel log, which says in its own words that its file cannot be opened.
using OpenFailureLine = void (*)(const std::string& path, const std::string& cause);
base::Result<std::shared_ptr<base::RotatingFile>> OpenServiceTunnelFile(
    const std::string& path, bool rotate_now, int max_megabytes, int max_backups,
    OpenFailureLine open_failed);

class ServiceTunnelCTLogger {
 public:
  virtual ~ServiceTunnelCTLogger() = default;
  virtual void Stop() = 0;
};

struct ServiceTunnelLoggerOptions {
  std::shared_ptr<base::ByteWriter> writer;
  std::string access_tier_name;
  base::Queue<std::string>* access_tier_ip = nullptr;  // read by this logger alone
  base::Queue<bool>* quit = nullptr;
  std::chrono::steady_clock::duration tick = std::chrono::seconds(10);
  size_t batch_size = 100;
  std::string cidr;  // the end-user tunnel range
  const DeviceDirectory* devices = nullptr;
  netfilter::ConntrackDialer dial = netfilter::DialConntrack;
  base::ManualClock* clock = nullptr;
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
};

// Starts the subscription task on `ex`; never fails.
std::shared_ptr<ServiceTunnelCTLogger> NewServiceTunnelLogger(boost::asio::any_io_executor ex,
                                                              ServiceTunnelLoggerOptions options);
// Lets a test see when a logger has ended (both of its tasks).
bool ServiceTunnelLoggerEnded(const ServiceTunnelCTLogger& logger);

}  // namespace tollgate::tunnelpolicy
