/*
 * Clears out idle links, exited processes and outdated host port bindings. Each Start method goes
 * through start, which spawns the matching run unless that collector's busy flag is still set. The
 * periodic link run and the process run both end links through gcLinksCommon, which empties the
 * link tables and sends Stavik one discard message. The three collectors have separate flags, so
 * runs of different collectors may overlap.
 */
#include "topology/collectors.h"

#include "base/blocking.h"
#include "base/log.h"

namespace tollgate::topology {

namespace log = base::log;

Collectors::Collectors(CollectorDeps deps, CollectorPeriods periods)
    : d_(std::move(deps)), periods_(periods) {}

void Collectors::start(const base::asio::any_io_executor& ex, std::atomic<bool>& busy,
                       const char* name, base::Task<void> (Collectors::*run)()) {
  // The exchange tests and sets the flag in one step, so of two ticks arriving together just one
  // starts a run.
  if (busy.exchange(true)) {
    // Overlapping runs would report the same STOP or discard twice.
    log::Warn("{} still running, skipping this tick", name);
    return;
  }
  base::Spawn(ex, name, [this, &busy, run]() -> base::Task<void> {
    // The destructor clears the flag however the run ends, even by an exception; otherwise the
    // collector would skip every later tick. The task refers to this object and its flag, so the
    // object must outlive the run.
    struct Done {
      std::atomic<bool>& busy;
      ~Done() { busy = false; }
    } done{busy};
    co_await (this->*run)();
  });
}

void Collectors::StartLinks(const base::asio::any_io_executor& ex) {
  start(ex, links_busy_, "periodic link garbage collection", &Collectors::gcLinksPeriodic);
}

void Collectors::StartProcesses(const base::asio::any_io_executor& ex) {
  start(ex, processes_busy_, "process container garbage collection",
        &Collectors::gcProcessContainers);
}

void Collectors::StartHostPorts(const base::asio::any_io_executor& ex) {
  start(ex, host_ports_busy_, "host port binding pruning", &Collectors::gcHostPortBindings);
}

base::Task<void> Collectors::gcLinksCommon(std::vector<uint64_t> link_ids) {
  if (link_ids.empty()) co_return;
  std::vector<std::string> kept;
  for (uint64_t id : link_ids) {
    // The text ID has to be read before Del removes the link. An ID that is not found is left out
    // of the message but still deleted from both tables.
    LinkPtr link = d_.links.Get(id);
    if (!link) {
      log::Warn("failed to find link {}", id);
      continue;
    }
    log::Info("garbage collect link {}, {}", link->LinkID, id);
    kept.push_back(link->LinkID);
  }
  d_.links.Del(link_ids);
  d_.link_certs.DeleteLinks(link_ids);
  if (kept.empty()) co_return;
  auto msg = model::NewMessage(model::msgtype::kDiscardLinks);
  msg->DiscardLinks = std::move(kept);
  co_await d_.stavik_msgs.Send(std::move(msg));
}

base::Task<void> Collectors::gcLinksPeriodic() {
  log::Info("periodic link garbage collection");
  auto split = d_.links.SplitByActive();
  // Clearing the mark gives a link until the next run to become active again. With the default
  // 1380 seconds, a link last active just after one run survives the next and is collected in the
  // one after, nearly 2760 seconds later.
  for (uint64_t id : split.active) (void)d_.links.ClearActive(id);
  co_await gcLinksCommon(std::move(split.inactive));
}

base::Task<void> Collectors::gcProcessContainers() {
  TgidMap* supers = d_.containers.Supers();
  if (supers == nullptr) co_return;
  // Looks at /proc for every recorded process.
  auto exited_processes = [supers] { return supers->ExitedProcesses(); };
  auto exited = co_await base::Blocking(exited_processes);
  for (int32_t tgid : exited) {
    if (tgid == 0) continue;
    log::Info("garbage collect links for exited tgid {}", tgid);
    supers->Del(tgid);
    co_await gcLinksCommon(d_.links.LinksOfTgid(tgid));

    auto found = d_.containers.ProcessContainer(tgid);
    // Without an identified container only the links and the tgid entry are cleaned up.
    if (!found || (*found)->ID() == kUnidentified) continue;
    ContainerPtr c = *found;
    const std::string id = c->ID();
    auto roles = d_.roles.Roles(id);
    if (roles.status && !roles.names.empty()) d_.roles.DelContainer(id);
    if (d_.proxy.delete_client_preserve_host_ips) {
      co_await d_.proxy.delete_client_preserve_host_ips(c->Copy());
    }
    if (d_.proxy.delete_server) co_await d_.proxy.delete_server(c->Copy());
    d_.certs.DelContainer(id);
    // Set before the report below, so that Stavik receives the record marked as stopped.
    c->SetAction("STOP");
    d_.containers.Del(id);
    if (d_.host_only && d_.send_container) co_await d_.send_container(c->Info());
  }
}

base::Task<void> Collectors::gcHostPortBindings() {
  const uint32_t host_net = d_.host_net_ns ? d_.host_net_ns() : 0;
  auto changed = d_.containers.PruneHostPortBindings(host_net);
  for (const auto& c : changed) {
    if (d_.proxy.update_server) co_await d_.proxy.update_server(c->Copy());
  }
  // A second loop, so every proxy update has been awaited before the first container is reported.
  for (const auto& c : changed) {
    if (d_.send_container) co_await d_.send_container(c->Info());
  }
}

}  // namespace tollgate::topology
