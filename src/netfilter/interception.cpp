/*
 * Redirects TCP connections to a local listener through iptables DNAT rules and ipset sets filled
 * from the entries of registered services. A generation is one chain plus two sets: SetupCIDRs
 * builds the current one, and later service changes reach ReplaceCIDRsFromServices, which builds
 * the next one beside it and swaps the two by renaming chains and exchanging set contents.
 * SetupCIDRs has to come first, because the swap renames a chain that it created. Builds are
 * serialised by build_mu_, while each map's mu_ guards its names and recorded entries. Exceptions
 * live in current_ and are copied into each generation built.
 */
#include "netfilter/interception.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <sstream>
#include <thread>

#include "base/blocking.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/netutil.h"
#include "base/strutil.h"
#include "netfilter/batch.h"
#include "netfilter/hostnet.h"
#include "netfilter/ipset.h"
#include "netfilter/iptables.h"

namespace tollgate::netfilter {

namespace log = base::log;

namespace {

// Installing and removing jumps both walk these two lists, so a hook added here is also taken out
// again by the cleanup code.
constexpr const char* kNatHooks[] = {"ORWICK_PRE"};
constexpr const char* kFilterHooks[] = {"ORWICK_INPUT", "ORWICK_FORWARD", "ORWICK_OUTPUT"};

std::vector<std::string> fieldsOf(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

// Port 0, leading zeros, signs and trailing text are all refused. The five-character limit keeps
// the value well inside an int, so "99999" parses and then fails the 65535 check.
std::optional<int> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5 || s.front() == '0') return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 65535) return std::nullopt;
  return v;
}

// The inclusive range a port text names, or nothing when it is not a port or a low:high range.
std::optional<std::pair<int, int>> parsePorts(std::string_view s) {
  // "8080" gives (8080, 8080) and "8000:8100" gives (8000, 8100). "90:80" is refused as reversed,
  // ":80" for its empty low end, and "1:2:3" because "2:3" is not a port.
  auto colon = s.find(':');
  if (colon == std::string_view::npos) {
    auto p = parsePort(s);
    if (!p) return std::nullopt;
    return std::make_pair(*p, *p);
  }
  auto lo = parsePort(s.substr(0, colon));
  auto hi = parsePort(s.substr(colon + 1));
  if (!lo || !hi || *lo > *hi) return std::nullopt;
  return std::make_pair(*lo, *hi);
}

// An IPv4 address, or an IPv4 network with a prefix length of min_bits to 32.
bool validAddress(std::string_view s, int min_bits) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return base::ParseIP(s).size() == 4;
  std::string_view bits = s.substr(slash + 1);
  if (base::ParseIP(s.substr(0, slash)).size() != 4) return false;
  // One or two characters without a leading zero, so "/8" passes and "/08" does not. The text
  // later goes to iptables or ipset unchanged, so just the plain spelling is let through.
  if (bits.empty() || bits.size() > 2 || (bits.size() == 2 && bits.front() == '0')) return false;
  int v = -1;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), v);
  return ec == std::errc() && p == bits.data() + bits.size() && v >= min_bits && v <= 32;
}

// The casts matter: std::isspace is undefined for negative values, which a plain char can hold for
// non-ASCII bytes. The result is a view into the caller's text and must not outlive it.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Both spellings are accepted on input, but the rules built below are written with --dport.
bool isKeyword(std::string_view f) { return f == "--dport" || f == "--destination-port"; }

// "ip,port" members and the word lists of rules; the sole place entries become arguments.
std::string memberOf(const InterceptEntry& e) { return e.address + "," + e.port; }

std::string trimmedEntry(std::string_view raw) {
  auto hash = raw.find('#');
  if (hash != std::string_view::npos) raw = raw.substr(0, hash);
  return std::string(trimSpace(raw));
}

std::string outputLine(const CommandResult& r) {
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Turns a command result into a Status. Text printed by the command is appended to the error,
// since that is usually where the tool says what it objected to; a silent failure keeps the plain
// error.
Status failed(const CommandResult& r) {
  if (r.ok()) return {};
  std::string out = outputLine(r);
  if (out.empty()) return std::unexpected(r.error());
  return base::Failf("{}: {}", r.error().message(), out);
}

}  // namespace

base::Result<InterceptEntry> ParseEntry(std::string_view text, const EntryLimits& limits) {
  auto f = fieldsOf(text);
  if (f.empty()) return base::Fail("empty cidr");
  if (f.size() > 3) return base::Failf("don't know how to install: {}", text);
  if (f.size() == 2 && !isKeyword(f[0])) {
    return base::Failf("expected --dport but got {} instead", f[0]);
  }
  if (f.size() == 3 && !isKeyword(f[1])) {
    return base::Failf("expected --dport but got {} instead", f[1]);
  }
  InterceptEntry e;
  e.text = std::string(trimSpace(text));
  if (f.size() != 2) {
    e.address = f[0];
    e.network = e.address.find('/') != std::string::npos;
    // A set member needs a real network; a rule takes /0 but then takes in everything.
    if (!validAddress(e.address, 1)) return base::Failf("invalid address {:?}", e.address);
  }
  if (f.size() == 1) {
    for (std::string_view own : {std::string_view("127.0.0.1")}) {
      if (base::IPMatchCIDR(own, e.address)) {
        return base::Failf("entry {:?} would capture the agent's own ports", e.address);
      }
    }
    for (const auto& host : limits.host_addresses) {
      if (base::IPMatchCIDR(host, e.address)) {
        return base::Failf("entry {:?} would capture the agent's own ports", e.address);
      }
    }
    e.kind = InterceptEntry::Kind::kNetwork;
    return e;
  }
  e.port = f.back();
  auto range = parsePorts(e.port);
  if (!range) return base::Failf("invalid port {:?}", e.port);
  for (uint16_t own : limits.own_ports) {
    if (own >= range->first && own <= range->second) {
      return base::Failf("entry {:?} would capture the agent's own port {}", e.text, own);
    }
  }
  // The two-word test has to come first, because "--dport 8000:8100" also contains a colon but
  // still lacks an address.
  if (f.size() == 2) {
    e.kind = InterceptEntry::Kind::kPortOnly;
  } else if (e.port.find(':') != std::string::npos) {
    e.kind = InterceptEntry::Kind::kPortRange;
  } else {
    e.kind = InterceptEntry::Kind::kMember;
  }
  return e;
}

