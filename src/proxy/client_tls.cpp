/*
 * Keeps the client certificates the proxy presents for containers, and the name and roles known
 * for each, in a registry guarded by a reader-writer lock. ClientCertControl builds messages and
 * queues them; ozkClientTollgateHandler takes them off and applies them to the registry. A CA
 * message supplies the template that stored configs are copied from, so it has to be handled
 * before certificates can be stored. ozkClientRefresher keeps the host's addresses and bridges
 * current, and bridges get or lose an ebtables rule as they come and go.
 */
#include "proxy/client_tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>

#include "base/blocking.h"
#include "base/exec.h"
#include "base/gofmt.h"
#include "base/keypair.h"
#include "base/log.h"
#include "base/x509_names.h"

namespace tollgate::proxy {

namespace log = base::log;

namespace {

// Takes over the caller's reference: the certificate is freed with the last pointer, and the
// caller must not free it.
std::shared_ptr<X509> ownX509(X509* x) { return {x, X509_free}; }

CertPoolPtr newPool() { return {X509_STORE_new(), X509_STORE_free}; }

// Every CERTIFICATE block of the text, in order; other blocks are skipped.
std::vector<std::shared_ptr<X509>> readCerts(const std::string& pem) {
  std::vector<std::shared_ptr<X509>> out;
  // The BIO reads `pem` in place without copying, so the text has to outlive it.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!b) return out;
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) out.push_back(ownX509(x));
  // The loop ends when the reader finds no further certificate, which leaves an error queued even
  // at the ordinary end of the text. Left there, it would show up in a later opensslError as the
  // cause of something else.
  ERR_clear_error();
  BIO_free(b);
  return out;
}

std::string opensslError(std::string_view what) {
  // Takes the oldest queued error as the cause and drops the rest, so that they are not blamed for
  // a later failure. With an empty queue the message is `what` alone.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

std::string commonName(X509* x) {
  X509_NAME* name = X509_get_subject_name(x);
  // Starting from -1 finds the first common name in the subject. A certificate without one gives
  // an empty string.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  // Copied by length, not up to a zero byte, and before the buffer that OpenSSL allocated for the
  // conversion is freed.
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// The common name comes first, even when empty, and the DNS names follow as roles. Del and
// DumpInfo rely on this order: the first entry is the name, and all after it are roles.
std::vector<std::string> nameAndDNSNames(X509* leaf) {
  std::vector<std::string> out{commonName(leaf)};
  for (auto& n : base::CertDNSNames(leaf)) out.push_back(std::move(n));
  return out;
}

// The key pair of a certificate message: the certificates of `cert` and the key of `priv`,
// which must belong to the first certificate.
struct KeyPair {
  // Leaf first, then its chain; parseKeyPair does not return a pair without at least one
  // certificate.
  std::vector<std::shared_ptr<X509>> certs;
  std::shared_ptr<EVP_PKEY> key;
};

base::Result<KeyPair> parseKeyPair(const std::string& cert, const std::string& priv) {
  KeyPair kp;
  kp.certs = readCerts(cert);
  if (kp.certs.empty()) return base::Fail("empty certificate");
  BIO* b = BIO_new_mem_buf(priv.data(), static_cast<int>(priv.size()));
  EVP_PKEY* key = b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
  // BIO_free accepts null, so a failed allocation needs no branch of its own.
  BIO_free(b);
  if (!key) return base::Fail(opensslError("tls: failed to parse private key"));
  // Ownership passes to the pair before the match test, so that a mismatch frees the key on the
  // way out.
  kp.key.reset(key, EVP_PKEY_free);
  // A key that does not belong to the leaf could not complete a handshake, so the pair is refused
  // here rather than at the first connection.
  if (X509_check_private_key(kp.certs.front().get(), key) != 1) {
    return base::Fail(opensslError("tls: private key does not match public key"));
  }
  return kp;
}

// The payload as %#v would show it, without the private key.
std::string certInfoText(const model::UserProxyCertInfo& m) {
  return fmt::format(
      "&proxy.UserProxyCertInfo{{Client:{}, Server:{}, IP:{}, Cert:{}, ServiceID:{}, "
      "ServiceName:{}, ContainerID:{}, ContainerName:{}, NetEqualsHost:{}, Tollgate:{}, "
      "DeleteAll:{}, DeleteContainer:{}, SNI:{}}}",
      m.Client, m.Server, base::GoList(m.IP), base::GoQuote(m.Cert), base::GoQuote(m.ServiceID),
      base::GoQuote(m.ServiceName), base::GoQuote(m.ContainerID), base::GoQuote(m.ContainerName),
      m.NetEqualsHost, m.Tollgate, m.DeleteAll, m.DeleteContainer, base::GoQuote(m.SNI));
}

std::string configText(const ClientTlsConfig& c) {
  int roots = 0;
  // get0 lends the store's own list, which must not be freed. A config without roots shows 0.
  if (c.roots) roots = sk_X509_OBJECT_num(X509_STORE_get0_objects(c.roots.get()));
  return fmt::format("&tls.Config{{ServerName:{}, RootCAs:{} certificates, Certificates:{}}}",
                     base::GoQuote(c.server_name), roots, c.leaf ? 1 : 0);
}

// Used both at construction and on refresh, so both have the same idea of what a host address is.
// The set folds a public address that is also among the interface addresses.
std::set<std::string> hostAddressSet(const ClientHostInfo& h) {
  std::set<std::string> out(h.ips.begin(), h.ips.end());
  if (!h.public_ip.empty()) out.insert(h.public_ip);
  return out;
}

// Runs one ebtables command and logs the outcome. Failure is not reported back, so a caller goes
// on with its next bridge. `add` only picks the wording; the operation itself is already in
// `words`.
void runEbtables(std::vector<std::string> words, const std::string& bridge, bool add) {
  words.insert(words.begin(), kEbtables);
  auto ran = base::DefaultRunner()->Run(base::Command(std::move(words)));
  std::string output;
  std::string err;
  // Two kinds of failure end in `err`: the command could not be run at all, or it ran and exited
  // with a status other than 0. Only the second has output to show.
  if (!ran) {
    err = ran.error().message();
  } else {
    output = ran->output;
    if (ran->exit_code != 0) err = fmt::format("exit status {}", ran->exit_code);
  }
  if (!err.empty()) {
    if (add) {
      log::Error("PROXY failed ebtables {}: output={}\nerr={}\n", bridge, output, err);
    } else {
      log::Error("PROXY failed ebtables del {}: output={}\nerr={}\n", bridge, output, err);
    }
    return;
  }
  if (add) {
    log::Info("PROXY added ebtables nat rule to {}", bridge);
  } else {
    log::Info("PROXY deleted ebtables nat rule on bridge {}", bridge);
  }
}

// Adding and deleting share this text because ebtables deletes a rule by its full specification:
// "-D" has to repeat exactly what "-A" was given.
std::vector<std::string> bridgeRule(const char* op, const std::string& bridge) {
  return {"-t",         "nat", op,   kEbtablesChain, "--logical-in",      bridge,  "-p", "ipv4",
          "--ip-proto", "tcp", "-j", "redirect",     "--redirect-target", "ACCEPT"};
}

}  // namespace

base::Result<CertPoolPtr> CertPoolFromPEM(const std::string& pem) {
  if (pem.empty()) return base::Fail("empty cacert string");
  auto certs = readCerts(pem);
  if (certs.empty()) return base::Fail("AppendCertsFromPEM failed to parse the cert PEM");
  CertPoolPtr pool = newPool();
  // The store takes its own reference to each certificate, so `certs` may go when the function
  // returns.
  for (auto& c : certs) X509_STORE_add_cert(pool.get(), c.get());
  return pool;
}

base::Result<CertPoolPtr> SystemPoolWithPEM(const std::string& pem) {
  CertPoolPtr pool = newPool();
  // Points the store at OpenSSL's default certificate locations; the certificates of `pem` are
  // then added to those.
  if (X509_STORE_set_default_paths(pool.get()) != 1) {
    return base::Fail(opensslError("SystemCertPool"));
  }
  auto certs = readCerts(pem);
  // Text without a certificate fails the whole call instead of giving back a pool with the
  // system's roots alone.
  if (certs.empty()) return base::Fail("failed to add CACert to system cert pool");
  for (auto& c : certs) X509_STORE_add_cert(pool.get(), c.get());
  return pool;
}

// Creates the chain and then hooks it into PREROUTING. It must run before the first ebtablesAdd,
// whose rules go into this chain.
void ebtablesChain() {
  auto ran =
      base::DefaultRunner()->Run(base::Command({kEbtables, "-t", "nat", "-N", kEbtablesChain}));
  // Creating a chain that exists fails. Returning here keeps a restart from hooking it a second
  // time, which would send each frame through the chain twice.
  if (!ran || ran->exit_code != 0) {
    // Left from a run that was not torn down: its hook is there too.
    log::Info("PROXY ebtables chain {} not created: {}", kEbtablesChain,
              ran ? ran->output : ran.error().message());
    return;
  }
  ran = base::DefaultRunner()->Run(
      base::Command({kEbtables, "-t", "nat", "-A", "PREROUTING", "-j", kEbtablesChain}));
  if (!ran || ran->exit_code != 0) {
    log::Error("PROXY failed to hook ebtables chain {}: {}", kEbtablesChain,
               ran ? ran->output : ran.error().message());
  }
}

void ebtablesAdd(const std::string& bridge) {
  if (bridge.empty()) {
    log::Error("PROXY empty bridge name");
    return;
  }
  runEbtables(bridgeRule("-A", bridge), bridge, true);
}

void ebtablesDel(const std::string& bridge) {
  if (bridge.empty()) {
    log::Error("PROXY empty bridge name");
    return;
  }
  runEbtables(bridgeRule("-D", bridge), bridge, false);
}

// --- registry -------------------------------------------------------------------------------

ozkClientConfigMap::ozkClientConfigMap(ClientHostInfoSource source, ClientHostInfo host,
                                       base::Queue<bool>* ip_added, base::Queue<bool>* ip_removed)
    : source_(std::move(source)),
      ip_added_(ip_added),
      ip_removed_(ip_removed),
      hostIP_(hostAddressSet(host)),
      bridges_(std::move(host.bridges)) {}

ClientTlsConfigPtr ozkClientConfigMap::TollgateClientConfig() const {
  std::shared_lock lock(mu_);
  // The ID stays empty until Add has handled a certificate marked Tollgate. A known ID can still
  // have no config, for instance after Del, and that gives null too.
  if (tollgateContainerID_.empty()) return nullptr;
  auto it = containerConfig_.find(tollgateContainerID_);
  return it == containerConfig_.end() ? nullptr : it->second;
}

CertPoolPtr ozkClientConfigMap::TollgateCertPool() const {
  std::shared_lock lock(mu_);
  return tollgateCertPool_;
}

// Affects later Adds only: configs already stored are copies and keep the roots and server name
// they were made with. A null config is ignored, so a template once set is not lost.
void ozkClientConfigMap::SetTemplate(ClientTlsConfigPtr config) {
  if (!config) return;
  std::unique_lock lock(mu_);
  log::Info("PROXY setting client TLS config template to {}", configText(*config));
  template_ = std::move(config);
}

void ozkClientConfigMap::SetTollgateCertPool(CertPoolPtr pool) {
  if (!pool) return;
  std::unique_lock lock(mu_);
  tollgateCertPool_ = std::move(pool);
}

ClientTlsConfigPtr ozkClientConfigMap::withKeyPair(const ClientTlsConfigPtr& tmpl,
                                                   const std::shared_ptr<X509>& leaf,
                                                   const std::vector<std::shared_ptr<X509>>& chain,
                                                   const std::shared_ptr<EVP_PKEY>& key) const {
  // Works on a copy, so the template itself never carries a key pair. `tmpl` must not be null, and
  // each caller in Add checks that first.
  auto c = std::make_shared<ClientTlsConfig>(*tmpl);
  c->leaf = leaf;
  c->chain = chain;
  c->key = key;
  return c;
}

// Stores a certificate under one of three kinds of key: the fixed ID "Unidentified", the container
// ID for host-network and Tollgate containers, or each IP address of the message. A null message
// is accepted and does nothing. The lock is held throughout, so readers see either the old config
// or the new one for a key.
base::Status ozkClientConfigMap::Add(const model::UserProxyCertInfo* m) {
  if (!m) return {};
  std::unique_lock lock(mu_);
  if (m->Tollgate) {
    log::Info("PROXY CCTRL tollgate client cert={}", base::keypair::CertPretty(m->Cert));
  } else {
    log::Info("PROXY CCTRL client cert container ID {} container name {} IP={} cert={}",
              m->ContainerID, m->ContainerName, base::GoList(m->IP),
              base::keypair::CertPretty(m->Cert));
  }
  // Parsed before anything is stored, so a bad certificate or key leaves the registry as it was.
  auto kp = parseKeyPair(m->Cert, m->Priv);
  if (!kp) return base::Fail(kp.error());
  std::shared_ptr<X509> leaf = kp->certs.front();
  std::vector<std::shared_ptr<X509>> chain(kp->certs.begin() + 1, kp->certs.end());

  // This entry needs no Container in the message, and no name or roles are recorded for it.
  if (m->ContainerID == "Unidentified") {
    if (!template_) return base::Fail("nil tls config template");
    containerConfig_[m->ContainerID] = withKeyPair(template_, leaf, chain, kp->key);
    log::Info("PROXY CCTRL saved TLS config for container ID {}", m->ContainerID);
    return {};
  }
  // These are filed by container ID and not by address, so the addresses in the message are not
  // used.
  if (m->NetEqualsHost || m->Tollgate) {
    if (!m->Container) return base::Fail("empty Container in cert msg");
    // The ID comes from the nested Container, which is why that must be present; the message's own
    // ContainerID is not read on this branch.
    const std::string& id = m->Container->ContainerID;
    if (m->Tollgate) tollgateContainerID_ = id;
    log::Info("PROXY CCTRL net=host container ID {}", id);
    if (!template_) return base::Fail("nil TLS config template");
    containerConfig_[id] = withKeyPair(template_, leaf, chain, kp->key);
    log::Info("PROXY CCTRL saved TLS config for container ID {}", id);
    containerNameRoles_[id] = nameAndDNSNames(leaf.get());
    return {};
  }
  // Decides below whether this certificate has roles to offer beyond a common name.
  const bool has_dns = !base::CertDNSNames(leaf.get()).empty();
  for (const auto& ip : m->IP) {
    if (!template_) return base::Fail("nil tls config template");
    config_[ip] = withKeyPair(template_, leaf, chain, kp->key);
    // A host address takes a new name and roles only from a certificate that has DNS names. One
    // with just a common name would otherwise wipe out the roles already recorded for that
    // address. The TLS config is replaced either way.
    if (!hostIP_.contains(ip) || has_dns) nameRoles_[ip] = nameAndDNSNames(leaf.get());
  }
  return {};
}

// Has two strengths. With DeleteContainer everything about the container goes; without it the
// certificate and the roles go but the name stays. Unlike Add, it treats a null message as an
// error.
base::Status ozkClientConfigMap::Del(const model::UserProxyCertInfo* m) {
  if (!m) return base::Fail("nil msg");
  std::unique_lock lock(mu_);
  const std::string& id = m->ContainerID;
  if (m->DeleteContainer) {
    log::Info("PROXY deleting name role config for container ID {}", id);
    containerNameRoles_.erase(id);
    containerConfig_.erase(id);
    for (const auto& ip : m->IP) {
      // Host addresses are not tied to one container, so their config and roles outlive the
      // deletion of any one of them.
      if (hostIP_.contains(ip)) continue;
      config_.erase(ip);
      nameRoles_.erase(ip);
    }
  } else {
    log::Info("PROXY deleting role config for container ID {}", id);
    // The emptiness test matters because resize(1) would grow an empty list to one blank name. On
    // a list of a name and two roles it leaves just the name.
    if (auto it = containerNameRoles_.find(id);
        it != containerNameRoles_.end() && !it->second.empty()) {
      it->second.resize(1);
    }
    containerConfig_.erase(id);
    for (const auto& ip : m->IP) {
      if (hostIP_.contains(ip)) continue;
      config_.erase(ip);
      if (auto it = nameRoles_.find(ip); it != nameRoles_.end() && !it->second.empty()) {
        it->second.resize(1);
      }
    }
  }
  log::Info("PROXY deleted client cert config for container ID {}", id);
  return {};
}

void ozkClientConfigMap::AddNameRoleInfo(const model::UserProxyNameRolesInfo* m) {
  if (!m) return;
  std::unique_lock lock(mu_);
  if (m->NetEqualsHost || m->Tollgate) {
    // Without a Container there is no ID to file the roles under, and the message is dropped
    // without an error.
    if (m->Container) containerNameRoles_[m->Container->ContainerID] = m->NameRoles;
    return;
  }
  for (const auto& ip : m->IPs) {
    // The first entry is the name, so more than one means that there are roles. As in Add, a bare
    // name does not replace what is recorded for a host address.
    if (!hostIP_.contains(ip) || m->NameRoles.size() > 1) nameRoles_[ip] = m->NameRoles;
  }
}

// Lists container configs, then addresses, then container names and roles. An address appears only
// if it has a TLS config, even when a name is recorded for it.
std::vector<std::string> ozkClientConfigMap::DumpInfo() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, _] : containerConfig_) {
    out.push_back(fmt::format("container {} has client TLS config", id));
  }
  for (const auto& [ip, _] : config_) {
    std::string line = ip;
    if (auto it = nameRoles_.find(ip); it != nameRoles_.end() && !it->second.empty()) {
      const auto& list = it->second;
      // A lone entry is just a name, so the line is the address and that name; "roles=" appears
      // only when more follow.
      if (list.size() == 1) {
        line += " " + list[0];
      } else {
        line += fmt::format(" {} roles={}", list[0],
                            base::GoList(std::vector<std::string>(list.begin() + 1, list.end())));
      }
    }
    out.push_back(std::move(line));
  }
  for (const auto& [id, list] : containerNameRoles_) {
    out.push_back(fmt::format("{}container ID {} nameRoles={}",
                              id == tollgateContainerID_ ? "tollgate " : "", id,
                              base::GoList(list)));
  }
  return out;
}

