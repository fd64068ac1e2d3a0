// The load generator of the mTLS benchmarks: client threads that each connect, make a full
// TLS 1.3 handshake with a client certificate (no session is ever resumed), send a request, read
// the answer to its end and close, for a given time. The benchmark scripts call their binary back
// with these arguments:
//
//   --client HOST:PORT --sni NAME --ca F --cert F --key F --threads N --seconds S
//
// and read one line "<what> <count> seconds <elapsed> failed <count>".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mtls_load {

struct Exchange {
  std::string_view request;  // may be empty: the server speaks first
  std::string_view answer;   // all the server sends before it closes
};

// A stuck peer fails the connection instead of holding the thread.
inline void SetTimeouts(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline bool Once(SSL_CTX* ctx, const sockaddr_in& addr, const std::string& sni,
                 const Exchange& x) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetTimeouts(fd);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, sni.c_str());
    if (SSL_connect(ssl) == 1 &&
        (x.request.empty() || SSL_write(ssl, x.request.data(), static_cast<int>(x.request.size())) ==
                                  static_cast<int>(x.request.size()))) {
      // The answer arrives only once the server accepted the client certificate.
      char buf[256];
      std::string got;
      for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ok = got == x.answer;
    }
    SSL_free(ssl);
  }
  // The answer is read to its end, so nothing is lost by ending with a reset; a server that
  // closed first would otherwise keep the connection in TIME_WAIT. With one client address
  // reusing its ports every few seconds, a new connection's SYN then meets the old one's
  // TIME_WAIT behind a DNAT that maps several service addresses (each with its own timestamp
  // offset) onto one listener, is refused by PAWS and waits a second for its retransmission:
  // a cost of the load's single address, not of the server, and one that hits only the servers
  // whose clients close cleanly.
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  ERR_clear_error();
  return ok;
}

// Runs the client threads; `what` names the counted unit in the output line.
inline int Run(std::map<std::string, std::string> a, const char* program, const char* what,
               const Exchange& x) {
  for (const char* k : {"--sni", "--ca", "--cert", "--key", "--threads", "--seconds"}) {
    if (!a.contains(k)) {
      std::fprintf(stderr, "%s: %s missing\n", program, k);
      return 2;
    }
  }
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
    std::fprintf(stderr, "%s: bad client certificate files\n", program);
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
        if (Once(ctx, addr, sni, x)) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %ld seconds %.3f failed %ld\n", what, done.load(), elapsed, failed.load());
  SSL_CTX_free(ctx);
  return 0;
}

}  // namespace mtls_load
