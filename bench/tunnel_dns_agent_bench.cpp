// The agent's tunnel DNS benchmark runs the real binary beside dnsmasq in namespaces of its own,
// so it is a script (tunnel_dns_agent_bench.py); this binary lets `make bench` run it with the
// build it belongs to. Without root it says so and succeeds.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

int main() {
  if (geteuid() != 0) {
    std::puts("tunnel_dns_agent_bench: skipped, needs root for its namespaces");
    return 0;
  }
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path build = exe.parent_path().parent_path();
  fs::path script = "bench/tunnel_dns_agent_bench.py";
  if (!fs::exists(script)) script = build.parent_path().parent_path() / script;
  std::string b = build.string(), s = script.string();
  execlp("unshare", "unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc",
         "/usr/bin/python3", s.c_str(), b.c_str(), static_cast<char*>(nullptr));
  std::perror("tunnel_dns_agent_bench: unshare");
  return 1;
}