// Reads the host's state again and brings the ebtables rules into line with it. Only differences
// are acted on, and if the host cannot be read, both the rules and the registry stay as they were.
base::Status ozkClientConfigMap::RefreshHostInfo() {
  std::vector<std::string> old_list;
  {
    // The lock covers just this copy. Reading the host and running ebtables can take a while, and
    // connections looking up their config should not wait for that.
    std::shared_lock lock(mu_);
    old_list = bridges_;
  }
  if (!source_) return base::Fail("no host information");
  auto host = source_();
  if (!host) return base::Fail(host.error());
  std::set<std::string> old(old_list.begin(), old_list.end());
  for (const auto& b : host->bridges) {
    // erase returns 0 for a bridge not seen before, and takes known ones out of `old`, so what is
    // left has disappeared. From {br0, br1} to {br1, br2}, br2 is added and br0 deleted.
    if (old.erase(b) == 0) ebtablesAdd(b);
  }
  for (const auto& b : old) ebtablesDel(b);
  auto ips = hostAddressSet(*host);
  // Addresses and bridges are swapped in under one lock, so no reader meets the new set of one
  // with the old set of the other.
  std::unique_lock lock(mu_);
  hostIP_ = std::move(ips);
  bridges_ = std::move(host->bridges);
  return {};
}

