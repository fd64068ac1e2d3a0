/*
 * Wires live stores, a container directory and the message handlers into one object, and logs the
 * stores' keys once a handler has finished. A security message enters through the logging wrapper,
 * which awaits the inner manager and then dumps. Container metadata and signed answers bypass that
 * inner manager and are awaited on their own handlers before the same dump. The parts share state
 * by reference to members of SecurityMode, so that object has to outlive any handling in progress.
 * The link client arrives after construction and must be set before a signing request or restart
 * report goes out.
 */
#include "security_mode.h"

#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace tollgate::driver {

namespace tlog = base::log;

namespace {

// Process IDs above any the kernel hands out: the fixture containers are no processes.
constexpr int32_t kFixtureTgidBase = 1 << 23;

}  // namespace

// --- certificate handling ---

void DriverCertServices::SetClusterName(const std::string& name) {
  containers_.SetClusterName(name);
}

std::string DriverCertServices::CACertPEM() const { return containers_.CACertPEM(); }

void DriverCertServices::SetCACertPEM(const std::string& pem) { containers_.SetCACertPEM(pem); }

std::vector<stavik::ContainerPtr> DriverCertServices::AllContainers() const {
  return containers_.AllContainers();
}

// Yields null for an ID the directory does not hold, so callers must test the result.
stavik::ContainerPtr DriverCertServices::ContainerByID(const std::string& container_id) const {
  auto c = containers_.Lookup(container_id);
  return c ? c->Info() : nullptr;
}

base::Result<stavik::ContainerPtr> DriverCertServices::NewUnidentifiedContainer() {
  auto c = topology::NewUnidentifiedContainer(&containers_);
  if (!c) return base::Fail(c.error());
  return (*c)->Info();
}

void DriverCertServices::DelContainerMDs(const std::string& container_id) {
  containers_.DelContainerMDs(container_id);
}

base::Task<void> DriverCertServices::AssignRoles(const stavik::ContainerPtr& container,
                                                 bool events) {
  // The role handling takes a pointer to const; the converted copy can be moved into the call
  // while the caller keeps its own pointer.
  std::shared_ptr<const model::ContainerEventsInfo> record = container;
  co_await roles_.AssignRoles(std::move(record), events);
}

base::Task<void> DriverCertServices::AssignService(const stavik::ContainerPtr&, bool) { co_return; }

// Assigns roles only, with events always on, because service assignment does nothing here.
base::Task<void> DriverCertServices::AssignServiceAndRoles(const stavik::ContainerPtr& container) {
  std::shared_ptr<const model::ContainerEventsInfo> record = container;
  co_await roles_.AssignRoles(std::move(record), true);
}

// Completes at once and drops the certificate: there is no proxy to receive it.
base::Task<void> DriverCertServices::SendProxyCACert(
    const std::shared_ptr<const model::CACertInfo>&) {
  co_return;
}

base::Task<void> DriverCertServices::SendProxyDeleteAllCerts() { co_return; }

// Fails every time, so a caller sees an error instead of waiting for a tunnel certificate that
// will not come.
base::Task<base::Status> DriverCertServices::SendVPNServerCSR() {
  co_return base::Fail("service tunnels are not part of this driver");
}

base::Task<void> DriverCertServices::SendCASignInfo(std::shared_ptr<model::CASignInfo> request) {
  // client_ is a reference to the owner's pointer, so a client set after construction is seen
  // here. It is still null until SetClient has run.
  co_await client_->SendCASignInfo(std::move(request));
}

base::Task<void> DriverOtherHandlers::processCACertInfo(stavik::RecordPtr<model::CACertInfo> ca) {
  // The stavik:: qualifier picks the free function; the bare name would find this member.
  co_await stavik::processCACertInfo(std::move(ca), services_, csrs_, certs_);
}

