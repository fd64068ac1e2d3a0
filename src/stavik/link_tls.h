// The link's certificate files: the TLS client context built from them, the renewal decision
// and the checks a renewed certificate must pass before it replaces the old one.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace tollgate::stavik {

using SysTime = std::chrono::system_clock::time_point;

// The agent's certificate and key as client credentials, and the CA file's certificates as the
// only trusted roots. A CA file without any certificate gives
// "failed to parse pem blocks for certificate".
base::Result<std::shared_ptr<boost::asio::ssl::context>> ClientTLSContext(
    const std::string& cert_pem, const std::string& key_pem, const std::string& ca_pem);

// The first PEM block of a certificate file.
struct FirstCert {
  bool found = false;      // the file holds a PEM block at all
  bool remainder = false;  // anything follows that block
  SysTime not_before{};
  SysTime not_after{};
};
// An error when the first block is not a valid certificate.
base::Result<FirstCert> ReadFirstCert(const std::string& pem);

// now plus `months` calendar months, days overflowing into the next month.
SysTime AddMonths(SysTime t, int months);

// A certificate is renewed once less than the lesser of three calendar months and a third of
// its lifetime remains: a controller that issues short-lived certificates then gets a renewal
// near the end of each one, not on every connection.
bool DueForRenewal(SysTime now, const FirstCert& cert);

// A renewal answer may replace the current certificate only when it parses, belongs to the
// new key and chains to the CA file.
base::Status CheckRenewedCert(const std::string& cert_pem, const std::string& key_pem,
                              const std::string& ca_pem);

// Replaces dir/tollgate.crt and dir/tollgate.key (mode 0600) through temporary files, so that a
// failed write leaves the old pair in place.
base::Status WriteCertAndKey(const std::string& dir, const std::string& cert_pem,
                             const std::string& key_pem);

}  // namespace tollgate::stavik
