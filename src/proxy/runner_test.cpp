/*
 * Exercises the proxy's start-up, listening and accept path, from single socket options up to a
 * whole Run. Coroutines are spawned on an io_context that the test's own thread pumps until a
 * condition holds; one test adds a thread per core. Firewall commands go to a fake runner that
 * records their text and can be told to fail, log lines are captured and counted, and back-off and
 * watchdog delays pass on a manual clock. Sockets are real ones, on loopback or a local path.
 * Connections are observed by replacing the validate step, which usually notes what it was given
 * and then fails so that nothing further handles them. Queues, stores and fixtures are passed by
 * pointer and so must outlive the coroutines using them.
 */
#include "proxy/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/clock_testing.h"
#include "model/proxy_control.h"
#include "model/trust_store.h"
#include "netfilter/breaker.h"
#include "netfilter/ipset.h"
#include "netfilter/testing.h"
#include "proxy/link_record.h"
#include "proxy/testing.h"
#include "support/lasting_tasks.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace tollgate::proxy {
namespace {

using namespace std::chrono_literals;
namespace nft = netfilter::testing;
using boost::system::error_code;

// Fills the callback slot with methods that do nothing. The slot cannot stay null: ozkCommonListen
// answers a null callback with "invalid argument".
class NoCallback : public ProxyCallback {
 public:
  Task<void> RecordConn(ProxiedLink) override { co_return; }
  void DeleteConn(const std::string&) override {}
  std::vector<std::string> RolesFromServiceAccount(const std::string&) override { return {}; }
};

// Runs `io` until `pred` holds (false after 10 s of real time).
template <class P>
bool RunUntil(asio::io_context& io, P pred) {
  // The deadline is on the steady clock, so it also ends a wait whose test runs on simulated time.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // An io_context that ran out of work is stopped and runs nothing more until restarted, even if
    // new work has been posted since.
    if (io.stopped()) io.restart();
    // The short slice makes the loop look at the predicate and the deadline again even when no
    // handler becomes ready.
    io.run_one_for(10ms);
  }
  return true;
}

// Binding to port 0 makes the kernel pick an unused port. The probe closes on return, so the port
// is merely likely to be free afterwards; use it where the address must be known before listening
// starts.
uint16_t FreePort(asio::io_context& io) {
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// Returns -1 when the option cannot be read; the failure is recorded but the test goes on, so a
// caller's comparison may fail as well.
int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof(v);
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

// The counter steps before it is used, so a seed of 4294967294 first gives 4294967295. The next
// step overflows 32 bits to 0, which is a valid ID and is not skipped.
TEST(ConnectionIDs, CountFromOneAndWrap) {
  ConnectionIDs fresh;
  EXPECT_EQ(fresh.Next(), "cid-1");
  EXPECT_EQ(fresh.Next(), "cid-2");
  ConnectionIDs near_end(4294967294u);
  EXPECT_EQ(near_end.Next(), "cid-4294967295");
  EXPECT_EQ(near_end.Next(), "cid-0");
  EXPECT_EQ(near_end.Next(), "cid-1");
}

TEST(SetTCPKeepalive, OptionsAsReadBackFromTheSocket) {
  asio::io_context io;
  // A socket that never gets any settings supplies the defaults expected in the last case, since
  // they vary with the machine's configuration.
  tcp::socket untouched(io);
  untouched.open(tcp::v4());
  const int fd0 = untouched.native_handle();
  // The settings are on/off, idle time, probe interval and probe count; the four ints are the
  // values read back. Fractions of a second are cut off, not rounded: 1900ms reads back as 1 and
  // 10500ms as 10.
  struct Case {
    KeepAliveSettings settings;
    int keepalive, idle, interval, count;
  };
  // With keep-alive off the namespace's defaults stay.
  const Case cases[] = {
      {{true, 1900ms, 59s, 3}, 1, 1, 59, 3},
      {{true, 59s, 10500ms, 7}, 1, 59, 10, 7},
      {{false, 1900ms, 59s, 3},
       0,
       IntOption(fd0, IPPROTO_TCP, TCP_KEEPIDLE),
       IntOption(fd0, IPPROTO_TCP, TCP_KEEPINTVL),
       IntOption(fd0, IPPROTO_TCP, TCP_KEEPCNT)},
  };
  for (const auto& c : cases) {
    tcp::socket s(io);
    s.open(tcp::v4());
    const int fd = s.native_handle();
    setTCPKeepalive(fd, c.settings);
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), c.keepalive);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count);
  }
}

TEST(SetTCPKeepalive, FirstFailureIsLoggedAndTheRestSkipped) {
  testsupport::LogCapture logs;
  asio::io_context io;
  tcp::socket s(io);
  s.open(tcp::v4());
  const int interval = IntOption(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL);
  // If the default interval were already 30, a skipped option could not be told from one that was
  // set.
  ASSERT_NE(interval, 30);
  // An idle time of 0 is refused by the kernel; the interval after it must stay untouched.
  setTCPKeepalive(s.native_handle(), {true, 0s, 30s, 4});
  // Keep-alive itself is switched on before the idle time is tried, and the failure does not undo
  // it.
  EXPECT_EQ(IntOption(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL), interval);
  EXPECT_EQ(logs.Count("PROXY setsockopt: invalid argument", base::log::Level::kError), 1u);
}

