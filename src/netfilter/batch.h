// Batched packet-filter changes: many iptables rules in one iptables-restore run and many ipset
// commands in one ipset restore run, instead of one program per rule. A rule batch is one
// transaction per table: iptables-restore commits all of it or nothing, so the rules in force
// change from the old to the new at once. An ipset restore runs its lines in order and stops at
// the first that fails; what ran before stays.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netfilter/command.h"

namespace tollgate::netfilter {

// iptables rules as the words that would follow "iptables -w", each with an optional "-t TABLE"
// pair (the filter table without one).
class RuleBatch {
 public:
  // Refuses a word holding a line break or a NUL (it would end the restore line early) and a
  // table other than nat, raw, filter or mangle; nothing is added then.
  Status Add(std::vector<std::string> args);

  bool empty() const { return rules_.empty(); }
  size_t size() const { return rules_.size(); }
  // In the order added, without the table words.
  const std::vector<std::vector<std::string>>& Rules() const { return rules_; }
  // The restore input: per table, in the order tables first appear, "*TABLE", its rules, "COMMIT".
  std::string Text() const;
  // The rule (index into Rules) on a line of Text, counted from 1; none for a table or COMMIT line.
  std::optional<size_t> RuleAtLine(size_t line) const;

 private:
  std::vector<std::vector<std::string>> rules_;
  std::vector<std::string> tables_;  // one per rule
};

// Runs "iptables-restore -w --noflush" (with `program` in place of iptables-restore) on the batch
// through the default runner. An empty batch runs nothing.
CommandResult ApplyRules(const RuleBatch& batch, const std::string& program = "iptables-restore");

// The rule a failed ApplyRules names in its output ("line N failed"), if it names one.
std::optional<size_t> FailedRule(const RuleBatch& batch, const CommandResult& result);

// ipset commands, one restore line each.
class SetBatch {
 public:
  // "create NAME TYPE -exist OPTIONS...": an existing set of the same type stays as it is.
  void Create(std::string_view name, std::string_view set_type,
              const std::vector<std::string>& options = {});
  // "add SET ENTRY -exist" and "del SET ENTRY -exist": idempotent.
  void Add(std::string_view set, std::string_view entry);
  void Del(std::string_view set, std::string_view entry);
  void Flush(std::string_view name);
  // Fails the batch when the set is missing or a rule still uses it.
  void Destroy(std::string_view name);
  // Exchanges the members (and types) of two sets at once; rules keep their names.
  void Swap(std::string_view first, std::string_view second);

  bool empty() const { return lines_.empty(); }
  size_t size() const { return lines_.size(); }
  const std::vector<std::vector<std::string>>& Lines() const { return lines_; }
  // Refuses, before anything runs, a word that is empty or holds a blank or a line break.
  Status Check() const;
  std::string Text() const;

 private:
  std::vector<std::vector<std::string>> lines_;
};

// Runs "ipset restore" on the batch through the default runner. An empty batch runs nothing.
CommandResult ApplySets(const SetBatch& batch, const std::string& program = "ipset");

// The line (index into Lines) a failed ApplySets names in its output ("Error in line N").
std::optional<size_t> FailedSetLine(const SetBatch& batch, const CommandResult& result);

}  // namespace tollgate::netfilter