// --- the map record ---------------------------------------------------------------------------

void CIDRMapInfo::Init() {
  std::unique_lock lock(mu_);
  cidr_.clear();
}

void CIDRMapInfo::RecordAddCIDR(const std::string& entry) {
  std::unique_lock lock(mu_);
  cidr_.insert(entry);
}

// Returns a copy, so callers can log or format the list without holding the lock.
std::vector<std::string> CIDRMapInfo::CurrentCIDRs() const {
  std::shared_lock lock(mu_);
  return {cidr_.begin(), cidr_.end()};
}

std::vector<std::string> CIDRMapInfo::CurrentExceptions() const {
  // Exceptions have a mutex of their own, so they can be read and changed while a swap holds mu_
  // exclusively.
  std::shared_lock lock(exception_mu_);
  std::vector<std::string> out;
  for (const auto& e : exceptions_) out.push_back(e.Text());
  return out;
}

std::string CIDRMapInfo::Chain() const {
  std::shared_lock lock(mu_);
  return chain_;
}
std::string CIDRMapInfo::ServiceSet() const {
  std::shared_lock lock(mu_);
  return service_set_;
}
std::string CIDRMapInfo::CIDRSet() const {
  std::shared_lock lock(mu_);
  return cidr_set_;
}

// --- one generation ---------------------------------------------------------------------------

// What a pass over the registered services installs, and for whom.
struct Interception::Generation {
  // One thing to install. A single port-only entry of a service yields one item per usable host
  // address, so items can outnumber entries.
  struct Item {
    InterceptEntry entry;
    // Index into services, used to charge an installation failure to the service that asked for
    // the entry.
    size_t service = 0;
    // Cleared when the entry could not be installed; install() records just the items still marked
    // ok.
    bool ok = true;
  };
  struct Service {
    std::string id;
    // Selects which half of the service's handling information build() writes, the client fields
    // or the server fields.
    bool client = false;
    std::vector<std::string> entries;  // accepted, as the service gave them
    std::string reason;
    // One message for each entry that was turned down; build() appends them to the reason it
    // publishes.
    std::vector<std::string> refused;
    std::string extract_error;  // the service gave no entries
    std::string install_error;  // an entry it gave could not be installed
  };
  std::vector<Item> items;
  std::vector<Service> services;
};

// target_ is computed from o_, and members are initialised in declaration order, so o_ has to stay
// declared ahead of target_ in the class.
Interception::Interception(InterceptionOptions options)
    : o_(std::move(options)), target_(fmt::format("127.0.0.1:{}", o_.listen_port)) {
  // The listener's port counts as an own port, so entries naming it are refused. The range test
  // also protects the cast: 65536 would otherwise wrap to 0.
  if (o_.listen_port > 0 && o_.listen_port <= 65535) {
    o_.own_ports.push_back(static_cast<uint16_t>(o_.listen_port));
  }
}

// If the host addresses cannot be obtained the list stays empty, and collect() then refuses
// port-only entries, as it has no address to attach them to.
EntryLimits Interception::limits() const {
  EntryLimits l;
  l.own_ports = o_.own_ports;
  if (o_.host_addresses) {
    if (auto addrs = o_.host_addresses()) l.host_addresses = std::move(*addrs);
  }
  return l;
}

// Adding and deleting share this builder because iptables deletes by matching the whole rule.
// "dst,dst" compares the packet's destination address and destination port with the two parts of a
// set member.
std::vector<std::string> Interception::setRule(std::string_view op, const std::string& chain,
                                               const std::string& set) const {
  return {"-t",
          "nat",
          std::string(op),
          chain,
          "-p",
          "tcp",
          "-m",
          "set",
          "--match-set",
          set,
          "dst,dst",
          "-j",
          "DNAT",
          "--to-destination",
          target_};
}

// Sends TCP traffic from a hook into the chain, except connections that carry the agent's mark.
// "-D" has to repeat exactly what "-I" installed, so both are built here; the position 1 is added
// just for "-I", which puts the jump ahead of existing rules.
std::vector<std::string> Interception::jump(std::string_view op, std::string_view table,
                                            std::string_view hook, const std::string& chain) const {
  std::vector<std::string> out{"-t", std::string(table), std::string(op), std::string(hook)};
  if (op == "-I") out.push_back("1");
  for (const char* w : {"-p", "tcp", "-m", "connmark", "!", "--mark", kAgentMark, "-j"}) {
    out.push_back(w);
  }
  out.push_back(chain);
  return out;
}

