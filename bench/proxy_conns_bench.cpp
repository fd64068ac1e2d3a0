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

// A stuck peer fails the connection instead of holding the thread.
void setTimeouts(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool connOnce(SSL_CTX* ctx, const sockaddr_in& addr, const std::string& sni) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setTimeouts(fd);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, sni.c_str());
    if (SSL_connect(ssl) == 1 &&
        SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size())) ==
            static_cast<int>(kRequest.size())) {
      char buf[256];
      std::string got;
      for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ok = got == kReply;
    }
    SSL_free(ssl);
  }
  ::close(fd);
  ERR_clear_error();
  return ok;
}

int client(std::map<std::string, std::string> a) {
  std::string hostport = a["--client"];
  auto colon = hostport.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
  inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &addr.sin_addr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_load_verify_locations(ctx, a["--ca"].c_str(), nullptr) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, a["--cert"].c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, a["--key"].c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "proxy_conns_bench: bad client certificate files\n");
    return 2;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const std::string sni = a["--sni"];
  const int threads = std::stoi(a["--threads"]);
  const auto seconds = std::chrono::duration<double>(std::stod(a["--seconds"]));
  std::atomic<long> done{0}, failed{0};
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        if (connOnce(ctx, addr, sni)) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("conns %ld seconds %.3f failed %ld\n", done.load(), elapsed, failed.load());
  SSL_CTX_free(ctx);
  return 0;
}

void serveOne(int fd) {
  setTimeouts(fd);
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
  for (const char* k : {"--sni", "--ca", "--cert", "--key", "--threads", "--seconds"}) {
    if (!args.contains(k)) {
      std::fprintf(stderr, "proxy_conns_bench: %s missing\n", k);
      return 2;
    }
  }
  return client(std::move(args));
}
