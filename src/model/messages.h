// The vocabulary of the controller link: the envelope every message travels in, its payload
// records, the security-message and security-event bodies that travel as JSON, and the
// numbered kinds with their printed names. Field names and kinds are wire format on the link
// (fields are matched by name), so they keep the controller's spelling.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gotime.h"
#include "base/record.h"

namespace tollgate::model {

using base::RawJSON;
using base::Time;
using Duration = int64_t;  // nanoseconds

// --- numbered kinds ----------------------------------------------------------------------

enum class SecurityMessageType : int64_t {
  // The numbers double as positions in the name table in messages.cpp and are the values of
  // SecurityMessageInfo.MsgType and SecurityDeleteMessageInfo.DelType. Existing kinds must keep
  // their numbers; a new one takes the next number and a name at the same index. Zero is also the
  // default of both fields, so it marks a kind that was not set.
  DUMMY_SECURITY_MESSAGE_TYPE = 0,
  POLICY_TYPE = 1,
  ATTACH_POLICY_TYPE = 2,
  ROLE_TYPE = 3,
  ROLE_BINDING_TYPE = 4,
  DELETE_TYPE = 5,
  TRANSACTION_TYPE = 6,
  CACERT_TYPE = 7,
  CSR_TYPE = 8,
  SCEP_TYPE = 9,
  REGISTERED_SERVICE_TYPE = 10,
  // Not an upper bound: the kinds go on from 12 to 35, so a range check against this value would
  // turn away TRUSTSCORE_TYPE and all that follow it.
  MAX_SECURITY_MESSAGE_TYPE = 11,
  TRUSTSCORE_TYPE = 12,
  TOLLGATE_SERVICE_HANDLING_TYPE = 13,
  OCSP_REQUEST_TYPE = 14,
  OCSP_RESPONSE_TYPE = 15,
  ONE_CLICK_BUNDLE_TYPE = 16,
  ACCESS_TIER_TUNNEL_TYPE = 17,
  ENDUSER_DEVICE_TUNNEL_CONFIG_TYPE = 18,
  SATELLITE_TUNNEL_CONFIG_TYPE = 19,
  ACCESS_TIER_TYPE = 20,
  EXTERNALCERT_CHALLENGE_TYPE = 21,
  EXTERNALCERT_INFO_TYPE = 22,
  EXTERNALCERT_REGISTERED_SERVICE_ATTACHMENT_TYPE = 23,
  SERVICE_CONN_TEST_TYPE = 24,
  SERVICE_TUNNEL_INFO_TYPE = 25,
  SERVICE_TUNNEL_POLICY_ATTACHMENT_TYPE = 26,
  SERVICE_ACCOUNT_TYPE = 27,
  ACCESS_TIER_REGISTERED_SERVICE_TYPE = 28,
  ORG_ERROR_SUPPORT_TYPE = 29,
  KEEP_ALIVE_TYPE = 30,
  ORG_CUSTOM_BRANDING_TYPE = 31,
  ACCESS_TIER_GROUP_TYPE = 32,
  ACCESS_TIER_GROUP_MEMBERSHIP_TYPE = 33,
  ACCESS_TIER_GROUP_SERVICE_TYPE = 34,
  ACCESS_TIER_RESTART = 35,
};

enum class L7ProtoType : int64_t {
  // These numbers index the six-entry name table in messages.cpp. LinksInfo.L7Protocol is text,
  // not this type.
  DUMMY_L7_PROTO = 0,
  HTTP = 1,
  MYSQL = 2,
  // Sits among the real protocols, so comparing by size says nothing about whether a protocol is
  // known: TLS is 4, above this value.
  UNKNOWN_L7_PROTO = 3,
  TLS = 4,
  // One past the last protocol number, 4. It has its own table entry, so it prints by name and not
  // in the numeric form.
  MAX_SIZE_L7_PROTO = 5,
};

// The printed name; other numbers print as "SecurityMessageType(36)".
std::string String(SecurityMessageType t);
// The printed name; other numbers print as "L7ProtoType(-1)".
std::string String(L7ProtoType t);

// --- kind words of TollgateMessage.MsgType ------------------------------------------------

namespace msgtype {
// Sent by the agent.
inline constexpr std::string_view kBootstrapTollgateInfo = "BootstrapTollgateInfo";
// The same word as the envelope member that holds the payload. Several kinds follow this pattern
// but not all of them, so the member cannot be worked out from the word alone.
inline constexpr std::string_view kHostInfo = "HostInfo";
// No envelope member bears this word. The CASignInfo record has room for both sides of the
// exchange, the request in ReqPEM and the certificate in CertPEM.
inline constexpr std::string_view kCASignReqInfo = "CASignReqInfo";
// This word and the two resync words below name no envelope member. It is also distinct from
// KEEP_ALIVE_TYPE, which is a number used inside security messages.
inline constexpr std::string_view kKeepAlive = "KeepAlive";
inline constexpr std::string_view kResyncRequest = "ResyncRequest";
inline constexpr std::string_view kResyncDone = "ResyncDone";
inline constexpr std::string_view kLinksInfo = "LinksInfo";
inline constexpr std::string_view kContainerEventsInfo = "ContainerEventsInfo";
inline constexpr std::string_view kTLSInfo = "TLSInfo";
inline constexpr std::string_view kSecurityEventsInfo = "SecurityEventsInfo";
// Names a plain list of strings in the envelope, so a missing payload shows as an empty list and
// not as a null pointer.
inline constexpr std::string_view kDiscardLinks = "DiscardLinks";
inline constexpr std::string_view kTollgateServiceHandlingInfo = "TollgateServiceHandlingInfo";
// Singular here, while the envelope member is the list DnsQueryLogs. ConntrackLog and
// ConntrackLogs differ in the same way.
inline constexpr std::string_view kDnsQueryLog = "DnsQueryLog";
inline constexpr std::string_view kConntrackLog = "ConntrackLog";
// Received from the controller.
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kResync = "Resync";
// The word for the incoming direction; the outgoing one is CASignReqInfo, so comparing against the
// wrong constant would miss the message.
inline constexpr std::string_view kCASignInfo = "CASignInfo";
inline constexpr std::string_view kResyncAllow = "ResyncAllow";
inline constexpr std::string_view kResyncDeny = "ResyncDeny";
inline constexpr std::string_view kContainerMDs = "ContainerMDs";
inline constexpr std::string_view kUndiscardLinksCIDs = "UndiscardLinksCIDs";
// Opens a second level of dispatch: once the envelope is known to be of this kind,
// SecurityMessageInfo.MsgType gives the numbered kind of the JSON body.
inline constexpr std::string_view kSecurityMessageInfo = "SecurityMessageInfo";
}  // namespace msgtype

// --- payload records -----------------------------------------------------------------------

struct LinksInfo {
  // LinkStatsInfo and TLSInfo carry a LinkID too, which is the field these three separate payloads
  // have in common.
  std::string LinkID;
  std::string SrcID;
  std::string SrcName;
  std::string SrcSvcName;
  std::string SrcIP;
  std::string DestID;
  std::string DestName;
  std::string DestSvcName;
  std::string DestIP;
  // A number here, a signed one in ConntrackLog and text in PortBindingInfo and SourceDestInfo, so
  // a port must be converted when it moves between these records.
  uint64_t DestPort = 0;
  std::string L7Protocol;
  std::string Type;
  Time InsertTime;
  std::string Hostname;
  int32_t Tgid = 0;
  int32_t Ppid = 0;
  // Held as text within the link record; the structured TLS facts are a payload of their own,
  // TLSInfo.
  std::string TLSData;
};

// The rates and times start at 0, so a figure that was never filled in cannot be told from one
// measured as 0.
struct LinkStatsInfo {
  std::string LinkID;
  std::string QueryType;
  std::string QueryResource;
  double Tput = 0;
  double RTimeMean = 0;
  double RTime95 = 0;
  double ErrorRate = 0;
  double TxRate = 0;
  double RxRate = 0;
  double ConnRate = 0;
  // Nanoseconds, as for any Duration: 1.5 seconds is 1500000000. StatsEndTime below is a bare
  // int64_t, so its type does not tell its unit.
  Duration DeltaTime = 0;
  int64_t StatsEndTime = 0;
  std::string DeviceID;
  std::string UserEmail;
  double AuthRequestRate = 0;
  double UnauthRequestRate = 0;
  std::string RequestServiceID;
};

// Shared by ContainerEventsInfo.PortMap and ProcessEventsInfo.Ports, so a change to its fields
// alters both payloads. The port is text, and an empty string is its unset state.
struct PortBindingInfo {
  std::string HostIP;
  std::string HostPort;
};

struct ContainerEventsInfo {
  std::string ContainerID;
  std::string ContainerName;
  std::string Action;
  std::string AppName;
  std::string Image;
  std::string Repo;
  std::string Tag;
  std::string Hostname;
  std::vector<std::string> HostIPs;
  std::map<std::string, std::string> Labels;
  std::vector<std::string> ContainerIPs;
  // One key can hold several host bindings, and a key with an empty list differs from an absent
  // key. Look entries up with find: operator[] would insert an empty list and so change the
  // record.
  std::map<std::string, std::vector<PortBindingInfo>> PortMap;
  Time Timestamp;
  std::string ClusterID;
  std::string IpTables;
  std::string Message;
};

// Keeps its port bindings as a flat list, where the container record groups them under a key; the
// key has no counterpart here and is lost if one is copied into the other.
struct ProcessEventsInfo {
  uint64_t PID = 0;
  std::string ProcessName;
  std::string Action;
  std::string Hostname;
  std::vector<std::string> HostIPs;
  std::vector<PortBindingInfo> Ports;
};

// Used in three places: as a payload of the envelope, behind a pointer in TollgateDownInfo and
// embedded by value in TollgateHostInfo. A field added here reaches all three.
struct HostInfo {
  std::string Hostname;
  std::vector<std::string> IPs;
};

// The Client fields mirror Subject, Issuer and the two validity times for the other end of the
// connection. A new field must also be added to Updated by hand, or a change in it will go
// unnoticed there.
struct TLSInfo {
  std::string LinkID;
  std::string Version;
  std::string CipherSuite;
  std::string Subject;
  std::vector<std::string> DNSNames;
  std::string Issuer;
  Time NotBefore;
  Time NotAfter;
  std::string ALPN;
  std::string ClientSubject;
  std::string ClientIssuer;
  Time ClientNotBefore;
  Time ClientNotAfter;

