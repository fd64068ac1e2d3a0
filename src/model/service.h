// The registered-service document: what a service the agent fronts looks like (front-end
// addresses, backend, certificates, HTTP settings, client ranges), carried as JSON text in the
// ServiceSpec field of a registered-service record. Also its validation, the conversion of the
// old address list, the service's fully qualified name, and the container labels that carry a
// service's HTTP redirect and health-check settings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace tollgate::model::service {

using Labels = std::map<std::string, std::string>;

// Every member is optional, so an absent key stays distinct from an empty string or false. The
// record below marks each key omitempty: a document holding just template and write_ssh_config is
// written back with those two keys.
struct Tags {
  std::optional<std::string> Template;
  std::optional<std::string> UserFacing;
  std::optional<std::string> Protocol;
  std::optional<std::string> Domain;
  std::optional<std::string> Port;
  std::optional<std::string> Icon;
  std::optional<std::string> ServiceAppType;
  std::optional<std::string> EnforcementMode;
  std::optional<std::string> SSHServiceType;
  // Three states: unset, false and true. A caller that needs a plain yes or no has to choose the
  // default itself, for example with value_or(false).
  std::optional<bool> WriteSSHConfig;
  std::optional<std::string> OrwickProxyMode;
  std::optional<std::string> AppListenPort;
  std::optional<bool> AllowUserOverride;
  std::optional<bool> SSHChainMode;
  std::optional<std::string> SSHHostDirective;
  std::optional<std::string> KubeClusterName;
  std::optional<std::string> KubeCaKey;
  std::optional<std::string> DescriptionLink;
  std::optional<std::vector<std::string>> IncludeDomains;
  std::optional<std::vector<std::string>> RDPSettings;
  std::optional<std::string> RegisteredDomainID;
};

// Apart from friendly_name, the keys are written even when their members are empty, so a document
// with just a name and a cluster still comes out with an empty description and autorun false.
struct Metadata {
  std::string Name;
  std::string FriendlyName;
  std::string Description;
  std::string ClusterName;
  bool Autorun = false;
  // The service:: qualifier is required: the member has the same name as its type, and C++ does
  // not let a name change meaning inside a class. The same pattern recurs in the structs below.
  service::Tags Tags;
};

// Both parts stay text as they came from the document; the port becomes a number during
// validation, where "70000" is refused as out of range.
struct FrontendAddress {
  std::string CIDR;
  // Must be given, but "0" passes for an address with an empty CIDR and a host tag selector.
  std::string Port;
};

struct Attributes {
  std::vector<std::string> TLSSNI;
  std::vector<FrontendAddress> FrontendAddresses;
  // One tag value may hold several alternatives split by "|", so "eu|us||" means eu and us.
  // GetHostTagValues does the splitting; code that reads the maps directly sees the raw text.
  std::vector<std::map<std::string, std::string>> HostTagSelector;
  // Must be empty by the time of validation: a filled list is refused even when it stands beside
  // good front-end addresses.
  std::vector<std::string> Addresses;  // the old address form, see ConvertServiceSpec
  bool DisablePrivateDns = false;
  bool WebTunnel = false;
  bool CorsEnabled = false;
};

// An empty Name means no backend target to check, and then Port is not looked at either: an empty
// name with port "0" passes validation.
struct BackendTarget {
  std::string NameDelimiter;
  std::string Name;  // a host name, an address or a name template
  // Decimal text. With a Name set, an empty port, a service name such as "https", "0" and "70000"
  // are each refused, with different messages.
  std::string Port;
  bool TLS = false;
  bool TLSInsecure = false;
  bool ClientCertificate = false;
};

// Signed 64-bit bounds can hold values no port can have, such as -5 or 70000, so validation can
// name the wrong bound. Max must not be below Min: 200 to 100 is refused.
struct PortRange {
  int64_t Min = 0;
  int64_t Max = 0;
};

// Single ports and ranges sit side by side. In the list, 0 is refused as an invalid number and -1
// as out of range.
struct BackendAllowPorts {
  std::vector<int64_t> PortList;
  std::vector<PortRange> PortRanges;
};