namespace {

// RETURN leaves the chain before the DNAT rules are reached, which works only while exceptions
// stand ahead of them. build() appends exceptions first for that reason, and AddException inserts
// at position 1.
std::vector<std::string> exceptionRule(std::string_view op, std::string_view table,
                                       const std::string& chain, const Exception& e) {
  std::vector<std::string> out{"-t", std::string(table), std::string(op), chain};
  if (op == "-I") out.push_back("1");
  for (const char* w : {"-p", "tcp", "-m", "connmark", "!", "--mark", kAgentMark, "--dst"}) {
    out.push_back(w);
  }
  out.push_back(e.cidr);
  if (!e.ports.empty()) {
    out.push_back("--dport");
    out.push_back(e.ports);
  }
  out.push_back("-j");
  out.push_back("RETURN");
  return out;
}

// Used for entries that are not set members: a whole network or address without a port, or an
// address with a port range. The latter adds the --dport match.
std::vector<std::string> entryRule(const std::string& chain, const InterceptEntry& e,
                                   const std::string& target) {
  std::vector<std::string> out{"-t", "nat", "-A", chain, "-p", "tcp", "-d", e.address};
  if (e.kind == InterceptEntry::Kind::kPortRange) {
    out.push_back("--dport");
    out.push_back(e.port);
  }
  for (const char* w : {"-j", "DNAT", "--to-destination"}) out.push_back(w);
  out.push_back(target);
  return out;
}

}  // namespace

Interception::Generation Interception::collect() {
  Generation gen;
  if (!o_.services) return gen;
  auto snap = o_.services->AllServices();
  const EntryLimits lim = limits();
  std::string cluster = o_.cluster_name ? o_.cluster_name() : std::string();
  // An empty cluster name is passed on as "*" when the client entries are computed.
  if (cluster.empty()) cluster = "*";

  auto add = [&](const std::string& id, bool client, base::Result<model::CIDREntries> entries) {
    gen.services.push_back(Generation::Service{id, client, {}, {}, {}, {}, {}});
    auto& svc = gen.services.back();
    // Items keep an index, not a pointer, because services grows with each call and may move its
    // elements. The svc reference is good within this call, where nothing more is appended to
    // services.
    const size_t index = gen.services.size() - 1;
    if (!entries) {
      // The service stays in the list without items, so build() can still publish why it has no
      // entries.
      svc.extract_error = entries.error().message();
      return;
    }
    svc.reason = entries->reason;
    for (const auto& raw : entries->entries) {
      std::string text = trimmedEntry(raw);
      if (text.empty()) continue;
      auto parsed = ParseEntry(text, lim);
      if (!parsed) {
        svc.refused.push_back(fmt::format("refused {:?}: {}", text, parsed.error().message()));
        continue;
      }
      svc.entries.push_back(text);
      if (parsed->kind != InterceptEntry::Kind::kPortOnly) {
        gen.items.push_back({std::move(*parsed), index, true});
        continue;
      }
      // The entry was added to svc.entries just above and is taken out again, so it is reported as
      // refused and not as accepted.
      if (lim.host_addresses.empty()) {
        svc.refused.push_back(fmt::format("refused {:?}: the host's addresses are unknown", text));
        svc.entries.pop_back();
        continue;
      }
      for (const auto& host : lim.host_addresses) {
        if (host.empty()) continue;
        auto one = ParseEntry(host + " " + text, lim);
        if (!one) continue;  // not IPv4: nothing of it can be intercepted here
        gen.items.push_back({std::move(*one), index, true});
      }
    }
  };
  // The id lists run parallel to the service lists and are read with the same index, so they must
  // be at least as long. A null service becomes an extraction error instead of being dereferenced.
  for (size_t i = 0; i < snap.fronted.size(); ++i) {
    add(snap.fronted_ids[i], false,
        snap.fronted[i] ? model::CIDRs(*snap.fronted[i])
                        : base::Result<model::CIDREntries>(base::Fail("nil service info")));
  }
  for (size_t i = 0; i < snap.clients.size(); ++i) {
    add(snap.client_ids[i], true,
        snap.clients[i] ? model::ClientCIDRs(*snap.clients[i], o_.host_tags, cluster)
                        : base::Result<model::CIDREntries>(base::Fail("nil service info")));
  }
  return gen;
}

// Loads a generation into the sets and the chain of map, which must already exist. Each kind goes
// in as one batch first; if that fails, its entries are tried singly, so one bad entry does not
// keep out the others. The Status is success in any case: failures are kept in the items and
// services of gen.
Status Interception::install(CIDRMapInfo& map, Generation& gen) {
  const std::string chain = map.chain_;
  SetBatch sets;
  RuleBatch rules;
  std::vector<size_t> set_items, rule_items;
  for (size_t i = 0; i < gen.items.size(); ++i) {
    const auto& e = gen.items[i].entry;
    switch (e.kind) {
      case InterceptEntry::Kind::kMember:
        sets.Add(e.network ? map.cidr_set_ : map.service_set_, memberOf(e));
        set_items.push_back(i);
        break;
      default:
        // Networks without a port and port ranges get a rule each. kPortOnly does not arrive here,
        // since collect() has already given such entries an address.
        if (auto st = rules.Add(entryRule(chain, e, target_)); !st) {
          gen.items[i].ok = false;
        } else {
          rule_items.push_back(i);
        }
        break;
    }
  }
  auto fail = [&](size_t i, const std::string& why) {
    gen.items[i].ok = false;
    auto& svc = gen.services[gen.items[i].service];
    // The first failure of a service is the one reported; later ones just mark their items.
    if (svc.install_error.empty()) {
      svc.install_error = fmt::format("failed to add {} {} for service ID={}: {}",
                                      svc.client ? "client CIDRs" : "service CIDRs",
                                      base::GoList(svc.entries), svc.id, why);
    }
  };
  if (auto r = ApplySets(sets, o_.ipset); !r.ok()) {
    log::Warn("adding set members in one batch failed, adding them one at a time: {}",
              failed(r).error());
    for (size_t i : set_items) {
      const auto& e = gen.items[i].entry;
      auto one = DefaultManager().Add(e.network ? map.cidr_set_ : map.service_set_, memberOf(e));
      if (!one.ok()) fail(i, failed(one).error().message());
    }
  }
  if (auto r = ApplyRules(rules, o_.iptables_restore); !r.ok()) {
    log::Warn("adding rules in one batch failed, adding them one at a time: {}", failed(r).error());
    for (size_t i : rule_items) {
      auto args = entryRule(chain, gen.items[i].entry, target_);
      auto one = DefaultIPTBL().Do(args);
      if (!one.ok()) {
        log::Error("failed to install CIDR: {}, output={}, err={}", gen.items[i].entry.Text(),
                   one.output, one.error());
        fail(i, failed(one).error().message());
      }
    }
  }
  // The record feeds the logs and the container labels, so it lists what went in and not what was
  // asked for.
  for (const auto& item : gen.items) {
    if (item.ok) map.RecordAddCIDR(item.entry.Text());
  }
  return {};
}

