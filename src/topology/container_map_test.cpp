/*
 * Checks how the container directory files containers, indexes them by service, answers questions
 * about host and proxy addresses, and splits certificate texts. The fixture builds one directory
 * per test on made-up host facts and a clock moved by hand, so addresses and cache ages are exact.
 * Tests file containers through the `New...Container` functions or the `endpoint` helper, feed
 * service metadata in through `AddContainerMDs`, and read the outcome back from lookups, dumps and
 * captured log lines. Order matters for metadata: the container has to be filed and the cluster
 * name set first, or nothing is indexed.
 */
#include "topology/container_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/x509_testing.h"
#include "model/service.h"
#include "support/log_capture.h"

namespace tollgate::topology {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A certificate whose issuer is named `issuer` (self-issued when it equals the subject).
std::string certIssuedBy(const std::string& subject, const std::string& issuer) {
  // Each call makes a fresh key and signs the certificate with that same key, whatever issuer is
  // named. A chain such as "mid" issued by "root" therefore holds by name alone; its signature
  // does not verify against the root's key.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_TIME_set(X509_getm_notBefore(cert), time(nullptr));
  ASN1_TIME_set(X509_getm_notAfter(cert), time(nullptr) + 3600);
  auto name = [](const std::string& cn) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return n;
  };
  X509_NAME* s = name(subject);
  X509_NAME* i = name(issuer);
  X509_set_subject_name(cert, s);
  X509_set_issuer_name(cert, i);
  X509_NAME_free(s);
  X509_NAME_free(i);
  X509_set_pubkey(cert, key);
  // Signing comes last because the signature covers the names, the validity times and the public
  // key; a field set later would not be covered.
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text has to be copied before `BIO_free`.
  std::string pem(data, len);
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

class ContainerMapTest : public ::testing::Test {
 protected:
  ContainerMapTest()
      : dir_(ContainerMapOptions{
            .host_facts = [this]() -> base::Result<HostFacts> {
              ++host_reads_;
              return HostFacts{"h1", host_ips_, {}};
            },
            .now = [this] { return now_; },
        }) {}

  void SetUp() override { dir_.Initialize(&added_, &removed_); }

  ContainerPtr endpoint(const std::string& id, std::shared_ptr<model::service::Info> svc,
                        std::vector<std::string> ips = {}) {
    auto e = std::make_shared<model::ContainerEventsInfo>();
    e->ContainerID = id;
    e->ContainerIPs = std::move(ips);
    auto c = ContainerEventsInfo::New(e, ContainerType::kServiceEndpoint);
    c->SetServiceInfo(std::move(svc));
    EXPECT_TRUE(dir_.AddServiceEndpointContainer(c).has_value());
    return c;
  }

  // With `service_id` left empty, the directory derives the ID from the name, version "v1" and the
  // cluster name. With name and ID both empty, the record acts as a removal.
  static std::shared_ptr<model::ContainerMDInfo> md(const std::string& container,
                                                    const std::string& service_name,
                                                    const std::string& service_id = "") {
    auto m = std::make_shared<model::ContainerMDInfo>();
    m->ContainerID = container;
    m->ServiceName = service_name;
    m->ServiceID = service_id;
    m->ServiceVersion = "v1";
    m->DNSNames = {"web.example"};
    return m;
  }

  int host_reads_ = 0;
  std::vector<std::string> host_ips_{"10.1.2.3", "192.168.1.5"};
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  base::Queue<bool> added_{1};
  base::Queue<bool> removed_{1};
  // Declared after everything its callbacks and queue pointers refer to, so it is destroyed before
  // them.
  NamespaceContainerMap dir_;
};

TEST_F(ContainerMapTest, MetadataWaitsForTheClusterName) {
  ASSERT_TRUE(NewUnidentifiedContainer(&dir_).has_value());
  testsupport::LogCapture capture;
  EXPECT_THAT(dir_.AddContainerMDs({md("Unidentified", "web")}), IsEmpty());
  EXPECT_EQ(capture.Count("cluster name is not yet assigned, returning"), 1u);
  EXPECT_FALSE(dir_.Lookup("Unidentified")->GetLabel(std::string(kServiceNameLabel)));
}

TEST_F(ContainerMapTest, MetadataFilesKnownContainersAndMakesTheirServerRequests) {
  ASSERT_TRUE(NewUnidentifiedContainer(&dir_).has_value());
  dir_.SetClusterName("cl");
  testsupport::LogCapture capture;
  // Three entries give one request: the null entry is passed over, and "nobody" has no filed
  // container, so it costs a log line without keeping the first entry from being handled.
  auto requests = dir_.AddContainerMDs({md("Unidentified", "web"), nullptr, md("nobody", "web")});

  std::string service_id = model::service::GetServiceFQDN("web", "v1", "cl");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].container_id, "Unidentified");
  EXPECT_EQ(requests[0].service_id, service_id);
  EXPECT_EQ(requests[0].service_name, "web");
  std::string text = base::testing::RequestText(requests[0].csr);
  EXPECT_THAT(text, HasSubstr("OU=Unidentified, CN=web"));
  EXPECT_THAT(text, HasSubstr("DNS:OrwickService, DNS:web.example"));
  EXPECT_FALSE(requests[0].key.empty());

  EXPECT_THAT(dir_.ContainerIDsByServiceID(service_id), ElementsAre("Unidentified"));
  auto c = dir_.Lookup("Unidentified");
  EXPECT_EQ(c->GetLabel(std::string(kServiceNameLabel)), "web");
  EXPECT_EQ(c->GetLabel(std::string(kServiceVersionLabel)), "v1");
  EXPECT_EQ(capture.Count("CCTRL failed to lookup container ID=nobody"), 1u);

  // A removal takes the container out of the index and leaves its labels.
  EXPECT_THAT(dir_.AddContainerMDs({md("Unidentified", "")}), IsEmpty());
  EXPECT_THAT(dir_.ContainerIDsByServiceID(service_id), IsEmpty());
  EXPECT_EQ(c->GetLabel(std::string(kServiceNameLabel)), "web");
}

