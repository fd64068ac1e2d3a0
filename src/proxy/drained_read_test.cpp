#include "proxy/drained_read.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace tollgate::proxy {
namespace drained_read_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What the peer does around one read: before it starts, or once it waits.
enum class Peer { kNothing, kWrite, kClose, kWriteAndClose };

// A connected pair on loopback: `s` on a strand, as the relay's sockets are, and the peer that
// acts around each read or wait.
struct Pair {
  asio::io_context io;
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket peer{io};
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  tcp::socket s{strand};

  Pair() {
    peer.connect(acc.local_endpoint());
    acc.accept(s);
  }

  void Act(Peer what, const char* bytes) {
    if (what == Peer::kWrite || what == Peer::kWriteAndClose) {
      asio::write(peer, asio::buffer(std::string(bytes)));
    }
    if (what == Peer::kClose || what == Peer::kWriteAndClose) {
      peer.shutdown(tcp::socket::shutdown_send);
    }
  }
};

struct Step {
  Peer before;
  const char* beforeBytes;
  Peer during;
  const char* duringBytes;
  size_t size;
  // The bytes the read gives, or the error it ends with.
  const char* want;
  boost::system::error_code wantError;
};

// Reads after one that drained the socket wait for the socket's next signal without asking it
// first: none of them may miss bytes or the end that came before they started or while they waited,
// and a read that filled its buffer still finds the rest at once.
TEST(AsyncReadDrained, ReadsMissNothingAroundShortReads) {
  const boost::system::error_code ok;
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"bytes after the wait started",
       {{Peer::kWrite, "ab", Peer::kNothing, "", 8, "ab", ok},
        {Peer::kNothing, "", Peer::kWrite, "cd", 8, "cd", ok}}},
      {"bytes between a short read and the next read",
       {{Peer::kWrite, "ab", Peer::kNothing, "", 8, "ab", ok},
        {Peer::kWrite, "cd", Peer::kNothing, "", 8, "cd", ok},
        {Peer::kNothing, "", Peer::kWrite, "ef", 8, "ef", ok}}},
      {"a full buffer, then the rest at once",
       {{Peer::kWrite, "abcdefgh", Peer::kNothing, "", 4, "abcd", ok},
        {Peer::kNothing, "", Peer::kNothing, "", 4, "efgh", ok}}},
      {"the end after a short read",
       {{Peer::kWrite, "ab", Peer::kNothing, "", 8, "ab", ok},
        {Peer::kNothing, "", Peer::kClose, "", 8, "", asio::error::eof}}},
      {"the end arriving behind the last bytes",
       {{Peer::kWrite, "ab", Peer::kClose, "", 8, "ab", ok},
        {Peer::kNothing, "", Peer::kNothing, "", 8, "", asio::error::eof}}},
      // The end already waits behind the bytes when they are read: it signals no more.
      {"the end already behind the last bytes",
       {{Peer::kWrite, "ab", Peer::kNothing, "", 8, "ab", ok},
        {Peer::kNothing, "", Peer::kWriteAndClose, "cd", 8, "cd", ok},
        {Peer::kNothing, "", Peer::kNothing, "", 8, "", asio::error::eof}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    auto& [io, acc, peer, strand, s] = pair;
    EnableDrainedReads(s);
    auto act = [&](Peer what, const char* bytes) { pair.Act(what, bytes); };
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("read " + std::to_string(i));
      act(step.before, step.beforeBytes);
      std::vector<char> buf(step.size);
      std::optional<std::pair<boost::system::error_code, size_t>> got;
      bool onStrand = false;
      AsyncReadDrained(s, asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
        onStrand = strand.running_in_this_thread();
        got.emplace(ec, n);
      });
      act(step.during, step.duringBytes);
      // Loopback bytes are in the socket once the peer's write returns: a read that misses them
      // stays without an answer however often the context looks.
      for (int polls = 0; polls < 8 && !got; ++polls) {
        io.restart();
        io.poll();
      }
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(onStrand);
      EXPECT_EQ(got->first, step.wantError);
      EXPECT_EQ(std::string(buf.data(), got->second), step.want);
    }
  }
}

// A read that waits ends aborted when its socket closes, and its handler still runs.
TEST(AsyncReadDrained, CloseEndsAWaitingRead) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(io);
  peer.connect(acc.local_endpoint());
  tcp::socket s = acc.accept();
  char buf[8];
  std::optional<boost::system::error_code> got;
  AsyncReadDrained(s, asio::buffer(buf), [&](boost::system::error_code ec, size_t) { got = ec; });
  s.close();
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, asio::error::operation_aborted);
}