// Last step of a build. The chain sees no traffic until these jumps exist, so it must be complete
// by now. They go in at position 1, which places a next generation's jump ahead of the current
// one's.
Status Interception::commit(CIDRMapInfo& map) {
  RuleBatch hooks;
  for (const char* hook : kFilterHooks) (void)hooks.Add(jump("-I", "filter", hook, map.chain_));
  for (const char* hook : kNatHooks) (void)hooks.Add(jump("-I", "nat", hook, map.chain_));
  auto r = ApplyRules(hooks, o_.iptables_restore);
  if (!r.ok()) {
    auto st = failed(r);
    log::Error("failed to add rule to chain={}: err={}", map.chain_, st.error());
    return st;
  }
  return {};
}

Status Interception::build(CIDRMapInfo& map, bool is_current) {
  // Set-up: the two sets, empty, the chain in both tables with the exceptions ahead of the set
  // rules.
  SetBatch sets;
  // Create is followed by Flush because a set of that name may have survived an earlier build, and
  // its old members must not leak into this one.
  sets.Create(map.service_set_, "hash:ip,port");
  sets.Flush(map.service_set_);
  sets.Create(map.cidr_set_, "hash:net,port");
  sets.Flush(map.cidr_set_);
  // The sets go first: iptables does not accept a --match-set rule for a set that does not exist.
  if (auto r = ApplySets(sets, o_.ipset); !r.ok()) {
    auto st = failed(r);
    log::Error("failed to add ipsets: {}", st.error());
    return st;
  }
  RuleBatch init;
  (void)init.Add({"-t", "filter", "-N", map.chain_});
  (void)init.Add({"-t", "nat", "-N", map.chain_});
  {
    // Exceptions are taken from current_ even when map is next_, so a rebuild carries over what
    // AddException has recorded.
    std::shared_lock lock(current_.exception_mu_);
    for (const auto& e : current_.exceptions_) {
      (void)init.Add(exceptionRule("-A", "filter", map.chain_, e));
      (void)init.Add(exceptionRule("-A", "nat", map.chain_, e));
    }
  }
  (void)init.Add(setRule("-A", map.chain_, map.service_set_));
  (void)init.Add(setRule("-A", map.chain_, map.cidr_set_));
  if (auto r = ApplyRules(init, o_.iptables_restore); !r.ok()) {
    auto st = failed(r);
    log::Error("initCustomChain: {}", st.error());
    return st;
  }
  // Forgets entries recorded for an earlier generation before install() records the new ones.
  map.Init();

  Generation gen = collect();
  (void)install(map, gen);
  for (const auto& svc : gen.services) {
    auto old = o_.handling ? o_.handling->Get(svc.id) : nullptr;
    // Starts from a copy of the published information, so handling one side of a service leaves
    // the fields of the other side as they were.
    model::ServiceHandlingInfo info = old ? *old : model::ServiceHandlingInfo{};
    if (!old) {
      if (svc.client) {
        log::Warn("created service handling struct for service ID={}", svc.id);
      } else {
        log::Info("created service handling struct for service ID={}", svc.id);
      }
    }
    std::string reason = svc.reason;
    for (const auto& r : svc.refused) reason += (reason.empty() ? "" : ", ") + r;
    std::string error = svc.install_error;
    if (!svc.extract_error.empty()) {
      error = svc.client
                  ? fmt::format("failed to extract client CIDRs for service ID={}: {}: reason {}",
                                svc.id, svc.extract_error, svc.reason)
                  : fmt::format("failed to extract CIDRs from service {}: {}", svc.id,
                                svc.extract_error);
    }
    if (!error.empty()) {
      // On an error just the reason changes; the CIDR lists published earlier stay in place.
      log::Warn("{}", error);
      (svc.client ? info.ClientCIDRReason : info.ServerCIDRReason) = error;
    } else if (svc.client) {
      log::Info("adding {} client CIDRs for service ID={}: CIDRs {}", svc.entries.size(), svc.id,
                base::GoList(svc.entries));
      // An empty client list leaves the published ClientCIDRs alone, whereas the server list below
      // is overwritten even when empty.
      if (!svc.entries.empty()) info.ClientCIDRs = svc.entries;
      info.ClientCIDRReason = reason;
    } else {
      log::Info("adding {} service CIDRs for service ID={}: CIDRS {}", svc.entries.size(), svc.id,
                base::GoList(svc.entries));
      info.ServerCIDRs = svc.entries;
      info.ServerCIDRReason = reason;
    }
    if (o_.handling) o_.handling->Put(svc.id, std::move(info));
  }

  if (auto st = commit(map); !st) {
    if (is_current) log::Error("failed to commit CIDRs: {}", st.error());
    return st;
  }
  return {};
}