TEST_F(ContainerMapTest, AFailedServerRequestIsReturnedEmpty) {
  ASSERT_TRUE(NewUnidentifiedContainer(&dir_).has_value());
  dir_.SetClusterName("cl");
  testsupport::LogCapture capture;
  // An empty name together with an ID is not a removal, so a request is still attempted.
  // Generating it fails on the empty name, and the entry comes back with empty `csr` and `key`; a
  // caller has to look at those, since the size of the result does not show the failure.
  auto requests = dir_.AddContainerMDs({md("Unidentified", "", "svc-id")});
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].csr.empty());
  EXPECT_TRUE(requests[0].key.empty());
  EXPECT_EQ(capture.Count("CCTRL failed to generate CSR for service name=: empty name"), 1u);
}

TEST_F(ContainerMapTest, DumpListsServicesWithTheirLiveContainers) {
  ASSERT_TRUE(NewUnidentifiedContainer(&dir_).has_value());
  dir_.SetClusterName("cl");
  dir_.AddContainerMDs({md("Unidentified", "web", "svc-1")});
  testsupport::LogCapture capture;
  dir_.DumpContainersByServiceID(base::log::Global(), "dump:");
  const auto& lines = capture.Stop();
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(l.message);
  EXPECT_THAT(texts,
              ElementsAre("Not connected to Docker", "dump: service ID svc-1 matches containers:",
                          "\tUnidentified with IPs: [10.1.2.3 192.168.1.5] []"));
}

