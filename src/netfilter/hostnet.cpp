/*
 * Tears down and rebuilds the agent's packet-filter state by running iptables, ipset, ebtables, ip
 * and sysctl one after another. StopNet works from the outside in: hooks before the chains they
 * jump to, chains before the sets their rules may match on, and it ignores failures because absent
 * state looks the same as a failed deletion. StartNet first calls StopNet, so it builds on empty
 * ground, and stops at its first failing step. CheckNetRemoved only lists, and turns what StopNet
 * had to ignore into an error. The shared state is the kernel's, reached through the default
 * IPTBLer and Manager objects.
 */
#include "netfilter/hostnet.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/gofmt.h"
#include "base/log.h"
#include "netfilter/ipset.h"
#include "netfilter/iptables.h"

namespace tollgate::netfilter {

namespace log = base::log;

namespace {

// A deletion repeated "until it fails" must end even if the program misbehaves and keeps
// reporting success.
constexpr int kMaxRepeats = 1000;

// The iptables words after "-w" repeated while they succeed: removes every copy of a rule that
// was inserted more than once.
void deleteUntilFails(IPTBLer& ipt, const std::vector<std::string>& args) {
  // The call in the condition does the work, so the body stays empty. A hook inserted twice takes
  // three runs: two succeed and the third fails and ends the loop.
  for (int i = 0; i < kMaxRepeats && ipt.Do(args).ok(); ++i) {
  }
}

// The order matters because iptables refuses to delete a chain that still holds rules. Both
// results are dropped, since a missing chain is the usual case.
void flushAndDelete(IPTBLer& ipt, std::string_view table, std::string_view chain) {
  (void)ipt.FlushChain(table, chain);
  (void)ipt.DeleteChain(table, chain);
}

// Covers chains whose full names are not known beforehand. If the table cannot be listed, nothing
// is removed and nothing is reported.
void flushAndDeletePrefixed(IPTBLer& ipt, std::string_view table, std::string_view prefix) {
  auto chains = ipt.GetChains(table, prefix);
  if (!chains) return;
  for (const auto& chain : *chains) flushAndDelete(ipt, table, chain);
}

// sysctl, ip, ebtables and the module tools run without a time-out.
CommandResult runPlain(std::vector<std::string> argv) {
  return RunCommand(std::move(argv), std::chrono::milliseconds{0});
}

void unloadModule() {
  std::vector<std::string> lsmod{"/sbin/lsmod"};
  auto listed = runPlain(lsmod);
  // A failed listing is logged but does not end the step: whatever output did arrive is still
  // searched below.
  if (!listed.ok()) {
    log::Warn("{}: {}: {}", base::GoList(lsmod), listed.output, listed.error());
  }
  // This is a plain substring search over the whole listing, so a line for "trevalo_core" counts
  // as a match too, while the module named to rmmod stays "trevalo".
  if (listed.output.find("trevalo") == std::string::npos) return;
  log::Info("unloading kernel module");
  std::vector<std::string> rmmod{"/sbin/rmmod", "trevalo"};
  auto removed = runPlain(rmmod);
  if (!removed.ok()) {
    log::Warn("{}: {}: {}", base::GoList(rmmod), removed.output, removed.error());
  }
}

// Each chain goes in three steps: empty it, drop the jump to it, delete it. The deletion comes
// last because a chain that is still jumped to cannot be deleted.
void removeEbtables() {
  log::Info("removing ebtables rules");
  for (auto args : std::vector<std::vector<std::string>>{
           {"-t", "nat", "-F", "ORWICK"},
           {"-t", "nat", "-D", "PREROUTING", "-j", "ORWICK"},
           {"-t", "nat", "-X", "ORWICK"},
           {"-t", "filter", "-F", "ORWICKFILTER"},
           {"-t", "filter", "-D", "OUTPUT", "-j", "ORWICKFILTER"},
           {"-t", "filter", "-X", "ORWICKFILTER"},
       }) {
    // The loop variable is a copy, so the program name can be put in front and the words then
    // moved into the call.
    args.insert(args.begin(), "ebtables");
    (void)runPlain(std::move(args));
  }
}

// Removal of a hook that is not one of the base chains: every copy of the hook, then the chain,
// each once.
void removeHookedChain(IPTBLer& ipt, const std::string& table,
                       const std::vector<std::vector<std::string>>& hooks,
                       const std::string& chain) {
  // Hooks go first because iptables will not delete a chain that a rule still jumps to. The chain
  // is then flushed and deleted with direct commands instead of flushAndDelete, so neither is
  // preceded by a look whether the chain exists.
  for (const auto& hook : hooks) deleteUntilFails(ipt, hook);
  (void)ipt.Do({"-t", table, "-F", chain});
  (void)ipt.Do({"-t", table, "-X", chain});
}

// A deletion by rule words removes only a rule that matches them, so these words must stay equal
// to those used on insertion. For the base chains they mirror the hooks StartNet builds from
// kBaseChains; changing one side alone would leave a hook behind, and its chain could then not be
// deleted.
void removeIptables(IPTBLer& ipt) {
  log::Info("removing iptables rules");
  deleteUntilFails(ipt, {"-t", "nat", "-D", "PREROUTING", "-j", "ORWICK_PRE"});
  flushAndDelete(ipt, "nat", "ORWICK_PRE");
  // Chain names belong to one table, so ORWICK_PRE in mangle is a different chain from the one in
  // nat and needs its own removal.
  deleteUntilFails(ipt, {"-t", "mangle", "-D", "PREROUTING", "-j", "ORWICK_PRE"});
  flushAndDelete(ipt, "mangle", "ORWICK_PRE");

  // Each of the three names is tried as a jump target of OUTPUT, because the hook's last word is
  // the chain name and a deletion for one name does not match a hook to another.
  for (const char* chain : {"ORWICK", "ORWICKtmp", "ORWICKnext"}) {
    removeHookedChain(ipt, "nat",
                      {{"-t", "nat", "-D", "OUTPUT", "-p", "tcp", "-m", "connmark", "!", "--mark",
                        kAgentMark, "-j", chain}},
                      chain);
  }
  removeHookedChain(ipt, "nat", {{"-t", "nat", "-D", "POSTROUTING", "-j", "ORWICK_POST"}},
                    "ORWICK_POST");

  deleteUntilFails(ipt, {"-t", "filter", "-D", "INPUT", "-j", "ORWICK_INPUT"});
  flushAndDelete(ipt, "filter", "ORWICK_INPUT");
  deleteUntilFails(ipt, {"-t", "filter", "-D", "OUTPUT", "-j", "ORWICK_OUTPUT"});
  flushAndDelete(ipt, "filter", "ORWICK_OUTPUT");

  // Left by older versions, which intercepted transparently.
  removeHookedChain(ipt, "mangle",
                    {{"-t", "mangle", "-D", "POSTROUTING", "-p", "tcp", "-j", "ORWICKPOST"}},
                    "ORWICKPOST");
  // The comment text is part of the rule being matched, so it must stay exactly as written, and as
  // a single argument. Both hooks share one chain, which can go only after both are gone.
  removeHookedChain(
      ipt, "mangle",
      {{"-t", "mangle", "-D", "PREROUTING", "-p", "tcp", "-j", "ORWICK", "-m", "comment",
        "--comment",
        "Intercept outgoing traffic from containers and incoming traffic from the network"},
       {"-t", "mangle", "-D", "OUTPUT", "-p", "tcp", "-j", "ORWICK", "-m", "comment", "--comment",
        "Intercept outgoing traffic from local processes"}},
      "ORWICK");
  removeHookedChain(ipt, "raw",
                    {{"-t", "raw", "-D", "OUTPUT", "-p", "tcp", "-j", "ORWICK"},
                     {"-t", "raw", "-D", "PREROUTING", "-p", "tcp", "-j", "ORWICK"}},
                    "ORWICK");

  deleteUntilFails(ipt, {"-t", "filter", "-D", "FORWARD", "-j", "ORWICK_FORWARD"});
  flushAndDelete(ipt, "filter", "ORWICK_FORWARD");
}

void removeTunnelChains(IPTBLer& ipt, bool tunnel_log) {
  log::Info("remove service tunnel mangle chains");
  flushAndDeletePrefixed(ipt, "mangle", "ORWICK_TUN");
  // These fixed names are tried even if the listing behind the prefix sweep failed. The two
  // ORWICK_MARK chains do not begin with that prefix, so only this loop reaches them.
  for (const char* chain :
       {"ORWICK_TUN", "ORWICK_MARK_ALLOW", "ORWICK_MARK_REJECT", "ORWICK_TUN_CIDRS"}) {
    flushAndDelete(ipt, "mangle", chain);
  }

  log::Info("remove service tunnel nat chains");
  flushAndDeletePrefixed(ipt, "nat", "ORWICK_TUN");
  flushAndDelete(ipt, "nat", "ORWICK_TUN");

  log::Info("remove L4 policy chains and ipsets");
  // Flushing a chain also drops the jumps it holds, which frees their targets for deletion. In
  // filter each family of chains has its own prefix, and each prefix costs one listing of the
  // table.
  flushAndDelete(ipt, "filter", "ORWICK_TUN");
  flushAndDelete(ipt, "filter", "ORWICK_TUN_ATT");
  for (const char* prefix :
       {"ORWICK_TUN_L4_", "ORWICK_TUN_RULES_", "ORWICK_TUN_TRUST_LOW_", "ORWICK_TUN_TRUST_MEDIUM_",
        "ORWICK_TUN_TRUST_HIGH_", "ORWICK_TUN_ACC_"}) {
    flushAndDeletePrefixed(ipt, "filter", prefix);
  }
  if (tunnel_log) flushAndDeletePrefixed(ipt, "filter", "ORWICK_TUN_SAMPLE_");
}

// Must run after the tunnel chains are gone, because the kernel refuses to destroy a set that a
// rule still refers to. Names are collected first, in the order of the prefixes, and a failed
// listing just adds none.
void removeTunnelSets(Manager& ipset) {
  std::vector<std::string> sets;
  for (const char* prefix : {"orwickroles_", "orwicktunnel_", "orwicktrust_", "orwickacc_"}) {
    if (auto found = ipset.GetSetsByPrefix(prefix)) {
      sets.insert(sets.end(), found->begin(), found->end());
    }
  }
  for (const auto& set : sets) {
    (void)ipset.Flush(set);
    (void)ipset.Destroy(set);
  }
}

void removeRoutes() {
  log::Info("removing routing table");
  // In each group the policy rule goes before the routes, so marked packets stop being sent to a
  // table that is being emptied. The words of the table 100 group match those StartNet adds.
  for (auto args : std::vector<std::vector<std::string>>{
           {"rule", "del", "fwmark", kAgentMark, "lookup", "100"},
           {"route", "flush", "table", "100"},
           {"route", "del", "local", "0.0.0.0/0", "dev", "lo", "table", "100"},
           {"rule", "del", "fwmark", "0x10000000/0x10000000", "lookup", "200"},
           {"route", "flush", "table", "200"},
           {"route", "del", "default", "dev", "wg1", "table", "200"},
       }) {
    args.insert(args.begin(), "ip");
    (void)runPlain(std::move(args));
  }
  // Connector indexes are handed out from 1 upward, so the first missing rule ends them.
  for (uint32_t i = 1; i < 0xffffff; ++i) {
    // Index and mark run in step: index 1 has mark 0x10000001 and table 1001, index 2 has
    // 0x10000002 and table 1002. The loop bound keeps the index within the low 24 bits that the
    // mask covers.
    const std::string table = fmt::format("{}", 1000 + i);
    if (!runPlain({"ip", "rule", "del", "fwmark",
                   fmt::format("0x{:x}/{}", 0x10000000 + i, "0x10ffffff"), "lookup", table})
             .ok()) {
      break;
    }
    (void)runPlain({"ip", "route", "flush", "table", table});
  }
}

// Creates the path one component at a time, parents first. An existing component is accepted, so a
// repeated start succeeds; an empty path is an error.
base::Status mkdirAll(const std::string& path) {
  if (path.empty()) return base::Fail("mkdir : no such file or directory");
  // Starting at 1 skips a leading slash, so no empty name is tried. "/a/b" gives "/a" and then
  // "/a/b", where the search finds no further slash and the loop ends.
  for (size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Failf("mkdir {}: {}", part, std::strerror(errno));
    }
    if (pos == std::string::npos) break;
  }
  // EEXIST is also reported when the last component is an ordinary file, so the kind of the result
  // is checked here.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Failf("mkdir {}: not a directory", path);
  }
  return {};
}

