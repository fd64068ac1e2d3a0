#include "proxy/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "netfilter/testing.h"
#include "proxy/ozkconn.h"
#include "proxy/peek.h"
#include "proxy/testing.h"
#include "support/log_capture.h"

namespace tollgate::proxy::relay_test {
namespace {

using namespace std::chrono_literals;

// Reads until the peer's end of stream.
Task<std::string> ReadAll(tcp::socket& s) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec) co_return out;
  }
}

Task<void> WriteAll(tcp::socket& s, std::string data) {
  co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
}

struct Bed {
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  tcp::socket client{io}, backend{io};
  ConnPtr front, back;

  // peeked: bytes the client "already sent" that the proxy holds in a replay.
  // back_peeked: the same on the backend side.
  explicit Bed(std::string peeked = "", std::shared_ptr<const OzkConnHelpers> helpers = nullptr,
               std::string back_peeked = "") {
    auto [fs, c] = testing::SocketPair(strand);
    auto [b, bc] = testing::SocketPair(strand);
    client = std::move(c);
    backend = std::move(b);
    ConnPtr tcp_front = std::make_shared<TcpConn>(std::move(fs));
    if (!peeked.empty()) tcp_front = std::make_shared<peek::ReplayConn>(peeked, tcp_front);
    auto rec = std::make_shared<OZKConn>("cid-1", "c:1", "tcp4", "10.1.2.3:80", helpers);
    rec->ServiceID = "svc-1";
    rec->SetInner(tcp_front);
    front = rec;
    back = std::make_shared<TcpConn>(std::move(bc));
    if (!back_peeked.empty()) back = std::make_shared<peek::ReplayConn>(back_peeked, back);
  }
};

// A request half-closed by the client reaches the backend with its end, the response comes back
// with the backend's end, and the relay counts both; also when the log leaves out the texts of
// the half-closes.
TEST(Relay, HalfCloseBothWaysAndTotal) {
  struct Case {
    const char* name;
    bool splice;
    std::string peeked;
    bool handler = false;  // the caller goes on in a handler rather than waiting in a task
    std::string back_peeked = "";
    bool quiet = false;  // info lines are not written
  };
  const Case cases[] = {
      {"splice", true, ""},
      {"buffered", false, ""},
      {"peeked plain with splice", true, "GE"},
      {"peeked plain buffered", false, "GE"},
      {"splice, handler", true, "", true},
      {"peeked plain with splice, handler", true, "GE", true},
      {"both sides hold bytes", true, "GE", false, "HT"},
      {"splice, quiet", true, "", false, "", true},
      {"buffered, quiet", false, "", false, "", true},
      {"peeked plain buffered, quiet", false, "GE", false, "", true},
  };
  for (const auto& c : cases) {
    std::optional<testsupport::QuietLog> quiet;
    if (c.quiet) quiet.emplace();
    testsupport::LogCapture logs(c.quiet ? base::log::Level::kWarning : base::log::Level::kFinest);
    Bed bed(c.peeked, nullptr, c.back_peeked);
    const std::string request = "T /x HTTP/1.0\r\n\r\n";
    const std::string response(300'000, 'r');
    std::string at_backend, at_client;
    int64_t total = -1;
    RelayOptions opts;
    opts.splice = c.splice;
    if (c.handler) {
      fuse(bed.strand, bed.front, bed.back, opts, [&](int64_t t) { total = t; });
    } else {
      asio::co_spawn(bed.strand, [&]() -> Task<void> {
        total = co_await fuse(bed.front, bed.back, opts);
      }, asio::detached);
    }
    asio::co_spawn(bed.strand, [&]() -> Task<void> {
      co_await WriteAll(bed.client, request);
      bed.client.shutdown(tcp::socket::shutdown_send);
      at_client = co_await ReadAll(bed.client);
    }, asio::detached);
    asio::co_spawn(bed.strand, [&]() -> Task<void> {
      at_backend = co_await ReadAll(bed.backend);  // ends only on the relayed half-close
      co_await WriteAll(bed.backend, response);
      bed.backend.close();
    }, asio::detached);
    bed.io.run();
    EXPECT_EQ(at_backend, c.peeked + request) << c.name;
    EXPECT_EQ(at_client.size(), c.back_peeked.size() + response.size()) << c.name;
    EXPECT_TRUE(at_client.starts_with(c.back_peeked)) << c.name;
    int64_t want = static_cast<int64_t>(c.peeked.size() + request.size() + c.back_peeked.size() +
                                        response.size());
    EXPECT_EQ(total, want) << c.name;
    // Once the client's replayed bytes are out and the rest moves in the kernel, the record lets
    // the replay go and keeps the socket's connection.
    const bool settles = c.splice && !c.peeked.empty() && c.back_peeked.empty();
    const bool replaying =
        dynamic_cast<peek::ReplayConn*>(static_cast<OZKConn&>(*bed.front).Inner().get()) != nullptr;
    EXPECT_EQ(replaying, !c.peeked.empty() && !settles) << c.name;
    if (c.quiet) continue;
    auto lines = logs.Messages();
    auto has = [&](const std::string& t) {
      return std::find(lines.begin(), lines.end(), t) != lines.end();
    };
    EXPECT_TRUE(has(fmt::format("PROXY Closed frontend and backend: written={}", want))) << c.name;
    EXPECT_TRUE(has("PROXY Closed frontend read: OZK TCP: c:1->10.1.2.3:80")) << c.name;
    EXPECT_TRUE(has("PROXY Closed frontend write: CloseWrite OZK TCP connection: c:1->10.1.2.3:80"))
        << c.name;
    EXPECT_TRUE(has("PROXY received second done")) << c.name;
    // Each direction reports what it moved itself, whichever way it moved it.
    std::vector<int64_t> written;
    for (const auto& l : lines) {
      if (l.starts_with("PROXY written=")) written.push_back(std::stoll(l.substr(14)));
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<int64_t>{
                           static_cast<int64_t>(c.peeked.size() + request.size()),
                           static_cast<int64_t>(c.back_peeked.size() + response.size())}))
        << c.name;
  }
}

