// A crash of the process (a fault or an abort) leaves the crashing thread's stack in panic.log,
// as a panic does, before the signal ends the process.
#pragma once

#include <string_view>

namespace tollgate::base {

// Installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. On one of them the handler
// appends "panic detected: fatal signal <NAME> (<number>): stack trace:" with the thread's frames
// to `panic_log_path` (created when missing; nothing is written there when the path is empty or
// cannot be opened) and to standard error, then gives the signal back to the action that was in
// place before: the default one, which ends the process with the signal, or the handler a
// sanitizer runtime installed, which writes its own report. Call once, early in main; a later
// call replaces the path.
void InstallCrashHandler(std::string_view panic_log_path);

}  // namespace tollgate::base