// A failed set-up command is logged with its words (for iptables those after "-w") and output.
base::Status logged(const std::vector<std::string>& words, const CommandResult& r) {
  // The program's output goes only to the log; the caller gets the bare status, such as "exit
  // status 2".
  if (r.ok()) return {};
  log::Error("{}: {}", base::GoList(words), r.output);
  return r.status;
}

struct BaseChain {
  const char* table;
  const char* hook;
  const char* chain;
};

// Each row needs a matching removal in removeIptables. Without one the chain would survive
// StopNet, and the next StartNet would fail when creating it again.
constexpr BaseChain kBaseChains[] = {
    {"filter", "INPUT", "ORWICK_INPUT"},    {"filter", "FORWARD", "ORWICK_FORWARD"},
    {"filter", "OUTPUT", "ORWICK_OUTPUT"},  {"nat", "PREROUTING", "ORWICK_PRE"},
    {"mangle", "PREROUTING", "ORWICK_PRE"},
};

}  // namespace

void StopNet(const NetOptions& options) {
  IPTBLer& ipt = DefaultIPTBL();
  Manager& ipset = DefaultManager();

  unloadModule();
  removeEbtables();
  removeIptables(ipt);
  removeTunnelChains(ipt, options.enable_service_tunnel_log);
  std::this_thread::sleep_for(options.settle);
  removeTunnelSets(ipset);
  // These filter chains go before the fixed-name sets below, as a rule in them that matched on a
  // set would keep that set from being destroyed.
  flushAndDelete(ipt, "filter", "ORWICK_BREAKER");
  // An interrupted swap can leave the next generation's and the temporary name in filter too.
  for (const char* chain : {"ORWICK", "ORWICKnext", "ORWICKtmp"})
    flushAndDelete(ipt, "filter", chain);
  removeRoutes();

  log::Info("removing ipsets");
  for (const char* set : {"ORWICKJAIL", "orwick", "orwickservice", "orwickcidr",
                          "orwickservicenext", "orwickcidrnext"}) {
    (void)ipset.Destroy(set);
  }
  for (const char* link : {"wg0", "wg1", "mgre1"}) (void)runPlain({"ip", "link", "del", link});

  log::Info("delete any wireguard userspace sockets");
  // Calling an empty std::function throws, hence the test.
  if (options.delete_wireguard_sockets) options.delete_wireguard_sockets();
}

