// JSON documents Stavik sends for service tunnels, end-user devices, access tiers and their
// groups, and connectors. Times are integers in whatever unit Stavik uses, unless noted.
// Fields marked secret never reach a log: print a copy after Sanitize().
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "model/messages.h"

namespace tollgate::model {

// The tunnel DNS part of a service tunnel: upstream name servers and search domains.
struct NameResolutionInfo {
  // Both lists are left out of the JSON when empty, so a reader there cannot tell an empty list
  // from a missing one.
  std::vector<std::string> NameServers;
  std::vector<std::string> DnsSearchDomains;
};

namespace servicetunnel {

// Both lists are written even when empty. PeerAccessTier wraps this type in std::optional, so a
// pair that is absent stays distinct from a pair of empty lists.
struct IncludeExclude {
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
};

// Not the same type as satellite::PeerAccessTier, which has only the cluster and the tiers. The
// namespace decides which one a plain PeerAccessTier means.
struct PeerAccessTier {
  std::string Cluster;
  std::vector<std::string> AccessTiers;
  // Left out of the JSON when empty, unlike AccessTiers.
  std::vector<std::string> Connectors;
  // This and the next two fields may be absent; test them before reading the lists.
  std::optional<IncludeExclude> PublicCIDRs;
  std::optional<IncludeExclude> PublicDomains;
  std::optional<IncludeExclude> Applications;
  std::string AccessTierGroup;  // a group name
};

// Optional texts, so that one which was not given can be told from an empty one in memory.
struct Tags {
  std::optional<std::string> Icon;
  std::optional<std::string> DescriptionLink;
};

struct Metadata {
  std::string Name;
  std::string FriendlyName;
  std::string Description;
  // This flag and the next are written even when false.
  bool Autorun = false;
  bool LockAutoRun = false;
  // The type is spelled with its namespace because the member has the same name. A bare "Tags
  // Tags" would change what Tags means inside the struct, which C++ does not allow.
  servicetunnel::Tags Tags;
};

struct Spec {
  std::vector<PeerAccessTier> PeerAccessTiers;
  // Absent when the tunnel has no DNS part of its own.
  std::optional<NameResolutionInfo> NameResolution;
};

// The whole service tunnel document: what it is, then its metadata and its spec. ServiceTunnelInfo
// holds it as a parsed value.
struct Info {
  std::string Kind;
  std::string APIVersion;
  std::string Type;
  servicetunnel::Metadata Metadata;
  servicetunnel::Spec Spec;
};

// A policy of the policy document form attached to a service tunnel; Enabled false means a
// permissive attachment.
struct PolicyAttachmentInfo {
  std::string ID;
  std::string PolicyID;
  int64_t PolicyVersion = 0;
  std::string ServiceTunnelID;
  std::string AttachedBy;
  // An integer time like the others, but its JSON key is spelled "Attached_at", with a capital.
  int64_t AttachedAt = 0;
  bool Enabled = false;
};

}  // namespace servicetunnel

// The name, friendly name and description appear here and again in Spec.Metadata. These are
// separate copies, and nothing in the record keeps them equal.
struct ServiceTunnelInfo {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string FriendlyName;
  std::string Description;
  bool Enabled = false;
  // A nested JSON object, whereas the Spec members of AccessTierInfo and SatelliteTunnelConfig are
  // strings.
  servicetunnel::Info Spec;
  int64_t CreatedAt = 0;
  std::string CreatedBy;
  int64_t UpdatedAt = 0;
  std::string UpdatedBy;
  int64_t ActiveConnectionsCount = 0;
};

// One end-user device admitted to a service tunnel.
struct EnduserDeviceTunnelConfigInfo {
  std::string ID;
  std::string OrgID;
  std::string Email;
  std::string SerialNumber;
  std::vector<std::string> Roles;
  std::string TunnelIPAddress;
  // Only the public key is held, so this record has no Sanitize().
  std::string WireguardPublicKey;
  // Divide by 1,000,000,000 for seconds: 1714550400000000000 is 2024-05-01 08:00:00 UTC. A signed
  // 64-bit count of nanoseconds reaches into the year 2262.
  int64_t ExpirationTime = 0;  // nanoseconds since the Unix epoch
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::string ServiceTunnelID;
  // Names, versions and IDs of roles, carried beside the plain strings in Roles under a JSON key
  // of its own.
  std::vector<NameVersionIDInfo> RolesInfo;
  std::vector<std::string> StavikConfigUUID;

