#include "model/certmap.h"

#include <mutex>

#include "base/keypair.h"

namespace tollgate::model {

using base::Fail;
using base::Result;

CertMap::TimePoint CertMap::issueTime(const std::string& cert) const {
  if (auto not_before = base::keypair::CertNotBefore(cert)) return *not_before;
  return now_();
}

void CertMap::AddClientContainer(const std::string& container_id, const std::string& cert,
                                 const std::string& key) {
  TimePoint issued = issueTime(cert);  // parsed outside the lock
  std::unique_lock lock(mu_);
  client_issue_[container_id] = issued;
  client_cert_[container_id] = cert;
  client_key_[container_id] = key;
}

void CertMap::AddServerContainer(const std::string& container_id, const std::string& cert,
                                 const std::string& key, const std::string& service_id,
                                 const std::string& service_name) {
  TimePoint issued = issueTime(cert);
  std::unique_lock lock(mu_);
  server_issue_[container_id] = issued;
  server_cert_[container_id] = cert;
  server_key_[container_id] = key;
  service_id_[container_id] = service_id;
  service_name_[container_id] = service_name;
}

Result<ClientCertInfo> CertMap::ClientInfo(const std::string& container_id) const {
  std::shared_lock lock(mu_);
  auto cert = client_cert_.find(container_id);
  if (cert == client_cert_.end()) return Fail("cert not found in cert map");
  auto key = client_key_.find(container_id);
  if (key == client_key_.end()) return Fail("key not found in cert map");
  return ClientCertInfo{cert->second, key->second};
}

Result<ServerCertInfo> CertMap::ServerInfo(const std::string& container_id) const {
  std::shared_lock lock(mu_);
  auto cert = server_cert_.find(container_id);
  if (cert == server_cert_.end()) return Fail("cert not found in cert map");
  auto key = server_key_.find(container_id);
  if (key == server_key_.end()) return Fail("key not found in cert map");
  auto sid = service_id_.find(container_id);
  if (sid == service_id_.end()) return Fail("serviceID not found in cert map");
  auto sname = service_name_.find(container_id);
  if (sname == service_name_.end()) return Fail("serviceName not found in cert map");
  return ServerCertInfo{cert->second, key->second, sid->second, sname->second};
}

void CertMap::AddIP(const std::string& container_id, const std::string& address) {
  std::unique_lock lock(mu_);
  addresses_[container_id].push_back(address);
}

void CertMap::DelClientContainer(const std::string& container_id) {
  std::unique_lock lock(mu_);
  client_cert_.erase(container_id);
  client_key_.erase(container_id);
  client_issue_.erase(container_id);
  addresses_.erase(container_id);
}

void CertMap::DelServerContainer(const std::string& container_id) {
  std::unique_lock lock(mu_);
  server_cert_.erase(container_id);
  server_key_.erase(container_id);
  server_issue_.erase(container_id);
  service_id_.erase(container_id);
  service_name_.erase(container_id);
}

void CertMap::DelContainer(const std::string& container_id) {
  std::unique_lock lock(mu_);
  client_issue_.erase(container_id);
  server_issue_.erase(container_id);
  client_cert_.erase(container_id);
  server_cert_.erase(container_id);
  client_key_.erase(container_id);
  server_key_.erase(container_id);
  addresses_.erase(container_id);
  service_id_.erase(container_id);
  service_name_.erase(container_id);
}

void CertMap::DelAllCerts() {
  std::unique_lock lock(mu_);
  client_cert_.clear();
  server_cert_.clear();
  client_key_.clear();
  server_key_.clear();
  client_issue_.clear();
  server_issue_.clear();
}

std::vector<std::string> CertMap::olderThan(const ByContainer<TimePoint>& times,
                                            std::chrono::nanoseconds min_age) const {
  TimePoint now = now_();
  std::vector<std::string> out;
  for (const auto& [id, issued] : times) {
    if (now - issued >= min_age) out.push_back(id);
  }
  return out;
}

std::vector<std::string> CertMap::AllClients(std::chrono::nanoseconds min_age) const {
  std::shared_lock lock(mu_);
  return olderThan(client_issue_, min_age);
}

std::vector<std::string> CertMap::AllServers(std::chrono::nanoseconds min_age) const {
  std::shared_lock lock(mu_);
  return olderThan(server_issue_, min_age);
}

CertMapDump CertMap::DumpInfo() const {
  std::shared_lock lock(mu_);
  CertMapDump out;
  for (const auto& [id, cert] : client_cert_) out.clients.push_back(id);
  for (const auto& [id, cert] : server_cert_) out.servers.push_back(id);
  out.addresses.insert(addresses_.begin(), addresses_.end());
  return out;
}

}  // namespace tollgate::model
