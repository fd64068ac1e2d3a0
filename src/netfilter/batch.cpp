#include "netfilter/batch.h"

#include <algorithm>
#include <regex>

#include "base/exec.h"

namespace tollgate::netfilter {

namespace {

bool breaksLine(std::string_view word) {
  return word.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

// iptables-restore splits a line at blanks and keeps a double-quoted word whole, with a backslash
// escaping the next character inside the quotes.
std::string restoreWord(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_of(" \t\"'\\#") == std::string::npos;
  if (plain) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The number after `marker` in `output`, if any.
std::optional<size_t> lineNumber(const std::string& output, const std::regex& marker) {
  std::smatch m;
  if (!std::regex_search(output, m, marker)) return std::nullopt;
  return static_cast<size_t>(std::stoul(m[1].str()));
}

// Batches run longer than one command; the limit grows with their size so that a large one is
// not killed halfway through for being large.
std::chrono::milliseconds batchTimeout(size_t lines) {
  return kCommandTimeout + std::chrono::milliseconds(lines);
}

CommandResult runWithInput(std::vector<std::string> argv, std::string input, size_t lines) {
  base::Command cmd(std::move(argv), batchTimeout(lines));
  cmd.input = std::move(input);
  auto ran = base::DefaultRunner()->Run(cmd);
  if (!ran) return CommandResult{"", base::Fail(ran.error())};
  CommandResult out{std::move(ran->output), {}, ran->exit_code};
  if (ran->timed_out) {
    out.status = base::Fail(base::TimeoutError(cmd));
  } else if (ran->exit_code == -1) {
    out.status = base::Fail("signal: killed");
  } else if (ran->exit_code != 0) {
    out.status = base::Failf("exit status {}", ran->exit_code);
  }
  return out;
}

}  // namespace

Status RuleBatch::Add(std::vector<std::string> args) {
  std::string table = "filter";
  for (size_t i = 0; i < args.size(); ++i) {
    if (breaksLine(args[i])) return base::Failf("rule word {} holds a line break", i);
  }
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-t" && args[i] != "--table") continue;
    table = args[i + 1];
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
               args.begin() + static_cast<std::ptrdiff_t>(i + 2));
    break;
  }
  static const std::vector<std::string> kTables = {"nat", "raw", "filter", "mangle"};
  if (std::find(kTables.begin(), kTables.end(), table) == kTables.end()) {
    return base::Failf("invalid table name: {}", table);
  }
  rules_.push_back(std::move(args));
  tables_.push_back(std::move(table));
  return {};
}

namespace {
// The order in which tables appear.
std::vector<std::string> tableOrder(const std::vector<std::string>& tables) {
  std::vector<std::string> order;
  for (const auto& t : tables) {
    if (std::find(order.begin(), order.end(), t) == order.end()) order.push_back(t);
  }
  return order;
}
}  // namespace

std::string RuleBatch::Text() const {
  std::string out;
  for (const auto& table : tableOrder(tables_)) {
    out += "*" + table + "\n";
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (tables_[i] != table) continue;
      for (size_t w = 0; w < rules_[i].size(); ++w) {
        if (w > 0) out += ' ';
        out += restoreWord(rules_[i][w]);
      }
      out += '\n';
    }
    out += "COMMIT\n";
  }
  return out;
}

std::optional<size_t> RuleBatch::RuleAtLine(size_t line) const {
  size_t at = 0;
  for (const auto& table : tableOrder(tables_)) {
    ++at;  // "*TABLE"
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (tables_[i] != table) continue;
      if (++at == line) return i;
    }
    ++at;  // COMMIT
  }
  return std::nullopt;
}

CommandResult ApplyRules(const RuleBatch& batch, const std::string& program) {
  if (batch.empty()) return CommandResult{"", {}, 0};
  return runWithInput({program, "-w", "--noflush"}, batch.Text(), batch.size());
}

std::optional<size_t> FailedRule(const RuleBatch& batch, const CommandResult& result) {
  static const std::regex kLine(R"(line (\d+) failed)");
  auto line = lineNumber(result.output, kLine);
  if (!line) return std::nullopt;
  return batch.RuleAtLine(*line);
}

void SetBatch::Create(std::string_view name, std::string_view set_type,
                      const std::vector<std::string>& options) {
  std::vector<std::string> line{"create", std::string(name), std::string(set_type), "-exist"};
  line.insert(line.end(), options.begin(), options.end());
  lines_.push_back(std::move(line));
}

void SetBatch::Add(std::string_view set, std::string_view entry) {
  lines_.push_back({"add", std::string(set), std::string(entry), "-exist"});
}

void SetBatch::Del(std::string_view set, std::string_view entry) {
  lines_.push_back({"del", std::string(set), std::string(entry), "-exist"});
}

void SetBatch::Flush(std::string_view name) { lines_.push_back({"flush", std::string(name)}); }

void SetBatch::Destroy(std::string_view name) { lines_.push_back({"destroy", std::string(name)}); }

void SetBatch::Swap(std::string_view first, std::string_view second) {
  lines_.push_back({"swap", std::string(first), std::string(second)});
}

Status SetBatch::Check() const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    for (const auto& word : lines_[i]) {
      if (word.empty() || word.find_first_of(std::string_view(" \t\n\r\0", 5)) != std::string::npos) {
        return base::Failf("ipset line {}: bad word \"{}\"", i + 1, word);
      }
    }
  }
  return {};
}

std::string SetBatch::Text() const {
  std::string out;
  for (const auto& line : lines_) {
    for (size_t w = 0; w < line.size(); ++w) {
      if (w > 0) out += ' ';
      out += line[w];
    }
    out += '\n';
  }
  return out;
}

CommandResult ApplySets(const SetBatch& batch, const std::string& program) {
  if (batch.empty()) return CommandResult{"", {}, 0};
  if (auto st = batch.Check(); !st) return Refused(st.error().message());
  return runWithInput({program, "restore"}, batch.Text(), batch.size());
}

std::optional<size_t> FailedSetLine(const SetBatch& batch, const CommandResult& result) {
  static const std::regex kLine(R"(Error in line (\d+))");
  auto line = lineNumber(result.output, kLine);
  if (!line || *line == 0 || *line > batch.size()) return std::nullopt;
  return *line - 1;
}

}  // namespace tollgate::netfilter
