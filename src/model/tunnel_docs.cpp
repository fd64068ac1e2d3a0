/*
 * Strips private keys and packet-filter dumps from tunnel records in place, so callers still
 * needing them sanitize a copy.
 */
#include "model/tunnel_docs.h"

namespace tollgate::model {

void AccessTierInfo::SanitizeIPTables() {
  for (auto& host : Tollgates) host.IpTables.clear();
}

void AccessTierInfo::Sanitize() {
  SanitizeIPTables();
  TunnelSatellite.reset();
  TunnelEnduser.reset();
}

void SatelliteTunnelConfig::Sanitize() {
  WireguardPrivateKey.clear();
  IpTables.clear();
}

}  // namespace tollgate::model
