// The agent's settings: `BaseConfig` from config.yaml, and the access-tier configuration
// `AccessTierLocalConfig` fetched from Helmdeck, with every key's default. One instance of each
// is made by start-up and handed to every component by reference; after start-up nothing
// changes them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "agent/duration.h"
#include "base/error.h"
#include "base/netutil.h"
#include "base/record.h"

namespace tollgate::agent {

// Plain durations travel as JSON integers of nanoseconds only.
using Nanoseconds = int64_t;

inline constexpr Nanoseconds kSecond = 1'000'000'000;

struct BaseConfig {
  std::string APIKey;
  std::string HelmdeckURL;
  std::string AccessTierName;
  std::string AccessTierPublicAddress;
  std::string HTTPSProxy;

  // The first required key that is empty, as ConfigFileInvalidValue; drops one trailing "/"
  // from HelmdeckURL.
  base::Status Validate(const std::string& config_file);
};

// The printable form of BaseConfig: no API key, and a proxy URL without its credentials.
struct SanitizedBaseConfig {
  std::string HelmdeckURL;
  std::string AccessTierName;
  std::string AccessTierPublicAddress;
  std::string HTTPSProxy;
};
SanitizedBaseConfig Sanitized(const BaseConfig& c);

using base::RedactURL;

// Whether a Helmdeck URL is plain http to a host other than the loopback, so that the API key in
// every request crosses the network in clear.
bool KeyTravelsInClear(std::string_view helmdeck_url);

// Texts of the two configuration errors.
std::string ConfigFileInvalidValue(const std::string& config_file, const std::string& key);
base::Error MaxRetriesReached(int tries, const base::Error& last);

struct BaseSettings {
  std::optional<std::string> stavik_address;
  std::optional<std::string> site_address;
  std::optional<std::string> org_name;
};

struct LoggingSettings {
  std::string console_log_level = "ERR";
  std::string file_log_level = "INFO";
  bool file_log = true;
  int64_t log_num = 10;
  int64_t log_size = 50;  // megabytes
  bool statsd = false;
  std::string statsd_address = "127.0.0.1:8125";
  bool enable_service_tunnel_log = true;
  int64_t packet_sampling_rate = 10;
  bool only_sample_rejections = true;
};

struct EventsSettings {
  bool access_event_credits_limiting = true;
  int64_t access_event_credits_per_interval = 5;
  Nanoseconds access_event_credits_interval = 60 * kSecond;
  int64_t access_event_credits_max = 5000;
  bool access_event_key_limiting = true;
  Nanoseconds access_event_key_expiration = 540 * kSecond;
};

struct HostedWebServicesSettings {
  bool forward_trust_cookie = false;
  bool disable_hsts = false;
  bool enable_websocket_duplex = false;
  // Bounds each exchange with an identity provider (its key set, its userinfo endpoint) and
  // with the cloud ID-token key service, so that a provider that never answers cannot hold a
  // request.
  Nanoseconds identity_provider_timeout = 10 * kSecond;
  // Where the cloud provider publishes the keys that sign its ID tokens.
  std::string cloud_id_token_keys_url = "https://www.googleapis.com/oauth2/v3/certs";
};

struct InfrastructureServicesSettings {
  Nanoseconds maximum_session_timeout = 12 * 3600 * kSecond;
};

struct DosProtectionSettings {
  bool bad_actor = false;
  int64_t infraction_count = 10;
  Nanoseconds sentence_time = 600 * kSecond;
};

struct DebuggingSettings {
  bool http_backend_log = false;
  bool visibility_only = false;
  Nanoseconds stavik_timeout = 0;  // 0: never fail open
  bool keep_alive = true;
  Nanoseconds keep_idle = 59 * kSecond;
  Nanoseconds keep_interval = 59 * kSecond;
  int64_t keep_count = 3;
  std::string cpu_profile;
  bool mem_profile = true;
  bool host_only = true;
  bool disable_docker = false;
  bool send_zeros = false;
  int64_t period = 20;
  bool request_level_events = true;
  bool address_transparency = true;  // validation forces it off
  bool use_rsa = false;
  bool full_server_cert_chain = true;
  bool code_flow = true;
  Nanoseconds inactivity_timeout = 3600 * kSecond;
  Nanoseconds client_timeout = 20 * kSecond;
};

struct MiscellaneousSettings {
  bool access_tier = true;
  std::map<std::string, std::string> host_tags;
  int64_t listen_port = 9999;
  int64_t listen_port_health = 9998;
  std::string public_ip_source = "default";
  int64_t cpu_limit = 100;
  bool user_mode_tunnel = false;
  std::string enduser_tunnel_cidr = "100.64.0.0/11";
  bool enable_ipv6_resolution = false;
  bool persist_cookie = false;
};

struct ServiceDiscoverySettings {
  bool service_discovery_enable = false;
  int64_t service_discovery_msg_limit = 100;
  Duration service_discovery_msg_timeout{std::chrono::seconds(10)};
};

// Sections that a fetched record lacks stay empty; in the process-wide record every section is
// present. JSON null for a key keeps the key's current value.
struct AccessTierLocalConfig {
  std::optional<BaseSettings> base;
  std::optional<LoggingSettings> logging;
  std::optional<EventsSettings> events;
  std::optional<HostedWebServicesSettings> hosted_web_services;
  std::optional<InfrastructureServicesSettings> infrastructure_services;
  std::optional<DosProtectionSettings> dos_protection;
  std::optional<DebuggingSettings> debugging;
  std::optional<MiscellaneousSettings> miscellaneous;
  std::optional<ServiceDiscoverySettings> service_discovery;
  std::optional<std::string> spec;
};

// The reply to the configuration fetch.
struct AccessTierLocalConfigV2Resp {
  std::string request_id;
  int64_t error_code = 0;
  std::string error_description;
  AccessTierLocalConfig data;
};

// Every section but base present with its defaults; base and spec absent.
AccessTierLocalConfig NewDefaultAccessLocalConfig();

// The process-wide record as it stands before the fetch: the defaults plus a base section whose
// addresses are empty and whose organisation name is absent.
AccessTierLocalConfig NewProcessLocalConfig();

// Copies the nine sections (not spec) that `src` has into `dst`; a base leaf is copied only when
// `src` has it. Sections `src` lacks leave `dst` as it was.
void SyncAccessTierLocalConfig(AccessTierLocalConfig& dst, const AccessTierLocalConfig& src);

}  // namespace tollgate::agent