struct BackendAllowPattern {
  std::vector<std::string> Hostnames;
  // An empty string in this list is an error; it does not stand for any address.
  std::vector<std::string> CIDRs;
  // Absent is different from present with two empty lists: absent leaves the ports key out of the
  // JSON, so code must test the optional before reading the lists.
  std::optional<BackendAllowPorts> Ports;
};

// ServiceHandlingInfo also carries a Backend, by shared pointer to const, so a change to the JSON
// keys of this struct changes the handling record as well.
struct Backend {
  service::BackendTarget BackendTarget;
  std::map<std::string, std::string> BackendDNSOverrides;
  std::vector<std::string> BackendWhitelist;
  std::vector<BackendAllowPattern> BackendAllowPatterns;
  bool HttpConnect = false;
  std::string ConnectorName;
};

struct CustomTLSCert {
  bool Enabled = false;
  std::string CertFile;
  std::string KeyFile;
};

struct CertSettings {
  std::vector<std::string> DNSNames;
  service::CustomTLSCert CustomTLSCert;
  bool Letsencrypt = false;
};

struct OIDCSettings {
  bool Enabled = false;
  std::string ServiceDomainName;
  std::string PostAuthRedirectPath;
  std::string APIPath;
  std::map<std::string, std::string> TrustCallBacks;
  bool SuppressDeviceTrustVerification = false;
};

// Labels exist for Method, Path, UserAgent, FromAddress and HTTPS, but not for Enabled and
// Addresses; settings read back from labels therefore have Enabled false and no Addresses.
struct HTTPHealthCheck {
  bool Enabled = false;
  std::vector<std::string> Addresses;
  std::string Method;
  // An empty path means there is no health check to label: no label is written then, whatever the
  // other members hold.
  std::string Path;
  std::string UserAgent;
  std::vector<std::string> FromAddress;
  bool HTTPS = false;

  // Writes the health-check labels when Path is set; other labels stay.
  void AddLabelsFromExtensions(Labels& labels) const;
};

// As with the health check, Enabled and Addresses have no label of their own and are lost on the
// way through container labels.
struct HTTPRedirect {
  bool Enabled = false;
  std::vector<std::string> Addresses;
  std::vector<std::string> FromAddress;
  std::string URL;
  // Zero means not set. Reading labels never leaves an unparsable code at zero: the text "abc"
  // gives 302.
  int64_t StatusCode = 0;

  // Writes the redirect labels when URL is set; other labels stay.
  void AddLabelsFromExtensions(Labels& labels) const;
};

struct Host {
  std::vector<std::string> OriginHeader;
  // A bare "*" is accepted here without scheme or port.
  std::vector<std::string> Target;
};

struct Pattern {
  std::string Template;
  // An empty string in the list is refused with "empty CIDR".
  std::vector<std::string> SourceCIDRs;
  std::vector<Host> Hosts;
  // Names are matched by case: "get" is refused as not being a valid HTTP method.
  std::vector<std::string> Methods;
  std::vector<std::string> Paths;
  std::vector<std::string> MandatoryHeaders;
};

// Validation checks the entries even while Enabled is false, so a switched-off list with a
// malformed path still makes the whole document invalid.
struct ExemptedPaths {
  bool Enabled = false;
  // Each entry is a bare path: it starts with "/", has no host, query or fragment, and its percent
  // escapes must be valid. "/a?b=c" and "/a%zz" are refused.
  std::vector<std::string> Paths;
  std::vector<Pattern> Patterns;
};

struct CustomTrustCookie {
  std::string SameSite;
  std::string Path;
};

struct TokenLocation {
  std::string QueryParam;
  bool AuthorizationHeader = false;
  std::string CustomHeader;
};

struct HTTPSettings {
  bool Enabled = false;
  service::OIDCSettings OIDCSettings;
  service::HTTPHealthCheck HTTPHealthCheck;
  service::HTTPRedirect HTTPRedirect;
  service::ExemptedPaths ExemptedPaths;
  // Absent when the document has no such key; check it before use.
  std::optional<service::CustomTrustCookie> CustomTrustCookie;
  std::map<std::string, std::string> Headers;  // header name -> template text
  std::optional<TokenLocation> TokenLoc;
  bool EnableHTTP2 = false;
};

