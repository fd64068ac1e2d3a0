// How the packet-filter layers run their programs: through the process-wide runner, with the
// output kept beside the outcome because callers log what the program printed when it fails.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tollgate::netfilter {

using base::Error;
using base::Result;
using base::Status;

// iptables and ipset never get longer than this.
inline constexpr std::chrono::milliseconds kCommandTimeout{5000};

struct CommandResult {
  std::string output;  // standard output and standard error, as printed
  Status status;       // a non-zero exit status, a time-out or a failure to start
  int exit_code = -1;  // -1 unless the program ran to its end

  bool ok() const { return status.has_value(); }
  const Error& error() const { return status.error(); }
};

// Runs argv (argv[0] is the program) through the default runner. A zero timeout waits for ever.
// A program that exits non-zero fails with "exit status N", one killed by a signal with
// "signal: killed", one killed at its time-out with base::TimeoutError; the output is kept in
// every case.
CommandResult RunCommand(std::vector<std::string> argv, std::chrono::milliseconds timeout);

// A refusal made before any program runs.
CommandResult Refused(std::string message);

struct IPPort {
  std::string ip;
  std::string port;
};

// Splits "ip:port" (an IPv6 address in brackets); a text without a port is an error.
Result<IPPort> SplitIPPort(std::string_view address);

}  // namespace tollgate::netfilter
