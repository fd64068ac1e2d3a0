#include "proxy/drained_read.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tollgate::proxy {
namespace drained_read_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What the peer does around one read: before it starts, or once it waits.
enum class Peer { kNothing, kWrite, kClose, kWriteAndClose };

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
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket peer(io);
    peer.connect(acc.local_endpoint());
    // A strand-bound socket, as the relay's are: the handler must run on the strand.
    auto strand = asio::make_strand(io);
    tcp::socket s(strand);
    acc.accept(s);
    EnableDrainedReads(s);
    auto act = [&](Peer what, const char* bytes) {
      if (what == Peer::kWrite) asio::write(peer, asio::buffer(std::string(bytes)));
      if (what == Peer::kWriteAndClose) asio::write(peer, asio::buffer(std::string(bytes)));
      if (what == Peer::kClose || what == Peer::kWriteAndClose) {
        peer.shutdown(tcp::socket::shutdown_send);
      }
    };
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

}  // namespace drained_read_test
}  // namespace tollgate::proxy