  // Returns a reference into the record, so it must not outlive the record.
  const std::string& UniqueID() const { return ID; }
};

// The WireGuard settings of one tunnel end on an access tier.
struct TunnelConfigInfo {
  std::string ID;
  std::string OrgID;
  std::string TunnelPeerType;  // "enduser_device" or "satellite"
  // One string here, while NameResolutionInfo keeps its search domains as a list.
  std::string DNSSearchDomains;
  // Wider than a port needs: a value outside 0 to 65535 fits, and the record does not check it.
  int64_t UDPPortNumber = 0;
  std::string TunnelIPAddress;
  std::string WireguardPublicKey;
  // Left out of the JSON when empty, so a sanitized copy is written without the key.
  std::string WireguardPrivateKey;  // secret
  bool DNSEnabled = false;
  int64_t Keepalive = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::string SharedFQDN;
  std::vector<std::string> CIDRs;
  std::vector<std::string> Domains;
  std::string ClientCIDRRange;
  std::string GreIPAddress;
  std::string GreCIDRRange;

  // Changes the record itself and clears only the private key; addresses, ranges and the public
  // key stay readable in a log. AccessTierTunnelInfo inherits it.
  void Sanitize() { WireguardPrivateKey.clear(); }
};

// The tunnel settings of one access tier: the settings sit beside "access_tier_id" in the
// same JSON object, and their fields are reached directly, as on an embedded record.
struct AccessTierTunnelInfo : TunnelConfigInfo {
  // The ID of the tier, apart from the ID inherited from TunnelConfigInfo.
  std::string AccessTierID;
};

// Sensitive data sits in two places here, the tunnel settings and the packet-filter dumps of the
// agents. SanitizeIPTables() deals only with the dumps, so a copy meant for a log needs
// Sanitize().
struct AccessTierInfo {
  std::string ID;
  std::string Name;
  std::string Address;
  std::vector<std::string> Domains;
  std::string Status;
  int64_t StatusUpdatedAt = 0;
  // One entry for each agent of the tier; each has an IpTables dump of its own.
  std::vector<TollgateHostInfo> Tollgates;
  // Either tunnel may be absent, so test before reading. Sanitize() resets both completely, after
  // which a tier with tunnels looks like one without.
  std::optional<AccessTierTunnelInfo> TunnelSatellite;
  std::optional<AccessTierTunnelInfo> TunnelEnduser;
  bool DisableSnat = false;
  std::string SrcNATCIDRRange;
  int64_t CreatedAt = 0;
  std::string CreatedBy;
  int64_t UpdatedAt = 0;
  std::string UpdatedBy;
  std::string ClusterName;
  std::string EdgeType;
  // Lives in memory only: a tier that is written as JSON and read back has lost it.
  std::string LocalConfig;  // never in JSON
  std::string StavikAddress;
  // Kept as text; this record does not parse it.
  std::string Spec;
  std::string APIKeyID;
  std::string Description;
  std::string DeploymentMethod;
  std::string AccessTierGroupID;
  // Absent means that no count was given, which is not the same as a count of zero.
  std::optional<uint64_t> ServiceCount;

  // Empties the packet-filter dump of every agent of the tier.
  void SanitizeIPTables();
  // SanitizeIPTables, and drops both tunnel settings with their keys.
  void Sanitize();
};

// The tunnel settings are a plain member, so they are present even if nothing filled them. They
// are of the base type and carry no access tier ID.
struct AccessTierGroupInfo {
  std::string ID;
  std::string Name;
  TunnelConfigInfo TunnelConfig;
  // Held as one string that this record does not interpret.
  std::string AdvancedSettings;
  int64_t CreatedAt = 0;