// Members are built in the order the header declares them, whatever the order of this list. Each
// part takes references to parts declared above it, for example roles_ needs cert_requests_, and
// ctx_ must exist before dispatcher_ and security_gm_. Moving a declaration can hand a constructor
// a member that is not built yet.
SecurityMode::SecurityMode(
    stavik::GenManager& inner, model::SecurityEventQueue& events, model::SendQueues& queues,
    std::string access_tier_name,
    const std::vector<std::shared_ptr<model::ContainerEventsInfo>>& containers,
    topology::HostFactsSource host_facts)
    : events_(&events),
      containers_(topology::ContainerMapOptions{.host_facts = std::move(host_facts)}),
      cert_requests_(csrs_, certs_, client_cert_proxy_, proxy_, containers_,
                     [this](std::shared_ptr<model::CASignInfo> request) -> base::Task<void> {
                       // Reads client_ when a request is sent, not when the lambda is made, since
                       // the pointer is null during construction.
                       co_await client_->SendCASignInfo(std::move(request));
                     }),
      roles_(roles_table_, containers_, events_, cert_requests_, client_cert_proxy_),
      cert_services_(containers_, roles_, client_),
      others_(cert_services_, csrs_, certs_),
      container_md_deps_{containers_, cert_requests_, stores_.Attachments, events_, roles_},
      restart_(
          [this](std::shared_ptr<model::ContainerEventsInfo> report) -> base::Task<void> {
            co_await client_->SendContainerEventsInfo(std::move(report));
          },
          queues.StavikMsgQueue),
      ctx_{std::move(access_tier_name),
           false,
           stores_,
           events_,
           proxy_,
           containers_,
           services_,
           roles_,
           tunnel_,
           others_,
           restart_,
           nullptr},
      dispatcher_(ctx_),
      security_gm_(inner, dispatcher_, ctx_),
      logging_(security_gm_, *this) {
  containers_.Initialize(nullptr, nullptr);
  auto own = topology::NewProcessContainer(&containers_, static_cast<int32_t>(getpid()),
                                           containers_.TollgateNSTuple());
  // A failure is only logged, and the fixtures below are still added.
  if (!own) tlog::Error("own process container: {}", own.error().message());
  int32_t tgid = kFixtureTgidBase;
  for (const auto& c : containers) {
    // The directory gets its own copy of the record, so the caller's fixture object is not the one
    // filed. Entries must not be null.
    auto record = topology::ContainerEventsInfo::New(
        std::make_shared<model::ContainerEventsInfo>(*c), topology::ContainerType::kProcess);
    // The ID advances even when adding fails: the first fixture gets 8388608, the second 8388609,
    // and a rejected one leaves a gap.
    if (auto st = containers_.AddProcessContainer(tgid++, topology::NamespaceTuple{}, record);
        !st) {
      tlog::Error("fixture container {}: {}", c->ContainerID, st.error().message());
    }
  }
}

namespace {

// Sorting makes the line independent of the order a store returns its records in. Duplicates stay;
// b, a, b prints as ["a","b","b"] and an empty list as [].
std::string keys(std::vector<std::string> ks) {
  std::sort(ks.begin(), ks.end());
  return nlohmann::json(ks).dump();
}

// Takes a list of pointers and skips null ones, so the key function can rely on a real record.
template <class List, class Key>
std::string keysOf(const List& records, Key key) {
  std::vector<std::string> ks;
  for (const auto& r : records) {
    if (r) ks.push_back(key(*r));
  }
  return keys(std::move(ks));
}

}  // namespace

