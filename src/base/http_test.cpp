#include "base/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tollgate::base {
namespace {

// Accepts one connection on loopback, records the request head and answers with `reply`; a
// server made `silent` never answers (until it is destroyed).
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply, bool silent = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this, reply = std::move(reply), silent] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[8192];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      // The body too, when the head announces one.
      if (size_t head = request_.find("\r\n\r\n"); head != std::string::npos) {
        size_t cl = request_.find("\r\nContent-Length: ");
        size_t want = cl == std::string::npos || cl > head
                          ? 0
                          : std::stoul(request_.substr(cl + 18));
        while (request_.size() < head + 4 + want) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          request_.append(buf, static_cast<size_t>(n));
        }
      }
      if (silent) {
        std::unique_lock lock(mu_);
        ending_cv_.wait(lock, [this] { return ending_; });
      }
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneShotServer() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    ending_cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  const std::string& request() const { return request_; }

 private:
  int fd_;
  uint16_t port_;
  std::string request_;
  std::mutex mu_;
  std::condition_variable ending_cv_;
  bool ending_ = false;
  std::thread thread_;
};

TEST(HttpTest, SendsHeadersAndReadsTheAnswer) {
  OneShotServer srv("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                    "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  HttpRequest req;
  req.url = srv.url("/api/v2/x/config");
  req.headers = {{"Authorization", "Bearer k"}};
  req.proxy = "";
  auto resp = HttpDo(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(resp->body, "{}");
  EXPECT_EQ(resp->Header("content-type"), "application/json");
  EXPECT_TRUE(srv.request().starts_with("GET /api/v2/x/config HTTP/1.1\r\n")) << srv.request();
  EXPECT_NE(srv.request().find("\r\nAuthorization: Bearer k\r\n"), std::string::npos);
}

TEST(HttpTest, TransportFailuresAreErrorsNamingTheRequest) {
  HttpRequest req;
  req.url = "http://127.0.0.1:1/never";
  auto resp = HttpDo(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("Get \"http://127.0.0.1:1/never\": "))
      << resp.error().message();
  EXPECT_FALSE(resp.error().Is(ErrorKind::kTimeout));

  // A pre-signed address's query and a password are credentials: errors leave them out.
  HttpRequest signed_put;
  signed_put.method = "PUT";
  signed_put.url = "http://user:pa55@127.0.0.1:1/bundle?X-Signature=s3cr3t#frag";
  auto refused = HttpDo(signed_put);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "Put \"http://user:xxxxx@127.0.0.1:1/bundle\": "))
      << refused.error().message();

  OneShotServer slow("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", /*silent=*/true);
  HttpRequest timed;
  timed.url = slow.url("/");
  timed.timeout = std::chrono::milliseconds(200);
  auto late = HttpDo(timed);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrorKind::kTimeout)) << late.error().message();
}

TEST(HttpTest, BodiesCarryOnlyTheHeadersTheCallerGives) {
  OneShotServer srv("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  HttpRequest req;
  req.method = "PUT";
  req.url = srv.url("/upload");
  req.body = "archive bytes";
  ASSERT_TRUE(HttpDo(req));
  EXPECT_TRUE(srv.request().starts_with("PUT /upload HTTP/1.1\r\n")) << srv.request();
  EXPECT_NE(srv.request().find("\r\nContent-Length: 13\r\n"), std::string::npos);
  EXPECT_EQ(srv.request().find("Content-Type"), std::string::npos) << srv.request();
  EXPECT_EQ(srv.request().find("Expect"), std::string::npos) << srv.request();
}

// A body read in pieces goes out with its length, never chunked, and never whole in memory.
TEST(HttpTest, BodySourceIsSentInPiecesWithItsLength) {
  OneShotServer srv("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  constexpr uint64_t kSize = 3 << 20;
  uint64_t given = 0;
  size_t largest = 0;
  HttpRequest req;
  req.method = "PUT";
  req.url = srv.url("/upload");
  req.body_source = HttpRequest::BodySource{kSize, [&](char* buf, size_t n) -> Result<size_t> {
                                              largest = std::max(largest, n);
                                              for (size_t i = 0; i < n; ++i) {
                                                buf[i] = static_cast<char>('a' + (given + i) % 26);
                                              }
                                              given += n;
                                              return n;
                                            }};
  auto resp = HttpDo(req);
  ASSERT_TRUE(resp) << resp.error().message();
  const std::string& got = srv.request();
  size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_NE(got.find("\r\nContent-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos);
  EXPECT_EQ(got.substr(0, head).find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(got.substr(0, head).find("Expect"), std::string::npos);
  ASSERT_EQ(got.size() - head - 4, kSize);
  std::string want(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) want[i] = static_cast<char>('a' + i % 26);
  EXPECT_TRUE(got.compare(head + 4, kSize, want) == 0);
  EXPECT_LT(largest, kSize);
}

TEST(HttpTest, BodySourceThatFailsOrEndsEarlyFailsTheRequest) {
  struct Case {
    const char* name;
    std::function<Result<size_t>(char*, size_t)> read;
    const char* want;
  } cases[] = {
      {"read error", [](char*, size_t) -> Result<size_t> { return Fail("read tar: EIO"); },
       "read tar: EIO"},
      {"short", [](char*, size_t) -> Result<size_t> { return size_t{0}; },
       "request body ended after 0 of 100 bytes"},
  };
  for (const auto& c : cases) {
    OneShotServer srv("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    HttpRequest req;
    req.method = "PUT";
    req.url = srv.url("/upload");
    req.timeout = std::chrono::milliseconds(5000);
    req.body_source = HttpRequest::BodySource{100, c.read};
    auto resp = HttpDo(req);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_NE(resp.error().message().find(c.want), std::string::npos)
        << c.name << ": " << resp.error().message();
  }
}

TEST(HttpTest, RefusesOversizedBodies) {
  OneShotServer srv("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
  HttpRequest req;
  req.method = "POST";
  req.body = R"({"a":1})";
  req.url = srv.url("/big");
  req.max_body_bytes = 10;
  auto resp = HttpDo(req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().message().find("larger than 10 bytes"), std::string::npos);
}

}  // namespace
}  // namespace tollgate::base
