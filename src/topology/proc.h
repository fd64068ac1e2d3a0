// What topology knows of one local process, read from the process file system: its command
// name, command line, executable, start time and identity text, a Java program's main class,
// and the labels its environment declares (scheduler variables included). Every read blocks:
// callers on io threads go through the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gotime.h"

namespace tollgate::topology::proc {

using Labels = std::map<std::string, std::string>;

inline constexpr std::string_view kRedacted = "<REDACTED>";

// Where the process file system is mounted ("/proc"); tests may point elsewhere.
struct ProcFS {
  std::string root = "/proc";
};

// The host's boot time ("btime" of <root>/stat), read once per root. An error when the file
// cannot be read or holds no usable boot time.
base::Result<int64_t> BootTimeUnix(const ProcFS& fs = {});

bool Exists(int32_t pid, const ProcFS& fs = {});
// <pid>/comm without surrounding white space.
base::Result<std::string> Comm(const std::string& pid, const ProcFS& fs = {});
// <pid>/cmdline split at zero bytes, the empty piece after the final zero dropped.
base::Result<std::vector<std::string>> Cmdline(const std::string& pid, const ProcFS& fs = {});
// The blank-separated fields of <pid>/stat after the command name: index 19 is the start
// tick count.
base::Result<std::vector<std::string>> getStat(const std::string& pid, const ProcFS& fs = {});
// The fields of one stat record (as read from the file) after the command name. The command
// name may hold ") ", so the fields begin after the record's last ")".
std::vector<std::string> StatFields(std::string_view record);

struct StartTime {
  base::Time time;    // boot time plus ticks / 100, in the host's zone
  int64_t ticks = 0;  // clock ticks after boot
};
base::Result<StartTime> getStartTime(const std::vector<std::string>& fields, int64_t boot_unix);

struct CommandFacts {
  std::string exe;       // empty when the link cannot be read
  std::string cmdline;   // the words joined by single blanks
  std::string identity;  // pid then start ticks, lower-case hexadecimal
  base::Time start;
  // The command line's read error; the other facts stand.
  base::Status cmdline_status;
};
base::Result<CommandFacts> Command(int32_t pid, const ProcFS& fs = {});

// The name of a java process from its command line: "java-" and the last part of the last
// dotted class name among the words; else the last path element of the first word. A single
// word is returned as it is; a line of blanks gives the empty text.
std::string JavaClass(std::string_view cmdline);

// Resolves a load balancer's name to its addresses. Production uses the host's resolver.
using HostResolver = std::function<base::Result<std::vector<std::string>>(const std::string&)>;
HostResolver SystemResolver();

struct LabelOptions {
  HostResolver resolver = SystemResolver();
  // How long a Marathon app's address look-up may hold the building of its labels.
  std::chrono::milliseconds lookup_limit{50};
};

// The name suffix under which the scheduler's layer-4 load balancer publishes app addresses.
inline constexpr std::string_view kMarathonVIPSuffix = ".marathon.vip.local";

// "<REDACTED>" for a key naming a password, secret or token (any letter case).
std::string redactIfSensitive(std::string_view key, std::string value);

// Adds "ENV:<name>" labels for scheduler variables ("MARATHON_..."/"MESOS_..." entries of
// the form name=value, in environment order) and, for a Marathon app, its service name, app
// and load-balancer addresses. Waits at most `opt.lookup_limit` for the look-up.
void ConvertEnvToLabels(Labels& labels, const std::vector<std::string>& entries,
                        const LabelOptions& opt = {});
void fillMarathonLabels(Labels& labels, const std::string& app_id, const LabelOptions& opt = {});

// The labels of an environment block (entries separated by zero bytes).
Labels LabelsFromEnviron(std::string_view environ, const LabelOptions& opt = {});
// The labels of a running process's environment; the read error when it cannot be read.
base::Result<Labels> GetLabels(const std::string& pid, const ProcFS& fs = {},
                               const LabelOptions& opt = {});

}  // namespace tollgate::topology::proc
