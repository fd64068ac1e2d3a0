#include "agent/bundle_request.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "agent/host_log_capture_test.h"

namespace tollgate::agent {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "bundle_req_XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void writeFile(const fs::path& p, std::string_view data) { std::ofstream(p) << data; }

std::vector<std::string> tarMembers(const std::string& data) {
  std::vector<std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_open_memory(a, data.data(), data.size());
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) out.push_back(archive_entry_pathname(e));
  archive_read_free(a);
  return out;
}

// One HTTP exchange on loopback: keeps the request head and body, answers with `status`.
class UploadServer {
 public:
  explicit UploadServer(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~UploadServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/b/host-1"; }
  std::string head, body;

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    char buf[65536];
    size_t want = std::string::npos;
    for (;;) {
      if (want != std::string::npos && in.size() >= want) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos || want != std::string::npos) continue;
      size_t cl = in.find("Content-Length: ");
      want = end + 4 + (cl == std::string::npos || cl > end ? 0 : std::stoul(in.substr(cl + 16)));
    }
    size_t end = in.find("\r\n\r\n");
    head = in.substr(0, end == std::string::npos ? end : end + 2);
    body = end == std::string::npos ? "" : in.substr(end + 4);
    std::string res = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\n\r\n";
    (void)::write(c, res.data(), res.size());
    ::close(c);
  }
  int status_;
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct Fixture {
  TempDir logs, install, tmp;
  BundleEnv env;
  Fixture() {
    env = AgentBundleEnv("host-1", install.path.string());
    env.log_dir = logs.path.string();
    env.tmp_dir = tmp.path.string();
    env.runner = std::make_shared<base::RecordingRunner>();
    env.profiling_port = 1;  // nothing listens there: both profiles fail at once
    writeFile(logs.path / "tollgate.log", "started\n");
    writeFile(install.path / "cacert.crt", "CA");
    writeFile(install.path / "tollgate.crt", "CRT");
    writeFile(install.path / "tollgate.key", "KEY");
    writeFile(install.path / "config.yaml", "api_key_secret: s\n");
  }
  void Run(const std::string& url) {
    auto order = std::make_shared<model::OneClickBundleInfo>();
    order->TollgateEntries = {{"host-1", url}};
    BundleRequests requests(env);
    boost::asio::io_context io;
    bool done = false;
    boost::asio::co_spawn(io, requests.OneClickBundle(order), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      done = true;
    });
    io.run();
    EXPECT_TRUE(done);
    EXPECT_TRUE(fs::is_empty(tmp.path)) << "the order's files must be gone";
  }
};

TEST(BundleRequest, UploadsTheArchiveByPutWithItsLength) {
  Fixture f;
  UploadServer server(200);
  f.Run(server.URL());
  EXPECT_TRUE(server.head.starts_with("PUT /b/host-1 HTTP/1.1\r\n")) << server.head;
  EXPECT_NE(server.head.find("Content-Length: " + std::to_string(server.body.size()) + "\r\n"),
            std::string::npos)
      << server.head;
  for (const char* absent : {"Transfer-Encoding", "Content-Type", "Expect"}) {
    EXPECT_EQ(server.head.find(absent), std::string::npos) << absent;
  }
  auto members = tarMembers(server.body);
  auto has = [&](const fs::path& p) {
    return std::find(members.begin(), members.end(), p.string()) != members.end();
  };
  EXPECT_TRUE(has(f.logs.path / "tollgate.log"));
  EXPECT_TRUE(has(f.install.path / "cacert.crt"));
  EXPECT_TRUE(has(f.install.path / "tollgate.crt"));
  EXPECT_FALSE(has(f.install.path / "tollgate.key"));
  EXPECT_FALSE(has(f.install.path / "config.yaml"));
}

TEST(BundleRequest, RefusedUploadIsLogged) {
  Fixture f;
  UploadServer server(403);
  LogCapture logs;
  f.Run(server.URL());
  EXPECT_TRUE(LogCapture::Has(
      logs.Take(), "EROR HTTP PUT for tollgate tarball host-1 is unsuccessful with the code 403"));
}

TEST(BundleRequest, PanicEndsOnlyTheOrder) {
  Fixture f;
  f.env.http = [](const base::HttpRequest& r) -> base::Result<base::HttpResponse> {
    if (r.method == "PUT") throw std::runtime_error("upload blew up");
    return base::Fail("connection refused");
  };
  LogCapture logs;
  f.Run("http://127.0.0.1:1/x");
  bool recovered = false;
  for (const auto& l : logs.Take()) {
    if (l.starts_with("EROR recovered from panic with recover output ") &&
        l.find("upload blew up") != std::string::npos) {
      recovered = true;
    }
  }
  EXPECT_TRUE(recovered);
}

}  // namespace
}  // namespace tollgate::agent
