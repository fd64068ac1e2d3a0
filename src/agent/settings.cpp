/*
 * Validates the agent's base configuration, reduces it to a printable form, and builds and merges
 * the access-tier configuration. A process-wide record starts from NewProcessLocalConfig, and
 * SyncAccessTierLocalConfig then lays another record over it section by section. The functions
 * share no state: Validate and the sync change only the object they are handed.
 */
#include "agent/settings.h"

#include <algorithm>
#include <cctype>

namespace tollgate::agent {

std::string ConfigFileInvalidValue(const std::string& config_file, const std::string& key) {
  return fmt::format("Config file {} does not specify valid value for \"{}\".\n", config_file, key);
}

base::Error MaxRetriesReached(int tries, const base::Error& last) {
  return base::Error::Wrap(last, "reached max retries ({}) with error: {}", tries, last.message());
}

base::Status BaseConfig::Validate(const std::string& config_file) {
  if (APIKey.empty()) return base::Fail(ConfigFileInvalidValue(config_file, "api_key_secret"));
  if (HelmdeckURL.empty()) return base::Fail(ConfigFileInvalidValue(config_file, "helmdeck_url"));
  if (AccessTierName.empty()) {
    return base::Fail(ConfigFileInvalidValue(config_file, "access_tier_name"));
  }
  // Reached only once the three required keys are present, so a failed check leaves the URL as it
  // was.
  if (HelmdeckURL.ends_with('/')) HelmdeckURL.pop_back();
  return {};
}

bool KeyTravelsInClear(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme(url.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http") return false;
  std::string_view host = url.substr(sep + 3);
  // The path, query and fragment go first, because an "@" or ":" in them would mislead the
  // searches below.
  host = host.substr(0, host.find_first_of("/?#"));
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // Colons inside brackets belong to an IPv6 address, not to a port. In "[::1]:8080" the "]" is at
  // index 4, so three characters from index 1 give "::1".
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? std::string_view::npos
                                                                     : host.find(']') - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "localhost" || name.ends_with(".localhost")) return false;
  base::IP ip = base::ParseIP(name);
  // A name that is not an IP literal counts as remote; it is not resolved here.
  if (ip.empty()) return true;
  return !base::IsMatchIPorCIDR(ip, "127.0.0.0/8") && !base::IsMatchIPorCIDR(ip, "::1/128");
}

SanitizedBaseConfig Sanitized(const BaseConfig& c) {
  return SanitizedBaseConfig{c.HelmdeckURL, c.AccessTierName, c.AccessTierPublicAddress,
                             RedactURL(c.HTTPSProxy)};
}

AccessTierLocalConfig NewDefaultAccessLocalConfig() {
  AccessTierLocalConfig c;
  c.logging.emplace();
  c.events.emplace();
  c.hosted_web_services.emplace();
  c.infrastructure_services.emplace();
  c.dos_protection.emplace();
  c.debugging.emplace();
  c.miscellaneous.emplace();
  c.service_discovery.emplace();
  return c;
}

AccessTierLocalConfig NewProcessLocalConfig() {
  AccessTierLocalConfig c = NewDefaultAccessLocalConfig();
  c.base.emplace();
  c.base->stavik_address.emplace();
  c.base->site_address.emplace();
  return c;
}

void SyncAccessTierLocalConfig(AccessTierLocalConfig& dst, const AccessTierLocalConfig& src) {
  if (src.base) {
    if (!dst.base) dst.base.emplace();
    if (src.base->stavik_address) dst.base->stavik_address = src.base->stavik_address;
    if (src.base->site_address) dst.base->site_address = src.base->site_address;
    if (src.base->org_name) dst.base->org_name = src.base->org_name;
  }
  // A present section replaces the whole of its counterpart, with no merging of single fields.
  // Assigning to an optional that already holds a value reuses its storage, so references to the
  // section stay valid.
  auto copy = [](auto& to, const auto& from) {
    if (from) to = from;
  };
  copy(dst.logging, src.logging);
  copy(dst.events, src.events);
  copy(dst.hosted_web_services, src.hosted_web_services);
  copy(dst.infrastructure_services, src.infrastructure_services);
  copy(dst.dos_protection, src.dos_protection);
  copy(dst.debugging, src.debugging);
  copy(dst.miscellaneous, src.miscellaneous);
  copy(dst.service_discovery, src.service_discovery);
}

}  // namespace tollgate::agent
