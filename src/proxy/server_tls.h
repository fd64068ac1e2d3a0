// TLS termination of intercepted connections: the server TLS template built from the cluster
// CA, the server certificates the agent hands the proxy (per address and server name, with the
// service and container they came with), the certificate choice during each handshake, and the
// age check of client certificates.
//
// Every address configured from the same template starts its sessions on the template's
// SSL_CTX; the client-hello callback chooses the certificate and switches the session to that
// certificate's own context, made from the template when the certificate is stored (an
// external certificate's when it is first served). Contexts are made when the template or a
// certificate changes, never per connection. With library contexts for serving threads (see
// TlsLibraries), every one of these contexts exists once in each library context, and a session
// stays within the one of the thread that started it.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/external_cert_map.h"
#include "model/proxy_control.h"
#include "model/service.h"
#include "proxy/conn.h"
#include "proxy/tls_libraries.h"
#include "proxy/tls_stream.h"

namespace tollgate::proxy {

class OZKConn;
class OZKConnMap;

using X509Ptr = std::shared_ptr<X509>;
// The cluster CA's certificates.
using CAPool = std::vector<X509Ptr>;
using CAPoolPtr = std::shared_ptr<const CAPool>;

// A pool with every certificate of the PEM text. Errors "empty cacert string" and
// "AppendCertsFromPEM failed to parse the cert PEM".
Result<CAPoolPtr> ozkCABundle(std::string_view pem);

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

struct TemplateOptions {
  bool use_rsa = false;  // debugging.use_rsa: RSA suites only
  // Client certificates of the agent's own kinds older than this and than 180 days are refused.
  std::chrono::nanoseconds max_client_cert_age = std::chrono::hours(24);
  SystemClock now = std::chrono::system_clock::now;
  // The library contexts of the serving threads; without them, the default context only.
  TlsLibrariesPtr libraries;
};

// A server TLS configuration: the context and what it was made from.
struct TlsConfig {
  // In the default library context.
  SslCtxPtr ctx;
  // The same in each serving thread's library context, by slot - 1 (see TlsLibraries).
  std::vector<SslCtxPtr> thread_ctxs;
  CAPoolPtr pool;
  TemplateOptions options;
  // Set only in the VPN configuration, which serves its one certificate.
  model::TLSCertificatePtr certificate;

  // Field names with their values, for the log.
  std::string Describe() const;
  // The context for a session the calling thread starts: its library context's.
  const SslCtxPtr& ForThisThread() const;
  // Every context of the configuration, the default one first.
  std::vector<SSL_CTX*> All() const;
};
using TlsConfigPtr = std::shared_ptr<const TlsConfig>;

// The template: CA pool as client CAs, TLS 1.2 at least, the ECDHE GCM suites (RSA ones only
// with use_rsa) in the server's order, a verified client certificate required and passed
// through the age check, no session tickets. Null (and an error log) without a pool.
TlsConfigPtr ozkBuildConfig(CAPoolPtr pool, TemplateOptions options = {});

// The age check after the library's own verification of the peer's certificate. `verified`
// says whether the library verified it; `leaf` may be null. Errors "no leaf cert" and
// "certificate for <cn> is too old, age=<h>h<m>m<s>s".
Status ozkVerifyPeerCertificate(X509* leaf, bool verified,
                                std::chrono::system_clock::time_point now,
                                std::chrono::nanoseconds max_age);

// The application protocols the server offers on one session, in preference order; without a
// list the session answers no ALPN. A client offering none of them completes without ALPN.
void SetServerProtocols(SSL* ssl, std::vector<std::string> protocols);
// Runs on the session once its certificate is chosen, with the name the client asked for as it
// arrived; it may change the session's client-certificate demand and protocols.
using HelloHook = std::function<void(SSL*, const std::string& server_name)>;
void SetHelloHook(SSL* ssl, HelloHook hook);
inline const std::vector<std::string> kHTTP2Protocols{"h2", "http/1.1"};
// The application protocol the session chose, empty without one.
std::string ChosenProtocol(const SSL* ssl);
// Why the certificate choice or the client-certificate check refused the handshake; empty
// when neither did.
std::string HandshakeRefusal(const SSL* ssl);

struct serviceExtensions {
  std::optional<model::service::HTTPRedirect> HTTPRedirect;
  std::optional<model::service::HTTPHealthCheck> HTTPHealthCheck;
};
using ExtensionsPtr = std::shared_ptr<const serviceExtensions>;

// What Config answers for one address: its configuration and, by name, the service data.
struct AddressConfig {
  TlsConfigPtr config;
  std::map<std::string, std::string> serviceIDs;
  std::map<std::string, std::string> serviceNames;
  std::map<std::string, std::string> containerIDs;
  std::map<std::string, std::string> containerNames;
  std::map<std::string, ExtensionsPtr> extensions;
  std::map<std::string, bool> isSNIs;
};

// External certificates by service ID (null when the service has none).
using GetCerter = std::function<model::TLSCertificatePtr(std::string_view service_id)>;

// The server TLS store. Writers are the server control handler's messages; readers are the
// handshakes (holding the read lock for the whole choice), connection set-up and the dump.
class ServerConfigMap {
 public:
  explicit ServerConfigMap(OZKConnMap* conns = nullptr);

