// The periodic reports to Stavik: per registered service, what the agent intercepts and why;
// the agent's whole packet-filter state as an event of its own container; and, once, the
// service tunnel's mode as a label of that container. All of them only queue messages on the
// link's general send queue and never wait for an answer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/queue.h"
#include "base/record.h"
#include "base/task.h"
#include "model/messages.h"
#include "model/send_queues.h"
#include "model/service.h"
#include "model/service_handling.h"
#include "stavik/security_deps.h"

namespace tollgate::agent {

using SysTime = std::chrono::system_clock::time_point;
using WallClock = std::function<SysTime()>;

inline SysTime SystemNow() { return std::chrono::system_clock::now(); }

inline constexpr std::string_view kTunnelModeLabel = "com.vorevivov.hosttag.tunnel";
inline constexpr int kServiceHandlingPerMessage = 10;

// The service handling map and its records live with the shared contracts: the registered-service
// handling and the interception pass fill it.
using model::ServiceHandlingInfo;
using model::ServiceHandlingMap;
using model::ServiceHandlingRecords;
using model::ServiceHandlingSource;

// The service tunnel's provider as the tunnel-mode label reads it.
class TunnelModeProvider {
 public:
  virtual ~TunnelModeProvider() = default;
  // The tunnel mode text; empty while unknown.
  virtual std::string TunnelMode() const = 0;
};

// Every period of the reports; the defaults are the production values.
struct ReportPeriods {
  std::chrono::steady_clock::duration service_handling_pass = std::chrono::seconds(37);
  // A pass is full (every record resent) when the last full pass is longer ago than this.
  std::chrono::system_clock::duration full_pass_after = std::chrono::hours(16);
  std::chrono::steady_clock::duration iptables_first = std::chrono::seconds(600);
  std::chrono::steady_clock::duration iptables_every = std::chrono::seconds(7200);
  std::chrono::milliseconds iptables_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration label_try_pause = std::chrono::seconds(10);
  int label_tries = 6;
};

// What the reports reach outside.
struct ReportDeps {
  // The link's general send queue (StavikMsgQueue); sends wait for room.
  base::Queue<model::MessagePtr>* msg_queue = nullptr;
  // The container directory: the agent's own container ID and its record.
  const model::ContainerDirectory* containers = nullptr;
  // The host name of the directory's host information (the host identity).
  std::function<base::Result<std::string>()> host_name;
  // Merges labels into a container's record under the record's lock (AddLabels); unset: the
  // label travels only in the report.
  std::function<void(const std::string& container_id,
                     const std::map<std::string, std::string>& labels)>
      add_labels;
  // Runs iptables-save; null: the process-wide runner.
  std::shared_ptr<base::Runner> runner;
  WallClock clock = SystemNow;
  ReportPeriods periods;
  // What the periods are timed by; null: the steady clock.
  base::ManualClock* timers = nullptr;
};

// The reporter's passes, open to tests; serviceHandlingReporter runs one every period.
class ServiceHandlingReporter {
 public:
  ServiceHandlingReporter(const ServiceHandlingSource& map, ReportDeps deps)
      : map_(map), deps_(std::move(deps)) {}

  // One pass: full after the full-pass period (and the first time), else only the records
  // changed since the last pass that sent everything it took.
  base::Task<void> Pass();

 private:
  const ServiceHandlingSource& map_;
  ReportDeps deps_;
  std::optional<SysTime> last_full_;
  std::optional<SysTime> since_;
};

// Never returns.
base::Task<void> serviceHandlingReporter(const ServiceHandlingSource& map, ReportDeps deps);

// Never returns; start it with base::Spawn so that a panic ends the process.
base::Task<void> ReportIpTables(ReportDeps deps);

// One packet-filter report of the agent's own container; nothing when that container is not
// known yet.
base::Task<void> sendIpTableReport(const ReportDeps& deps);

// Labels the agent's own container with the tunnel mode and reports it; without a provider
// there is nothing to label and it returns at once. Gives up after the last try.
base::Task<void> updateTollgateLabelWireguardMode(const TunnelModeProvider* provider,
                                                  ReportDeps deps);

}  // namespace tollgate::agent
