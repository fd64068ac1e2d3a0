// The agent's own certificate on a new host: a fresh key and signing request, signed by Helmdeck
// through the REST API, stored with the CA bundle in the install directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/helmdeck.h"
#include "agent/settings.h"
#include "base/error.h"
#include "base/keypair.h"
#include "base/record.h"
#include "model/messages.h"

namespace tollgate::agent {

inline constexpr std::string_view kCACertFile = "cacert.crt";
inline constexpr std::string_view kTollgateCertFile = "tollgate.crt";
inline constexpr std::string_view kTollgateKeyFile = "tollgate.key";

// The three files the Stavik link reads for every connection.
std::vector<std::string> AgentCertFiles();

struct TollgateCertRequest {
  model::CASignInfo csr;
};

struct TollgateCertRequestResponse {
  std::string cluster_name;
  base::Bytes root_ca_certs;
  base::Bytes intermediate_ca_certs;
  base::Bytes issued_cert;

  // Roots, a line feed, intermediates; each without zero bytes at its ends.
  std::string CACertBytes() const;
};

struct CertRequestV2Resp {
  std::string request_id;
  int64_t error_code = 0;
  std::string error_description;
  TollgateCertRequestResponse data;
};

// True when every name in dir exists with a size above zero.
bool AllFilesPresentNonEmpty(const std::string& dir, const std::vector<std::string>& names);

struct FileToPersist {
  std::string name;
  std::string contents;
};

// Writes the files in order, each beside its final name and then renamed over it, logging
// "saved <name> to <dir>" after each; stops at the first error. Every file ends with mode 0600,
// whatever an older one had: the CA bundle is the link's trust anchor (a file others may write
// would let them replace it), and the certificate and key are the agent's identity.
base::Status PersistFiles(const std::string& dir, const std::vector<FileToPersist>& files);

// Has Helmdeck sign a new key's request and writes cacert.crt, tollgate.crt and tollgate.key.
base::Status RetrieveCertFromRESTAPI(const BaseConfig& cfg, const std::string& dir,
                                     const HelmdeckClient& helmdeck,
                                     base::keypair::KeyKind kind = base::keypair::CurrentKeyKind());

}  // namespace tollgate::agent

TOLLGATE_RECORD(tollgate::agent::TollgateCertRequest, TOLLGATE_FIELD(csr));
TOLLGATE_RECORD(tollgate::agent::TollgateCertRequestResponse, TOLLGATE_FIELD(cluster_name),
                TOLLGATE_FIELD(root_ca_certs), TOLLGATE_FIELD(intermediate_ca_certs),
                TOLLGATE_FIELD(issued_cert));
TOLLGATE_RECORD(tollgate::agent::CertRequestV2Resp, TOLLGATE_FIELD(request_id),
                TOLLGATE_FIELD(error_code), TOLLGATE_FIELD(error_description),
                TOLLGATE_FIELD(data));
