// Interception of registered services: the packet-filter rules that send their addresses to the
// local proxy port. One generation is a chain named alike in nat and filter plus two address
// sets; when services change, a whole new generation is built and hooked ahead of the live one,
// then the two are swapped, so an address that stays registered is redirected at every moment
// and a swap that fails leaves the old generation working. Only the watcher task changes
// chains, sets and names after the first installation, so rebuilds never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"
#include "model/expanded_service.h"
#include "model/service_handling.h"
#include "netfilter/command.h"

namespace tollgate::netfilter {

inline constexpr std::string_view kLabelPrefix = "com.vorevivov.tollgate.";
inline constexpr size_t kLabelMaxList = 140;

// One interception entry, parsed strictly: nothing that is not an IPv4 address or prefix, a
// port 1-65535 or a range low:high ever reaches an argument list.
struct InterceptEntry {
  enum class Kind {
    kNetwork,    // "ADDR": every port of the address or network
    kMember,     // "ADDR --dport PORT": a member of the single-address or the network set
    kPortRange,  // "ADDR --dport LOW:HIGH": a rule of its own
    kPortOnly,   // "--dport PORT": PORT on each of the host's addresses
  };
  Kind kind = Kind::kNetwork;
  std::string address;   // empty for kPortOnly
  std::string port;      // empty for kNetwork
  bool network = false;  // the address holds "/"
  std::string text;      // as written, trimmed: what the map records

  std::string Text() const { return text; }
};

// What parsing refuses besides the grammar: ports of the agent's own listeners, and networks
// that would take in every port of the host's own addresses.
struct EntryLimits {
  std::vector<uint16_t> own_ports;
  std::vector<std::string> host_addresses;
};

// Fields split at white space. Errors: "empty cidr", "don't know how to install: %s",
// "expected --dport but got %s instead", and the refusals of bad addresses, ports and entries
// that would capture the agent's own ports.
base::Result<InterceptEntry> ParseEntry(std::string_view text, const EntryLimits& limits);

// An exception: a destination exempted from interception.
struct Exception {
  std::string cidr;
  std::string ports;  // empty: every port
  std::string Text() const { return ports.empty() ? cidr : cidr + " --dport " + ports; }
};

// One generation of interception: its chain and set names and the entries installed through
// them. The record lock guards the record and the names while they change; the exception list
// has a lock of its own and is never locked together with the record.
class CIDRMapInfo {
 public:
  CIDRMapInfo(std::string chain, std::string service_set, std::string cidr_set)
      : chain_(std::move(chain)),
        service_set_(std::move(service_set)),
        cidr_set_(std::move(cidr_set)) {}

  void Init();
  void RecordAddCIDR(const std::string& entry);
  // The recorded entries, sorted.
  std::vector<std::string> CurrentCIDRs() const;
  std::vector<std::string> CurrentExceptions() const;

  std::string Chain() const;
  std::string ServiceSet() const;
  std::string CIDRSet() const;

 private:
  friend class Interception;
  mutable std::shared_mutex mu_;
  std::set<std::string> cidr_;
  std::string chain_;
  std::string service_set_;
  std::string cidr_set_;
  mutable std::shared_mutex exception_mu_;
  std::vector<Exception> exceptions_;
};

struct InterceptionOptions {
  // miscellaneous.listen_port: the redirect target is 127.0.0.1:<port>.
  int listen_port = 9999;
  // debugging.visibility_only: nothing is changed, and nothing is queued.
  bool visibility_only = false;
  // Ports of the agent's own listeners besides the proxy port; entries taking them in are
  // refused.
  std::vector<uint16_t> own_ports{};
  // The registered services and their handling reports. Both required.
  const model::ServiceSnapshotSource* services = nullptr;
  model::ServiceHandlingMap* handling = nullptr;
  // The agent's host tags and the cluster name ("" while unknown).
  model::HostTagTable host_tags{};
  std::function<std::string()> cluster_name{};
  // The host's addresses, for port-only entries and the capture check.
  std::function<base::Result<std::vector<std::string>>()> host_addresses{};
  // The agent's own container: its ID ("" while unknown), merging labels (true when one was new
  // or changed) and reporting it to Stavik (must not wait).
  std::function<std::string()> own_container_id{};
  std::function<base::Result<bool>(const std::string&, const std::map<std::string, std::string>&)>
      add_labels{};
  std::function<void(const std::string&)> report_container{};
  // How long a set that a removed rule still held is tried to be destroyed again.
  std::chrono::milliseconds release_wait{1000};
  // The change-signal queue (capacity 100); required unless visibility_only.
  base::Queue<bool>* updates = nullptr;
  std::string iptables_restore = "iptables-restore";
  std::string ipset = "ipset";
};

// The two process-wide maps, current and next, and every operation on them.
class Interception {
 public:
  explicit Interception(InterceptionOptions options);

  CIDRMapInfo& Current() { return current_; }
  CIDRMapInfo& Next() { return next_; }

  // The first installation, from the main loop.
  Status SetupCIDRs();
  // One signal for the watcher, never waiting.
  void ScheduleUpdate();
  // Waits for signals and rebuilds, one rebuild per burst; ends at once in visibility-only mode.
  base::Task<void> WatchServiceUpdates();
  // One rebuild of the next generation and the swap. Blocks.
  void ReplaceCIDRsFromServices();
  // The swap itself. Blocks.
  Status ActivateNextCIDRs();

  Status AddException(std::string_view text);
  Status DeleteAllExceptions();
  // Writes the "cidrs" and "exceptions" labels on the agent's own container.
  void EnhanceTollgateCIDRsExceptions();

  // A list in its printed form, cut to 140 bytes and "..." when longer.
  static std::string LabelList(const std::vector<std::string>& items);

 private:
  struct Generation;
  Status build(CIDRMapInfo& map, bool is_current);
  Generation collect();
  Status install(CIDRMapInfo& map, Generation& gen);
  Status commit(CIDRMapInfo& map);
  void cleanup(CIDRMapInfo& map, bool reinit);
  void cleanupChain(std::string_view table, const std::string& chain);
  void removeLeftovers();
  Status destroySet(const std::string& name);
  void dump(int step, const std::string& c, const std::string& n);
  // The steps of ActivateNextCIDRs, run with both maps locked.
  struct Activation;
  void lockedRollBack(const Activation& a);
  Status lockedAddStandardSets(const Activation& a);
  Status lockedParkCurrentChain(Activation& a);
  Status lockedPromoteNextChain(Activation& a);
  Status lockedSwapSets(Activation& a);
  Status lockedDropNextSets(const Activation& a);
  void lockedRemoveParkedChain(const Activation& a);
  void lockedRemoveNextFilterChain(const Activation& a);
  std::vector<std::string> setRule(std::string_view op, const std::string& chain,
                                   const std::string& set) const;
  std::vector<std::string> jump(std::string_view op, std::string_view table, std::string_view hook,
                                const std::string& chain) const;
  EntryLimits limits() const;

  InterceptionOptions o_;
  std::string target_;
  CIDRMapInfo current_{"ORWICK", "orwickservice", "orwickcidr"};
  CIDRMapInfo next_{"ORWICKnext", "orwickservicenext", "orwickcidrnext"};
  std::mutex build_mu_;  // one build at a time, whoever calls
};

}  // namespace tollgate::netfilter
