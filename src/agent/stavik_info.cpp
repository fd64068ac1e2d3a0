/*
 * Keeps three fields behind one shared mutex: getters copy under a shared lock and setters replace
 * one field under an exclusive lock, so readers of two fields may see an update between their
 * calls.
 */
#include "agent/stavik_info.h"

#include <mutex>

namespace tollgate::agent {

std::string StavikInfo::Addr() const {
  std::shared_lock lock(mu_);
  return addr_;
}

void StavikInfo::SetAddr(std::string addr) {
  std::unique_lock lock(mu_);
  addr_ = std::move(addr);
}

std::vector<std::string> StavikInfo::ResolvedIP() const {
  std::shared_lock lock(mu_);
  return resolved_ip_;
}

void StavikInfo::SetResolvedIP(std::vector<std::string> ips) {
  std::unique_lock lock(mu_);
  resolved_ip_ = std::move(ips);
}

uint64_t StavikInfo::Port() const {
  std::shared_lock lock(mu_);
  return port_;
}

void StavikInfo::SetPort(uint64_t port) {
  std::unique_lock lock(mu_);
  port_ = port;
}

}  // namespace tollgate::agent
