package main

import (
	"encoding/json"
	"time"

	"gobpeer/common"
)

// The cases below are mirrored, value for value, by tests/peers/gob_cases.cpp.

type batch = []*common.TollgateMessage

func ut(sec int64, nsec int64) time.Time { return time.Unix(sec, nsec).UTC() }

func zt(sec int64, nsec int64, offset int) time.Time {
	return time.Unix(sec, nsec).In(time.FixedZone("", offset))
}

func raw(s string) *json.RawMessage {
	r := json.RawMessage(s)
	return &r
}

var cases = map[string]func() []batch{
	"sent":      sentCase,
	"received":  receivedCase,
	"other":     otherCase,
	"times":     timesCase,
	"empty":     emptyCase,
	"maps":      mapsCase,
	"bootstrap": bootstrapCase,
}

func bootstrapCase() []batch {
	return []batch{{{MsgType: "BootstrapTollgateInfo", BootstrapTollgateInfo: &common.BootstrapTollgateInfo{}}}}
}

func sentCase() []batch {
	return []batch{
		{
			{MsgType: "BootstrapTollgateInfo", BootstrapTollgateInfo: &common.BootstrapTollgateInfo{}},
			{MsgType: "HostInfo", HostInfo: &common.HostInfo{Hostname: "agent-1", IPs: []string{"10.0.0.5", "fd00::5"}}},
			{MsgType: "CASignReqInfo", CASignInfo: &common.CASignInfo{ID: "-1",
				ReqPEM:    "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n",
				UserRoles: []string{"admin", "dev"}}},
			{MsgType: "KeepAlive"},
			{MsgType: "ResyncRequest"},
		},
		{
			{MsgType: "LinksInfo", LinksInfo: &common.LinksInfo{LinkID: "00ff00ff00ff00ff", SrcID: "c1",
				SrcName: "web", SrcSvcName: "websvc", SrcIP: "10.0.0.1", DestID: "c2", DestName: "db",
				DestSvcName: "dbsvc", DestIP: "10.0.0.2", DestPort: 5432, L7Protocol: "TLS",
				Type: "CONNECT", InsertTime: ut(1700000000, 123456789), Hostname: "agent-1", Tgid: 4242}},
			{MsgType: "ContainerEventsInfo", ContainerEventsInfo: &common.ContainerEventsInfo{
				ContainerID: "abc123", ContainerName: "web", Action: "start", AppName: "shop",
				Image: "nginx:1.25", Repo: "nginx", Tag: "1.25", Hostname: "agent-1",
				HostIPs: []string{"10.0.0.5"}, Labels: map[string]string{"app": "shop"},
				ContainerIPs: []string{"172.17.0.2"},
				PortMap:      map[string][]common.PortBindingInfo{"80/tcp": {{HostIP: "0.0.0.0", HostPort: "8080"}}},
				Timestamp:    ut(1700000100, 0), ClusterID: "cl-1", Message: "started"}},
			{MsgType: "TLSInfo", TLSInfo: &common.TLSInfo{LinkID: "00ff00ff00ff00ff", Version: "TLS 1.3",
				CipherSuite: "TLS_AES_128_GCM_SHA256", Subject: "db.internal",
				DNSNames: []string{"db.internal", "db"}, Issuer: "Internal CA",
				NotBefore: ut(1690000000, 0), NotAfter: ut(1790000000, 0), ALPN: "h2"}},
			{MsgType: "SecurityEventsInfo", SecurityEventsInfo: &common.SecurityEventsInfo{
				Timestamp: 1700000000123456789, EventType: "Access", EventAction: "Allow",
				ServiceID: "svc-1", ServiceName: "shop", ClusterID: "cl-1", ClusterName: "prod",
				EventJSON: `{"ConnectionID":"x"}`}},
			{MsgType: "DiscardLinks", DiscardLinks: []string{"00000000000000aa", "00000000000000bb"}},
			{MsgType: "TollgateServiceHandlingInfo", TollgateServiceHandlingInfo: &common.TollgateServiceHandlingInfo{
				Hostname: "agent-1", Report: "ok"}},
			{MsgType: "DnsQueryLog", DnsQueryLogs: []*common.DnsQueryLog{{OrgID: "org", FQDN: "db.example.",
				SourceIP: "100.64.0.2", DestinationIP: "10.0.0.2", Protocol: "udp", AccessTierID: "at-1",
				ServiceTunnelID: "st-1", NetworkType: "tunnel"}}},
			{MsgType: "ConntrackLog", ConntrackLogs: []*common.ConntrackLog{
				{OrgID: "org", SourceIP: "100.64.0.2", DestinationIP: "10.0.0.2", DestinationPort: 443,
					Protocol: "tcp", AccessTierID: "at-1", ServiceTunnelID: "st-1", NetworkType: "tunnel"},
				{OrgID: "org", DestinationPort: -1}}},
			{MsgType: "ResyncDone"},
		},
	}
}

