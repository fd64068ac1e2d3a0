// The TLS facts of one filed connection: protocol version, cipher suite and what the server's
// and the client's certificates say, as reported with a link.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>

#include "model/messages.h"

namespace tollgate::topology {

// "TLS 1.0".."TLS 1.2", anything else "INVALID %04x". Stavik reads these texts, so TLS 1.3 is
// not named either.
std::string TLSVersionText(uint16_t version);

// The first organisational unit of the certificate's subject; empty when it has none.
std::string FirstSubjectOU(const X509* cert);

// The details record of a connection of `link_id`. The server certificate is required by the
// caller; `client` may be null (the client showed no certificate).
std::shared_ptr<model::TLSInfo> NewTLSInfo(uint64_t link_id, uint16_t version,
                                           uint16_t cipher_suite, const X509* client,
                                           const X509* server);

}  // namespace tollgate::topology
