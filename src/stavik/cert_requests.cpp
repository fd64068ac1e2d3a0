/*
 * Creates certificate requests and puts the signed answers to use, with the request ID as the link
 * between the two. On the way out the CSR map files the request with its private key and returns
 * an ID; the message to Stavik carries that ID and the request PEM, but not the key. On the way
 * back ReceiveCert looks the ID up, first among client and then among server requests, removes the
 * entry and joins the certificate with the stored key. The pair goes into the certificate map
 * before it goes to the proxy.
 */
#include "stavik/cert_requests.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include "base/bounded_file.h"
#include "base/gofmt.h"
#include "base/keypair.h"
#include "base/log.h"
#include "model/service.h"
#include "stavik/ca_cert.h"

namespace tollgate::stavik {

namespace log = base::log;
namespace asio = base::asio;

std::string ReadHostname() {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so the last byte stays zero and the text is
  // terminated whatever the call writes.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

CertRequests::CertRequests(model::CSRMap& csrs, model::CertMap& certs,
                           model::ClientCertProxy& client_proxy, model::ProxyControl& server_proxy,
                           const model::ContainerDirectory& containers, SendCASignInfoFn send,
                           std::function<std::string()> hostname)
    : csrs_(csrs),
      certs_(certs),
      client_proxy_(client_proxy),
      server_proxy_(server_proxy),
      containers_(containers),
      send_(std::move(send)),
      hostname_(std::move(hostname)) {}

// The record behind container must stay valid until its name has been read for the units below;
// strings and vectors are taken by value, so the coroutine frame owns them across suspensions.
base::Task<base::Status> CertRequests::sendClientCSR(std::string container_id,
                                                     const model::ContainerEventsInfo* container,
                                                     std::vector<std::string> roles,
                                                     std::vector<int64_t> versions) {
  if (!container) co_return base::Failf("container {} is unknown", container_id);

  // The proxy may be slow to take control messages; the request must not wait for it.
  {
    // The spawned task can outlive this call and the caller's record, so it owns copies. The proxy
    // is held by plain pointer and must outlive the task. The lambda is handed over uncalled
    // because its captures live in the closure, not in the coroutine frame; calling it here would
    // leave them dangling once the temporary is gone.
    model::ContainerEventsInfo copy = *container;
    std::vector<std::string> names = roles;
    model::ClientCertProxy* proxy = &client_proxy_;
    auto ex = co_await asio::this_coro::executor;
    base::Spawn(ex, "client roles to proxy",
                [proxy, copy = std::move(copy), names = std::move(names)]() -> base::Task<void> {
                  co_await proxy->SendClientRoles(copy, names);
                });
  }

  // Checked after the roles went to the proxy, so the proxy hears of an insecure container too.
  // Only a list of exactly this one role stops the request; next to other roles it gets a DNS name
  // like them.
  if (roles.size() == 1 && roles[0] == "insecure") {
    log::Warn("CCTRL not sending client CSR for container ID={}: insecure role", container_id);
    co_return base::Status{};
  }
  // Keeps versions[i] below in range. The mismatch is logged but returned as success, and nothing
  // is filed.
  if (roles.size() != versions.size()) {
    log::Error(
        "CCTRL container ID={}, length of role list {} doesn't match length of version "
        "list {}",
        container_id, roles.size(), versions.size());
    co_return base::Status{};
  }

  std::vector<std::string> dns_names;
  dns_names.reserve(roles.size());
  for (size_t i = 0; i < roles.size(); ++i) {
    // Role "web" at version 3 becomes "3.web"; the order of the roles is kept.
    dns_names.push_back(fmt::format("{}.{}", versions[i], roles[i]));
  }
  std::vector<std::string> units{container->ContainerName};
  // The container name is always the first unit; the host name follows only if a source is set and
  // returns some text.
  if (std::string host = hostname_ ? hostname_() : std::string(); !host.empty()) {
    units.push_back(std::move(host));
  }
  auto made = base::keypair::Client(container_id, units, dns_names);
  if (!made) {
    log::Error("failed to create client CSR for container ID={}", container_id);
    co_return base::Fail(made.error());
  }
  // Filing has to precede sending: it yields the ID the message needs and keeps the key for the
  // answer.
  auto rid = csrs_.AddClientCSR(container_id, made->csr, made->key);
  if (!rid) {
    log::Error("{}", rid.error().message());
    co_return base::Fail(rid.error());
  }

  log::Info("CCTRL sending client CSR {} for container ID={}, roles {}, OU {}", *rid, container_id,
            base::GoList(dns_names), base::GoList(units));
  auto req = std::make_shared<model::CASignInfo>();
  req->ID = *rid;
  req->ReqPEM = made->csr;
  // Without a send function the request stays filed and the call still succeeds.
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

base::Task<base::Status> CertRequests::sendVPNServerCSR() {
  const std::string name(kVPNServerID);
  // The service ID is the service's FQDN without its version qualifier.
  std::string service_id =
      model::service::GetServiceFQDN(name, "1", cluster_name_ ? cluster_name_() : std::string());
  // Everything up to and including the first colon is cut, which for cluster "prod" leaves
  // "vpn-server.prod.ozk"; an ID without a colon is kept whole.
  if (auto colon = service_id.find(':'); colon != std::string::npos) {
    service_id.erase(0, colon + 1);
  }
  auto made = base::keypair::Server(name, {name}, {"OrwickService", name}, {});
  if (!made) co_return base::Fail(made.error());
  // The name doubles as container ID, and ReceiveCert compares that ID with kVPNServerID to pick
  // the VPN call of the proxy.
  co_return co_await sendServerCSR(name, std::move(service_id), name, std::move(made->csr),
                                   std::move(made->key));
}

// Returns both halves or nothing, since a certificate is of use only with its own key; nullopt
// makes the caller keep the signed certificate and the request's key. Disabled settings or an
// unknown service give nullopt without a log line.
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
  // Both files are read before either result is judged, so one pass logs the trouble with both.
  // Each read is limited to 1 << 20 = 1,048,576 bytes.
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

namespace {

// "not decodable", "parse error=<why>" or "DNS names [a b]": how the answer's certificate reads.
std::string certOutcome(const std::string& pem) {
  // The BIO reads the string's own memory without copying it, so pem must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Only the first PEM block is read, and its type name is not compared with anything.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return "not decodable";
  }
  // d2i_X509 advances the pointer it is given, so a second one is used and data keeps the address
  // to be freed.
  const unsigned char* p = data;
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, len), &X509_free);
  std::string out;
  if (!cert) {
    // Peeking leaves the entry in the thread's OpenSSL error queue, which is emptied at the end;
    // the preset text stands if the queue holds nothing.
    unsigned long code = ERR_peek_last_error();
    char why[256] = "malformed certificate";
    if (code != 0) ERR_error_string_n(code, why, sizeof why);
    out = fmt::format("parse error={}", why);
  } else {
    std::vector<std::string> dns;
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    // names is null when the certificate has no such extension, and the result is then "DNS names
    // []".
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names, i);
      if (gen->type != GEN_DNS) continue;
      const ASN1_STRING* s = gen->d.dNSName;
      // The length is passed along because an ASN.1 string need not end in a zero byte.
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       ASN1_STRING_length(s));
    }
    if (names) GENERAL_NAMES_free(names);
    out = fmt::format("DNS names {}", base::GoList(dns));
  }
  // PEM_read_bio allocated these three for the caller, so they are released on both the parsed and
  // the unparsed path.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  return out;
}

}  // namespace

