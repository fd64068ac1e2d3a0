// Signing requests that wait for Stavik's answer, with the private keys they were made with.
// Request IDs are one decimal counter shared by client and server requests; at most one
// request of each kind per container is pending.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace tollgate::model {

// What the controller link needs of the signing-request table: whether requests may go out now.
class CSRManager {
 public:
  virtual ~CSRManager() = default;
  virtual bool Ready() const = 0;
  virtual void SetReady(bool ready) = 0;
};

struct ClientCSRInfo {
  std::string container_id;
  std::string csr;
  std::string key;
};

struct ServerCSRInfo {
  std::string container_id;
  std::string service_id;
  std::string service_name;
  std::string csr;
  std::string key;
};

// Parallel lists over the pending requests of one kind, in no defined order.
struct PendingCSRs {
  std::vector<std::string> request_ids;
  std::vector<std::string> container_ids;
  std::vector<std::string> csrs;
};

class CSRMap : public CSRManager {
 public:
  CSRMap() { Initialize(); }

  // Forgets every pending request, restarts the IDs at "0" and clears the ready flag.
  CSRMap& Initialize();

  bool Ready() const override;
  void SetReady(bool ready) override;

  // Both return the new request ID; an empty argument gives "invalid arg".
  base::Result<std::string> AddClientCSR(const std::string& container_id, const std::string& csr,
                                         const std::string& key);
  base::Result<std::string> AddServerCSR(const std::string& container_id,
                                         const std::string& service_id,
                                         const std::string& service_name, const std::string& csr,
                                         const std::string& key);

  base::Result<ClientCSRInfo> ClientInfo(const std::string& request_id) const;
  base::Result<ServerCSRInfo> ServerInfo(const std::string& request_id) const;

  void ClientDel(const std::string& request_id);
  void ServerDel(const std::string& request_id);
  void ClientDelByContainerID(const std::string& container_id);

  PendingCSRs AllClientInfo() const;
  PendingCSRs AllServerInfo() const;

 private:
  struct Entry {
    std::string container_id;
    std::string csr;
    std::string priv;
    std::string service_id;
    std::string service_name;
  };
  using Table = std::unordered_map<std::string, Entry>;

  std::string storeLocked(Table& table, Entry entry);
  static PendingCSRs listLocked(const Table& table);

  mutable std::shared_mutex mu_;
  Table server_data_;
  Table client_data_;
  uint64_t rid_counter_ = 0;
  bool ready_ = false;
};

}  // namespace tollgate::model
