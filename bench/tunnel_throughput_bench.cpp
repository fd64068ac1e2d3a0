// Runs tunnel_throughput_bench.py (beside this file's source) in network, pid and mount
// namespaces of its own, with the build directory this binary lives in, and passes its output
// on; its last line is "RATIO wg_throughput_vs_bare <x>". Needs root.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

int main() {
  namespace fs = std::filesystem;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path build = self.parent_path().parent_path();
  const fs::path source = build.parent_path().parent_path();
  const std::string script = (source / "bench" / "tunnel_throughput_bench.py").string();
  const std::string isolated = (source / "tests" / "e2e" / "isolated.sh").string();
  const std::string build_dir = build.string();
  std::fflush(stdout);
  ::execlp("unshare", "unshare", "--net", "--pid", "--fork", "--mount-proc", "--", isolated.c_str(),
           "/usr/bin/python3", script.c_str(), build_dir.c_str(), static_cast<char*>(nullptr));
  std::perror("tunnel_throughput_bench: unshare");
  return 1;
}
