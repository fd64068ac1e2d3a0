package main

import (
	"encoding/json"
	"os"

	"gobpeer/common"
)

// A script lists, per accepted connection, the steps to run after the handshake. Connections
// beyond the list use the last entry; without a script every connection is answered with
// ResyncAllow and held.
type script struct {
	Connections [][]step `json:"connections"`
}

type step struct {
	Op         string   `json:"op"`
	Type       string   `json:"type,omitempty"`
	Alone      bool     `json:"alone,omitempty"`
	TimeoutMs  int      `json:"timeout_ms,omitempty"`
	GapMinMs   int      `json:"gap_min_ms,omitempty"`
	GapMaxMs   int      `json:"gap_max_ms,omitempty"`
	Skip       []string `json:"skip,omitempty"`
	Forbid     []string `json:"forbid,omitempty"`
	Msgs       []outMsg `json:"msgs,omitempty"`
	Containers int      `json:"containers,omitempty"`
	Links      int      `json:"links,omitempty"`
	TLS        int      `json:"tls,omitempty"`
	Valid      string   `json:"valid,omitempty"`
	Malformed  bool     `json:"malformed,omitempty"`
	Ms         int      `json:"ms,omitempty"`
	Report     string   `json:"report,omitempty"`
	Repeat     bool     `json:"repeat,omitempty"`
	// expect_event: the event's kind and action, and keys its JSON body must hold.
	EventType   string         `json:"event_type,omitempty"`
	EventAction string         `json:"event_action,omitempty"`
	Match       map[string]any `json:"match,omitempty"`
	// sign_csr: how many signing requests to answer (default 1).
	Count int `json:"count,omitempty"`
	// serve_dir: the directory whose message files are sent as they appear.
	Dir string `json:"dir,omitempty"`
	// wait_file: a file to watch until it holds Text, so that a script can wait for what the
	// other side has logged instead of for a length of time.
	Path string `json:"path,omitempty"`
	Text string `json:"text,omitempty"`
}

// skip: kinds passed over while waiting for an expected one; keep-alives by default.
func (s step) skip() []string {
	if s.Skip != nil {
		return s.Skip
	}
	return []string{"KeepAlive"}
}

type outMsg struct {
	Type         string           `json:"type"`
	DiscardLinks []string         `json:"discard_links,omitempty"`
	Undiscard    []string         `json:"undiscard,omitempty"`
	Security     *json.RawMessage `json:"security,omitempty"`
	// A body sent byte for byte, for bodies that are not JSON at all.
	SecurityText *string            `json:"security_text,omitempty"`
	SecurityType int                `json:"security_type,omitempty"`
	TID          string             `json:"tid,omitempty"`
	CertPEM      string             `json:"cert_pem,omitempty"`
	ContainerMDs []*ContainerMDInfo `json:"container_mds,omitempty"`
}

func (o outMsg) build() *TollgateMessage {
	m := &TollgateMessage{MsgType: o.Type, DiscardLinks: o.DiscardLinks, UndiscardLinksCIDs: o.Undiscard,
		ContainerMDs: o.ContainerMDs}
	switch o.Type {
	case "SecurityMessageInfo":
		body := o.Security
		if o.SecurityText != nil {
			raw := json.RawMessage(*o.SecurityText)
			body = &raw
		}
		m.SecurityMessageInfo = &SecurityMessageInfo{MsgType: common.SecurityMessageType(o.SecurityType),
			TID: orString(o.TID, "t1"), Message: body}
	case "CASignInfo":
		m.CASignInfo = &CASignInfo{ID: "7", CertPEM: o.CertPEM}
	}
	return m
}

var defaultSteps = []step{
	{Op: "expect", Type: "HostInfo", Alone: true},
	{Op: "expect", Type: "ResyncRequest", Alone: true},
	{Op: "send", Msgs: []outMsg{{Type: "ResyncAllow"}}},
}

func loadScript(path string) (*script, error) {
	s := &script{}
	if path == "" {
		return s, nil
	}
	data, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	return s, json.Unmarshal(data, s)
}

func (s *script) forConn(i int) []step {
	if *benchMode {
		return append(append([]step{}, defaultSteps...), step{Op: "count_until", Report: "bench-end", Repeat: true})
	}
	if len(s.Connections) == 0 {
		return defaultSteps
	}
	if i < len(s.Connections) {
		return s.Connections[i]
	}
	return s.Connections[len(s.Connections)-1]
}