// The classification separates errors worth a short, growing delay, such as running out of
// descriptors or a peer that gave up, from those that another attempt is unlikely to cure.
TEST(AcceptErrors, TemporaryOnesBackOffShortly) {
  for (int e :
       {EINTR, EAGAIN, ETIMEDOUT, ECONNRESET, ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    EXPECT_TRUE(temporaryAcceptError(error_code(e, boost::system::system_category()))) << e;
  }
  for (int e : {EINVAL, EBADF, ENOTSOCK, EPERM, EPROTO}) {
    EXPECT_FALSE(temporaryAcceptError(error_code(e, boost::system::system_category()))) << e;
  }
  // asio reports this code for a cancelled or closed acceptor, where trying again shortly makes no
  // sense.
  EXPECT_FALSE(temporaryAcceptError(asio::error::operation_aborted));
}

// The set has to be created before the rule, because iptables refuses a rule that matches against
// a set that does not exist. The test therefore checks the commands by position.
TEST(Punishment, JailSetAndRuleThroughTheCommandLayers) {
  nft::UseFakeRunner fake;
  testsupport::LogCapture logs;
  netfilter::ipsetMgr ipset;
  netfilter::IPTBL iptables;
  ASSERT_TRUE(initPunishment(ipset, iptables, false));
  auto texts = fake.runner->Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("create ORWICKJAIL hash:ip"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("-w -t filter -I ORWICK_INPUT -p tcp -m set --match-set ORWICKJAIL "
                          "src -j DROP"),
            std::string::npos)
      << texts[1];
  // The second argument is the visibility-only flag: false here, so jailing and releasing run real
  // ipset commands through the fake.
  PunishmentAction action(ipset, false);
  auto jail = netfilter::Jail::Make(asio::system_executor(), 1s, nullptr);
  // Drops the two set-up commands, so that index 0 is the add and index 1 the del.
  fake.runner->Clear();
  EXPECT_TRUE(action.WhenJailed("192.0.2.7", *jail));
  EXPECT_TRUE(action.WhenReleased("192.0.2.7", *jail));
  texts = fake.runner->Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("add ORWICKJAIL 192.0.2.7"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("del ORWICKJAIL 192.0.2.7"), std::string::npos) << texts[1];
  // Visibility-only: the same calls succeed without a command.
  fake.runner->Clear();
  PunishmentAction watching(ipset, true);
  EXPECT_TRUE(initPunishment(ipset, iptables, true));
  EXPECT_TRUE(watching.WhenJailed("192.0.2.7", *jail));
  EXPECT_TRUE(watching.WhenReleased("192.0.2.7", *jail));
  EXPECT_TRUE(fake.runner->Commands().empty());

  // Set-up ran twice, but the visibility-only one logs no creation. Jailing and releasing are
  // logged in both modes, hence one line from each action.
  EXPECT_EQ(logs.Count("Created the ORWICKJAIL ipset"), 1u);
  EXPECT_EQ(logs.Count("created the ORWICKJAIL rule for the iptable"), 1u);
  EXPECT_EQ(logs.Count("192.0.2.7 is a badactor and is about to be jailed"), 2u);
  EXPECT_EQ(logs.Count("192.0.2.7 is a badactor and is about to be released"), 2u);
}

TEST(Punishment, FailuresNameTheStep) {
  nft::UseFakeRunner fake;
  netfilter::ipsetMgr ipset;
  netfilter::IPTBL iptables;
  // Fails the first step alone. The match is on the command text, and the iptables rule does not
  // contain "ipset" even though it names the set.
  fake.runner->SetAnswer([](const base::Command& c) {
    return c.Text().find("ipset") != std::string::npos ? nft::Exit(1, "exists\n") : nft::Exit(0);
  });
  auto st = initPunishment(ipset, iptables, false);
  ASSERT_FALSE(st);
  // The message starts with the failed command, which tells the operator which of the two steps
  // went wrong.
  EXPECT_TRUE(st.error().message().starts_with("ipset create ORWICKJAIL hash:ip: "))
      << st.error().message();

  // With ipset succeeding again, set-up gets as far as the rule and fails there.
  fake.runner->SetAnswer([](const base::Command& c) {
    return c.Text().find("iptables") != std::string::npos ? nft::Exit(2, "No chain\n")
                                                          : nft::Exit(0);
  });
  st = initPunishment(ipset, iptables, false);
  ASSERT_FALSE(st);
  // The command's output is appended as it came, including its trailing newline.
  EXPECT_EQ(st.error().message(), "failed to add iptables rule No chain\n");
}

// --- runner -------------------------------------------------------------------------------------

struct Queues {
  // There are three of each queue although Run takes two, so that a test can also pass a list that
  // is too long.
  CACertQueue cacert[3]{CACertQueue{0}, CACertQueue{0}, CACertQueue{0}};
  ControlQueue control[3]{ControlQueue{0}, ControlQueue{0}, ControlQueue{0}};
  DumpQueue dump[3]{DumpQueue{100}, DumpQueue{100}, DumpQueue{100}};
  model::SecurityEventQueue events{10000};
  base::Queue<bool> ready{1};
  base::Queue<bool> added{1};
  base::Queue<bool> removed{1};
  model::TrustScoreMap scores;
  NoCallback callback;

  // The settings hold raw pointers into this object, so it must stay in place and outlive any Run
  // that was given them.
  ProxyRunSettings Settings() {
    ProxyRunSettings s;
    s.ready = &ready;
    s.callback = &callback;
    s.trustScoreMap = &scores;
    s.ipAdded = &added;
    s.ipRemoved = &removed;
    return s;
  }
};

// Argument checks come first in Run: wrong list lengths and a missing ready queue are refused
// before a single firewall command is issued.
TEST(ProxyRunner, QueueListsOfTwoOnly) {
  nft::UseFakeRunner fake;
  Queues q;
  // Turns the first n elements of any queue array into the vector of pointers Run expects; n = 0
  // gives an empty list.
  auto list = [](auto* qs, size_t n) {
    std::vector<std::remove_reference_t<decltype(qs[0])>*> out;
    for (size_t i = 0; i < n; ++i) out.push_back(&qs[i]);
    return out;
  };
  // Each of the first three rows gets one list wrong, too short or too long, so every list's
  // length is checked on its own. The last row has all three empty.
  const size_t lengths[][3] = {{1, 2, 2}, {2, 3, 2}, {2, 2, 1}, {0, 0, 0}};
  for (const auto& l : lengths) {
    ProxyRunner runner;
    auto st =
        testsupport::RunTask(runner.Run("127.0.0.1:0", list(q.cacert, l[0]), list(q.control, l[1]),
                                        list(q.dump, l[2]), &q.events, true, q.Settings()));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid length of proxyDataChan, dumpChan, or cacertChan");
  }
  ProxyRunner runner;
  auto settings = q.Settings();
  // The list lengths are right this time, so the refusal can come only from the null pointer.
  settings.ready = nullptr;
  auto st = testsupport::RunTask(runner.Run("127.0.0.1:0", list(q.cacert, 2), list(q.control, 2),
                                            list(q.dump, 2), &q.events, true, settings));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nil arg");
  // Refused before anything was set up.
  EXPECT_TRUE(fake.runner->Commands().empty());
}

// The ready queue is the gate: control messages are answered while Run waits on it, and the
// breaker's commands and the open listener come only after it.
TEST(ProxyRunner, ControlIsServedBeforeTheReadySignalAndListeningAfterIt) {
  // Once listening, the proxy and its control handlers serve until the process ends.
  testsupport::LastingTasks lasting;
  nft::UseFakeRunner fake;
  testsupport::LogCapture logs;
  asio::io_context io;
  Queues q;
  ServerConfigMap store;
  ProxyRunnerOptions o;
  o.serverStore = &store;
  o.watchListener = false;
  // Counts how often the host's information is read: once during start-up, then once for each
  // address change.
  std::atomic<int> host_reads{0};
  o.hostInfo = [&host_reads] {
    ++host_reads;
    return base::Result<ClientHostInfo>(ClientHostInfo{});
  };
  ProxyRunner runner(o);
  // The port is chosen up front because the listening address is looked for in the log later.
  const uint16_t port = FreePort(io);
  const std::string listen = fmt::format("127.0.0.1:{}", port);
  // Set when Run completes, so staying false shows that the proxy is still serving.
  bool ended = false;
  asio::co_spawn(io,
                 runner.Run(listen, {&q.cacert[0], &q.cacert[1]}, {&q.control[0], &q.control[1]},
                            {&q.dump[0], &q.dump[1]}, &q.events, true, q.Settings()),
                 [&](std::exception_ptr, Status) { ended = true; });

  // Both sides answer a dump request while the proxy waits for the main loop.
  for (int side : {0, 1}) {
    model::UserProxyInfo dump;
    dump.Type = model::USER_PROXY_DUMP;
    bool sent = false;
    // co_spawn keeps the lambda alive while its coroutine runs, so the copies of side and dump
    // remain valid. The flag is captured by reference, which is why the loop waits for it before
    // the iteration ends.
    asio::co_spawn(
        io, [&, side, dump]() -> Task<void> { sent = co_await q.control[side].Send(dump); },
        asio::detached);
    ASSERT_TRUE(RunUntil(io, [&] { return sent && q.dump[side].size() > 0; })) << side;
  }
  EXPECT_EQ(ProxyListenStatus(), "CLOSED");
  for (const auto& t : fake.runner->Texts()) EXPECT_EQ(t.find("ORWICK_BREAKER"), std::string::npos);

  q.ready.TrySend(true);
  // The status is process-wide, not a member of this runner. It turns to OPEN once the socket
  // listens, which makes it the signal to wait for.
  ASSERT_TRUE(RunUntil(io, [] { return ProxyListenStatus() == "OPEN"; }));
  EXPECT_FALSE(ended);
  auto texts = fake.runner->Texts();
  // The jail set and its rule are the first two commands; the breaker's are looked for anywhere in
  // the list, as their position is not part of the contract.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_NE(texts[0].find("create ORWICKJAIL hash:ip"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("-I ORWICK_INPUT -p tcp -m set --match-set ORWICKJAIL src -j DROP"),
            std::string::npos);
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.find("ORWICK_BREAKER") != std::string::npos;
  }));

  // An address change reads the host again, for the client registry.
  EXPECT_EQ(host_reads, 1);
  // Each change is waited for before the next is sent, so the rising count can be put down to one
  // signal at a time.
  q.added.TrySend(true);
  ASSERT_TRUE(RunUntil(io, [&] { return host_reads == 2; }));
  q.removed.TrySend(true);
  ASSERT_TRUE(RunUntil(io, [&] { return host_reads == 3; }));

  EXPECT_EQ(logs.Count("starting tollgate proxy"), 1u);
  EXPECT_EQ(logs.Count("PROXY listening: tcp4:" + listen), 1u);
  EXPECT_EQ(logs.Count("New IP address has been detected."), 1u);
  EXPECT_EQ(logs.Count("One IP has been removed."), 1u);
}