struct CIDRAddress {
  std::string CIDR;
  // At most one colon: "80:90:100" is refused, as are an empty string and "70000".
  std::string Ports;  // "80" or "80:90"
};

struct ClientCIDRs {
  std::vector<CIDRAddress> Addresses;
  std::vector<std::map<std::string, std::string>> HostTagSelector;
  std::vector<std::string> Clusters;
};

// OrgID and ServiceID are empty after decoding, even if the JSON has an org_id key, so code that
// needs them must fill them in separately.
struct ResourceTag {
  std::string ID;
  std::string OrgID;      // never in JSON
  std::string ServiceID;  // never in JSON
  std::string Name;
  std::string Value;
};

// A document in the old address form goes through ConvertServiceSpec first and ValidateServiceSpec
// second, because validation refuses the old list. Neither function changes its argument;
// conversion returns a new Spec.
struct Spec {
  service::Attributes Attributes;
  service::Backend Backend;
  service::CertSettings CertSettings;
  service::HTTPSettings HTTPSettings;
  std::vector<service::ClientCIDRs> ClientCIDRs;
  // Its JSON key is "tags" inside spec, separate from the "tags" object of Metadata, which has a
  // fixed set of keys.
  std::vector<ResourceTag> TagSlice;

  // Lower-cases the TLS server names, the certificate DNS names and the OIDC service domain.
  void LowercaseDomainNames();
  // "cidr:port" per front-end address, in order.
  std::vector<std::string> GetFrontendAddresses() const;
  // The "|"-separated values of that host tag over all host-tag selectors, empty parts dropped.
  std::vector<std::string> GetHostTagValues(std::string_view tag_name) const;
};

// The whole document. The methods forward to Spec so that a holder of an Info need not reach
// inside, and Metadata is not touched by them.
struct Info {
  std::string Kind;
  std::string APIVersion;
  std::string Type;
  service::Metadata Metadata;
  service::Spec Spec;

  // Changes the document in place. Inside the class, Spec means the member and not the type, so
  // this calls the method on the stored value.
  void LowercaseDomainNames() { Spec.LowercaseDomainNames(); }
  // An address without a CIDR keeps its place in the result and comes out as ":443".
  std::vector<std::string> GetFrontendAddresses() const { return Spec.GetFrontendAddresses(); }
  // With selectors site "eu|us||", other "x" and site "ap", asking for "site" gives eu, us, ap; a
  // selector without the tag adds nothing.
  std::vector<std::string> GetHostTagValues(std::string_view tag_name) const {
    return Spec.GetHostTagValues(tag_name);
  }
};

// Decides whether a redirect exists at all: nothing is written without a URL, and nothing is read
// back without this label.
inline constexpr std::string_view kLabelRedirectURL = "com.vorevivov.httpredirect.url";
// Decimal text, such as "301"; text that is not a number is read as 302.
inline constexpr std::string_view kLabelRedirectStatusCode =
    "com.vorevivov.httpredirect.statuscode";
inline constexpr std::string_view kLabelRedirectFromAddress =
    "com.vorevivov.httpredirect.fromaddress";
// Plays the same deciding part for the health check as the URL label does for the redirect.
inline constexpr std::string_view kLabelHealthCheckPath = "com.vorevivov.httphealthcheck.path";
// When this label is absent beside a path label, the method is read as GET.
inline constexpr std::string_view kLabelHealthCheckMethod = "com.vorevivov.httphealthcheck.method";
inline constexpr std::string_view kLabelHealthCheckUserAgent =
    "com.vorevivov.httphealthcheck.useragent";
inline constexpr std::string_view kLabelHealthCheckFromAddress =
    "com.vorevivov.httphealthcheck.fromaddress";
// Matched by case: "TRUE" is read as false.
inline constexpr std::string_view kLabelHealthCheckHTTPS = "com.vorevivov.httphealthcheck.https";

// The first problem of the document, or success.
base::Status ValidateServiceSpec(const Spec& spec);