// Null means that no config is stored under this ID. The shared pointer keeps a returned config
// alive after a later Add or Del drops it from the map.
ClientTlsConfigPtr ozkClientConfigMap::ContainerConfig(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = containerConfig_.find(id);
  return it == containerConfig_.end() ? nullptr : it->second;
}

ClientTlsConfigPtr ozkClientConfigMap::AddressConfig(const std::string& ip) const {
  std::shared_lock lock(mu_);
  auto it = config_.find(ip);
  return it == config_.end() ? nullptr : it->second;
}

std::unique_ptr<ozkClientConfigMap> ozkClientInitialize(ClientHostInfoSource source,
                                                        base::Queue<bool>* ip_added,
                                                        base::Queue<bool>* ip_removed) {
  ClientHostInfo host;
  if (source) {
    if (auto read = source()) {
      host = std::move(*read);
    } else {
      // Starting with no bridges is recoverable: the next successful refresh finds them all new
      // and adds their rules.
      log::Error("PROXY failed to read host information: {}; client TLS registry starts empty",
                 read.error().message());
    }
  }
  // The chain has to exist before any bridge rule is appended to it.
  ebtablesChain();
  for (const auto& b : host.bridges) ebtablesAdd(b);
  // The registry gets the same bridge list whose rules were just added, so the first refresh does
  // not add them again.
  return std::make_unique<ozkClientConfigMap>(std::move(source), std::move(host), ip_added,
                                              ip_removed);
}