  // Keeps the rest of the tunnel settings, unlike AccessTierInfo::Sanitize(), which drops them
  // whole.
  void Sanitize() { TunnelConfig.Sanitize(); }
};

// Lists tiers by ID only; their details are in AccessTierInfo.
struct AccessTierGroupMembership {
  std::string ID;  // the group's ID
  std::vector<std::string> AccessTierIDs;
};

// Ties a service to one access tier. It has no ID of its own, unlike the group form that follows.
struct AccessTierServiceInfoDetails {
  std::string OrgID;
  std::string AccessTierID;
  std::string ServiceID;
  std::string ServiceType;
  int64_t CreatedAt = 0;
};

// The same tie for a whole access tier group, with the group's ID in place of the tier's.
struct AccessTierGroupServiceInfoDetails {
  std::string ID;
  std::string OrgID;
  std::string AccessTierGroupID;
  std::string ServiceID;
  std::string ServiceType;
  int64_t CreatedAt = 0;
};

namespace satellite {

// One access tier a connector peers with.
struct AccessTier {
  std::string SatelliteTunnelPeerID;
  std::string AccessTierID;
  // Three states: true, false and not known. A plain "if (Healthy)" asks only whether a value is
  // present and also holds for a tier reported unhealthy, so the value has to be read as well.
  std::optional<bool> Healthy;
  std::string WireguardPublicKey;
  std::string Endpoint;
  // A single string, not a list like the CIDRs elsewhere in this header.
  std::string AllowedIPs;
  std::string AccessTierName;
  std::string SrcNATCIDRRange;
  std::string GreIPAddress;
};

struct HostInfo {
  std::string Name;
  std::vector<std::string> IPAddresses;
  // A std::map, so iteration runs in key order whatever the order of arrival.
  std::map<std::string, std::string> Details;
};

// Has a DisplayName where the metadata of a service tunnel has a FriendlyName; the JSON keys
// differ in the same way.
struct Metadata {
  std::string Name;
  std::string DisplayName;
  std::string Description;
};

// The connector's form, without the lists of public CIDRs, domains and applications that the
// service tunnel's form has.
struct PeerAccessTier {
  std::string Cluster;
  std::vector<std::string> AccessTiers;
};

struct Deployment {
  std::string Platform;
  std::string Method;
};

// What the connector document asks for. Keepalive, CIDRs, Domains and APIKeyID also exist in
// SatelliteTunnelConfig, as separate copies.
struct Spec {
  std::string APIKeyID;
  int64_t Keepalive = 0;
  std::vector<std::string> CIDRs;
  std::vector<PeerAccessTier> PeerAccessTiers;
  bool DisableSnat = false;
  std::vector<std::string> Domains;
  // Optional, and qualified for the same reason as the other members named like their types.
  std::optional<satellite::Deployment> Deployment;
  // Left out of the JSON when false, so false and missing read alike. SatelliteTunnelConfig has a
  // separate flag for the capability.
  bool ExtendedNetworkAccess = false;
};

// The connector document, carried as JSON text in SatelliteTunnelConfig::Spec.
struct Info {
  // To reach these fields from a SatelliteTunnelConfig, its Spec text has to be parsed in a second
  // step.
  std::string Kind;
  std::string APIVersion;
  std::string Type;
  satellite::Metadata Metadata;
  satellite::Spec Spec;
};

}  // namespace satellite

// One connector and its tunnel.
struct SatelliteTunnelConfig {
  // Two members are kept from logs, WireguardPrivateKey and IpTables. Both are left out of the
  // JSON when empty, so a sanitized copy is written without either key.
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string DisplayName;
  std::string TunnelIPAddress;
  int64_t Keepalive = 0;  // seconds
  std::string Status;
  std::string WireguardPublicKey;
  std::string WireguardPrivateKey;  // secret
  std::vector<std::string> CIDRs;
  // One entry for each access tier peer, with the public key and endpoint of that peer.
  std::vector<satellite::AccessTier> AccessTiers;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::string APIKeyID;
  std::string ConnectorVersion;
  // Written even when false, unlike the ExtendedNetworkAccess flag of the connector document.
  bool ExtendedNetworkAccessCapability = false;
  // Absent until host details are given; test before reading.
  std::optional<satellite::HostInfo> HostInfo;
  int64_t LastStatusUpdatedAt = 0;
  std::string SSHCAPublicKey;
  std::string CreatedBy;
  std::string UpdatedBy;
  // JSON inside JSON, so its quotes are escaped when the outer record is written, as in
  // "spec":"{\"kind\":...}". Sanitize() does not touch this text.
  std::string Spec;  // a satellite::Info as JSON text
  // The packet-filter dump that Sanitize() clears along with the private key.
  std::string IpTables;
  std::vector<std::string> Domains;
  std::string Description;
  int64_t NATIndex = 0;
  int64_t GREIndex = 0;
  std::string GreIPAddress;

