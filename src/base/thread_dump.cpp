#include "base/thread_dump.h"

#include <dirent.h>

#include <fstream>

namespace tollgate::base {

std::vector<std::string> ThreadDump() {
  std::vector<std::string> lines;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return lines;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    auto slurp = [](const std::string& p) {
      std::ifstream in(p);
      std::string s;
      std::getline(in, s);
      return s;
    };
    lines.push_back("thread " + std::string(e->d_name) + " [" + slurp(base + "/comm") +
                    "] wchan=" + slurp(base + "/wchan") + " stat: " + slurp(base + "/stat"));
  }
  closedir(d);
  return lines;
}

}  // namespace tollgate::base