// --- handler --------------------------------------------------------------------------------

namespace {

// The message type's text form (UserProxyMsgType's String).
std::string msgTypeName(int64_t type) {
  // Indexed by the numeric message type, so the order here has to follow the values of the
  // enumeration.
  static constexpr const char* kNames[] = {"DUMMY_USER_PROXY_MSG_TYPE",
                                           "USER_PROXY_CERT_INFO",
                                           "USER_PROXY_DELETE_CERT_INFO",
                                           "USER_PROXY_SECURITY_POLICIES_INFO",
                                           "USER_PROXY_SECURITY_DELETE_MESSAGE_INFO",
                                           "USER_PROXY_POLICY_IP_INFO",
                                           "USER_PROXY_DUMP",
                                           "USER_PROXY_NAMEROLES_INFO",
                                           "MAX_SIZE_USER_PROXY_MSG_TYPE"};
  // The value comes from a message and may lie outside the table; it is then shown as a number
  // instead of being used as an index.
  if (type >= 0 && type < static_cast<int64_t>(std::size(kNames))) return kNames[type];
  return fmt::format("UserProxyMsgType({})", type);
}

// Builds two pools from one CA: one holding only that CA, for the template of container configs,
// and one that adds it to the system's roots. If the first cannot be built, both settings keep
// their previous values.
void handleCACert(ozkClientConfigMap& registry, const model::CACertInfo* ca) {
  if (!ca) {
    log::Error("nil cacert");
    return;
  }
  log::Info("PROXY CCTRL new cacert {}", ca->CACertPEM);
  auto pool = CertPoolFromPEM(ca->CACertPEM);
  if (!pool) {
    log::Error("PROXY CCTRL ozkCABundle {}", pool.error().message());
    return;
  }
  auto tmpl = std::make_shared<ClientTlsConfig>();
  tmpl->roots = *pool;
  tmpl->server_name = "OrwickService";
  // Set before the system pool is tried, so a failure there still leaves container configs with
  // the new CA.
  registry.SetTemplate(std::move(tmpl));
  auto system = SystemPoolWithPEM(ca->CACertPEM);
  if (!system) {
    log::Error("PROXY CCTRL {}", system.error().message());
    return;
  }
  registry.SetTollgateCertPool(std::move(*system));
}

}  // namespace