// Turns the old "host:port [backend:port]" address list into front-end addresses and a backend
// target. "no conversion needed" when there is nothing to convert; use the result only on
// success.
base::Result<Spec> ConvertServiceSpec(const Spec& spec);

// The service's ID and domain name: [qualifier:]name.cluster.ozk.
std::string GetServiceFQDN(std::string_view name, std::string_view qualifier,
                           std::string_view cluster);

// The two parts are independent: labels with just a redirect URL give a redirect and no health
// check.
struct Extensions {
  std::optional<HTTPRedirect> redirect;
  std::optional<HTTPHealthCheck> health_check;
};

// Redirect and health-check settings read back from container labels; each absent when its
// labels are.
Extensions ExtFromLabels(const Labels& labels);

}  // namespace tollgate::model::service

// The records stand outside the namespace and so use full type names. They tie members to JSON
// keys, which lets a member be renamed without changing stored documents as long as its key stays.
TOLLGATE_RECORD(tollgate::model::service::Tags, TOLLGATE_FIELD(Template, "template,omitempty"),
                TOLLGATE_FIELD(UserFacing, "user_facing,omitempty"),
                TOLLGATE_FIELD(Protocol, "protocol,omitempty"),
                TOLLGATE_FIELD(Domain, "domain,omitempty"), TOLLGATE_FIELD(Port, "port,omitempty"),
                TOLLGATE_FIELD(Icon, "icon,omitempty"),
                TOLLGATE_FIELD(ServiceAppType, "service_app_type,omitempty"),
                TOLLGATE_FIELD(EnforcementMode, "enforcement_mode,omitempty"),
                TOLLGATE_FIELD(SSHServiceType, "ssh_service_type,omitempty"),
                TOLLGATE_FIELD(WriteSSHConfig, "write_ssh_config,omitempty"),
                TOLLGATE_FIELD(OrwickProxyMode, "orwickproxy_mode,omitempty"),
                TOLLGATE_FIELD(AppListenPort, "app_listen_port,omitempty"),
                TOLLGATE_FIELD(AllowUserOverride, "allow_user_override,omitempty"),
                TOLLGATE_FIELD(SSHChainMode, "ssh_chain_mode,omitempty"),
                TOLLGATE_FIELD(SSHHostDirective, "ssh_host_directive,omitempty"),
                TOLLGATE_FIELD(KubeClusterName, "kube_cluster_name,omitempty"),
                TOLLGATE_FIELD(KubeCaKey, "kube_ca_key,omitempty"),
                TOLLGATE_FIELD(DescriptionLink, "description_link,omitempty"),
                TOLLGATE_FIELD(IncludeDomains, "include_domains,omitempty"),
                TOLLGATE_FIELD(RDPSettings, "rdp_settings,omitempty"),
                TOLLGATE_FIELD(RegisteredDomainID, "registered_domain_id,omitempty"));
// Keys are written in this order, and a test compares the resulting text exactly.
TOLLGATE_RECORD(tollgate::model::service::Metadata, TOLLGATE_FIELD(Name, "name"),
                TOLLGATE_FIELD(FriendlyName, "friendly_name,omitempty"),
                TOLLGATE_FIELD(Description, "description"), TOLLGATE_FIELD(ClusterName, "cluster"),
                TOLLGATE_FIELD(Autorun, "autorun"), TOLLGATE_FIELD(Tags, "tags"));
TOLLGATE_RECORD(tollgate::model::service::FrontendAddress, TOLLGATE_FIELD(CIDR, "cidr"),
                TOLLGATE_FIELD(Port, "port"));
// The old addresses key is dropped when the list is empty, so a converted document no longer shows
// it.
TOLLGATE_RECORD(tollgate::model::service::Attributes, TOLLGATE_FIELD(TLSSNI, "tls_sni"),
                TOLLGATE_FIELD(FrontendAddresses, "frontend_addresses"),
                TOLLGATE_FIELD(HostTagSelector, "host_tag_selector"),
                TOLLGATE_FIELD(Addresses, "addresses,omitempty"),
                TOLLGATE_FIELD(DisablePrivateDns, "disable_private_dns"),
                TOLLGATE_FIELD(WebTunnel, "web_tunnel,omitempty"),
                TOLLGATE_FIELD(CorsEnabled, "cors_enabled"));
