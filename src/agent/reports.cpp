/*
 * Builds the agent's reports and queues them as messages, each loop sleeping on the injected
 * timers and reading wall time from the injected clock. The service handling reporter keeps two
 * times between passes, one deciding when everything is resent and one marking where the next
 * incremental pass starts. The packet-filter report runs a command and wraps its output in an
 * event for the agent's own container. The label task retries until mode, container ID and record
 * are all known, sends once and ends.
 */
#include "agent/reports.h"

#include <mutex>

#include "base/blocking.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"

namespace tollgate::agent {

namespace log = base::log;

base::Task<void> ServiceHandlingReporter::Pass() {
  const SysTime start = deps_.clock();
  const bool full = !last_full_ || start - *last_full_ > deps_.periods.full_pass_after;
  // Without a start time the look-up below falls back to the clock's epoch, which selects every
  // record.
  if (full) since_.reset();

  ServiceHandlingRecords work = map_.NewerThan(since_.value_or(SysTime{}));
  log::Info("dump type={}, number of service handling records={}", full ? "full" : "incremental",
            work.size());

  if (!work.empty()) {
    // Starting from a failure means an unset host_name takes the same path as one that fails.
    base::Result<std::string> host = base::Fail("no host information");
    if (deps_.host_name) host = deps_.host_name();
    if (!host) {
      log::Warn("{}", host.error());
    } else {
      while (!work.empty()) {
        ServiceHandlingRecords group;
        for (auto it = work.begin();
             it != work.end() && group.size() < static_cast<size_t>(kServiceHandlingPerMessage);) {
          // The iterator steps on before its node leaves the map, so it stays valid, and the
          // record moves without a copy. With 25 records the groups hold 10, 10 and 5.
          group.insert(work.extract(it++));
        }
        auto body = std::make_shared<model::TollgateServiceHandlingInfo>();
        body->Hostname = *host;
        body->Report = base::json::MarshalIndent(group, "", "  ");
        auto m = model::NewMessage(model::msgtype::kTollgateServiceHandlingInfo);
        m->TollgateServiceHandlingInfo = std::move(body);
        co_await deps_.msg_queue->Send(std::move(m));
      }
      // The time taken before the records were read is stored, not the present one, so a record
      // changed while the sends waited is picked up next time. An empty pass or a missing host
      // name leaves the mark where it was.
      since_ = start;
    }
  }
  // Set even when the host name failed; the next pass is then incremental, but since_ is still
  // empty, so it takes every record anyway.
  if (full) last_full_ = start;
}

base::Task<void> serviceHandlingReporter(const ServiceHandlingSource& map, ReportDeps deps) {
  // Both values are read out first because deps is moved into the reporter below.
  const auto period = deps.periods.service_handling_pass;
  base::ManualClock* const timers = deps.timers;
  ServiceHandlingReporter reporter(map, std::move(deps));
  for (;;) {
    co_await base::Sleep(period, timers);
    co_await reporter.Pass();
  }
}

base::Task<void> sendIpTableReport(const ReportDeps& deps) {
  if (deps.containers == nullptr) co_return;
  const std::string own_id = deps.containers->OwnContainerID();
  if (own_id.empty()) co_return;
  std::optional<model::ContainerEventsInfo> own = deps.containers->ContainerByID(own_id);
  if (!own) co_return;

  std::shared_ptr<base::Runner> runner = deps.runner ? deps.runner : base::DefaultRunner();
  const base::Command cmd({"iptables-save", "-c"}, deps.periods.iptables_timeout);
  auto out = co_await base::Blocking([&] { return runner->Run(cmd); });
  // The timeout is tested before the exit code: once out holds an error the next check is skipped,
  // so a killed command is reported as timed out and not by its exit status.
  if (out && out->timed_out) out = base::Fail(base::TimeoutError(cmd));
  if (out && out->exit_code != 0) out = base::Failf("exit status {}", out->exit_code);
  if (!out) {
    log::Error("failed to get tollgate iptables {}", out.error());
    co_return;
  }

  auto event = std::make_shared<model::ContainerEventsInfo>();
  event->ContainerID = own_id;
  event->ContainerName = own->ContainerName;
  event->Hostname = own->Hostname;
  event->Labels = own->Labels;
  event->ContainerIPs = own->ContainerIPs;
  event->Action = "IPTABLE";
  event->Timestamp = base::Time::FromSystem(deps.clock());
  event->IpTables = std::move(out->output);
  auto m = model::NewMessage(model::msgtype::kContainerEventsInfo);
  m->ContainerEventsInfo = std::move(event);
  co_await deps.msg_queue->Send(std::move(m));
}

base::Task<void> ReportIpTables(ReportDeps deps) {
  co_await base::Sleep(deps.periods.iptables_first, deps.timers);
  for (;;) {
    co_await sendIpTableReport(deps);
    co_await base::Sleep(deps.periods.iptables_every, deps.timers);
  }
}

base::Task<void> updateTollgateLabelWireguardMode(const TunnelModeProvider* provider,
                                                  ReportDeps deps) {
  if (provider == nullptr) co_return;
  const int tries = deps.periods.label_tries;
  for (int i = 1; i <= tries; ++i) {
    // The pause comes before each try, the first included, so the defaults of 6 tries and 10
    // seconds give up after about 60 seconds.
    co_await base::Sleep(deps.periods.label_try_pause, deps.timers);
    std::string mode = provider->TunnelMode();
    if (mode.empty()) {
      log::Info("empty tunnel mode, try {} of {}", i, tries);
      continue;
    }
    // A missing directory reads as an empty ID, which keeps the dereference further down behind
    // this check.
    std::string own_id = deps.containers ? deps.containers->OwnContainerID() : std::string();
    if (own_id.empty()) {
      log::Info("empty tollgate container ID, try {} of {}", i, tries);
      continue;
    }
    std::optional<model::ContainerEventsInfo> own = deps.containers->ContainerByID(own_id);
    if (!own) {
      log::Info("no tollgate container, try {} of {}", i, tries);
      continue;
    }
    const std::map<std::string, std::string> label{{std::string(kTunnelModeLabel), mode}};
    if (deps.add_labels) deps.add_labels(own_id, label);
    // The record in hand is a copy, so it needs the label itself, whether or not add_labels has
    // merged it into the directory.
    own->Labels[std::string(kTunnelModeLabel)] = mode;
    log::Info("sending tollgate container to Stavik with added label: {}", base::GoMap(label));
    auto m = model::NewMessage(model::msgtype::kContainerEventsInfo);
    m->ContainerEventsInfo = std::make_shared<model::ContainerEventsInfo>(std::move(*own));
    co_await deps.msg_queue->Send(std::move(m));
    co_return;
  }
}

}  // namespace tollgate::agent