// The single loop through which queued changes reach the registry, one at a time and in queue
// order. Between the two queues there is no order: a certificate handled before the first CA finds
// no template and is refused by Add with an error. The loop ends when either input queue is
// closed.
base::Task<void> ozkClientTollgateHandler(ozkClientConfigMap& registry, CACertQueue* cacert,
                                          ControlQueue* control, DumpQueue* dump) {
  if (!cacert || !control || !dump) {
    log::Error("nil chan arg");
    co_return;
  }
  for (;;) {
    // The cases are made anew on every turn, because each holds the result of one receive.
    base::RecvCase<std::shared_ptr<const model::CACertInfo>> ca_case(*cacert);
    base::RecvCase<model::UserProxyInfo> ctl_case(*control);
    size_t fired = co_await base::Select(ca_case, ctl_case);
    if (fired == 0) {
      if (ca_case.closed()) co_return;
      // The pointer is borrowed from `ca_case`, which keeps the message alive until the end of
      // this turn.
      handleCACert(registry, ca_case.value->get());
      continue;
    }
    if (ctl_case.closed()) co_return;
    // Refers into `ctl_case`, which lives to the end of the turn and so also across the co_await
    // in the dump branch.
    const model::UserProxyInfo& msg = *ctl_case.value;
    switch (msg.Type) {
      case model::USER_PROXY_CERT_INFO:
        // A refused message is logged and the loop carries on, so one bad certificate does not
        // stop those behind it. The log text leaves out the private key.
        if (auto st = registry.Add(msg.UserProxyCertInfo.get()); !st) {
          log::Error("PROXY ozkClientCerts.Add: m={}, err={}",
                     msg.UserProxyCertInfo ? certInfoText(*msg.UserProxyCertInfo) : "<nil>",
                     st.error().message());
        }
        break;
      case model::USER_PROXY_DELETE_CERT_INFO:
        if (auto st = registry.Del(msg.UserProxyCertInfo.get()); !st) {
          log::Error("PROXY ozkClientCerts.Del: m={}, err={}",
                     msg.UserProxyCertInfo ? certInfoText(*msg.UserProxyCertInfo) : "<nil>",
                     st.error().message());
        }
        break;
      case model::USER_PROXY_DUMP:
        // No further message is handled until this send completes, so whoever asks for a dump has
        // to receive it.
        co_await dump->Send(registry.DumpInfo());
        break;
      case model::USER_PROXY_NAMEROLES_INFO:
        registry.AddNameRoleInfo(msg.UserProxyNameRolesInfo.get());
        break;
      default:
        log::Warn("PROXY unknown user proxy message type: {}", msgTypeName(msg.Type));
    }
  }
}