base::Status CheckNetRemoved() {
  IPTBLer& ipt = DefaultIPTBL();
  int remaining = 0;
  int unlisted = 0;
  for (const char* table : {"filter", "nat", "mangle", "raw"}) {
    auto listed = ipt.Do({"-t", table, "-S"});
    // The text of the output decides here, not the exit status: a missing table is skipped, while
    // another failure counts as unlisted and the remaining tables are still tried.
    if (!listed.ok()) {
      // A kernel without this table holds none of its chains.
      if (listed.output.find("does not exist") != std::string::npos) continue;
      std::string_view output = listed.output;
      // Trailing line breaks are cut so the log entry stays on one line. The cast is needed
      // because std::isspace is undefined for negative char values.
      while (!output.empty() && std::isspace(static_cast<unsigned char>(output.back()))) {
        output.remove_suffix(1);
      }
      log::Error("cannot list the chains of table {}: {}: {}", table, listed.error(), output);
      ++unlisted;
      continue;
    }
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string flag, chain;
      // With -S, iptables prints "-N name" for a user-defined chain, "-P" for a built-in one and
      // "-A" for a rule. Only the first kind counts, so a chain that is still hooked is counted
      // once.
      if (fields >> flag >> chain && flag == "-N" && chain.starts_with("ORWICK")) {
        log::Error("chain {} of table {} is still there", chain, table);
        ++remaining;
      }
    }
  }
  auto sets = DefaultManager().GetSetsByPrefix("");
  if (!sets) {
    log::Error("cannot list the ipsets: {}", sets.error());
    ++unlisted;
  } else {
    for (const auto& set : *sets) {
      if (!set.starts_with("orwick") && !set.starts_with("ORWICK")) continue;
      log::Error("ipset {} is still there", set);
      ++remaining;
    }
  }
  // A failed listing takes precedence over what was found, because the count of leftovers would
  // then be incomplete. The leftovers themselves are already in the log.
  if (unlisted > 0) {
    return base::Failf("network configuration reset unconfirmed: {} listings failed", unlisted);
  }
  if (remaining > 0) {
    return base::Failf("network configuration reset incomplete: {} chains and ipsets remain",
                       remaining);
  }
  return {};
}

