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

}  // namespace
}  // namespace tollgate::agent
