// The link registry and the links' TLS details as the controller link sees them; the topology
// subsystem keeps both.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "model/messages.h"

namespace tollgate::model {

// The link registry.
class LinkManager {
 public:
  virtual ~LinkManager() = default;
  virtual bool Exists(uint64_t link_id) const = 0;
  // True for the agent's own links that must stay silent (not its link to Stavik).
  virtual bool FilteredTollgateLink(const LinksInfo& link) const = 0;
  virtual std::vector<std::shared_ptr<LinksInfo>> GetAll() const = 0;
  // Guards the fields of every link record; taken after the registry's own lock.
  virtual std::shared_mutex& LinkMutex() const = 0;
  virtual void Silence(const std::vector<std::string>& link_ids) = 0;
  virtual std::vector<std::shared_ptr<LinksInfo>> UnSilence(
      const std::vector<std::string>& container_ids) = 0;
  virtual void UnSilenceAll() = 0;
};

// The links' TLS details.
class CertManager {
 public:
  virtual ~CertManager() = default;
  virtual std::vector<std::shared_ptr<TLSInfo>> GetAll() const = 0;
};

}  // namespace tollgate::model