func receivedCase() []batch {
	return []batch{{
		{MsgType: "Error"},
		{MsgType: "Resync"},
		{MsgType: "CASignInfo", CASignInfo: &common.CASignInfo{ID: "7", Profile: "tollgate",
			CertPEM:           "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n",
			UserPrincipalName: "agent@example.com", SSHCert: "ssh-ed25519-cert AAAA",
			SSHCAPublicKey: "ssh-ed25519 AAAA"}},
		{MsgType: "ResyncAllow"},
		{MsgType: "ResyncDeny"},
		{MsgType: "ContainerMDs", ContainerMDs: []*common.ContainerMDInfo{
			{ContainerID: "abc123", ContainerName: "web", ServiceID: "svc-1", ServiceName: "shop",
				ServiceIP: "10.96.0.10", ServiceVersion: "3", AppName: "shop", DNSNames: []string{"shop.svc"}},
			{ContainerID: "def456"}}},
		{MsgType: "DiscardLinks", DiscardLinks: []string{"0123456789abcdef"}},
		{MsgType: "UndiscardLinksCIDs", UndiscardLinksCIDs: []string{"abc123", "def456"}},
		{MsgType: "SecurityMessageInfo", SecurityMessageInfo: &common.SecurityMessageInfo{MsgType: 6,
			Message: raw(`{"TransactionID":"t1","TransactionType":"BEGIN"}`), TID: "t1"}},
		{MsgType: "SecurityMessageInfo", SecurityMessageInfo: &common.SecurityMessageInfo{MsgType: 36, TID: "t2"}},
		{MsgType: "Unknown"},
	}}
}

func otherCase() []batch {
	return []batch{{
		{MsgType: "LinkStatsInfo", LinkStatsInfo: &common.LinkStatsInfo{LinkID: "l1", QueryType: "SELECT",
			QueryResource: "users", Tput: 1.5, RTimeMean: 0.25, RTime95: 1e-9, ErrorRate: -0.5,
			TxRate: 1e300, RxRate: 3, DeltaTime: 90 * time.Second, StatsEndTime: -5, DeviceID: "d",
			UserEmail: "u@example.com", AuthRequestRate: 2, UnauthRequestRate: 0.125,
			RequestServiceID: "svc"}},
		{MsgType: "ProcessEventsInfo", ProcessEventsInfo: &common.ProcessEventsInfo{PID: 18446744073709551615,
			ProcessName: "sshd", Action: "start", Hostname: "h", HostIPs: []string{"10.0.0.5"},
			Ports: []common.PortBindingInfo{{HostIP: "0.0.0.0", HostPort: "22"}, {}}}},
		{MsgType: "BootstrapStavikInfo", BootstrapStavikInfo: &common.BootstrapStavikInfo{
			CACertInfo: &common.CACertInfo{CACertPEM: "pem", ClusterName: "prod"},
			CASignInfo: &common.CASignInfo{ID: "1"}, StavikCN: "stavik-CN", Nonce: "n",
			Timestamp: ut(1700000000, 1), Signature: "sig"}},
		{MsgType: "TollgateDownInfo", TollgateDownInfo: &common.TollgateDownInfo{DetectTime: ut(1700000500, 0),
			NoHeartbeatDuration: -1, HostInfo: &common.HostInfo{Hostname: "h2"}}},
		{MsgType: "ServiceConnTestRespInfo", ServiceConnTestRespInfo: &common.ServiceConnTestRespInfo{
			FrontendConnStatus: common.ServiceConnStatus{DomainNameResolutionStatus: true, Reachability: true},
			BackendConnStatus: []common.AccessTierBackendConnStatus{
				{SiteName: "site-a", AccessTierStatus: common.ServiceConnStatus{ErrorMsg: "timeout"},
					TollgateBackendStatus: []common.TollgateBackendConnStatus{
						{ID: "x", SiteName: "site-a", TollgateHostname: "agent-1",
							ConnStatus: common.ServiceConnStatus{Reachability: true}, ValidBefore: ut(1700000600, 0)},
						{}}},
				{}}}},
		{MsgType: "ServiceAddresses", ServiceAddresses: []*common.ServiceAddressInfo{
			{ServiceName: "shop", ServiceID: "svc-1", IPs: []string{"10.96.0.10"}, Ports: []string{"80", "443"}}}},
	}}
}