  // Empties the private key and the packet-filter dump.
  void Sanitize();
};

}  // namespace tollgate::model

// From here on each record's members are paired with their JSON keys. A new member needs an entry
// here as well as in its struct. "omitempty" leaves an empty value out when the record is written,
// and "-" keeps a member out of JSON.
TOLLGATE_RECORD(tollgate::model::NameResolutionInfo,
                TOLLGATE_FIELD(NameServers, "name_servers,omitempty"),
                TOLLGATE_FIELD(DnsSearchDomains, "dns_search_domains,omitempty"));

TOLLGATE_RECORD(tollgate::model::servicetunnel::IncludeExclude, TOLLGATE_FIELD(Include, "include"),
                TOLLGATE_FIELD(Exclude, "exclude"));
// "access_tier_group" has no omitempty, so a peer without a group is written with an empty name.
TOLLGATE_RECORD(tollgate::model::servicetunnel::PeerAccessTier, TOLLGATE_FIELD(Cluster, "cluster"),
                TOLLGATE_FIELD(AccessTiers, "access_tiers"),
                TOLLGATE_FIELD(Connectors, "connectors,omitempty"),
                TOLLGATE_FIELD(PublicCIDRs, "public_cidrs,omitempty"),
                TOLLGATE_FIELD(PublicDomains, "public_domains,omitempty"),
                TOLLGATE_FIELD(Applications, "applications,omitempty"),
                TOLLGATE_FIELD(AccessTierGroup, "access_tier_group"));
TOLLGATE_RECORD(tollgate::model::servicetunnel::Tags, TOLLGATE_FIELD(Icon, "icon,omitempty"),
                TOLLGATE_FIELD(DescriptionLink, "description_link,omitempty"));
// The two flags and the tags are written even when unset, while empty texts are left out.
TOLLGATE_RECORD(tollgate::model::servicetunnel::Metadata, TOLLGATE_FIELD(Name, "name,omitempty"),
                TOLLGATE_FIELD(FriendlyName, "friendly_name,omitempty"),
                TOLLGATE_FIELD(Description, "description,omitempty"),
                TOLLGATE_FIELD(Autorun, "autorun"), TOLLGATE_FIELD(LockAutoRun, "lock_autorun"),
                TOLLGATE_FIELD(Tags, "tags"));
TOLLGATE_RECORD(tollgate::model::servicetunnel::Spec,
                TOLLGATE_FIELD(PeerAccessTiers, "peer_access_tiers"),
                TOLLGATE_FIELD(NameResolution, "name_resolution,omitempty"));
TOLLGATE_RECORD(tollgate::model::servicetunnel::Info, TOLLGATE_FIELD(Kind, "kind"),
                TOLLGATE_FIELD(APIVersion, "api_version"), TOLLGATE_FIELD(Type, "type"),
                TOLLGATE_FIELD(Metadata, "metadata"), TOLLGATE_FIELD(Spec, "spec"));
// The spelling "Attached_at" is part of the JSON form; changing it changes the document that is
// exchanged.
TOLLGATE_RECORD(tollgate::model::servicetunnel::PolicyAttachmentInfo, TOLLGATE_FIELD(ID, "id"),
                TOLLGATE_FIELD(PolicyID, "policy_id"),
                TOLLGATE_FIELD(PolicyVersion, "policy_version"),
                TOLLGATE_FIELD(ServiceTunnelID, "service_tunnel_id"),
                TOLLGATE_FIELD(AttachedBy, "attached_by"),
                TOLLGATE_FIELD(AttachedAt, "Attached_at"), TOLLGATE_FIELD(Enabled, "enabled"));

// Every key here is written, whether or not its member is empty.
TOLLGATE_RECORD(tollgate::model::ServiceTunnelInfo, TOLLGATE_FIELD(ID, "id"),
                TOLLGATE_FIELD(OrgID, "org_id"), TOLLGATE_FIELD(Name, "name"),
                TOLLGATE_FIELD(FriendlyName, "friendly_name"),
                TOLLGATE_FIELD(Description, "description"), TOLLGATE_FIELD(Enabled, "enabled"),
                TOLLGATE_FIELD(Spec, "spec"), TOLLGATE_FIELD(CreatedAt, "created_at"),
                TOLLGATE_FIELD(CreatedBy, "created_by"), TOLLGATE_FIELD(UpdatedAt, "updated_at"),
                TOLLGATE_FIELD(UpdatedBy, "updated_by"),
                TOLLGATE_FIELD(ActiveConnectionsCount, "active_connections_count"));

