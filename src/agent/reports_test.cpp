/*
 * Tests the reports against a fixture that replaces the clock, the container directory, the
 * command runner and the host name, and collects the messages in a real queue. Most tests run one
 * coroutine to its end, then drain the queue and compare messages and captured log lines. Time
 * moves only when a test advances the fixture's now, except in the label tests, which really sleep
 * for a millisecond per try. The endless packet-filter loop is driven by a manual clock instead.
 */
#include "agent/reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock_testing.h"
#include "base/json.h"
#include "stavik/security_placeholders.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace tollgate::agent::reports_test {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::RunTask;

// Takes what is queued at this moment without waiting, so an empty result proves that nothing was
// sent.
std::vector<model::MessagePtr> Drain(base::Queue<model::MessagePtr>& q) {
  std::vector<model::MessagePtr> out;
  while (auto m = q.TryReceive()) out.push_back(*m);
  return out;
}

// Answers only the two look-ups the reports use. An empty own_id stands for an agent that does not
// know its container yet, and records are returned as copies, so a report cannot alter the stored
// one.
class FakeDirectory : public stavik::NotBuiltContainerDirectory {
 public:
  std::string own_id;
  std::map<std::string, model::ContainerEventsInfo> records;

  std::optional<model::ContainerEventsInfo> ContainerByID(const std::string& id) const override {
    auto it = records.find(id);
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  std::string OwnContainerID() const override { return own_id; }
};

struct Fixture {
  // Fifty years of 365 days past the epoch, so records stamped with it are newer than the epoch a
  // full pass starts from.
  SysTime now = SysTime{} + std::chrono::hours(24 * 365 * 50);
  // Nobody receives while a task runs, so the queue needs room for all the messages of a test; a
  // full one would leave the send waiting.
  base::Queue<model::MessagePtr> queue{1000};
  FakeDirectory dir;
  // The map stamps records with the fixture's own time, so a test decides how old a change is by
  // moving now before Put. The lambda holds this, so a Fixture must stay where it was built.
  ServiceHandlingMap map{[this] { return now; }};
  std::shared_ptr<base::RecordingRunner> runner;
  base::Result<std::string> host = std::string("gw-1-uuid");