base::Task<void> CertRequests::ReceiveCert(std::shared_ptr<const model::CASignInfo> answer) {
  if (!answer) {
    log::Error("received empty CASignInfo from Stavik");
    co_return;
  }
  const std::string id = answer->ID;
  log::Fine("received CASignInfo {} from Stavik", id);
  // An empty certificate would install nothing usable; the request stays pending so that a
  // later answer (or the rotation) can still complete it.
  if (answer->CertPEM.empty()) {
    log::Warn("CCTRL received empty certificate from Stavik! CSR {}", id);
    co_return;
  }

  if (auto client = csrs_.ClientInfo(id)) {
    log::Info("CCTRL CASignInfo from Stavik matches client CSR {} for container {}", id,
              client->container_id);
    // Removed before any await, so a repeated answer with this ID finds no entry. The client
    // record is still read afterwards, so the lookup must give a copy rather than a view into the
    // map.
    csrs_.ClientDel(id);
    certs_.AddClientContainer(client->container_id, answer->CertPEM, client->key);
    if (client->container_id == kVPNClientID) {
      co_await client_proxy_.sendProxyVPNClientCert(answer->CertPEM, client->key);
      co_return;
    }
    // By now the certificate is filed, so for a container that is no longer known only the proxy
    // call is skipped.
    auto container = containers_.ContainerByID(client->container_id);
    if (!container) co_return;
    // Addresses and their text are taken out first, because the record is moved into the call and
    // the log line after it still needs the text.
    std::vector<std::string> ips = container->ContainerIPs;
    const std::string ip_text = base::GoList(ips);
    co_await client_proxy_.sendProxyClientCert(std::move(*container), std::move(ips),
                                               answer->CertPEM, client->key);
    log::Info("CCTRL CASignInfo for CSR {}, container ID={}, IP addresses {}", id,
              client->container_id, ip_text);
    co_return;
  }

  auto server = csrs_.ServerInfo(id);
  if (!server) {
    log::Warn("received cert for unknown CSR {}", id);
    co_return;
  }
  log::Info(
      "CCTRL received cert for CSR {}, matches container ID={}, service ID={}, service "
      "name={}, {}",
      id, server->container_id, server->service_id, server->service_name,
      certOutcome(answer->CertPEM));
  csrs_.ServerDel(id);
  std::string cert = answer->CertPEM;
  std::string key = server->key;
  // The swap comes before filing, so the certificate map and the proxy get the same pair.
  if (auto custom = customCert(server->service_id, server->service_name)) {
    cert = std::move(custom->first);
    key = std::move(custom->second);
  }
  // Must run before the calls below, which move cert and key away.
  certs_.AddServerContainer(server->container_id, cert, key, server->service_id,
                            server->service_name);
  if (server->container_id == kVPNServerID) {
    co_await server_proxy_.sendProxyVPNServerCert(std::move(cert), std::move(key),
                                                  server->service_id, server->service_name);
    co_return;
  }
  co_await server_proxy_.sendProxyServerCertOf(server->container_id, std::move(cert),
                                               std::move(key), server->service_id,
                                               server->service_name);
}

}  // namespace tollgate::stavik
