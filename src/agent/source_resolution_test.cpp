#include "agent/source_resolution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/blocking.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace tollgate::agent {
namespace {

using namespace std::chrono_literals;

topology::ContainerPtr container(const std::string& id) {
  auto e = std::make_shared<model::ContainerEventsInfo>();
  e->ContainerID = id;
  return topology::ContainerEventsInfo::New(e, topology::ContainerType::kProcess);
}

constexpr std::string_view kTuple = "10.0.0.1:5000/10.0.0.2:80";
const topology::NamespaceTuple kInit{1, 2, 3, 4};
const topology::NamespaceTuple kOther{5, 6, 7, 8};

// What the fake look-ups were asked, beside what they answer.
struct Fakes {
  std::atomic<int> link_asks{0};
  std::atomic<int> find_match_calls{0};
  std::vector<std::string> assigned, reported;
};

// Host 10.0.0.1 is local. The registry answers link 7 whose source is container "c1"; the
// socket's owner is process 42 in init's namespaces, filed as container "p42".
SourceLookups baseLookups(Fakes& f, base::ManualClock& clock) {
  SourceLookups l;
  l.clock = &clock;
  l.host_ip = [](const std::string& ip) { return ip == "10.0.0.1"; };
  l.link_by_tuple = [&f](std::shared_ptr<base::Queue<uint64_t>> q, const std::string&) {
    ++f.link_asks;
    q->TrySend(7);
    return base::Status{};
  };
  l.src_id = [](std::shared_ptr<base::Queue<std::string>> q, uint64_t) { q->TrySend("c1"); };
  l.container_by_id = [](const std::string& id) { return container(id); };
  l.find_match = [](const std::string& src, const std::string&,
                    const std::function<bool()>&) -> base::Result<std::vector<int32_t>> {
    if (src == "10.0.0.1:5000") return std::vector<int32_t>{42};
    return std::vector<int32_t>{};
  };
  l.match = [](const std::string&, const std::string&,
               bool) -> base::Result<std::vector<ConntrackEntry>> {
    return std::vector<ConntrackEntry>{};
  };
  l.tgid_namespaces = [](int32_t) { return topology::NamespaceRead{kInit, {}, 0}; };
  l.init_ns = [] { return kInit; };
  l.docker_container = [](const topology::NamespaceTuple&) -> base::Result<topology::ContainerPtr> {
    return container("d1");
  };
  l.process_container = [](int32_t tgid) -> base::Result<topology::ContainerPtr> {
    return container("p" + std::to_string(tgid));
  };
  l.assign_service_and_roles = [&f](topology::ContainerPtr c) -> base::Task<void> {
    f.assigned.push_back(c->ID());
    co_return;
  };
  l.send_container_event = [&f](topology::EventPtr e) -> base::Task<void> {
    f.reported.push_back(e->ContainerID);
    co_return;
  };
  return l;
}

bool fastPathRunning() {
  for (const auto& name : base::LiveTasks()) {
    if (name == "source fast path") return true;
  }
  return false;
}

// Runs one call; `advance` moves the hand-held clock step by step while the call runs, and the
// call is then awaited to its end. Time moves only once the call has settled: nothing is ready to
// run and the look-ups it handed to the blocking pool are back (unless `lookups_return` is false:
// a look-up that returns only once the call gives up). With `fast_first` the fast path's answer is
// taken before time moves, so that the slow path's comes second.
SourceResolution resolve(SourceResolver& r, base::ManualClock& clock, std::string tuple,
                         std::vector<std::chrono::steady_clock::duration> advance,
                         bool fast_first = true, bool lookups_return = true) {
  boost::asio::io_context io;
  std::optional<SourceResolution> got;
  base::Spawn(io.get_executor(), "resolve", [&r, &got, tuple]() -> base::Task<void> {
    got = co_await r.Callback(tuple, "cid-1");
  });
  auto settle = [&] {
    for (;;) {
      if (io.stopped()) io.restart();
      if (io.poll() > 0) continue;
      const bool waiting = (fast_first && fastPathRunning()) ||
                           (lookups_return && base::PendingBlockingWork(io) > 0);
      if (!waiting) return;
      io.run_one_for(20ms);  // an answer from the blocking pool comes back through the context
    }
  };
  for (auto step : advance) {
    settle();
    if (got) break;
    clock.Advance(step);
  }
  // The call's end, then the end of every look-up it started: the run is over only when
  // nothing it began is left.
  lookups_return = true;
  while (!got || base::PendingBlockingWork(io) > 0) {
    settle();
    if (!got) io.run_one_for(20ms);
  }
  return std::move(*got);
}

TEST(SourceResolution, ResolutionTable) {
  struct Case {
    std::string name;
    std::string tuple = std::string(kTuple);
    std::function<void(SourceLookups&)> change = [](SourceLookups&) {};
    std::vector<std::chrono::steady_clock::duration> advance = {100ms};
    bool fast_first = true;  // false: the fast path never answers
    bool local = true;
    std::string container;  // of the result; empty: none
    std::string error;      // of the result; empty: none
    bool slow_started = true;
    std::string log;  // a line the call must log
  };
  auto linkZero = [](SourceLookups& l) {
    l.link_by_tuple = [](std::shared_ptr<base::Queue<uint64_t>> q, const std::string&) {
      q->TrySend(0);
      return base::Status{};
    };
  };
  auto noProcess = [](SourceLookups& l) {
    l.find_match = [](const std::string& src, const std::string&,
                      const std::function<bool()>&) -> base::Result<std::vector<int32_t>> {
      if (src == "10.0.0.1:7000") return std::vector<int32_t>{43};
      return std::vector<int32_t>{};
    };
  };
  const Case cases[] = {
      {.name = "no slash",
       .tuple = "10.0.0.1:5000",
       .local = false,
       .error = "invalid addrTuple 10.0.0.1:5000",
       .slow_started = false},
      {.name = "source without port",
       .tuple = "10.0.0.1/10.0.0.2:80",
       .local = false,
       .error = "address 10.0.0.1: missing port in address",
       .slow_started = false},
      {.name = "remote source",
       .tuple = "192.0.2.9:5000/10.0.0.2:80",
       .local = false,
       .slow_started = false},
      {.name = "fast path answers before the slow path starts",
       .advance = {},
       .container = "c1",
       .slow_started = false,
       .log = "PROXY [cid-1] fast path done in "},
      {.name = "fast path fails, host process found by its socket",
       .change = linkZero,
       .container = "p42",
       .log = "PROXY [cid-1] slow path done in "},
      {.name = "process in a container",
       .change =
           [&](SourceLookups& l) {
             linkZero(l);
             l.tgid_namespaces = [](int32_t) { return topology::NamespaceRead{kOther, {}, 0}; };
           },
       .container = "d1",
       .log = "PROXY [cid-1] slow path matched pid=42 for 10.0.0.1:5000/10.0.0.2:80"},
      {.name = "owner found through connection tracking",
       .change =
           [&](SourceLookups& l) {
             linkZero(l);
             noProcess(l);
             l.match = [](const std::string& a, const std::string& b,
                          bool reply) -> base::Result<std::vector<ConntrackEntry>> {
               EXPECT_EQ(a, "127.0.0.1:9999");
               EXPECT_EQ(b, "10.0.0.1:5000");
               EXPECT_TRUE(reply);
               return std::vector<ConntrackEntry>{{false, "10.0.0.1", 6000, "10.0.0.2", 80},
                                                  {true, "10.0.0.1", 7000, "10.0.0.2", 80}};
             };
           },
       .container = "p43"},
      // The fast path never answers: the closed connection still ends the call at once.
      {.name = "connection already closed",
       .change =
           [&](SourceLookups& l) {
             l.link_by_tuple = [](std::shared_ptr<base::Queue<uint64_t>>, const std::string&) {
               return base::Status{};
             };
             noProcess(l);
             l.match = [](const std::string&, const std::string&,
                          bool) -> base::Result<std::vector<ConntrackEntry>> {
               return std::vector<ConntrackEntry>{{false, "10.0.0.1", 5000, "10.0.0.2", 80}};
             };
           },
       .fast_first = false,
       .error = "10.0.0.1:5000/10.0.0.2:80 closed"},
      {.name = "both paths fail: the second error is returned",
       .change =
           [&](SourceLookups& l) {
             linkZero(l);
             noProcess(l);
           },
       .error = "PROXY [cid-1] slow path failed MatchReply 10.0.0.1:5000/10.0.0.2:80, no "
                "matching conntrack entries",
       .log = "PROXY [cid-1] slow path done in "},
      {.name = "source container unknown to the directory",
       .change =
           [&](SourceLookups& l) {
             l.container_by_id = [](const std::string&) { return topology::ContainerPtr(); };
             l.find_match = [](const std::string&, const std::string&,
                               const std::function<bool()>&) -> base::Result<std::vector<int32_t>> {
               return base::Fail("no sockets");
             };
           },
       .error = "PROXY [cid-1] slow path failed MatchReply 10.0.0.1:5000/10.0.0.2:80, no "
                "matching conntrack entries",
       .log = "PROXY [cid-1] fast path err in "},
      {.name = "a look-up not part of the build",
       .change =
           [&](SourceLookups& l) {
             l.link_by_tuple = nullptr;
             l.match = nullptr;
             noProcess(l);
           },
       .error = "the connection tracking look-up is not built yet",
       .log = "PROXY [cid-1] slow path failed MatchReply 10.0.0.1:5000/10.0.0.2:80: the "
              "connection tracking look-up is not built yet"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fakes f;
    base::ManualClock clock;
    SourceLookups l = baseLookups(f, clock);
    tc.change(l);
    // Every slow path starts by asking for the socket's owner.
    l.find_match = [&f, inner = l.find_match](
                       const std::string& src, const std::string& dst,
                       const std::function<bool()>& done) -> base::Result<std::vector<int32_t>> {
      ++f.find_match_calls;
      return inner(src, dst, done);
    };
    SourceResolver resolver(std::move(l));
    testsupport::LogCapture log;
    SourceResolution got = resolve(resolver, clock, tc.tuple, tc.advance, tc.fast_first);
    log.Stop();
    EXPECT_EQ(got.local, tc.local);
    EXPECT_EQ(got.result.container ? got.result.container->ID() : "", tc.container);
    EXPECT_EQ(got.result.err ? got.result.err->message() : "", tc.error);
    EXPECT_FALSE(got.result.link);
    EXPECT_EQ(f.find_match_calls > 0, tc.slow_started);
    if (!tc.local) {
      EXPECT_EQ(f.link_asks, 0);
    }
    if (!tc.log.empty()) {
      EXPECT_EQ(log.Count(tc.log), 1u) << tc.log;
    }
  }
}

// Without any answer the call gives up at the limit, and both paths end with it.
TEST(SourceResolution, TimesOutAndStopsBothPaths) {
  Fakes f;
  base::ManualClock clock;
  SourceLookups l = baseLookups(f, clock);
  l.link_by_tuple = [](std::shared_ptr<base::Queue<uint64_t>>, const std::string&) {
    return base::Status{};
  };
  std::atomic<bool> stopped{false};
  l.find_match = [&](const std::string&, const std::string&,
                     const std::function<bool()>& done) -> base::Result<std::vector<int32_t>> {
    while (!done()) std::this_thread::sleep_for(1ms);
    stopped = true;
    return base::Fail(std::string(kQuitError));
  };
  SourceResolver resolver(std::move(l));
  testsupport::LogCapture log;
  SourceResolution got =
      resolve(resolver, clock, std::string(kTuple), {100ms, 10s}, false, false);
  EXPECT_TRUE(got.local);
  ASSERT_TRUE(got.result.err);
  EXPECT_EQ(got.result.err->message(),
            "both slow path and fast path timed out in resolving 10.0.0.1:5000/10.0.0.2:80");
  EXPECT_TRUE(got.result.err->Is(base::ErrorKind::kTimeout));
  // The run ends only once the blocked look-up has seen the done signal.
  EXPECT_TRUE(stopped);
  EXPECT_EQ(clock.Armed(), 0u);
  log.Stop();
  EXPECT_EQ(log.Count("slow path failed FindMatch"), 0u);
}

// A host process without a container gets one made for its service-defining ancestor, with
// the ancestor's labels; the new container is reported and assigned its service and roles.
TEST(SourceResolution, MakesTheAncestorsProcessContainer) {
  Fakes f;
  base::ManualClock clock;
  topology::TgidMap supers;  // knows no process: the ancestry is walked
  SourceLookups l = baseLookups(f, clock);
  l.link_by_tuple = [](std::shared_ptr<base::Queue<uint64_t>> q, const std::string&) {
    q->TrySend(0);
    return base::Status{};
  };
  l.supers = &supers;
  l.super = [](int32_t) -> base::Result<SuperProcess> {
    return SuperProcess{40, "java", {{"app", "web"}}};
  };
  l.process_container = [](int32_t) -> base::Result<topology::ContainerPtr> {
    return base::Fail("Unknown container for tgid");
  };
  std::vector<int32_t> made;
  l.new_process_container =
      [&](int32_t tgid,
          const topology::NamespaceTuple& ns) -> base::Result<topology::ContainerPtr> {
    EXPECT_EQ(ns, kInit);
    made.push_back(tgid);
    return container("p" + std::to_string(tgid));
  };
  l.host_only = true;
  SourceResolver resolver(std::move(l));
  testsupport::LogCapture log;
  SourceResolution got = resolve(resolver, clock, std::string(kTuple), {100ms});
  log.Stop();
  ASSERT_TRUE(got.result.container);
  EXPECT_FALSE(got.result.err);
  EXPECT_EQ(got.result.container->ID(), "p40");
  EXPECT_EQ(got.result.container->GetLabel("app"), "web");
  EXPECT_THAT(made, ::testing::ElementsAre(40));
  EXPECT_THAT(f.assigned, ::testing::ElementsAre("p40"));
  EXPECT_THAT(f.reported, ::testing::ElementsAre("p40"));
  EXPECT_EQ(log.Count("[cid-1] process container event for tgid 42, container ID=p40 is new or "
                      "modified"),
            1u);
  EXPECT_EQ(log.Count("PROXY [cid-1] slow path super pid=40 for 10.0.0.1:5000/10.0.0.2:80"), 1u);
}

}  // namespace
}  // namespace tollgate::agent