TOLLGATE_RECORD(tollgate::agent::BaseSettings,
                TOLLGATE_FIELD(stavik_address, "stavik_address,omitempty"),
                TOLLGATE_FIELD(site_address, "site_address,omitempty"),
                TOLLGATE_FIELD(org_name, "org_name,omitempty"));
TOLLGATE_RECORD(tollgate::agent::LoggingSettings,
                TOLLGATE_FIELD(console_log_level, "console_log_level"),
                TOLLGATE_FIELD(file_log_level, "file_log_level"),
                TOLLGATE_FIELD(file_log, "file_log"), TOLLGATE_FIELD(log_num, "log_num"),
                TOLLGATE_FIELD(log_size, "log_size"), TOLLGATE_FIELD(statsd, "statsd"),
                TOLLGATE_FIELD(statsd_address, "statsd_address"),
                TOLLGATE_FIELD(enable_service_tunnel_log, "enable_service_tunnel_log"),
                TOLLGATE_FIELD(packet_sampling_rate, "packet_sampling_rate"),
                TOLLGATE_FIELD(only_sample_rejections, "only_sample_rejections"));
TOLLGATE_RECORD(tollgate::agent::EventsSettings,
                TOLLGATE_FIELD(access_event_credits_limiting, "access_event_credits_limiting"),
                TOLLGATE_FIELD(access_event_credits_per_interval,
                               "access_event_credits_per_interval"),
                TOLLGATE_FIELD(access_event_credits_interval, "access_event_credits_interval"),
                TOLLGATE_FIELD(access_event_credits_max, "access_event_credits_max"),
                TOLLGATE_FIELD(access_event_key_limiting, "access_event_key_limiting"),
                TOLLGATE_FIELD(access_event_key_expiration, "access_event_key_expiration"));
TOLLGATE_RECORD(tollgate::agent::HostedWebServicesSettings,
                TOLLGATE_FIELD(forward_trust_cookie, "forward_trust_cookie"),
                TOLLGATE_FIELD(disable_hsts, "disable_hsts"),
                TOLLGATE_FIELD(enable_websocket_duplex, "enable_websocket_duplex"),
                TOLLGATE_FIELD(identity_provider_timeout, "identity_provider_timeout"),
                TOLLGATE_FIELD(cloud_id_token_keys_url, "cloud_id_token_keys_url"));
TOLLGATE_RECORD(tollgate::agent::InfrastructureServicesSettings,
                TOLLGATE_FIELD(maximum_session_timeout, "maximum_session_timeout"));
TOLLGATE_RECORD(tollgate::agent::DosProtectionSettings, TOLLGATE_FIELD(bad_actor, "bad_actor"),
                TOLLGATE_FIELD(infraction_count, "infraction_count"),
                TOLLGATE_FIELD(sentence_time, "sentence_time"));