// --- removal ----------------------------------------------------------------------------------

Status Interception::destroySet(const std::string& name) {
  // A set stays referenced until the kernel has released the rule that used it; that takes a
  // moment after the rule is gone.
  auto deadline = std::chrono::steady_clock::now() + o_.release_wait;
  // Waits 5, 10, 20, 40 and 80 ms, then 100 ms at a time, until release_wait has passed. Errors
  // other than "in use" are returned at once, since waiting would not cure them. There is at least
  // one attempt, even with a wait of zero.
  for (auto pause = std::chrono::milliseconds(5);; pause *= 2) {
    auto r = DefaultManager().Destroy(name);
    if (r.ok()) return {};
    bool busy = r.output.find("in use") != std::string::npos;
    if (!busy || std::chrono::steady_clock::now() >= deadline) return failed(r);
    std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(100)));
  }
}

// Takes out the jumps before deleting the chain, because iptables will not delete a chain that is
// still referenced.
void Interception::cleanupChain(std::string_view table, const std::string& chain) {
  IPTBLer& ipt = DefaultIPTBL();
  std::vector<const char*> hooks;
  if (table == "nat") {
    hooks.assign(std::begin(kNatHooks), std::end(kNatHooks));
  } else {
    hooks.assign(std::begin(kFilterHooks), std::end(kFilterHooks));
  }
  for (const char* hook : hooks) {
    // One -D removes one matching rule, so it is repeated until it fails; this clears duplicates
    // too. The failing call is the normal way out of the loop.
    while (ipt.Do(jump("-D", table, hook, chain)).ok()) {
    }
    // The same for jumps written without the mark condition, which the first form would not match.
    while (ipt.Do({"-t", std::string(table), "-D", hook, "-p", "tcp", "-j", chain}).ok()) {
    }
  }
  (void)ipt.DeleteChain(table, chain);
}

void Interception::cleanup(CIDRMapInfo& map, bool reinit) {
  if (o_.visibility_only) return;
  // Chains go before sets: a set cannot be destroyed while a rule refers to it.
  cleanupChain("nat", map.chain_);
  cleanupChain("filter", map.chain_);
  for (const auto& set : {map.service_set_, map.cidr_set_}) {
    if (auto st = destroySet(set); !st) {
      log::Warn("failed to destroy ipset, name={}, err={}", set, st.error());
    } else {
      log::Info("destroyed ipset {}", set);
    }
  }
  if (reinit) map.Init();
}

// Chains an earlier rebuild could not remove: the next chain and the temporary one.
void Interception::removeLeftovers() {
  const std::string tmp = current_.Chain() + "tmp";
  const std::string next = next_.Chain();
  bool next_there = false;
  for (const char* table : {"nat", "filter"}) {
    auto chains = DefaultIPTBL().GetChains(table, "ORWICK");
    if (!chains) continue;
    for (const auto& c : *chains) {
      // The next chain may be in one table or both. It is only noted here, as cleanup() handles
      // both tables in one call.
      if (c == next) next_there = true;
      // The temporary name arises from a rename in the nat table alone, so the filter table has no
      // such chain to remove.
      if (c == tmp && std::string_view(table) == "nat") {
        log::Warn("removing chain {} left by an earlier swap", tmp);
        cleanupChain("nat", tmp);
      }
    }
  }
  if (next_there) {
    log::Warn("removing chain {} left by an earlier rebuild", next);
    cleanup(next_, true);
  }
}

// --- installation and the swap ----------------------------------------------------------------

Status Interception::SetupCIDRs() {
  // Held for the whole set-up, so it cannot overlap a rebuild by ReplaceCIDRsFromServices, which
  // takes the same mutex.
  std::lock_guard build_lock(build_mu_);
  // Removes a generation already installed under the same names; otherwise creating the chains in
  // build() would run into existing ones.
  cleanup(current_, true);
  if (o_.visibility_only) {
    log::Info("visibility-only mode, ignoring CIDRs");
    return {};
  }
  if (auto st = build(current_, true); !st) {
    log::Error("failed to set up intercept: {}", st.error());
    return st;
  }
  return {};
}

// Does not wait: a signal the channel will not take is dropped.
void Interception::ScheduleUpdate() {
  if (o_.visibility_only || !o_.updates) return;
  (void)o_.updates->TrySend(true);
}

// Runs until the channel delivers no more signals. The rebuild captures this, so the object has to
// outlive the task.
base::Task<void> Interception::WatchServiceUpdates() {
  if (o_.visibility_only || !o_.updates) co_return;
  for (;;) {
    auto signal = co_await o_.updates->Receive();
    if (!signal) co_return;
    // Collapses a burst: with five signals queued, one is received, four are drained here and a
    // single rebuild follows. Draining comes before the rebuild, so a change signalled while it
    // runs leads to another one.
    while (o_.updates->TryReceive()) {
    }
    log::Info("replacing CIDRs due to registered service change");
    co_await base::Blocking([this] { ReplaceCIDRsFromServices(); });
  }
}