  // Whether these newly observed facts count as a change over the stored ones (absent:
  // always). The expiry times are not compared, and an earlier start time is no change.
  bool Updated(const TLSInfo* stored) const;
};

// Wraps a JSON body with the number that tells which of the security-message records below it
// should be read as. Nothing in the type ties the two together, so the sender must set them as a
// pair.
struct SecurityMessageInfo {
  SecurityMessageType MsgType = SecurityMessageType::DUMMY_SECURITY_MESSAGE_TYPE;
  // Kept as raw JSON because its shape depends on MsgType, which has to be looked at first. The
  // optional separates a message without a body from one that has a body; test it before reading.
  std::optional<RawJSON> Message;
  std::string TID;
};

// One record for both request and result, so which fields are filled depends on the direction. The
// last four are described with omitempty below, which sets them apart from the PEM fields.
struct CASignInfo {
  std::string ID;
  std::string Profile;
  std::string ReqPEM;
  std::string CertPEM;
  std::string UserPrincipalName;
  std::vector<std::string> UserRoles;
  std::string SSHCert;
  std::string SSHCAPublicKey;
};

// The fields before EventJSON describe the event without its body being parsed. EventJSON is an
// ordinary string, unlike the raw JSON of SecurityMessageInfo, so the body must be turned into
// JSON text before it is stored here.
struct SecurityEventsInfo {
  int64_t Timestamp = 0;  // nanoseconds since the Unix epoch
  std::string EventType;
  std::string EventAction;
  std::string ServiceID;
  std::string ServiceName;
  std::string ClusterID;
  std::string ClusterName;
  std::string EventJSON;
};

struct BootstrapTollgateInfo {
  // Null until assigned. The model:: prefix is needed because the member has the same name as its
  // type: inside the struct the plain name would come to mean the member, which C++ does not allow
  // after it was used as the type.
  std::shared_ptr<model::CASignInfo> CASignInfo;
  std::string Nonce;
  Time Timestamp;
  std::string Signature;
};

struct CACertInfo {
  std::string CACertPEM;
  std::string ClusterName;
};

// Ends with the same Nonce, Timestamp and Signature as BootstrapTollgateInfo but is a separate
// type, so a change to those shared fields has to be made in both structs and in both
// descriptions.
struct BootstrapStavikInfo {
  std::shared_ptr<model::CACertInfo> CACertInfo;
  std::shared_ptr<model::CASignInfo> CASignInfo;
  std::string StavikCN;
  std::string Nonce;
  Time Timestamp;
  std::string Signature;
};

struct TollgateDownInfo {
  Time DetectTime;
  // Nanoseconds: thirty seconds without a heartbeat is 30000000000, which needs the 64-bit type.
  Duration NoHeartbeatDuration = 0;
  std::shared_ptr<model::HostInfo> HostInfo;
};

struct TollgateServiceHandlingInfo {
  std::string Hostname;
  std::string Report;
};

// Both flags start false, so a status nobody filled in reads as a failure with an empty ErrorMsg.
// The struct is held by value in the records below, where an absent status therefore looks the
// same.
struct ServiceConnStatus {
  bool DomainNameResolutionStatus = false;
  bool Reachability = false;
  std::string ErrorMsg;
};

struct TollgateBackendConnStatus {
  std::string ID;
  std::string SiteName;
  std::string TollgateHostname;
  ServiceConnStatus ConnStatus;
  // A point in time, not a length of time; ServiceConnTestReqInfo carries a field of the same name
  // and type.
  Time ValidBefore;
};

// The middle level of the test result: the access tier's own status, plus one entry for each
// backend status gathered under it.
struct AccessTierBackendConnStatus {
  std::string SiteName;
  ServiceConnStatus AccessTierStatus;
  std::vector<TollgateBackendConnStatus> TollgateBackendStatus;
};

// The top of the nested result: one frontend status, then a list by access tier, then a list by
// Tollgate within each. An empty list at either level holds no failure, so a check that looks just
// for false flags would pass it.
struct ServiceConnTestRespInfo {
  ServiceConnStatus FrontendConnStatus;
  std::vector<AccessTierBackendConnStatus> BackendConnStatus;
};

// Travels in the envelope's ContainerMDs list and has no pointer member of its own there.
struct ContainerMDInfo {
  std::string ContainerID;
  std::string ContainerName;
  std::string ServiceID;
  std::string ServiceName;
  std::string ServiceIP;
  std::string ServiceVersion;
  std::string AppName;
  std::vector<std::string> DNSNames;
};

// IPs and Ports are independent lists; the type does not promise equal lengths, so do not pair
// them by index.
struct ServiceAddressInfo {
  std::string ServiceName;
  std::string ServiceID;
  std::vector<std::string> IPs;
  std::vector<std::string> Ports;
};

// The members use this program's spelling, but the wire names are set one by one in the
// description below, so renaming a member does not by itself change the format.
struct DnsQueryLog {
  std::string OrgID;
  std::string FQDN;
  std::string SourceIP;
  std::string DestinationIP;
  std::string Protocol;
  std::string AccessTierID;
  std::string ServiceTunnelID;
  std::string ConnectorID;
  std::string NetworkType;
};

// Repeats the DnsQueryLog fields except FQDN and adds DestinationPort. The two types are unrelated
// in C++, so a shared field has to be edited in both.
struct ConntrackLog {
  std::string OrgID;
  std::string SourceIP;
  std::string DestinationIP;
  int64_t DestinationPort = 0;
  std::string Protocol;
  std::string AccessTierID;
  std::string ServiceTunnelID;
  std::string ConnectorID;
  std::string NetworkType;
};

// The envelope: one kind word and the one payload that belongs to it.
struct TollgateMessage {
  // Must be the word that belongs to the payload filled in below. The struct does not enforce
  // this: setting a payload leaves the word as it was, and the reverse.
  std::string MsgType;
  // The record members from here to ServiceConnTestRespInfo are null unless assigned, so a reader
  // must test the pointer even when MsgType names it. Copying an envelope copies the pointers, so
  // both copies refer to the same payload objects.
  std::shared_ptr<model::LinksInfo> LinksInfo;
  std::shared_ptr<model::LinkStatsInfo> LinkStatsInfo;
  std::shared_ptr<model::ContainerEventsInfo> ContainerEventsInfo;
  std::shared_ptr<model::ProcessEventsInfo> ProcessEventsInfo;
  std::shared_ptr<model::HostInfo> HostInfo;
  std::shared_ptr<model::TLSInfo> TLSInfo;
  std::shared_ptr<model::SecurityMessageInfo> SecurityMessageInfo;
  std::shared_ptr<model::CASignInfo> CASignInfo;
  std::shared_ptr<model::SecurityEventsInfo> SecurityEventsInfo;
  std::shared_ptr<model::BootstrapTollgateInfo> BootstrapTollgateInfo;
  std::shared_ptr<model::BootstrapStavikInfo> BootstrapStavikInfo;
  std::shared_ptr<model::TollgateDownInfo> TollgateDownInfo;
  std::shared_ptr<model::TollgateServiceHandlingInfo> TollgateServiceHandlingInfo;
  std::shared_ptr<model::ServiceConnTestRespInfo> ServiceConnTestRespInfo;
  // From here on the payloads are lists, whose unset state is empty and not null. An empty list
  // that was sent on purpose therefore looks like no list at all in this struct.
  std::vector<std::string> DiscardLinks;
  std::vector<std::string> UndiscardLinksCIDs;
  // The elements are pointers and may themselves be null as far as the type goes, so test each one
  // as well as the size of the list. The same holds for the three lists below.
  std::vector<std::shared_ptr<ContainerMDInfo>> ContainerMDs;
  std::vector<std::shared_ptr<ServiceAddressInfo>> ServiceAddresses;
  std::vector<std::shared_ptr<DnsQueryLog>> DnsQueryLogs;
  std::vector<std::shared_ptr<ConntrackLog>> ConntrackLogs;
};

// The unit of transfer on the link.
using TollgateMessages = std::vector<std::shared_ptr<TollgateMessage>>;

// --- bodies of security messages (JSON inside SecurityMessageInfo.Message) -----------------

struct SecurityPoliciesInfo {
  std::string PolicyID;
  std::string PolicyName;
  // Holds the specification as text; reading it is a separate step after the message body has been
  // decoded.
  std::string PolicySpec;
  std::string Subject;
  std::string APIVersion;
  int64_t CreatedAt = 0;
  int64_t LastUpdatedAt = 0;
  std::string Description;
  std::string ClusterID;
  // Text and not a bool, here and in the attachment and role binding records. Testing for a
  // non-empty string is not a test for true.
  std::string Enabled;
  int64_t PolicyVersion = 0;
};

// Joins a policy to a service and has no identifier of its own: PolicyID and ServiceID together
// say which attachment is meant, and PolicyVersion says which version of the policy.
struct SecurityAttachPolicyInfo {
  std::string PolicyID;
  int64_t PolicyVersion = 0;
  std::string ServiceID;
  std::string AttachedBy;
  int64_t AttachedAt = 0;
  std::string Enabled;
};

struct SecurityRoleInfo {
  std::string RoleID;
  std::string RoleName;
  // Text like PolicySpec, so a body that decodes without error says nothing about whether the
  // specification inside it can be read.
  std::string RoleSpec;
  std::string CreatedBy;
  int64_t CreatedAt = 0;
  std::string LastUpdatedBy;
  int64_t LastUpdatedAt = 0;
  std::string Description;
  std::string RoleType;
  int64_t RoleVersion = 0;
};

// Joins a role to a client and a service. RoleName is carried beside RoleID, so a receiver can
// name the role without having the SecurityRoleInfo at hand.
struct SecurityRoleBindingInfo {
  std::string RoleID;
  std::string RoleName;
  int64_t RoleVersion = 0;
  std::string ClientID;
  std::string ServiceID;
  std::string BoundBy;
  int64_t BoundAt = 0;
  std::string Enabled;
};

// One record for deleting any of several kinds of object. The identifiers that do not apply stay
// empty, so a reader must pick the field by DelType and should not act on an empty identifier.
struct SecurityDeleteMessageInfo {
  // A second kind number, separate from the MsgType of the surrounding SecurityMessageInfo: that
  // one announces the body, this one says what is deleted. It defaults to the dummy kind, so it
  // has to be set.
  SecurityMessageType DelType = SecurityMessageType::DUMMY_SECURITY_MESSAGE_TYPE;
  std::string PolicyID;
  std::string RoleID;
  std::string ClientID;
  std::string ServiceID;
  std::string TrustID;
  std::string AccessTierTunnelID;
  std::string EnduserDeviceTunnelConfigID;
  std::string SatelliteID;
  std::string AccessTierID;
  std::string ExternalcertChallengeID;
  std::string ExternalcertInfoID;
  std::string ExternalcertServiceAttachmentID;
  std::string ServiceTunnelID;
  std::string ServiceTunnelPolicyAttachmentID;
  std::string ServiceAccountID;
  std::string AccessTierGroupID;
  int64_t DeletedAt = 0;
};

// Carries no object, just a marker. TransactionType is compared as text, so case matters: "begin"
// is not "BEGIN".
struct SecurityTransactionInfo {
  std::string TransactionID;
  std::string TransactionType;  // "BEGIN" or "END"
};

struct RegisteredServiceInfo {
  std::string ServiceID;
  std::string ServiceName;
  std::string ClusterName;
  std::string ServiceType;
  std::string ServiceDiscovery;
  int64_t ServiceVersion = 0;
  std::string Description;
  int64_t CreatedAt = 0;
  std::string CreatedBy;
  int64_t LastUpdatedAt = 0;
  std::string LastUpdatedBy;
  // Zero by default, as are CreatedAt and LastUpdatedAt, so a record whose times were not set
  // holds 0 in all three.
  int64_t DeletedAt = 0;
  std::string DeletedBy;
  // Text like the OIDCEnabled field below it, although both names suggest a flag; compare with the
  // expected word instead of testing for emptiness.
  std::string External;
  std::string OIDCEnabled;
  std::string OIDCClientSpec;
  std::string ServiceSpec;
};

// A score for one subject, identified by TrustType and TrustID together. AccessTrustScoreInfo is
// the per-access view, with several scores side by side.
struct TrustScoreInfo {
  std::string TrustType;
  std::string TrustID;
  // Starts at 0, so an unset score and a real score of 0 look alike; the time fields can be
  // checked for 0 as a hint that nothing was filled in.
  int32_t Score = 0;
  int64_t LastUpdatedAt = 0;
  std::string ExtSource;
  std::string Reason;
  int64_t CreatedAt = 0;
};

struct OneClickBundleEntry {
  std::string Name;
  std::string URL;
};

struct OneClickBundleInfo {
  std::string ClusterName;
  std::string SiteName;
  std::string HostName;
  bool Proxy = false;
  // Held by value, so there is exactly one and it may be blank; the Tollgate entries are a list
  // and may be none or many.
  OneClickBundleEntry StavikEntry;
  std::vector<OneClickBundleEntry> TollgateEntries;
};

struct ServiceConnTestReqInfo {
  std::string ID;
  std::string ServiceID;
  std::string ClusterName;
  // A list despite the singular name, and it is described under that singular name, so renaming it
  // would change the name used on the wire.
  std::vector<std::string> SiteName;
  std::string BackendHostName;
  std::string BackendIP;
  std::string BackendPort;
  std::string UserEmail;
  Time ValidBefore;
  int64_t NumOfTollgates = 0;
  // A plain integer and not a Duration, so the type does not say that it counts nanoseconds.
  int64_t Timeout = 0;
};

struct OrgErrorSupport {
  std::string ErrorSupportMessage;
  std::string ErrorSupportLinkTitle;
  std::string ErrorSupportLinkURL;
};

struct OrgErrorSupportInfo {
  std::string OrgID;
  // Marked for embedding by TOLLGATE_EMBED in the description below, where other members use the
  // plain field macro. Replacing that macro would describe it as an ordinary named member.
  model::OrgErrorSupport OrgErrorSupport;  // embedded
};

struct OrgCustomBranding {
  std::string BrandingLogo;
  std::string BrandingBackgroundColor;
};

struct OrgCustomBrandingInfo {
  std::string OrgID;
  // Embedded in the same way as OrgErrorSupport above; OrgID stays outside the inner record, which
  // holds just the branding itself.
  model::OrgCustomBranding OrgCustomBranding;  // embedded
};

struct TollgateHostInfo {
  // Held by value, so unlike the HostInfo pointers in TollgateMessage and TollgateDownInfo it
  // needs no null test. Being embedded, it supplies Hostname and IPs, which this struct does not
  // repeat.
  model::HostInfo HostInfo;  // embedded
  std::string Version;
  bool Visibility = false;
  std::string CIDRs;
  std::map<std::string, std::string> HostTags;
  std::string Uname;
  std::string SiteName;
  std::string ClusterID;
  // Text, as is CreatedAt below, while other records here keep such times as int64_t or Time;
  // convert before comparing them.
  std::string LastActivityAt;
  std::string CreatedAt;
  std::string Status;
  std::string IpTables;
};

// --- bodies of security events (JSON in SecurityEventsInfo.EventJSON) ----------------------

using AccessLevelType = std::string;
using CRUDType = std::string;
using ComponentType = std::string;

// One shape for both ends of a connection: ServiceAccessInfo holds it twice, as SourceData and
// DestData. The port is text here as well.
struct SourceDestInfo {
  std::string ContainerID;
  std::string ContainerName;
  std::string ServiceID;
  std::string ServiceName;
  std::string ServiceVersion;
  std::string IPAddr;
  std::string Port;
  std::string Hostname;
};

struct SNIInfo {
  std::string NameRequested;
  std::string NameMatched;
};

// A reference to a versioned object, used for the policy and the roles of an access event and for
// the roles of a request. Version starts at 0, which is also what a reference without a version
// holds.
struct NameVersionIDInfo {
  std::string Name;
  int64_t Version = 0;
  std::string ID;
};

// The fields are listed three times: here, in UserDeviceInfo and in the TOLLGATE_DEVICE_FIELDS
// macro. A field added here but not to the macro is left out of the description; one added to the
// macro must exist in both structs.
struct DeviceInfo {
  std::string DeviceID;
  std::string MACAddress;
  std::string UDID;
  std::string SerialNumber;
  bool RegisteredStatus = false;
  std::string CompromisedStatus;
  std::string ComplianceStatus;
  std::string OEMInfo;
  std::string Model;
  std::string Platform;
  std::string OS;
  std::string Ownership;
  std::string DeviceJSON;
  std::string Name;
  std::vector<std::string> Email;
  std::vector<std::string> Groups;
  std::string UserAgent;
  std::string IPAddress;
  std::string Architecture;
  std::string Source;
  std::string StavikUUID;
  std::string DeviceFriendlyName;
  int64_t LastMDMDataSyncedAt = 0;
  bool MDMPresent = false;
  bool IsStagedInstall = false;
  bool Unregistered = false;

