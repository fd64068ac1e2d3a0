#include "agent/services_glue.h"

#include <gtest/gtest.h>

#include "support/run_task.h"

namespace tollgate::agent {
namespace {

// The endpoint container of a fronted service shares the directory's document. Holders are
// counted exactly: a reference dropped that was never taken (as GCC 12 does for a closure
// written inside a co_await) frees the document under the container when the directory
// replaces the record.
TEST(ServiceEndpointContainers, ShareTheDocumentWithTheDirectory) {
  proxy::ExpandedServiceMapInfo dir;
  topology::ContainerMapOptions o;
  o.host_facts = []() -> base::Result<topology::HostFacts> {
    return topology::HostFacts{"h1", {"10.1.2.3"}, {{"eth0", {"10.1.2.3"}}}};
  };
  topology::NamespaceContainerMap containers(std::move(o));

  auto doc = std::make_shared<model::service::Info>();
  doc->Metadata.Name = "web";
  dir.Insert("svc-1", std::make_shared<const model::ExpandedServiceInfo>(
                          model::ExpandedServiceInfo{doc, nullptr}));
  ASSERT_EQ(doc.use_count(), 2);  // the test and the directory's record

  testsupport::RunTask(CreateAndUpdateServiceEndpointContainers(dir, containers, false, {}, {}));
  auto c = containers.ServiceEndpointContainer("web");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_TRUE(*c);
  EXPECT_EQ((*c)->ServiceInfo(), doc);
  EXPECT_EQ(doc.use_count(), 3);  // and the container

  // A second transaction re-sends the service: the directory's record is replaced and the
  // container is given the new document, while the old one lives on in the test alone.
  auto changed = std::make_shared<model::service::Info>(*doc);
  dir.Insert("svc-1", std::make_shared<const model::ExpandedServiceInfo>(
                          model::ExpandedServiceInfo{changed, nullptr}));
  testsupport::RunTask(CreateAndUpdateServiceEndpointContainers(dir, containers, false, {}, {}));
  EXPECT_EQ((*c)->ServiceInfo(), changed);
  EXPECT_EQ(doc.use_count(), 1);
  EXPECT_EQ(changed.use_count(), 3);
}

// A backend inside a bridge's network (a container on the host's bridge) is local, so the
// backend match finds its service; an address of no link and no bridge is not.
TEST(DirectoryOptions, BackendInsideABridgeNetworkIsLocal) {
  HostFacts host;
  host.info = {"h1", {"10.1.2.3", "172.17.0.1"}};
  auto net = [](const char* ip, unsigned short prefix) {
    return IPv4Net(boost::asio::ip::make_address_v4(ip), prefix);
  };
  host.interfaces.data["eth0"] = {{2, "eth0", "device"}, {net("10.1.2.3", 24)}};
  host.interfaces.data["docker0"] = {{3, "docker0", "bridge"}, {net("172.17.0.1", 16)}};
  host.interfaces.deviceIPs = {"10.1.2.3", "172.17.0.1"};
  host.interfaces.bridges = {"docker0"};
  topology::ContainerMapOptions o;
  o.host_facts = [&host]() -> base::Result<topology::HostFacts> {
    return ContainerHostFacts(host);
  };
  topology::NamespaceContainerMap containers(std::move(o));
  EXPECT_EQ(containers.LocalAddress("172.17.0.5"), std::nullopt);  // nothing read yet
  containers.Initialize(nullptr, nullptr);

  proxy::ExpandedServiceMapInfo dir(directoryOptions(containers));
  auto serve = [&dir](const std::string& id, const std::string& backend) {
    auto doc = std::make_shared<model::service::Info>();
    doc->Metadata.Name = id;
    doc->Spec.Attributes.FrontendAddresses = {{"10.9.9.9", "443"}};
    doc->Spec.Backend.BackendTarget.Name = backend;
    doc->Spec.Backend.BackendTarget.Port = "8080";
    dir.Insert(id, std::make_shared<const model::ExpandedServiceInfo>(
                       model::ExpandedServiceInfo{doc, nullptr}));
  };
  serve("bridged", "172.17.0.5");
  serve("remote", "192.168.7.7");

  struct Case {
    std::string ip;
    std::string want;  // the service matched, empty for none
  };
  for (const auto& c :
       std::vector<Case>{{"172.17.0.5", "bridged"}, {"10.1.2.3", ""}, {"192.168.7.7", ""}}) {
    auto m = dir.MatchesBackendAddress(c.ip, "8080");
    EXPECT_EQ(m ? m->SvcInfo->Metadata.Name : "", c.want) << c.ip;
  }
  EXPECT_EQ(containers.LocalAddress("172.17.200.1"), true);
  EXPECT_EQ(containers.LocalAddress("10.1.2.4"), false);  // eth0's network is no bridge
  EXPECT_EQ(containers.LocalAddress("10.1.2.3"), true);
}

// A container reached at a service's backend address gets that service, its name label, its
// metadata, a report and its roles; once, and never for an address no backend has.
TEST(CheckRegisteredService, AttachesTheServiceWhoseBackendTheContainerServes) {
  topology::ContainerMapOptions o;
  o.host_facts = []() -> base::Result<topology::HostFacts> {
    return topology::HostFacts{"h1", {"10.1.2.3"}, {{"eth0", {"10.1.2.3"}}}};
  };
  topology::NamespaceContainerMap containers(std::move(o));
  containers.Initialize(nullptr, nullptr);
  proxy::ExpandedServiceMapInfo dir(directoryOptions(containers));
  auto doc = std::make_shared<model::service::Info>();
  doc->Metadata.Name = "db";
  doc->Spec.Attributes.FrontendAddresses = {{"10.9.9.9", "5432"}};
  doc->Spec.Backend.BackendTarget.Name = "10.1.2.3";
  doc->Spec.Backend.BackendTarget.Port = "5432";
  dir.Insert("svc-db", std::make_shared<const model::ExpandedServiceInfo>(
                           model::ExpandedServiceInfo{doc, nullptr}));
  auto e = std::make_shared<model::ContainerEventsInfo>();
  e->ContainerID = "p1";
  auto c = topology::ContainerEventsInfo::New(e, topology::ContainerType::kProcess);
  ASSERT_TRUE(containers.AddProcessContainer(4242, {}, c).has_value());

  std::vector<std::string> calls;
  RegisteredServiceCheck deps{
      dir, containers,
      [&calls](topology::ContainerPtr k, std::string name) -> base::Task<void> {
        calls.push_back("md " + k->ID() + " " + name);
        co_return;
      },
      [&calls](topology::EventPtr r) -> base::Task<void> {
        calls.push_back("report " + r->ContainerID + " " +
                        r->Labels[std::string(topology::kServiceNameLabel)]);
        co_return;
      },
      [&calls](topology::ContainerPtr k) -> base::Task<void> {
        calls.push_back("roles " + k->ID());
        co_return;
      }};

  testsupport::RunTask(CheckRegisteredService(deps, nullptr, "10.1.2.3", 5432));
  testsupport::RunTask(CheckRegisteredService(deps, c, "10.1.2.3", 80));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(c->ServiceInfo(), nullptr);

  testsupport::RunTask(CheckRegisteredService(deps, c, "10.1.2.3", 5432));
  EXPECT_EQ(c->ServiceInfo(), doc);
  EXPECT_EQ(calls, (std::vector<std::string>{"md p1 db", "report p1 db", "roles p1"}));

  // The same service again: nothing more.
  testsupport::RunTask(CheckRegisteredService(deps, c, "10.1.2.3", 5432));
  EXPECT_EQ(calls.size(), 3u);
}

}  // namespace
}  // namespace tollgate::agent