// RolesInfo and Roles have a key each, so either can be filled without the other.
TOLLGATE_RECORD(tollgate::model::EnduserDeviceTunnelConfigInfo, TOLLGATE_FIELD(ID, "id"),
                TOLLGATE_FIELD(OrgID, "org_id"), TOLLGATE_FIELD(Email, "email"),
                TOLLGATE_FIELD(SerialNumber, "serial_number"), TOLLGATE_FIELD(Roles, "roles"),
                TOLLGATE_FIELD(TunnelIPAddress, "tunnel_ip_address"),
                TOLLGATE_FIELD(WireguardPublicKey, "wireguard_public_key"),
                TOLLGATE_FIELD(ExpirationTime, "expiration_time"),
                TOLLGATE_FIELD(CreatedAt, "created_at"), TOLLGATE_FIELD(UpdatedAt, "updated_at"),
                TOLLGATE_FIELD(ServiceTunnelID, "service_tunnel_id"),
                TOLLGATE_FIELD(RolesInfo, "roles_info"),
                TOLLGATE_FIELD(StavikConfigUUID, "stavik_config_uuid"));

// Shared by TunnelConfigInfo and AccessTierTunnelInfo, whose JSON holds the same keys flat.
#define TOLLGATE_TUNNEL_CONFIG_FIELDS                                                           \
  TOLLGATE_FIELD(ID, "id"), TOLLGATE_FIELD(OrgID, "org_id"),                                    \
      TOLLGATE_FIELD(TunnelPeerType, "tunnel_peer_type"),                                       \
      TOLLGATE_FIELD(DNSSearchDomains, "dns_search_domains"),                                   \
      TOLLGATE_FIELD(UDPPortNumber, "udp_port_number"),                                         \
      TOLLGATE_FIELD(TunnelIPAddress, "tunnel_ip_address"),                                     \
      TOLLGATE_FIELD(WireguardPublicKey, "wireguard_public_key"),                               \
      TOLLGATE_FIELD(WireguardPrivateKey, "wireguard_private_key,omitempty"),                   \
      TOLLGATE_FIELD(DNSEnabled, "dns_enabled"), TOLLGATE_FIELD(Keepalive, "keepalive"),        \
      TOLLGATE_FIELD(CreatedAt, "created_at"), TOLLGATE_FIELD(UpdatedAt, "updated_at"),         \
      TOLLGATE_FIELD(SharedFQDN, "shared_fqdn,omitempty"), TOLLGATE_FIELD(CIDRs, "cidrs"),      \
      TOLLGATE_FIELD(Domains, "domains"), TOLLGATE_FIELD(ClientCIDRRange, "client_cidr_range"), \
      TOLLGATE_FIELD(GreIPAddress, "gre_ip_address,omitempty"),                                 \
      TOLLGATE_FIELD(GreCIDRRange, "gre_cidr_range,omitempty")

// Expands the shared list alone. A field added to TunnelConfigInfo goes into that list once and so
// reaches both records.
TOLLGATE_RECORD(tollgate::model::TunnelConfigInfo, TOLLGATE_TUNNEL_CONFIG_FIELDS);
// Puts the tier's ID in front of the same list, which gives one flat object with no nested "tunnel
// config" in it. The macro is undefined right after, so it does not leak into files that include
// this header.
TOLLGATE_RECORD(tollgate::model::AccessTierTunnelInfo,
                TOLLGATE_FIELD(AccessTierID, "access_tier_id"), TOLLGATE_TUNNEL_CONFIG_FIELDS);
#undef TOLLGATE_TUNNEL_CONFIG_FIELDS