  // The first non-empty of DeviceID, SerialNumber, MACAddress and UDID.
  std::string GetDeviceID() const;
  // The record as JSON in padded base64url.
  base::Result<std::string> EncodeClaimsString() const;
  // Reads a claims string; on a base64 error the record is left unchanged.
  base::Status DecodeClaimsString(std::string_view claims);
};

// The same fields as DeviceInfo: the user-device part of an access event.
struct UserDeviceInfo {
  // A separate type with no conversion to or from DeviceInfo, so values are copied field by field.
  // It also lacks GetDeviceID and the claims functions.
  std::string DeviceID;
  std::string MACAddress;
  std::string UDID;
  std::string SerialNumber;
  bool RegisteredStatus = false;
  std::string CompromisedStatus;
  std::string ComplianceStatus;
  std::string OEMInfo;
  std::string Model;
  std::string Platform;
  std::string OS;
  std::string Ownership;
  std::string DeviceJSON;
  std::string Name;
  std::vector<std::string> Email;
  std::vector<std::string> Groups;
  std::string UserAgent;
  std::string IPAddress;
  std::string Architecture;
  std::string Source;
  std::string StavikUUID;
  std::string DeviceFriendlyName;
  int64_t LastMDMDataSyncedAt = 0;
  bool MDMPresent = false;
  bool IsStagedInstall = false;
  bool Unregistered = false;
};

struct ServiceAccountEventInfo {
  std::string ID;
  std::string Name;
  // One text value for each claim name, so a claim with a list or an object as its value has to be
  // flattened to text before it is stored.
  std::map<std::string, std::string> OIDCTokenClaims;
};

struct RequestInfo {
  std::string Protocol;
  std::string RequestType;
  // CRUDType is an alias of std::string, as are AccessLevelType and ComponentType, so the compiler
  // accepts any text and will not notice a value of the wrong sort.
  std::vector<CRUDType> QueryCRUDTypes;
  std::vector<std::string> QueryResources;
  std::vector<NameVersionIDInfo> RequestRoles;
  // Embedded through a pointer, so it may be null, unlike the embedded values in the organization
  // records. Copies of a RequestInfo share the one DeviceInfo, and decoding claims through one
  // copy changes what the others see.
  std::shared_ptr<model::DeviceInfo> DeviceInfo;  // embedded
  std::shared_ptr<model::ServiceAccountEventInfo> ServiceAccountEventInfo;