base::Task<void> ozkClientRefresher(ozkClientConfigMap& registry,
                                    std::chrono::steady_clock::duration period) {
  // Takes the place of a missing channel so that Select always has three cases. Nothing is sent to
  // it and it is not closed, so its case does not fire. It lives as long as the loop that points
  // to it.
  base::Queue<bool> never;
  base::Queue<bool>* added = registry.IPAddedCh() ? registry.IPAddedCh() : &never;
  base::Queue<bool>* removed = registry.IPRemovedCh() ? registry.IPRemovedCh() : &never;
  for (;;) {
    base::RecvCase<bool> a(*added);
    base::RecvCase<bool> r(*removed);
    // A new timer on every turn: the period runs from the end of the last refresh, and a refresh
    // set off by an address change starts it over.
    base::After tick(period);
    size_t fired = co_await base::Select(a, r, tick);
    // The received value is not looked at; any message means refresh now, and a closed channel
    // ends the task.
    if ((fired == 0 && a.closed()) || (fired == 1 && r.closed())) co_return;
    // RefreshHostInfo waits for external commands, so it is handed to base::Blocking instead of
    // running inside the coroutine. `registry` is held by reference and has to outlive this task.
    auto st = co_await base::Blocking([&registry] { return registry.RefreshHostInfo(); });
    if (!st) log::Warn("PROXY refreshing host information: {}", st.error().message());
  }
}