// The current generation keeps working while the next one is built, and a failure at either stage
// removes the next one. A failed build returns without touching the labels; after a failed
// activation they are still refreshed, from the entries that were kept.
void Interception::ReplaceCIDRsFromServices() {
  if (o_.visibility_only) return;
  {
    std::lock_guard build_lock(build_mu_);
    removeLeftovers();
    if (auto st = build(next_, false); !st) {
      log::Error("{}", st.error());
      cleanup(next_, true);
      return;
    }
    log::Info("about to swap old CIDRs: {}\nfor new CIDRs: {}",
              base::GoList(current_.CurrentCIDRs()), base::GoList(next_.CurrentCIDRs()));
    if (auto st = ActivateNextCIDRs(); !st) {
      log::Error("failed to activate next CIDRs, keeping existing CIDRs: {}", st.error());
      log::Info("current CIDRs: {}", base::GoList(current_.CurrentCIDRs()));
      cleanup(next_, true);
    } else {
      std::unique_lock cur(current_.mu_);
      std::unique_lock nxt(next_.mu_);
      // During the swap current_ was given the temporary chain name, and next_ the regular one, so
      // the regular name is taken back here. The set names of current_ need no change, because the
      // swap exchanged the contents under them.
      current_.chain_ = next_.chain_;
      current_.cidr_ = std::move(next_.cidr_);
    }
    std::unique_lock nxt(next_.mu_);
    // Restores the fixed names after success and failure alike, so the next rebuild starts from
    // the same place. The braces end the build lock before the labels are written.
    next_.chain_ = "ORWICKnext";
    next_.service_set_ = "orwickservicenext";
    next_.cidr_set_ = "orwickcidrnext";
    next_.cidr_.clear();
  }
  EnhanceTollgateCIDRsExceptions();
}

// Logging only; a listing that fails is left out, as happens for the next chain's name once it has
// been renamed. The names are passed in because the caller holds mu_ exclusively, and calling
// Chain() here would lock it a second time.
void Interception::dump(int step, const std::string& c, const std::string& n) {
  log::Info("after step {}", step);
  for (const auto& chain : {c, n}) {
    auto listed = ListChain("nat", chain);
    if (listed.ok()) log::Info("{}", listed.output);
  }
  auto sets = DefaultManager().Do({"list", "-name"});
  if (sets.ok()) {
    std::string names = sets.output;
    std::replace(names.begin(), names.end(), '\n', ' ');
    log::Info("ipset list: {}", names);
  }
}

// The names the swap works with, and how far it got: when a later step fails, what the earlier
// ones did is undone in reverse order, and the old generation works on under its own names and
// members.
struct Interception::Activation {
  std::string chain, next_chain;
  std::string parked_chain;  // the current chain's name while the next one takes its own
  std::string service_set, cidr_set, next_service_set, next_cidr_set;
  // Set right after the matching rename succeeds; lockedRollBack undoes just the renames marked
  // here.
  bool old_renamed = false, new_renamed = false;
  int swapped = 0;  // set pairs swapped, in the order of the swap
};

// With the current chain named C, C becomes Ctmp and the next chain becomes C; then the set
// contents are exchanged, the next sets dropped and Ctmp removed. Failures in the first two steps
// need no rollback, as nothing has been renamed or swapped by then. The last two steps return no
// error and so cannot undo a generation that is already live.
Status Interception::ActivateNextCIDRs() {
  if (o_.visibility_only) return {};
  // Both locks are held throughout, since names and kernel state disagree between steps. The order
  // is current_ and then next_, as in ReplaceCIDRsFromServices; mixing orders could deadlock.
  std::unique_lock cur(current_.mu_);
  std::unique_lock nxt(next_.mu_);
  log::Info("both CIDR maps are locked");
  Activation a{current_.chain_,       next_.chain_,       current_.chain_ + "tmp",
               current_.service_set_, current_.cidr_set_, next_.service_set_,
               next_.cidr_set_};

  log::Info("step zero: before activating next global CIDR map");
  dump(0, a.chain, a.next_chain);
  if (auto st = lockedAddStandardSets(a); !st) return st;
  dump(1, a.chain, a.next_chain);
  if (auto st = lockedParkCurrentChain(a); !st) return st;
  dump(2, a.chain, a.next_chain);
  if (auto st = lockedPromoteNextChain(a); !st) {
    lockedRollBack(a);
    return st;
  }
  dump(3, a.chain, a.next_chain);
  if (auto st = lockedSwapSets(a); !st) {
    lockedRollBack(a);
    return st;
  }
  dump(4, a.chain, a.next_chain);
  if (auto st = lockedDropNextSets(a); !st) {
    lockedRollBack(a);
    return st;
  }
  dump(5, a.chain, a.next_chain);
  lockedRemoveParkedChain(a);
  dump(6, a.chain, a.next_chain);
  lockedRemoveNextFilterChain(a);
  dump(7, a.chain, a.next_chain);
  return {};
}

void Interception::lockedRollBack(const Activation& a) {
  const std::pair<std::string, std::string> pairs[] = {{a.service_set, a.next_service_set},
                                                       {a.cidr_set, a.next_cidr_set}};
  // Swapping a pair again restores it. A count of 2 undoes the CIDR pair and then the service
  // pair; a count of 1 undoes the service pair alone.
  for (int i = a.swapped - 1; i >= 0; --i) {
    if (!DefaultManager().Swap(pairs[i].first, pairs[i].second).ok()) {
      log::Error("failed to swap ipsets {} and {} back", pairs[i].first, pairs[i].second);
    }
  }
  IPTBLer& ipt = DefaultIPTBL();
  // The new chain must give up the regular name before the old one can take it back.
  if (a.new_renamed) {
    if (ipt.RenameChain("nat", a.chain, a.next_chain)) {
      next_.chain_ = a.next_chain;
    } else {
      log::Error("failed to rename chain {} back to {}", a.chain, a.next_chain);
    }
  }
  // If the new chain could not be renamed back, it still occupies the name, so the old chain's
  // rename is not tried.
  if (a.old_renamed && next_.chain_ != a.chain) {
    if (ipt.RenameChain("nat", a.parked_chain, a.chain)) {
      current_.chain_ = a.chain;
    } else {
      log::Error("failed to rename chain {} back to {}", a.parked_chain, a.chain);
    }
  }
}

