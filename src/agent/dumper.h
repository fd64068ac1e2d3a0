// The control-state dumper: every 37 minutes a snapshot of the agent's control state (link,
// listeners, interception lists, containers, roles, attachments, certificates and the access
// proxy's own tables) goes to ctrl-tollgate.log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/health.h"
#include "agent/logging.h"
#include "agent/rusage.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "model/certmap.h"
#include "stavik/link_status.h"

namespace tollgate::agent {

inline constexpr std::chrono::seconds kCtrlDumpPeriod{2220};

// One dump reply of the access proxy: lines of text.
using DumpLines = std::vector<std::string>;

// One side (client or server) of the access proxy as the dumper talks to it.
struct ProxyDumpPort {
  // Puts a dump request on the proxy's control queue, waiting until the proxy takes it; the
  // side is left out of the dump when empty.
  std::function<base::Task<void>()> request;
  // The proxy's dump replies (capacity 100).
  base::Queue<DumpLines>* replies = nullptr;
};

// Where each part of the dump comes from; each reads its source under that source's own lock.
// An unset source is dumped as empty.
struct DumpSources {
  std::string version;
  const stavik::StavikLinkStatus* link_status = nullptr;
  std::function<std::string()> server_listen_status;  // "OPEN" or "CLOSED"
  std::function<std::vector<std::string>()> cidrs;
  std::function<std::vector<std::string>()> exceptions;
  // Writes the container directory by service into the logger, with an empty prefix.
  std::function<void(base::log::Logger&)> dump_containers;
  // Writes the role table (changed or not) and returns the container IDs it wrote.
  std::function<std::vector<std::string>(base::log::Logger&)> dump_roles;
  // A container's name and IP list, when the container directory knows it.
  std::function<std::optional<std::pair<std::string, std::vector<std::string>>>(const std::string&)>
      container;
  // Writes the policy attachment table (changed or not).
  std::function<void(base::log::Logger&)> dump_attachments;
  const model::CertMap* certs = nullptr;
  StartTime start = ProcessStart();
};

// Opens the dump log; a logger without filters and the reason when the file cannot be opened
// (the reason is logged).
std::pair<std::unique_ptr<base::log::Logger>, base::Status> dumperInit(const LogPaths& paths);

// Writes one dump. Waits for the proxy as long as it takes.
base::Task<void> writeCtrlDump(base::log::Logger& out, const DumpSources& src, Monitor* monitor,
                               ProxyDumpPort& client, ProxyDumpPort& server);

// The task: a dump every `period` (kCtrlDumpPeriod), the first one a period after the start.
base::Task<void> ctrlDumper(ProxyDumpPort client, ProxyDumpPort server, DumpSources src,
                            LogPaths paths, std::chrono::steady_clock::duration period);

}  // namespace tollgate::agent