TOLLGATE_RECORD(tollgate::model::service::BackendTarget,
                TOLLGATE_FIELD(NameDelimiter, "name_delimiter,omitempty"),
                TOLLGATE_FIELD(Name, "name"), TOLLGATE_FIELD(Port, "port"),
                TOLLGATE_FIELD(TLS, "tls"), TOLLGATE_FIELD(TLSInsecure, "tls_insecure"),
                TOLLGATE_FIELD(ClientCertificate, "client_certificate"));
TOLLGATE_RECORD(tollgate::model::service::PortRange, TOLLGATE_FIELD(Min, "min"),
                TOLLGATE_FIELD(Max, "max"));
TOLLGATE_RECORD(tollgate::model::service::BackendAllowPorts,
                TOLLGATE_FIELD(PortList, "port_list,omitempty"),
                TOLLGATE_FIELD(PortRanges, "port_ranges,omitempty"));
TOLLGATE_RECORD(tollgate::model::service::BackendAllowPattern,
                TOLLGATE_FIELD(Hostnames, "hostnames,omitempty"),
                TOLLGATE_FIELD(CIDRs, "cidrs,omitempty"), TOLLGATE_FIELD(Ports, "ports,omitempty"));
// Several keys are shorter than their members, such as target and whitelist; search for the key
// here when starting from a document.
TOLLGATE_RECORD(tollgate::model::service::Backend, TOLLGATE_FIELD(BackendTarget, "target"),
                TOLLGATE_FIELD(BackendDNSOverrides, "dns_overrides"),
                TOLLGATE_FIELD(BackendWhitelist, "whitelist"),
                TOLLGATE_FIELD(BackendAllowPatterns, "allow_patterns,omitempty"),
                TOLLGATE_FIELD(HttpConnect, "http_connect,omitempty"),
                TOLLGATE_FIELD(ConnectorName, "connector_name"));
TOLLGATE_RECORD(tollgate::model::service::CustomTLSCert, TOLLGATE_FIELD(Enabled, "enabled"),
                TOLLGATE_FIELD(CertFile, "cert_file"), TOLLGATE_FIELD(KeyFile, "key_file"));
TOLLGATE_RECORD(tollgate::model::service::CertSettings, TOLLGATE_FIELD(DNSNames, "dns_names"),
                TOLLGATE_FIELD(CustomTLSCert, "custom_tls_cert"),
                TOLLGATE_FIELD(Letsencrypt, "letsencrypt"));
TOLLGATE_RECORD(tollgate::model::service::OIDCSettings, TOLLGATE_FIELD(Enabled, "enabled"),
                TOLLGATE_FIELD(ServiceDomainName, "service_domain_name"),
                TOLLGATE_FIELD(PostAuthRedirectPath, "post_auth_redirect_path"),
                TOLLGATE_FIELD(APIPath, "api_path"),
                TOLLGATE_FIELD(TrustCallBacks, "trust_callbacks"),
                TOLLGATE_FIELD(SuppressDeviceTrustVerification,
                               "suppress_device_trust_verification"));
TOLLGATE_RECORD(tollgate::model::service::HTTPHealthCheck, TOLLGATE_FIELD(Enabled, "enabled"),
                TOLLGATE_FIELD(Addresses, "addresses"), TOLLGATE_FIELD(Method, "method"),
                TOLLGATE_FIELD(Path, "path"), TOLLGATE_FIELD(UserAgent, "user_agent"),
                TOLLGATE_FIELD(FromAddress, "from_address"), TOLLGATE_FIELD(HTTPS, "https"));
TOLLGATE_RECORD(tollgate::model::service::HTTPRedirect, TOLLGATE_FIELD(Enabled, "enabled"),
                TOLLGATE_FIELD(Addresses, "addresses"), TOLLGATE_FIELD(FromAddress, "from_address"),
                TOLLGATE_FIELD(URL, "url"), TOLLGATE_FIELD(StatusCode, "status_code"));
TOLLGATE_RECORD(tollgate::model::service::Host, TOLLGATE_FIELD(OriginHeader, "origin_header"),
                TOLLGATE_FIELD(Target, "target"));
