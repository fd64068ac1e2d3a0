// Certificates and keys Stavik issued for local containers, per container ID: a client part
// (made for the container's roles), a server part (for the registered service it serves) and
// the container's addresses.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace tollgate::model {

struct ClientCertInfo {
  std::string cert;
  std::string key;
};

struct ServerCertInfo {
  std::string cert;
  std::string key;
  std::string service_id;
  std::string service_name;
};

struct CertMapDump {
  std::vector<std::string> clients;  // containers holding a client certificate
  std::vector<std::string> servers;  // containers holding a server certificate
  std::map<std::string, std::vector<std::string>> addresses;
};

class CertMap {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The clock stamps certificates whose NotBefore cannot be read and measures their age.
  explicit CertMap(Clock now = std::chrono::system_clock::now) : now_(std::move(now)) {}

  void AddClientContainer(const std::string& container_id, const std::string& cert,
                          const std::string& key);
  void AddServerContainer(const std::string& container_id, const std::string& cert,
                          const std::string& key, const std::string& service_id,
                          const std::string& service_name);

  base::Result<ClientCertInfo> ClientInfo(const std::string& container_id) const;
  base::Result<ServerCertInfo> ServerInfo(const std::string& container_id) const;

  void AddIP(const std::string& container_id, const std::string& address);

  void DelClientContainer(const std::string& container_id);
  void DelServerContainer(const std::string& container_id);
  void DelContainer(const std::string& container_id);
  // Drops every certificate and key; addresses and service names stay.
  void DelAllCerts();

  // Containers whose certificate of that kind was issued at least min_age ago.
  std::vector<std::string> AllClients(std::chrono::nanoseconds min_age) const;
  std::vector<std::string> AllServers(std::chrono::nanoseconds min_age) const;

  CertMapDump DumpInfo() const;

 private:
  using TimePoint = std::chrono::system_clock::time_point;
  template <class V>
  using ByContainer = std::unordered_map<std::string, V>;

  TimePoint issueTime(const std::string& cert) const;
  std::vector<std::string> olderThan(const ByContainer<TimePoint>& times,
                                     std::chrono::nanoseconds min_age) const;

  Clock now_;
  mutable std::shared_mutex mu_;
  ByContainer<TimePoint> client_issue_;
  ByContainer<TimePoint> server_issue_;
  ByContainer<std::string> client_cert_;
  ByContainer<std::string> server_cert_;
  ByContainer<std::string> client_key_;
  ByContainer<std::string> server_key_;
  ByContainer<std::vector<std::string>> addresses_;
  ByContainer<std::string> service_id_;
  ByContainer<std::string> service_name_;
};

}  // namespace tollgate::model