// --- sender ---------------------------------------------------------------------------------

base::Task<void> ClientCertControl::send(int64_t type,
                                         std::shared_ptr<model::UserProxyCertInfo> cert,
                                         std::shared_ptr<model::UserProxyNameRolesInfo> roles) {
  // Each caller fills just one of the two payloads and passes null for the other; the handler
  // picks the payload by the type.
  model::UserProxyInfo msg;
  msg.Type = type;
  msg.UserProxyCertInfo = std::move(cert);
  msg.UserProxyNameRolesInfo = std::move(roles);
  co_await d_.control.Send(std::move(msg));
}

base::Task<void> ClientCertControl::SendClientRoles(model::ContainerEventsInfo container,
                                                    std::vector<std::string> roles) {
  const std::string own = d_.containers.OwnContainerID();
  // An unknown own ID is empty, and the first test keeps it from matching a container whose ID is
  // empty as well.
  const bool tollgate = !own.empty() && container.ContainerID == own;
  auto m = std::make_shared<model::UserProxyNameRolesInfo>();
  // The own container is filed by its ID in AddNameRoleInfo, so its message carries no addresses.
  if (!tollgate) m->IPs = container.ContainerIPs;
  // The name goes first and the roles after it, the order in which the registry keeps and trims
  // these lists.
  m->NameRoles.push_back(container.ContainerName);
  m->NameRoles.insert(m->NameRoles.end(), roles.begin(), roles.end());
  // The callback is optional; without it the container counts as not using the host's network.
  m->NetEqualsHost = d_.net_equals_host && d_.net_equals_host(container.ContainerID);
  m->Tollgate = tollgate;
  log::Info("CCTRL informing proxy: container ID={}, IPs {}, name and roles {}",
            container.ContainerID, base::GoList(m->IPs), base::GoList(m->NameRoles));
  // The container is moved away only here, after its ID, name and addresses have been read for the
  // message and the log.
  m->Container = std::make_shared<model::ContainerEventsInfo>(std::move(container));
  co_await send(model::USER_PROXY_NAMEROLES_INFO, nullptr, std::move(m));
}