// The stores are read one after another, not as a single snapshot.
void SecurityMode::DumpStores() const {
  const model::LiveStores& s = stores_;
  tlog::Info("live policies: {}", keysOf(s.Policies.GetAll(), [](const auto& p) {
               // Version 3 of policy p1 shows as p1@3, so a version change is visible even when
               // the ID stays.
               return p.PolicyID + "@" + std::to_string(p.PolicyVersion);
             }));
  std::vector<std::string> attachments;
  for (const auto& a : s.Attachments.AllAttachments()) {
    attachments.push_back(a.PolicyID + "/" + a.ServiceID +
                          (a.Enabled ? " enforcing" : " permissive"));
  }
  tlog::Info("live attachments: {}", keys(std::move(attachments)));
  tlog::Info("live access tiers: {}",
             keysOf(s.AccessTiers.GetAll(), [](const auto& t) { return t.ID; }));
  tlog::Info("live access tier services: {}",
             keysOf(s.AccessTierServices.GetAll(),
                    [](const auto& d) { return d.ServiceID + "/" + d.AccessTierID; }));
  tlog::Info("live externalcerts: {}",
             keysOf(s.Externalcerts.GetAll(), [](const auto& c) { return c.ID; }));
  tlog::Info("live externalcert attachments: {}",
             keysOf(s.ExternalcertAttachments.GetAll(), [](const auto& a) { return a.ID; }));
  // What the access proxy would be served for each attached service: "service=leaf CN".
  model::ExtCertDir dir(s.ExternalcertAttachments, s.Externalcerts);
  std::vector<std::string> served;
  for (const auto& a : s.ExternalcertAttachments.GetAll()) {
    auto cert = a ? dir.GetCert(a->RegisteredServiceID) : nullptr;
    // An attachment whose service has no certificate, or an empty chain, is left out here though
    // its ID still appears in the attachments line above.
    if (!cert || cert->chain.empty()) continue;
    // Zeroed because OpenSSL leaves the buffer alone when the subject has no common name; the
    // entry then ends at the equals sign. Names over 255 bytes are cut to fit.
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert->chain.front().get()), NID_commonName, cn,
                              sizeof cn);
    served.push_back(a->RegisteredServiceID + "=" + cn);
  }
  tlog::Info("live served externalcerts: {}", keys(std::move(served)));
  std::vector<std::string> org;
  // An unset record and one with an empty organization ID both print as [].
  if (auto e = s.OrgErrorSupport.Get(); e && !e->OrgID.empty()) org.push_back(e->OrgID);
  tlog::Info("live org error support: {}", keys(std::move(org)));
  tlog::Info("live client certs: {}", keys(certs_.AllClients(std::chrono::nanoseconds(0))));
}

base::Task<void> SecurityMode::LoggingGenManager::HandleSecurityMessageInfo(
    std::shared_ptr<model::SecurityMessageInfo> msg, stavik::StatusQueue& status) {
  // The kind is taken before the message is moved away; a null message is logged as nil and still
  // passed on.
  std::string kind = msg ? model::String(msg->MsgType) : std::string("nil");
  co_await inner_.HandleSecurityMessageInfo(std::move(msg), status);
  tlog::Info("live stores after security message {} ({}):", ++handled_, kind);
  mode_.DumpStores();
}

// Container metadata goes to the real handling, as the agent's adapter hands it on.
base::Task<void> SecurityMode::LoggingGenManager::HandleContainerMDs(
    std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) {
  // Counted before the move empties the vector; null entries count too.
  size_t n = mds.size();
  co_await stavik::handleContainerMDs(mode_.container_md_deps_, std::move(mds),
                                      stavik::EmitEventsFlag::kEnabled);
  tlog::Info("live stores after container metadata {} ({} records):", ++metadata_, n);
  mode_.DumpStores();
}

// Signed answers go to the certificate requests, not to the adapter's placeholder.
base::Task<void> SecurityMode::LoggingGenManager::ReceiveCert(
    std::shared_ptr<model::CASignInfo> answer) {
  // Copied before the pointer is moved, for the log line after the handling; a null answer gives
  // an empty ID.
  std::string id = answer ? answer->ID : std::string();
  std::shared_ptr<const model::CASignInfo> a = std::move(answer);
  co_await mode_.cert_requests_.ReceiveCert(std::move(a));
  tlog::Info("live stores after signed answer {} ({}):", ++answers_, id);
  mode_.DumpStores();
}

// Makes no dump of its own, so its effect shows up in the next one.
base::Task<void> SecurityMode::LoggingGenManager::SetAllPoliciesToPermissive() {
  co_await inner_.SetAllPoliciesToPermissive();
}

}  // namespace tollgate::driver
