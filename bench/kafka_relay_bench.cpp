// The Kafka relay benchmark needs network namespaces, the broker stand-in and socat, so it is a
// script (kafka_relay_bench.py); this binary lets `make bench` run it with the build it belongs
// to. Without root it says so and succeeds.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

int main() {
  if (geteuid() != 0) {
    std::puts("kafka_relay_bench: skipped, needs root for its network namespaces");
    return 0;
  }
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path build = exe.parent_path().parent_path();
  fs::path script = "bench/kafka_relay_bench.py";
  if (!fs::exists(script)) script = build.parent_path().parent_path() / script;
  std::string b = build.string(), s = script.string();
  execl("/usr/bin/python3", "python3", s.c_str(), b.c_str(), static_cast<char*>(nullptr));
  std::perror("kafka_relay_bench: python3");
  return 1;
}
