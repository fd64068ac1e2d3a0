/*
 * Turns chain operations into iptables command lines and passes them to RunCommand by way of Do,
 * which alone adds the wait flag and the time limit. Deleting builds on flushing, and flushing on
 * checking, so the first failing step ends the sequence and its status is returned.
 */
#include "netfilter/iptables.h"

#include <sstream>

namespace tollgate::netfilter {

namespace {
std::string s(std::string_view v) { return std::string(v); }
}  // namespace

CommandResult IPTBL::Do(std::vector<std::string> args) {
  std::vector<std::string> argv{iptables, "-w"};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  return RunCommand(std::move(argv), kCommandTimeout);
}

// Listing fails for a missing chain, which makes it an existence test. "-n" prevents name lookups,
// which could use up the time limit.
Status IPTBL::CheckChain(std::string_view table, std::string_view chain) {
  return Do({"-t", s(table), "-n", "-L", s(chain)}).status;
}

CommandResult IPTBL::ListChain(std::string_view table, std::string_view chain) {
  return Do({"-t", s(table), "-n", "-L", s(chain)});
}

Status IPTBL::FlushChain(std::string_view table, std::string_view chain) {
  if (auto st = CheckChain(table, chain); !st) return st;
  return Do({"-t", s(table), "-F", s(chain)}).status;
}

Status IPTBL::DeleteChain(std::string_view table, std::string_view chain) {
  if (auto st = FlushChain(table, chain); !st) return st;
  // iptables refuses to delete a chain that still holds rules, hence the flush before this.
  return Do({"-t", s(table), "-X", s(chain)}).status;
}

Status IPTBL::RenameChain(std::string_view table, std::string_view old_name,
                          std::string_view new_name) {
  return Do({"-t", s(table), "-E", s(old_name), s(new_name)}).status;
}

Status IPTBL::CreateChain(std::string_view table, std::string_view chain) {
  if (chain.empty()) return base::Fail("empty chain name");
  if (table != "nat" && table != "raw" && table != "filter" && table != "mangle") {
    return base::Failf("invalid table name: {}", table);
  }
  auto r = Do({"-t", s(table), "-N", s(chain)});
  if (r.ok()) return {};
  if (r.output.empty()) return r.status;
  // Joins cause and output, as in "exit status 1: iptables: Chain already exists.".
  return base::Failf("{}: {}", r.error(), r.output);
}

Result<std::vector<std::string>> IPTBL::GetChains(std::string_view table, std::string_view prefix) {
  auto r = Do({"-t", s(table), "-S"});
  if (!r.ok()) return base::Fail(r.error());
  std::vector<std::string> chains;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    // Built-in chains are printed as "-P" lines and rules as "-A" lines, so only user-defined
    // chains pass.
    if (!line.starts_with("-N ")) continue;
    std::istringstream fields(line);
    std::string flag, name;
    if (fields >> flag >> name && name.starts_with(prefix)) chains.push_back(name);
  }
  return chains;
}

IPTBL& DefaultIPTBL() {
  static IPTBL instance;
  return instance;
}

CommandResult ListChain(std::string_view table, std::string_view chain) {
  return DefaultIPTBL().ListChain(table, chain);
}

}  // namespace tollgate::netfilter