TEST_F(ContainerMapTest, CopyContainerIsIndependentOfTheDirectory) {
  auto c = NewUnidentifiedContainer(&dir_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(dir_.CopyContainer(nullptr).error().message(), "nil container");

  auto given = std::make_shared<model::ContainerEventsInfo>();
  given->ContainerID = "Unidentified";
  given->ContainerName = "stale";
  auto copy = dir_.CopyContainer(given);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ((*copy)->ContainerName, "Unidentified");  // the directory's record, not the given one
  (*copy)->Labels["x"] = "y";
  (*copy)->PortMap["80/tcp"].push_back({"0.0.0.0", "8080"});
  EXPECT_FALSE((*c)->GetLabel("x"));
  EXPECT_TRUE((*c)->Info()->PortMap.empty());

  given->ContainerID = "unfiled";
  // For an ID the directory does not know there is no filed record to prefer, so the copy is made
  // from the given one and keeps its "stale" name.
  EXPECT_EQ((*dir_.CopyContainer(given))->ContainerName, "stale");

  // A published record never changes under its holder.
  auto before = (*c)->Info();
  // True means the labels changed; repeating the same pair changes nothing and returns false.
  // `before` was taken ahead of the change, so its missing "k" shows that a new record replaced
  // the old one.
  EXPECT_TRUE((*c)->AddLabels({{"k", "v"}}));
  EXPECT_FALSE((*c)->AddLabels({{"k", "v"}}));
  EXPECT_FALSE(before->Labels.contains("k"));
  EXPECT_EQ((*c)->GetLabel("k"), "v");
}

TEST_F(ContainerMapTest, UnidentifiedIsMadeOnceAndMatchedByRoles) {
  testsupport::LogCapture capture;
  auto first = NewUnidentifiedContainer(&dir_);
  auto second = NewUnidentifiedContainer(&dir_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(capture.Count("created Unidentified client container"), 1u);
  EXPECT_EQ((*first)->Info()->ContainerIPs, host_ips_);
  EXPECT_EQ((*first)->GetLabel(std::string(kNodeTypeLabel)), "Process");
  EXPECT_EQ(dir_.ContainerByID("Unidentified")->ContainerName, "Unidentified");
  EXPECT_TRUE(dir_.Exists("Unidentified"));

  // Service endpoints are never matched by roles.
  auto svc = std::make_shared<model::service::Info>();
  auto ep = endpoint("ep-1", svc);
  // The endpoint gets the very label the role selects on, so its container type alone can keep it
  // out of the match.
  ep->AddLabels({{std::string(kNodeTypeLabel), "Process"}});
  EXPECT_FALSE(dir_.Exists("ep-1"));
  model::role::Info role;
  role.Metadata.Name = "procs";
  role.Spec.LabelSelector = {{{std::string(kNodeTypeLabel), "Process"}}};
  EXPECT_THAT(dir_.FilterRole(role), ElementsAre("Unidentified"));
  EXPECT_THAT(dir_.AllContainers(), ::testing::SizeIs(2));
}

TEST_F(ContainerMapTest, HostInfoIsCachedUntilAnAddressChangeOrThirtyMinutes) {
  int reads = host_reads_;  // Initialize loaded it once
  EXPECT_TRUE(dir_.HostInfo().has_value());
  EXPECT_EQ(host_reads_, reads);
  // This queue was handed to `Initialize`. A value in it makes the next `HostInfo` call read the
  // facts again although the clock has not moved.
  ASSERT_TRUE(added_.TrySend(true));
  EXPECT_TRUE(dir_.HostInfo().has_value());
  EXPECT_EQ(host_reads_, reads + 1);
  now_ += std::chrono::minutes(29);
  dir_.HostInfo();
  EXPECT_EQ(host_reads_, reads + 1);
  // 29 + 2 = 31 minutes since the last read, past the thirty-minute limit, so the next call reads
  // again.
  now_ += std::chrono::minutes(2);
  dir_.HostInfo();
  EXPECT_EQ(host_reads_, reads + 2);
}

TEST_F(ContainerMapTest, IPsForProxyAddsTheServicesFrontendAddressesOnThisHost) {
  auto svc = std::make_shared<model::service::Info>();
  svc->Metadata.Name = "web";
  svc->Spec.Attributes.FrontendAddresses = {
      {"10.0.0.0/8", "443"}, {"10.0.0.0/8", ""}, {"192.168.1.5", "80"},
      {"10.9.9.9", "80"},    {"", "22"},         {"bad/cidr", "1"}};
  auto ep = endpoint("ep-1", svc, {"172.17.0.2", "10.1.2.3"});
  EXPECT_THAT(dir_.IPsForProxy("ep-1"), ElementsAre("172.17.0.2", "10.1.2.3:443", "192.168.1.5:80",
                                                    "10.1.2.3:22", "192.168.1.5:22"));

  // A process container of a service gets the frontend addresses until the service has an
  // endpoint container; then only its own addresses.
  auto c = *NewUnidentifiedContainer(&dir_);
  c->SetServiceInfo(svc);
  // The container's own addresses are the two host addresses, which are not listed bare, so all 4
  // entries come from the frontends. The "ep-1" endpoint filed above does not take them away; the
  // one made by `NewServiceEndpointContainer` for the same service does.
  EXPECT_THAT(dir_.IPsForProxy("Unidentified"), ::testing::SizeIs(4));
  ASSERT_TRUE(NewServiceEndpointContainer(&dir_, svc).has_value());
  EXPECT_THAT(dir_.IPsForProxy("Unidentified"), IsEmpty());
  EXPECT_THAT(dir_.IPsForProxy("missing"), IsEmpty());
}

TEST_F(ContainerMapTest, CACertKeepsTheBlocksBelowTheRoot) {
  std::string root = certIssuedBy("root", "root");
  std::string intermediate = certIssuedBy("mid", "root");
  // Both blocks go in as one text, root first. The full text is kept as given, while the non-root
  // text leaves out the self-issued block.
  dir_.SetCACertPEM(root + intermediate);
  EXPECT_EQ(dir_.CACertPEM(), root + intermediate);
  EXPECT_EQ(dir_.CACertNonRootPEM(), intermediate);
  dir_.SetCACertPEM(root);
  EXPECT_EQ(dir_.CACertNonRootPEM(), "");
}

TEST_F(ContainerMapTest, TheAgentsOwnProcessContainerIsFiledOnce) {
  EXPECT_EQ(dir_.TollgateContainerID(), "");
  auto own = NewProcessContainer(&dir_, dir_.TollgateTgid(), dir_.TollgateNSTuple());
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_EQ(dir_.TollgateContainerID(), (*own)->ID());
  EXPECT_THAT((*own)->ID(), ::testing::EndsWith("6831"));  // "h1" in hexadecimal
  EXPECT_EQ((*own)->GetLabel("com.vorevivov.pid"), std::to_string(dir_.TollgateTgid()));
  // The same process and namespace give back the container already filed, so a repeated call adds
  // no second one.
  EXPECT_EQ(*NewProcessContainer(&dir_, dir_.TollgateTgid(), dir_.TollgateNSTuple()), *own);
  dir_.Del((*own)->ID());
  EXPECT_FALSE(dir_.Lookup((*own)->ID()));
}

}  // namespace
}  // namespace tollgate::topology
