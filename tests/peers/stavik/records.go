package main

import "gobpeer/common"

// The link's wire records are the Go peer's: one definition of each record for both stand-ins.
type (
	TollgateMessage             = common.TollgateMessage
	LinksInfo                   = common.LinksInfo
	PortBindingInfo             = common.PortBindingInfo
	ContainerEventsInfo         = common.ContainerEventsInfo
	HostInfo                    = common.HostInfo
	TLSInfo                     = common.TLSInfo
	SecurityMessageInfo         = common.SecurityMessageInfo
	CASignInfo                  = common.CASignInfo
	SecurityEventsInfo          = common.SecurityEventsInfo
	BootstrapTollgateInfo       = common.BootstrapTollgateInfo
	TollgateServiceHandlingInfo = common.TollgateServiceHandlingInfo
	ContainerMDInfo             = common.ContainerMDInfo
)