func timesCase() []batch {
	return []batch{{
		{MsgType: "TLSInfo", TLSInfo: &common.TLSInfo{LinkID: "t",
			NotBefore:       ut(1700000000, 999999999),
			NotAfter:        zt(1700000000, 5, 19800),
			ClientNotBefore: zt(-1000000000, 7, -28800),
			ClientNotAfter:  zt(1700000000, 0, 3630)}},
		{MsgType: "LinksInfo", LinksInfo: &common.LinksInfo{LinkID: "z"}},
		{MsgType: "LinksInfo", LinksInfo: &common.LinksInfo{LinkID: "y",
			InsertTime: time.Time{}.In(time.FixedZone("", 3600))}},
		{MsgType: "LinksInfo", LinksInfo: &common.LinksInfo{LinkID: "x", InsertTime: ut(253402300799, 0)}},
	}}
}

func emptyCase() []batch {
	return []batch{
		{},
		{
			{},
			{MsgType: "Payloads",
				LinksInfo: &common.LinksInfo{}, LinkStatsInfo: &common.LinkStatsInfo{},
				ContainerEventsInfo: &common.ContainerEventsInfo{}, ProcessEventsInfo: &common.ProcessEventsInfo{},
				HostInfo: &common.HostInfo{}, TLSInfo: &common.TLSInfo{},
				SecurityMessageInfo: &common.SecurityMessageInfo{}, CASignInfo: &common.CASignInfo{},
				SecurityEventsInfo: &common.SecurityEventsInfo{}, BootstrapTollgateInfo: &common.BootstrapTollgateInfo{},
				BootstrapStavikInfo: &common.BootstrapStavikInfo{}, TollgateDownInfo: &common.TollgateDownInfo{},
				TollgateServiceHandlingInfo: &common.TollgateServiceHandlingInfo{},
				ServiceConnTestRespInfo:     &common.ServiceConnTestRespInfo{}},
			{MsgType: "EmptyElements", DiscardLinks: []string{""}, ContainerMDs: []*common.ContainerMDInfo{{}},
				ConntrackLogs: []*common.ConntrackLog{{}, {}}},
		},
		{{MsgType: "KeepAlive"}},
	}
}

func mapsCase() []batch {
	return []batch{{
		{MsgType: "ContainerEventsInfo", ContainerEventsInfo: &common.ContainerEventsInfo{
			ContainerID: "m", Labels: map[string]string{"a": "1", "b": "2", "c": ""},
			PortMap: map[string][]common.PortBindingInfo{
				"80/tcp":  {{HostIP: "0.0.0.0", HostPort: "8080"}, {HostIP: "127.0.0.1", HostPort: "8081"}},
				"443/tcp": nil,
				"53/udp":  {{HostPort: "53"}},
			}}},
	}}
}
