#include "common/driver_main.h"

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

namespace tollgate::drivers {
namespace {

// Function-local so that it exists before the first driver's initialiser registers into it.
std::map<std::string, DriverMain, std::less<>>& Registry() {
  static std::map<std::string, DriverMain, std::less<>> drivers;
  return drivers;
}

}  // namespace

bool RegisterDriver(std::string_view name, DriverMain main) {
  Registry().emplace(std::string(name), main);
  return true;
}

}  // namespace tollgate::drivers

// Runs the driver named by the basename of argv[0] (the link the suites call), or by the first
// argument when called by the executable's own name.
int main(int argc, char** argv) {
  auto& drivers = tollgate::drivers::Registry();
  std::string_view self = argc > 0 ? argv[0] : "";
  if (auto slash = self.rfind('/'); slash != std::string_view::npos) self.remove_prefix(slash + 1);
  if (auto it = drivers.find(self); it != drivers.end()) return it->second(argc, argv);
  if (argc > 1) {
    if (auto it = drivers.find(std::string_view(argv[1])); it != drivers.end()) {
      return it->second(argc - 1, argv + 1);
    }
  }
  std::fprintf(stderr, "usage: <driver> ARGS... or %s <driver> ARGS...; drivers:",
               argc > 0 ? argv[0] : "drivers");
  for (const auto& [name, fn] : drivers) std::fprintf(stderr, " %s", name.c_str());
  std::fprintf(stderr, "\n");
  return 2;
}
