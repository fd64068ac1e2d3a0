#include "stavik/cert_requests.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include "base/bounded_file.h"
#include "base/keypair.h"
#include "base/log.h"

namespace tollgate::stavik {

namespace log = base::log;
namespace asio = base::asio;

std::string ReadHostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

CertRequests::CertRequests(model::CSRMap& csrs, model::CertMap& certs,
                           model::ClientCertProxy& proxy, SendCASignInfoFn send,
                           std::function<std::string()> hostname)
    : csrs_(csrs),
      certs_(certs),
      proxy_(proxy),
      send_(std::move(send)),
      hostname_(std::move(hostname)) {}

base::Task<base::Status> CertRequests::sendClientCSR(std::string container_id,
                                                     const model::ContainerEventsInfo* container,
                                                     std::vector<std::string> roles,
                                                     std::vector<int64_t> versions) {
  if (!container) co_return base::Failf("container {} is unknown", container_id);

  // The proxy may be slow to take control messages; the request must not wait for it.
  {
    model::ContainerEventsInfo copy = *container;
    std::vector<std::string> names = roles;
    model::ClientCertProxy* proxy = &proxy_;
    auto ex = co_await asio::this_coro::executor;
    base::Spawn(ex, "client roles to proxy",
                [proxy, copy = std::move(copy), names = std::move(names)]() -> base::Task<void> {
                  co_await proxy->SendClientRoles(copy, names);
                });
  }

  if (roles.size() == 1 && roles[0] == "insecure") co_return base::Status{};
  if (roles.size() != versions.size()) {
    log::Error("count mismatch: {} role names and {} role versions", roles.size(), versions.size());
    co_return base::Status{};
  }

  std::vector<std::string> units{container->ContainerName};
  if (std::string host = hostname_ ? hostname_() : std::string(); !host.empty()) {
    units.push_back(std::move(host));
  }
  std::vector<std::string> dns_names;
  dns_names.reserve(roles.size());
  for (size_t i = 0; i < roles.size(); ++i) {
    dns_names.push_back(fmt::format("{}.{}", versions[i], roles[i]));
  }
  auto made = base::keypair::Client(container_id, units, dns_names);
  if (!made) co_return base::Fail(made.error());
  auto rid = csrs_.AddClientCSR(container_id, made->csr, made->key);
  if (!rid) co_return base::Fail(rid.error());

  log::Info("CCTRL sending client CSR {} for container ID={}, roles={}", *rid, container_id,
            fmt::join(dns_names, " "));
  auto req = std::make_shared<model::CASignInfo>();
  req->ID = *rid;
  req->ReqPEM = made->csr;
  if (send_) co_await send_(std::move(req));
  co_return base::Status{};
}

base::Task<base::Status> CertRequests::sendServerCSR(std::string container_id,
                                                     std::string service_id,
                                                     std::string service_name, std::string csr,
                                                     std::string key) {
  auto rid = csrs_.AddServerCSR(container_id, service_id, service_name, csr, key);
  if (!rid) co_return base::Fail(rid.error());
  log::Info("CCTRL sending server CSR {} for container ID={}, service ID={}, service name={}", *rid,
            container_id, service_id, service_name);
  auto req = std::make_shared<model::CASignInfo>();
  req->ID = *rid;
  req->ReqPEM = csr;
  if (send_) co_await send_(std::move(req));
  co_return base::Status{};
}

std::optional<std::pair<std::string, std::string>> CertRequests::customCert(
    const std::string& service_id, const std::string& service_name) const {
  if (!services_) return std::nullopt;
  auto svc = services_->Get(service_id);
  if (!svc || !svc->SvcInfo || !svc->SvcInfo->Spec.CertSettings.CustomTLSCert.Enabled) {
    return std::nullopt;
  }
  const auto& custom = svc->SvcInfo->Spec.CertSettings.CustomTLSCert;
  if (custom.CertFile.empty() || custom.KeyFile.empty()) {
    log::Error("CCTRL custom TLS cert is enabled for service ID={} but cert or key file is not "
               "specified",
               service_id);
    return std::nullopt;
  }
  log::Info("CCTRL reading custom cert/key from file system: serviceID {} serviceName {} cert {} "
            "key {}",
            service_id, service_name, custom.CertFile, custom.KeyFile);
  auto cert = base::ReadBoundedRegularFile(custom.CertFile, kMaxCustomPEMBytes);
  auto key = base::ReadBoundedRegularFile(custom.KeyFile, kMaxCustomPEMBytes);
  if (!cert) {
    log::Error("CCTRL failed to read custom cert PEM: {}", cert.error().message());
  } else if (cert->empty()) {
    log::Error("CCTRL read empty custom cert PEM");
  }
  if (!key) {
    log::Error("CCTRL failed to read custom key PEM: {}", key.error().message());
  } else if (key->empty()) {
    log::Error("CCTRL read empty custom key");
  }
  if (!cert || !key || cert->empty() || key->empty()) return std::nullopt;
  log::Info("CCTRL Read Custom cert/key: serviceID {} serviceName {} cert {} key {}", service_id,
            service_name, custom.CertFile, custom.KeyFile);
  return std::pair{std::move(*cert), std::move(*key)};
}

base::Task<void> CertRequests::ReceiveCert(std::shared_ptr<const model::CASignInfo> answer) {
  if (!answer) co_return;
  const std::string& id = answer->ID;
  // An answer without a certificate would install an empty one; the request stays pending so
  // that a later answer (or the rotation) can still complete it.
  if (answer->CertPEM.empty()) {
    log::Error("received empty cert for CSR {}", id);
    co_return;
  }
  if (auto client = csrs_.ClientInfo(id)) {
    certs_.AddClientContainer(client->container_id, answer->CertPEM, client->key);
    csrs_.ClientDel(id);
    log::Info("CCTRL received client cert for CSR {}, container ID={}", id, client->container_id);
    co_await proxy_.CertInstalled(client->container_id, false);
    co_return;
  }
  if (auto server = csrs_.ServerInfo(id)) {
    std::string cert = answer->CertPEM;
    std::string key = server->key;
    if (auto custom = customCert(server->service_id, server->service_name)) {
      cert = std::move(custom->first);
      key = std::move(custom->second);
    }
    certs_.AddServerContainer(server->container_id, cert, key, server->service_id,
                              server->service_name);
    csrs_.ServerDel(id);
    log::Info("CCTRL received server cert for CSR {}, container ID={}, service ID={}", id,
              server->container_id, server->service_id);
    co_await proxy_.CertInstalled(server->container_id, true);
    co_return;
  }
  log::Error("received cert for unknown CSR {}", id);
}

}  // namespace tollgate::stavik