  Fixture() {
    runner = std::make_shared<base::RecordingRunner>([](const base::Command&) {
      return base::CommandOutput{0, "*filter\n[3:180] -A INPUT -j ACCEPT\nCOMMIT\n"};
    });
  }
  ReportDeps Deps() {
    ReportDeps d;
    d.msg_queue = &queue;
    d.containers = &dir;
    // The host name and the clock are read through the fixture at each call, so a test can change
    // them after the reporter is built. The runner is copied instead: replacing it takes effect
    // only in a later Deps().
    d.host_name = [this] { return host; };
    d.runner = runner;
    d.clock = [this] { return now; };
    // Timers stay null here, so the pause is real time; a millisecond keeps six failed tries
    // short.
    d.periods.label_try_pause = 1ms;
    return d;
  }
  void PutServices(int n, const std::string& prefix) {
    for (int i = 0; i < n; ++i) {
      ServiceHandlingInfo info;
      info.ServerCIDRs = {fmt::format("10.0.{}.0/24", i)};
      // Two digits keep the map's text order equal to the number order: svc-02 sorts before
      // svc-10, where svc-2 would sort after it. The checks on first and last IDs rely on this.
      map.Put(fmt::format("{}{:02}", prefix, i), info);
    }
  }
  // Service IDs of every report sent so far, one list per message.
  std::vector<std::vector<std::string>> ReportedIDs() {
    std::vector<std::vector<std::string>> out;
    // Draining empties the queue, so each call returns only the messages sent since the call
    // before.
    for (const auto& m : Drain(queue)) {
      EXPECT_EQ(m->MsgType, "TollgateServiceHandlingInfo");
      EXPECT_EQ(m->TollgateServiceHandlingInfo->Hostname, "gw-1-uuid");
      auto j = base::json::Parse(m->TollgateServiceHandlingInfo->Report);
      EXPECT_TRUE(j.has_value());
      std::vector<std::string> ids;
      for (const auto& [k, v] : j->items()) ids.push_back(k);
      out.push_back(ids);
    }
    return out;
  }
};

// Pins the exact report text. svc-b is stored before svc-a, so the expected order shows that
// sorting by ID, not insertion, decides it.
TEST(ServiceHandlingReport, RecordSerialisesSortedIndentedAndWithoutEmptyKeys) {
  Fixture f;
  auto backend = std::make_shared<model::service::Backend>();
  backend->BackendTarget.Name = "db.internal";
  backend->BackendTarget.Port = "5432";
  ServiceHandlingInfo b;
  b.ServerCIDRs = {"10.1.0.0/16"};
  b.ServerCIDRReason = "Visibility-Only Mode: frontend address";
  b.Backend = backend;
  f.map.Put("svc-b", b);
  ServiceHandlingInfo a;
  a.Error = "no frontend address";
  f.map.Put("svc-a", a);
  ServiceHandlingReporter reporter(f.map, f.Deps());
  RunTask(reporter.Pass());
  auto msgs = Drain(f.queue);
  ASSERT_EQ(msgs.size(), 1u);
  // The record leaves out its own empty fields, so svc-a has nothing but its error, while the
  // nested backend writes its false, null and empty values in full.
  EXPECT_EQ(msgs[0]->TollgateServiceHandlingInfo->Report,
            "{\n"
            "  \"svc-a\": {\n"
            "    \"error\": \"no frontend address\"\n"
            "  },\n"
            "  \"svc-b\": {\n"
            "    \"server_cidrs\": [\n"
            "      \"10.1.0.0/16\"\n"
            "    ],\n"
            "    \"server_cidr_reason\": \"Visibility-Only Mode: frontend address\",\n"
            "    \"backend\": {\n"
            "      \"target\": {\n"
            "        \"name\": \"db.internal\",\n"
            "        \"port\": \"5432\",\n"
            "        \"tls\": false,\n"
            "        \"tls_insecure\": false,\n"
            "        \"client_certificate\": false\n"
            "      },\n"
            "      \"dns_overrides\": null,\n"
            "      \"whitelist\": null,\n"
            "      \"connector_name\": \"\"\n"
            "    }\n"
            "  }\n"
            "}");
}

// Passes run at 0 s, 37 s, 74 s, 16 h and 16 h 1 s after the start, which covers both sides of the
// full-pass limit.
TEST(ServiceHandlingReport, FullThenIncrementalThenFullAgain) {
  Fixture f;
  f.PutServices(25, "svc-");
  ServiceHandlingReporter reporter(f.map, f.Deps());
  LogCapture logs;

  RunTask(reporter.Pass());  // the first pass is full: 10, 10 and 5 records
  auto sent = f.ReportedIDs();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 10u);
  EXPECT_EQ(sent[1].size(), 10u);
  EXPECT_EQ(sent[2].size(), 5u);
  EXPECT_EQ(sent[0].front(), "svc-00");
  EXPECT_EQ(sent[2].back(), "svc-24");

  // The records carry the same time as the first pass's start, and equal is not newer, so none of
  // them is taken again.
  f.now += 37s;  // nothing changed: nothing sent
  RunTask(reporter.Pass());
  EXPECT_TRUE(f.ReportedIDs().empty());

  // A record changed after the last pass started goes out in the next incremental pass.
  f.now += 1s;
  // Stamped at 38 s. The empty pass at 37 s did not move the mark, so the pass at 74 s still
  // compares with 0 s and finds this one record.
  f.map.Put("svc-07", {});
  f.now += 36s;
  RunTask(reporter.Pass());
  EXPECT_EQ(f.ReportedIDs(), (std::vector<std::vector<std::string>>{{"svc-07"}}));

  // 16 hours after the last full pass is not yet "more than" 16 hours; one second later is.
  f.now += 16h - 74s;
  // Exactly 16 h after the first pass the comparison is still false, and the last change is older
  // than the mark of 74 s, so this incremental pass finds nothing.
  RunTask(reporter.Pass());
  EXPECT_TRUE(f.ReportedIDs().empty());
  f.now += 1s;
  RunTask(reporter.Pass());
  // All 25 records go again in three messages, though only one has changed since the first pass.
  EXPECT_EQ(f.ReportedIDs().size(), 3u);

  auto lines = logs.Lines();
  EXPECT_TRUE(LogCapture::Has(lines, "INFO dump type=full, number of service handling records=25"));
  EXPECT_TRUE(
      LogCapture::Has(lines, "INFO dump type=incremental, number of service handling records=1"));
  EXPECT_TRUE(
      LogCapture::Has(lines, "INFO dump type=incremental, number of service handling records=0"));
}