  // Those of the embedded DeviceInfo, which must be present.
  std::string GetDeviceID() const { return DeviceInfo->GetDeviceID(); }
  base::Result<std::string> EncodeClaimsString() const { return DeviceInfo->EncodeClaimsString(); }
  // Writes into the existing DeviceInfo and does not create one, so assign the pointer first, for
  // instance with std::make_shared, before decoding into a fresh RequestInfo.
  base::Status DecodeClaimsString(std::string_view claims) {
    return DeviceInfo->DecodeClaimsString(claims);
  }
};

// Groups a name, a score and a time for the app, the device and the end user, then an external
// score with a source and reason but no time. An unset score reads as 0.
struct AccessTrustScoreInfo {
  std::string App;
  int32_t AppTS = 0;
  int64_t AppTimestamp = 0;
  std::string Device;
  int32_t DeviceTS = 0;
  int64_t DeviceTimestamp = 0;
  std::string EndUser;
  int32_t EndUserTS = 0;
  int64_t EndUserTimestamp = 0;
  int32_t ExtTS = 0;
  std::string ExtSource;
  std::string ExtReason;
  std::string Level;
};

struct ReporterInfo {
  ComponentType Type;
  std::string HostName;
  std::string HostIP;
  std::string AccessTierName;
  std::string AccessTierPublicAddress;
};

// Describes one access: who connected to what, under which roles and policy, and with what
// outcome. The members held by value are present even when blank; the three pointers are the parts
// that can be absent.
struct ServiceAccessInfo {
  std::string ConnectionID;
  SourceDestInfo SourceData;
  SourceDestInfo DestData;
  SNIInfo SNIData;
  std::vector<NameVersionIDInfo> Roles;
  NameVersionIDInfo Policy;
  AccessLevelType AccessLevel;
  // Distinct from the DeviceInfo inside RequestData: another type and another object, so filling
  // one does not fill the other.
  std::shared_ptr<UserDeviceInfo> UserDevice;
  RequestInfo RequestData;
  // Called embedded here, yet described below as a named field with a tag and not with
  // TOLLGATE_EMBED, so its scores are grouped under that name.
  std::shared_ptr<model::AccessTrustScoreInfo> AccessTrustScoreInfo;  // embedded
  std::string AuthMessage;
  bool Enforced = false;
  std::shared_ptr<ReporterInfo> ReporterData;
};

}  // namespace tollgate::model

