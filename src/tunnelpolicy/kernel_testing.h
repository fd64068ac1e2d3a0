// A stand-in for the filter table and the address sets behind iptables, iptables-restore and
// ipset, for unit tests on the recording runner: it answers the commands the store runs as the
// kernel would (an iptables-restore transaction all or nothing, an ipset restore line by line up
// to the first failure) and can be told to refuse a rule or a set line holding a given word.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/exec.h"

namespace tollgate::tunnelpolicy::testing {

// Commands enter through Answer, which changes the simulated chains and sets; tests then read the
// outcome through the views and steer failures beforehand. Rule commands edit a copy that replaces
// the live state on success, whereas set commands edit the live sets directly. The private helpers
// take no lock: they run under the one their public caller holds, and std::mutex is not recursive.
class FakeKernel {
 public:
  // A refused operation is still a successful Result, carrying a non-zero exit code and the
  // message. A failed Result is kept for an empty command or an unknown program.
  base::Result<base::CommandOutput> Answer(const base::Command& cmd) {
    std::lock_guard lock(mu_);
    const auto& a = cmd.argv;
    if (a.empty()) return base::Fail("empty command");
    if (a[0] == "iptables-restore") {
      ++restores_;
      return restoreRules(cmd.input);
    }
    if (a[0] == "ipset" && a.size() > 1 && a[1] == "restore") {
      ++set_restores_;
      return restoreSets(cmd.input);
    }
    // Counted before the command is looked at, so listings and refused commands count as well.
    ++singles_;
    if (a[0] == "ipset") {
      std::vector<std::string> line(a.begin() + 1, a.end());
      // Prints one set name per line, in name order because sets_ is a sorted map.
      if (line.size() == 2 && line[0] == "list" && line[1] == "-name") {
        std::string out;
        for (const auto& [name, _] : sets_) out += name + "\n";
        return base::CommandOutput{0, out};
      }
      auto err = setLine(line, sets_);
      return base::CommandOutput{err.empty() ? 0 : 1, err};
    }
    // For "iptables -w -t filter -N A" the operation starts at index 4 and is {"-N", "A"}. The
    // table name is not examined.
    if (a[0] == "iptables") {
      // "-w -t TABLE" then the operation.
      std::vector<std::string> op(a.begin() + 4, a.end());
      if (op.size() == 1 && op[0] == "-S") {
        // Lists the built-in policies and the user chains in creation order, without their rules.
        std::string out = "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n";
        for (const auto& c : order_) out += "-N " + c + "\n";
        return base::CommandOutput{0, out};
      }
      if (op.size() == 3 && op[0] == "-n" && op[1] == "-L") {
        // An existence check: the exit code carries the answer and no rules are printed.
        return base::CommandOutput{chains_.contains(op[2]) ? 0 : 1, ""};
      }
      // ruleLine edits this copy, which is taken over only when it reports no error.
      auto state = State{chains_, order_};
      auto err = ruleLine(op, state);
      if (err.empty()) std::tie(chains_, order_) = std::tie(state.chains, state.order);
      return base::CommandOutput{err.empty() ? 0 : 1, err};
    }
    return base::Failf("{}: not found", a[0]);
  }

  // The next restore holding `word` fails at its first line that holds it.
  void FailRulesWith(std::string word) {
    std::lock_guard lock(mu_);
    // Consulted by iptables-restore only, so single iptables commands are not refused. An empty
    // word switches the refusal off.
    fail_rules_ = std::move(word);
  }
  // Sticky: every restore holding it fails, not only the next.
  void FailSetsWith(std::string word, bool sticky = false) {
    std::lock_guard lock(mu_);
    fail_sets_ = std::move(word);
    sticky_sets_ = sticky;
  }