base::Task<void> ClientCertControl::sendProxyClientDeleteCertContainer(
    model::ContainerEventsInfo container, std::vector<std::string> ips, bool delete_container) {
  const std::string own = d_.containers.OwnContainerID();
  auto m = std::make_shared<model::UserProxyCertInfo>();
  m->Client = true;
  // The addresses come from the caller and not from `container`, because the two delete paths
  // below gather them differently.
  m->IP = std::move(ips);
  m->ContainerID = container.ContainerID;
  m->ContainerName = container.ContainerName;
  m->NetEqualsHost = d_.net_equals_host && d_.net_equals_host(container.ContainerID);
  m->Tollgate = !own.empty() && container.ContainerID == own;
  // Passed on to Del, where it decides between removing everything and keeping the container's
  // name.
  m->DeleteContainer = delete_container;
  m->Container = std::make_shared<model::ContainerEventsInfo>(std::move(container));
  co_await send(model::USER_PROXY_DELETE_CERT_INFO, std::move(m), nullptr);
}

base::Task<void> ClientCertControl::sendProxyClientCert(model::ContainerEventsInfo container,
                                                        std::vector<std::string> ips,
                                                        std::string cert, std::string key) {
  const std::string own = d_.containers.OwnContainerID();
  auto m = std::make_shared<model::UserProxyCertInfo>();
  m->Client = true;
  m->IP = std::move(ips);
  m->Cert = std::move(cert);
  m->Priv = std::move(key);
  m->ContainerID = container.ContainerID;
  m->ContainerName = container.ContainerName;
  m->NetEqualsHost = d_.net_equals_host && d_.net_equals_host(container.ContainerID);
  m->Tollgate = !own.empty() && container.ContainerID == own;
  // Add takes the ID of host-network and Tollgate containers from this nested copy. It is moved in
  // last, since the lines above still read `container`.
  m->Container = std::make_shared<model::ContainerEventsInfo>(std::move(container));
  co_await send(model::USER_PROXY_CERT_INFO, std::move(m), nullptr);
}

base::Task<void> ClientCertControl::sendProxyVPNClientCert(std::string cert, std::string key) {
  auto m = std::make_shared<model::UserProxyCertInfo>();
  m->Client = true;
  // There is no real container behind this certificate, so a fixed text serves as both ID and
  // name, and no nested Container is attached.
  m->ContainerID = m->ContainerName = "vpn-client";
  m->Cert = std::move(cert);
  m->Priv = std::move(key);
  co_await send(model::USER_PROXY_CERT_INFO, std::move(m), nullptr);
}

base::Task<void> ClientCertControl::deleteProxyClient(model::ContainerEventsInfo container) {
  log::Fine("PROXY sending client proxy delete for container ID={}", container.ContainerID);
  // Fetched in a statement of its own: inside the call below, `container` might already have been
  // moved from when its ID is read.
  auto ips = d_.containers.IPsForProxy(container.ContainerID);
  co_await sendProxyClientDeleteCertContainer(std::move(container), std::move(ips), true);
}

base::Task<void> ClientCertControl::deleteProxyClientPreserveHostIPs(
    model::ContainerEventsInfo container) {
  log::Fine("PROXY sending client proxy delete for container ID={}", container.ContainerID);
  // A copy, because `container` itself is moved into the message afterwards.
  std::vector<std::string> ips = container.ContainerIPs;
  if (d_.host_port_bindings) {
    auto bindings = d_.host_port_bindings(container.ContainerID);
    // The container's own addresses come first and those of its host port bindings follow. Del
    // passes over any that are host addresses, so those keep their config.
    ips.insert(ips.end(), bindings.begin(), bindings.end());
  }
  co_await sendProxyClientDeleteCertContainer(std::move(container), std::move(ips), true);
}

}  // namespace tollgate::proxy