// --- record descriptions -------------------------------------------------------------------

#define TG_F TOLLGATE_FIELD
// The descriptions are a second list of the fields, kept by hand beside the structs: a member
// added to a struct alone is not described here. With one argument the member's own name is the
// name given, so renaming such a member alters the wire format. They stand after the namespace
// closes, hence the fully qualified types, and TG_F is undefined at the end so that it does not
// leak into files that include this header.
TOLLGATE_RECORD(tollgate::model::LinksInfo, TG_F(LinkID), TG_F(SrcID), TG_F(SrcName),
                TG_F(SrcSvcName), TG_F(SrcIP), TG_F(DestID), TG_F(DestName), TG_F(DestSvcName),
                TG_F(DestIP), TG_F(DestPort), TG_F(L7Protocol), TG_F(Type), TG_F(InsertTime),
                TG_F(Hostname), TG_F(Tgid), TG_F(Ppid), TG_F(TLSData));
TOLLGATE_RECORD(tollgate::model::LinkStatsInfo, TG_F(LinkID), TG_F(QueryType), TG_F(QueryResource),
                TG_F(Tput), TG_F(RTimeMean), TG_F(RTime95), TG_F(ErrorRate), TG_F(TxRate),
                TG_F(RxRate), TG_F(ConnRate), TG_F(DeltaTime), TG_F(StatsEndTime), TG_F(DeviceID),
                TG_F(UserEmail), TG_F(AuthRequestRate), TG_F(UnauthRequestRate),
                TG_F(RequestServiceID));