  // What an outside hand does: a chain (with its rules) or a set gone, references or not.
  void Drop(const std::string& name) {
    std::lock_guard lock(mu_);
    // chains_ and order_ must lose the name together, because Rules looks up each ordered name
    // with at(), which throws for a missing one. Rules elsewhere that jump to the chain stay in
    // place.
    chains_.erase(name);
    std::erase(order_, name);
    sets_.erase(name);
  }

  // What the kernel's SET target does when a packet passes it.
  void Record(const std::string& set, const std::string& member) {
    std::lock_guard lock(mu_);
    // A set that does not exist is left uncreated and the member is dropped.
    if (auto it = sets_.find(set); it != sets_.end()) it->second.members.insert(member);
  }

  // The user chains in creation order, each "-N C" followed by its rules as "-A C ...".
  std::vector<std::string> Rules() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // order_ holds user chains only, so rules in INPUT, FORWARD or OUTPUT do not appear here;
    // Chain returns those.
    for (const auto& c : order_) {
      out.push_back("-N " + c);
      for (const auto& r : chains_.at(c)) out.push_back("-A " + c + " " + r);
    }
    return out;
  }
  // An unknown chain and an empty one both give an empty list.
  std::vector<std::string> Chain(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = chains_.find(name);
    return it == chains_.end() ? std::vector<std::string>{} : it->second;
  }
  // Each set as "NAME: MEMBER MEMBER".
  std::vector<std::string> Sets() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, s] : sets_) {
      // An empty set is printed as its name, a colon and a trailing space.
      out.push_back(fmt::format("{}: {}", name, fmt::join(s.members, " ")));
    }
    return out;
  }
  // Empty for a missing set as well as for an empty one; HasSet tells the two apart.
  std::set<std::string> Members(const std::string& set) const {
    std::lock_guard lock(mu_);
    auto it = sets_.find(set);
    return it == sets_.end() ? std::set<std::string>{} : it->second.members;
  }
  bool HasSet(const std::string& set) const {
    std::lock_guard lock(mu_);
    return sets_.contains(set);
  }

  // Program runs: iptables-restore, ipset restore, any other single command.
  int RuleRestores() const { return restores_; }
  int SetRestores() const { return set_restores_; }
  int Singles() const { return singles_; }
  void ClearCounts() { restores_ = set_restores_ = singles_ = 0; }

 private:
  // The type is the single word after the name in "create"; options behind it are not kept. It is
  // compared when the same name is created again.
  struct Set {
    std::string type;
    std::set<std::string> members;
  };
  // The part of the kernel a rule transaction may change, gathered so that it can be copied,
  // edited and then kept or thrown away.
  struct State {
    std::map<std::string, std::vector<std::string>> chains;
    std::vector<std::string> order;
  };

  // Splits at spaces outside double quotes and removes the quotes: --comment "a b" gives the two
  // words --comment and a b. Runs of spaces produce no empty words.
  static std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    // any records that a quote was seen, so that an empty quoted string still counts as a word.
    bool quoted = false, any = false;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      // Inside quotes a backslash makes the next character literal, so an escaped quote does not
      // end the word.
      if (quoted && c == '\\' && i + 1 < line.size()) {
        cur += line[++i];
      } else if (c == '"') {
        quoted = !quoted;
        any = true;
      } else if (!quoted && c == ' ') {
        if (any || !cur.empty()) out.push_back(cur);
        cur.clear();
        any = false;
      } else {
        cur += c;
      }
    }
    if (any || !cur.empty()) out.push_back(cur);
    return out;
  }

  // Targets that may follow -j without a user chain of that name.
  static bool builtinTarget(const std::string& t) {
    static const std::set<std::string> kBuiltin = {"ACCEPT", "DROP", "RETURN", "REJECT",
                                                   "SET",    "NFLOG", "LOG"};
    return kBuiltin.contains(t);
  }

  bool referenced(const State& s, const std::string& chain) const {
    for (const auto& [c, rules] : s.chains) {
      for (const auto& r : rules) {
        // Matches the name at the end of the rule or followed by a space, so a jump to AB is not
        // taken for a jump to A.
        if (r.ends_with("-j " + chain) || r.find("-j " + chain + " ") != std::string::npos) {
          return true;
        }
      }
    }
    return false;
  }

  // Looks at the live rules, where a set is in use when it follows --match-set or --add-set.
  bool setReferenced(const std::string& set) const {
    for (const auto& [c, rules] : chains_) {
      for (const auto& r : rules) {
        auto w = words(r);
        for (size_t i = 0; i + 1 < w.size(); ++i) {
          if ((w[i] == "--match-set" || w[i] == "--add-set") && w[i + 1] == set) return true;
        }
      }
    }
    return false;
  }

  // Applies one operation to s and returns an empty string on success, otherwise the message. Sets
  // are checked against the live sets_, since a rule transaction does not change them.
  std::string ruleLine(const std::vector<std::string>& w, State& s) const {
    if (w.size() < 2) return "bad rule";
    const std::string& op = w[0];
    const std::string& c = w[1];
    // The built-in chains exist from the start, without an entry in the map.
    const bool exists = s.chains.contains(c) || c == "INPUT" || c == "FORWARD" || c == "OUTPUT";
    if (op == "-N") {
      if (exists) return "Chain already exists.";
      s.chains[c];
      s.order.push_back(c);
      return "";
    }
    if (!exists) return "No chain/target/match by that name.";
    // Gives a built-in chain its map entry on first use; it is not added to order, which keeps it
    // out of the chain listings.
    auto& rules = s.chains[c];
    if (op == "-F") {
      rules.clear();
      return "";
    }
    if (op == "-X") {
      // A chain can go only once it is flushed and no rule jumps to it, so callers have to remove
      // the jumps first.
      if (!rules.empty() || referenced(s, c)) return "Directory not empty / too many links";
      s.chains.erase(c);
      std::erase(s.order, c);
      return "";
    }
    if (op == "-I") {
      // "-I CHAIN N RULE...": the rule becomes the Nth.
      size_t at = 0;
      // Positions count from 1, and one past the end is allowed: with two rules, 3 appends and 4
      // is refused. The word count is tested first because it guards the read of w[2].
      if (w.size() < 4 || (at = std::stoul(w[2])) < 1 || at > rules.size() + 1) {
        return "Index of insertion too big.";
      }
      // Appending through -A reuses its target and set checks. The rotation then moves the last
      // rule into place: inserting N at 1 turns [a, b, N] into [N, a, b]. The rules reference
      // stays valid because map elements do not move.
      std::vector<std::string> rest = {"-A", c};
      rest.insert(rest.end(), w.begin() + 3, w.end());
      if (auto why = ruleLine(rest, s); !why.empty()) return why;
      std::rotate(rules.begin() + static_cast<std::ptrdiff_t>(at - 1), rules.end() - 1,
                  rules.end());
      return "";
    }
    // Rules are kept as words joined by single spaces, with quotes gone, so -D finds a rule
    // despite different quoting or spacing. It removes the first equal rule only.
    const std::string text = fmt::format("{}", fmt::join(w.begin() + 2, w.end(), " "));
    if (op == "-D") {
      auto it = std::find(rules.begin(), rules.end(), text);
      if (it == rules.end()) return "Bad rule (does a matching rule exist in that chain?).";
      rules.erase(it);
      return "";
    }
    if (op != "-A") return "unknown operation " + op;
    // Every jump target and set must exist by now, so within a restore the "-N X" line has to come
    // before a rule with "-j X". The loop starts behind the operation and the chain name.
    for (size_t i = 2; i + 1 < w.size(); ++i) {
      if (w[i] == "-j" && !builtinTarget(w[i + 1]) && !s.chains.contains(w[i + 1])) {
        return "No chain/target/match by that name.";
      }
      if ((w[i] == "--match-set" || w[i] == "--add-set") && !sets_.contains(w[i + 1])) {
        return "Set " + w[i + 1] + " doesn't exist.";
      }
    }
    rules.push_back(text);
    return "";
  }

  base::Result<base::CommandOutput> restoreRules(const std::string& input) {
    // All lines work on this copy. Any early return discards it, which leaves the live rules
    // untouched.
    State s{chains_, order_};
    std::istringstream in(input);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      ++n;
      if (line.starts_with("*") || line == "COMMIT") continue;
      if (!fail_rules_.empty() && line.find(fail_rules_) != std::string::npos) {
        // Cleared on the first hit, so a retry of the same input is not refused again.
        fail_rules_.clear();
        return base::CommandOutput{2, fmt::format("iptables-restore: line {} failed\n", n)};
      }
      if (auto err = ruleLine(words(line), s); !err.empty()) {
        return base::CommandOutput{2, fmt::format("iptables-restore: line {} failed: {}\n", n, err)};
      }
    }
    chains_ = std::move(s.chains);
    order_ = std::move(s.order);
    return base::CommandOutput{0, ""};
  }

  // Edits the given map in place and returns an empty string on success. Adding a member twice or
  // deleting an absent one succeeds.
  std::string setLine(const std::vector<std::string>& w, std::map<std::string, Set>& sets) const {
    if (w.size() < 2) return "bad line";
    const std::string& op = w[0];
    const std::string& name = w[1];
    auto it = sets.find(name);
    if (op == "create") {
      // Creating an existing set again is accepted when the type agrees, and its members are kept.
      if (it != sets.end()) return it->second.type == w[2] ? "" : "set exists with another type";
      sets[name] = Set{w[2], {}};
      return "";
    }
    if (it == sets.end()) return "The set with the given name does not exist";
    if (op == "add") {
      it->second.members.insert(w[2]);
    } else if (op == "del") {
      it->second.members.erase(w[2]);
    } else if (op == "flush") {
      it->second.members.clear();
    } else if (op == "destroy") {
      // A set named by a live rule stays, so the rule has to be removed before the set.
      if (setReferenced(name)) return "Set cannot be destroyed: it is in use by a kernel component";
      sets.erase(it);
    } else if (op == "swap") {
      auto other = sets.find(w[2]);
      if (other == sets.end()) return "The set with the given name does not exist";
      // Contents change places while the names stay: with A holding 1 and B holding 2, A ends up
      // with 2 and B with 1. Rules that name A then see the new members.
      std::swap(it->second, other->second);
    } else {
      return "unknown command " + op;
    }
    return "";
  }

  // Works on the live sets without a copy, so lines before a failure keep their effect: if the
  // third of three adds is refused, the first two members remain.
  base::Result<base::CommandOutput> restoreSets(const std::string& input) {
    std::istringstream in(input);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      ++n;
      if (!fail_sets_.empty() && line.find(fail_sets_) != std::string::npos) {
        // Without the sticky flag the word is used up by its first hit.
        if (!sticky_sets_) fail_sets_.clear();
        return base::CommandOutput{1, fmt::format("ipset v7.17: Error in line {}: refused\n", n)};
      }
      if (auto err = setLine(words(line), sets_); !err.empty()) {
        return base::CommandOutput{1, fmt::format("ipset v7.17: Error in line {}: {}\n", n, err)};
      }
    }
    return base::CommandOutput{0, ""};
  }

  // Mutable so that the const views can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> chains_;
  // Creation order of the user chains, which the sorted map cannot give. Each name here must also
  // be a key of chains_.
  std::vector<std::string> order_;
  std::map<std::string, Set> sets_;
  std::string fail_rules_, fail_sets_;
  bool sticky_sets_ = false;
  int restores_ = 0, set_restores_ = 0, singles_ = 0;
};

}  // namespace tollgate::tunnelpolicy::testing
