// Bytes through an HTTP CONNECT tunnel of the real agent against the proxy's own TLS relay, and
// datagrams through the web tunnel against direct UDP. The bed, the agent with its stand-ins and
// the comparison are set up by web_connect_bench.py, which `make bench` reaches through this
// binary (without root it says so and succeeds).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

int main() {
  if (geteuid() != 0) {
    std::puts("web_connect_bench: skipped, needs root for its network namespaces");
    return 0;
  }
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path build = exe.parent_path().parent_path();
  fs::path script = "bench/web_connect_bench.py";
  if (!fs::exists(script)) script = build.parent_path().parent_path() / script;
  std::string b = build.string(), s = script.string();
  execl("/usr/bin/python3", "python3", s.c_str(), b.c_str(), static_cast<char*>(nullptr));
  std::perror("web_connect_bench: python3");
  return 1;
}