TOLLGATE_RECORD(tollgate::model::PortBindingInfo, TG_F(HostIP), TG_F(HostPort));
TOLLGATE_RECORD(tollgate::model::ContainerEventsInfo, TG_F(ContainerID), TG_F(ContainerName),
                TG_F(Action), TG_F(AppName), TG_F(Image), TG_F(Repo), TG_F(Tag), TG_F(Hostname),
                TG_F(HostIPs), TG_F(Labels), TG_F(ContainerIPs), TG_F(PortMap), TG_F(Timestamp),
                TG_F(ClusterID), TG_F(IpTables), TG_F(Message));
TOLLGATE_RECORD(tollgate::model::ProcessEventsInfo, TG_F(PID), TG_F(ProcessName), TG_F(Action),
                TG_F(Hostname), TG_F(HostIPs), TG_F(Ports));
TOLLGATE_RECORD(tollgate::model::HostInfo, TG_F(Hostname), TG_F(IPs));
TOLLGATE_RECORD(tollgate::model::TLSInfo, TG_F(LinkID), TG_F(Version), TG_F(CipherSuite),
                TG_F(Subject), TG_F(DNSNames), TG_F(Issuer), TG_F(NotBefore), TG_F(NotAfter),
                TG_F(ALPN), TG_F(ClientSubject), TG_F(ClientIssuer), TG_F(ClientNotBefore),
                TG_F(ClientNotAfter));
// All three fields are described without omitempty, including the optional Message.
TOLLGATE_RECORD(tollgate::model::SecurityMessageInfo, TG_F(MsgType), TG_F(Message), TG_F(TID));
// The second argument uses Go's tag notation: the name on the wire, then options. UserRoles is
// thus user_roles, and omitempty asks for an empty value to be left out. UserPrincipalName repeats
// its own name just to attach that option.
TOLLGATE_RECORD(tollgate::model::CASignInfo, TG_F(ID), TG_F(Profile), TG_F(ReqPEM), TG_F(CertPEM),
                TG_F(UserPrincipalName, "UserPrincipalName,omitempty"),
                TG_F(UserRoles, "user_roles,omitempty"), TG_F(SSHCert, "ssh_cert,omitempty"),
                TG_F(SSHCAPublicKey, "ssh_ca_public_key,omitempty"));
TOLLGATE_RECORD(tollgate::model::SecurityEventsInfo, TG_F(Timestamp), TG_F(EventType),
                TG_F(EventAction), TG_F(ServiceID), TG_F(ServiceName), TG_F(ClusterID),
                TG_F(ClusterName), TG_F(EventJSON));
TOLLGATE_RECORD(tollgate::model::BootstrapTollgateInfo, TG_F(CASignInfo), TG_F(Nonce),
                TG_F(Timestamp), TG_F(Signature));
TOLLGATE_RECORD(tollgate::model::CACertInfo, TG_F(CACertPEM), TG_F(ClusterName));
TOLLGATE_RECORD(tollgate::model::BootstrapStavikInfo, TG_F(CACertInfo), TG_F(CASignInfo),
                TG_F(StavikCN), TG_F(Nonce), TG_F(Timestamp), TG_F(Signature));
TOLLGATE_RECORD(tollgate::model::TollgateDownInfo, TG_F(DetectTime), TG_F(NoHeartbeatDuration),
                TG_F(HostInfo));
TOLLGATE_RECORD(tollgate::model::TollgateServiceHandlingInfo, TG_F(Hostname), TG_F(Report));
TOLLGATE_RECORD(tollgate::model::ServiceConnStatus, TG_F(DomainNameResolutionStatus),
                TG_F(Reachability), TG_F(ErrorMsg));