// Failed handshakes count against a client only under bad-actor protection: without it the
// connections never reach the jail.
TEST(ProxyRunner, ConnectionsReachTheJailOnlyUnderBadActorProtection) {
  testsupport::LastingTasks lasting;
  nft::UseFakeRunner fake;
  asio::io_context io;
  // The proxy of the first pass keeps running during the second, with pointers and references to
  // its objects. A deque leaves earlier elements in place when it grows at the end; a vector could
  // move them.
  std::deque<Queues> queues;
  std::deque<ServerConfigMap> stores;
  std::deque<ProxyRunner> runners;
  std::deque<std::optional<bool>> jails;  // whether a connection's helpers carry the jail
  for (bool bad_actor : {false, true}) {
    Queues& q = queues.emplace_back();
    ProxyRunnerOptions o;
    o.serverStore = &stores.emplace_back();
    o.watchListener = false;
    o.badActor = bad_actor;
    o.hostInfo = [] { return base::Result<ClientHostInfo>(ClientHostInfo{}); };
    // Empty until a connection has been validated, which keeps "not there yet" apart from
    // "validated without a jail".
    std::optional<bool>& jail = jails.emplace_back();
    // Notes whether the jail was handed over, then fails the connection so that it needs no
    // original destination.
    o.validate = [&jail](std::string, tcp::socket, const IntakeDeps& deps) -> Task<Result<Intake>> {
      jail = deps.helpers && deps.helpers->jail != nullptr;
      co_return base::Fail("no original destination");
    };
    ProxyRunner& runner = runners.emplace_back(o);
    const uint16_t port = FreePort(io);
    const std::string listen = fmt::format("127.0.0.1:{}", port);
    asio::co_spawn(io,
                   runner.Run(listen, {&q.cacert[0], &q.cacert[1]}, {&q.control[0], &q.control[1]},
                              {&q.dump[0], &q.dump[1]}, &q.events, true, q.Settings()),
                   asio::detached);
    q.ready.TrySend(true);
    // Connects once the proxy listens.
    tcp::socket client(io);
    // Tries to connect until the listener is up. After a refused attempt the socket is closed, so
    // that the next connect opens a fresh one.
    ASSERT_TRUE(RunUntil(io, [&] {
      error_code ec;
      client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (ec) client.close();
      return !ec;
    }));
    ASSERT_TRUE(RunUntil(io, [&] { return jail.has_value(); }));
    EXPECT_EQ(*jail, bad_actor);
  }
}

