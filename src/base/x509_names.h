// Names a certificate carries in its subject alternative name extension.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace tollgate::base {

// The DNS names of `cert`, in the order it lists them; none when it has no such extension or
// when `cert` is null.
std::vector<std::string> CertDNSNames(const X509* cert);

}  // namespace tollgate::base