TOLLGATE_RECORD(tollgate::model::TollgateBackendConnStatus, TG_F(ID), TG_F(SiteName),
                TG_F(TollgateHostname), TG_F(ConnStatus), TG_F(ValidBefore));
TOLLGATE_RECORD(tollgate::model::AccessTierBackendConnStatus, TG_F(SiteName),
                TG_F(AccessTierStatus), TG_F(TollgateBackendStatus));
TOLLGATE_RECORD(tollgate::model::ServiceConnTestRespInfo, TG_F(FrontendConnStatus),
                TG_F(BackendConnStatus));
TOLLGATE_RECORD(tollgate::model::ContainerMDInfo, TG_F(ContainerID), TG_F(ContainerName),
                TG_F(ServiceID), TG_F(ServiceName), TG_F(ServiceIP), TG_F(ServiceVersion),
                TG_F(AppName), TG_F(DNSNames));
TOLLGATE_RECORD(tollgate::model::ServiceAddressInfo, TG_F(ServiceName), TG_F(ServiceID), TG_F(IPs),
                TG_F(Ports));
// The wire names are not a mechanical rewrite of the member names: SourceIP is src_ip and
// DestinationIP is dst_ip, so each one must be spelled out.
TOLLGATE_RECORD(tollgate::model::DnsQueryLog, TG_F(OrgID, "org_id"), TG_F(FQDN, "fqdn"),
                TG_F(SourceIP, "src_ip"), TG_F(DestinationIP, "dst_ip"), TG_F(Protocol, "protocol"),
                TG_F(AccessTierID, "access_tier_id"), TG_F(ServiceTunnelID, "service_tunnel_id"),
                TG_F(ConnectorID, "connector_id"), TG_F(NetworkType, "network_type"));
// Shares its wire names with DnsQueryLog where the fields are the same; dst_port is the addition
// and travels as an integer.
TOLLGATE_RECORD(tollgate::model::ConntrackLog, TG_F(OrgID, "org_id"), TG_F(SourceIP, "src_ip"),
                TG_F(DestinationIP, "dst_ip"), TG_F(DestinationPort, "dst_port"),
                TG_F(Protocol, "protocol"), TG_F(AccessTierID, "access_tier_id"),
                TG_F(ServiceTunnelID, "service_tunnel_id"), TG_F(ConnectorID, "connector_id"),
                TG_F(NetworkType, "network_type"));
// None of the payloads has omitempty, unlike the pointers of ServiceAccessInfo, so a reader of the
// encoded form should not take the presence of a field name as proof that the payload was filled;
// MsgType decides that.
TOLLGATE_RECORD(tollgate::model::TollgateMessage, TG_F(MsgType), TG_F(LinksInfo),
                TG_F(LinkStatsInfo), TG_F(ContainerEventsInfo), TG_F(ProcessEventsInfo),
                TG_F(HostInfo), TG_F(TLSInfo), TG_F(SecurityMessageInfo), TG_F(CASignInfo),
                TG_F(SecurityEventsInfo), TG_F(BootstrapTollgateInfo), TG_F(BootstrapStavikInfo),
                TG_F(TollgateDownInfo), TG_F(TollgateServiceHandlingInfo),
                TG_F(ServiceConnTestRespInfo), TG_F(DiscardLinks), TG_F(UndiscardLinksCIDs),
                TG_F(ContainerMDs), TG_F(ServiceAddresses), TG_F(DnsQueryLogs),
                TG_F(ConntrackLogs));
TOLLGATE_RECORD(tollgate::model::SecurityPoliciesInfo, TG_F(PolicyID), TG_F(PolicyName),
                TG_F(PolicySpec), TG_F(Subject), TG_F(APIVersion), TG_F(CreatedAt),
                TG_F(LastUpdatedAt), TG_F(Description), TG_F(ClusterID), TG_F(Enabled),
                TG_F(PolicyVersion));
TOLLGATE_RECORD(tollgate::model::SecurityAttachPolicyInfo, TG_F(PolicyID), TG_F(PolicyVersion),
                TG_F(ServiceID), TG_F(AttachedBy), TG_F(AttachedAt), TG_F(Enabled));
TOLLGATE_RECORD(tollgate::model::SecurityRoleInfo, TG_F(RoleID), TG_F(RoleName), TG_F(RoleSpec),
                TG_F(CreatedBy), TG_F(CreatedAt), TG_F(LastUpdatedBy), TG_F(LastUpdatedAt),
                TG_F(Description), TG_F(RoleType), TG_F(RoleVersion));
TOLLGATE_RECORD(tollgate::model::SecurityRoleBindingInfo, TG_F(RoleID), TG_F(RoleName),
                TG_F(RoleVersion), TG_F(ClientID), TG_F(ServiceID), TG_F(BoundBy), TG_F(BoundAt),
                TG_F(Enabled));
// DelType is described like any other field, so the deleted kind travels beside the identifiers
// and a receiver can choose among them.
TOLLGATE_RECORD(tollgate::model::SecurityDeleteMessageInfo, TG_F(DelType), TG_F(PolicyID),
                TG_F(RoleID), TG_F(ClientID), TG_F(ServiceID), TG_F(TrustID),
                TG_F(AccessTierTunnelID), TG_F(EnduserDeviceTunnelConfigID), TG_F(SatelliteID),
                TG_F(AccessTierID), TG_F(ExternalcertChallengeID), TG_F(ExternalcertInfoID),
                TG_F(ExternalcertServiceAttachmentID), TG_F(ServiceTunnelID),
                TG_F(ServiceTunnelPolicyAttachmentID), TG_F(ServiceAccountID),
                TG_F(AccessTierGroupID), TG_F(DeletedAt));
TOLLGATE_RECORD(tollgate::model::SecurityTransactionInfo, TG_F(TransactionID),
                TG_F(TransactionType));
TOLLGATE_RECORD(tollgate::model::RegisteredServiceInfo, TG_F(ServiceID), TG_F(ServiceName),
                TG_F(ClusterName), TG_F(ServiceType), TG_F(ServiceDiscovery), TG_F(ServiceVersion),
                TG_F(Description), TG_F(CreatedAt), TG_F(CreatedBy), TG_F(LastUpdatedAt),
                TG_F(LastUpdatedBy), TG_F(DeletedAt), TG_F(DeletedBy), TG_F(External),
                TG_F(OIDCEnabled), TG_F(OIDCClientSpec), TG_F(ServiceSpec));