base::Status StartNet(const NetOptions& options) {
  // Comes before StopNet, so a log directory that cannot be made leaves the host's network as it
  // was.
  if (auto st = mkdirAll(options.log_dir); !st) return st;

  StopNet(options);

  log::Info("creating ipsets");
  // A failure here is returned without a log entry, unlike the later steps.
  if (auto r = DefaultManager().Create("orwick", "hash:ip,port"); !r.ok()) return r.status;

  // Without this setting the kernel drops packets with loopback addresses that arrive on or leave
  // by other interfaces.
  std::vector<std::string> sysctl{"sysctl", "-q", "-w", "net.ipv4.conf.all.route_localnet=1"};
  if (auto st = logged(sysctl, runPlain(sysctl)); !st) return st;

  IPTBLer& ipt = DefaultIPTBL();
  // The chain must exist before a rule can jump to it. A failure midway leaves the earlier rows in
  // place; the StopNet of the next start removes them.
  for (const auto& row : kBaseChains) {
    if (auto st = ipt.CreateChain(row.table, row.chain); !st) {
      log::Error("failed to create chain: table={}, chain={}, err={}", row.table, row.chain,
                 st.error());
      return st;
    }
    // An -I without a position inserts at the head, so the agent's chain is reached before rules
    // that were already there.
    std::vector<std::string> hook{"-t", row.table, "-I", row.hook, "-j", row.chain};
    if (auto st = logged(hook, ipt.Do(hook)); !st) return st;
  }

  log::Info("installing routing rules");
  std::vector<std::string> rule{"ip", "rule", "add", "fwmark", kAgentMark, "lookup", "100"};
  if (auto st = logged(rule, runPlain(rule)); !st) return st;
  std::vector<std::string> route{"ip",  "route", "add",   "local", "0.0.0.0/0",
                                 "dev", "lo",    "table", "100"};
  return logged(route, runPlain(route));
}

}  // namespace tollgate::netfilter
