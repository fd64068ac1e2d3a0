// New mTLS connections per second through the whole proxy against nginx stream. The bed, the
// servers, their cores and the comparison are set up by proxy_conns_bench.py, which `make bench`
// reaches through this binary (without root it says so and succeeds); the script calls the
// binary back as the load generator and as the backend:
//
//   proxy_conns_bench --client HOST:PORT --sni NAME --ca F --cert F --key F --threads N
//                     --seconds S
//   proxy_conns_bench --backend PORT --threads N
//
// Each client thread connects, makes a full TLS 1.3 handshake with its client certificate (no
// session is ever resumed), sends one request line, reads the reply to its end and closes; it
// prints "conns <count> seconds <elapsed> failed <count>". A connection counts only when the
// reply is the backend's. The backend answers each connection's request line with its reply and
// closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mtls_load.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRequest = "GET /conn HTTP/1.0\n";
constexpr std::string_view kReply = "HTTP/1.0 200 OK\ncontent-length: 3\n\nok\n";

int orchestrate() {
  if (geteuid() != 0) {
    std::puts("proxy_conns_bench: skipped, needs root for its network namespaces");
    return 0;
  }
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path build = exe.parent_path().parent_path();
  fs::path script = "bench/proxy_conns_bench.py";
  if (!fs::exists(script)) script = build.parent_path().parent_path() / script;
  std::string b = build.string(), s = script.string();
  execl("/usr/bin/python3", "python3", s.c_str(), b.c_str(), static_cast<char*>(nullptr));
  std::perror("proxy_conns_bench: python3");
  return 1;
}

void serveOne(int fd) {
  mtls_load::SetTimeouts(fd);
  std::string got;
  char buf[256];
  while (got.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (got == kRequest) (void)!::write(fd, kReply.data(), kReply.size());
  ::close(fd);
}

int backend(std::map<std::string, std::string> a) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(a["--backend"])));
  if (::bind(lfd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 4096) != 0) {
    std::perror("proxy_conns_bench: backend");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int i = 0; i < std::stoi(a["--threads"]); ++i) {
    pool.emplace_back([lfd] {
      for (;;) {
        int fd = ::accept(lfd, nullptr, nullptr);
        if (fd >= 0) serveOne(fd);
      }
    });
  }
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (args.contains("--backend")) {
    if (!args.contains("--threads")) args["--threads"] = "8";
    return backend(std::move(args));
  }
  if (!args.contains("--client")) return orchestrate();
  return mtls_load::Run(std::move(args), "proxy_conns_bench", "conns", {kRequest, kReply});
}