Status Interception::lockedAddStandardSets(const Activation& a) {
  log::Info("step one: add the standard ipset rules to next global CIDR map");
  SetBatch sets;
  // No Flush here, unlike in build(): these sets hold the members that the live chain is matching
  // against.
  sets.Create(a.service_set, "hash:ip,port");
  sets.Create(a.cidr_set, "hash:net,port");
  RuleBatch rules;
  (void)rules.Add(setRule("-A", a.next_chain, a.service_set));
  (void)rules.Add(setRule("-A", a.next_chain, a.cidr_set));
  Status st = failed(ApplySets(sets, o_.ipset));
  if (st) st = failed(ApplyRules(rules, o_.iptables_restore));
  if (!st) {
    log::Error("failed to add set-based iptables rule: {}", st.error());
    log::Error("failed to add ipsets to next global CIDR map: {}", st.error());
  }
  return st;
}

Status Interception::lockedParkCurrentChain(Activation& a) {
  log::Info("step two: rename nat table's chain name={} to temporary chain name={}", a.chain,
            a.parked_chain);
  // A rename keeps the chain's rules and the jumps to it, so the old generation goes on
  // redirecting under the temporary name.
  if (auto st = DefaultIPTBL().RenameChain("nat", a.chain, a.parked_chain); !st) {
    log::Error("failed to rename: {}", st.error());
    return st;
  }
  a.old_renamed = true;
  // The record follows the kernel at once, so that it names the chain that really exists if a
  // later step fails.
  current_.chain_ = a.parked_chain;
  return {};
}

Status Interception::lockedPromoteNextChain(Activation& a) {
  log::Info("step three: rename nat table's next chain name={} to chain name={}", a.next_chain,
            a.chain);
  if (auto st = DefaultIPTBL().RenameChain("nat", a.next_chain, a.chain); !st) {
    log::Error("Failed to rename: {}", st.error());
    return st;
  }
  a.new_renamed = true;
  next_.chain_ = a.chain;
  return {};
}

// Exchanges contents while the rules keep their set names, so the regular names end up with the
// new members and the next names with the old ones.
Status Interception::lockedSwapSets(Activation& a) {
  log::Info(
      "step four: swap ipsets ({}/{}) and ({}/{}), so that the standard ipsets get the new "
      "elements",
      a.service_set, a.next_service_set, a.cidr_set, a.next_cidr_set);
  SetBatch swaps;
  swaps.Swap(a.service_set, a.next_service_set);
  swaps.Swap(a.cidr_set, a.next_cidr_set);
  auto r = ApplySets(swaps, o_.ipset);
  if (!r.ok()) {
    auto line = FailedSetLine(swaps, r);
    // The index of the failed line equals the number of swaps done before it: 0 means neither
    // pair, 1 means the service pair is swapped and the CIDR pair failed. With no line known, none
    // is assumed.
    a.swapped = line ? static_cast<int>(*line) : 0;
    const bool first = a.swapped == 0;
    auto st = failed(r);
    log::Error("failed to swap ipsets {} and {}: {}", first ? a.service_set : a.cidr_set,
               first ? a.next_service_set : a.next_cidr_set, st.error());
    return st;
  }
  a.swapped = 2;
  return {};
}

Status Interception::lockedDropNextSets(const Activation& a) {
  log::Info(
      "step five: remove the 'next' ipsets from next global CIDR map, and remove the 'next' sets "
      "completely.");
  RuleBatch rules;
  for (const auto& set : {a.next_service_set, a.next_cidr_set}) {
    // The chain is a.chain and not a.next_chain, because the new generation already bears the
    // regular name at this point.
    auto args = setRule("-D", a.chain, set);
    log::Info("running iptables {}", fmt::join(args, " "));
    (void)rules.Add(std::move(args));
  }
  if (auto st = failed(ApplyRules(rules, o_.iptables_restore)); !st) {
    log::Error("failed to delete set-based iptables rule: {}", st.error());
    log::Error("failed to destroy ipsets {} and {} of next global CIDR map: {}", a.next_service_set,
               a.next_cidr_set, st.error());
    return st;
  }
  // The new generation is live from here; a set that will not go is only a leftover, which the
  // next build empties and reuses.
  bool gone = true;
  for (const auto& set : {a.next_service_set, a.next_cidr_set}) {
    if (auto st = destroySet(set); !st) {
      log::Error("ipset destroy {}: {}", set, st.error());
      gone = false;
    }
  }
  if (gone) log::Info("removed the 'next' sets from next global CIDR map");
  return {};
}

// Ends the old generation. Jumps are removed first, then the rules, then the chain, as iptables
// deletes only an empty and unreferenced chain. If the batch fails, cleanupChain does the work
// command by command.
void Interception::lockedRemoveParkedChain(const Activation& a) {
  log::Info("step six: remove global CIDR map temporary chain");
  RuleBatch rules;
  for (const char* hook : kNatHooks) (void)rules.Add(jump("-D", "nat", hook, a.parked_chain));
  (void)rules.Add({"-t", "nat", "-F", a.parked_chain});
  (void)rules.Add({"-t", "nat", "-X", a.parked_chain});
  if (!ApplyRules(rules, o_.iptables_restore).ok()) cleanupChain("nat", a.parked_chain);
  log::Info("finished cleaning up intercepts for global CIDR map");
}