  void SetTemplate(TlsConfigPtr config);
  void SetCertGetter(GetCerter getter);

  Status AddCertInfo(const model::UserProxyCertInfo* msg);
  Status DelCertInfo(const model::UserProxyCertInfo* msg);
  // The address's stored configuration (shared, never per connection) and copies of its
  // tables; with the error "No config for IP address <a>" when it has no configuration.
  std::pair<AddressConfig, Status> Config(const std::string& address) const;
  // Whether the address has a configuration, without building its tables.
  bool HasConfig(const std::string& address) const;

  // The certificate choice for the connection registered under `conn` (see ConnMap()).
  Result<model::TLSCertificatePtr> GetCertificate(const Conn* conn, std::string_view server_name,
                                                  const std::vector<std::string>& protocols) const;
  // The same for a known connection record; the caller holds the read lock (LockShared).
  Result<model::TLSCertificatePtr> lockedGetCertificate(OZKConn& conn,
                                                        std::string_view server_name) const;
  std::shared_lock<std::shared_mutex> LockShared() const { return std::shared_lock(mu_); }

  std::vector<std::string> DumpInfo() const;
  // The VPN configuration and its service ID (null and empty until a VPN certificate came).
  std::pair<TlsConfigPtr, std::string> VPN() const;

 private:
  // One certificate message's claim on (address, name). Several services may claim the same
  // name; the latest claim is served, and an earlier one comes back when the latest goes.
  struct Claim {
    model::TLSCertificatePtr cert;  // null after everything was deleted
    std::string serviceID;
    bool isSNI = false;
    std::string serviceName;
    std::string containerID;
    std::string containerName;
    ExtensionsPtr extensions;
  };
  using Claims = std::vector<Claim>;  // latest last
  using Names = std::map<std::string, Claims>;

  const Claim* active(const std::string& address, const std::string& name) const;
  // A name without a service ID at the address is added to `unknown`, for the caller to
  // report when no other choice serves the connection.
  model::TLSCertificatePtr lookup(OZKConn& conn, const std::string& name,
                                  std::vector<std::string>& unknown) const;
  void removeClaims(const std::string& address, const std::string& name,
                    const std::function<bool(const Claim&)>& which);

  OZKConnMap* conns_;
  mutable std::shared_mutex mu_;
  TlsConfigPtr template_;
  std::map<std::string, TlsConfigPtr> config_;
  std::map<std::string, Names> claims_;
  TlsConfigPtr configVPN_;
  std::string serviceIDVPN_;
  GetCerter getCerter_;
};

// The payload as a literal with its field names, its private key left out.
std::string CertInfoText(const model::UserProxyCertInfo* msg);

// The process's store, keyed to the process's connection map.
ServerConfigMap& ozkServerConfigMap();

}  // namespace tollgate::proxy