TEST(ProxyRunner, ABreakerThatCannotBeMadeEndsRun) {
  nft::UseFakeRunner fake;
  // Commands that do not name the breaker succeed, so Run passes the jail set-up and fails at the
  // breaker.
  fake.runner->SetAnswer([](const base::Command& c) {
    return c.Text().find("ORWICK_BREAKER") != std::string::npos
               ? nft::Exit(1, "iptables: Chain already exists.\n")
               : nft::Exit(0);
  });
  testsupport::LogCapture logs;
  Queues q;
  ServerConfigMap store;
  ProxyRunnerOptions o;
  o.serverStore = &store;
  o.hostInfo = [] { return base::Result<ClientHostInfo>(ClientHostInfo{}); };
  ProxyRunner runner(o);
  // Queued before Run starts, so Run finds the signal waiting and does not block on it.
  q.ready.TrySend(true);
  // The control handlers run on after Run has returned.
  asio::io_context io;
  std::optional<Status> st;
  asio::co_spawn(
      io,
      runner.Run("127.0.0.1:0", {&q.cacert[0], &q.cacert[1]}, {&q.control[0], &q.control[1]},
                 {&q.dump[0], &q.dump[1]}, &q.events, true, q.Settings()),
      [&](std::exception_ptr, Status s) { st = s; });
  ASSERT_TRUE(RunUntil(io, [&] { return st.has_value(); }));
  // The outer optional says that Run has ended; the Status inside it must be an error.
  ASSERT_FALSE(*st);
  EXPECT_EQ(ProxyListenStatus(), "CLOSED");
  EXPECT_EQ(logs.Count("Failed to create circuit breaker", base::log::Level::kError), 1u);
  EXPECT_EQ(logs.Count("PROXY listening"), 0u);
  // The control handlers end with their certificate queues.
  q.cacert[0].Close();
  // With both queues closed the control handlers can finish. Otherwise the final run() below would
  // not return, since it goes on until no work is left.
  q.cacert[1].Close();
  // The earlier pumping may have left the io_context stopped, in which case run() would return at
  // once.
  io.restart();
  io.run();
}

// The services that ozkCommonListen and ozkCommonAccept need, without going through Run. The
// io_context comes first because members are built in order and both the breaker and the tracker
// take its executor.
struct ListenFixture {
  asio::io_context io;
  Queues q;
  std::shared_ptr<netfilter::Breaker> breaker = std::make_shared<netfilter::Breaker>(
      io.get_executor(), netfilter::Config{}, netfilter::BreakerOptions{});
  DstTrack track{io.get_executor(), kDstRemovalDelay, nullptr};

