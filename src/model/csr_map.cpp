/*
 * Holds pending signing requests in two hash tables, client and server, that share one mutex, one
 * ID counter and a ready flag. An add checks its arguments, takes the exclusive lock and goes
 * through storeLocked, which drops the container's older request of that kind. Lookups and
 * listings copy entries out under a shared lock, so their results outlive later deletions. The
 * ready flag is merely stored and reported here; adds and lookups do not consult it.
 */
#include "model/csr_map.h"

#include <mutex>

namespace tollgate::model {

using base::Fail;
using base::Result;

// Because the counter restarts, an ID handed out before this call can later name a different
// request, so callers must drop the IDs they hold.
CSRMap& CSRMap::Initialize() {
  std::unique_lock lock(mu_);
  server_data_.clear();
  client_data_.clear();
  rid_counter_ = 0;
  ready_ = false;
  return *this;
}

bool CSRMap::Ready() const {
  std::shared_lock lock(mu_);
  return ready_;
}

void CSRMap::SetReady(bool ready) {
  std::unique_lock lock(mu_);
  ready_ = ready;
}

std::string CSRMap::storeLocked(Table& table, Entry entry) {
  // The caller holds mu_ exclusively. The older entry goes before the new one is added, since the
  // new one has the same container and would be erased too. With client "0" and server "1" pending
  // for c1, another client request erases "0" and returns "2".
  std::erase_if(table,
                [&](const auto& kv) { return kv.second.container_id == entry.container_id; });
  std::string rid = std::to_string(rid_counter_++);
  table.emplace(rid, std::move(entry));
  return rid;
}

Result<std::string> CSRMap::AddClientCSR(const std::string& container_id, const std::string& csr,
                                         const std::string& key) {
  // Checked before the counter is touched, so a refused call uses up no ID.
  if (container_id.empty() || csr.empty() || key.empty()) return Fail("invalid arg");
  std::unique_lock lock(mu_);
  return storeLocked(client_data_, Entry{container_id, csr, key, "", ""});
}

Result<std::string> CSRMap::AddServerCSR(const std::string& container_id,
                                         const std::string& service_id,
                                         const std::string& service_name, const std::string& csr,
                                         const std::string& key) {
  if (container_id.empty() || service_id.empty() || service_name.empty() || csr.empty() ||
      key.empty()) {
    return Fail("invalid arg");
  }
  std::unique_lock lock(mu_);
  return storeLocked(server_data_, Entry{container_id, csr, key, service_id, service_name});
}

Result<ClientCSRInfo> CSRMap::ClientInfo(const std::string& request_id) const {
  std::shared_lock lock(mu_);
  auto it = client_data_.find(request_id);
  if (it == client_data_.end()) return Fail("CSR rid not found in client map");
  const Entry& e = it->second;
  return ClientCSRInfo{e.container_id, e.csr, e.priv};
}

Result<ServerCSRInfo> CSRMap::ServerInfo(const std::string& request_id) const {
  std::shared_lock lock(mu_);
  auto it = server_data_.find(request_id);
  if (it == server_data_.end()) return Fail("CSR rid not found in server map");
  const Entry& e = it->second;
  return ServerCSRInfo{e.container_id, e.service_id, e.service_name, e.csr, e.priv};
}

void CSRMap::ClientDel(const std::string& request_id) {
  std::unique_lock lock(mu_);
  client_data_.erase(request_id);
}

void CSRMap::ServerDel(const std::string& request_id) {
  std::unique_lock lock(mu_);
  server_data_.erase(request_id);
}

void CSRMap::ClientDelByContainerID(const std::string& container_id) {
  std::unique_lock lock(mu_);
  std::erase_if(client_data_,
                [&](const auto& kv) { return kv.second.container_id == container_id; });
}

// The caller holds mu_. One pass fills the three lists, so index i names the same request in each.
PendingCSRs CSRMap::listLocked(const Table& table) {
  PendingCSRs out;
  for (const auto& [rid, e] : table) {
    out.request_ids.push_back(rid);
    out.container_ids.push_back(e.container_id);
    out.csrs.push_back(e.csr);
  }
  return out;
}

PendingCSRs CSRMap::AllClientInfo() const {
  std::shared_lock lock(mu_);
  return listLocked(client_data_);
}

PendingCSRs CSRMap::AllServerInfo() const {
  std::shared_lock lock(mu_);
  return listLocked(server_data_);
}

}  // namespace tollgate::model