// The two tunnel keys disappear when their members are reset, so a sanitized tier shows neither.
// LocalConfig is listed with "-" to keep it out on purpose.
TOLLGATE_RECORD(tollgate::model::AccessTierInfo, TOLLGATE_FIELD(ID, "id"),
                TOLLGATE_FIELD(Name, "name"), TOLLGATE_FIELD(Address, "address"),
                TOLLGATE_FIELD(Domains, "domains"), TOLLGATE_FIELD(Status, "status"),
                TOLLGATE_FIELD(StatusUpdatedAt, "status_updated_at"),
                TOLLGATE_FIELD(Tollgates, "tollgates"),
                TOLLGATE_FIELD(TunnelSatellite, "tunnel_satellite,omitempty"),
                TOLLGATE_FIELD(TunnelEnduser, "tunnel_enduser,omitempty"),
                TOLLGATE_FIELD(DisableSnat, "disable_snat"),
                TOLLGATE_FIELD(SrcNATCIDRRange, "src_nat_cidr_range,omitempty"),
                TOLLGATE_FIELD(CreatedAt, "created_at"), TOLLGATE_FIELD(CreatedBy, "created_by"),
                TOLLGATE_FIELD(UpdatedAt, "updated_at"), TOLLGATE_FIELD(UpdatedBy, "updated_by"),
                TOLLGATE_FIELD(ClusterName, "cluster_name"), TOLLGATE_FIELD(EdgeType, "edge_type"),
                TOLLGATE_FIELD(LocalConfig, "-"), TOLLGATE_FIELD(StavikAddress, "stavik_address"),
                TOLLGATE_FIELD(Spec, "spec,omitempty"), TOLLGATE_FIELD(APIKeyID, "api_key_id"),
                TOLLGATE_FIELD(Description, "description"),
                TOLLGATE_FIELD(DeploymentMethod, "deployment_method"),
                TOLLGATE_FIELD(AccessTierGroupID, "access_tier_group_id"),
                TOLLGATE_FIELD(ServiceCount, "service_count,omitempty"));

// "tunnel_config" is written even after Sanitize(); only the private key inside it is then
// missing.
TOLLGATE_RECORD(tollgate::model::AccessTierGroupInfo, TOLLGATE_FIELD(ID, "id"),
                TOLLGATE_FIELD(Name, "name"), TOLLGATE_FIELD(TunnelConfig, "tunnel_config"),
                TOLLGATE_FIELD(AdvancedSettings, "advanced_settings"),
                TOLLGATE_FIELD(CreatedAt, "created_at"));
// The group's ID has the key "ID" in capitals here, not "id" as in AccessTierGroupInfo.
TOLLGATE_RECORD(tollgate::model::AccessTierGroupMembership, TOLLGATE_FIELD(ID, "ID"),
                TOLLGATE_FIELD(AccessTierIDs, "access_tier_ids"));
TOLLGATE_RECORD(tollgate::model::AccessTierServiceInfoDetails, TOLLGATE_FIELD(OrgID, "org_id"),
                TOLLGATE_FIELD(AccessTierID, "access_tier_id"),
                TOLLGATE_FIELD(ServiceID, "service_id"),
                TOLLGATE_FIELD(ServiceType, "service_type"),
                TOLLGATE_FIELD(CreatedAt, "created_at"));
TOLLGATE_RECORD(tollgate::model::AccessTierGroupServiceInfoDetails, TOLLGATE_FIELD(ID, "id"),
                TOLLGATE_FIELD(OrgID, "org_id"),
                TOLLGATE_FIELD(AccessTierGroupID, "access_tier_group_id"),
                TOLLGATE_FIELD(ServiceID, "service_id"),
                TOLLGATE_FIELD(ServiceType, "service_type"),
                TOLLGATE_FIELD(CreatedAt, "created_at"));

// Only the two IDs are written in every case; the other keys appear when they have something to
// say.
TOLLGATE_RECORD(tollgate::model::satellite::AccessTier,
                TOLLGATE_FIELD(SatelliteTunnelPeerID, "satellite_tunnel_peer_id"),
                TOLLGATE_FIELD(AccessTierID, "access_tier_id"),
                TOLLGATE_FIELD(Healthy, "healthy,omitempty"),
                TOLLGATE_FIELD(WireguardPublicKey, "wireguard_public_key,omitempty"),
                TOLLGATE_FIELD(Endpoint, "endpoint,omitempty"),
                TOLLGATE_FIELD(AllowedIPs, "allowed_ips,omitempty"),
                TOLLGATE_FIELD(AccessTierName, "access_tier_name,omitempty"),
                TOLLGATE_FIELD(SrcNATCIDRRange, "src_nat_cidr_range,omitempty"),
                TOLLGATE_FIELD(GreIPAddress, "gre_ip_address,omitempty"));
TOLLGATE_RECORD(tollgate::model::satellite::HostInfo, TOLLGATE_FIELD(Name, "name"),
                TOLLGATE_FIELD(IPAddresses, "ip_addresses"), TOLLGATE_FIELD(Details, "details"));