  // Builds a new bundle on each call, so a test can blank a field in one without touching another.
  // The pointers lead into the fixture, which must outlive every user of the bundle.
  OzkConnHelpers Shared() {
    OzkConnHelpers h;
    h.eventChan = &q.events;
    h.cb = &q.callback;
    h.trustScoreMap = &q.scores;
    h.breaker = breaker;
    h.dstTrack = &track;
    return h;
  }
};

TEST(ProxyRunner, AddressInUseEndsListeningAndTheStatusStaysClosed) {
  testsupport::LogCapture logs;
  ListenFixture f;
  // Holds the port for the whole test, so binding to it again fails.
  tcp::acceptor taken(f.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string listen = fmt::format("127.0.0.1:{}", taken.local_endpoint().port());
  ProxyRunnerOptions o;
  o.watchListener = false;
  ProxyRunner runner(o);
  auto st = testsupport::RunTask(f.io, runner.ozkCommonListen(listen, f.Shared()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp4 " + listen + ": bind: address already in use");
  EXPECT_EQ(logs.Count("PROXY error opening socket: listen tcp4 " + listen +
                           ": bind: address already in use",
                       base::log::Level::kError),
            1u);
  EXPECT_EQ(ProxyListenStatus(), "CLOSED");

  // The address is still taken, yet the error is about the argument: the bundle is checked before
  // a socket is opened.
  auto missing = f.Shared();
  missing.cb = nullptr;
  st = testsupport::RunTask(f.io, runner.ozkCommonListen(listen, missing));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid argument");
}

// Hands out what its script says, one entry per accept, and records when each accept came;
// after the script every accept waits on the clock for good.
class ScriptedListener : public StreamListener {
 public:
  // Zero is not an errno value, so connections and errors can share one script.
  static constexpr int kConnection = 0;

  ScriptedListener(std::deque<int> script, base::ManualClock& clock)
      : script_(std::move(script)), clock_(clock) {}

  Task<std::pair<error_code, StreamSocket>> Accept(asio::any_io_executor ex) override {
    // Recorded on entry, so the gap between two entries is the time the accept loop waited in
    // between.
    calls.push_back(clock_.Now());
    if (script_.empty()) {
      // Sleeping again after each day of simulated time means this accept never returns, which
      // parks the loop once the script is used up.
      for (;;) co_await base::Sleep(24h, &clock_);
    }
    int next = script_.front();
    script_.pop_front();
    StreamSocket out(ex);
    if (next != kConnection) {
      // An error comes with a socket that was never opened; the caller must look at the code
      // first.
      co_return std::pair(error_code(next, boost::system::system_category()), std::move(out));
    }
    auto [server, client] = testing::SocketPair(ex);
    // The client end is kept open, so the accepted end does not see its peer leave during the
    // test.
    clients_.push_back(std::move(client));
    // release() gives up the descriptor, leaving the generic socket as its one owner. Without it
    // both sockets would close the same descriptor. The protocol is passed along because a
    // descriptor alone does not tell asio what it is.
    out.assign(asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), server.release());
    co_return std::pair(error_code(), std::move(out));
  }
  std::string Addr() const override { return "127.0.0.1:9999"; }
  void Close() override {}

  std::vector<base::ManualClock::time_point> calls;

 private:
  std::deque<int> script_;
  base::ManualClock& clock_;
  std::vector<tcp::socket> clients_;
};

// Measures the waits between accepts. Doubling from 5ms reaches 640ms at the eighth error; 1280ms
// would be next and is capped at one second, which the ninth and tenth errors get.
TEST(ProxyRunner, AcceptBackOffDoublesToOneSecondAndStartsAgainAfterAConnection) {
  testsupport::LogCapture logs;
  ListenFixture f;
  base::ManualClock clock;
  const int C = ScriptedListener::kConnection;
  std::deque<int> script = {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EMFILE, EMFILE, EMFILE,
                            EMFILE, EMFILE, C,       C,      EMFILE,       EINVAL, ENFILE};
  // Read before the script is moved into the listener.
  const size_t scripted = script.size();
  auto scripted_listener = std::make_unique<ScriptedListener>(std::move(script), clock);
  // The listener takes ownership; this plain pointer stays usable for reading the recorded times
  // as long as the listener lives.
  ScriptedListener* accepts = scripted_listener.get();
  OZKListener listener(std::move(scripted_listener), kProxyListenerKind, {});

  ProxyRunnerOptions o;
  o.clock = &clock;
  std::vector<std::shared_ptr<const OzkConnHelpers>> validated;
  std::vector<std::string> ids;
  o.validate = [&](std::string id, tcp::socket, const IntakeDeps& deps) -> Task<Result<Intake>> {
    validated.push_back(deps.helpers);
    ids.push_back(std::move(id));
    co_return base::Fail("no original destination");
  };
  ProxyRunner runner(o);
  asio::co_spawn(f.io, runner.ozkCommonAccept(listener, f.Shared()), asio::detached);
  // One accept beyond the script shows that the wait after its last entry is over. Validation runs
  // apart from the accept loop, so its two results are waited for as well.
  ASSERT_TRUE(base::testing::RunSimulated(
      f.io, clock, [&] { return accepts->calls.size() == scripted + 1 && validated.size() == 2; }));

  std::vector<std::chrono::milliseconds> waits;
  // Sixteen accepts give fifteen gaps, one for each script entry: gap i is the wait that followed
  // entry i.
  for (size_t i = 1; i < accepts->calls.size(); ++i) {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(accepts->calls[i] -
                                                                          accepts->calls[i - 1]));
  }
  // After the connection the series starts again; after the other error (EINVAL) it pauses a
  // minute and the delay keeps its value.
  const std::vector<std::chrono::milliseconds> expected = {5ms,   10ms,  20ms,  40ms,    80ms,
                                                           160ms, 320ms, 640ms, 1000ms,  1000ms,
                                                           0ms,   0ms,   5ms,   60000ms, 10ms};
  // The tail shows the reset and the kept delay: EMFILE after the connections waits 5ms, EINVAL
  // waits a minute, and ENFILE then goes on with 10ms instead of starting at 5ms.
  EXPECT_EQ(waits, expected);
  // The two connections share the listener's one bundle of services and differ in their IDs.
  ASSERT_EQ(validated.size(), 2u);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_TRUE(ids[0].starts_with("cid-"));
  EXPECT_EQ(validated[0], validated[1]);
  EXPECT_EQ(validated[0]->breaker, f.breaker);
  EXPECT_EQ(validated[0]->dstTrack, &f.track);
  // Shared() names no limiter, but both connections must see one and the same object, not one
  // each.
  ASSERT_NE(validated[0]->limiter, nullptr);
  EXPECT_EQ(validated[0]->limiter, validated[1]->limiter);
  EXPECT_EQ(validated[0]->eventChan, validated[1]->eventChan);
  // The two 5ms lines are the very first error and the one straight after the connections.
  EXPECT_EQ(logs.Count("PROXY Accept error: accept 127.0.0.1:9999: too many open files; retrying "
                       "in 5ms",
                       base::log::Level::kError),
            2u);
  // These are the two capped waits; the one-minute message is worded differently and does not
  // match.
  EXPECT_EQ(logs.Count("; retrying in 1s"), 2u);
  EXPECT_EQ(logs.Count("PROXY Accept other error, retrying in 1 minute: accept 127.0.0.1:9999: "
                       "invalid argument",
                       base::log::Level::kError),
            1u);
}

TEST(OZKListener, AcceptedTcpConnectionsGetKeepAliveAndNoDelay) {
  asio::io_context io;
  const uint16_t port = FreePort(io);
  auto opened = ListenStream(io.get_executor(), "tcp4", fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(opened) << opened.error().message();
  OZKListener listener(std::move(*opened), kProxyListenerKind, {true, 40s, 20s, 5});
  tcp::socket client(io);
  // Connecting works before anything accepts, because the kernel completes the handshake for a
  // listening socket and queues the connection.
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  std::optional<AcceptOutcome> got;
  // The closure has a name because the coroutine uses its captures through it; a temporary would
  // be gone before the coroutine finished.
  auto accept = [&]() -> Task<void> { got = co_await listener.Accept(io.get_executor()); };
  testsupport::RunTask(io, accept());
  // Two failures are told apart here: no outcome at all, and an outcome that is an error.
  ASSERT_TRUE(got && *got) << (got ? got->error().message : "no outcome");
  const int fd = (*got)->native_handle();
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 40);
  // The settings have no field for this option; the listener sets it on its own.
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
}

// With a thread per core every thread accepts from the one port, and a connection runs where it
// was accepted: while one thread is held up, the others take every new connection.
TEST(ProxyRunner, EachCoreThreadAcceptsAndKeepsItsConnections) {
  ListenFixture f;
  const uint16_t port = FreePort(f.io);
  auto opened = ListenStream(f.io.get_executor(), "tcp4", fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(opened) << opened.error().message();
  OZKListener listener(std::move(*opened), kProxyListenerKind, {});

  // Guards ran_on, which the core threads write and the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran_on;  // per validated connection: the core whose thread ran it, or -1
  // One thread runs each io_context, so the context a handler runs in also identifies the thread.
  asio::io_context cores[2]{asio::io_context(1), asio::io_context(1)};
  ProxyRunnerOptions o;
  o.watchListener = false;
  for (auto& c : cores) o.connExecutors.push_back(c.get_executor());
  o.validate = [&](std::string, tcp::socket, const IntakeDeps&) -> Task<Result<Intake>> {
    int core = -1;
    // Asks each core whether the current thread is running its loop; the result stays -1 on any
    // other thread.
    for (int i = 0; i < 2; ++i) {
      if (cores[i].get_executor().running_in_this_thread()) core = i;
    }
    {
      std::lock_guard l(mu);
      ran_on.push_back(core);
    }
    cv.notify_all();
    co_return base::Fail("no original destination");
  };
  ProxyRunner runner(o);
  asio::co_spawn(f.io, runner.ozkCommonAccept(listener, f.Shared()), asio::detached);
  std::vector<std::thread> threads;
  for (auto& c : cores) {
    threads.emplace_back([&c] {
      // The threads start before any accept loop exists on their contexts; without the guard,
      // run() would find no work and return.
      auto work = asio::make_work_guard(c);
      c.run();
    });
  }
  // Holds core `i`'s thread until the returned promise is set.
  auto hold = [&](int i) {
    // The shared pointer lets the caller open the gate after this lambda has returned.
    auto release = std::make_shared<std::promise<void>>();
    std::promise<void> holding;
    auto held = holding.get_future();
    asio::post(cores[i], [gate = release->get_future().share(), &holding] {
      holding.set_value();
      gate.wait();
    });
    // Returns once the thread is really blocked. Connecting earlier could let that thread accept a
    // connection it should miss.
    held.wait();
    return release;
  };
  std::vector<tcp::socket> clients;
  // Tops up to `total` connections and waits until all have been validated, or returns false after
  // 10 s.
  auto connect_and_wait = [&](size_t total) {
    while (clients.size() < total) {
      clients.emplace_back(f.io).connect({asio::ip::make_address("127.0.0.1"), port});
    }
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return ran_on.size() == total; });
  };

  // Runs the accept's start up to where it waits on the cores' loops, which it has spawned.
  f.io.poll();
  // A held thread accepts nothing, as asio performs the accept from the running loop. Connections
  // 1 to 3 thus go to core 1. Core 1 is held before core 0 is let go, so there is no moment with
  // both free, and 4 to 6 go to core 0.
  auto release0 = hold(0);
  EXPECT_TRUE(connect_and_wait(3));
  auto release1 = hold(1);
  release0->set_value();
  EXPECT_TRUE(connect_and_wait(6));
  release1->set_value();
  // With both threads free, either may take the last two connections, so they are checked only for
  // having run on some core.
  EXPECT_TRUE(connect_and_wait(8));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(std::vector<int>(ran_on.begin(), ran_on.begin() + 6),
              (std::vector<int>{1, 1, 1, 0, 0, 0}));
    for (int core : ran_on) EXPECT_NE(core, -1);
  }
  // The work guards and pending accepts would keep run() going for ever. The contexts must be
  // stopped, and the threads joined, before the locals they use are destroyed.
  for (auto& c : cores) c.stop();
  for (auto& t : threads) t.join();
}

