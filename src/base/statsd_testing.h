// A statsd server on loopback for tests: it hands back the datagrams a client sends it, or their
// lines one by one.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/statsd.h"

namespace tollgate::base::statsd::testing {

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }

  // The next datagram, or "" when none comes within `wait`.
  std::string Next(std::chrono::milliseconds wait = std::chrono::seconds(1)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  // The next metric line, waiting up to `wait` for a datagram when none is left of the previous
  // one. Don't mix with Next() while a datagram's lines are left.
  std::string NextLine(std::chrono::milliseconds wait = std::chrono::seconds(1)) {
    if (lines_.empty()) {
      std::string d = Next(wait);
      if (d.empty()) return "";
      for (size_t at = 0;;) {
        size_t nl = d.find('\n', at);
        lines_.push_back(d.substr(at, nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

  // Every metric before a marker the client sends last. Datagrams arrive in the order they were
  // sent, so flushing what every thread holds before the marker leaves nothing on its way.
  std::vector<std::string> Until(Client& client) {
    EXPECT_TRUE(client.Flush());
    EXPECT_TRUE(client.Count("marker", 1, {}, 1));
    EXPECT_TRUE(client.Flush());
    std::vector<std::string> got;
    for (;;) {
      std::string line = NextLine(std::chrono::seconds(10));
      if (line.empty()) {
        ADD_FAILURE() << "no marker";
        return got;
      }
      if (line.starts_with("marker:")) return got;
      got.push_back(line);
    }
  }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::deque<std::string> lines_;
};

}  // namespace tollgate::base::statsd::testing
