/*
 * Holds links, container records and TLS records in memory, each table behind its own
 * reader-writer lock. Getters return a copy of the list made under the lock, so callers can walk
 * it unlocked, but its pointers still lead to the shared records. Silencing is kept as a separate
 * set of link IDs that GetAll subtracts, so a link keeps its place in the table while hidden. The
 * message handlers count and log what arrives; only the end of a transaction goes further, onto
 * the status queue.
 */
#include "stavik/waiting_managers.h"

#include <charconv>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"

namespace tollgate::stavik {

namespace log = base::log;

WaitingGenManager::WaitingGenManager(std::string config_dir, std::string stavik_addr)
    : config_dir_(std::move(config_dir)), addr_(std::move(stavik_addr)) {
  auto colon = addr_.rfind(':');
  if (colon != std::string::npos) {
    std::from_chars(addr_.data() + colon + 1, addr_.data() + addr_.size(), port_);
    resolved_.push_back(addr_.substr(0, colon));
  }
}

base::Status WaitingGenManager::AddException(const std::string&) { return {}; }
base::Status WaitingGenManager::DeleteAllExceptions() { return {}; }

base::Task<void> WaitingGenManager::HandleContainerMDs(
    std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) {
  ++container_mds;
  log::Info("container metadata ({} records) waits for the container-metadata handler", mds.size());
  co_return;
}

base::Task<void> WaitingGenManager::HandleSecurityMessageInfo(
    std::shared_ptr<model::SecurityMessageInfo> msg, StatusQueue& status) {
  ++security_messages;
  log::Info("security message {} waits for the security-message dispatcher",
            msg ? model::String(msg->MsgType) : std::string("<nil>"));
  // Only the end of a transaction is told to the main loop, as the dispatcher will.
  if (msg && msg->MsgType == model::SecurityMessageType::TRANSACTION_TYPE && msg->Message) {
    model::SecurityTransactionInfo t;
    // The status goes out only when the text parses and the type is exactly "END"; other
    // transaction messages are just counted and logged.
    if (base::json::Unmarshal(msg->Message->text, t) && t.TransactionType == "END") {
      co_await status.Send("SecurityEndTransaction");
    }
  }
}

base::Task<void> WaitingGenManager::ReceiveCert(std::shared_ptr<model::CASignInfo> answer) {
  ++certs;
  log::Info("signed certificate for request {} waits for the certificate handler",
            answer ? answer->ID : std::string("<nil>"));
  co_return;
}

base::Task<void> WaitingGenManager::SetAllPoliciesToPermissive() {
  ++permissive;
  log::Info("switch to permissive policies waits for the policy attachment table");
  co_return;
}

// Replaces the whole list, including the host the constructor put there; the address and port stay
// as they were.
void WaitingGenManager::SetStavikIP(std::vector<std::string> ips) {
  std::unique_lock lock(mu_);
  resolved_ = std::move(ips);
}
std::string WaitingGenManager::StavikAddr() const {
  std::shared_lock lock(mu_);
  return addr_;
}
std::vector<std::string> WaitingGenManager::StavikIP() const {
  std::shared_lock lock(mu_);
  return resolved_;
}
uint64_t WaitingGenManager::StavikPort() const {
  std::shared_lock lock(mu_);
  return port_;
}

void WaitingLinkManager::Add(std::shared_ptr<model::LinksInfo> link) {
  std::unique_lock lock(mu_);
  links_.push_back(std::move(link));
}

// Link IDs are stored as hexadecimal text, so the stored "1f" answers for link_id 31. An ID that
// does not begin with a hex digit or overflows 64 bits is passed over. Silenced links count as
// existing.
bool WaitingLinkManager::Exists(uint64_t link_id) const {
  std::shared_lock lock(mu_);
  for (const auto& l : links_) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(l->LinkID.data(), l->LinkID.data() + l->LinkID.size(), n, 16);
    if (ec == std::errc() && n == link_id) return true;
  }
  return false;
}

bool WaitingLinkManager::FilteredTollgateLink(const model::LinksInfo&) const { return false; }

std::vector<std::shared_ptr<model::LinksInfo>> WaitingLinkManager::GetAll() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<model::LinksInfo>> out;
  for (const auto& l : links_) {
    if (!silenced_.contains(l->LinkID)) out.push_back(l);
  }
  return out;
}

// An ID need not be in the table yet: a link added later under a silenced ID is hidden from the
// start.
void WaitingLinkManager::Silence(const std::vector<std::string>& link_ids) {
  std::unique_lock lock(mu_);
  for (const auto& id : link_ids) {
    silenced_.insert(id);
    log::Info("silenced link {}", id);
  }
}

// Releases the silenced links whose destination is one of the given containers and returns just
// those. An empty container list releases nothing, and a silenced ID without a link in the table
// stays silenced.
std::vector<std::shared_ptr<model::LinksInfo>> WaitingLinkManager::UnSilence(
    const std::vector<std::string>& container_ids) {
  std::unique_lock lock(mu_);
  std::vector<std::shared_ptr<model::LinksInfo>> out;
  for (const auto& l : links_) {
    if (!silenced_.contains(l->LinkID)) continue;
    std::string dest;
    {
      // The link mutex guards the record's fields, while mu_ guards the table. It is taken inside
      // mu_ and held just long enough to copy DestID, so a caller already holding LinkMutex() must
      // not call this method.
      std::shared_lock link_lock(link_mu_);
      dest = l->DestID;
    }
    if (std::find(container_ids.begin(), container_ids.end(), dest) == container_ids.end()) {
      continue;
    }
    silenced_.erase(l->LinkID);
    out.push_back(l);
  }
  return out;
}

// Unlike UnSilence this does not return the released links; they show up again in GetAll.
void WaitingLinkManager::UnSilenceAll() {
  std::unique_lock lock(mu_);
  silenced_.clear();
}

bool WaitingLinkManager::Silenced(const std::string& link_id) const {
  std::shared_lock lock(mu_);
  return silenced_.contains(link_id);
}

void WaitingContainerManager::Add(std::shared_ptr<model::ContainerEventsInfo> record) {
  std::unique_lock lock(mu_);
  records_.push_back(std::move(record));
}

std::vector<std::shared_ptr<model::ContainerEventsInfo>> WaitingContainerManager::AllContainers()
    const {
  std::shared_lock lock(mu_);
  return records_;
}

// Prefers the filed record with the same ContainerID over the caller's own, so the copy reflects
// what the directory holds. An unfiled record is copied as passed in.
base::Result<std::shared_ptr<model::ContainerEventsInfo>> WaitingContainerManager::CopyContainer(
    const std::shared_ptr<model::ContainerEventsInfo>& record) const {
  if (!record) return base::Fail("nil container");
  std::shared_lock lock(mu_);
  for (const auto& r : records_) {
    if (r->ContainerID == record->ContainerID) {
      return std::make_shared<model::ContainerEventsInfo>(*r);
    }
  }
  return std::make_shared<model::ContainerEventsInfo>(*record);
}

void WaitingCertManager::Add(std::shared_ptr<model::TLSInfo> info) {
  std::unique_lock lock(mu_);
  infos_.push_back(std::move(info));
}

std::vector<std::shared_ptr<model::TLSInfo>> WaitingCertManager::GetAll() const {
  std::shared_lock lock(mu_);
  return infos_;
}

}  // namespace tollgate::stavik
