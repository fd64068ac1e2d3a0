/*
 * Turns set operations into ipset command lines and hands back their results. The operations that
 * name a set check their arguments first and answer with a refusal, running nothing, when a name
 * or entry is empty; the rest goes through Do or DoTimeout to RunCommand. The manager keeps no
 * state between calls, so the order of operations is up to the caller.
 */
#include "netfilter/ipset.h"

#include <sstream>

#include "base/log.h"

namespace tollgate::netfilter {

namespace log = base::log;

namespace {
// The views have to become owned strings, as the argument lists hold std::string and the
// conversion from string_view is explicit.
std::string s(std::string_view v) { return std::string(v); }
}  // namespace

CommandResult ipsetMgr::DoTimeout(std::chrono::milliseconds timeout,
                                  std::vector<std::string> args) {
  std::vector<std::string> argv{"ipset"};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  return RunCommand(std::move(argv), timeout);
}

CommandResult ipsetMgr::Do(std::vector<std::string> args) {
  return DoTimeout(kCommandTimeout, std::move(args));
}

CommandResult ipsetMgr::Create(std::string_view name, std::string_view set_type,
                               std::vector<std::string> options) {
  if (name.empty() || set_type.empty()) return Refused("empty name for ipset or setType");
  // With -exist, creating a set that is already there with the same type and options counts as
  // success, so setup can be repeated.
  std::vector<std::string> args{"create", s(name), s(set_type), "-exist"};
  args.insert(args.end(), options.begin(), options.end());
  return Do(std::move(args));
}

CommandResult ipsetMgr::Add(std::string_view set, std::string_view entry) {
  // A refusal returns before the logging below, so only commands that were really tried are
  // logged.
  if (set.empty() || entry.empty()) return Refused("nil arg");
  auto r = Do({"add", s(set), s(entry), "-exist"});
  if (!r.ok()) {
    log::Error("PROXY ipset add {} {} failed: output={}\nerr={}\n", set, entry, r.output,
               r.error());
  } else {
    log::Info("Added ipset {} {}", set, entry);
  }
  return r;
}

CommandResult ipsetMgr::Del(std::string_view set, std::string_view entry) {
  return DelTimeout(kCommandTimeout, set, entry);
}

CommandResult ipsetMgr::DelTimeout(std::chrono::milliseconds timeout, std::string_view set,
                                   std::string_view entry) {
  if (set.empty() || entry.empty()) return Refused("nil arg");
  // -exist makes removing an entry that is not in the set succeed.
  auto r = DoTimeout(timeout, {"del", s(set), s(entry), "-exist"});
  if (!r.ok()) {
    log::Error("PROXY ipset del {} {} failed: output={}\nerr={}\n", set, entry, r.output,
               r.error());
  } else {
    log::Info("Removed ipset {} {}", set, entry);
  }
  return r;
}

CommandResult ipsetMgr::Flush(std::string_view name) {
  if (name.empty()) return Refused("empty name for ipset");
  return Do({"flush", s(name)});
}

CommandResult ipsetMgr::Destroy(std::string_view name) {
  if (name.empty()) return Refused("empty name for ipset");
  auto r = Do({"destroy", s(name)});
  if (!r.ok()) {
    // The old error is formatted into the new message before status is overwritten, so its text is
    // kept. There is no -exist here: destroying a missing set is a failure.
    r.status = base::Failf("ipset destroy, name={}, output={}, err={}", name, r.output, r.error());
  }
  return r;
}

CommandResult ipsetMgr::Rename(std::string_view from, std::string_view to) {
  if (from.empty() || to.empty() || from == to) return Refused("invalid set name arg");
  return Do({"rename", s(from), s(to)});
}

// Both sets must exist and be of compatible types. Rules matching either name then see the other's
// members, without being changed themselves.
CommandResult ipsetMgr::Swap(std::string_view first, std::string_view second) {
  if (first.empty() || second.empty() || first == second) return Refused("invalid set name arg");
  return Do({"swap", s(first), s(second)});
}

// Success with an empty list means no set matched, while a failed listing is an error. An empty
// prefix matches every set.
Result<std::vector<std::string>> ipsetMgr::GetSetsByPrefix(std::string_view prefix) {
  auto r = Do({"list", "-name"});
  if (!r.ok()) return base::Fail(r.error());
  std::vector<std::string> sets;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find_first_not_of(" \t\r\v\f");
    // Blank lines are skipped here, which also guarantees that the search for the last character
    // finds one.
    if (first == std::string::npos) continue;
    const auto last = line.find_last_not_of(" \t\r\v\f");
    std::string name = line.substr(first, last - first + 1);
    if (name.starts_with(prefix)) sets.push_back(std::move(name));
  }
  return sets;
}

Manager& DefaultManager() {
  // Created on the first call, which the language makes thread-safe, and shared by later callers.
  static ipsetMgr instance;
  return instance;
}

std::string IPPortToEntry(std::string_view address) {
  auto hp = SplitIPPort(address);
  if (!hp) return "";
  return hp->ip + "," + hp->port;
}

}  // namespace tollgate::netfilter
