// Full mTLS handshakes per second through the proxy's TLS termination against nginx stream. The
// servers, their cores and the comparison are set up by proxy_tls_bench.py, which `make bench`
// reaches through this binary; the script calls the binary back as the load generator:
//
//   proxy_tls_bench --client HOST:PORT --sni NAME --ca F --cert F --key F --threads N --seconds S
//
// Each client thread connects, makes a full TLS 1.3 handshake with its client certificate (no
// session is ever resumed), reads the server's answer to its end and closes; it prints
// "handshakes <count> seconds <elapsed>".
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
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mtls_load.h"

namespace fs = std::filesystem;

namespace {

int orchestrate() {
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path build = exe.parent_path().parent_path();
  fs::path script = "bench/proxy_tls_bench.py";
  if (!fs::exists(script)) script = build.parent_path().parent_path() / script;
  std::string b = build.string(), s = script.string();
  execl("/usr/bin/python3", "python3", s.c_str(), b.c_str(), static_cast<char*>(nullptr));
  std::perror("proxy_tls_bench: python3");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (!args.contains("--client")) return orchestrate();
  return mtls_load::Run(std::move(args), "proxy_tls_bench", "handshakes", {"", "ok\n"});
}