TOLLGATE_RECORD(tollgate::model::service::Pattern, TOLLGATE_FIELD(Template, "template,omitempty"),
                TOLLGATE_FIELD(SourceCIDRs, "source_cidrs,omitempty"),
                TOLLGATE_FIELD(Hosts, "hosts"), TOLLGATE_FIELD(Methods, "methods"),
                TOLLGATE_FIELD(Paths, "paths"),
                TOLLGATE_FIELD(MandatoryHeaders, "mandatory_headers"));
TOLLGATE_RECORD(tollgate::model::service::ExemptedPaths, TOLLGATE_FIELD(Enabled, "enabled"),
                TOLLGATE_FIELD(Paths, "paths,omitempty"),
                TOLLGATE_FIELD(Patterns, "patterns,omitempty"));
TOLLGATE_RECORD(tollgate::model::service::CustomTrustCookie,
                TOLLGATE_FIELD(SameSite, "same_site,omitempty"),
                TOLLGATE_FIELD(Path, "path,omitempty"));
// Unset parts are left out, so a location with just the header flag is written as
// {"authorization_header":true}.
TOLLGATE_RECORD(tollgate::model::service::TokenLocation,
                TOLLGATE_FIELD(QueryParam, "query_param,omitempty"),
                TOLLGATE_FIELD(AuthorizationHeader, "authorization_header,omitempty"),
                TOLLGATE_FIELD(CustomHeader, "custom_header,omitempty"));
TOLLGATE_RECORD(tollgate::model::service::HTTPSettings, TOLLGATE_FIELD(Enabled, "enabled"),
                TOLLGATE_FIELD(OIDCSettings, "oidc_settings"),
                TOLLGATE_FIELD(HTTPHealthCheck, "http_health_check"),
                TOLLGATE_FIELD(HTTPRedirect, "http_redirect"),
                TOLLGATE_FIELD(ExemptedPaths, "exempted_paths"),
                TOLLGATE_FIELD(CustomTrustCookie, "custom_trust_cookie,omitempty"),
                TOLLGATE_FIELD(Headers, "headers"), TOLLGATE_FIELD(TokenLoc, "token_loc,omitempty"),
                TOLLGATE_FIELD(EnableHTTP2, "enable_http2,omitempty"));
TOLLGATE_RECORD(tollgate::model::service::CIDRAddress, TOLLGATE_FIELD(CIDR, "cidr"),
                TOLLGATE_FIELD(Ports, "ports"));
TOLLGATE_RECORD(tollgate::model::service::ClientCIDRs, TOLLGATE_FIELD(Addresses, "addresses"),
                TOLLGATE_FIELD(HostTagSelector, "host_tag_selector"),
                TOLLGATE_FIELD(Clusters, "clusters"));
// The "-" key keeps a member out of JSON in both directions: it is neither written nor filled from
// input.
TOLLGATE_RECORD(tollgate::model::service::ResourceTag, TOLLGATE_FIELD(ID, "id"),
                TOLLGATE_FIELD(OrgID, "-"), TOLLGATE_FIELD(ServiceID, "-"),
                TOLLGATE_FIELD(Name, "name"), TOLLGATE_FIELD(Value, "value"));
TOLLGATE_RECORD(tollgate::model::service::Spec, TOLLGATE_FIELD(Attributes, "attributes"),
                TOLLGATE_FIELD(Backend, "backend"), TOLLGATE_FIELD(CertSettings, "cert_settings"),
                TOLLGATE_FIELD(HTTPSettings, "http_settings"),
                TOLLGATE_FIELD(ClientCIDRs, "client_cidrs"),
                TOLLGATE_FIELD(TagSlice, "tags,omitempty"));
// apiVersion is in camel case, unlike the snake_case keys of the other records.
TOLLGATE_RECORD(tollgate::model::service::Info, TOLLGATE_FIELD(Kind, "kind"),
                TOLLGATE_FIELD(APIVersion, "apiVersion"), TOLLGATE_FIELD(Type, "type"),
                TOLLGATE_FIELD(Metadata, "metadata"), TOLLGATE_FIELD(Spec, "spec"));