// A reader that reads its socket outside the reactor, empty after every wait, as a TLS session
// does. Each wait must end once bytes or the end are there, whether they came before it started
// (with the reactor told of them already or not) or while it waited, and must not end while the
// socket has nothing.
TEST(AsyncWaitReadable, WaitsEndOnBytesOrTheEndAndOnlyThen) {
  struct WaitStep {
    Peer before;
    const char* beforeBytes;
    // The reactor looks at the socket between the peer's bytes and the wait's start.
    bool pollBefore;
    Peer during;
    const char* duringBytes;
    // What reading the socket empty after the wait gives; null: the wait must not end.
    const char* want;
    bool wantEnd;
  };
  const struct {
    const char* name;
    std::vector<WaitStep> steps;
  } cases[] = {
      {"bytes there at the first wait",
       {{Peer::kWrite, "ab", false, Peer::kNothing, "", "ab", false}}},
      {"bytes while waiting",
       {{Peer::kWrite, "ab", false, Peer::kNothing, "", "ab", false},
        {Peer::kNothing, "", false, Peer::kWrite, "cd", "cd", false}}},
      {"bytes the reactor has not seen when the wait starts",
       {{Peer::kWrite, "ab", false, Peer::kNothing, "", "ab", false},
        {Peer::kWrite, "cd", false, Peer::kNothing, "", "cd", false}}},
      {"bytes the reactor saw before the wait started",
       {{Peer::kWrite, "ab", false, Peer::kNothing, "", "ab", false},
        {Peer::kWrite, "cd", true, Peer::kNothing, "", "cd", false}}},
      // A signal for bytes already read that the reactor has not looked at yet may still end a
      // wait, as it ends a readiness wait: the reactor looks first here.
      {"nothing, though the socket signalled since the last wait",
       {{Peer::kWrite, "ab", false, Peer::kNothing, "", "ab", false},
        {Peer::kNothing, "", true, Peer::kNothing, "", nullptr, false}}},
      {"nothing, and no signal since the last wait",
       {{Peer::kWrite, "ab", true, Peer::kNothing, "", "ab", false},
        {Peer::kNothing, "", true, Peer::kNothing, "", nullptr, false}}},
      {"the end while waiting",
       {{Peer::kWrite, "ab", false, Peer::kNothing, "", "ab", false},
        {Peer::kNothing, "", false, Peer::kClose, "", "", true}}},
      {"the end before the wait",
       {{Peer::kWrite, "ab", false, Peer::kNothing, "", "ab", false},
        {Peer::kWriteAndClose, "cd", true, Peer::kNothing, "", "cd", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    auto& [io, acc, peer, strand, s] = pair;
    auto act = [&](Peer what, const char* bytes) { pair.Act(what, bytes); };
    auto poll = [&](int times) {
      // Work outstanding has the context look at the reactor even when nothing waits.
      auto busy = asio::make_work_guard(io);
      for (int i = 0; i < times; ++i) {
        io.restart();
        io.poll();
      }
    };
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const WaitStep& step = c.steps[i];
      SCOPED_TRACE("wait " + std::to_string(i));
      act(step.before, step.beforeBytes);
      if (step.pollBefore) poll(4);
      std::optional<boost::system::error_code> got;
      bool onStrand = false;
      AsyncWaitReadable(s, [&](boost::system::error_code ec) {
        onStrand = strand.running_in_this_thread();
        got = ec;
      });
      act(step.during, step.duringBytes);
      poll(8);
      if (step.want == nullptr) {
        EXPECT_FALSE(got.has_value());
        break;
      }
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(onStrand);
      EXPECT_FALSE(*got);
      std::string read;
      bool ended = false;
      for (;;) {
        char buf[64];
        const ssize_t r = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
          read.append(buf, static_cast<size_t>(r));
          continue;
        }
        ended = r == 0;
        if (r < 0) {
          ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
        }
        break;
      }
      EXPECT_EQ(read, step.want);
      EXPECT_EQ(ended, step.wantEnd);
    }
  }
}

// A wait ends aborted when its socket closes.
TEST(AsyncWaitReadable, CloseEndsAWait) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(io);
  peer.connect(acc.local_endpoint());
  tcp::socket s = acc.accept();
  std::optional<boost::system::error_code> got;
  AsyncWaitReadable(s, [&](boost::system::error_code ec) { got = ec; });
  s.close();
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, asio::error::operation_aborted);
}

}  // namespace drained_read_test
}  // namespace tollgate::proxy