TEST(OZKListener, LocalSocketConnectionsAreRefusedAsNotTCP) {
  testsupport::LogCapture logs;
  asio::io_context io;
  // The process ID keeps test processes running at the same time off each other's socket file.
  const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("h-runner-{}.sock", ::getpid()))
          .string();
  // A socket file left behind by an earlier process would make the bind fail.
  std::filesystem::remove(path);
  auto opened = ListenStream(io.get_executor(), "unix", path);
  ASSERT_TRUE(opened) << opened.error().message();
  OZKListener listener(std::move(*opened), kProxyListenerKind, {});
  asio::local::stream_protocol::socket client(io);
  client.connect(asio::local::stream_protocol::endpoint(path));
  std::optional<AcceptError> refused;
  auto accept = [&]() -> Task<void> {
    auto got = co_await listener.Accept(io.get_executor());
    if (!got) refused = got.error();
  };
  testsupport::RunTask(io, accept());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "PROXY accepted connection is not a TCP connection");
  // Not temporary, so this does not count as a case for the short back-off.
  EXPECT_FALSE(refused->temporary);
  EXPECT_EQ(logs.Count("PROXY closing connection: PROXY accepted connection is not a TCP "
                       "connection",
                       base::log::Level::kWarning),
            1u);
  std::filesystem::remove(path);
}