TOLLGATE_RECORD(
    tollgate::agent::DebuggingSettings, TOLLGATE_FIELD(http_backend_log, "http_backend_log"),
    TOLLGATE_FIELD(visibility_only, "visibility_only"),
    TOLLGATE_FIELD(stavik_timeout, "stavik_timeout"), TOLLGATE_FIELD(keep_alive, "keep_alive"),
    TOLLGATE_FIELD(keep_idle, "keep_idle"), TOLLGATE_FIELD(keep_interval, "keep_interval"),
    TOLLGATE_FIELD(keep_count, "keep_count"), TOLLGATE_FIELD(cpu_profile, "cpu_profile"),
    TOLLGATE_FIELD(mem_profile, "mem_profile"), TOLLGATE_FIELD(host_only, "host_only"),
    TOLLGATE_FIELD(disable_docker, "disable_docker"), TOLLGATE_FIELD(send_zeros, "send_zeros"),
    TOLLGATE_FIELD(period, "period"), TOLLGATE_FIELD(request_level_events, "request_level_events"),
    TOLLGATE_FIELD(address_transparency, "address_transparency"),
    TOLLGATE_FIELD(use_rsa, "use_rsa"),
    TOLLGATE_FIELD(full_server_cert_chain, "full_server_cert_chain"),
    TOLLGATE_FIELD(code_flow, "code_flow"),
    TOLLGATE_FIELD(inactivity_timeout, "inactivity_timeout"),
    TOLLGATE_FIELD(client_timeout, "client_timeout"));
TOLLGATE_RECORD(tollgate::agent::MiscellaneousSettings, TOLLGATE_FIELD(access_tier, "access_tier"),
                TOLLGATE_FIELD(host_tags, "host_tags,omitempty"),
                TOLLGATE_FIELD(listen_port, "listen_port"),
                TOLLGATE_FIELD(listen_port_health, "listen_port_health"),
                TOLLGATE_FIELD(public_ip_source, "public_ip_source"),
                TOLLGATE_FIELD(cpu_limit, "cpu_limit"),
                TOLLGATE_FIELD(user_mode_tunnel, "user_mode_tunnel"),
                TOLLGATE_FIELD(enduser_tunnel_cidr, "enduser_tunnel_cidr"),
                TOLLGATE_FIELD(enable_ipv6_resolution, "enable_ipv6_resolution"),
                TOLLGATE_FIELD(persist_cookie, "persist_cookie"));
TOLLGATE_RECORD(tollgate::agent::ServiceDiscoverySettings,
                TOLLGATE_FIELD(service_discovery_enable, "service_discovery_enable"),
                TOLLGATE_FIELD(service_discovery_msg_limit, "service_discovery_msg_limit"),
                TOLLGATE_FIELD(service_discovery_msg_timeout, "service_discovery_msg_timeout"));
TOLLGATE_RECORD(tollgate::agent::AccessTierLocalConfig, TOLLGATE_FIELD(base, "base,omitempty"),
                TOLLGATE_FIELD(logging, "logging,omitempty"),
                TOLLGATE_FIELD(events, "events,omitempty"),
                TOLLGATE_FIELD(hosted_web_services, "hosted_web_services,omitempty"),
                TOLLGATE_FIELD(infrastructure_services, "infrastructure_services,omitempty"),
                TOLLGATE_FIELD(dos_protection, "dos_protection,omitempty"),
                TOLLGATE_FIELD(debugging, "debugging,omitempty"),
                TOLLGATE_FIELD(miscellaneous, "miscellaneous,omitempty"),
                TOLLGATE_FIELD(service_discovery, "service_discovery,omitempty"),
                TOLLGATE_FIELD(spec, "spec,omitempty"));
TOLLGATE_RECORD(tollgate::agent::AccessTierLocalConfigV2Resp,
                TOLLGATE_FIELD(request_id, "request_id"), TOLLGATE_FIELD(error_code, "error_code"),
                TOLLGATE_FIELD(error_description, "error_description"),
                TOLLGATE_FIELD(data, "data"));
TOLLGATE_RECORD(tollgate::agent::SanitizedBaseConfig, TOLLGATE_FIELD(HelmdeckURL, "helmdeck_url"),
                TOLLGATE_FIELD(AccessTierName, "access_tier_name"),
                TOLLGATE_FIELD(AccessTierPublicAddress, "access_tier_public_address"),
                TOLLGATE_FIELD(HTTPSProxy, "https_proxy"));
