#include "agent/dumper.h"

#include <unistd.h>

#include "base/gofmt.h"

namespace tollgate::agent {

namespace log = base::log;

namespace {

base::Task<void> writeSection(log::Logger& out, ProxyDumpPort& port, std::string_view side,
                              std::string_view section) {
  auto reply = co_await port.replies->Receive();
  DumpLines lines = reply ? std::move(*reply) : DumpLines{};
  if (lines.empty()) {
    log::Info(out, "{} proxy has no {}", side, section);
    co_return;
  }
  log::Info(out, "{} proxy has {}:", side, section);
  for (const auto& line : lines) log::Info(out, "     {}", line);
}

}  // namespace

std::pair<std::unique_ptr<log::Logger>, base::Status> dumperInit(const LogPaths& paths) {
  FileLogger f = setupCtrlFilelogging(paths);
  if (!f.status) log::Error("failed to open log file {}: {}", paths.ctrl_log, f.status.error());
  return {std::move(f.logger), std::move(f.status)};
}

base::Task<void> writeCtrlDump(log::Logger& out, const DumpSources& src, Monitor* monitor,
                               ProxyDumpPort& client, ProxyDumpPort& server) {
  log::Info(out, "Orwick Tollgate {} started at {}, uptime {}", src.version,
            StartTimeText(src.start), UptimeText(src.start));
  if (monitor != nullptr) {
    if (auto u = monitor->Report(); u) {
      log::Info(out, "CPU: {:f}% per core, RAM heap: {} MB", u->per_cpu_percent, u->heap_mib);
    }
  }

  stavik::StavikLinkStatus::Snapshot link{stavik::StavikLinkStatus::kDisconnected, {}};
  if (src.link_status != nullptr) link = src.link_status->Get();
  if (link.status == stavik::StavikLinkStatus::kConnected) {
    log::Info(out, "Tollgate connection to Stavik is {} since {}", link.status,
              GoTimeString(link.since, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           link.since - src.start.wall)));
  } else {
    log::Info(out, "Tollgate connection to Stavik is {}", link.status);
  }

  // Nothing in this agent opens the client-side listener.
  log::Info(out, "Client-side listen port is {}", "CLOSED");
  log::Info(out, "Server-side listen port is {}",
            src.server_listen_status ? src.server_listen_status() : "CLOSED");

  auto cidrs = src.cidrs ? src.cidrs() : std::vector<std::string>{};
  if (cidrs.empty()) {
    log::Info(out, "No CIDRs");
  } else {
    log::Info(out, "CIDRs: {}", base::GoList(cidrs));
  }
  auto exceptions = src.exceptions ? src.exceptions() : std::vector<std::string>{};
  if (exceptions.empty()) {
    log::Info(out, "No exceptions");
  } else {
    log::Info(out, "Exceptions: {}", base::GoList(exceptions));
  }

  if (src.dump_containers) src.dump_containers(out);
  if (src.dump_roles) {
    for (const auto& id : src.dump_roles(out)) {
      auto c = src.container ? src.container(id) : std::nullopt;
      if (c) log::Info(out, "Container ID {} {} has IPs {}", id, c->first, base::GoList(c->second));
    }
  }
  if (src.dump_attachments) src.dump_attachments(out);

  if (src.certs != nullptr) {
    model::CertMapDump certs = src.certs->DumpInfo();
    if (!certs.clients.empty())
      log::Info(out, "Clients with certs: {}", base::GoList(certs.clients));
    if (!certs.servers.empty())
      log::Info(out, "Servers with certs: {}", base::GoList(certs.servers));
    for (const auto& [id, ips] : certs.addresses) {
      log::Info(out, "Container ID {} has IPs {}", id, base::GoList(ips));
    }
  }

  if (server.request) {
    co_await server.request();
    for (std::string_view section : {"TLS configs for IPs", "decoded policy objects",
                                     "active connections", "recently terminated connections"}) {
      co_await writeSection(out, server, "Server", section);
    }
  }
  if (client.request) {
    co_await client.request();
    co_await writeSection(out, client, "Client", "TLS configs for IPs");
  }

  // With the record's own line end the dump closes with an empty line.
  log::Info(out, "End\n");
}

base::Task<void> ctrlDumper(ProxyDumpPort client, ProxyDumpPort server, DumpSources src,
                            LogPaths paths, std::chrono::steady_clock::duration period) {
  auto [out, status] = dumperInit(paths);
  if (!status) {
    log::Error("failed to initialize dumper log: {}", status.error());
    co_return;
  }
  auto monitor = Monitor::NewMonitor(::getpid());
  if (!monitor) log::Error("failed to allocate resource usage monitor for control log dumper");
  for (;;) {
    co_await base::Sleep(period);
    log::Info("CTRLDUMPER time");
    co_await writeCtrlDump(*out, src, monitor.get(), client, server);
  }
}

}  // namespace tollgate::agent