TEST(Relay, SecondDirectionIsBounded) {
  testsupport::LogCapture logs;
  Bed bed;
  RelayOptions opts;
  opts.second_done_timeout = 50ms;
  int64_t total = -1;
  std::string at_client;
  asio::co_spawn(bed.strand, [&]() -> Task<void> {
    total = co_await fuse(bed.front, bed.back, opts);
  }, asio::detached);
  asio::co_spawn(bed.strand, [&]() -> Task<void> {
    co_await WriteAll(bed.client, "abc");
    bed.client.shutdown(tcp::socket::shutdown_send);
    at_client = co_await ReadAll(bed.client);  // the relay's close ends it
  }, asio::detached);
  asio::co_spawn(bed.strand, [&]() -> Task<void> {
    char buf[3];
    co_await asio::async_read(bed.backend, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Never answers and never closes; the relay closes both after the bound.
    std::string rest = co_await ReadAll(bed.backend);
    EXPECT_EQ(rest, "");
  }, asio::detached);
  bed.io.run();
  EXPECT_EQ(total, 3);
  EXPECT_EQ(at_client, "");
  auto lines = logs.Messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "PROXY second done timed out"), lines.end());
}

// A backend that resets the connection ends its direction with an error line that names what
// the direction had moved; the relay still closes both sides after the bound, counting the
// direction that ended.
TEST(Relay, ResetBackendLogsItsDirection) {
  for (bool splice : {true, false}) {
    testsupport::LogCapture logs;
    Bed bed;
    RelayOptions opts;
    opts.splice = splice;
    opts.second_done_timeout = 50ms;
    const std::string back = bed.back->RemoteAddr(), front = bed.front->RemoteAddr();
    int64_t total = -1;
    fuse(bed.strand, bed.front, bed.back, opts, [&](int64_t t) { total = t; });
    asio::co_spawn(bed.strand, [&]() -> Task<void> {
      char buf[3];
      co_await asio::async_read(bed.backend, asio::buffer(buf),
                                asio::as_tuple(asio::use_awaitable));
      co_await WriteAll(bed.backend, "hello");
      asio::steady_timer settle(bed.strand, 20ms);  // the reply goes out before the reset
      co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
      bed.backend.set_option(asio::socket_base::linger(true, 0));
      bed.backend.close();
    }, asio::detached);
    std::string at_client;
    asio::co_spawn(bed.strand, [&]() -> Task<void> {
      co_await WriteAll(bed.client, "abc");
      at_client = co_await ReadAll(bed.client);
    }, asio::detached);
    bed.io.run();
    EXPECT_EQ(at_client, "hello") << splice;
    EXPECT_EQ(total, 5) << splice;
    bool err = false;
    for (const auto& l : logs.Messages()) {
      err = err || (l.starts_with("PROXY err ") && l.ends_with(": written=5: " + back + "->" + front));
    }
    EXPECT_TRUE(err) << splice;
  }
}

// Bytes moved in the kernel reach the service's counters within the flush interval while the
// relay is still open, also when nothing moves after them.
TEST(Relay, CountsReachMetricsWhileOpen) {
  auto statsd = std::make_shared<testing::FakeStatsd>();
  auto helpers = std::make_shared<OzkConnHelpers>();
  helpers->statsdClient = statsd;
  Bed bed("", helpers);
  RelayOptions opts;
  opts.flush_interval = 50ms;
  bool counted = false, done = false;
  fuse(bed.strand, bed.front, bed.back, opts, [&](int64_t) { done = true; });
  asio::co_spawn(bed.strand, [&]() -> Task<void> {
    co_await WriteAll(bed.client, "hello");
    char buf[5];
    co_await asio::async_read(bed.backend, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    asio::steady_timer tick(bed.strand);
    for (int i = 0; i < 2000 && !counted; ++i) {
      tick.expires_after(5ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      counted = statsd->counters["svc-1"].RxBytes == 5;
    }
    bed.client.close();
    bed.backend.close();
  }, asio::detached);
  bed.io.run();
  EXPECT_TRUE(counted);
  EXPECT_TRUE(done);
}

TEST(Relay, HalfCloseTexts) {
  Bed bed("x");
  EXPECT_EQ(tcpCloseWrite(nullptr), "nil conn");
  auto rec = std::make_shared<OZKConn>("cid-2", "", "tcp4", "10.1.2.3:443");
  EXPECT_EQ(rec->CloseWrite(), "");
  EXPECT_EQ(rec->CloseRead(), "Noop OZK (TLS?): Unknown Client Address->10.1.2.3:443");
  std::string back = bed.back->LocalAddr();
  std::string peer = bed.back->RemoteAddr();
  EXPECT_EQ(tcpCloseRead(bed.back.get()), "TCP: Local: " + back + " Remote: " + peer);
  EXPECT_EQ(tcpCloseWrite(bed.back.get()),
            "CloseWrite TCP connection: Local: " + back + " Remote: " + peer);
}

}  // namespace
}  // namespace tollgate::proxy::relay_test
