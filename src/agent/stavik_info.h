// Where Stavik is: the configured address, the addresses it resolved to and its port. Filled by
// start-up; later only the link replaces the resolved addresses.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

namespace tollgate::agent {

class StavikInfo {
 public:
  std::string Addr() const;
  void SetAddr(std::string addr);
  // A copy: callers may keep and change it.
  std::vector<std::string> ResolvedIP() const;
  void SetResolvedIP(std::vector<std::string> ips);
  uint64_t Port() const;
  void SetPort(uint64_t port);

 private:
  mutable std::shared_mutex mu_;
  std::string addr_;
  std::vector<std::string> resolved_ip_;
  uint64_t port_ = 0;
};

}  // namespace tollgate::agent
