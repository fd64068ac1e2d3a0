/*
 * Settles which service name a container goes by and hands its metadata on. AssignService first
 * tries the registered services, then falls back to the service-name label on the container, and
 * passes the name and the flag to generateContainerMD. When neither gives a name, it files
 * metadata holding just the container ID and drops the proxy's server entry. The callbacks in Deps
 * may be unset; each is tested before it is called.
 */
#include "topology/assign.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/log.h"

namespace tollgate::topology {

namespace log = base::log;

base::Task<base::Result<std::string>> ServiceAssignment::assignServicefromRegisteredServices(
    ContainerPtr c) {
  base::Result<std::string> result = base::Fail("nil container");
  if (!c) co_return result;
  std::shared_ptr<const model::service::Info> svc;
  if (c->CType() == ContainerType::kServiceEndpoint) {
    svc = c->ServiceInfo();
    if (!svc) result = base::Fail("nil service spec");
  } else if (auto matched = d_.matcher.ContainerMatches(c->ID()); matched && *matched) {
    svc = *matched;
    // Attached before the labels are written; if AddLabels then fails, the cleanup at the end
    // detaches it again.
    c->SetServiceInfo(svc);
  } else {
    result = base::Fail(matched ? base::Error("no match") : matched.error());
  }
  if (svc) {
    model::service::Labels labels{{std::string(kServiceNameLabel), svc->Metadata.Name}};
    svc->Spec.HTTPSettings.HTTPHealthCheck.AddLabelsFromExtensions(labels);
    svc->Spec.HTTPSettings.HTTPRedirect.AddLabelsFromExtensions(labels);
    auto changed = d_.containers.AddLabels(c->ID(), labels);
    // Stavik hears of the container only when a label really changed, so repeated runs with the
    // same service stay quiet.
    if (changed && *changed) {
      log::Info("sending modified service labels to Stavik for container ID={}", c->ID());
      if (d_.send_container) co_await d_.send_container(c->Info());
    }
    if (changed) {
      result = svc->Metadata.Name;
    } else {
      result = base::Fail(changed.error());
    }
  }
  if (!result) {
    c->DelServiceInfo();
    log::Info("deleted service info for container ID={}", c->ID());
  }
  co_return result;
}

base::Task<void> ServiceAssignment::AssignService(ContainerPtr c, EmitEventsFlag flag) {
  if (!c) co_return;
  std::string name;
  auto found = co_await assignServicefromRegisteredServices(c);
  if (found) {
    name = *found;
  } else {
    // RestoreLabel stands first in the condition because it must run even when there is no
    // send_container to report the change.
    if (c->RestoreLabel(std::string(kServiceNameLabel)) && d_.send_container) {
      co_await d_.send_container(c->Info());
    }
    auto label = c->GetLabel(std::string(kServiceNameLabel));
    if (!label) {
      auto md = std::make_shared<model::ContainerMDInfo>();
      md->ContainerID = c->ID();
      d_.containers.AddContainerMDs({md});
      if (d_.delete_proxy_server) co_await d_.delete_proxy_server(c->Copy());
      co_return;
    }
    name = *label;
  }
  log::Info("container ID={} is service name={} with emit events={}", c->ID(), name,
            String(flag));
  co_await generateContainerMD(c, name, flag);
}

base::Task<void> ServiceAssignment::generateContainerMD(ContainerPtr c, std::string service_name,
                                                        EmitEventsFlag flag) {
  if (!c) co_return;
  auto md = std::make_shared<model::ContainerMDInfo>();
  md->ContainerID = c->ID();
  md->ContainerName = c->Info()->ContainerName;
  md->ServiceName = std::move(service_name);
  md->ServiceVersion = c->GetLabel(std::string(kServiceVersionLabel)).value_or("");
  // A name taken from the label comes without an attached service, so DNSNames stays empty in that
  // case.
  if (auto svc = c->ServiceInfo()) {
    md->DNSNames = svc->Spec.CertSettings.DNSNames;
    log::Info("service name={}, DNS names={}", svc->Metadata.Name, base::GoList(md->DNSNames));
  }
  if (d_.handle_mds) {
    std::vector<std::shared_ptr<model::ContainerMDInfo>> mds{md};
    co_await d_.handle_mds(std::move(mds), flag);
  }
}

}  // namespace tollgate::topology