TOLLGATE_RECORD(tollgate::model::TrustScoreInfo, TG_F(TrustType), TG_F(TrustID), TG_F(Score),
                TG_F(LastUpdatedAt), TG_F(ExtSource), TG_F(Reason), TG_F(CreatedAt));
TOLLGATE_RECORD(tollgate::model::OneClickBundleEntry, TG_F(Name), TG_F(URL));
TOLLGATE_RECORD(tollgate::model::OneClickBundleInfo, TG_F(ClusterName), TG_F(SiteName),
                TG_F(HostName), TG_F(Proxy), TG_F(StavikEntry), TG_F(TollgateEntries));
TOLLGATE_RECORD(tollgate::model::ServiceConnTestReqInfo, TG_F(ID), TG_F(ServiceID),
                TG_F(ClusterName), TG_F(SiteName), TG_F(BackendHostName), TG_F(BackendIP),
                TG_F(BackendPort), TG_F(UserEmail), TG_F(ValidBefore), TG_F(NumOfTollgates),
                TG_F(Timeout));
TOLLGATE_RECORD(tollgate::model::OrgErrorSupport, TG_F(ErrorSupportMessage),
                TG_F(ErrorSupportLinkTitle), TG_F(ErrorSupportLinkURL));
TOLLGATE_RECORD(tollgate::model::OrgErrorSupportInfo, TG_F(OrgID),
                TOLLGATE_EMBED(OrgErrorSupport));
TOLLGATE_RECORD(tollgate::model::OrgCustomBranding, TG_F(BrandingLogo),
                TG_F(BrandingBackgroundColor));
TOLLGATE_RECORD(tollgate::model::OrgCustomBrandingInfo, TG_F(OrgID),
                TOLLGATE_EMBED(OrgCustomBranding));
// The embedded HostInfo relies on the description of HostInfo given earlier, which supplies its
// field names.
TOLLGATE_RECORD(tollgate::model::TollgateHostInfo, TOLLGATE_EMBED(HostInfo), TG_F(Version),
                TG_F(Visibility),
                TG_F(CIDRs), TG_F(HostTags), TG_F(Uname), TG_F(SiteName), TG_F(ClusterID),
                TG_F(LastActivityAt), TG_F(CreatedAt), TG_F(Status), TG_F(IpTables));
TOLLGATE_RECORD(tollgate::model::SourceDestInfo, TG_F(ContainerID), TG_F(ContainerName),
                TG_F(ServiceID), TG_F(ServiceName), TG_F(ServiceVersion), TG_F(IPAddr), TG_F(Port),
                TG_F(Hostname));
TOLLGATE_RECORD(tollgate::model::SNIInfo, TG_F(NameRequested), TG_F(NameMatched));
TOLLGATE_RECORD(tollgate::model::NameVersionIDInfo, TG_F(Name), TG_F(Version), TG_F(ID));
// Shared by the two device records so that their wire names cannot drift apart. It works for both
// because the macro names members without a type, which is why each struct must declare every one
// of them.
#define TOLLGATE_DEVICE_FIELDS                                                                     \
  TG_F(DeviceID), TG_F(MACAddress), TG_F(UDID), TG_F(SerialNumber), TG_F(RegisteredStatus),        \
      TG_F(CompromisedStatus), TG_F(ComplianceStatus), TG_F(OEMInfo), TG_F(Model), TG_F(Platform), \
      TG_F(OS), TG_F(Ownership), TG_F(DeviceJSON), TG_F(Name), TG_F(Email), TG_F(Groups),          \
      TG_F(UserAgent), TG_F(IPAddress), TG_F(Architecture), TG_F(Source), TG_F(StavikUUID),        \
      TG_F(DeviceFriendlyName), TG_F(LastMDMDataSyncedAt), TG_F(MDMPresent),                       \
      TG_F(IsStagedInstall), TG_F(Unregistered)
TOLLGATE_RECORD(tollgate::model::DeviceInfo, TOLLGATE_DEVICE_FIELDS);
TOLLGATE_RECORD(tollgate::model::UserDeviceInfo, TOLLGATE_DEVICE_FIELDS);
#undef TOLLGATE_DEVICE_FIELDS
TOLLGATE_RECORD(tollgate::model::ServiceAccountEventInfo, TG_F(ID), TG_F(Name),
                TG_F(OIDCTokenClaims));
// DeviceInfo is embedded while ServiceAccountEventInfo is an ordinary named field, although both
// are pointers in the struct.
TOLLGATE_RECORD(tollgate::model::RequestInfo, TG_F(Protocol), TG_F(RequestType),
                TG_F(QueryCRUDTypes), TG_F(QueryResources), TG_F(RequestRoles),
                TOLLGATE_EMBED(DeviceInfo),
                TG_F(ServiceAccountEventInfo));
TOLLGATE_RECORD(tollgate::model::AccessTrustScoreInfo, TG_F(App), TG_F(AppTS), TG_F(AppTimestamp),
                TG_F(Device), TG_F(DeviceTS), TG_F(DeviceTimestamp), TG_F(EndUser), TG_F(EndUserTS),
                TG_F(EndUserTimestamp), TG_F(ExtTS), TG_F(ExtSource), TG_F(ExtReason), TG_F(Level));
TOLLGATE_RECORD(tollgate::model::ReporterInfo, TG_F(Type), TG_F(HostName), TG_F(HostIP),
                TG_F(AccessTierName), TG_F(AccessTierPublicAddress));
// The three pointer members carry omitempty, so an access without a user device, trust scores or a
// reporter leaves those names out. The blank values held directly, such as Policy and SNIData,
// have no such option.
TOLLGATE_RECORD(tollgate::model::ServiceAccessInfo, TG_F(ConnectionID), TG_F(SourceData),
                TG_F(DestData), TG_F(SNIData), TG_F(Roles), TG_F(Policy), TG_F(AccessLevel),
                TG_F(UserDevice, "UserDevice,omitempty"), TG_F(RequestData),
                TG_F(AccessTrustScoreInfo, "AccessTrustScoreInfo,omitempty"), TG_F(AuthMessage),
                TG_F(Enforced), TG_F(ReporterData, "ReporterData,omitempty"));
#undef TG_F
