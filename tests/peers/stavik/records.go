package main

import (
	"encoding/json"
	"time"
)

// Wire records of the link. The object stream matches fields by name, so only the names and
// kinds matter; payloads this stand-in never looks at are left out and skipped on decode.

type TollgateMessage struct {
	MsgType                     string
	LinksInfo                   *LinksInfo
	ContainerEventsInfo         *ContainerEventsInfo
	HostInfo                    *HostInfo
	TLSInfo                     *TLSInfo
	SecurityMessageInfo         *SecurityMessageInfo
	CASignInfo                  *CASignInfo
	SecurityEventsInfo          *SecurityEventsInfo
	BootstrapTollgateInfo       *BootstrapTollgateInfo
	TollgateServiceHandlingInfo *TollgateServiceHandlingInfo
	DiscardLinks                []string
	UndiscardLinksCIDs          []string
	ContainerMDs                []*ContainerMDInfo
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
	MsgType int
	Message json.RawMessage
	TID     string
}

type CASignInfo struct {
	ID                string
	Profile           string
	ReqPEM            string
	CertPEM           string
	UserPrincipalName string
	UserRoles         []string
	SSHCert           string
	SSHCAPublicKey    string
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
	CASignInfo *CASignInfo
	Nonce      string
	Timestamp  time.Time
	Signature  string
}

type TollgateServiceHandlingInfo struct {
	Hostname string
	Report   string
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
