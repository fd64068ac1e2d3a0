// Fresh private keys and PKCS #10 signing requests for the certificates Stavik's authority
// signs: the agent's own, a container's client certificate and a registered service's server
// certificate. Every request gets its own key from the system's random source.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tollgate::base::keypair {

enum class KeyKind {
  kEcdsaP256,  // SEC 1 "EC PRIVATE KEY", request signed with ECDSA and SHA-256
  kRsa,        // PKCS #1 "RSA PRIVATE KEY", request signed with SHA-256 and RSA (PKCS #1 v1.5)
};

// RSA modulus size for the RSA switch.
inline constexpr int kRSAKeyBits = 2048;

// The process-wide key-algorithm switch: start-up turns RSA on once, before any request is
// made, when debugging.use_rsa is set; nothing turns it off again.
void SetUseRSA(bool on);
KeyKind CurrentKeyKind();

// A signing request and the private key it was signed with, both PEM.
struct CSRAndKey {
  std::string csr;  // "CERTIFICATE REQUEST"
  std::string key;  // secret: never log it
};

// The agent's own certificate: client subject, common name "Orwick Tollgate".
base::Result<CSRAndKey> ClientTollgate(KeyKind kind = CurrentKeyKind());

// A container acting as a client: common name "Orwick Client <name>". A non-empty unit list
// replaces the template's single empty unit; the DNS names are always the given ones.
base::Result<CSRAndKey> Client(const std::string& name, const std::vector<std::string>& units,
                               const std::vector<std::string>& dns_names,
                               KeyKind kind = CurrentKeyKind());

// The container behind a registered service: common name = name; each non-empty list replaces
// the template's.
base::Result<CSRAndKey> Server(const std::string& name, const std::vector<std::string>& units,
                               const std::vector<std::string>& dns_names,
                               const std::vector<std::string>& ip_addresses,
                               KeyKind kind = CurrentKeyKind());

// Debug text of the first PEM block when it is an X.509 certificate: common name, DNS names
// and NotBefore, one per line. Empty when there is no certificate to show.
std::string CertPretty(const std::string& pem);

// NotBefore of the first PEM block when it is an X.509 certificate.
std::optional<std::chrono::system_clock::time_point> CertNotBefore(const std::string& pem);

}  // namespace tollgate::base::keypair
