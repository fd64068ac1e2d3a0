/*
 * Validates the Stavik address and the log levels at start-up and prints the settings.
 * CheckAccessTierLocalConfig and validateConfig share the same helpers for splitting the address,
 * parsing the port and checking the levels, and both stop at the first failure. The former only
 * reads the record; the latter also resolves the host, stores addresses and port in StavikInfo and
 * changes the configuration.
 */
#include "agent/validate.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/netutil.h"

namespace tollgate::agent {

namespace log = base::log;

namespace {

// The match is exact, so "info" and an empty level are both rejected.
bool validLevel(const std::string& level) {
  return level == "ERR" || level == "WARN" || level == "INFO" || level == "DEBUG";
}

// A missing base section or address becomes an empty string, which splitStavikAddress then rejects
// because it has no colon.
std::string stavikAddress(const AccessTierLocalConfig& config) {
  return config.base && config.base->stavik_address ? *config.base->stavik_address : "";
}

struct HostAndPort {
  std::string host;
  std::string port_text;
};

base::Result<HostAndPort> splitStavikAddress(const std::string& address) {
  size_t colon = address.find(':');
  if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos ||
      colon == 0 || colon + 1 == address.size()) {
    return base::Failf("invalid format for Stavik address={}, correct format is 'ip_addr:port'",
                       address);
  }
  return HostAndPort{address.substr(0, colon), address.substr(colon + 1)};
}

base::Result<uint64_t> parsePort(const std::string& port_text) {
  uint64_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text has to be consumed: "443x" stops at the x and fails. Signs, blanks, an empty
  // text and values too large for 64 bits are refused too.
  if (ec != std::errc() || end != port_text.data() + port_text.size()) {
    return base::Failf("invalid Stavik port number {}", port_text);
  }
  return port;
}

// config.logging must be set before this is called. The console level is checked first, so it is
// the one reported when both are invalid.
base::Status checkLevels(const AccessTierLocalConfig& config) {
  if (!validLevel(config.logging->console_log_level)) {
    return base::Failf("invalid console log level {}", config.logging->console_log_level);
  }
  if (!validLevel(config.logging->file_log_level)) {
    return base::Failf("invalid file log level {}", config.logging->file_log_level);
  }
  return {};
}

}  // namespace

base::Status CheckAccessTierLocalConfig(const AccessTierLocalConfig& config) {
  auto parts = splitStavikAddress(stavikAddress(config));
  if (!parts) return base::Fail(parts.error());
  if (auto port = parsePort(parts->port_text); !port) return base::Fail(port.error());
  return checkLevels(config);
}

base::Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps the system from listing an address again for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // A failed look-up leaves no list to free, so returning here needs no freeaddrinfo.
  if (rc != 0) return base::Failf("lookup {}: {}", host, ::gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    // NI_NUMERICHOST gives the address as digits without a reverse look-up. An entry that cannot
    // be converted is skipped and the others are kept.
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    // Passing through ParseIP and IPString gives equal addresses the same text, so the search
    // finds duplicates. The system's order is kept.
    std::string ip = base::IPString(base::ParseIP(buf));
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return base::Failf("lookup {}: no such host", host);
  return out;
}

// Results are stored as the steps succeed: a bad port leaves the new addresses in stavik, and a
// bad log level leaves the port there as well.
base::Status validateConfig(AccessTierLocalConfig& config, StavikInfo& stavik,
                            const Resolver& resolve, const std::function<void()>& start_profiling) {
  auto parts = splitStavikAddress(stavikAddress(config));
  if (!parts) return base::Fail(parts.error());
  const std::string& host = parts->host;

  std::vector<std::string> ips;
  // A literal address is stored in its normalised text form and never reaches the resolver.
  if (base::IP ip = base::ParseIP(host); !ip.empty()) {
    ips.push_back(base::IPString(ip));
  } else {
    auto resolved = resolve(host);
    if (!resolved) return base::Failf("failed to resolve address {}", host);
    ips = std::move(*resolved);
    log::Info("resolved stavik host {} to IP address {}", host, base::GoList(ips));
  }
  stavik.SetResolvedIP(std::move(ips));

  auto port = parsePort(parts->port_text);
  if (!port) return base::Fail(port.error());
  stavik.SetPort(*port);

  if (auto st = checkLevels(config); !st) return st;
  // Profiling starts only after every check has passed, and a null start_profiling turns it off
  // whatever the setting says.
  if (config.debugging->mem_profile && start_profiling) start_profiling();
  config.debugging->address_transparency = false;
  return {};
}

// The base settings pass through Sanitized first, while config is marshalled as it stands, so a
// field added there can appear in the log. The status is always success.
base::Status printSanitizedSettings(const BaseConfig& base_config,
                                    const AccessTierLocalConfig& config) {
  log::Info("Base settings: {}", base::json::MarshalIndent(Sanitized(base_config), "", "  "));
  log::Info("Common settings: {}", base::json::MarshalIndent(config, "", "  "));
  return {};
}

}  // namespace tollgate::agent
