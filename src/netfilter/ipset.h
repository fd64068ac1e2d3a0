// The ipset command layer. Commands are killed after five seconds unless the caller asks for a
// shorter limit; "-exist" makes creating, adding and deleting idempotent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "netfilter/command.h"

namespace tollgate::netfilter {

class Manager {
 public:
  virtual ~Manager() = default;

  virtual CommandResult Add(std::string_view set, std::string_view entry) = 0;
  virtual CommandResult Create(std::string_view name, std::string_view set_type,
                               std::vector<std::string> options = {}) = 0;
  virtual CommandResult Del(std::string_view set, std::string_view entry) = 0;
  virtual CommandResult DelTimeout(std::chrono::milliseconds timeout, std::string_view set,
                                   std::string_view entry) = 0;
  virtual CommandResult Destroy(std::string_view name) = 0;
  virtual CommandResult Do(std::vector<std::string> args) = 0;
  virtual CommandResult DoTimeout(std::chrono::milliseconds timeout,
                                  std::vector<std::string> args) = 0;
  virtual CommandResult Flush(std::string_view name) = 0;
  // Set names starting with prefix, in the order ipset lists them.
  virtual Result<std::vector<std::string>> GetSetsByPrefix(std::string_view prefix) = 0;
  virtual CommandResult Rename(std::string_view from, std::string_view to) = 0;
  virtual CommandResult Swap(std::string_view first, std::string_view second) = 0;
};

class ipsetMgr : public Manager {
 public:
  CommandResult Add(std::string_view set, std::string_view entry) override;
  CommandResult Create(std::string_view name, std::string_view set_type,
                       std::vector<std::string> options = {}) override;
  CommandResult Del(std::string_view set, std::string_view entry) override;
  CommandResult DelTimeout(std::chrono::milliseconds timeout, std::string_view set,
                           std::string_view entry) override;
  CommandResult Destroy(std::string_view name) override;
  CommandResult Do(std::vector<std::string> args) override;
  CommandResult DoTimeout(std::chrono::milliseconds timeout,
                          std::vector<std::string> args) override;
  CommandResult Flush(std::string_view name) override;
  Result<std::vector<std::string>> GetSetsByPrefix(std::string_view prefix) override;
  CommandResult Rename(std::string_view from, std::string_view to) override;
  CommandResult Swap(std::string_view first, std::string_view second) override;
};

// The instance every part of the agent uses.
Manager& DefaultManager();

// "ip:port" (IPv6 in brackets) to the set element "ip,port"; empty when the text does not split.
std::string IPPortToEntry(std::string_view address);

}  // namespace tollgate::netfilter
