/*
 * Takes in a CA certificate and brings the agent's certificates in line with it. A null pointer or
 * an empty PEM ends the work early. Otherwise the proxy gets the CA and the cluster name is
 * stored, and then the PEM is compared with the one held. An equal PEM only releases what was
 * waiting, and only if the CSR map was not ready. A different PEM is stored, certificates and
 * pending requests are dropped, and the containers are assigned again so that new requests follow.
 */
#include "stavik/ca_cert.h"

#include "base/blocking.h"
#include "base/log.h"

namespace tollgate::stavik {

namespace log = base::log;

base::Task<void> makeSendCASignInfo(CertServices& services, const std::string& request_id,
                                    const std::string& container_id, const std::string& csr,
                                    const std::string& kind) {
  log::Info("CCTRL sending {} CSR {} for container ID={}", kind, request_id, container_id);
  auto request = std::make_shared<model::CASignInfo>();
  request->ID = request_id;
  request->ReqPEM = csr;
  co_await services.SendCASignInfo(request);
}

namespace {

base::Task<void> sendPending(CertServices& services, const model::PendingCSRs& pending,
                             const std::string& kind) {
  // The three lists run in parallel: entry i of each belongs to the same request, so they must be
  // equally long.
  for (size_t i = 0; i < pending.request_ids.size(); ++i) {
    co_await makeSendCASignInfo(services, pending.request_ids[i], pending.container_ids[i],
                                pending.csrs[i], kind);
  }
}

}  // namespace

base::Task<void> processCACertInfo(std::shared_ptr<const model::CACertInfo> ca,
                                   CertServices& services, model::CSRMap& csrs,
                                   model::CertMap& certs) {
  if (!ca) co_return;
  log::Info("CCTRL received CA cert");
  if (ca->CACertPEM.empty()) co_return;

  co_await services.SendProxyCACert(ca);
  services.SetClusterName(ca->ClusterName);

  if (ca->CACertPEM == services.CACertPEM()) {
    log::Info("CCTRL new CA cert is the same as the old CA cert");
    if (csrs.Ready()) co_return;
    // Must come before the sends, because SendCASignInfo queues a message only while the map is
    // ready.
    csrs.SetReady(true);
    log::Info("CCTRL sending to Stavik all pending CSRs that were waiting for CA cert to arrive");
    // Both lists are copied before the first await, so a request filed while a send is suspended
    // is not sent a second time from here.
    const model::PendingCSRs clients = csrs.AllClientInfo();
    const model::PendingCSRs servers = csrs.AllServerInfo();
    const std::string client_kind = "client";
    const std::string server_kind = "server";
    co_await sendPending(services, clients, client_kind);
    co_await sendPending(services, servers, server_kind);
    const auto containers = services.AllContainers();
    for (const auto& container : containers) {
      co_await services.AssignService(container, true);
    }
    co_return;
  }

  log::Info("CCTRL new CA cert is different from the old CA cert");
  services.SetCACertPEM(ca->CACertPEM);
  log::Info("CCTRL discarding all certs");
  co_await services.SendProxyDeleteAllCerts();
  certs.DelAllCerts();
  // Old requests go before the map is marked ready; the assignments below file their requests into
  // the emptied map.
  csrs.Initialize().SetReady(true);

  // May refresh the host's addresses (metadata requests): off the io threads.
  auto unidentified =
      co_await base::Blocking([&services] { return services.NewUnidentifiedContainer(); });
  // A failure here is logged and the remaining containers are still handled; a null result without
  // an error is skipped silently.
  if (!unidentified) {
    log::Error("failed to create Unidentified client container: {}", unidentified.error());
  } else if (*unidentified) {
    co_await services.AssignRoles(*unidentified, false);
  }

  // Listed only now, so that a container created just above is part of the loop.
  const auto containers = services.AllContainers();
  for (const auto& container : containers) {
    if (!container) continue;
    log::Info("CCTRL new CA cert: examining container ID={}, container name={}",
              container->ContainerID, container->ContainerName);
    services.DelContainerMDs(container->ContainerID);
    co_await services.AssignServiceAndRoles(container);
  }
}

}  // namespace tollgate::stavik
