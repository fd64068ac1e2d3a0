// Test fixtures shared by the support-bundle tests: a private temporary directory, file
// writing, an archive reader and a loopback HTTP server that takes one upload.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>

namespace tollgate::agent::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "bundle_test_XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

inline void writeFile(const std::filesystem::path& p, std::string_view data,
                      std::filesystem::perms mode = std::filesystem::perms(0644)) {
  std::ofstream(p) << data;
  std::filesystem::permissions(p, mode);
}

// Member name -> contents; the archive must end cleanly.
inline std::map<std::string, std::string> readTar(std::string_view data) {
  std::map<std::string, std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, data.data(), data.size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    std::string body(static_cast<size_t>(archive_entry_size(e)), '\0');
    archive_read_data(a, body.data(), body.size());
    out[archive_entry_pathname(e)] = body;
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << "archive must end cleanly";
  archive_read_free(a);
  return out;
}

// Takes one HTTP request on loopback, keeps its head, method and body, and answers `status`.
class UploadServer {
 public:
  explicit UploadServer(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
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
  std::string URL(std::string_view path = "/upload") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string head, method, body;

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
      if (in.find("Expect: 100-continue") != std::string::npos) {
        std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)::write(c, cont.data(), cont.size());
      }
    }
    size_t end = in.find("\r\n\r\n");
    head = in.substr(0, end == std::string::npos ? end : end + 2);
    method = in.substr(0, in.find(' '));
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

}  // namespace tollgate::agent::testing
