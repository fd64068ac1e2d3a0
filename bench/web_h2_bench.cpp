// HTTP/2 requests per second through the layer-7 front of the real agent to an HTTP/2 backend,
// against nginx as TLS reverse proxy. The bed, the agent with its stand-ins, the peers and the
// comparison are set up by web_h2_bench.py, which `make bench` reaches through this binary
// (without root it says so and succeeds).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

int main() {
  if (geteuid() != 0) {
    std::puts("web_h2_bench: skipped, needs root for its network namespaces");
    return 0;
  }
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path build = exe.parent_path().parent_path();
  fs::path script = "bench/web_h2_bench.py";
  if (!fs::exists(script)) script = build.parent_path().parent_path() / script;
  std::string b = build.string(), s = script.string();
  execl("/usr/bin/python3", "python3", s.c_str(), b.c_str(), static_cast<char*>(nullptr));
  std::perror("web_h2_bench: python3");
  return 1;
}