// A full pass without a host name sends nothing but still counts as the last full one. The mark
// for incremental passes stays unset, and that is what brings the records back.
TEST(ServiceHandlingReport, HostInformationErrorKeepsTheRecordsForTheNextPass) {
  Fixture f;
  f.PutServices(3, "svc-");
  f.host = base::Fail("no addresses yet");
  ServiceHandlingReporter reporter(f.map, f.Deps());
  LogCapture logs;
  RunTask(reporter.Pass());
  EXPECT_TRUE(f.ReportedIDs().empty());
  EXPECT_TRUE(LogCapture::Has(logs.Lines(), "WARN no addresses yet"));

  f.host = std::string("gw-1-uuid");
  // Far below 16 h, so the second pass is incremental and the result cannot come from another full
  // pass.
  f.now += 37s;
  RunTask(reporter.Pass());  // incremental, but nothing was sent yet, so every record goes
  EXPECT_EQ(f.ReportedIDs(),
            (std::vector<std::vector<std::string>>{{"svc-00", "svc-01", "svc-02"}}));
}

TEST(IpTableReport, SendsTheOwnContainerWithTheDump) {
  Fixture f;
  f.dir.own_id = "tg-1";
  model::ContainerEventsInfo own;
  own.ContainerID = "tg-1";
  own.ContainerName = "tollgate";
  own.Hostname = "gw-1";
  own.Labels = {{"nodetype", "Process"}};
  own.ContainerIPs = {"10.0.0.5"};
  // A marker value: the event is built from chosen fields, so this one must arrive empty, as
  // checked at the end.
  own.Image = "not copied";
  f.dir.records["tg-1"] = own;
  RunTask(sendIpTableReport(f.Deps()));

  EXPECT_EQ(f.runner->CommandTexts(), std::vector<std::string>{"iptables-save -c"});
  auto msgs = Drain(f.queue);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]->MsgType, "ContainerEventsInfo");
  const auto& e = *msgs[0]->ContainerEventsInfo;
  EXPECT_EQ(e.ContainerID, "tg-1");
  EXPECT_EQ(e.ContainerName, "tollgate");
  EXPECT_EQ(e.Hostname, "gw-1");
  EXPECT_EQ(e.Labels, own.Labels);
  EXPECT_EQ(e.ContainerIPs, own.ContainerIPs);
  EXPECT_EQ(e.Action, "IPTABLE");
  EXPECT_EQ(e.IpTables, "*filter\n[3:180] -A INPUT -j ACCEPT\nCOMMIT\n");
  EXPECT_EQ(e.Image, "");
  // The event carries the injected clock's time, which lets the test compare it exactly.
  EXPECT_EQ(e.Timestamp, base::Time::FromSystem(f.now));
}

// Goes through the early exits in the order the code meets them: no ID, no record, a failing
// command, then a command that timed out.
TEST(IpTableReport, NothingWithoutOwnContainerOrWhenTheDumpFails) {
  Fixture f;
  RunTask(sendIpTableReport(f.Deps()));  // no own container ID yet
  f.dir.own_id = "tg-1";
  RunTask(sendIpTableReport(f.Deps()));  // an ID but no record
  // Both exits come before the runner is used, so no command may have been recorded.
  EXPECT_TRUE(f.runner->CommandTexts().empty());

  // Indexing creates the record, which is enough to get past the look-up and reach the command.
  f.dir.records["tg-1"].ContainerID = "tg-1";
  f.runner = std::make_shared<base::RecordingRunner>([](const base::Command&) {
    return base::CommandOutput{1, "iptables-save v1.8.9: cannot initialize"};
  });
  LogCapture logs;
  RunTask(sendIpTableReport(f.Deps()));
  EXPECT_TRUE(Drain(f.queue).empty());
  EXPECT_TRUE(LogCapture::Has(logs.Lines(), "EROR failed to get tollgate iptables exit status 1"));

  f.runner = std::make_shared<base::RecordingRunner>([](const base::Command&) {
    // Has both an exit code of -1 and the timeout flag; the expected log line shows that the
    // timeout wins and that the partial output is not sent.
    return base::CommandOutput{-1, "half a dump", /*timed_out=*/true};
  });
  LogCapture timeout_logs;
  auto deps = f.Deps();
  // Differs from the default of 30 s, so the 2000ms in the expected message proves that the
  // configured limit reaches the command.
  deps.periods.iptables_timeout = 2s;
  RunTask(sendIpTableReport(deps));
  EXPECT_TRUE(Drain(f.queue).empty());
  EXPECT_TRUE(LogCapture::Has(
      timeout_logs.Lines(),
      "EROR failed to get tollgate iptables command timed out after 2000ms: iptables-save -c"));
}

