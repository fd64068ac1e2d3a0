// The process's threads with their state, for the watchdogs that find a pass stalled.
#pragma once

#include <string>
#include <vector>

namespace tollgate::base {

// One line per thread: its ID, name, wait channel and /proc stat line.
std::vector<std::string> ThreadDump();

}  // namespace tollgate::base
