// Which local process, and so which container, opened a connection that the proxy intercepted
// on its way out of this host. The link registry knows once the connection's link is filed
// (the fast path); otherwise the socket's owner is found through socket diagnostics, connection
// tracking and /proc (the slow path, started when the fast path has not answered in 100 ms).
// Whichever answers first without error wins; the call gives up after 10 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"
#include "topology/container_map.h"
#include "topology/link_map.h"
#include "topology/tgid_map.h"
#include "topology/topology.h"

namespace tollgate::agent {

// One connection-tracking entry as the slow path reads it.
struct ConntrackEntry {
  bool established = false;
  std::string orig_src;
  uint16_t orig_src_port = 0;
  std::string orig_dst;
  uint16_t orig_dst_port = 0;
};

// A process's service-defining ancestor.
struct SuperProcess {
  int32_t tgid = 0;
  std::string name;
  std::map<std::string, std::string> labels;
};

// "Received quit indicator": a look-up saw the done signal and stopped.
inline constexpr std::string_view kQuitError = "Received quit indicator";

// What resolving a source asks of topology and the link registry. A look-up left empty is not
// part of this build: the path that needs it fails with an error saying so.
struct SourceLookups {
  std::function<bool(const std::string& ip)> host_ip;

  // Fast path. The registry answers on the queue (capacity 1) now or when the link is filed
  // (LinkByAddrTupleAsyn), and the link's source container ID likewise (SrcIDAsyn).
  std::function<base::Status(std::shared_ptr<base::Queue<uint64_t>>, const std::string& tuple)>
      link_by_tuple;
  std::function<void(std::shared_ptr<base::Queue<std::string>>, uint64_t link_id)> src_id;
  std::function<topology::ContainerPtr(const std::string& id)> container_by_id;

  // Slow path; each of these runs on the blocking pool. `done` tells a look-up to stop; it then
  // fails with kQuitError.
  std::function<base::Result<std::vector<int32_t>>(const std::string& src, const std::string& dst,
                                                   const std::function<bool()>& done)>
      find_match;
  // The TCP entries whose reply tuple (reply set) or original tuple runs from a to b.
  std::function<base::Result<std::vector<ConntrackEntry>>(const std::string& a,
                                                          const std::string& b, bool reply)>
      match;
  std::function<topology::NamespaceRead(int32_t tgid)> tgid_namespaces;
  // The host's init process's namespaces (read once at start).
  std::function<topology::NamespaceTuple()> init_ns;
  std::function<base::Result<topology::ContainerPtr>(const topology::NamespaceTuple&)>
      docker_container;
  topology::TgidMap* supers = nullptr;
  std::function<base::Result<SuperProcess>(int32_t tgid)> super;
  std::function<base::Result<topology::ContainerPtr>(int32_t tgid)> process_container;
  std::function<base::Result<topology::ContainerPtr>(int32_t tgid, const topology::NamespaceTuple&)>
      new_process_container;
  std::function<base::Task<void>(topology::ContainerPtr)> assign_service_and_roles;
  std::function<base::Task<void>(topology::EventPtr)> send_container_event;
  bool host_only = false;  // debugging.host_only
  int listen_port = 9999;  // miscellaneous.listen_port

  std::chrono::steady_clock::duration slow_path_delay = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration limit = std::chrono::seconds(10);
  base::ManualClock* clock = nullptr;
};

// The answer of one path.
struct proxyResult {
  topology::ContainerPtr container;
  topology::LinkPtr link;
  std::optional<base::Error> err;
  // The connection had already closed (the proxy's ErrCallback): no use waiting for more.
  bool closed = false;
};

struct SourceResolution {
  bool local = false;  // the source is one of this host's addresses
  proxyResult result;
};

class SourceResolver {
 public:
  explicit SourceResolver(SourceLookups lookups) : l_(std::move(lookups)) {}

  // `tuple` is "src:port/dst:port"; `conn_id` names the connection in the log.
  base::Task<SourceResolution> Callback(std::string tuple, std::string conn_id);

 private:
  using ResultQueue = base::Queue<proxyResult>;
  using DoneSignal = base::Queue<bool>;  // raised by closing it

  base::Task<void> fastpath(std::shared_ptr<ResultQueue> out, std::shared_ptr<DoneSignal> done,
                            std::string tuple, std::string conn_id);
  base::Task<void> slowpath(std::shared_ptr<ResultQueue> out, std::shared_ptr<DoneSignal> done,
                            std::string src, std::string dst, std::string conn_id);
  base::Task<proxyResult> slowSteps(const std::shared_ptr<DoneSignal>& done, const std::string& src,
                                    const std::string& dst, const std::string& conn_id,
                                    std::vector<std::string>& notes);

  // The steps of the slow path. A step's value, or the result the path ends with: an empty one
  // once the done signal was raised.
  template <class T>
  using Step = std::expected<T, proxyResult>;
  struct Ancestor {
    int32_t tgid;
    std::map<std::string, std::string> labels;
    std::optional<base::Error> error;
  };
  struct ProcessContainer {
    topology::ContainerPtr container;
    bool created;
  };
  base::Task<base::Result<std::vector<int32_t>>> findMatch(const std::shared_ptr<DoneSignal>& done,
                                                           const std::string& from,
                                                           const std::string& dst);
  base::Task<Step<std::vector<int32_t>>> socketOwners(const std::shared_ptr<DoneSignal>& done,
                                                      const std::string& src,
                                                      const std::string& dst,
                                                      const std::string& tuple,
                                                      const std::string& conn_id);
  base::Task<Step<std::vector<int32_t>>> ownersThroughListener(
      const std::shared_ptr<DoneSignal>& done, const std::string& src, const std::string& dst,
      const std::string& tuple, const std::string& conn_id);
  proxyResult namespaceContainer(const topology::NamespaceTuple& ns,
                                 const std::string& conn_id) const;
  base::Task<Step<Ancestor>> serviceAncestor(const std::shared_ptr<DoneSignal>& done, int32_t pid,
                                             const std::string& tuple, const std::string& conn_id,
                                             std::vector<std::string>& notes);
  base::Task<Step<ProcessContainer>> processContainer(const std::vector<int32_t>& candidates,
                                                      const topology::NamespaceTuple& init,
                                                      const std::string& conn_id);
  base::Task<void> reportProcessContainer(const ProcessContainer& found,
                                          const std::map<std::string, std::string>& labels,
                                          int32_t pid, const std::string& conn_id);
  std::chrono::steady_clock::time_point now() const;

  SourceLookups l_;
};

}  // namespace tollgate::agent