// The filter table took no part in the renames: the current chain there stays in use under its own
// name. The copy that build() made for the next generation is therefore surplus and goes, jumps
// first.
void Interception::lockedRemoveNextFilterChain(const Activation& a) {
  RuleBatch rules;
  for (const char* hook : kFilterHooks) (void)rules.Add(jump("-D", "filter", hook, a.next_chain));
  (void)rules.Add({"-t", "filter", "-F", a.next_chain});
  (void)rules.Add({"-t", "filter", "-X", a.next_chain});
  if (!ApplyRules(rules, o_.iptables_restore).ok()) cleanupChain("filter", a.next_chain);
}

// --- exceptions and labels --------------------------------------------------------------------

Status Interception::AddException(std::string_view text) {
  if (o_.visibility_only) return {};
  auto f = fieldsOf(text);
  Exception e;
  if (f.size() == 1) {
    e.cidr = f[0];
  } else if (f.size() == 3 && isKeyword(f[1])) {
    e.cidr = f[0];
    e.ports = f[2];
    if (!parsePorts(e.ports)) return base::Failf("invalid port {:?}", e.ports);
  } else {
    return base::Failf("don't know how to install: {}", text);
  }
  // A prefix length of 0 is allowed here, unlike in ParseEntry, since exceptions become rules and
  // not set members.
  if (!validAddress(e.cidr, 0)) return base::Failf("invalid address {:?}", e.cidr);
  const std::string chain = current_.Chain();
  RuleBatch rules;
  (void)rules.Add(exceptionRule("-I", "filter", chain, e));
  (void)rules.Add(exceptionRule("-I", "nat", chain, e));
  if (auto st = failed(ApplyRules(rules, o_.iptables_restore)); !st) {
    log::Error("failed to add exception {}: {}", e.Text(), st.error());
    return st;
  }
  // Recorded only after the rules are in, so a rejected exception is not copied into later
  // generations.
  std::unique_lock lock(current_.exception_mu_);
  current_.exceptions_.push_back(std::move(e));
  return {};
}

// Stops at the first rule that cannot be deleted and leaves that exception recorded. The outer
// loop fetches the list again after each pass, which picks up exceptions added in the meantime.
Status Interception::DeleteAllExceptions() {
  if (o_.visibility_only) return {};
  IPTBLer& ipt = DefaultIPTBL();
  for (auto texts = current_.CurrentExceptions(); !texts.empty();
       texts = current_.CurrentExceptions()) {
    for (const auto& text : texts) {
      log::Info("deleting exception {}", text);
      auto f = fieldsOf(text);
      // Rebuilt from the text by position: word one is the address and word three, if there are
      // three, the ports.
      Exception e{f.empty() ? std::string() : f[0], f.size() == 3 ? f[2] : std::string()};
      const std::string chain = current_.Chain();
      for (const char* table : {"filter", "nat"}) {
        auto args = exceptionRule("-D", table, chain, e);
        log::Info("deleting exception: iptables {}", fmt::join(args, " "));
        auto r = ipt.Do(args);
        if (!r.ok()) {
          log::Error("failed to delete exception: output={}\nerr={}\n", r.output, r.error());
          auto st = failed(r);
          log::Error("failed to remove exception: {}\n", st.error());
          return st;
        }
      }
      std::unique_lock lock(current_.exception_mu_);
      // Drops all equal records at once. If an exception was added twice, the list being walked
      // still holds it twice, so both pairs of rules are deleted.
      std::erase_if(current_.exceptions_,
                    [&](const Exception& x) { return x.cidr == e.cidr && x.ports == e.ports; });
      log::Info("Deleted exception {}", text);
    }
  }
  return {};
}

// The limit applies before the dots, so a shortened label is kLabelMaxList characters plus three.
// An empty list gives an empty label, not a printed empty list.
std::string Interception::LabelList(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  std::string text = base::GoList(items);
  if (text.size() > kLabelMaxList) text = text.substr(0, kLabelMaxList) + "...";
  return text;
}

// Publishes the current entries and exceptions as labels on the agent's own container. Without a
// container id or a label callback it does nothing. The getters it uses lock the map, so it must
// not be called with mu_ held.
void Interception::EnhanceTollgateCIDRsExceptions() {
  std::string id = o_.own_container_id ? o_.own_container_id() : std::string();
  if (id.empty() || !o_.add_labels) return;
  std::map<std::string, std::string> labels;
  const std::string prefix(kLabelPrefix);
  if (o_.visibility_only) {
    labels[prefix + "cidrs"] = "visibility-mode";
  } else {
    auto cidrs = current_.CurrentCIDRs();
    if (!cidrs.empty()) log::Info("CIDRs: {}", base::GoList(cidrs));
    labels[prefix + "cidrs"] = LabelList(cidrs);
    auto exceptions = current_.CurrentExceptions();
    if (!exceptions.empty()) log::Info("exceptions: {}", base::GoList(exceptions));
    labels[prefix + "exceptions"] = LabelList(exceptions);
  }
  auto changed = o_.add_labels(id, labels);
  if (!changed) {
    log::Error("failed to add labels to tollgate container: {}", changed.error());
    return;
  }
  // The container is reported only when the labels really changed, which spares needless reports
  // after a rebuild with the same result.
  if (*changed && o_.report_container) o_.report_container(id);
}

}  // namespace tollgate::netfilter
