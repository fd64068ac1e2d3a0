#include "proxy/socket_wait.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>

#include "proxy/testing.h"

namespace tollgate::proxy {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Records the one outcome of a wait.
struct Outcome {
  std::optional<error_code> ec;
  int calls = 0;
  auto Handler() {
    return [this](const error_code& e) {
      ec = e;
      ++calls;
    };
  }
};

TEST(WaitReady, CompletesOnReadinessAndEndsOnCancelOrClose) {
  asio::io_context io;
  struct Case {
    const char* name;
    asio::socket_base::wait_type what;
    // What happens to the waiting socket (or its peer) once the wait is pending.
    void (*act)(tcp::socket& waiting, tcp::socket& peer);
    error_code want;
  };
  const Case cases[] = {
      {"readable once the peer writes",
       asio::socket_base::wait_read,
       [](tcp::socket&, tcp::socket& peer) { asio::write(peer, asio::buffer("x", 1)); },
       {}},
      {"readable at the peer's end",
       asio::socket_base::wait_read,
       [](tcp::socket&, tcp::socket& peer) { peer.shutdown(tcp::socket::shutdown_send); },
       {}},
      {"writable at once", asio::socket_base::wait_write, [](tcp::socket&, tcp::socket&) {}, {}},
      {"cancelled", asio::socket_base::wait_read, [](tcp::socket& s, tcp::socket&) { s.cancel(); },
       asio::error::operation_aborted},
      {"closed", asio::socket_base::wait_read, [](tcp::socket& s, tcp::socket&) { s.close(); },
       asio::error::operation_aborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [waiting, peer] = testing::SocketPair(io.get_executor());
    MarkNonBlocking(waiting);
    Outcome out;
    WaitReady(waiting, c.what, out.Handler());
    io.restart();
    io.poll();
    if (c.what == asio::socket_base::wait_read) {
      EXPECT_EQ(out.calls, 0) << "nothing to read yet";
    }
    c.act(waiting, peer);
    io.restart();
    io.run();  // until the wait completed: it is the only work
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.ec, c.want);
  }
}

TEST(WaitReady, ClosedOrBlockingSockets) {
  asio::io_context io;
  {
    // Closed before the wait: nothing to register it with.
    auto [waiting, peer] = testing::SocketPair(io.get_executor());
    waiting.close();
    Outcome out;
    WaitReady(waiting, asio::socket_base::wait_read, out.Handler());
    io.run();
    EXPECT_EQ(out.ec, asio::error::bad_descriptor);
  }
  {
    // A socket asio still takes for blocking is switched as asio's own wait would, without the
    // user's non-blocking mode, which changes what its synchronous calls do.
    auto [waiting, peer] = testing::SocketPair(io.get_executor());
    Outcome out;
    WaitReady(waiting, asio::socket_base::wait_read, out.Handler());
    asio::write(peer, asio::buffer("x", 1));
    io.restart();
    io.run();  // until the wait completed: it is the only work
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.ec, error_code());
    EXPECT_FALSE(waiting.non_blocking());
  }
}

// A wait still pending when its context goes lets its handler go without calling it, so that
// what the handler holds is released.
TEST(WaitReady, PendingAtShutdownReleasesItsHandlerUncalled) {
  auto held = std::make_shared<int>(0);
  int calls = 0;
  auto io = std::make_unique<asio::io_context>();
  {
    auto [waiting, peer] = testing::SocketPair(io->get_executor());
    MarkNonBlocking(waiting);
    WaitReady(waiting, asio::socket_base::wait_read,
              [held, &calls](const error_code&) { ++calls; });
    EXPECT_EQ(held.use_count(), 2);
  }  // the sockets close: the wait's abort is queued, and the context never runs it
  io.reset();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(held.use_count(), 1);
}

// The block an idle relay direction keeps: the reactor's part and a one-word handler fill the
// allocator's 80-byte size, where asio's wait took 152 bytes (160 with rounding).
TEST(WaitReady, OneWordHandlerWaitFitsEightyBytes) {
  struct OneWord {
    void* p;
    void operator()(const error_code&) {}
  };
  EXPECT_LE(sizeof(socket_wait_detail::WaitOp<OneWord>), 80u);
}

}  // namespace
}  // namespace tollgate::proxy
