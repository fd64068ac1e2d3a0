// The agent's command line: the options `dir` (-d) and `help` (-h), in short or long form and in
// any position, and the positional words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tollgate::agent {

inline constexpr std::string_view kDefaultDir = "/opt/orwick";
inline constexpr std::string_view kStopNetWord = "stop-net";

struct CommandLine {
  std::string dir{kDefaultDir};
  bool help = false;
  std::vector<std::string> positional;
};

// `args` are the arguments after the program name. Errors are the parser's complaint, printed
// before the usage.
base::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

std::string UsageText(std::string_view program, std::string_view version,
                      std::string_view revision);

// The config.yaml path inside `dir`.
std::string ConfigFilePath(std::string_view dir);

}  // namespace tollgate::agent
