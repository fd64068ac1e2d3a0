// A statsd server on loopback for tests: it hands back the datagrams a client sends it.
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

  // Every metric before a marker the client sends last: datagrams arrive in order, so nothing
  // sent before the marker is still on its way.
  std::vector<std::string> Until(Client& client) {
    EXPECT_TRUE(client.Count("marker", 1, {}, 1));
    std::vector<std::string> got;
    for (;;) {
      std::string line = Next(std::chrono::seconds(10));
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
};

}  // namespace tollgate::base::statsd::testing
