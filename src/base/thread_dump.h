// Every thread's stack and the live tasks, for the watchdogs that find a pass stalled.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tollgate::base {

// Asks every thread of the process, with a signal of its own, to write its frames into a pipe
// that this call reads; each thread's stack is symbolised and handed to `line` one line at a
// time ("thread <tid> [<name>]:", then one line per frame), followed by "live tasks:" and one
// line per task started through Spawn that has not ended. A thread that blocks the signal or
// does not answer gets its kernel state instead of frames. One dump at a time.
void DumpStacks(const std::function<void(const std::string&)>& line);

// The same lines, collected.
std::vector<std::string> ThreadDump();

// Lets the calling thread answer dumps (threads started with every signal blocked).
void AllowStackDumps();

}  // namespace tollgate::base
