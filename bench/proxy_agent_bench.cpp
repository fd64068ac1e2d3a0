// The access proxy of the real agent against HAProxy and nginx stream: memory per idle relayed
// connection, mTLS handshakes on one core and proxied connections on every core. The bed, the
// agent with its stand-ins, the peers and the comparison are set up by proxy_agent_bench.py,
// which `make bench` reaches through this binary (without root it says so and succeeds); the
// load and the backend are proxy_conns_bench's.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

int main() {
  if (geteuid() != 0) {
    std::puts("proxy_agent_bench: skipped, needs root for its network namespaces");
    return 0;
  }
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path build = exe.parent_path().parent_path();
  fs::path script = "bench/proxy_agent_bench.py";
  if (!fs::exists(script)) script = build.parent_path().parent_path() / script;
  std::string b = build.string(), s = script.string();
  execl("/usr/bin/python3", "python3", s.c_str(), b.c_str(), static_cast<char*>(nullptr));
  std::perror("proxy_agent_bench: python3");
  return 1;
}