TEST(OZKListener, AClientGoneBeforeItsHandOffIsATemporaryError) {
  testsupport::LogCapture logs;
  asio::io_context io;
  auto opened = ListenStream(io.get_executor(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string addr = (*opened)->Addr();
  OZKListener listener(std::move(*opened), kProxyListenerKind, {});
  // Connected, then reset while still in the accept queue: accepted without a peer.
  tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"),
                  static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)))});
  // With a linger time of zero, close() sends a reset in place of the orderly end. The kernel
  // still hands the queued connection to accept, but its peer address can no longer be read.
  client.set_option(asio::socket_base::linger(true, 0));
  client.close();
  std::optional<AcceptError> refused;
  auto accept = [&]() -> Task<void> {
    auto got = co_await listener.Accept(io.get_executor());
    if (!got) refused = got.error();
  };
  testsupport::RunTask(io, accept());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "PROXY accepted connection has no client address");
  // The fault lies with one client and the listener still works, so the error is marked as one to
  // retry after.
  EXPECT_TRUE(refused->temporary);
}

// The accept loop hands each connection the client address its accept learnt, not one left
// from an earlier connection, on a socket that is non-blocking as asio is told (a blocking one
// would stall the thread in its first read).
TEST(ProxyRunner, AcceptedConnectionsComeNonBlockingWithTheirOwnClientAddress) {
  ListenFixture f;
  auto opened = ListenStream(f.io.get_executor(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string addr = (*opened)->Addr();
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                         static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  OZKListener listener(std::move(*opened), kProxyListenerKind, {});
  std::vector<std::string> seen;
  ProxyRunnerOptions o;
  o.validate = [&](std::string, tcp::socket sock, const IntakeDeps& deps) -> Task<Result<Intake>> {
    EXPECT_NE(::fcntl(sock.native_handle(), F_GETFL) & O_NONBLOCK, 0);
    // Records "none" for a missing address, so that a lost address fails the comparison and is not
    // dereferenced.
    seen.push_back(deps.client ? EndpointText(*deps.client) : "none");
    co_return base::Fail("no original destination");
  };
  ProxyRunner runner(o);
  asio::co_spawn(f.io, runner.ozkCommonAccept(listener, f.Shared()), asio::detached);
  // Earlier clients stay open, so each connection has a port of its own. An address left over from
  // the first would then show up twice.
  std::vector<tcp::socket> clients;
  std::vector<std::string> expected;
  for (size_t i = 1; i <= 2; ++i) {
    clients.emplace_back(f.io).connect(at);
    expected.push_back(EndpointText(clients.back().local_endpoint()));
    // Waiting for each connection before making the next fixes the order of `seen`.
    ASSERT_TRUE(RunUntil(f.io, [&] { return seen.size() == i; }));
  }
  EXPECT_EQ(seen, expected);
}

TEST(ProxyRunner, ConnectionCountsWhileItIsHandled) {
  testsupport::LogCapture logs;
  asio::io_context io;
  // The first pass fails validation, the second gets through to the server mode; the live count
  // must return to 0 either way.
  for (bool valid : {false, true}) {
    int64_t during = -1;
    bool handled = false;
    ProxyRunnerOptions o;
    // The validate step needs the runner, which is itself built from these options. The pointer is
    // filled in afterwards, before any connection is handled.
    ProxyRunner* self = nullptr;
    o.validate = [&](std::string id, tcp::socket sock,
                     const IntakeDeps& deps) -> Task<Result<Intake>> {
      // The connection is already counted when validation starts, not just once it has passed.
      during = self->LiveConnections();
      EXPECT_EQ(id, "cid-7");
      if (!valid) co_return base::Fail("GetOriginalDst no such file or directory");
      auto rec = std::make_shared<OZKConn>(id, "127.0.0.1:1", "tcp4", "10.0.0.1:443", deps.helpers);
      // The socket moves into the record, so closing the record closes the connection.
      rec->SetInner(std::make_shared<TcpConn>(std::move(sock)));
      co_return Intake{rec, std::make_shared<ConnResolution>(), nullptr};
    };
    o.serverMode = [&](Intake in) -> Task<void> {
      handled = in.conn->GetConnectionID() == "cid-7";
      co_return;
    };
    ProxyRunner runner(o);
    self = &runner;
    auto [server, client] = testing::SocketPair(io.get_executor());
    auto helpers = std::make_shared<OzkConnHelpers>();
    testsupport::RunTask(io, runner.ozkHandleConn(helpers, "cid-7", std::move(server)));
    EXPECT_EQ(during, 1) << valid;
    EXPECT_EQ(runner.LiveConnections(), 0) << valid;
    EXPECT_EQ(handled, valid);
    if (valid) {
      // The record was closed once the handling ended.
      char byte;
      error_code ec;
      // The test still holds the client end open, so end of file can come only from the server end
      // having been closed.
      client.read_some(asio::buffer(&byte, 1), ec);
      EXPECT_EQ(ec, asio::error::eof);
    }
  }
  // Both passes log the accept, but the closing line below appears once, for the connection that
  // passed validation.
  EXPECT_EQ(logs.Count("PROXY [cid-7] accepted connection from 127.0.0.1:"), 2u);
  EXPECT_EQ(logs.Count("PROXY [cid-7] validate connection: GetOriginalDst no such file or "
                       "directory",
                       base::log::Level::kWarning),
            1u);
  EXPECT_EQ(logs.Count("PROXY [cid-7] closed connection"), 1u);
}

TEST(MonitorListener, AVanishedListenerIsWrittenToPanicLogAndEndsTheProcess) {
  asio::io_context io;
  base::ManualClock clock;
  // The process ID in the name keeps this directory apart from that of another test process.
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("h-runner-watchdog-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const uint16_t port = FreePort(io);
  const std::string address = fmt::format("127.0.0.1:{}", port);
  auto opened = ListenStream(io.get_executor(), "tcp4", address);
  ASSERT_TRUE(opened) << opened.error().message();

  WatchdogOptions o;
  o.clock = &clock;
  o.panicLogPath = (dir / "panic.log").string();
  // A fixed dump makes the text written to the panic log predictable.
  o.stackDump = [] { return std::vector<std::string>{"thread 1 [tollgate]:", "  #0 main"}; };
  std::string fatal;
  // Records the reason in place of ending the process, so the monitor returns and sets `ended`.
  o.fatal = [&](const std::string& why) { fatal = why; };
  bool ended = false;
  asio::co_spawn(io, monitorListener("tcp4", address, o),
                 [&](std::exception_ptr) { ended = true; });

  // The proxy's listener holds the address: probes fail and nothing happens.
  base::testing::RunSimulatedFor(io, clock, 95s);
  // After 95 simulated seconds with the address in use, the monitor must neither have finished nor
  // have written a log.
  EXPECT_FALSE(ended);
  EXPECT_FALSE(std::filesystem::exists(dir / "panic.log"));

  (*opened)->Close();
  const auto closed_at = clock.Now();
  ASSERT_TRUE(base::testing::RunSimulated(io, clock, [&] { return ended; }));
  // The monitor has to notice the closed listener within 30 simulated seconds.
  EXPECT_LE(clock.Now() - closed_at, 30s);
  EXPECT_EQ(fatal, "The listener got closed somehow");
  std::ifstream in(dir / "panic.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Original listener on tcp4:" + address + " somehow closed!"),
            std::string::npos)
      << text.str();
  // The dump's lines are joined with newlines and keep their indentation.
  EXPECT_NE(text.str().find("Stack trace: thread 1 [tollgate]:\n  #0 main"), std::string::npos)
      << text.str();
  // The logger is shared by the whole process, so no filter of this name may remain once the
  // monitor has ended.
  EXPECT_FALSE(base::log::Global().HasFilter("panic"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tollgate::proxy