TOLLGATE_RECORD(tollgate::model::satellite::Metadata, TOLLGATE_FIELD(Name, "name"),
                TOLLGATE_FIELD(DisplayName, "display_name"),
                TOLLGATE_FIELD(Description, "description"));
TOLLGATE_RECORD(tollgate::model::satellite::PeerAccessTier, TOLLGATE_FIELD(Cluster, "cluster"),
                TOLLGATE_FIELD(AccessTiers, "access_tiers"));
TOLLGATE_RECORD(tollgate::model::satellite::Deployment, TOLLGATE_FIELD(Platform, "platform"),
                TOLLGATE_FIELD(Method, "method"));
// Domains, the deployment and the extended access flag are left out when unset; the CIDRs and
// peers are written even when empty.
TOLLGATE_RECORD(tollgate::model::satellite::Spec, TOLLGATE_FIELD(APIKeyID, "api_key_id"),
                TOLLGATE_FIELD(Keepalive, "keepalive"), TOLLGATE_FIELD(CIDRs, "cidrs"),
                TOLLGATE_FIELD(PeerAccessTiers, "peer_access_tiers"),
                TOLLGATE_FIELD(DisableSnat, "disable_snat"),
                TOLLGATE_FIELD(Domains, "domains,omitempty"),
                TOLLGATE_FIELD(Deployment, "deployment,omitempty"),
                TOLLGATE_FIELD(ExtendedNetworkAccess, "extended_network_access,omitempty"));
// The layout of the text in SatelliteTunnelConfig::Spec, with the same five keys as a service
// tunnel document.
TOLLGATE_RECORD(tollgate::model::satellite::Info, TOLLGATE_FIELD(Kind, "kind"),
                TOLLGATE_FIELD(APIVersion, "api_version"), TOLLGATE_FIELD(Type, "type"),
                TOLLGATE_FIELD(Metadata, "metadata"), TOLLGATE_FIELD(Spec, "spec"));

// "spec" carries a string and not an object, so a reader must decode it separately as
// satellite::Info.
TOLLGATE_RECORD(tollgate::model::SatelliteTunnelConfig, TOLLGATE_FIELD(ID, "id"),
                TOLLGATE_FIELD(OrgID, "org_id"), TOLLGATE_FIELD(Name, "name"),
                TOLLGATE_FIELD(DisplayName, "display_name"),
                TOLLGATE_FIELD(TunnelIPAddress, "tunnel_ip_address"),
                TOLLGATE_FIELD(Keepalive, "keepalive"), TOLLGATE_FIELD(Status, "status,omitempty"),
                TOLLGATE_FIELD(WireguardPublicKey, "wireguard_public_key"),
                TOLLGATE_FIELD(WireguardPrivateKey, "wireguard_private_key,omitempty"),
                TOLLGATE_FIELD(CIDRs, "cidrs"), TOLLGATE_FIELD(AccessTiers, "access_tiers"),
                TOLLGATE_FIELD(CreatedAt, "created_at,omitempty"),
                TOLLGATE_FIELD(UpdatedAt, "updated_at,omitempty"),
                TOLLGATE_FIELD(APIKeyID, "api_key_id,omitempty"),
                TOLLGATE_FIELD(ConnectorVersion, "connector_version,omitempty"),
                TOLLGATE_FIELD(ExtendedNetworkAccessCapability,
                               "extended_network_access_capability"),
                TOLLGATE_FIELD(HostInfo, "host_info,omitempty"),
                TOLLGATE_FIELD(LastStatusUpdatedAt, "last_status_updated_at,omitempty"),
                TOLLGATE_FIELD(SSHCAPublicKey, "ssh_ca_public_key,omitempty"),
                TOLLGATE_FIELD(CreatedBy, "created_by"), TOLLGATE_FIELD(UpdatedBy, "updated_by"),
                TOLLGATE_FIELD(Spec, "spec"), TOLLGATE_FIELD(IpTables, "ip_tables,omitempty"),
                TOLLGATE_FIELD(Domains, "domains"), TOLLGATE_FIELD(Description, "description"),
                TOLLGATE_FIELD(NATIndex, "nat_index"), TOLLGATE_FIELD(GREIndex, "gre_index"),
                TOLLGATE_FIELD(GreIPAddress, "gre_ip_address,omitempty"));
