// Files the connections the access proxy terminated with TLS as links and reports what is new:
// the link when it is first filed, its TLS details when they are new or changed.
#pragma once

#include <functional>
#include <string>

#include "base/task.h"
#include "topology/container_map.h"
#include "topology/link_map.h"

namespace tollgate::topology {

// Where new links and TLS details go (the Stavik link's SendLinksInfo and SendTLSInfo).
struct LinkReports {
  std::function<base::Task<void>(LinkPtr)> links_info;
  std::function<void(TLSPtr)> tls_info;
  // Attaches to the serving container the registered service whose backend is the address
  // the container was reached at (CheckRegisteredService); asked once per new link.
  std::function<base::Task<void>(ContainerPtr, std::string ip, uint16_t port)>
      check_registered_service{};
};

// One terminated connection as the proxy describes it.
struct TerminatedConn {
  // "src:port/dst:port", the destination being the address the client connected to.
  std::string tuple;
  uint16_t tls_version = 0;
  uint16_t cipher_suite = 0;
  const X509* client_cert = nullptr;
  const X509* server_cert = nullptr;
  std::string client_cn;  // with the client prefix removed
  std::string client_name;
  std::string server_container_id;
};

class LinkFiler {
 public:
  LinkFiler(NamespaceContainerMap& containers, LinkMap& links, LinkCertMap& certs,
            LinkReports reports)
      : containers_(containers), links_(links), certs_(certs), reports_(std::move(reports)) {}

  // Once the connection to the backend is up.
  base::Task<void> RecordConn(TerminatedConn conn);
  // When the connection ends (or its backend record is dropped).
  void DeleteConn(const std::string& tuple);

 private:
  NamespaceContainerMap& containers_;
  LinkMap& links_;
  LinkCertMap& certs_;
  LinkReports reports_;
};

}  // namespace tollgate::topology
