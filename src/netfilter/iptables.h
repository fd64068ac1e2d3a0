// The iptables command layer. Every command starts with "-w" so that it waits for the xtables
// lock instead of failing when another program holds it, and each is killed after five seconds.
// The layer keeps no record of what it installed: callers name their chains.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "netfilter/command.h"

namespace tollgate::netfilter {

class IPTBLer {
 public:
  virtual ~IPTBLer() = default;

  // No error: the chain exists.
  virtual Status CheckChain(std::string_view table, std::string_view chain) = 0;
  // Creating a chain that exists already is an error.
  virtual Status CreateChain(std::string_view table, std::string_view chain) = 0;
  // Flushes first; fails without running more when the chain is missing.
  virtual Status DeleteChain(std::string_view table, std::string_view chain) = 0;
  // Runs iptables with "-w" followed by args.
  virtual CommandResult Do(std::vector<std::string> args) = 0;
  virtual Status FlushChain(std::string_view table, std::string_view chain) = 0;
  // User-defined chains of the table whose names start with prefix, in iptables' order.
  virtual Result<std::vector<std::string>> GetChains(std::string_view table,
                                                     std::string_view prefix) = 0;
  virtual CommandResult ListChain(std::string_view table, std::string_view chain) = 0;
  virtual Status RenameChain(std::string_view table, std::string_view old_name,
                             std::string_view new_name) = 0;
};

class IPTBL : public IPTBLer {
 public:
  explicit IPTBL(std::string program = "iptables") : iptables(std::move(program)) {}

  Status CheckChain(std::string_view table, std::string_view chain) override;
  Status CreateChain(std::string_view table, std::string_view chain) override;
  Status DeleteChain(std::string_view table, std::string_view chain) override;
  CommandResult Do(std::vector<std::string> args) override;
  Status FlushChain(std::string_view table, std::string_view chain) override;
  Result<std::vector<std::string>> GetChains(std::string_view table,
                                             std::string_view prefix) override;
  CommandResult ListChain(std::string_view table, std::string_view chain) override;
  Status RenameChain(std::string_view table, std::string_view old_name,
                     std::string_view new_name) override;

  const std::string iptables;  // found through PATH
};

// The instance every part of the agent uses.
IPTBL& DefaultIPTBL();

// ListChain of the default instance.
CommandResult ListChain(std::string_view table, std::string_view chain);

}  // namespace tollgate::netfilter
