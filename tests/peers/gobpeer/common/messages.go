// Package common holds the link records exactly as the controller declares them: the names,
// field order and kinds are what the object stream carries.
package common

import (
	"encoding/json"
	"time"
)

type SecurityMessageType int

type TollgateMessage struct {
	MsgType string
	*LinksInfo
	*LinkStatsInfo
	*ContainerEventsInfo
	*ProcessEventsInfo
	*HostInfo
	*TLSInfo
	*SecurityMessageInfo
	*CASignInfo
	*SecurityEventsInfo
	*BootstrapTollgateInfo
	*BootstrapStavikInfo
	*TollgateDownInfo
	*TollgateServiceHandlingInfo
	*ServiceConnTestRespInfo
	DiscardLinks       []string
	UndiscardLinksCIDs []string
	ContainerMDs       []*ContainerMDInfo
	ServiceAddresses   []*ServiceAddressInfo
	DnsQueryLogs       []*DnsQueryLog
	ConntrackLogs      []*ConntrackLog
}

type LinksInfo struct {
	LinkID      string
	SrcID       string
	SrcName     string
	SrcSvcName  string
	SrcIP       string
	DestID      string
	DestName    string
	DestSvcName string
	DestIP      string
	DestPort    uint
	L7Protocol  string
	Type        string
	InsertTime  time.Time
	Hostname    string
	Tgid        int32
	Ppid        int32
	TLSData     string
}

type LinkStatsInfo struct {
	LinkID            string
	QueryType         string
	QueryResource     string
	Tput              float64
	RTimeMean         float64
	RTime95           float64
	ErrorRate         float64
	TxRate            float64
	RxRate            float64
	ConnRate          float64
	DeltaTime         time.Duration
	StatsEndTime      int64
	DeviceID          string
	UserEmail         string
	AuthRequestRate   float64
	UnauthRequestRate float64
	RequestServiceID  string
}

type PortBindingInfo struct {
	HostIP   string
	HostPort string
}

type ContainerEventsInfo struct {
	ContainerID   string
	ContainerName string
	Action        string
	AppName       string
	Image         string
	Repo          string
	Tag           string
	Hostname      string
	HostIPs       []string
	Labels        map[string]string
	ContainerIPs  []string
	PortMap       map[string][]PortBindingInfo
	Timestamp     time.Time
	ClusterID     string
	IpTables      string
	Message       string
}

type ProcessEventsInfo struct {
	PID         uint
	ProcessName string
	Action      string
	Hostname    string
	HostIPs     []string
	Ports       []PortBindingInfo
}

type HostInfo struct {
	Hostname string
	IPs      []string
}

type TLSInfo struct {
	LinkID          string
	Version         string
	CipherSuite     string
	Subject         string
	DNSNames        []string
	Issuer          string
	NotBefore       time.Time
	NotAfter        time.Time
	ALPN            string
	ClientSubject   string
	ClientIssuer    string
	ClientNotBefore time.Time
	ClientNotAfter  time.Time
}

type SecurityMessageInfo struct {
	MsgType SecurityMessageType
	Message *json.RawMessage
	TID     string
}

type CASignInfo struct {
	ID                string
	Profile           string
	ReqPEM            string
	CertPEM           string
	UserPrincipalName string   `json:"UserPrincipalName,omitempty"`
	UserRoles         []string `json:"user_roles,omitempty"`
	SSHCert           string   `json:"ssh_cert,omitempty"`
	SSHCAPublicKey    string   `json:"ssh_ca_public_key,omitempty"`
}

type SecurityEventsInfo struct {
	Timestamp   int64
	EventType   string
	EventAction string
	ServiceID   string
	ServiceName string
	ClusterID   string
	ClusterName string
	EventJSON   string
}

type BootstrapTollgateInfo struct {
	*CASignInfo
	Nonce     string
	Timestamp time.Time
	Signature string
}

type CACertInfo struct {
	CACertPEM   string
	ClusterName string
}

type BootstrapStavikInfo struct {
	*CACertInfo
	*CASignInfo
	StavikCN  string
	Nonce     string
	Timestamp time.Time
	Signature string
}

type TollgateDownInfo struct {
	DetectTime          time.Time
	NoHeartbeatDuration time.Duration
	*HostInfo
}

type TollgateServiceHandlingInfo struct {
	Hostname string
	Report   string
}

type ServiceConnStatus struct {
	DomainNameResolutionStatus bool
	Reachability               bool
	ErrorMsg                   string
}

type TollgateBackendConnStatus struct {
	ID               string
	SiteName         string
	TollgateHostname string
	ConnStatus       ServiceConnStatus
	ValidBefore      time.Time
}

type AccessTierBackendConnStatus struct {
	SiteName              string
	AccessTierStatus      ServiceConnStatus
	TollgateBackendStatus []TollgateBackendConnStatus
}

type ServiceConnTestRespInfo struct {
	FrontendConnStatus ServiceConnStatus
	BackendConnStatus  []AccessTierBackendConnStatus
}

type ContainerMDInfo struct {
	ContainerID    string
	ContainerName  string
	ServiceID      string
	ServiceName    string
	ServiceIP      string
	ServiceVersion string
	AppName        string
	DNSNames       []string
}

type ServiceAddressInfo struct {
	ServiceName string
	ServiceID   string
	IPs         []string
	Ports       []string
}

type DnsQueryLog struct {
	OrgID           string `json:"org_id"`
	FQDN            string `json:"fqdn"`
	SourceIP        string `json:"src_ip"`
	DestinationIP   string `json:"dst_ip"`
	Protocol        string `json:"protocol"`
	AccessTierID    string `json:"access_tier_id"`
	ServiceTunnelID string `json:"service_tunnel_id"`
	ConnectorID     string `json:"connector_id"`
	NetworkType     string `json:"network_type"`
}

type ConntrackLog struct {
	OrgID           string `json:"org_id"`
	SourceIP        string `json:"src_ip"`
	DestinationIP   string `json:"dst_ip"`
	DestinationPort int    `json:"dst_port"`
	Protocol        string `json:"protocol"`
	AccessTierID    string `json:"access_tier_id"`
	ServiceTunnelID string `json:"service_tunnel_id"`
	ConnectorID     string `json:"connector_id"`
	NetworkType     string `json:"network_type"`
}