// Checks the two periods separately, with 100 ms before the first report and 40 ms between later
// ones, on simulated time.
TEST(IpTableReport, FirstReportAfterTheFirstPeriodThenEveryPeriod) {
  Fixture f;
  f.dir.own_id = "tg-1";
  f.dir.records["tg-1"].ContainerID = "tg-1";
  boost::asio::io_context io;
  base::ManualClock timers;
  auto deps = f.Deps();
  deps.periods.iptables_first = 100ms;
  deps.periods.iptables_every = 40ms;
  deps.timers = &timers;
  // The loop never finishes, so it is started detached and the test only runs the context for set
  // spans instead of waiting for a result.
  boost::asio::co_spawn(io, ReportIpTables(deps), boost::asio::detached);
  // One millisecond short of the first period: a report here would mean the loop reports before it
  // sleeps.
  base::testing::RunSimulatedFor(io, timers, 99ms);
  EXPECT_TRUE(f.runner->CommandTexts().empty());
  base::testing::RunSimulatedFor(io, timers, 1ms);
  EXPECT_EQ(f.runner->CommandTexts().size(), 1u);
  // This brings the total to 180 ms, just enough for the third report, as 100 + 2 * 40 = 180.
  base::testing::RunSimulatedFor(io, timers, 80ms);
  EXPECT_EQ(f.runner->CommandTexts().size(), 3u);  // at 100, 140 and 180 ms
}

class FixedMode : public TunnelModeProvider {
 public:
  explicit FixedMode(std::string mode) : mode_(std::move(mode)) {}
  std::string TunnelMode() const override { return mode_; }

 private:
  std::string mode_;
};

TEST(TunnelModeLabel, WithoutProviderReturnsAtOnce) {
  Fixture f;
  auto deps = f.Deps();
  // With an hour's pause, a version that slept before checking the provider would hang this test
  // instead of passing late.
  deps.periods.label_try_pause = 1h;
  RunTask(updateTollgateLabelWireguardMode(nullptr, deps));
  EXPECT_TRUE(Drain(f.queue).empty());
}

// Everything is known from the start, so the first try succeeds and exactly one message is
// expected.
TEST(TunnelModeLabel, LabelsTheOwnContainerOnceItIsKnown) {
  Fixture f;
  f.dir.own_id = "tg-1";
  f.dir.records["tg-1"].ContainerID = "tg-1";
  f.dir.records["tg-1"].Labels = {{"nodetype", "Process"}};
  std::map<std::string, std::string> merged;
  auto deps = f.Deps();
  // Stands in for the directory's merge and keeps what it was given, so the stored record itself
  // stays without the new label.
  deps.add_labels = [&](const std::string& id, const std::map<std::string, std::string>& l) {
    EXPECT_EQ(id, "tg-1");
    merged = l;
  };
  FixedMode mode("userspace");
  LogCapture logs;
  RunTask(updateTollgateLabelWireguardMode(&mode, deps));
  auto msgs = Drain(f.queue);
  ASSERT_EQ(msgs.size(), 1u);
  // The message holds the old label and the new one together, because the event replaces nothing
  // in the copied record but adds to it.
  EXPECT_EQ(msgs[0]->ContainerEventsInfo->Labels,
            (std::map<std::string, std::string>{{"com.vorevivov.hosttag.tunnel", "userspace"},
                                                {"nodetype", "Process"}}));
  // The merge callback gets the new label alone, not the container's whole label set.
  EXPECT_EQ(merged,
            (std::map<std::string, std::string>{{"com.vorevivov.hosttag.tunnel", "userspace"}}));
  EXPECT_TRUE(LogCapture::Has(logs.Lines(),
                              "INFO sending tollgate container to Stavik with added label: "
                              "map[com.vorevivov.hosttag.tunnel:userspace]"));
}

// Runs the task twice, each time failing at a different step: first with no mode, then with a mode
// but no container ID. The two log texts tell the runs apart in one capture.
TEST(TunnelModeLabel, GivesUpAfterTheLastTry) {
  Fixture f;
  FixedMode empty("");
  FixedMode kernel("kernel");
  LogCapture logs;
  RunTask(updateTollgateLabelWireguardMode(&empty, f.Deps()));
  RunTask(updateTollgateLabelWireguardMode(&kernel, f.Deps()));  // no own container
  EXPECT_TRUE(Drain(f.queue).empty());
  auto lines = logs.Lines();
  EXPECT_TRUE(LogCapture::Has(lines, "INFO empty tunnel mode, try 6 of 6"));
  // Guards the upper bound of the loop, which counts from 1 up to and including the number of
  // tries.
  EXPECT_FALSE(LogCapture::Has(lines, "INFO empty tunnel mode, try 7 of 6"));
  EXPECT_TRUE(LogCapture::Has(lines, "INFO empty tollgate container ID, try 6 of 6"));
}

}  // namespace
}  // namespace tollgate::agent::reports_test
